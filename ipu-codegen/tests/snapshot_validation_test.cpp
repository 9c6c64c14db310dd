// Whole-snapshot validation: version, tile count, phase identifiers and every
// transfer, in that order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/snapshot/snapshot.hpp"

namespace ipu_codegen::exchange {
namespace {

// A 16-word 32-bit transfer from tile 0 to tile 1, valid in the default 4-tile snapshot.
ExchangeScheduleTransfer good_transfer() { return {0, {4096}, {{1, 8192}}, 16, ExchangeItemWidth::Word32}; }

// validate() rejects this with an "invalid 100-word paired payload" error, as the cases below
// expect, whichever phase or position it sits in.
ExchangeScheduleTransfer bad_transfer() {  // a 100-word paired payload
  return {0, {4096}, {{2, 8192}}, 100, ExchangeItemWidth::Paired64};
}

// Collapses the result into one string, "ok" or the error's display text, so every case compares a
// single value.
std::string outcome(const ExchangeScheduleSnapshot& snapshot) {
  const auto result = snapshot.validate();
  return result ? std::string("ok") : result.error().display();
}

// The defaults, 4 tiles and schema version 3, make a snapshot that passes unless a case changes
// them.
ExchangeScheduleSnapshot snapshot(std::vector<ExchangeScheduleProblem> phases, std::uint16_t tile_count = 4,
                                  std::uint32_t version = 3) {
  ExchangeScheduleSnapshot s;
  s.schema_version = version;
  s.tile_count = tile_count;
  s.phases = std::move(phases);
  return s;
}

TEST(SnapshotValidation, Outcomes) {
  const std::string prefix = "invalid exchange-schedule snapshot: ";
  struct Case {
    const char* name;
    ExchangeScheduleSnapshot snapshot;
    std::string expected;
  };
  // Where a snapshot has several faults, only the first check to fail is reported: version comes
  // before tile count (tile count 0 with version 4 reports the version), tile count comes before
  // phases, and each phase's transfers come before the next phase's identifier. Tile counts 1 to
  // 1472 pass. The overflow case starts at 0xFFFFFFF0 and adds 16 32-bit words (64 bytes), going
  // past 2^32; that error alone carries no snapshot prefix.
  const Case cases[] = {
      {"minimal", snapshot({{7, {good_transfer()}}}), "ok"},
      {"no phases", snapshot({}), "ok"},
      {"phase without transfers", snapshot({{7, {}}}), "ok"},
      {"schema version 2", snapshot({}, 4, 2), prefix + "unsupported schema version 2 (expected 3)"},
      {"version before tile count", snapshot({}, 0, 4), prefix + "unsupported schema version 4 (expected 3)"},
      {"tile count 0", snapshot({}, 0), prefix + "tile count 0 is outside the C600 topology"},
      {"tile count 1473", snapshot({}, 1473), prefix + "tile count 1473 is outside the C600 topology"},
      {"tile count 1472", snapshot({{7, {{1471, {0}, {{0, 0}}, 16, ExchangeItemWidth::Word32}}}}, 1472), "ok"},
      {"tile count before phases", snapshot({{7, {bad_transfer()}}}, 1473),
       prefix + "tile count 1473 is outside the C600 topology"},
      {"duplicate phase", snapshot({{5, {good_transfer()}}, {6, {}}, {5, {good_transfer()}}}),
       prefix + "duplicate phase 5"},
      {"paired payload of 100 words", snapshot({{5, {good_transfer(), bad_transfer()}}}),
       prefix + "phase 5 transfer 1 has invalid 100-word paired payload"},
      // A phase is fully examined before the next phase's identifier.
      {"bad transfer before a duplicate", snapshot({{5, {bad_transfer()}}, {5, {}}}),
       prefix + "phase 5 transfer 0 has invalid 100-word paired payload"},
      {"duplicate before its own bad transfer", snapshot({{5, {}}, {5, {bad_transfer()}}}),
       prefix + "duplicate phase 5"},
      {"bad transfer in a later phase", snapshot({{5, {good_transfer()}}, {6, {good_transfer(), bad_transfer()}}}),
       prefix + "phase 6 transfer 1 has invalid 100-word paired payload"},
      // The conversion bounds tiles by the snapshot's tile count.
      {"destination at the tile count", snapshot({{5, {{0, {0}, {{4, 0}}, 16, ExchangeItemWidth::Word32}}}}),
       prefix + "phase 5 transfer 0 has invalid destination tile 4"},
      {"paired partner outside an odd tile count",
       snapshot({{5, {{2, {0}, {{0, 0}}, 128, ExchangeItemWidth::Paired64}}}}, 3),
       prefix + "phase 5 transfer 0 has source tile 2 without a paired partner in 0..3"},
      {"address overflow", snapshot({{5, {{0, {0xFFFFFFF0}, {{1, 0}}, 16, ExchangeItemWidth::Word32}}}}),
       "exchange address arithmetic overflowed"},
  };
  // SCOPED_TRACE tags any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.snapshot), c.expected);
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange
