// The phase checker on hand-built phase results: the order of its rules and
// messages, the pass-through of decoding and partner errors, and the interval
// sweeps compared with a plain pairwise reading of the overlap rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "exchange/model/memory_element.hpp"
#include "exchange/check/schedule_validation.hpp"

namespace ipu_codegen::exchange {
namespace {

using Kind = ExchangeActivityKind;

// Shared by every problem and phase result here; the checker rejects a phase result whose id
// differs.
constexpr std::uint32_t kPhase = 7;

// A program that runs `cycles` cycles: the idle program for 0, else one
// Delay and a Return.
std::vector<std::uint32_t> program_of(std::uint32_t cycles) {
  // A zero-cycle tile gets the idle program alone.
  if (cycles == 0) return {kIdleProgramWord};
  // The Delay operand is one less than the cycle count; e.g. 30 cycles gives {0x40a00000 + 29,
  // kIdleProgramWord}, which the checker decodes back to a horizon of 30.
  return {0x40a00000u + (cycles - 1), kIdleProgramWord};
}

// Unlike the cache tests' helper, this one takes several source addresses and an explicit width,
// so paired transfers and repeated sources can be built.
ExchangeScheduleTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> source_addresses,
                                  std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words,
                                  ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  return {source, std::move(source_addresses), std::move(destinations), words, width};
}

// Bus interval [start, end), memory access until `memory_end`; the checker requires start <= end
// <= memory_end <= tile horizon.
ExchangeActivity activity(Kind kind, std::uint32_t transfer, std::uint32_t start, std::uint32_t end,
                          std::uint32_t memory_end, std::uint32_t address, std::uint32_t words) {
  ExchangeActivity a;
  a.transfer = transfer;
  a.start = start;
  a.end = end;
  a.memory_end = memory_end;
  a.address = address;
  a.words = words;
  a.kind = kind;
  return a;
}

// An empty phase result for `tiles` tiles: every tile inactive with the idle
// program.
PhysicalExchangePhase idle_phase(std::uint16_t tiles) {
  // Every per-tile table gets exactly `tiles` entries, since the checker compares each table's
  // length with the tile count first.
  PhysicalExchangePhase phase;
  phase.phase = kPhase;
  phase.active.assign(tiles, false);
  phase.programs.assign(tiles, program_of(0));
  phase.incoming_bases.assign(tiles, 0);
  phase.tile_horizons.assign(tiles, 0);
  phase.activities.assign(tiles, {});
  phase.repeat_patches.assign(tiles, {});
  return phase;
}

// Gives tile `t` its activities and a program of `horizon` cycles, and keeps
// the phase horizon at the largest tile horizon.
void set_tile(PhysicalExchangePhase& phase, std::uint16_t t, std::uint32_t horizon,
              std::vector<ExchangeActivity> activities) {
  // Active exactly when the horizon is nonzero, so `set_tile(..., 0, {})` makes a consistent idle
  // tile; a nonzero horizon with no activities is still rejected unless the tile is a paired
  // source's partner.
  phase.active[t] = horizon != 0;
  phase.programs[t] = program_of(horizon);
  phase.tile_horizons[t] = horizon;
  phase.activities[t] = std::move(activities);
  // Recomputing the maximum after every call keeps the rule that the phase horizon equals the
  // largest tile horizon.
  phase.horizon = *std::max_element(phase.tile_horizons.begin(), phase.tile_horizons.end());
}

// One point-to-point transfer of 16 words from tile 0 (address 4096) to
// tile 1 (address 8192) on four tiles, checked and correct.
struct PointToPoint {
  ExchangeScheduleProblem problem{kPhase, {transfer(0, {4096}, {{1, 8192}}, 16)}};
  PhysicalExchangePhase phase = idle_phase(4);
  PointToPoint() {
    // A 16-word send on bus cycles [10, 26); its memory access ends with it, within tile 0's 30
    // cycles.
    set_tile(phase, 0, 30, {activity(Kind::Send, 0, 10, 26, 26, 4096, 16)});
    // The receive's memory access runs 4 cycles past its bus interval, up to tile 1's full 40
    // cycles.
    set_tile(phase, 1, 40, {activity(Kind::Receive, 0, 20, 36, 40, 8192, 16)});
  }
};

// A paired transfer of 16 words from tile 2 to tile 0; tile 3 is the
// partner of tile 2 and lends its transmit path.
struct Paired {
  ExchangeScheduleProblem problem{kPhase,
                                  {transfer(2, {4096}, {{0, 8192}}, 16, ExchangeItemWidth::Paired64)}};
  PhysicalExchangePhase phase = idle_phase(4);
  Paired() {
    // The paired form moves 16 words in 8 cycles, [10, 18).
    set_tile(phase, 2, 30, {activity(Kind::Send, 0, 10, 18, 18, 4096, 16)});
    // The partner mirrors the send's transfer, interval and source address; any other tile or
    // address is a mismatch (see ActivityRules).
    set_tile(phase, 3, 30, {activity(Kind::PartnerBusy, 0, 10, 18, 18, 4096, 16)});
    set_tile(phase, 0, 40, {activity(Kind::Receive, 0, 20, 28, 32, 8192, 16)});
  }
};

// Returns "ok" or the error text, so cases compare plain strings.
std::string check(std::uint16_t tiles, const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase) {
  const auto result = validate_exchange_schedule(tiles, problem, phase);
  return result ? std::string("ok") : result.error().display();
}

// The prefix the checker puts on every rule failure; pass-through errors lack it.
std::string failed(const std::string& text) { return "exchange-schedule invariant failed: " + text; }

TEST(ScheduleValidation, CorrectPhasesPass) {
  const PointToPoint p2p;
  EXPECT_EQ(check(4, p2p.problem, p2p.phase), "ok");
  const Paired paired;
  EXPECT_EQ(check(4, paired.problem, paired.phase), "ok");

  // A multicast with a loopback destination, found by address among the
  // destinations, on tiles that both send and receive without sharing an
  // SRAM element.
  ExchangeScheduleProblem problem{
      kPhase, {transfer(0, {4096}, {{1, 8192}, {0, 0x10000}}, 16), transfer(1, {0x20000}, {{0, 0x30000}}, 8)}};
  // Tile 0's send [0, 16) and its receive [5, 13) overlap in time, which passes only because their
  // addresses fall in different elements.
  auto phase = idle_phase(2);
  set_tile(phase, 0, 50,
           {activity(Kind::Send, 0, 0, 16, 16, 4096, 16), activity(Kind::Receive, 1, 5, 13, 20, 0x30000, 8),
            activity(Kind::Receive, 0, 20, 36, 40, 0x10000, 16)});
  set_tile(phase, 1, 50,
           {activity(Kind::Receive, 0, 4, 20, 24, 8192, 16), activity(Kind::Send, 1, 0, 8, 8, 0x20000, 8)});
  EXPECT_EQ(check(2, problem, phase), "ok");

  // Destinations on one tile are told apart by their addresses.
  PointToPoint f;
  // Three destinations on tile 1, each matched to its receive by address.
  f.problem.transfers.edit(0, [](ExchangeScheduleTransfer& t) {
    t.destinations = {{1, 0x10000}, {1, 0x100}, {1, 8192}};
  });
  // The new receives occupy [0, 8) and [8, 16), touching each other and ending before the existing
  // [20, 36), so no bus overlap fires.
  f.phase.activities[1].push_back(activity(Kind::Receive, 0, 0, 8, 8, 0x10000, 16));
  f.phase.activities[1].push_back(activity(Kind::Receive, 0, 8, 16, 16, 0x100, 16));
  EXPECT_EQ(check(4, f.problem, f.phase), "ok");
}

// The phase id is checked first, then each table's length in a fixed order, then repeat patches,
// then the phase horizon; each case breaks two rules at once to show which one wins.
TEST(ScheduleValidation, PhaseIdentifierAndTablesComeFirst) {
  struct Case {
    const char* name;
    std::function<void(PhysicalExchangePhase&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"phase id before any list",
       [](auto& ph) {
         // The id mismatch is reported even though `active` is also emptied.
         ph.phase = 8;
         ph.active.clear();
       },
       "phase id 8 differs from snapshot phase 7"},
      {"active", [](auto& ph) { ph.active.push_back(false); }, "phase 7 has 5 active entries for 4 tiles"},
      {"programs before repeat patches",
       [](auto& ph) {
         ph.programs.pop_back();
         ph.repeat_patches.clear();
       },
       "phase 7 has 3 programs entries for 4 tiles"},
      {"incoming bases", [](auto& ph) { ph.incoming_bases.clear(); },
       "phase 7 has 0 incoming bases entries for 4 tiles"},
      {"tile horizons", [](auto& ph) { ph.tile_horizons.pop_back(); },
       "phase 7 has 3 tile horizons entries for 4 tiles"},
      {"activities", [](auto& ph) { ph.activities.emplace_back(); }, "phase 7 has 5 activities entries for 4 tiles"},
      {"repeat patches", [](auto& ph) { ph.repeat_patches.pop_back(); },
       "phase 7 has 3 repeat patches entries for 4 tiles"},
      {"a repeat patch",
       [](auto& ph) {
         // The horizon is moved as well, to show that the repeat-patch rule comes before the
         // horizon rule.
         ph.repeat_patches[3].push_back({0, {1}});
         ph.horizon = 1;
       },
       "standalone phase 7 unexpectedly contains repeat patches"},
      {"phase horizon", [](auto& ph) { ph.horizon = 41; }, "phase 7 horizon 41 differs from maximum tile horizon 40"},
  };
  // Each case starts from a correct PointToPoint, so only its own change can fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointToPoint f;
    c.change(f.phase);
    EXPECT_EQ(check(4, f.problem, f.phase), failed(c.message));
  }
}

