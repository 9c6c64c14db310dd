// corvane-compare where it must fail safe, run as the built command: paths
// that are no document (a device, a pipe, a folder, a huge sparse file, a
// document nested deeper than any run writes, a byte order mark), figures
// that are not what they claim, a baseline that cannot be one, a merge that
// lacks shards, outputs that cannot be written, orders matched by content.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

using Edit = std::function<void(rapidjson::Document&)>;

// Gives each test a scratch folder, plus helpers that make run documents with corvane, edit them
// as JSON and run the built corvane-compare on them; each test then reads the status, standard
// output and standard error of an Outcome.
class CompareFailSafe : public ::testing::Test {
protected:
  void SetUp() override {
    // The process ID in the name keeps test processes running at once out of each other's folder.
    // Tests in one process reuse it, which is why TearDown empties it after each test.
    dir_ = std::filesystem::temp_directory_path() / ("corvane-compare-safe-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs corvane with "--format form" put in front of the caller's arguments, saves its standard
  // output under name and returns the path. A nonzero status fails the expectation, but the output
  // is saved anyway and the test goes on.
  std::string document(const std::string& name, std::vector<std::string> arguments, const char* form = "json") {
    arguments.insert(arguments.begin(), {"--format", form});
    const Outcome o = run(arguments);
    EXPECT_EQ(o.status, 0) << o.err;
    return save(name, o.out);
  }

  // A copy of document `from`, edited as a whole.
  std::string edited(const std::string& from, const std::string& name, const Edit& edit) {
    rapidjson::Document doc;
    // from must hold a JSON object, as each document made by document() does. No median is
    // restated here, unlike Compare::edited, so an edit can leave the document contradicting
    // itself, which the median case needs.
    doc.Parse(slurp(from).c_str());
    edit(doc);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return save(name, buffer.GetString());
  }

  Outcome compare(const std::vector<std::string>& arguments) { return run_program(CORVANE_COMPARE_BINARY, arguments); }

  // The command with its standard output on a full device.
  Outcome compare_to_full(std::vector<std::string> arguments) {
    // The shell gets the script, then the binary as $0 and the caller's arguments as "$@". exec
    // replaces the shell with the command, so the status and standard error are the command's own,
    // while every write to standard output meets /dev/full and fails with ENOSPC, error 28.
    arguments.insert(arguments.begin(), {"-c", "exec \"$0\" \"$@\" >/dev/full", CORVANE_COMPARE_BINARY});
    return run_program("/bin/sh", arguments);
  }

  // An empty name gives the folder itself with a trailing separator, which is how the directory
  // case gets its path.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string save(const std::string& name, const std::string& text) {
    // Binary mode writes the bytes as given, byte order mark included. The unnamed stream is
    // flushed and closed at the end of the statement, before the path is returned.
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

private:
  std::filesystem::path dir_;
};

// Each is refused at once: no read of a gigabyte, no deep recursion. (Reading
// the sparse gigabyte took 20 s; the bound leaves room for a loaded machine.)
TEST_F(CompareFailSafe, PathsThatAreNoDocumentAreRefusedQuickly) {
  // A sound document: it is the other side of each two-file comparison and the body of the
  // byte-order-mark case.
  const std::string good = document("good.json", {"tests/fixtures/mixed.json"});
  const std::string fifo = path("fifo");
  // No writer ever opens the fifo, so opening it for reading would block; the time bound below
  // would catch that.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = path("sparse.json");
  // An empty file grown by resize_file to 2^30 = 1073741824 bytes of zeros, twice the 536870912
  // (2^29) that the expected message names as the limit.
  std::filesystem::resize_file(save("sparse.json", ""), std::uintmax_t{1} << 30);
  // {"phases": fills columns 1 to 10, so the first '[' is at column 11. Counting the object as
  // level 1, that bracket opens level 2, and the 64th '[' at column 11 + 63 = 74 opens level 65,
  // the first one too deep; that is the column the message names.
  const std::string deep = save("deep.json", "{\"phases\":" + std::string(175000, '[') + std::string(175000, ']') + "}");
  // With no object around them, the first '[' is level 1 and the 65th, at column 65, is the first
  // one too deep; the message also says that the top must be an object.
  const std::string deep_array = save("deep_array.json", std::string(175000, '[') + std::string(175000, ']'));
  // Only 100 brackets, but inside a lines record, which is held to the same depth limit; the
  // column is not pinned.
  const std::string deep_line = save("deep.jsonl", "{\"record\":\"run\",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}\n");
  const std::string bom = save("bom.json", "\xEF\xBB\xBF" + slurp(good));
  struct Case {
    std::string file, says;
  };
  // Each entry pairs a path with the part of the refusal it must cause. /dev/zero has no end, so
  // reading it through would never finish.
  const std::vector<Case> cases = {
      {"/dev/zero", "/dev/zero is a device, not a regular file"},
      {fifo, "is a pipe, not a regular file"},
      {path(""), "is a directory, not a regular file"},
      {sparse, "holds 1073741824 bytes, more than the 536870912 this command reads"},
      {deep, "nesting deeper than 64 levels at line 1 column 74"},
      {deep_line, "nesting deeper than 64 levels at line 1 column "},
      {deep_array, "nesting deeper than 64 levels at line 1 column 65; a run document is a JSON object"},
      {bom, "starts with a byte order mark (EF BB BF)"},
  };
  for (const Case& c : cases) {
    // Each path is tried as the candidate of a comparison and as the only shard of a merge. The
    // first braced list fixes the element type as std::vector<std::string>, and the second
    // converts to it.
    for (const auto& arguments : {std::vector<std::string>{good, c.file}, {"--merge", c.file, "-o", path("m.json")}}) {
      const auto start = std::chrono::steady_clock::now();
      const Outcome o = compare(arguments);
      // The bound covers the whole process, so reading the gigabyte or blocking on the fifo would
      // exceed it.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.file;
      EXPECT_EQ(o.status, 2) << c.file << o.err;
      EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
      // The message must name the cause listed above and must not ask "a text report?".
      EXPECT_EQ(o.err.find("a text report?"), std::string::npos) << o.err;
    }
  }
}

// Each figure is checked as what corvane writes it as, and named.
TEST_F(CompareFailSafe, FiguresThatAreNotWhatTheyClaimAreRefused) {
  // Three timed runs per phase, so scheduleCodegenNs has the element at index 1 that the run case
  // edits.
  const std::string good = document("good.json", {"--iterations", "3", "tests/fixtures/mixed.json"});
  // Makes an Edit that hands set the member key of the first phase, together with the allocator
  // that string values need.
  const auto phase_member = [](const char* key, auto set) {
    return [=](rapidjson::Document& d) { set(d["phases"][0][key], d.GetAllocator()); };
  };
  using A = rapidjson::Document::AllocatorType;
  struct Case {
    std::string name;
    Edit edit;
    std::string says;
  };
  // horizonCycles must fit in 32 bits, so 2^32 = 4294967296 is one past the top. 1e20 is past 2^64
  // and is printed with a trailing .0. The run case makes the second timed run -5. The median case
  // moves the stated median 0.01 ms away from the one the runs give, and only the start of that
  // message is pinned.
  const std::vector<Case> cases = {
      {"negative", phase_member("horizonCycles", [](auto& v, A&) { v.SetInt(-1); }),
       "phase 1: horizonCycles is -1, not a whole number from 0 to 4294967295"},
      {"fraction", phase_member("endpointLowerBoundCycles", [](auto& v, A&) { v.SetDouble(2.5); }),
       "phase 1: endpointLowerBoundCycles is 2.5, not a whole number"},
      {"quoted", phase_member("lowerBoundGapCycles", [](auto& v, A& a) { v.SetString("429", a); }),
       "phase 1: lowerBoundGapCycles is \"429\", not a whole number"},
      {"wide", phase_member("horizonCycles", [](auto& v, A&) { v.SetUint64(std::uint64_t{1} << 32); }),
       "phase 1: horizonCycles is 4294967296, not a whole number from 0 to 4294967295"},
      {"overflow", phase_member("rowWords", [](auto& v, A&) { v.SetDouble(1e20); }),
       "phase 1: rowWords is 100000000000000000000.0, not a whole number"},
      {"run", phase_member("scheduleCodegenNs", [](auto& v, A&) { v[1].SetInt(-5); }),
       "phase 1: scheduleCodegenNs is -5, not a whole number"},
      {"median", phase_member("scheduleCodegenMedianMs", [](auto& v, A&) { v.SetDouble(v.GetDouble() + 0.01); }),
       "phase 1: scheduleCodegenMedianMs is "},
      {"invariants", phase_member("invariants", [](auto& v, A& a) { v.SetString("FAIL", a); }),
       "phase 1: invariants is \"FAIL\", not PASS"},
      {"no invariants", [](rapidjson::Document& d) { d["phases"][0].RemoveMember("invariants"); },
       "phase 1 has no invariants"},
      {"schema text", [](rapidjson::Document& d) { d["schema"].SetString("2"); },
       "has schema \"2\", which is no schema corvane writes (it writes 2)"},
      {"schema fraction", [](rapidjson::Document& d) { d["schema"].SetDouble(2.5); }, "has schema 2.5, which is no schema"},
      {"schema 1", [](rapidjson::Document& d) { d["schema"].SetUint(1); }, "has schema 1, which is no schema"},
      {"schema 3", [](rapidjson::Document& d) { d["schema"].SetUint(3); }, "has schema 3, newer than this corvane-compare reads (2)"},
      // Two row-word counts of 2^63 each: their sum would wrap.
      {"sum", [](rapidjson::Document& d) {
         // Every phase gets 2^63. Two such phases sum to 2^64, which wraps to 0 in 64 bits, so the
         // total must be refused before it is formed; mixed.json gives phases 1 and 2, as the
         // skipped-gate messages show.
         for (auto& p : d["phases"].GetArray()) p["rowWords"].SetUint64(std::uint64_t{1} << 63);
       }, ": the sums of rowWords, maximumRowWords or the median scheduling times over its phases pass 2^63 - 1"},
  };
  for (const Case& c : cases) {
    const std::string bad = edited(good, c.name + ".json", c.edit);
    // The bad document goes on each side in turn, so figures are checked whether it is the
    // baseline or the candidate.
    for (const auto& sides : {std::vector<std::string>{good, bad}, {bad, good}}) {
      const Outcome o = compare(sides);
      EXPECT_EQ(o.status, 2) << c.name << o.out;
      EXPECT_EQ(o.out, "") << c.name;
      EXPECT_NE(o.err.find(c.says), std::string::npos) << c.name << ": " << o.err;
    }
  }
  // The stated median is the one corvane prints, to 0.001 ms.
  EXPECT_EQ(compare({good, good}).status, 0);
}

// A baseline is held to more than a candidate. A run that was cut off, failed or is empty is
// refused with 2 as a baseline. As a candidate, the first two are a regression (1), and only the
// empty one, which shares no phase, is refused.
TEST_F(CompareFailSafe, BaselinesThatCannotBeOneAreRefused) {
  const std::string whole = document("whole.json", {"tests/fixtures/five_phases.json"});
  const std::string lines = slurp(document("whole.jsonl", {"tests/fixtures/five_phases.json"}, "jsonl"));
  // Keeps everything up to and including the first newline, which is the run line alone: a run
  // killed before any phase.
  const std::string run_only = save("run-only.jsonl", lines.substr(0, lines.find('\n') + 1));
  // Marks the run as failed with an error message; the refusal quotes that message verbatim, which
  // is what the test looks for.
  const std::string failed = edited(whole, "failed.json", [](rapidjson::Document& d) {
    d["status"].SetString("error");
    rapidjson::Value error(rapidjson::kObjectType);
    error.AddMember("message", "tile address 0x1e8480 is not encodable", d.GetAllocator());
    d.AddMember("error", error, d.GetAllocator());
  });
  // Clear keeps the phases member but empties it, giving a finished run with no phase.
  const std::string empty = edited(whole, "empty.json", [](rapidjson::Document& d) { d["phases"].Clear(); });
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{run_only, whole}, 2, "run-only.jsonl: the run was cut off before its end): a baseline must be a whole run"},
      {{failed, whole}, 2, "failed.json: tile address 0x1e8480 is not encodable): a baseline must be a whole run"},
      {{empty, whole}, 2, "the baseline holds no phase: there is nothing to compare"},
      // As a candidate a run that did not finish fails; one that finished
      // with no phase in common cannot be judged.
      {{whole, run_only}, 1, "result=REGRESSION (phase 1 is missing from the candidate"},
      {{whole, failed}, 1, "the candidate run failed"},
      {{whole, empty}, 2, "the runs have no phase in common: there is nothing to compare"},
  };
  for (const Case& c : cases) {
    const Outcome o = compare(c.arguments);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    // Standard output and standard error are searched together, since a refusal and a regression
    // are reported on different streams.
    EXPECT_NE((o.out + o.err).find(c.says), std::string::npos) << c.says << "\n" << o.out << o.err;
  }
}

