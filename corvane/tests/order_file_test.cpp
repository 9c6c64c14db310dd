// The order file as a file: its reader on text that is wrong in every way a
// hand or a tool can make it, on paths that are no file at all, its tie to
// the snapshot it was made from, the faults found before any phase is timed,
// and the writing of order files and pictures past symlinks and full disks.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bin/order_file.hpp"
#include "command_runner.hpp"
#include "lib/support/siphash.hpp"

namespace corvane {
namespace {

// Its phase 1 has 30 transfers, the count the tied-order test expects to find in the order file
// that exploring it writes.
constexpr const char* kImproved = "tests/fixtures/improved.json";
// Phases 7 (one transfer) and 5 (none), in that order.
constexpr const char* kTwoPhases = "tests/fixtures/two_phases.json";

// The process id in the name keeps test processes running at once out of each other's folders, and
// removing first clears anything an earlier process with the same id left there, so each test
// starts from an empty folder that it removes itself at the end.
std::filesystem::path fresh_folder(const std::string& name) {
  const auto folder = std::filesystem::temp_directory_path() / ("corvane_order_" + name + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// Binary mode writes every byte as given, NUL bytes and newlines alike. The temporary stream
// closes at the end of the statement, so the file is complete before its path is returned and
// handed to the command.
std::string put(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// The command with its standard output on /dev/full.
Outcome run_into_full_disk(const std::vector<std::string>& arguments) {
  // mkstemp replaces the XXXXXX with a unique name and opens the file; the child's standard error
  // goes there and is read back once the child has exited.
  char err_path[] = "/tmp/corvane_err_XXXXXX";
  const int err_fd = mkstemp(err_path);
  // Every write to /dev/full fails with "No space left on device", so any attempt by the command
  // to print to standard output meets that error.
  const int full = open("/dev/full", O_WRONLY);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These duplications happen in the child only: its descriptor 1 becomes /dev/full and descriptor
  // 2 the temporary file, while the parent's own descriptors stay as they are.
  posix_spawn_file_actions_adddup2(&actions, full, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The argument vector starts with the binary's own path and must end with a null pointer. The
  // pointers point into `arguments`, which outlives the spawn.
  std::vector<char*> argv{const_cast<char*>(CORVANE_BINARY)};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Outcome outcome;
  pid_t pid = 0;
  // A status is recorded only for a child that exited normally; a failed spawn or a child ended by
  // a signal leaves outcome.status as Outcome sets it.
  if (posix_spawn(&pid, CORVANE_BINARY, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // Waiting for the child before reading the error file means everything the child wrote to
    // standard error is already there.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(full);
  close(err_fd);
  outcome.err = slurp(err_path);
  unlink(err_path);
  return outcome;
}

// Each text is handed straight to the reader, with no file and no command, so only the parse and
// its messages are tested.
TEST(OrderFileText, FaultsAreNamedWithTheirPlace) {
  // 175,000 brackets each way; the expected error sits at column 65, the first bracket past 64
  // levels, so the reader stops at the limit instead of descending the whole depth.
  const std::string deep = std::string(175'000, '[') + std::string(175'000, ']');
  // The required flag comes first in most cases, so the fault under test is the first one the
  // reader meets.
  const std::string head = "{\"firstIterationOnly\":false,";
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"deep", deep, "nesting deeper than 64 levels at line 1 column 65"},
      {"deep_in_phase", head + "\"phases\":[{\"phase\":1,\"order\":" + std::string(70, '[') + "]}]}",
       "nesting deeper than 64 levels at line 1 column 119"},
      {"trailing", head + "\"phases\":[]}\n{}", "must not be followed by other values. at line 2 column 1"},
      {"nul", head + "\"phases\":[]}" + std::string(1, '\0') + "{}", "a NUL byte at line 1 column 41"},
      {"nul_in_string", head + "\"phases\":[],\"a" + std::string(1, '\0') + "\":1}", "a NUL byte at line 1 column 43"},
      {"broken", "{\"phases\":\n  [", "at line 2 column 4"},
      {"unknown_top", head + "\"phases\":[],\"phase\":1}", "the file has an unknown key `phase`"},
      {"unknown_phase", head + "\"phases\":[{\"phase\":1,\"order\":[],\"count\":0}]}", "phase 1 has an unknown key `count`"},
      {"repeated_top", head + "\"phases\":[],\"phases\":[]}", "the key `phases` appears twice at the top level"},
      {"repeated_flag", "{\"firstIterationOnly\":true,\"firstIterationOnly\":false,\"phases\":[]}",
       "the key `firstIterationOnly` appears twice at the top level"},
      {"repeated_in_phase", head + "\"phases\":[{\"phase\":1,\"order\":[],\"phase\":2}]}",
       "the key `phase` appears twice in phases[0]"},
      {"repeated_deeper", head + "\"phases\":[{\"phase\":1,\"order\":[{\"a\":1,\"a\":2}]}]}",
       "the key `a` appears twice in phases[0].order[0]"},
      {"digest_upper", head + "\"snapshotDigest\":\"00000000000000AB\",\"phases\":[]}",
       "snapshotDigest is not 16 lowercase hexadecimal digits"},
      {"digest_short", head + "\"snapshotDigest\":\"abc\",\"phases\":[]}", "snapshotDigest is not 16"},
      {"digest_number", head + "\"snapshotDigest\":12,\"phases\":[]}", "snapshotDigest is not 16"},
      {"count_negative", head + "\"phases\":[{\"phase\":1,\"transfers\":-1,\"order\":[]}]}",
       "phase 1 transfers is not a count"},
      {"count_huge", head + "\"phases\":[{\"phase\":1,\"transfers\":18446744073709551616,\"order\":[]}]}",
       "phase 1 transfers is not a count"},
      {"phase_huge", head + "\"phases\":[{\"phase\":4294967296,\"order\":[]}]}", "phases[0] has no phase id"},
      {"position_huge", head + "\"phases\":[{\"phase\":1,\"order\":[4294967296]}]}",
       "phase 1 order holds a value that is not a position"},
      {"twice", head + "\"phases\":[{\"phase\":1,\"order\":[]},{\"phase\":1,\"order\":[]}]}", "phase 1 is listed twice"},
      {"not_object", "[]", "the file is not a JSON object"},
      {"no_flag", "{\"phases\":[]}", "firstIterationOnly (true or false) is missing"},
  };
  // Only a fragment of each message is matched, so wording around the place may change; the
  // fragment holds the line and column or the path of keys.
  for (const auto& c : cases) {
    const auto parsed = parse_order_file(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.name << ": " << parsed.error();
  }
}

// The text a run writes must parse back to the same phase, order, widths, flag, digest and count.
// In the cases above, the 119 for deep_in_phase is the opening brace, the phases array and the
// phase object (depths 1 to 3) followed by brackets from column 58, so the 62nd bracket, at column
// 119, is depth 65. Likewise the NUL sits at column 41 after the 28-character head and the 12
// characters of "phases":[]}.
TEST(OrderFileText, WrittenFileReadsBackWithItsOriginAndContentDigest) {
  ipu_codegen::exchange::GivenOrder given{.order = {2, 0, 1},
                                          .widths = std::vector{ipu_codegen::exchange::ExchangeItemWidth::Word32,
                                                                ipu_codegen::exchange::ExchangeItemWidth::Paired64,
                                                                ipu_codegen::exchange::ExchangeItemWidth::Word32}};
  // Phase 9, firstIterationOnly true. The digest is written as 16 lowercase hexadecimal digits
  // with its leading zeros kept, so 0x00abcdef01234567 appears as "00abcdef01234567".
  const std::string text = order_file_text(9, true, given, {.snapshot_digest = 0x00ab'cdef'0123'4567, .transfers = 3});
  EXPECT_NE(text.find("\"snapshotDigest\":\"00abcdef01234567\""), std::string::npos) << text;
  const auto parsed = parse_order_file(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(parsed->first_iteration_only);
  EXPECT_EQ(parsed->snapshot_digest, 0x00ab'cdef'0123'4567u);
  ASSERT_EQ(parsed->phases.count(9), 1u);
  EXPECT_EQ(parsed->phases.at(9).order, given.order);
  EXPECT_EQ(parsed->phases.at(9).widths, given.widths);
  EXPECT_EQ(parsed->transfer_counts.at(9), 3u);
  // The content digest is SipHash-1-3 over the exact bytes of the text, not over the parsed
  // values.
  EXPECT_EQ(parsed->content_digest,
            ipu_exchange::siphash13(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  // The digest is of the bytes: the same content spaced otherwise differs.
  const auto spaced = parse_order_file(text + " ");
  // A trailing space still parses, yet it changes the bytes and so the digest.
  ASSERT_TRUE(spaced.has_value());
  EXPECT_NE(spaced->content_digest, parsed->content_digest);
  // A hand-written file names neither the snapshot nor the counts.
  const auto hand = parse_order_file("{\"firstIterationOnly\":false,\"phases\":[{\"phase\":1,\"order\":[0]}]}");
  // A file without snapshotDigest or per-phase transfers still parses; the digest is then absent
  // and there are no counts to check.
  ASSERT_TRUE(hand.has_value());
  EXPECT_FALSE(hand->snapshot_digest.has_value());
  EXPECT_TRUE(hand->transfer_counts.empty());
}

// Paths that are no order file are refused at once, without reading them.
TEST(OrderFileCommand, PathsThatAreNoFileFailWithinASecond) {
  // Every case goes through the command, so each message carries the command's "Error:" and
  // "Caused by:" framing.
  const auto folder = fresh_folder("paths");
  const std::string fifo = (folder / "fifo").string();
  // Opening a pipe with no writer for reading would block, so a reader that opens before checking
  // the file type would run into the time limit below.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = (folder / "sparse").string();
  {
    std::ofstream(sparse).put('x');
    // resize_file extends the file without writing data; 1 << 30 is 1,073,741,824 bytes, above the
    // 268,435,456 the command reads, so only the size can be used to refuse it.
    std::filesystem::resize_file(sparse, std::uintmax_t{1} << 30);
  }
  // Read from a file, the depth limit still ends the parse at column 65, long before the text runs
  // out unclosed.
  const std::string deep = put(folder / "deep.json", std::string(175'000, '['));
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "Error: read order file /dev/zero\n\nCaused by:\n    /dev/zero is a device, not a regular file\n"},
      {fifo, "Error: read order file " + fifo + "\n\nCaused by:\n    " + fifo + " is a pipe, not a regular file\n"},
      {folder.string(), "is a directory, not a regular file"},
      {sparse, sparse + " holds 1073741824 bytes, more than the 268435456 this command reads"},
      {deep, "Error: order file " + deep + ": nesting deeper than 64 levels at line 1 column 65\n"},
      {(folder / "missing").string(), "Error: open order file " + (folder / "missing").string() +
                                          "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = run({kImproved, "--order", c.path});
    // The clock spans the whole run: reading /dev/zero or the sparse gigabyte, or waiting on the
    // pipe, would take far longer than the five seconds allowed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.path;
    EXPECT_EQ(o.status, 1) << c.path;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << c.path << ": " << o.err;
  }
  std::filesystem::remove_all(folder);
}

// An explored order names its snapshot and counts; on another snapshot, or
// a phase of another size, it is refused. The JSON options name the order by
// its content.
TEST(OrderFileCommand, ExploredOrderIsTiedToItsSnapshot) {
  const auto folder = fresh_folder("tied");
  // Exploring with three candidates writes phase-1.order.json into the folder, tagged with the
  // snapshot's digest and the phase's transfer count.
  const Outcome explored = run({kImproved, "--explore", "3", "--explore-out", folder.string()});
  ASSERT_EQ(explored.status, 0) << explored.err;
  const std::string order = (folder / "phase-1.order.json").string();
  const std::string text = slurp(order);
  // The JSON run document names the snapshot's digest, and that digest must be the one the
  // explored file carries.
  const auto run_document = json_run({kImproved, "--order", order});
  const std::string digest = run_document["snapshot"]["digest"].GetString();
  EXPECT_NE(text.find("\"snapshotDigest\":\"" + digest + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"transfers\":30,"), std::string::npos) << text;
  // orderDigest is the same SipHash-1-3 of the order file's bytes, printed as 16 zero-padded
  // hexadecimal digits.
  EXPECT_EQ(std::string(run_document["options"]["orderDigest"].GetString()),
            fmt::format("{:016x}", ipu_exchange::siphash13(std::span(
                                       reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  // With no --order given, the options carry no orderDigest member at all.
  EXPECT_FALSE(json_run({kImproved})["options"].HasMember("orderDigest"));

  // The same phases in other bytes: another snapshot.
  const std::string other = put(folder / "other.json", slurp(kImproved) + "\n");
  // The copy differs from the fixture by one added newline, so its digest differs; the run is
  // refused before any report line reaches standard output.
  const Outcome moved = run({other, "--order", order});
  EXPECT_EQ(moved.status, 1);
  EXPECT_EQ(moved.out, "");
  EXPECT_NE(moved.err.find("was made from the snapshot with digest " + digest + ", this snapshot has digest "),
            std::string::npos)
      << moved.err;
  // Without the digest, the count still has to match.
  std::string counted = text;
  // The sample entry is as long as any real one, since the digest is always 16 hex digits: 16 for
  // the key, a colon, 18 for the quoted value and a comma make 36 characters. The erase relies on
  // the digest being followed by another key.
  counted.erase(counted.find("\"snapshotDigest\""), std::string("\"snapshotDigest\":\"0123456789abcdef\",").size());
  // 14 is the length of "transfers":30, so it is replaced by "transfers":31 exactly.
  counted.replace(counted.find("\"transfers\":30"), 14, "\"transfers\":31");
  const Outcome miscounted = run({kImproved, "--order", put(folder / "counted.json", counted)});
  EXPECT_EQ(miscounted.status, 1);
  EXPECT_NE(miscounted.err.find("was made for a phase 1 of 31 transfers, the snapshot's phase 1 has 30"),
            std::string::npos)
      << miscounted.err;
  // With no digest left to compare and the count back at 30, the file is accepted: the count check
  // alone decides here.
  counted.replace(counted.find("\"transfers\":31"), 14, "\"transfers\":30");
  EXPECT_EQ(run({kImproved, "--order", put(folder / "recounted.json", counted)}).status, 0);
  std::filesystem::remove_all(folder);
}

// Faults of the order file and of the output folders show before the first
// phase is timed: no phase line is out when the run ends.
TEST(OrderFileCommand, FaultsShowBeforeTheFirstPhase) {
  // Each case fails only at its second phase or at its first output, so an empty standard output
  // shows that the checks run before any phase is timed.
  const auto folder = fresh_folder("before");
  // A regular file where a folder is expected: writing into it fails with "Not a directory" (errno
  // 20).
  const std::string blocker = put(folder / "blocker", "x");
  // Phase 7's order is good; phase 5, measured second, has no transfers.
  const std::string late =
      put(folder / "late.json", "{\"firstIterationOnly\":false,\"phases\":[{\"phase\":7,\"order\":[0]},"
                                "{\"phase\":5,\"order\":[0]}]}");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {"late_order", {kTwoPhases, "--order", late},
       "Error: --order: the order lists 1 transfers, the phase has 0\nnote: phase 5"},
      {"explore_out_file", {kTwoPhases, "--explore", "2", "--explore-out", blocker},
       "Error: write order " + blocker + "/phase-7.order.json\n\nCaused by:\n    Not a directory (os error 20)\n"},
      {"timeline_file", {kTwoPhases, "--timeline", blocker},
       "Error: write timeline " + blocker + "/phase-7.svg\n\nCaused by:\n    Not a directory (os error 20)\n"},
  };
  // Phase 7 is measured first and its order is valid, so any phase= line on standard output would
  // mean phase 7 was timed before phase 5's fault was found.
  for (const auto& c : cases) {
    const Outcome o = run(c.arguments);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.out.find("phase="), std::string::npos) << c.name << ": " << o.out;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << c.name << ": " << o.err;
  }
  std::filesystem::remove_all(folder);
}

// A symlink at an output's name is replaced, not followed; an output that
// cannot take the file's place fails the run with its name.
TEST(OrderFileCommand, OutputsReplaceSymlinksAndReportFailedWrites) {
  const auto folder = fresh_folder("outputs");
  const std::string target = put(folder / "target", "keep");
  std::filesystem::create_directories(folder / "orders");
  // The symlink points at target; if it were followed, the explored order would overwrite "keep".
  std::filesystem::create_symlink(target, folder / "orders" / "phase-1.order.json");
  const Outcome explored = run({kImproved, "--explore", "2", "--explore-out", (folder / "orders").string()});
  ASSERT_EQ(explored.status, 0) << explored.err;
  EXPECT_EQ(slurp(target), "keep");
  // symlink_status does not follow links, so a regular file here means the link itself was
  // replaced by the new order file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / "orders" / "phase-1.order.json")));
  // Nothing is left beside the files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "orders"), {}), 1);

  // A folder where a file belongs cannot be replaced.
  std::filesystem::create_directories(folder / "taken" / "phase-1.order.json" / "x");
  // The inner "x" keeps each folder non-empty, and the expected error for both outputs is "Is a
  // directory", named with the output's full path.
  std::filesystem::create_directories(folder / "pictures" / "phase-1.svg" / "x");
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{kImproved, "--explore", "2", "--explore-out", (folder / "taken").string()},
       "Error: write order " + (folder / "taken" / "phase-1.order.json").string() + "\n\nCaused by:\n    Is a directory"},
      {{kImproved, "--timeline", (folder / "pictures").string()},
       "Error: write timeline " + (folder / "pictures" / "phase-1.svg").string() + "\n\nCaused by:\n    Is a directory"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.arguments);
    EXPECT_EQ(o.status, 1) << c.error;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
  }
  std::filesystem::remove_all(folder);
}

// Standard output on a full disk: every form of the command says so and fails.
TEST(OrderFileCommand, FullStandardOutputFailsTheCommand) {
  // Each form writes to standard output: the check, the text report, the JSON report and the help
  // text. The last argument tags any failure.
  const std::vector<std::vector<std::string>> commands = {
      {kImproved, "--check"}, {kImproved}, {kImproved, "--format", "json"}, {"--help"}};
  for (const auto& arguments : commands) {
    const Outcome o = run_into_full_disk(arguments);
    EXPECT_EQ(o.status, 1) << arguments.back();
    // A write failure must reach standard error and exit status 1; a command that drops the error
    // would exit 0 despite printing nothing.
    EXPECT_NE(o.err.find("Error: write standard output\n\nCaused by:\n    No space left on device"), std::string::npos)
        << arguments.back() << ": " << o.err;
  }
}

}  // namespace
}  // namespace corvane