TEST(ScheduleValidation, NoTiles) {
  const auto empty = idle_phase(0);
  // Zero tiles with no transfers passes.
  EXPECT_EQ(check(0, {kPhase, {}}, empty), "ok");
  // A transfer with zero tiles fails on its count of send activities.
  EXPECT_EQ(check(0, PointToPoint().problem, empty), failed("phase 7 transfer 0 has 0 send activities"));
  auto long_phase = empty;
  // With no tiles the maximum tile horizon is 0, so any other phase horizon fails.
  long_phase.horizon = 5;
  EXPECT_EQ(check(0, {kPhase, {}}, long_phase), failed("phase 7 horizon 5 differs from maximum tile horizon 0"));
}

TEST(ScheduleValidation, DecodingAndPartnerErrorsPassThrough) {
  // A lone SENDPICP word lacks its payload word; tile 1's wrong horizon
  // comes later and is not reached.
  PointToPoint f;
  // Tile 0 now fails to decode; tile 1's horizon and the phase horizon are lowered together, so
  // the phase-level horizon check passes and tile 0's decoding is reached first.
  f.phase.programs[0] = {0xf0000000u};
  f.phase.tile_horizons[1] = 39;
  f.phase.horizon = 39;
  auto result = validate_exchange_schedule(4, f.problem, f.phase);
  ASSERT_FALSE(result);
  // Decoding errors come back as Exchange-kind errors carrying the decoder's own error, not the
  // invariant-failure text.
  ASSERT_EQ(result.error().kind(), ExchangeLoweringError::Kind::Exchange);
  EXPECT_EQ(*result.error().exchange(),
            ipu_exchange::ExchangeError::schedule(ipu_exchange::ScheduleRule::TruncatedSendpicpPayload));

  // A paired source outside the C600 numbering has no partner; the lookup
  // runs before any program is decoded.
  PointToPoint g;
  // Tile 1472 is outside the topology's numbering, and tile 0's program is still broken.
  g.problem.transfers.push_back(transfer(1472, {0}, {{1, 0}}, 4, ExchangeItemWidth::Paired64));
  g.phase.programs[0] = {0xf0000000u};
  result = validate_exchange_schedule(4, g.problem, g.phase);
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), ExchangeLoweringError::Kind::Exchange);
  // The failed partner lookup is what is reported, so it happens before any program is decoded.
  EXPECT_EQ(*result.error().exchange(), ipu_exchange::ExchangeError::tile(1472));
}

