// Hostile snapshots through the built command: each ends with status 1 and
// one short error line, or with status 0 and a checked report. The large and
// streamed ones (and the memory they may use) are in scripts/check-streaming.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "command_runner.hpp"

namespace corvane {
namespace {

const std::string kValid =
    "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [{\"phase\": 7, \"transfers\": [{\"source\": 0, "
    "\"source_addresses\": [4096], \"destinations\": [{\"tile\": 1, \"address\": 8192}], \"words\": 16, "
    "\"width\": \"Word32\"}]}]}\n";

// Writes `text` to a fresh file and runs the command on it.
Outcome run_on(const std::string& text) {
  char path[] = "/tmp/corvane_hostile_XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  Outcome outcome = run({path});
  unlink(path);
  // The temporary name is not part of what is compared.
  const std::string shown = std::string("parse ") + path;
  if (const auto at = outcome.err.find(shown); at != std::string::npos) outcome.err.replace(at, shown.size(), "parse FILE");
  return outcome;
}

std::string with(const std::string& from, const std::string& to) {
  std::string text = kValid;
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::string parse_error(const std::string& cause) { return "Error: parse FILE\n\nCaused by:\n    " + cause + "\n"; }

TEST(HostileInput, EndsWithOneShortErrorOrACheckedReport) {
  std::string digits400(400, '0');
  digits400.front() = '1';
  std::string long_width(10'000'002, 'W');
  long_width.front() = long_width.back() = '"';
  const std::string highest = std::to_string(0xFFFFFFFFull - 4148 * 4 - 3);  // 4-aligned, span ends at 2^32 - 1
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string err;  // empty: a report with invariants=PASS
  };
  const std::vector<Case> cases = {
      {"empty file", "", 1, parse_error("EOF while parsing a value at line 1 column 1")},
      {"truncated file", kValid.substr(0, 80), 1, parse_error("EOF while parsing a string at line 1 column 81")},
      {"400 digits under an ignored key", with("\"phases\"", "\"c\": " + digits400 + ", \"phases\""), 1,
       parse_error("number out of range at line 1 column 354")},
      {"400 digits for a count", with("16,", digits400 + ","), 1, parse_error("number out of range at line 1 column 486")},
      {"invalid UTF-8 in a key", with("\"phases\"", "\"c\xc3\x28\": 1, \"phases\""), 1,
       parse_error("invalid UTF-8 byte sequence at line 1 column 43")},
      {"NUL byte", with("\"tile_count\"", std::string("\0", 1) + "\"tile_count\""), 1,
       parse_error("key must be a string at line 1 column 23")},
      {"10 MB width string", with("\"Word32\"", long_width), 1,
       parse_error("unknown variant `" + std::string(64, 'W') +
                   "\u2026`, expected `Word32` or `Paired64` at line 1 column 10000191")},
      {"highest addresses on 1472 tiles",
       "{\"schema_version\": 3, \"tile_count\": 1472, \"phases\": [{\"phase\": 1, \"transfers\": [{\"source\": 1471, "
       "\"source_addresses\": [" + highest + "], \"destinations\": [{\"tile\": 0, \"address\": " + highest +
           "}], \"words\": 4148, \"width\": \"Word32\"}]}]}",
       1, "Error: tile address 0xffffbf2c is not encodable\nnote: phase 1, transfer 0 at line 1 column 81, tile 1471\n"},
      {"a valid snapshot on 1472 tiles", with("\"tile_count\": 4", "\"tile_count\": 1472"), 0, ""},
  };
  for (const Case& c : cases) {
    const Outcome o = run_on(c.text);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
    if (c.err.empty()) {
      EXPECT_NE(o.out.find(" invariants=PASS\n"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(o.err, c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane
