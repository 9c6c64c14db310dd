// The corvane command as its users see it: the built binary run on small
// fixture files, with its standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "command_runner.hpp"

namespace corvane {
namespace {

// The header line, one report line per expected phase in that order, and a
// well-formed total line.
void expect_run(const Outcome& o, const std::string& header, const std::vector<int>& phases) {
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::string pattern = std::regex_replace(header, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n";
  for (int phase : phases) pattern += "phase=" + std::to_string(phase) + " transfers=[^\n]* invariants=PASS\n";
  pattern += "totalMs=[0-9]+\\.[0-9]{3}\n";
  EXPECT_TRUE(std::regex_match(o.out, std::regex(pattern))) << o.out;
}

TEST(Command, ReportsSelectedPhasesInSnapshotOrder) {
  expect_run(run({"../examples/minimal.json"}),
             "snapshot=../examples/minimal.json tiles=4 phases=1 warmup=0 iterations=1 repeatAware=true", {7});
  expect_run(run({"--iterations", "3", "--first-iteration-only", "--warmup", "2", "--phase", "5",
                  "tests/fixtures/two_phases.json"}),
             "snapshot=tests/fixtures/two_phases.json tiles=16 phases=1 warmup=2 iterations=3 repeatAware=false", {5});
  // --phase order does not matter: phases run in snapshot order.
  expect_run(run({"--phase=5", "--phase", "7", "tests/fixtures/two_phases.json"}),
             "snapshot=tests/fixtures/two_phases.json tiles=16 phases=2 warmup=0 iterations=1 repeatAware=true", {7, 5});
  expect_run(run({"tests/fixtures/no_phases.json"}),
             "snapshot=tests/fixtures/no_phases.json tiles=1472 phases=0 warmup=0 iterations=1 repeatAware=true", {});
}

struct RunErrorCase {
  std::vector<std::string> arguments;
  std::string err;
};

TEST(Command, RunErrorsExitWithStatusOne) {
  const std::vector<RunErrorCase> cases = {
      // The iteration count is checked before the file is opened.
      {{"--iterations", "0", "tests/fixtures/absent.json"}, "Error: --iterations must be nonzero\n"},
      {{"--threads", "0", "tests/fixtures/absent.json"}, "Error: --threads must be nonzero\n"},
      {{"tests/fixtures/absent.json"},
       "Error: open tests/fixtures/absent.json\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"tests/fixtures"}, "Error: open tests/fixtures\n\nCaused by:\n    Is a directory (os error 21)\n"},
      // Bytes of the path that are not text print as the replacement character.
      {{"tests/fixtures/\xff.json"},
       "Error: open tests/fixtures/\xEF\xBF\xBD.json\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"tests/fixtures/missing_width.json"},
       "Error: parse tests/fixtures/missing_width.json\n\nCaused by:\n    missing field `width` at line 3 column 87\n"},
      // Validation errors keep their text; a note after it says where the fault lies.
      {{"tests/fixtures/duplicate_phase.json"},
       "Error: invalid exchange-schedule snapshot: duplicate phase 5\nnote: phase 5 at line 3 column 3\n"},
      // Addresses are trimmed only after the snapshot validated as written.
      {{"--first-iteration-only", "tests/fixtures/unaligned_second_address.json"},
       "Error: invalid exchange-schedule snapshot: phase 7 transfer 0 has unaligned source address 0x2002\n"
       "note: phase 7, transfer 0 at line 3 column 5, tile 0\n"},
      {{"--phase", "7", "--phase", "7", "tests/fixtures/two_phases.json"},
       "Error: --phase contains a duplicate phase ID\n"},
      // Missing phases are looked up in ascending order.
      {{"--phase", "9", "--phase", "3", "tests/fixtures/two_phases.json"},
       "Error: snapshot does not contain phase 3\n"},
  };
  for (const RunErrorCase& c : cases) {
    const Outcome o = run(c.arguments);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "") << c.err;
  }
}

TEST(Command, RejectsInvalidSnapshots) {
  const std::string prefix = "Error: invalid exchange-schedule snapshot: ";
  // The fixture, the error text and the note that places it (none for the file as a whole).
  const std::vector<std::array<std::string, 3>> cases = {
      {"schema_version_2", "unsupported schema version 2 (expected 3)", ""},
      {"tile_count_0", "tile count 0 is outside the C600 topology", ""},
      {"tile_count_1473", "tile count 1473 is outside the C600 topology", ""},
      // The first phase is fully examined before the second one's identifier.
      {"invalid_transfer_before_duplicate_phase", "phase 5 transfer 0 has invalid destination tile 0",
       "phase 5, transfer 0 at line 3 column 5, tile 0"},
      {"paired_100_words", "phase 7 transfer 1 has invalid 100-word paired payload",
       "phase 7, transfer 1 at line 4 column 5, tile 0"},
      {"paired_source_without_partner", "phase 9 transfer 0 has source tile 2 without a paired partner in 0..3",
       "phase 9, transfer 0 at line 3 column 5, tile 2"},
  };
  for (const auto& [fixture, message, note] : cases) {
    const Outcome o = run({"tests/fixtures/" + fixture + ".json"});
    EXPECT_EQ(o.status, 1) << fixture;
    EXPECT_EQ(o.err, prefix + message + "\n" + (note.empty() ? "" : "note: " + note + "\n"));
    EXPECT_EQ(o.out, "") << fixture;
  }
  // A phase without transfers is valid.
  const Outcome empty = run({"tests/fixtures/empty_phase.json"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.err, "");
}

TEST(Command, RejectedCommandLinesPrintUsageAndExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--phase", "4294967296", "../examples/minimal.json"},
      {"--relocate-by", "4294967296", "../examples/minimal.json"},
      {"--warmup", "18446744073709551616", "../examples/minimal.json"},
      {"--iterations", "-1", "../examples/minimal.json"},
      {"--dump-tile", "0x10", "../examples/minimal.json"},
      {"--phase", "../examples/minimal.json"},
      {"--phase", "1", "2", "../examples/minimal.json"},
      {"-p", "1", "../examples/minimal.json"},
      {"--unknown", "../examples/minimal.json"},
  };
  for (const auto& arguments : cases) {
    const Outcome o = run(arguments);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("Usage: corvane [OPTIONS] SNAPSHOT\n"), std::string::npos) << o.err;
  }
}

// Faults of --timeline-tiles are told in the command line's own form, the
// snapshot unread: the first line names the fault exactly.
TEST(Command, TimelineTileFaultsNameTheirItem) {
  struct Case {
    const char* tiles;
    const char* first_line;
  };
  const Case cases[] = {
      {"1,,2", "corvane: --timeline-tiles: item 2 of 1,,2 is empty"},
      {",3", "corvane: --timeline-tiles: item 1 of ,3 is empty"},
      {"0..3,", "corvane: --timeline-tiles: item 2 of 0..3, is empty"},
      {"1,crit", "corvane: --timeline-tiles: 1,crit is not a tile range A..B"},
      {"critical", "corvane: --timeline-tiles critical needs --explain"},
      {"0,critical,2..3", "corvane: --timeline-tiles critical needs --explain"},
  };
  for (const Case& c : cases) {
    const Outcome o = run({"--timeline", "/nonexistent/timeline", "--timeline-tiles", c.tiles, "/nonexistent/snapshot.json"});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.first_line);
    EXPECT_NE(o.err.find("\nUsage: corvane [OPTIONS] SNAPSHOT\nRun with --help for more information.\n"),
              std::string::npos)
        << o.err;
  }
}

TEST(Command, HelpAndVersionNeedNoSnapshot) {
  for (const char* flag : {"-V", "--version"}) {
    const Outcome o = run({flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "corvane 0.1.0\n");
    EXPECT_EQ(o.err, "");
  }
  for (const char* flag : {"-h", "--help"}) {
    const Outcome o = run({flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    for (const char* text :
         {"Replay and validate production exchange scheduling without IPU hardware",
          "JSON snapshot written by marrowick --export-exchange-schedule", "--phase <PHASES>",
          "Restrict the benchmark to these physical exchange phase IDs", "--warmup <WARMUP>",
          "Untimed scheduler/codegen runs before measurement", "--iterations <ITERATIONS>",
          "Timed scheduler/codegen runs per selected phase", "--first-iteration-only",
          "Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe scheduler behavior "
          "used before Repeat-aware memory-element hazard checking",
          "--select-widths", "Include the production comparison of ordinary and paired transfers", "--replay-cache",
          "Populate the production recipe cache before timing, then measure replay", "--relocate-by <RELOCATE_BY>",
          "Relocate every source/destination by this many bytes after cache warmup", "--dump-tile <DUMP_TILE>",
          "Decode the generated exchange program for this logical tile", "--check",
          "Check every phase and list each faulty one with its place; no timing, no report lines"}) {
      EXPECT_NE(o.out.find(text), std::string::npos) << text;
    }
  }
}

TEST(Command, WriteFailureIsNotSuccess) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string command = std::string(CORVANE_BINARY) + " ../examples/minimal.json >/dev/full 2>/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

struct CheckCase {
  std::vector<std::string> arguments;
  int status;
  std::string out;
};

// --check lists every faulty phase, validation and scheduling faults alike,
// each with its place; a fault of the file itself ends the check.
TEST(Command, CheckListsEveryFaultyPhase) {
  const std::string three = "tests/fixtures/three_faulty_phases.json";
  const std::string unaligned =
      "fault: phase 1 transfer 1 at 7:7 tile 2: invalid exchange-schedule snapshot: phase 1 transfer 1 has "
      "unaligned source address 0x1001\n";
  const std::string duplicate = "fault: phase 3 at 19:5: invalid exchange-schedule snapshot: duplicate phase 3\n";
  const std::vector<CheckCase> cases = {
      {{"--check", three},
       1,
       unaligned + "fault: phase 3 transfer 1 at 14:7 tile 6: tile address 0x1e8480 is not encodable\n" +
           "fault: phase 4 transfer 0 at 17:7 tile 2: invalid multicast receiver set\n" + duplicate +
           "check: 4 of 5 phases faulty, 5 selected for scheduling\n"},
      // Unselected phases are still converted, only not scheduled.
      {{"--check", "--phase", "2", three}, 1, unaligned + duplicate + "check: 2 of 5 phases faulty, 1 selected for scheduling\n"},
      {{"--check", "--shard", "1/2", "tests/fixtures/two_phases.json"}, 0,
       "check: 0 of 2 phases faulty, 1 selected for scheduling\n"},
      // Only the check hints at the misspelt key.
      {{"--check", "tests/fixtures/misspelt_key.json"},
       1,
       "fault: snapshot: parse tests/fixtures/misspelt_key.json: missing field `source_addresses` at line 3 column "
       "104\n"
       "note: unknown key `source_address` at line 3 column 34; did you mean `source_addresses`?\n"
       "check: stopped at a fault of the snapshot itself\n"},
      {{"--check", "tests/fixtures/schema_version_2.json"},
       1,
       "fault: snapshot: invalid exchange-schedule snapshot: unsupported schema version 2 (expected 3)\n"
       "check: stopped at a fault of the snapshot itself\n"},
  };
  for (const CheckCase& c : cases) {
    const Outcome o = run(c.arguments);
    EXPECT_EQ(o.status, c.status) << c.arguments.back() << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
  const Outcome plain = run({"tests/fixtures/misspelt_key.json"});
  EXPECT_EQ(plain.err, "Error: parse tests/fixtures/misspelt_key.json\n\nCaused by:\n    missing field "
                       "`source_addresses` at line 3 column 104\n");
  // A check writes no document and times nothing.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--format", "json"}, {"--iterations", "2"}, {"--warmup", "2"}, {"--explain"}}) {
    std::vector<std::string> arguments = {"--check"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(three);
    const Outcome o = run(arguments);
    const std::string& option = options.front();
    EXPECT_EQ(o.status, 2) << option;
    EXPECT_NE(o.err.find(" excludes "), std::string::npos) << o.err;
  }
}

// A scheduling error names its transfer, the transfer's place and the tile,
// in the note and in the JSON error object alike.
TEST(Command, SchedulingErrorsPointAtTheTransfer) {
  const std::string faults = "tests/fixtures/scheduling_faults.json";
  const Outcome text = run({"--phase", "3", faults});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "Error: tile address 0x1e8480 is not encodable\nnote: phase 3, transfer 1 at line 7 column 7, tile 6\n");
  const Outcome lines = run({"--phase", "4", "--format", "jsonl", faults});
  EXPECT_EQ(lines.status, 1);
  EXPECT_NE(lines.out.find(R"("phase":4,"transfer":0,"line":10,"column":7,"tile":2,"notes":[])"), std::string::npos)
      << lines.out;
  // Under --select-widths the returned candidate's error is placed.
  const Outcome widths = run({"--phase", "3", "--select-widths", faults});
  EXPECT_EQ(widths.err, text.err);
}

}  // namespace
}  // namespace corvane