// The decoded horizon must match the tile horizon; a tile must be active exactly when it has a
// nonzero horizon and activities; the partner of a paired source is the one exception.
TEST(ScheduleValidation, TileHorizonsAndActiveState) {
  struct Case {
    const char* name;
    std::function<void(PhysicalExchangePhase&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"decoded horizon",
       [](auto& ph) { ph.programs[0] = program_of(29); },
       "phase 7 tile 0 decoded horizon 29 differs from 30"},
      {"active without horizon", [](auto& ph) { ph.active[2] = true; }, "phase 7 tile 2 has inconsistent active state"},
      {"horizon but inactive",
       [](auto& ph) {
         // The program is changed together with the horizon, so decoding agrees and the
         // active-state rule is the one that fails.
         ph.programs[3] = program_of(5);
         ph.tile_horizons[3] = 5;
       },
       "phase 7 tile 3 has inconsistent active state"},
      {"active with horizon but no work",
       [](auto& ph) { set_tile(ph, 3, 5, {}); },
       "phase 7 tile 3 has inconsistent active state"},
      {"activities but inactive",
       [](auto& ph) {
         ph.active[1] = false;
       },
       "phase 7 tile 1 has inconsistent active state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointToPoint f;
    c.change(f.phase);
    EXPECT_EQ(check(4, f.problem, f.phase), failed(c.message));
  }

  // The partner of a paired source may be active without activities; the
  // missing partner-busy activity is then what fails.
  Paired f;
  // Tile 3 is active with no activities; as the partner of paired tile 2 it passes the
  // active-state check and fails later on the count.
  set_tile(f.phase, 3, 30, {});
  EXPECT_EQ(check(4, f.problem, f.phase), failed("phase 7 transfer 0 has 0 partner-busy activities, expected 1"));
  // Once the transfer is ordinary, tile 3 is no longer exempt and the active-state rule fails
  // first.
  f.problem.transfers.edit(0, [](ExchangeScheduleTransfer& t) { t.width = ExchangeItemWidth::Word32; });
  EXPECT_EQ(check(4, f.problem, f.phase), failed("phase 7 tile 3 has inconsistent active state"));
}

// Checked in this order: the interval rule, whether the transfer exists, the word count, then
// matching against the transfer. A send must be on the source tile at a source address, a receive
// on a destination tile at that destination's address, and partner-busy on the partner tile at the
// source address.
TEST(ScheduleValidation, ActivityRules) {
  struct Case {
    const char* name;
    std::uint16_t tile;
    ExchangeActivity added;
    std::string message;
  };
  // Each case adds one activity to a tile of the paired phase (tiles 0 and
  // 2 run 40 and 30 cycles); the checks run in the order of the rules.
  const auto send = [](std::uint32_t transfer, std::uint32_t start, std::uint32_t end, std::uint32_t memory_end) {
    // Fixed to transfer 0's source address and word count, so only the timing or transfer id
    // varies.
    return activity(Kind::Send, transfer, start, end, memory_end, 4096, 16);
  };
  // Tile 2's horizon is 30, so a memory end of 31 breaks the interval rule; transfer 5's reversed
  // interval shows the interval check runs before the missing-transfer check.
  const Case cases[] = {
      {"start after end", 2, send(0, 21, 20, 22), "phase 7 tile 2 transfer 0 has invalid cycle interval"},
      {"end after memory end", 2, send(0, 20, 22, 21), "phase 7 tile 2 transfer 0 has invalid cycle interval"},
      {"memory end after the tile horizon", 2, send(0, 20, 22, 31),
       "phase 7 tile 2 transfer 0 has invalid cycle interval"},
      {"invalid interval before missing transfer", 2, send(5, 12, 10, 12),
       "phase 7 tile 2 transfer 5 has invalid cycle interval"},
      {"missing transfer", 2, send(1, 20, 22, 22), "phase 7 tile 2 references missing transfer 1"},
      {"word count", 0, activity(Kind::Receive, 0, 30, 32, 34, 8192, 15),
       "phase 7 tile 0 transfer 0 has wrong word count"},
      {"send from another tile", 0, send(0, 30, 32, 32), "phase 7 transfer 0 has a mismatched send activity"},
      {"send from another address", 2, activity(Kind::Send, 0, 20, 22, 22, 4100, 16),
       "phase 7 transfer 0 has a mismatched send activity"},
      {"receive on another tile", 1, activity(Kind::Receive, 0, 20, 22, 22, 8192, 16),
       "phase 7 transfer 0 has an unexpected receive activity on tile 1"},
      {"receive at another address", 0, activity(Kind::Receive, 0, 30, 32, 34, 8196, 16),
       "phase 7 transfer 0 has an unexpected receive activity on tile 0"},
      {"partner-busy on the source", 2, activity(Kind::PartnerBusy, 0, 20, 22, 22, 4096, 16),
       "phase 7 transfer 0 has a mismatched partner-busy activity"},
      {"partner-busy at another address", 3, activity(Kind::PartnerBusy, 0, 20, 22, 22, 8192, 16),
       "phase 7 transfer 0 has a mismatched partner-busy activity"},
  };
  // A fresh correct Paired phase per case, changed by one added activity.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paired f;
    f.phase.activities[c.tile].push_back(c.added);
    // Tile 1 is idle in Paired; making it active with horizon 40 stops the active-state rule from
    // firing before the activity rule.
    if (!f.phase.active[c.tile]) set_tile(f.phase, c.tile, 40, f.phase.activities[c.tile]);
    EXPECT_EQ(check(4, f.problem, f.phase), failed(c.message));
  }

  // Partner-busy for an ordinary transfer, even on the source's partner.
  PointToPoint f;
  set_tile(f.phase, 1, 40,
           {activity(Kind::Receive, 0, 20, 36, 40, 8192, 16), activity(Kind::PartnerBusy, 0, 10, 26, 26, 4096, 16)});
  EXPECT_EQ(check(4, f.problem, f.phase), failed("phase 7 transfer 0 has a mismatched partner-busy activity"));

  // A transfer without source addresses has nothing a send can match.
  PointToPoint g;
  // With no source addresses, the correct send at 4096 cannot match.
  g.problem.transfers.edit(0, [](ExchangeScheduleTransfer& t) { t.source_addresses.clear(); });
  EXPECT_EQ(check(4, g.problem, g.phase), failed("phase 7 transfer 0 has a mismatched send activity"));
}