// A gate that is asked for but cannot run stops the comparison with 2. --allow-skipped-gates turns
// this into a warning and lets the result stand.
TEST_F(CompareFailSafe, AGateThatCannotRunIsRefusedUnlessAllowed) {
  const std::string a = document("a.json", {"--iterations", "5", "tests/fixtures/mixed.json"});
  // Three timed runs on this side against five on the other, which is below the five the timing
  // check needs.
  const std::string three = document("three.json", {"--iterations", "3", "tests/fixtures/mixed.json"});
  // rowWords is removed from every phase, so this side gives no row words at all.
  const std::string wordless = edited(a, "wordless.json", [](rapidjson::Document& d) {
    for (auto& p : d["phases"].GetArray()) p.RemoveMember("rowWords");
  });
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err_holds;
  };
  const std::vector<Case> cases = {
      {{a, three, "--fail-on-regression", "5"}, 2,
       "corvane-compare: timing check skipped for phases 1, 2: fewer than 5 timed runs on a side"},
      {{a, three, "--fail-on-regression", "5", "--allow-skipped-gates"}, 0,
       "warning: timing check skipped for phases 1, 2: fewer than 5 timed runs on a side"},
      {{a, wordless, "--max-row-words-growth", "5"}, 2, "row-word check skipped for phases 1, 2: a side gives no row words"},
      {{a, wordless, "--max-row-words-growth", "5", "--allow-skipped-gates"}, 0, "warning: row-word check skipped"},
      // Without the gates nothing is skipped.
      {{a, three}, 0, ""},
      {{a, wordless}, 0, ""},
  };
  for (const Case& c : cases) {
    const Outcome o = compare(c.arguments);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    // An empty err_holds is found at position 0, so the last two cases check only the status and
    // the output.
    EXPECT_NE(o.err.find(c.err_holds), std::string::npos) << o.err;
    EXPECT_EQ(o.out.empty(), c.status == 2) << o.out;
  }
}

