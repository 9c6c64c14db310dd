// The driver's building blocks: error rendering, millisecond printing, path
// text and the values the command line parses into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/arguments.hpp"
#include "report/command_error.hpp"
#include "report/duration.hpp"
#include "report/lossy_text.hpp"

namespace corvane {
namespace {

// Rendering starts with "Error: " and the message; a single cause follows a blank line and "Caused
// by:", indented four spaces.
TEST(CommandError, RendersCausesUnderCausedBy) {
  EXPECT_EQ(CommandError("--iterations must be nonzero").render(), "Error: --iterations must be nonzero\n");
  EXPECT_EQ(CommandError::caused_by("open x.json", "No such file or directory (os error 2)").render(),
            "Error: open x.json\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // With two or more causes each is numbered from 0, and a cause's later lines are indented seven
  // spaces so they line up after "0: ".
  EXPECT_EQ(CommandError::caused_by("parse x.json", "outer").with_cause("inner\nsecond line").render(),
            "Error: parse x.json\n\nCaused by:\n    0: outer\n    1: inner\n       second line\n");
  // Library errors are the message itself, without a cause.
  const CommandError lowering = ipu_codegen::exchange::ExchangeLoweringError::invalid_snapshot("duplicate phase 5");
  // The library error converts implicitly into a CommandError, and its full text becomes the top
  // message with no "Caused by" section.
  EXPECT_EQ(lowering.render(), "Error: invalid exchange-schedule snapshot: duplicate phase 5\n");
}

TEST(Duration, PrintsMillisecondsWithThreeCorrectlyRoundedDecimals) {
  // Each pair is {seconds, nanoseconds}. For example, {0, 1'234'568} is 1.234568 ms, which rounds
  // to 1.235, and 999'999'999 ns rounds up across the carry to 1000.000.
  const std::vector<std::pair<Duration, std::string>> cases = {
      {{0, 0}, "0.000"},
      {{0, 1'234'568}, "1.235"},
      {{0, 1'234'499}, "1.234"},
      {{0, 999'999'999}, "1000.000"},
      {{2, 500'000}, "2000.500"},
      {{1'000'000'000, 0}, "1000000000000.000"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(format_millis(duration.millis()), text) << text;
  // 3'000'000'007 ns splits into 3 whole seconds and 7 remaining nanoseconds.
  EXPECT_EQ(Duration::from_nanos(3'000'000'007), (Duration{3, 7}));
}

TEST(LossyText, ReplacesEachIllFormedSubsequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  // A truncated sequence gets one replacement in total. A byte that can never continue the
  // sequence (ED A0, C0, F4 90) ends it, so each of those bytes gets its own replacement.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain/path.json", "plain/path.json"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                              // truncated at the end
      {"\xE2\x82" "x", r + "x"},                // truncated before a new character
      {"\xED\xA0\x80", r + r + r},              // encoded surrogate
      {"\xC0\xAF", r + r},                      // overlong form
      {"\xF4\x90\x80\x80", r + r + r + r},      // beyond U+10FFFF
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(lossy_text(bytes), text);
}

TEST(Arguments, ParsesEveryOptionIntoItsField) {
  // The maximum u32 and u64 values are accepted, repeated --phase values are kept in order, "007"
  // reads as decimal 7, and the flags take no value.
  const char* argv[] = {"corvane",     "--phase",    "4294967295", "--phase",      "0",        "--warmup",
                        "2",           "--iterations", "007",      "--relocate-by", "64",      "--dump-tile",
                        "18446744073709551615", "--select-widths", "--replay-cache", "snap.json"};
  const auto args = parse_arguments(static_cast<int>(std::size(argv)), argv);
  ASSERT_TRUE(args) << args.error().error;
  EXPECT_EQ(args->snapshot, "snap.json");
  EXPECT_EQ(args->phases, (std::vector<std::uint32_t>{4294967295u, 0}));
  EXPECT_EQ(args->warmup, 2u);
  EXPECT_EQ(args->iterations, 7u);
  EXPECT_EQ(args->relocate_by, 64u);
  EXPECT_EQ(args->dump_tile, 18446744073709551615u);
  EXPECT_TRUE(args->select_widths);
  EXPECT_TRUE(args->replay_cache);
  EXPECT_FALSE(args->first_iteration_only);

  // Without options, iterations defaults to 1 and every other count defaults to 0, or to empty.
  const char* defaults[] = {"corvane", "snap.json"};
  const auto plain = parse_arguments(2, defaults);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->phases.empty());
  EXPECT_EQ(plain->warmup, 0u);
  EXPECT_EQ(plain->iterations, 1u);
  EXPECT_EQ(plain->relocate_by, 0u);
  EXPECT_FALSE(plain->dump_tile.has_value());
}

}  // namespace
}  // namespace corvane
