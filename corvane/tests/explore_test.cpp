// --order and --explore from the command line: a fixture whose production
// order a known order beats, the order file's faults, the round trip of
// --explore-out through --order, the same results at every thread count,
// every golden case explored without a failed check, phases with nothing
// to explore, and a given order named as the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "command_runner.hpp"

namespace corvane {
namespace {

constexpr const char* kImproved = "tests/fixtures/improved.json";
// An order of kImproved's phase 1 that finishes at 5983 cycles, where
// production finishes at 6084.
constexpr const char* kBetterOrder = "tests/fixtures/explore/improved_better.order.json";

std::string temporary_folder(const std::string& name) {
  const auto folder = std::filesystem::temp_directory_path() / ("corvane_explore_" + name + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder.string();
}

std::string written(const std::string& folder, const std::string& name, const std::string& text) {
  const std::string path = folder + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// The explore lines of a text run.
std::vector<std::string> explore_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("explore ")) lines.push_back(line);
  return lines;
}

TEST(GivenOrder, AKnownOrderBeatsProductionAndExploringReachesIt) {
  const auto production = json_run({kImproved});
  const auto given = json_run({kImproved, "--order", kBetterOrder});
  const auto& p = production["phases"][0];
  const auto& g = given["phases"][0];
  EXPECT_EQ(p["horizonCycles"].GetUint(), 6084u);
  EXPECT_EQ(g["horizonCycles"].GetUint(), 5983u);
  EXPECT_EQ(g["initialHorizonCycles"].GetUint(), g["horizonCycles"].GetUint());
  EXPECT_EQ(g["neighborhoodImprovements"].GetUint(), 0u);
  EXPECT_EQ(std::string(g["strategy"].GetString()), "given-order");

  const auto explored = json_run({kImproved, "--explore", "60", "--explore-seed", "7"});
  const auto& e = explored["phases"][0]["explore"];
  EXPECT_LE(e["bestHorizonCycles"].GetUint(), 5983u);
  EXPECT_EQ(e["productionHorizonCycles"].GetUint(), 6084u);
  EXPECT_EQ(e["improvementCycles"].GetUint(), 6084u - e["bestHorizonCycles"].GetUint());
  EXPECT_NE(std::string(e["bestKind"].GetString()), "production");
  // Exactly the listed keys, in this order.
  const std::vector<std::string> keys = {"productionHorizonCycles", "bestHorizonCycles", "bestRowFingerprint",
                                         "candidates", "bestKind", "improvementCycles", "improvementPercent",
                                         "endpointLowerBoundCycles", "chainLowerBoundCycles", "gapClosedPercent"};
  std::vector<std::string> found;
  for (const auto& member : e.GetObject()) found.emplace_back(member.name.GetString());
  EXPECT_EQ(found, keys);
  // The run's sums.
  EXPECT_EQ(explored["explore"]["productionHorizonCycles"].GetUint(), 6084u);
  EXPECT_EQ(explored["explore"]["bestHorizonCycles"].GetUint(), e["bestHorizonCycles"].GetUint());
}

TEST(GivenOrder, FaultsOfTheOrderFile) {
  const std::string folder = temporary_folder("faults");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> extra;
    int status;
    const char* expected;  // in standard error
  };
  // Positions first..last (last included, counting down when last < first), then `extra`.
  const auto positions = [](int first, int last, std::string extra = "") {
    std::string text;
    for (int i = first;; i += first <= last ? 1 : -1) {
      if (!text.empty()) text += ',';
      text += std::to_string(i);
      if (i == last) break;
    }
    return extra.empty() ? text : text + "," + extra;
  };
  const std::string identity = positions(0, 29), short_order = positions(0, 28);
  const std::string out_of_range = positions(0, 28, "30"), repeated = positions(0, 28, "3");
  const std::string reversed = positions(29, 0);
  std::string all_paired;
  for (int i = 0; i < 30; ++i) {
    if (i > 0) all_paired += ',';
    all_paired += "\"Paired64\"";
  }
  auto file = [](const std::string& order, const char* flag = "false", const char* phase = "1") {
    return std::string("{\"firstIterationOnly\":") + flag + ",\"phases\":[{\"phase\":" + phase + ",\"order\":[" +
           order + "]}]}";
  };
  const Case cases[] = {
      {"short", file(short_order), {}, 1, "Error: --order: the order lists 29 transfers, the phase has 30\nnote: phase 1"},
      {"range", file(out_of_range), {}, 1, "Error: --order: order entry 29 is transfer 30, outside the phase's 30 transfers\nnote: phase 1"},
      {"repeat", file(repeated), {}, 1, "Error: --order: order entry 29 repeats transfer 3\nnote: phase 1"},
      {"topology", file(reversed), {}, 1, "exchange order is not a topological permutation\nnote: phase 1"},
      {"flag", file(identity, "true"), {}, 1, "was made with firstIterationOnly true, this run has it false"},
      {"phase", file(identity, "false", "9"), {}, 1, "lists phase 9, which the snapshot does not have"},
      {"json", "{\"phases\":", {}, 1, "order file"},
      {"widths", "{\"firstIterationOnly\":false,\"phases\":[{\"phase\":1,\"order\":[" + identity + "],\"widths\":[\"Word64\"]}]}",
       {}, 1, "widths holds a value other than"},
      // Transfer 0 is an ordinary transfer whose buffers allow no pairing.
      {"unpairable", "{\"firstIterationOnly\":false,\"phases\":[{\"phase\":1,\"order\":[" + identity +
                         "],\"widths\":[" + all_paired + "]}]}",
       {}, 1, "Error: --order: transfer 0 cannot take the width Paired64 the order gives it\nnote: phase 1"},
      {"select_widths", file(identity), {"--select-widths"}, 2, "--order excludes --select-widths"},
      {"replay_cache", file(identity), {"--replay-cache"}, 2, "--order excludes --replay-cache"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {kImproved, "--order", written(folder, std::string(c.name) + ".json", c.text)};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const Outcome o = run(arguments);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.expected), std::string::npos) << c.name << ": " << o.err;
  }
  // A phase the file does not list is scheduled as usual.
  const std::string other = written(folder, "other.json", "{\"firstIterationOnly\":false,\"phases\":[]}");
  const auto usual = json_run({kImproved, "--order", other});
  EXPECT_EQ(std::string(usual["phases"][0]["strategy"].GetString()), "critical-neighborhood");
  std::filesystem::remove_all(folder);
}

