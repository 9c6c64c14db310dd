// An interrupted run keeps what it finished: the command is stopped while its
// second phase is still being measured, and the first phase's report line
// must already be complete in the file its output is redirected to. A signal
// during an exploration ends only the exploration: its best so far is
// reported and written, then the run ends by that signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Phase 1 is empty and quick; phase 2 holds 400 transfers, so that many
// iterations of it take minutes.
std::string slow_second_phase() {
  std::string text = "{\"schema_version\": 3, \"tile_count\": 16, \"phases\": [{\"phase\": 1, \"transfers\": []},\n"
                     "{\"phase\": 2, \"transfers\": [\n";
  for (int i = 0; i < 400; ++i) {
    if (i > 0) text += ",\n";
    text += "{\"source\": " + std::to_string(i % 16) + ", \"source_addresses\": [" + std::to_string(0x10000 + 64 * i) +
            "], \"destinations\": [{\"tile\": " + std::to_string((i + 1) % 16) +
            ", \"address\": " + std::to_string(0x40000 + 64 * i) + "}], \"words\": 16, \"width\": \"Word32\"}";
  }
  return text + "]}]}\n";
}

TEST(Interruption, FinishedPhasesAreOnDiskWhenTheRunIsStopped) {
  char snapshot_path[] = "/tmp/corvane_slow_XXXXXX";
  char out_path[] = "/tmp/corvane_partial_XXXXXX";
  const int snapshot_fd = mkstemp(snapshot_path);
  const int out_fd = mkstemp(out_path);
  ASSERT_GE(snapshot_fd, 0);
  ASSERT_GE(out_fd, 0);
  const std::string snapshot = slow_second_phase();
  ASSERT_EQ(write(snapshot_fd, snapshot.data(), snapshot.size()), static_cast<ssize_t>(snapshot.size()));
  close(snapshot_fd);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> arguments{CORVANE_BINARY, "--iterations", "5000", snapshot_path};
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, CORVANE_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);

  // Wait for the header and the first phase's line, then stop the run.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    text = slurp(out_path);
    if (text.find("\nphase=1 ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  text = slurp(out_path);
  unlink(snapshot_path);
  unlink(out_path);

  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was stopped";
  const std::size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, first).rfind("snapshot=", 0), 0u) << text;
  const std::string rest = text.substr(first + 1);
  ASSERT_EQ(rest.rfind("phase=1 ", 0), 0u) << text;
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "the first phase's line is not whole: " << text;
  EXPECT_NE(rest.find(" invariants=PASS\n"), std::string::npos) << text;
}

// Starts corvane with `arguments` (the binary's path added), its standard
// output into `out_path` and its standard error into `err_path`.
pid_t spawn(std::vector<std::string> arguments, const char* out_path, const char* err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path, O_WRONLY | O_TRUNC, 0);
  arguments.insert(arguments.begin(), CORVANE_BINARY);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, CORVANE_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to a minute for `text` in the file at `path`.
bool wait_for(const char* path, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (slurp(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// An exploration that would never end in time (10^12 candidates of the
// 400-transfer phase) is stopped by each signal, in the text and the lines
// forms. The text report line is out before the exploration starts; the
// lines form's phase record comes once the exploration has stopped.
TEST(Interruption, ASignalEndsTheExplorationWithItsBestSoFar) {
  struct Case {
    int signal;
    const char* format;
    const char* ready;  // in the output once phase 2 is being explored
  };
  const Case cases[] = {{SIGINT, "text", "\nphase=2 "}, {SIGTERM, "jsonl", "\"record\":\"run\""}};
  char snapshot_path[] = "/tmp/corvane_slow_XXXXXX";
  const int snapshot_fd = mkstemp(snapshot_path);
  ASSERT_GE(snapshot_fd, 0);
  const std::string snapshot = slow_second_phase();
  ASSERT_EQ(write(snapshot_fd, snapshot.data(), snapshot.size()), static_cast<ssize_t>(snapshot.size()));
  close(snapshot_fd);
  const std::string out_path = std::string(snapshot_path) + ".out", err_path = std::string(snapshot_path) + ".err";
  const std::string folder = std::string(snapshot_path) + ".orders";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::filesystem::remove_all(folder);
    std::ofstream(out_path).flush();
    std::ofstream(err_path).flush();
    const pid_t pid = spawn({"--explore", "1000000000000", "--explore-out", folder, "--format", c.format, "--phase",
                             "2", snapshot_path},
                            out_path.c_str(), err_path.c_str());
    ASSERT_NE(pid, 0);
    const bool ready = wait_for(out_path.c_str(), c.ready);
    // Past the phase's single timed run, into the candidates.
    std::this_thread::sleep_for(std::chrono::milliseconds(ready ? 1500 : 0));
    kill(pid, c.signal);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string out = slurp(out_path.c_str()), err = slurp(err_path.c_str());
    ASSERT_TRUE(ready) << out << err;
    ASSERT_TRUE(WIFSIGNALED(status)) << out << err;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(err, std::string("Error: interrupted by ") + (c.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                       " during the exploration; its best order so far is reported\nnote: phase 2\n");
    if (std::string(c.format) == "text") {
      const auto line = out.find("\nexplore phase=2 ");
      ASSERT_NE(line, std::string::npos) << out;
      EXPECT_TRUE(out.ends_with(" stoppedEarly=true\n")) << out;
      EXPECT_EQ(out.find("totalMs="), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("\"stoppedEarly\":true}"), std::string::npos) << out;
      EXPECT_NE(out.find("{\"record\":\"total\",\"status\":\"error\""), std::string::npos) << out;
    }
    // The best so far, written for --order.
    EXPECT_FALSE(slurp((folder + "/phase-2.order.json").c_str()).empty());
  }
  std::filesystem::remove_all(folder);
  unlink(snapshot_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
}

// The header's flush already fails on a full device, so the minutes-long
// second phase never starts and the write error ends the run.
TEST(Interruption, FailedFlushEndsTheRunAtOnce) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  char snapshot_path[] = "/tmp/corvane_slow_XXXXXX";
  char err_path[] = "/tmp/corvane_err_XXXXXX";
  const int snapshot_fd = mkstemp(snapshot_path);
  const int err_fd = mkstemp(err_path);
  ASSERT_GE(snapshot_fd, 0);
  ASSERT_GE(err_fd, 0);
  close(err_fd);
  const std::string snapshot = slow_second_phase();
  ASSERT_EQ(write(snapshot_fd, snapshot.data(), snapshot.size()), static_cast<ssize_t>(snapshot.size()));
  close(snapshot_fd);
  const std::string command = std::string("timeout 60 ") + CORVANE_BINARY + " --iterations 100000 " + snapshot_path +
                              " >/dev/full 2>" + err_path;
  const int status = std::system(command.c_str());
  const std::string error = slurp(err_path);
  unlink(snapshot_path);
  unlink(err_path);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(error, "Error: write standard output\n\nCaused by:\n    No space left on device (os error 28)\n");
}

}  // namespace
}  // namespace corvane
