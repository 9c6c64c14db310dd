// Runs the built corvane binary (or another program of the project) with
// arguments and collects its standard output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

extern char** environ;

namespace corvane {
namespace {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

Outcome run_program(const char* binary, const std::vector<std::string>& arguments) {
  char out_path[] = "/tmp/corvane_out_XXXXXX";
  char err_path[] = "/tmp/corvane_err_XXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> argv{const_cast<char*>(binary)};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Outcome outcome;
  pid_t pid = 0;
  if (posix_spawn(&pid, binary, &actions, nullptr, argv.data(), environ) == 0) {
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  outcome.out = slurp(out_path);
  outcome.err = slurp(err_path);
  unlink(out_path);
  unlink(err_path);
  return outcome;
}

Outcome run(const std::vector<std::string>& arguments) { return run_program(CORVANE_BINARY, arguments); }

// A run with `--format json` that must succeed, its output parsed.
[[maybe_unused]] rapidjson::Document json_run(std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), {"--format", "json"});
  const Outcome o = run(arguments);
  EXPECT_EQ(o.status, 0) << o.err;
  rapidjson::Document d;
  d.Parse(o.out.c_str());
  EXPECT_FALSE(d.HasParseError()) << o.out;
  return d;
}

// A run of tests/golden/cases: its name and arguments, snapshot paths made
// relative to the test's folder.
struct GoldenCase {
  std::string name;
  std::vector<std::string> arguments;
};

[[maybe_unused]] std::vector<GoldenCase> golden_cases() {
  std::ifstream cases("tests/golden/cases");
  std::vector<GoldenCase> out;
  std::string line;
  while (std::getline(cases, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    GoldenCase c;
    words >> c.name;
    for (std::string word; words >> word;)
      c.arguments.push_back(word.ends_with(".json") ? "tests/golden/" + word : word);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace
}  // namespace corvane
