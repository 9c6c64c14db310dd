// corvane-compare on documents of real corvane runs, some of them edited to
// show a change: a grown horizon or a slower median fails, identical runs
// pass, shards join into one run, killed lines runs keep their finished
// phases, and runs of different snapshots or result-changing options are
// refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "command_runner.hpp"

namespace corvane {
namespace {

// Scratch folder and helpers like CompareFailSafe, under another prefix so the two fixtures never
// share a folder. Here edited works on each phase and restates its median.
class Compare : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corvane-compare-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The JSON document of a corvane run, saved under `name`.
  std::string document(const std::string& name, std::vector<std::string> arguments, const char* form = "json") {
    // "--format form" goes in front of the caller's arguments; a failed run fails the expectation,
    // and its output is saved anyway.
    arguments.insert(arguments.begin(), {"--format", form});
    const Outcome o = run(arguments);
    EXPECT_EQ(o.status, 0) << o.err;
    return save(name, o.out);
  }

  // A copy of document `from` with `edit` applied to each phase record; the
  // stated median follows the edited timed runs, as corvane would state it.
  std::string edited(const std::string& from, const std::string& name,
                     const std::function<void(rapidjson::Value&, rapidjson::Document::AllocatorType&)>& edit) {
    rapidjson::Document doc;
    doc.Parse(slurp(from).c_str());
    for (auto& phase : doc["phases"].GetArray()) {
      edit(phase, doc.GetAllocator());
      // Phases that lack either timing member keep whatever the edit left and get no restated
      // median.
      if (!phase.HasMember("scheduleCodegenNs") || !phase.HasMember("scheduleCodegenMedianMs")) continue;
      std::vector<std::uint64_t> runs;
      for (const auto& ns : phase["scheduleCodegenNs"].GetArray()) runs.push_back(ns.GetUint64());
      std::sort(runs.begin(), runs.end());
      // The median is the sorted run at index ceil(n / 2) - 1, written (n * 50 + 99) / 100 - 1.
      // Five runs give 349 / 100 - 1 = 2, the middle one; four give 1, the lower of the two middle
      // ones; six give 2. Dividing nanoseconds by 1e6 gives the milliseconds the document states.
      phase["scheduleCodegenMedianMs"].SetDouble(static_cast<double>(runs[(runs.size() * 50 + 99) / 100 - 1]) / 1e6);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return save(name, buffer.GetString());
  }

  Outcome compare(const std::vector<std::string>& arguments) { return run_program(CORVANE_COMPARE_BINARY, arguments); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string save(const std::string& name, const std::string& text) {
    std::ofstream(path(name)) << text;
    return path(name);
  }

private:
  std::filesystem::path dir_;
};

// The cycles by cause are compared only where both runs explained a phase.
TEST_F(Compare, AttributionChangeWhereBothRunsExplain) {
  // The same snapshot run with and without --explain, plus a copy of the explained run with 5
  // cycles moved from hazard to fabric.
  const std::string plain = document("plain.json", {"tests/fixtures/explain/hazard.json"});
  const std::string a = document("a.json", {"--explain", "tests/fixtures/explain/hazard.json"});
  const std::string b = edited(a, "b.json", [](rapidjson::Value& phase, auto&) {
    auto& parts = phase["explain"]["attribution"];
    // Lowers hazard and raises fabric by the same 5, so the cycles by cause still add up to the
    // same sum.
    parts["hazard"].SetUint64(parts["hazard"].GetUint64() - 5);
    parts["fabric"].SetUint64(parts["fabric"].GetUint64() + 5);
  });
  const Outcome both = compare({a, b});
  EXPECT_EQ(both.status, 0) << both.err;
  // 565 - 5 = 560 and 0 + 5 = 5; the other causes keep their counts, and each is shown with its
  // change.
  EXPECT_NE(both.out.find("\nphase=1 attribution latency=143->143 (+0) payload=424->424 (+0) hazard=565->560 (-5) "),
            std::string::npos)
      << both.out;
  EXPECT_NE(both.out.find(" fabric=0->5 (+5) tail=5->5 (+0)\n"), std::string::npos) << both.out;
  // With the unexplained run on either side, no attribution line appears and the comparison still
  // passes.
  for (const auto& sides : {std::vector<std::string>{plain, a}, {a, plain}}) {
    const Outcome one = compare(sides);
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out.find(" attribution "), std::string::npos) << one.out;
  }
}

// The best horizon of --explore is shown beside production's when either
// run explored; "none" stands for the side that did not.
TEST_F(Compare, ExploredBestBesideProduction) {
  const std::string plain = document("plain.json", {"tests/fixtures/improved.json"});
  // The expected best horizon of 5983 rests on the fixed seed 7 and the 60 given to --explore; the
  // plain run shows none in that place.
  const std::string explored =
      document("explored.json", {"--explore", "60", "--explore-seed", "7", "tests/fixtures/improved.json"});
  const Outcome both = compare({plain, explored});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_NE(both.out.find("\nphase=1 explore horizonCycles=6084->6084 bestHorizonCycles=none->5983\n"),
            std::string::npos)
      << both.out;
  // When neither side explored, no explore line is printed.
  const Outcome neither = compare({plain, plain});
  EXPECT_EQ(neither.out.find(" explore "), std::string::npos) << neither.out;
}

TEST_F(Compare, IdenticalRunsPassAndAGrownHorizonFails) {
  const std::string a = document("a.json", {"tests/fixtures/mixed.json"});
  // Two separate runs of one snapshot, whose figures and fingerprint must all agree.
  const std::string b = document("b.json", {"tests/fixtures/mixed.json"});
  const Outcome same = compare({a, b});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find("phase=1 horizonCycles=493->493 (+0) lowerBoundGapCycles=429->429 (+0) endpointLowerBoundCycles=64->64 "
                          "rowWords=45->45 (+0) maximumRowWords=7->7 (+0)"),
            std::string::npos)
      << same.out;
  EXPECT_NE(same.out.find("fingerprint=same"), std::string::npos);
  EXPECT_TRUE(same.out.ends_with("result=PASS\n"));

  // Phase 1 gets 10 more horizon cycles and a different fingerprint; the line shows CHANGED
  // HORIZON-GREW, and the result names 493 to 503.
  const std::string grown = edited(b, "grown.json", [](rapidjson::Value& phase, auto&) {
    if (phase["phase"].GetUint() == 1) {
      phase["horizonCycles"].SetUint(phase["horizonCycles"].GetUint() + 10);
      phase["rowFingerprint"].SetString("0000000000000000");
    }
  });
  const Outcome worse = compare({a, grown});
  EXPECT_EQ(worse.status, 1);
  EXPECT_NE(worse.out.find("phase=1 horizonCycles=493->503 (+10)"), std::string::npos) << worse.out;
  EXPECT_NE(worse.out.find("fingerprint=CHANGED HORIZON-GREW"), std::string::npos);
  EXPECT_NE(worse.out.find("result=REGRESSION (phase 1 horizon grew from 493 to 503 cycles)"), std::string::npos);
  // A shorter horizon is an improvement.
  EXPECT_EQ(compare({grown, a}).status, 0);
}

TEST_F(Compare, SlowerMedianFailsOnlyWhenAskedAndTimedOftenEnough) {
  // Each timed run becomes twice itself plus 1e9 ns, so 2,000,000 ns becomes 1,004,000,000.
  auto doubled = [](rapidjson::Value& phase, auto&) {
    // Past every baseline run, so that the test sees all of them slower.
    for (auto& ns : phase["scheduleCodegenNs"].GetArray()) ns.SetUint64(ns.GetUint64() * 2 + 1000000000);
  };
  struct Case {
    std::string iterations;
    std::vector<std::string> option;
    int status;
  };
  // With five runs on each side, all of them slower, p=0.0040 is 1/252: the chance that five given
  // runs out of ten are the five largest, where 252 = 10 choose 5. With two phases tested, Holm
  // doubles it to 0.0079. Four runs per side are too few for the check.
  const std::vector<Case> cases = {
      {"5", {"--fail-on-regression", "50"}, 1},  // five runs each: judged
      {"5", {}, 0},                              // not asked
      // Too few runs for the test: a gate asked for that cannot run is
      // refused, unless told to go on without it.
      {"4", {"--fail-on-regression", "50"}, 2},
      {"4", {"--fail-on-regression", "50", "--allow-skipped-gates"}, 0},
  };
  for (const Case& c : cases) {
    // Each case makes its base and slow documents; cases with the same iteration count rewrite the
    // same files.
    const std::string base = document("base" + c.iterations + ".json", {"--iterations", c.iterations, "tests/fixtures/mixed.json"});
    const std::string slow = edited(base, "slow" + c.iterations + ".json", doubled);
    std::vector<std::string> arguments = {base, slow};
    arguments.insert(arguments.end(), c.option.begin(), c.option.end());
    const Outcome o = compare(arguments);
    EXPECT_EQ(o.status, c.status) << c.iterations << " " << o.out << o.err;
    // SLOWER appears only in the case that is judged a regression.
    EXPECT_EQ(o.out.find("SLOWER") != std::string::npos, c.status == 1) << o.out;
    // A check that did not run says so, and why: on standard error when it
    // stops the comparison or warns, and among the lines when it went on.
    const bool asked = !c.option.empty();
    const std::string skipped = "timing check skipped for phases 1, 2: fewer than 5 timed runs";
    // The skip is reported on standard error whenever the gate was asked for with four runs. It
    // appears among the output lines, and with the "warning:" prefix, only when the comparison
    // went on.
    EXPECT_EQ(o.err.find(skipped) != std::string::npos, asked && c.iterations == "4") << o.err;
    EXPECT_EQ(o.out.find(skipped) != std::string::npos, c.status == 0 && asked && c.iterations == "4") << o.out;
    EXPECT_EQ(o.err.find("warning: " + skipped) != std::string::npos, c.status == 0 && asked && c.iterations == "4");
    // When no gate was asked for, the output says that the timing check is off.
    EXPECT_EQ(o.out.find("timing check off") != std::string::npos, !asked) << o.out;
    // Two phases tested, both with the smallest p: Holm doubles it.
    EXPECT_EQ(o.out.find(" p=0.0040 pHolm=0.0079 ") != std::string::npos, c.iterations == "5") << o.out;
  }
}

// Percent thresholds alone do not make a regression: the exact test must
// find the candidate slower too. Here four of six runs are far slower and
// two far faster: the median grows, but U = 24 of 36 gives p = 0.16.
TEST_F(Compare, SlowerMedianWithoutASignificantTestPasses) {
  const std::string base = document("base.json", {"--iterations", "6", "tests/fixtures/mixed.json"});
  const std::string mixed = edited(base, "mixed.json", [](rapidjson::Value& phase, auto&) {
    auto runs = phase["scheduleCodegenNs"].GetArray();
    std::vector<std::uint64_t> sorted;
    for (auto& ns : runs) sorted.push_back(ns.GetUint64());
    std::sort(sorted.begin(), sorted.end());
    // Indices 0 and 3 become 1 ns, and the other four become three times the slowest baseline run.
    // Sorted, that gives 1, 1, X, X, X, X, and the stated median at index (300 + 99) / 100 - 1 = 2
    // is a slow X, so the median grows far past 10 %.
    for (rapidjson::SizeType i = 0; i < runs.Size(); ++i) runs[i].SetUint64(i % 3 == 0 ? 1 : sorted.back() * 3);
  });
  const Outcome o = compare({base, mixed, "--fail-on-regression", "10"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.find("SLOWER"), std::string::npos) << o.out;
}

TEST_F(Compare, GatesOnChangeAndRowWordGrowth) {
  const std::string a = document("a.json", {"tests/fixtures/mixed.json"});
  // Phase 1 gets a new fingerprint while every figure stays the same.
  const std::string refingerprinted = edited(a, "f.json", [](rapidjson::Value& phase, auto&) {
    if (phase["phase"].GetUint() == 1) phase["rowFingerprint"].SetString("0000000000000001");
  });
  // rowWords of phase 1: 45 -> 72 (+60%); maximumRowWords of phase 2: 1 -> 2 (+100%).
  const std::string grown = edited(a, "g.json", [](rapidjson::Value& phase, auto&) {
    // 72 - 45 = 27, and 27 / 45 = 0.6.
    if (phase["phase"].GetUint() == 1) phase["rowWords"].SetUint64(72);
  });
  const std::string widest = edited(a, "w.json", [](rapidjson::Value& phase, auto&) {
    if (phase["phase"].GetUint() == 2) phase["maximumRowWords"].SetUint64(2);
  });
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string says;
  };
  // A changed fingerprint is shown but fails only under --fail-on-change, which also catches
  // changed row words. Growth of 60 % fails at a limit of 59 and passes at 60, so reaching the
  // limit is allowed. maximumRowWords alone can break the limit, at +100 % against 50. Shrinking
  // passes even at a limit of 0.
  const std::vector<Case> cases = {
      {{a, refingerprinted}, 0, "fingerprint=CHANGED\n"},
      {{a, refingerprinted, "--fail-on-change"}, 1, "phase 1 changed: fingerprint"},
      {{a, a, "--fail-on-change"}, 0, "result=PASS"},
      {{a, grown, "--fail-on-change"}, 1, "phase 1 changed: row words"},
      {{a, grown, "--max-row-words-growth", "59"}, 1, "ROW-WORDS-GREW"},
      {{a, grown, "--max-row-words-growth", "60"}, 0, "result=PASS"},
      {{a, widest, "--max-row-words-growth", "50"}, 1, "phase 2 row words grew by +0.0% (maximum +100.0%"},
      {{grown, a, "--max-row-words-growth", "0"}, 0, "result=PASS"},
  };
  for (const Case& c : cases) {
    const Outcome o = compare(c.arguments);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_NE(o.out.find(c.says), std::string::npos) << c.says << "\n" << o.out;
  }
}

TEST_F(Compare, OptionsThatChangeResultsAreRefusedUnlessAllowed) {
  // One snapshot run plainly, with --select-widths, with --threads 1 in lines form, and with
  // --explain; another run with and without a given order file.
  const std::string plain = document("plain.json", {"tests/fixtures/widths.json"});
  const std::string widths = document("widths.json", {"--select-widths", "tests/fixtures/widths.json"});
  const std::string one_thread = document("t1.jsonl", {"--threads", "1", "tests/fixtures/widths.json"}, "jsonl");
  const std::string explained = document("explained.json", {"--explain", "tests/fixtures/widths.json"});
  const std::string produced = document("produced.json", {"tests/fixtures/improved.json"});
  const std::string given = document(
      "given.json", {"--order", "tests/fixtures/explore/improved_better.order.json", "tests/fixtures/improved.json"});
  struct Case {
    std::vector<std::string> arguments;
    bool refused;
    std::string out_starts, err_holds;
  };
  // Only options that change results are refused (2); --allow-option-change turns that into a
  // warning at the start of the output. Options that change only timings always just warn.
  const std::vector<Case> cases = {
      {{plain, widths}, true, "", "the runs differ in options that change results: selectWidths (false -> true); "},
      {{plain, widths, "--allow-option-change"}, false,
       "warning: the runs differ in options that change results: selectWidths (false -> true)\n", ""},
      // Threads and the form only change timings and the output: a warning, no refusal.
      {{plain, one_thread}, false, "warning: the runs differ in options that change timings: threads (", ""},
      {{plain, plain}, false, "phase=", ""},
      // An explanation adds records and changes no figure; a given order does.
      {{plain, explained}, false, "phase=", ""},
      {{produced, given}, true, "", "the runs differ in options that change results: order (absent -> "},
  };
  for (const Case& c : cases) {
    const Outcome o = compare(c.arguments);
    EXPECT_EQ(o.status == 2, c.refused) << o.out << o.err;
    // An empty out_starts matches any output; warnings come first, before any phase line.
    EXPECT_TRUE(o.out.starts_with(c.out_starts)) << o.out;
    EXPECT_NE(o.err.find(c.err_holds), std::string::npos) << o.err;
  }
}

// A killed lines run: cut after a finished phase's line, and in the middle of
// the next line. Both keep the finished phase, which compares; the lost
// phases and the dropped line are named.
TEST_F(Compare, KilledLinesRunKeepsItsFinishedPhases) {
  const std::string whole = document("whole.json", {"tests/fixtures/five_phases.json"});
  const std::string lines = slurp(document("whole.jsonl", {"tests/fixtures/five_phases.json"}, "jsonl"));
  std::size_t second_phase_end = 0;
  // The first three newlines end the run line and the lines of the two finished phases, 14 and 3;
  // second_phase_end lands just past the third.
  for (int i = 0; i < 3; ++i) second_phase_end = lines.find('\n', second_phase_end) + 1;
  const std::string at_line_end = save("line.jsonl", lines.substr(0, second_phase_end));
  // 40 bytes into the third phase's line, with no newline at the end.
  const std::string mid_line = save("mid.jsonl", lines.substr(0, second_phase_end + 40));
  for (const std::string& killed : {at_line_end, mid_line}) {
    const Outcome o = compare({whole, killed});
    EXPECT_EQ(o.status, 1) << o.err;
    // Phases 14 and 3 match. Phase 12 is missing from the candidate and is named, along with 1 and
    // 9, as not finished; two phases are matched.
    EXPECT_NE(o.out.find("phase=3 horizonCycles=0->0 (+0)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("phase=14 horizonCycles=186->186 (+0)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("phase=12 missing from the candidate"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("the run did not finish phases 12, 1, 9"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("total matchedPhases=2 "), std::string::npos) << o.out;
    // Only the mid-line cut leaves a line without its newline, and only that cut is reported so.
    EXPECT_EQ(o.out.find("lacks its newline") != std::string::npos, killed == mid_line) << o.out;
    // A run that did not finish cannot be the baseline.
    const Outcome self = compare({killed, killed});
    // Refused as a baseline, with nothing printed on standard output.
    EXPECT_EQ(self.status, 2);
    EXPECT_EQ(self.out, "");
    EXPECT_NE(self.err.find("the baseline run did not finish"), std::string::npos) << self.err;
  }
}

TEST_F(Compare, MergeJoinsShardsAndNamesWhatAKilledShardLacks) {
  const std::string whole = document("whole.json", {"tests/fixtures/five_phases.json"});
  // A shard in lines form and a shard in document form of one run merge alike.
  const std::string s0 = document("s0.jsonl", {"--shard", "0/2", "tests/fixtures/five_phases.json"}, "jsonl");
  const std::string s1 = document("s1.json", {"--shard", "1/2", "tests/fixtures/five_phases.json"});
  const Outcome merged = compare({"--merge", s0, s1, "-o", path("merged.json")});
  EXPECT_EQ(merged.status, 0) << merged.err;
  rapidjson::Document doc;
  doc.Parse(slurp(path("merged.json")).c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["status"].GetString(), "ok");
  // The joined run is not a shard, so options.shard is null.
  EXPECT_TRUE(doc["options"]["shard"].IsNull());
  std::vector<std::uint32_t> order;
  for (const auto& phase : doc["phases"].GetArray()) order.push_back(phase["phase"].GetUint());
  // The phases come back in the snapshot's order 14, 3, 12, 1, 9, although shard 0 held 14, 12 and
  // 9 and shard 1 held 3 and 1.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{14, 3, 12, 1, 9})) << "snapshot order";
  // Compared with the unsharded run under --fail-on-change, the merge passes: it changes no
  // figure.
  const Outcome same = compare({whole, path("merged.json"), "--fail-on-change"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;

  // Shard 0 killed after its run line: its three phases are named.
  const std::string cut = save("cut.jsonl", slurp(s0).substr(0, slurp(s0).find('\n') + 1));
  // Only shard 0's run line remains. Its phases 14, 12 and 9, the first, third and fifth in
  // snapshot order, are named in a note, and the merge ends with 1.
  const Outcome partial = compare({"--merge", cut, s1, "-o", path("partial.json")});
  EXPECT_EQ(partial.status, 1);
  EXPECT_NE(partial.err.find("note: " + cut + ": the run did not finish phases 14, 12, 9\n"), std::string::npos)
      << partial.err;
  // The incomplete joined run, as a candidate, is a regression.
  EXPECT_EQ(compare({whole, path("partial.json")}).status, 1);

  // One shard given twice, and a merge with no -o, are both refused.
  EXPECT_EQ(compare({"--merge", s0, s0, "-o", path("twice.json")}).status, 2);
  EXPECT_EQ(compare({"--merge", s0, s1}).status, 2) << "no -o";
}

TEST_F(Compare, ExplainsWhatItCannotRead) {
  const std::string json = document("a.json", {"tests/fixtures/mixed.json"});
  const std::string whole = slurp(json);
  struct Case {
    std::string name, content, says;
  };
  // Corvane's text output (no --format), the first half of a document, and an empty file are each
  // refused with their own hint.
  const std::vector<Case> cases = {
      {"text.txt", run({"tests/fixtures/mixed.json"}).out, "run corvane with --format json or --format jsonl"},
      {"cut.json", whole.substr(0, whole.size() / 2), "the document is cut off (was its run killed?)"},
      {"empty.json", "", "is empty: its run wrote nothing"},
  };
  for (const Case& c : cases) {
    const Outcome o = compare({json, save(c.name, c.content)});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
  const Outcome negative = compare({json, json, "--fail-on-regression", "-5"});
  EXPECT_EQ(negative.status, 2);
  EXPECT_NE(negative.err.find("-5 is not a percentage of 0 or more"), std::string::npos) << negative.err;
  // The refusal stays one short message, under 200 bytes.
  EXPECT_LT(negative.err.size(), 200u);
}

TEST_F(Compare, ShardsJoinIntoOneRun) {
  const std::string whole = document("whole.json", {"tests/fixtures/five_phases.json"});
  const std::string s0 = document("s0.json", {"--shard", "0/2", "tests/fixtures/five_phases.json"});
  const std::string s1 = document("s1.json", {"--shard", "1/2", "tests/fixtures/five_phases.json"});
  // --baseline and --candidate name the sides. The files after --candidate join as one run, and
  // all five phases match.
  const Outcome joined = compare({"--baseline", whole, "--candidate", s0, s1});
  EXPECT_EQ(joined.status, 0) << joined.out << joined.err;
  EXPECT_NE(joined.out.find("total matchedPhases=5 "), std::string::npos) << joined.out;

  // The first shard alone lacks phase 3, which shard 1 holds, so that phase is missing and the
  // result fails.
  const Outcome lost = compare({whole, s0});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.out.find("phase=3 missing from the candidate"), std::string::npos) << lost.out;

  // The options may come in either order; the same shard given twice is refused.
  const Outcome twice = compare({"--candidate", s0, s0, "--baseline", whole});
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("appears twice"), std::string::npos) << twice.err;
}

TEST_F(Compare, RefusesRunsOfDifferentSnapshots) {
  const std::string a = document("a.json", {"tests/fixtures/two_phases.json"});
  const std::string b = document("b.json", {"tests/fixtures/mixed.json"});
  const Outcome o = compare({a, b});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  // Refused before any line is printed.
  EXPECT_NE(o.err.find("runs of different snapshots"), std::string::npos) << o.err;
  // A single document, or a path that does not exist, is refused too.
  EXPECT_EQ(compare({a}).status, 2);
  EXPECT_EQ(compare({a, "tests/fixtures/absent.json"}).status, 2);
}

}  // namespace
}  // namespace corvane