// Every golden case explored: each best passed the checker (the run ends
// with status 0 only then), is no longer than production and lies above
// the chain bound; the best orders replay through --order to the same
// horizon and fingerprint; one and three threads give the same lines.
TEST(Explore, GoldenCasesRoundTripAndAgreeAcrossThreads) {
  const auto cases = golden_cases();
  // Cases that differ only in what is left out below are explored once.
  std::set<std::vector<std::string>> explored_once;
  for (const GoldenCase& c : cases) {
    const std::string& name = c.name;
    std::vector<std::string> arguments;
    bool first_iteration_only = false;
    std::string snapshot;
    for (std::size_t i = 0; i < c.arguments.size(); ++i) {
      const std::string& word = c.arguments[i];
      // The replay reads the snapshot as written, so the relocation and the
      // cache (which relocates) stay out; the width selection stays in, as
      // the order files carry its widths.
      if (word == "--replay-cache") continue;
      if (word == "--threads" || word == "--relocate-by" || word == "--dump-tile" || word == "--phase" ||
          word == "--iterations") {
        ++i;
        continue;
      }
      if (word == "--first-iteration-only") first_iteration_only = true;
      if (word.ends_with(".json")) snapshot = word;
      arguments.push_back(word);
    }
    if (!explored_once.insert(arguments).second) continue;
    const std::string folder = temporary_folder(name);
    std::vector<std::string> explore = arguments;
    explore.insert(explore.end(), {"--explore", "9", "--explore-seed", "5", "--explore-out", folder});
    std::vector<std::string> one = explore, three = explore;
    one.insert(one.end(), {"--threads", "1"});
    three.insert(three.end(), {"--threads", "3"});
    const Outcome a = run(one);
    const Outcome b = run(three);
    ASSERT_EQ(a.status, 0) << name << ": " << a.err;
    ASSERT_EQ(b.status, 0) << name << ": " << b.err;
    const auto lines = explore_lines(a.out);
    EXPECT_EQ(lines, explore_lines(b.out)) << name;
    EXPECT_FALSE(lines.empty()) << name;

    for (const std::string& explored : lines) {
      std::uint32_t phase = 0, production = 0, best = 0, chain = 0;
      char fingerprint[17] = {};
      ASSERT_EQ(std::sscanf(explored.c_str(), "explore phase=%u productionHorizonCycles=%u bestHorizonCycles=%u", &phase,
                            &production, &best), 3)
          << explored;
      ASSERT_EQ(std::sscanf(explored.substr(explored.find("chainLowerBoundCycles=")).c_str(),
                            "chainLowerBoundCycles=%u", &chain), 1);
      ASSERT_EQ(std::sscanf(explored.substr(explored.find("bestRowFingerprint=")).c_str(), "bestRowFingerprint=%16s",
                            fingerprint), 1);
      EXPECT_LE(best, production) << name << " " << explored;
      EXPECT_LE(chain, best) << name << " " << explored;
      // The round trip.
      std::vector<std::string> replay = {snapshot, "--phase", std::to_string(phase), "--order",
                                         folder + "/phase-" + std::to_string(phase) + ".order.json"};
      if (first_iteration_only) replay.push_back("--first-iteration-only");
      const Outcome r = run(replay);
      ASSERT_EQ(r.status, 0) << name << " phase " << phase << ": " << r.err;
      EXPECT_NE(r.out.find(" horizonCycles=" + std::to_string(best) + " "), std::string::npos) << name << r.out;
      EXPECT_NE(r.out.find(std::string("rowFingerprint=") + fingerprint), std::string::npos) << name << r.out;
    }
    std::filesystem::remove_all(folder);
  }
  EXPECT_GT(cases.size(), 10u);
}