// Bus intervals are half-open, so touching ones pass. Sends are checked before receives, and the
// zero-length send [10, 10) does not count as overlapping [10, 30); that is why the last case
// fails only on receives.
TEST(ScheduleValidation, BusIntervals) {
  // Tile 0 sends transfers 0 and 1 and receives transfers 2 and 3.
  const ExchangeScheduleProblem problem{
      kPhase,
      {transfer(0, {0x10000}, {{1, 0x10000}}, 4), transfer(0, {0x20000}, {{1, 0x20000}}, 4),
       transfer(1, {0x30000}, {{0, 0x30000}}, 4), transfer(1, {0x40000}, {{0, 0x40000}}, 4)}};
  struct Case {
    const char* name;
    std::uint32_t send_a[2], send_b[2], receive_a[2], receive_b[2];
    std::string message;
  };
  const Case cases[] = {
      {"touching", {10, 20}, {20, 30}, {20, 30}, {10, 20}, "ok"},
      {"sends overlap", {20, 30}, {10, 21}, {10, 20}, {20, 30}, "phase 7 tile 0 has overlapping Send bus intervals"},
      {"sends before receives", {10, 21}, {20, 30}, {10, 21}, {20, 30},
       "phase 7 tile 0 has overlapping Send bus intervals"},
      {"receives overlap", {10, 20}, {20, 30}, {10, 21}, {20, 30},
       "phase 7 tile 0 has overlapping Receive bus intervals"},
      {"same start", {10, 10}, {10, 30}, {10, 30}, {10, 12}, "phase 7 tile 0 has overlapping Receive bus intervals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto phase = idle_phase(2);
    // Memory end equals bus end, so only the bus rule can fire.
    const auto at = [](Kind kind, std::uint32_t transfer, const std::uint32_t (&interval)[2], std::uint32_t address) {
      return activity(kind, transfer, interval[0], interval[1], interval[1], address, 4);
    };
    set_tile(phase, 0, 40,
             {at(Kind::Send, 0, c.send_a, 0x10000), at(Kind::Send, 1, c.send_b, 0x20000),
              at(Kind::Receive, 2, c.receive_a, 0x30000), at(Kind::Receive, 3, c.receive_b, 0x40000)});
    // Tile 1's counterparts sit at fixed, non-overlapping times, so only tile 0's intervals vary
    // between cases.
    set_tile(phase, 1, 40,
             {activity(Kind::Receive, 0, 0, 4, 4, 0x10000, 4), activity(Kind::Receive, 1, 4, 8, 8, 0x20000, 4),
              activity(Kind::Send, 2, 0, 4, 4, 0x30000, 4), activity(Kind::Send, 3, 4, 8, 8, 0x40000, 4)});
    // "ok" is compared unprefixed; every other message gets the invariant prefix.
    EXPECT_EQ(check(2, problem, phase), c.message == "ok" ? c.message : failed(c.message));
  }
}

TEST(ScheduleValidation, SendAndReceiveOnOneSramElement) {
  // Tile 1 receives transfer 0 at 0x2000 during [20, 40) of its SRAM and
  // sends transfer 1, whose source addresses vary by case.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> source_addresses;
    std::uint32_t send_start;
    bool conflict;
  };
  // Sends last 8 cycles. Overlap is judged on access intervals: the send at 36 starts after the
  // receive's bus end at 36 but before its memory end at 40. Every source address is checked, so
  // the second address 0x3ff0 conflicts even though the first does not.
  const Case cases[] = {
      {"same element, overlapping access", {0x3000}, 30, true},
      {"after the receive bus interval but inside its access", {0x3000}, 36, true},
      {"access intervals only touch", {0x3000}, 40, false},
      {"another element", {0x4000}, 30, false},
      {"a later Repeat iteration shares the element", {0x4000, 0x3ff0}, 30, true},
      {"send access ends where the receive starts", {0x3000}, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExchangeScheduleProblem problem{
        kPhase, {transfer(0, {0x100}, {{1, 0x2000}}, 16), transfer(1, c.source_addresses, {{0, 0x8000}}, 8)}};
    auto phase = idle_phase(2);
    const std::uint32_t first = c.source_addresses.front();
    // Tile 0's end of transfer 1 starts one cycle after tile 1's send and never touches tile 1's
    // SRAM.
    set_tile(phase, 0, 60,
             {activity(Kind::Send, 0, 4, 20, 20, 0x100, 16),
              activity(Kind::Receive, 1, c.send_start + 1, c.send_start + 9, c.send_start + 9, 0x8000, 8)});
    set_tile(phase, 1, 60,
             {activity(Kind::Receive, 0, 20, 36, 40, 0x2000, 16),
              activity(Kind::Send, 1, c.send_start, c.send_start + 8, c.send_start + 8, first, 8)});
    EXPECT_EQ(check(2, problem, phase),
              c.conflict ? failed("phase 7 tile 1 overlaps send/receive access to one SRAM element") : "ok");
  }
}

// Borrow [10, 18). Sends last 8 cycles: 17 and 4 overlap it, 18 and 2 only touch. Other borrows
// last 4 cycles: 8 and 12 overlap, 6 touches. A receive does not use the transmit path, so it
// never conflicts.
TEST(ScheduleValidation, BorrowedTransmit) {
  // Tile 3 lends its transmit path to the paired transfer 0 during [10, 18)
  // and also sends transfer 1, lends its path to it, or receives it; the
  // other ends of transfer 1 lie far away on other tiles.
  struct Case {
    const char* name;
    Kind kind;
    std::uint32_t start;
    bool conflict;
  };
  const Case cases[] = {
      {"local send overlaps the end", Kind::Send, 17, true},
      {"local send overlaps the start", Kind::Send, 4, true},
      {"local send touches", Kind::Send, 18, false},
      {"local send ends where the borrow starts", Kind::Send, 2, false},
      {"another borrow overlaps", Kind::PartnerBusy, 8, true},
      {"another borrow inside", Kind::PartnerBusy, 12, true},
      {"another borrow touches", Kind::PartnerBusy, 6, false},
      {"a receive overlaps", Kind::Receive, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paired f;
    auto& acts = f.phase.activities;
    const auto at = [](Kind kind, std::uint32_t start, std::uint32_t length, std::uint32_t address) {
      return activity(kind, 1, start, start + length, start + length, address, 8);
    };
    switch (c.kind) {
      case Kind::Send:
        // Transfer 1's receiving end at cycle 100 is on tile 1, far from tile 3's activities.
        f.problem.transfers.push_back(transfer(3, {0x20000}, {{1, 0x30000}}, 8));
        acts[3].push_back(at(Kind::Send, c.start, 8, 0x20000));
        acts[1].push_back(at(Kind::Receive, 100, 8, 0x30000));
        break;
      case Kind::PartnerBusy:
        // A second paired transfer from tile 2 makes tile 3 borrow twice.
        f.problem.transfers.push_back(transfer(2, {0x20000}, {{1, 0x30000}}, 8, ExchangeItemWidth::Paired64));
        acts[2].push_back(at(Kind::Send, 100, 4, 0x20000));
        acts[3].push_back(at(Kind::PartnerBusy, c.start, 4, 0x20000));
        acts[1].push_back(at(Kind::Receive, 100, 4, 0x30000));
        break;
      case Kind::Receive:
        f.problem.transfers.push_back(transfer(1, {0x20000}, {{3, 0x30000}}, 8));
        acts[1].push_back(at(Kind::Send, 100, 8, 0x20000));
        acts[3].push_back(at(Kind::Receive, c.start, 8, 0x30000));
        break;
    }
    // Horizon 200 covers the counterparts placed at cycle 100 and makes every tile active.
    for (std::uint16_t t = 0; t < 4; ++t) set_tile(f.phase, t, 200, acts[t]);
    EXPECT_EQ(check(4, f.problem, f.phase),
              c.conflict ? failed("phase 7 tile 3 overlaps borrowed and local transmit intervals") : "ok");
  }
}

// Counts are checked only after every per-tile rule has passed. Send counts for all transfers come
// first, then partner-busy counts, then one receive per destination.
TEST(ScheduleValidation, CountsAfterEveryTile) {
  struct Case {
    const char* name;
    std::function<void(ExchangeScheduleProblem&, PhysicalExchangePhase&)> change;
    std::string message;
  };
  // A paired 4-word transfer from tile 2 to tile 1, with source address 0, whose partner-busy must
  // appear on tile 3.
  const auto paired_to_tile_1 = transfer(2, {0}, {{1, 0x20000}}, 4, ExchangeItemWidth::Paired64);
  const Case cases[] = {
      {"sent twice",
       [](auto&, auto& ph) { ph.activities[0].push_back(activity(Kind::Send, 0, 26, 28, 28, 4096, 16)); },
       "phase 7 transfer 0 has 2 send activities"},
      // Transfer 0 misses its receive and transfer 1 everything: the send
      // counts of all transfers come first.
      {"sends before the rest",
       [&](auto& pr, auto& ph) {
         pr.transfers.push_back(paired_to_tile_1);
         // Idling tile 1 removes transfer 0's receive; tile 3 may be active and empty as tile 2's
         // partner, so the first error is transfer 1's missing send.
         set_tile(ph, 1, 0, {});
         set_tile(ph, 3, 40, {});
       },
       "phase 7 transfer 1 has 0 send activities"},
      {"partner-busy before receives",
       [&](auto& pr, auto& ph) {
         pr.transfers.push_back(paired_to_tile_1);
         // Transfer 1 has its send and receive but tile 3 has no borrow, so the partner-busy count
         // fails before any receive check.
         set_tile(ph, 1, 40, {activity(Kind::Receive, 1, 0, 4, 4, 0x20000, 4)});
         set_tile(ph, 2, 40, {activity(Kind::Send, 1, 0, 4, 4, 0, 4)});
         set_tile(ph, 3, 40, {});
       },
       "phase 7 transfer 1 has 0 partner-busy activities, expected 1"},
      // Borrows of one transfer may overlap each other; only their count
      // is wrong.
      {"partner-busy thrice",
       [&](auto& pr, auto& ph) {
         pr.transfers.push_back(paired_to_tile_1);
         ph.activities[1].push_back(activity(Kind::Receive, 1, 0, 4, 4, 0x20000, 4));
         set_tile(ph, 2, 40, {activity(Kind::Send, 1, 0, 4, 4, 0, 4)});
         // All three borrows belong to transfer 1; the borrow-overlap rule skips activities of the
         // same transfer, so only the count fails.
         set_tile(ph, 3, 40,
                  {activity(Kind::PartnerBusy, 1, 2, 3, 3, 0, 4), activity(Kind::PartnerBusy, 1, 0, 4, 4, 0, 4),
                   activity(Kind::PartnerBusy, 1, 1, 6, 6, 0, 4)});
       },
       "phase 7 transfer 1 has 3 partner-busy activities, expected 1"},
      {"receive missing", [](auto&, auto& ph) { set_tile(ph, 1, 0, {}); },
       "phase 7 transfer 0 does not have exactly one activity per destination"},
      // A repeated receive counts against the first matching destination
      // again and does not stand in for a second equal one.
      {"receive repeated",
       [](auto& pr, auto& ph) {
         // Two equal destinations on tile 1; the added receive at [0, 16) avoids bus overlap with
         // the one at [20, 36).
         pr.transfers.edit(0, [](ExchangeScheduleTransfer& t) { t.destinations.push_back({1, 8192}); });
         ph.activities[1].push_back(activity(Kind::Receive, 0, 0, 16, 16, 8192, 16));
       },
       "phase 7 transfer 0 does not have exactly one activity per destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointToPoint f;
    c.change(f.problem, f.phase);
    EXPECT_EQ(check(4, f.problem, f.phase), failed(c.message));
  }
}

// The rules of the last two per-tile checks read pairwise, as written.
bool pairwise_sram_conflict(const ExchangeScheduleProblem& problem, const std::vector<ExchangeActivity>& activities) {
  for (const auto& s : activities) {
    if (s.kind != Kind::Send) continue;
    for (const auto& r : activities) {
      if (r.kind != Kind::Receive || !(s.start < r.memory_end && r.start < s.memory_end)) continue;
      for (const std::uint32_t address : problem.transfers[s.transfer].source_addresses)
        if (spans_share_effective_memory_element(address, s.words, r.address, r.words)) return true;
    }
  }
  return false;
}

// Conflicts when a partner-busy interval overlaps a send or partner-busy of another transfer on
// bus intervals [start, end); receives and the same transfer are exempt.
bool pairwise_borrowed_conflict(const std::vector<ExchangeActivity>& activities) {
  for (const auto& b : activities) {
    if (b.kind != Kind::PartnerBusy) continue;
    for (const auto& o : activities)
      if (o.transfer != b.transfer && o.kind != Kind::Receive && o.start < b.end && b.start < o.end) return true;
  }
  return false;
}

TEST(ScheduleValidation, SweepsAgreeWithPairwiseRules) {
  // Tile 1 sends (bus intervals in sequence), receives (likewise, with
  // access intervals reaching past them) and lends its transmit path to
  // tile 0's paired transfers at random; some activities repeat a transfer.
  // Only the verdict of the two overlap rules is compared, so the count
  // rules that follow may fail freely.
  std::mt19937 random(12345);
  // Draws from [0, n); the fixed seed makes every round reproducible, so a failing round number
  // can be rerun.
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const std::string sram = failed("phase 7 tile 1 overlaps send/receive access to one SRAM element");
  const std::string borrowed = failed("phase 7 tile 1 overlaps borrowed and local transmit intervals");
  int conflicts[2] = {0, 0};
  for (int round = 0; round < 500; ++round) {
    ExchangeScheduleProblem problem{kPhase, {}};
    std::vector<ExchangeActivity> activities;
    // Half the time this reuses the transfer, address and word count of the latest activity of the
    // same kind; otherwise it adds a new transfer. Receives come from tile 2 into tile 1, sends go
    // from tile 1 (sometimes with a second source address), and borrows belong to paired transfers
    // from tile 0.
    const auto add = [&](Kind kind, std::uint32_t start, std::uint32_t end, std::uint32_t memory_end) {
      // Repeat the transfer of the previous activity of this kind now and then.
      for (auto a = activities.rbegin(); a != activities.rend(); ++a) {
        if (a->kind != kind) continue;
        if (below(2) == 0) {
          activities.push_back(activity(kind, a->transfer, start, end, memory_end, a->address, a->words));
          return;
        }
        break;
      }
      const auto t = static_cast<std::uint32_t>(problem.transfers.size());
      const std::uint32_t words = 1 + below(3000);
      // Eight slots 0x2000 apart and spans of up to 3000 words, so spans often reach into
      // neighbouring elements.
      const std::uint32_t address = below(8) * 0x2000;
      if (kind == Kind::Receive) {
        problem.transfers.push_back(transfer(2, {0}, {{1, address}}, words));
      } else {
        std::vector<std::uint32_t> sources = {address};
        if (below(3) == 0) sources.push_back(below(8) * 0x2000);
        problem.transfers.push_back(transfer(kind == Kind::Send ? 1 : 0, sources, {{2, 0}}, words,
                                             kind == Kind::Send ? ExchangeItemWidth::Word32
                                                                : ExchangeItemWidth::Paired64));
      }
      activities.push_back(activity(kind, t, start, end, memory_end, address, words));
    };
    // Sparse rounds leave room for activities that do not conflict.
    const std::uint32_t most = 1 + below(6);
    for (const Kind kind : {Kind::Send, Kind::Receive}) {
      // The cursor always moves past the previous end, so activities of one kind never overlap on
      // the bus; the bus-interval rule cannot fire first and hide the two rules under test.
      std::uint32_t cursor = below(10);
      for (std::uint32_t n = below(most); n > 0; --n) {
        const std::uint32_t end = cursor + below(12);
        // Receives may access memory up to 29 cycles past their bus end and sends up to 3, so
        // access intervals can overlap where bus intervals do not.
        add(kind, cursor, end, end + below(kind == Kind::Receive ? 30 : 4));
        cursor = end + below(8);
      }
    }
    // Borrows land anywhere in [0, 91) and may overlap one another or any local activity.
    for (std::uint32_t n = below(most + 1); n > 0; --n) {
      const std::uint32_t start = below(80);
      const std::uint32_t end = start + below(12);
      add(Kind::PartnerBusy, start, end, end);
    }
    // The shuffle keeps the checker from relying on the order in which activities were inserted.
    std::shuffle(activities.begin(), activities.end(), random);

    auto phase = idle_phase(4);
    // Horizon 200 exceeds every memory end drawn, so the interval rule passes; an empty tile gets
    // horizon 0 to stay consistently inactive.
    set_tile(phase, 1, activities.empty() ? 0 : 200, activities);
    const std::string result = check(4, problem, phase);
    // The SRAM rule is tested first because the checker reports it before the borrow rule when
    // both apply.
    if (pairwise_sram_conflict(problem, activities)) {
      ++conflicts[0];
      EXPECT_EQ(result, sram) << "round " << round;
    } else if (pairwise_borrowed_conflict(activities)) {
      ++conflicts[1];
      EXPECT_EQ(result, borrowed) << "round " << round;
    } else {
      // Without a pairwise conflict, the result may still be a count failure, just not either
      // overlap message.
      EXPECT_NE(result, sram) << "round " << round;
      EXPECT_NE(result, borrowed) << "round " << round;
    }
  }
  // Both rules must have fired for the comparison to mean anything.
  EXPECT_GT(conflicts[0], 0);
  EXPECT_GT(conflicts[1], 0);
}

}  // namespace
}  // namespace ipu_codegen::exchange