TEST_F(CompareFailSafe, ThresholdsArePlainDecimals) {
  const std::string a = document("a.json", {"--iterations", "5", "tests/fixtures/mixed.json"});
  for (const char* option : {"--fail-on-regression", "--max-row-words-growth"}) {
    // Refused values: hex, a sign, a space before or after, nan, inf, an exponent, a point with no
    // digit after or before it, empty text and negative zero.
    for (const char* value : {"0x10", "+5", " 5", "5 ", "nan", "inf", "1e1", "5.", ".5", "", "-0"}) {
      const Outcome o = compare({a, a, option, value});
      EXPECT_EQ(o.status, 2) << option << " [" << value << "]";
      EXPECT_NE(o.err.find("is not a percentage of 0 or more"), std::string::npos) << o.err;
    }
    // Accepted values: zero, a whole number, a fraction and zeros after the point. A document
    // compared with itself passes under each of them.
    for (const char* value : {"0", "5", "2.5", "100.000"}) EXPECT_EQ(compare({a, a, option, value}).status, 0) << value;
  }
}

// Shards know their run: missing ones are named and make the joined run
// incomplete; shards of other runs are refused.
TEST_F(CompareFailSafe, AMergeKnowsItsShards) {
  const std::string snapshot = "tests/fixtures/five_phases.json";
  const std::string whole = document("whole.json", {snapshot});
  // Three shards of one five-phase run. Shard 1 is in lines form so that it can be cut after its
  // run line.
  const std::string s0 = document("s0.json", {"--shard", "0/3", snapshot});
  const std::string s1 = document("s1.jsonl", {"--shard", "1/3", snapshot}, "jsonl");
  const std::string s2 = document("s2.json", {"--shard", "2/3", snapshot});
  // half is a shard of a two-way split; more is a shard of the same three-way split but run with
  // --iterations 2, which the others were not given.
  const std::string half = document("half.json", {"--shard", "1/2", snapshot});
  const std::string more = document("more.json", {"--shard", "2/3", "--iterations", "2", snapshot});

  // With shard 1 of 3 left out, the merge still writes the joined run, marks it incomplete, and
  // ends with 1 and a note.
  const Outcome partial = compare({"--merge", s0, s2, "-o", path("partial.json")});
  EXPECT_EQ(partial.status, 1) << partial.err;
  EXPECT_NE(partial.err.find("note: shard 1 of 3 is missing: the joined run lacks their phases\n"), std::string::npos)
      << partial.err;
  rapidjson::Document doc;
  doc.Parse(slurp(path("partial.json")).c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["status"].GetString(), "incomplete");
  ASSERT_TRUE(doc["missingShards"].IsArray());
  ASSERT_EQ(doc["missingShards"].Size(), 1u);
  EXPECT_EQ(doc["missingShards"][0].GetUint(), 1u);
  // An incomplete run is refused as a baseline, but as a candidate it is judged, and it fails.
  EXPECT_EQ(compare({path("partial.json"), whole}).status, 2) << "an incomplete baseline";
  EXPECT_EQ(compare({whole, path("partial.json")}).status, 1) << "an incomplete candidate";

  // Shard 1 killed after its run line: the IDs it never reached keep their place.
  const std::string cut = save("cut.jsonl", slurp(s1).substr(0, slurp(s1).find('\n') + 1));
  // The shards are given in the order 2, 1, 0 and the joined run goes to standard output through
  // -o -. It still ends with 1, since shard 1 finished no phase.
  const Outcome joined = compare({"--merge", s2, cut, s0, "-o", "-"});
  EXPECT_EQ(joined.status, 1) << joined.err;
  doc.Parse(joined.out.c_str());
  ASSERT_TRUE(doc.IsObject()) << joined.out;
  rapidjson::Document reference;
  reference.Parse(slurp(whole).c_str());
  // rapidjson compares Values member by member, so the whole selectedPhaseIds array must equal the
  // unsharded run's array.
  EXPECT_EQ(doc["selectedPhaseIds"], reference["selectedPhaseIds"]) << joined.out;
  const Outcome complete = compare({"--merge", s1, s2, s0, "-o", "-"});
  EXPECT_EQ(complete.status, 0) << complete.err;
  doc.Parse(complete.out.c_str());
  EXPECT_EQ(doc["selectedPhaseIds"], reference["selectedPhaseIds"]) << complete.out;
  EXPECT_STREQ(doc["status"].GetString(), "ok");

  struct Case {
    std::vector<std::string> shards;
    std::string says;
  };
  // Mixed split counts, a differing iteration count, one shard given twice, and a document not
  // made as a shard are each refused with 2.
  const std::vector<Case> refused = {
      {{s0, half}, "the shards of one run share their count"},
      {{s0, s1, more}, "are not shards of one run: they differ in iterations"},
      {{s0, s0}, "shard 0/3 appears twice"},
      {{s0, whole}, "is not a shard: its run was not given --shard I/N"},
  };
  for (const Case& c : refused) {
    std::vector<std::string> arguments = {"--merge"};
    arguments.insert(arguments.end(), c.shards.begin(), c.shards.end());
    arguments.insert(arguments.end(), {"-o", path("refused.json")});
    const Outcome o = compare(arguments);
    EXPECT_EQ(o.status, 2) << c.says;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
}

// Every output is checked; a failed write is said and ends with exit 1.
TEST_F(CompareFailSafe, WriteErrorsAreReported) {
  const std::string a = document("a.json", {"tests/fixtures/mixed.json"});
  // Shard 0 of 1 is a whole run on its own, so a merge of it alone is complete and gets as far as
  // its write.
  const std::string s0 = document("s0.json", {"--shard", "0/1", "tests/fixtures/mixed.json"});
  // The message a failed write to standard output gives, ending in error 28, ENOSPC.
  const std::string full = "write standard output: No space left on device (os error 28)";
  struct Case {
    Outcome outcome;
    std::string says;
  };
  // Each Outcome is made as the vector is built, before the loop checks any of them. Three cases
  // send standard output to /dev/full: a comparison, a merge to -, and --help. The other two write
  // a merge to /dev/full and into a folder that does not exist.
  const std::vector<Case> cases = {
      {compare_to_full({a, a}), "corvane-compare: " + full},
      {compare_to_full({"--merge", s0, "-o", "-"}), "corvane-compare: " + full},
      {compare_to_full({"--help"}), "corvane-compare: " + full},
      {compare({"--merge", s0, "-o", "/dev/full"}), "corvane-compare: write /dev/full: No space left on device"},
      {compare({"--merge", s0, "-o", path("no/such/folder.json")}), "corvane-compare: create "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome.status, 1) << c.outcome.err;
    EXPECT_NE(c.outcome.err.find(c.says), std::string::npos) << c.outcome.err;
  }
}

// A given order is matched by the digest of its content, not its path.
TEST_F(CompareFailSafe, OrdersAreMatchedByContent) {
  const std::string plain = document("plain.json", {"tests/fixtures/mixed.json"});
  // Adds options.order and, when digest is not null, options.orderDigest. StringRef keeps the
  // pointer without copying it, and the literals passed here last for the whole program.
  const auto with_order = [&](const std::string& name, const char* file, const char* digest) {
    return edited(plain, name, [=](rapidjson::Document& d) {
      auto& options = d["options"];
      options.AddMember("order", rapidjson::StringRef(file), d.GetAllocator());
      if (digest != nullptr) options.AddMember("orderDigest", rapidjson::StringRef(digest), d.GetAllocator());
    });
  };
  // a and same name the order file by different paths with one digest; changed keeps a's path with
  // another digest; old names the file with no digest.
  const std::string a = with_order("a.json", "a.order.json", "00000000000000a1");
  const std::string same = with_order("same.json", "./a.order.json", "00000000000000a1");
  const std::string changed = with_order("changed.json", "a.order.json", "00000000000000b2");
  const std::string old = with_order("old.json", "./a.order.json", nullptr);
  struct Case {
    std::vector<std::string> sides;
    int status;
    std::string err_holds;
  };
  // a against same passes because the digests agree even though the paths differ. Against plain,
  // the digest is reported as absent. Against old, only one side has a digest, so the two path
  // strings are compared, and they differ.
  const std::vector<Case> cases = {
      {{a, same}, 0, ""},
      {{a, changed}, 2, "options that change results: orderDigest (\"00000000000000a1\" -> \"00000000000000b2\")"},
      {{a, plain}, 2, "orderDigest (\"00000000000000a1\" -> absent)"},
      // Without a digest on a side, the path is all there is to go by.
      {{a, old}, 2, "options that change results: order (\"a.order.json\" -> \"./a.order.json\")"},
  };
  for (const Case& c : cases) {
    const Outcome o = compare(c.sides);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_NE(o.err.find(c.err_holds), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace corvane