TEST(Explore, TextAddsOnlyExploreLinesAndNeedsExploreForItsOptions) {
  const Outcome plain = run({kImproved});
  const Outcome explored = run({kImproved, "--explore", "3"});
  ASSERT_EQ(explored.status, 0) << explored.err;
  std::istringstream a(plain.out), b(explored.out);
  std::string pa, pb;
  int extra = 0;
  while (std::getline(b, pb)) {
    if (pb.starts_with("explore ")) {
      ++extra;
      continue;
    }
    ASSERT_TRUE(std::getline(a, pa));
    const auto untimed = [](const std::string& l) {
      return l.starts_with("totalMs=") ? std::string("totalMs=") : l.substr(0, l.find(" scheduleCodegen"));
    };
    EXPECT_EQ(untimed(pa), untimed(pb));
  }
  EXPECT_EQ(extra, 1);
  for (const char* option : {"--explore-seed", "--explore-out"}) {
    const Outcome o = run({kImproved, option, "1"});
    EXPECT_EQ(o.status, 2) << option;
  }
}

// With no other order to try (no transfer; each transfer forwarding what
// the one before delivered) nothing is placed, however many are asked for.
TEST(Explore, APhaseWithOneOrderTriesNoCandidate) {
  for (const char* fixture : {"tests/fixtures/empty_phase.json", "tests/fixtures/explain/dependency_chain.json"}) {
    const Outcome o = run({fixture, "--explore", "1000000000000"});
    ASSERT_EQ(o.status, 0) << fixture << o.err;
    const auto lines = explore_lines(o.out);
    ASSERT_EQ(lines.size(), 1u) << fixture;
    EXPECT_NE(lines[0].find(" improvementCycles=0 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" candidates=0 bestKind=production "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("start="), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("stoppedEarly"), std::string::npos) << lines[0];
  }
}

// Exploring from a given order names that order as the start, in the text
// line and in the JSON object (its last key), and as the best's kind when
// no candidate beat it; the known order here is one no candidate beats.
TEST(Explore, AGivenOrderIsNamedAsTheStart) {
  const Outcome text = run({kImproved, "--order", kBetterOrder, "--explore", "6"});
  ASSERT_EQ(text.status, 0) << text.err;
  const auto lines = explore_lines(text.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("productionHorizonCycles=5983 bestHorizonCycles=5983 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" bestKind=order "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" start=order")) << lines[0];

  const auto d = json_run({kImproved, "--order", kBetterOrder, "--explore", "6"});
  const auto& e = d["phases"][0]["explore"];
  EXPECT_EQ(std::string(e["start"].GetString()), "order");
  EXPECT_EQ(std::string(e["bestKind"].GetString()), "order");
  EXPECT_EQ(std::string((e.MemberEnd() - 1)->name.GetString()), "start");
  EXPECT_FALSE(e.HasMember("stoppedEarly"));
}

// When no candidate beats the start, the line and the object still say how
// close the candidates came, before `start`; an improving exploration's
// keys stay as they were (see above).
TEST(Explore, WithoutABetterOrderItSaysHowCloseItCame) {
  const auto lines = explore_lines(run({kImproved, "--order", kBetterOrder, "--explore", "6"}).out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" leastCandidateHorizonCycles="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" productionRowWords="), std::string::npos) << lines[0];

  const auto d = json_run({kImproved, "--order", kBetterOrder, "--explore", "6"});
  const auto& phase = d["phases"][0];
  const auto& e = phase["explore"];
  const auto& h = e["candidateHorizonCycles"];
  EXPECT_GE(h["least"].GetUint(), e["productionHorizonCycles"].GetUint());
  EXPECT_LE(h["least"].GetUint(), h["median"].GetUint());
  EXPECT_LE(h["median"].GetUint(), h["largest"].GetUint());
  EXPECT_TRUE(e["closestRowWords"].IsUint64());
  EXPECT_EQ(e["productionRowWords"].GetUint64(), phase["rowWords"].GetUint64());
}

}  // namespace
}  // namespace corvane
