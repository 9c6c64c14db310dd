// The phase pipeline from snapshot problem to finished phase: the worked
// minimal phase word by word, the tile-count check that precedes every
// other, errors passed through from later steps, idle phases, a mixed
// phase that the independent checker accepts, and the assembly of the
// phase result (horizon cross-check, reuse label, carried lists).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diagnostic/plan_program.hpp"
#include "exchange/finish_exchange_run.hpp"
#include "exchange/phase_scheduling.hpp"
#include "exchange/check/schedule_validation.hpp"
#include "exchange/greedy/greedy_scheduler.hpp"
#include "exchange/support/execution_context.hpp"
#include "phase_fixture.hpp"

namespace ipu_codegen::exchange {
namespace {

using testing::minimal_problem;
using testing::problem;
using testing::transfer;
using Words = std::vector<std::uint32_t>;
namespace diagnostic = ipu_exchange::diagnostic;

// Short name for the paired 64-bit item width, used only by the mixed problem's first transfer.
constexpr auto kPaired = ExchangeItemWidth::Paired64;

// Runs the plan-program diagnostic over one tile's words (the second argument is std::nullopt). If
// decoding fails, the failure is recorded and an empty list comes back, so the caller's size
// ASSERT stops that test instead of indexing into nothing.
std::vector<diagnostic::DecodedPlanInstruction> decode(const Words& program) {
  auto decoded = diagnostic::diagnose_plan_program(program, std::nullopt);
  EXPECT_TRUE(decoded) << decoded.error().display();
  return decoded ? decoded->instructions : std::vector<diagnostic::DecodedPlanInstruction>{};
}

// Schedules the fixture's single 16-word transfer from tile 0 to tile 1 on a four-tile prefix and
// pins every field of the finished phase. Tiles 2 and 3 stay idle.
TEST(ScheduleExchangeProblem, MinimalPhase) {
  auto phase = schedule_exchange_problem(4, minimal_problem());
  ASSERT_TRUE(phase) << phase.error().display();

  EXPECT_EQ(phase->phase, 7u);
  // With one transfer the neighbourhood search finds no improvement (zero improvements below), so
  // the initial and final horizons are the same 186 cycles.
  EXPECT_EQ(phase->initial_horizon, 186u);
  EXPECT_EQ(phase->horizon, 186u);
  EXPECT_EQ(phase->endpoint_lower_bound, 16u);
  EXPECT_EQ(phase->neighborhood_improvements, 0u);
  EXPECT_FALSE(phase->reused);
  EXPECT_EQ(phase->active, (std::vector<bool>{true, true, false, false}));
  // These values line up with the decoded programs below: the sender's delay ends at 140 and 16
  // items later gives 156; the receiver's PIC control ends at 165 and its 21-cycle delay reaches
  // 186, the phase horizon.
  EXPECT_EQ(phase->tile_horizons, (Words{156, 186, 0, 0}));
  // Tile 1 receives exactly one point-to-point transfer, so its base is that transfer's address,
  // 8192. As the receive-configuration test shows, a tile with no receives, several receives or a
  // multicast receive keeps base 0.
  EXPECT_EQ(phase->incoming_bases, (Words{0, 8192, 0, 0}));
  EXPECT_EQ(phase->repeat_patches, (std::vector<std::vector<ExchangeRowPatch>>(4)));
  // Each idle tile still gets a one-word program holding kIdleProgramWord, so every tile has a
  // program to run.
  EXPECT_EQ(phase->programs, (std::vector<Words>{{0x40a0008b, 0x79e02001, 0x43a00000},
                                                 {0x641c0000, 0x6403c640, 0x61180000, 0x40a00014, 0x43a00000},
                                                 {kIdleProgramWord},
                                                 {kIdleProgramWord}}));

  // Tile 0 waits 140 cycles, sends 16 items explicitly and returns.
  const auto sender = decode(phase->programs[0]);
  // Three instructions: Delay, Send, Return. The sender ends with a plain Return.
  ASSERT_EQ(sender.size(), 3u);
  EXPECT_NE(sender[0].operation.get_if<diagnostic::op::Delay>(), nullptr);
  EXPECT_EQ(sender[0].end_cycle, 140u);
  const auto* send = sender[1].operation.get_if<diagnostic::op::Send>();
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->encoding, diagnostic::SendEncoding::Explicit);
  EXPECT_EQ(send->words, 16u);
  EXPECT_EQ(send->raw_operand, 1024u);
  EXPECT_EQ(send->send_control, std::optional<std::uint8_t>(1));
  EXPECT_NE(sender[2].operation.get_if<diagnostic::op::Return>(), nullptr);

  // Tile 1: the XPIC source control for physical tile 0 at 113, the
  // teardown at 129, the PIC pointer at 165, 21 cycles of delay, Return.
  const auto receiver = decode(phase->programs[1]);
  // Five instructions: three incoming controls, a Delay and a Return. The loop checks the
  // controls' streams and end cycles in order.
  ASSERT_EQ(receiver.size(), 5u);
  using Stream = diagnostic::IncomingControlStream;
  const std::vector<std::pair<Stream, std::uint32_t>> controls = {{Stream::Xpic, 113}, {Stream::Xpic, 129},
                                                                  {Stream::Pic, 165}};
  for (std::size_t k = 0; k < controls.size(); ++k) {
    const auto* control = receiver[k].operation.get_if<diagnostic::IncomingControl>();
    ASSERT_NE(control, nullptr) << k;
    EXPECT_EQ(control->stream, controls[k].first) << k;
    EXPECT_EQ(receiver[k].end_cycle, controls[k].second) << k;
  }
  // A value of 0 in the first XPIC control matches the source being physical tile 0.
  EXPECT_EQ(receiver[0].operation.get_if<diagnostic::IncomingControl>()->value, 0u);
  EXPECT_NE(receiver[3].operation.get_if<diagnostic::op::Delay>(), nullptr);
  // The delay is measured as end minus start, since only its length (21 cycles) is fixed by the
  // horizon.
  EXPECT_EQ(receiver[3].end_cycle - receiver[3].start_cycle, 21u);
  EXPECT_NE(receiver[4].operation.get_if<diagnostic::op::Return>(), nullptr);

  // Activities are stored per tile. The sender gets one Send, the receiver one Receive, and the
  // idle tiles get none.
  ASSERT_EQ(phase->activities.size(), 4u);
  ASSERT_EQ(phase->activities[0].size(), 1u);
  EXPECT_EQ(phase->activities[0][0].kind, ExchangeActivityKind::Send);
  ASSERT_EQ(phase->activities[1].size(), 1u);
  EXPECT_EQ(phase->activities[1][0].kind, ExchangeActivityKind::Receive);
  EXPECT_TRUE(phase->activities[2].empty() && phase->activities[3].empty());
  // The independent checker must also accept the same phase, so the pinned words are not merely
  // self-consistent.
  EXPECT_TRUE(validate_exchange_schedule(4, minimal_problem(), *phase));
}

// Each case pairs a tile count and problem with the error kind and the exact displayed message.
TEST(ScheduleExchangeProblem, Errors) {
  const auto multicast_to_self = problem(3, {transfer(0, {0x1000}, {{1, 0x10000}, {0, 0x20000}}, 29)});
  struct Case {
    std::uint16_t tile_count;
    ExchangeScheduleProblem problem;
    ExchangeLoweringError::Kind kind;
    std::string message;
  };
  // Tile counts 0 and 1473 fail on the tile count even though source tile 9 is also invalid, so
  // the count check comes first. With 4 tiles the source range check is reached. WholeC600Table
  // shows that 1472 tiles is accepted.
  const std::vector<Case> cases = {
      // The tile count is refused before the transfer's bad source is seen.
      {0, problem(7, {transfer(9, {0}, {{1, 0}}, 1)}), ExchangeLoweringError::Kind::InvalidSnapshot,
       "invalid exchange-schedule snapshot: tile count 0 is outside the C600 topology"},
      {1473, problem(7, {transfer(9, {0}, {{1, 0}}, 1)}), ExchangeLoweringError::Kind::InvalidSnapshot,
       "invalid exchange-schedule snapshot: tile count 1473 is outside the C600 topology"},
      {4, problem(7, {transfer(9, {0}, {{1, 0}}, 1)}), ExchangeLoweringError::Kind::InvalidSnapshot,
       "invalid exchange-schedule snapshot: phase 7 transfer 0 has source tile 9 outside 0..4"},
      // The loopback receive's teardown falls just after the send starts.
      {4, multicast_to_self, ExchangeLoweringError::Kind::Exchange,
       "exchange schedule is not encodable: unencodable initial send control"},
  };
  // Each failing case must report both the expected kind and the exact text.
  for (const Case& c : cases) {
    const auto phase = schedule_exchange_problem(c.tile_count, c.problem);
    ASSERT_FALSE(phase) << c.message;
    EXPECT_EQ(phase.error().kind(), c.kind) << c.message;
    EXPECT_EQ(phase.error().display(), c.message);
  }
}

// A phase with no transfers still yields per-tile vectors sized to the tile count. Every tile is
// inactive and runs only the idle word, and all horizons and bounds are zero, which the checker
// accepts.
TEST(ScheduleExchangeProblem, PhaseWithoutTransfersIsIdle) {
  const auto empty = problem(11, {});
  auto phase = schedule_exchange_problem(4, empty);
  ASSERT_TRUE(phase) << phase.error().display();
  EXPECT_EQ(phase->active, std::vector<bool>(4, false));
  EXPECT_EQ(phase->programs, std::vector<Words>(4, Words{kIdleProgramWord}));
  EXPECT_EQ(phase->tile_horizons, Words(4, 0));
  EXPECT_EQ(phase->incoming_bases, Words(4, 0));
  EXPECT_EQ(phase->activities, std::vector<std::vector<ExchangeActivity>>(4));
  EXPECT_EQ(phase->repeat_patches, std::vector<std::vector<ExchangeRowPatch>>(4));
  EXPECT_EQ(phase->phase, 11u);
  EXPECT_EQ(phase->horizon, 0u);
  EXPECT_EQ(phase->initial_horizon, 0u);
  EXPECT_EQ(phase->endpoint_lower_bound, 0u);
  EXPECT_EQ(phase->neighborhood_improvements, 0u);
  EXPECT_TRUE(validate_exchange_schedule(4, empty, *phase));
}

// Uses the largest accepted tile count, with a transfer from the last tile (1471) to the first, so
// both ends of the table are exercised.
TEST(ScheduleExchangeProblem, WholeC600Table) {
  const auto last_to_first = problem(1, {transfer(1471, {0x1000}, {{0, 0x2000}}, 8)});
  auto phase = schedule_exchange_problem(1472, last_to_first);
  ASSERT_TRUE(phase) << phase.error().display();
  EXPECT_EQ(phase->programs.size(), 1472u);
  EXPECT_TRUE(phase->active[0] && phase->active[1471]);
  EXPECT_TRUE(validate_exchange_schedule(1472, last_to_first, *phase));
}

// Point-to-point, multicast and paired transfers with a hazard between two
// of them; the paired source's partner (tile 1) has no work of its own.
ExchangeScheduleProblem mixed_problem() {
  // The paired source is tile 0 and its partner is tile 1, which appears in no transfer. Tile 2
  // both sends and receives, and tile 7 receives twice.
  return problem(5, {
                        transfer(0, {0x8000}, {{4, 0x10000}, {5, 0x10000}}, 128, kPaired),
                        transfer(2, {0x1000}, {{3, 0x2000}}, 24),
                        transfer(6, {0x1000}, {{7, 0x3000}, {2, 0x4000}}, 40),
                        transfer(2, {0x4000}, {{7, 0x5000}}, 12),
                    });
}

TEST(ScheduleExchangeProblem, MixedPhasePassesTheChecker) {
  const auto mixed = mixed_problem();
  auto phase = schedule_exchange_problem(8, mixed);
  ASSERT_TRUE(phase) << phase.error().display();
  const auto valid = validate_exchange_schedule(8, mixed, *phase);
  EXPECT_TRUE(valid) << valid.error().display();

  // The partner tile's only activity is PartnerBusy, yet it counts as active and gets a nonzero
  // horizon.
  ASSERT_EQ(phase->activities[1].size(), 1u);
  EXPECT_EQ(phase->activities[1][0].kind, ExchangeActivityKind::PartnerBusy);
  EXPECT_TRUE(phase->active[1]);
  EXPECT_GT(phase->tile_horizons[1], 0u);
  // The search may only keep or shorten the initial schedule.
  EXPECT_LE(phase->horizon, phase->initial_horizon);
  EXPECT_EQ(phase->endpoint_lower_bound, 64u);

  // Identical runs give identical phases.
  auto again = schedule_exchange_problem(8, mixed);
  // The second run must reproduce programs, activities, tile horizons and horizon exactly, so
  // scheduling must be deterministic.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->programs, phase->programs);
  EXPECT_EQ(again->activities, phase->activities);
  EXPECT_EQ(again->tile_horizons, phase->tile_horizons);
  EXPECT_EQ(again->horizon, phase->horizon);
}

// optimize_owned_pending must compute the same receive configuration as a separate
// receive_configuration call. It must also match a direct optimize_pending_schedule call on order,
// horizon and strategy, and hand back the pending list unchanged.
TEST(OptimizeOwnedPending, KeepsTheListAndItsConfiguration) {
  const auto mixed = mixed_problem();
  auto pending = pending_from_problem(mixed, 8);
  ASSERT_TRUE(pending);
  const auto topology = ipu_exchange::Topology::c600_prefix(8);
  const auto expected_configuration = receive_configuration(*pending, 8);
  const auto direct = optimize_pending_schedule(topology, *pending, expected_configuration->incoming_bases,
                                                expected_configuration->receiver_counts, 8);
  ASSERT_TRUE(direct) << direct.error().display();

  auto scheduled = optimize_owned_pending(topology, *pending, 8);
  ASSERT_TRUE(scheduled) << scheduled.error().display();
  EXPECT_EQ(scheduled->pending, *pending);
  EXPECT_EQ(scheduled->configuration, *expected_configuration);
  EXPECT_EQ(scheduled->optimized.schedule.order, direct->schedule.order);
  EXPECT_EQ(scheduled->optimized.schedule.horizon, direct->schedule.horizon);
  EXPECT_EQ(scheduled->optimized.strategy, direct->strategy);

  // A destination outside the tiles is refused by the configuration.
  auto outside = *pending;
  // Tile 8 equals the tile count, one past the last valid tile.
  outside[1].destinations[0].first = 8;
  const auto refused = optimize_owned_pending(topology, std::move(outside), 8);
  ASSERT_FALSE(refused);
  // The bad destination is reported by the configuration step as InvalidDestination, not by the
  // scheduler.
  EXPECT_EQ(refused.error().kind(), ExchangeLoweringError::Kind::InvalidDestination);
}

// A phase large enough for the greedy trial to run beside the first repair,
// whose first greedy run fails its trial on alignment (56 words from tile 0
// into 0x40740 on tile 4): the retried run replaces it before the search,
// as it does when the trial runs first.
TEST(OptimizePendingSchedule, GreedyTrialBesideTheFirstRepairGivesTheSequentialResult) {
  // Sixteen tiles: tile 0 sends the one misaligned transfer to tile 4, and the generated transfers
  // use tiles 5 to 15.
  constexpr std::uint16_t tiles = 16;
  std::vector<ExchangeScheduleTransfer> transfers = {transfer(0, {0x8000}, {{4, 0x40740}}, 56)};
  // The rest keeps to tiles 5 to 15.
  for (std::uint32_t k = 0; k < 300; ++k) {
    // The offset 1 + k % 7 lies in 1..7, never a multiple of 11, so the destination always differs
    // from the source. For example, k = 12 gives source 6, destination 5 + 18 % 11 = 12, source
    // address 0x1400, destination address 0x60100 and 20 words.
    const auto source = static_cast<std::uint16_t>(5 + k % 11);
    const auto destination = static_cast<std::uint16_t>(5 + (k + 1 + k % 7) % 11);
    transfers.push_back(transfer(source, {0x1000 + 0x100 * (k % 8)}, {{destination, 0x60000 + 0x100 * (k / 11)}},
                                 8 + k % 24));
  }
  const auto pending = pending_from_problem(problem(2, std::move(transfers)), tiles);
  ASSERT_TRUE(pending) << pending.error().display();
  // At least kDefaultConcurrencyTuning.phase_transfers transfers are needed so that the greedy
  // trial runs beside the first repair.
  ASSERT_GE(pending->size(), kDefaultConcurrencyTuning.phase_transfers);
  const auto topology = ipu_exchange::Topology::c600_prefix(tiles);
  const auto configuration = receive_configuration(*pending, tiles);
  const SchedulingProblem scheduling(*pending, tiles);
  // First confirms the precondition: this greedy run, built with the trailing false, fails
  // verify() on the SENDPICP alignment rule.
  const auto first = materialize_greedy_schedule_impl(topology, scheduling, configuration->incoming_bases,
                                                      configuration->receiver_counts, false);
  ASSERT_TRUE(first);
  const auto trial = first->builder.verify();
  ASSERT_FALSE(trial);
  ASSERT_TRUE(trial.error().is_schedule(ipu_exchange::ScheduleRule::SendpicpInstructionAlignment));

  // The expected result is the sequential path: the greedy run that materialize_greedy_schedule
  // returns, improved by improve_pending_schedule.
  auto greedy = materialize_greedy_schedule(topology, scheduling, configuration->incoming_bases,
                                            configuration->receiver_counts);
  ASSERT_TRUE(greedy);
  const auto expected = order::improve_pending_schedule(topology, scheduling, configuration->incoming_bases,
                                                        configuration->receiver_counts, std::move(*greedy));
  // With 0 and 1 spare workers, both concurrent and serial execution must match the sequential
  // result field by field.
  for (const unsigned spare : {0u, 1u}) {
    WorkerPool workers(spare);
    const auto optimized = optimize_pending_schedule(ExecutionContext{.workers = &workers}, topology, *pending,
                                                     configuration->incoming_bases, configuration->receiver_counts,
                                                     tiles);
    ASSERT_TRUE(optimized) << optimized.error().display();
    EXPECT_EQ(optimized->initial_horizon, expected.initial_horizon);
    EXPECT_EQ(optimized->strategy, expected.strategy);
    EXPECT_EQ(optimized->neighborhood_improvements, expected.neighborhood_improvements);
    EXPECT_EQ(optimized->schedule.order, expected.schedule.order);
    EXPECT_EQ(optimized->schedule.placements, expected.schedule.placements);
  }
}

// The optimized schedule of the minimal phase, ready to be finished.
order::OptimizedSchedule minimal_optimized() {
  // Builds the pending list, configuration and optimized schedule for the four-tile minimal phase,
  // as schedule_exchange_problem would.
  const auto pending = pending_from_problem(minimal_problem(), 4);
  const auto configuration = receive_configuration(*pending, 4);
  auto optimized = optimize_pending_schedule(ipu_exchange::Topology::c600_prefix(4), *pending,
                                             configuration->incoming_bases, configuration->receiver_counts, 4);
  // A failure is recorded here, but the dereference below still runs, so the callers depend on
  // this succeeding.
  EXPECT_TRUE(optimized);
  return std::move(*optimized);
}

TEST(FinishExchangeRun, RowHorizonMustMatchTheSchedule) {
  auto optimized = minimal_optimized();
  // The rows still end at 186, so finishing must reject the mismatch as an Invariant error naming
  // both values.
  optimized.schedule.horizon = 187;
  const auto phase = finish_exchange_run(4, 7, Words{0, 8192, 0, 0}, std::move(optimized));
  ASSERT_FALSE(phase);
  EXPECT_EQ(phase.error().kind(), ExchangeLoweringError::Kind::Invariant);
  EXPECT_EQ(phase.error().text(), "phase 7 row horizon 186 differs from scheduled horizon 187");
}

// Only the replay strategies mark a phase reused. The plain string "reused" counts as well as
// kReusedStrategy, while the initial, matching-waves and critical-neighbourhood strategies do not.
TEST(FinishExchangeRun, ReusedOnlyForAReplayedRecipe) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {order::kReusedStrategy, true},
      {std::string_view("reused"), true},
      {order::kInitialStrategy, false},
      {order::kMatchingWavesStrategy, false},
      {order::kCriticalNeighborhoodStrategy, false},
  };
  // Each case starts from a fresh optimized schedule, because finish_exchange_run consumes it.
  for (const auto& [strategy, reused] : cases) {
    auto optimized = minimal_optimized();
    optimized.strategy = strategy;
    const auto phase = finish_exchange_run(4, 7, Words{0, 8192, 0, 0}, std::move(optimized));
    ASSERT_TRUE(phase) << strategy;
    EXPECT_EQ(phase->reused, reused) << strategy;
  }
}

// The bases are taken over; the activities leave the schedule's arena as
// plain lists with the same content.
TEST(FinishExchangeRun, TakesOverTheBasesAndCarriesTheActivities) {
  // The statistics are set to arbitrary values to show they pass through unchanged. An initial
  // horizon of 200 above the final 186 is accepted.
  auto optimized = minimal_optimized();
  optimized.neighborhood_improvements = 3;
  optimized.initial_horizon = 200;
  optimized.endpoint_lower_bound = 9;
  Words bases{0, 8192, 0, 0};
  const auto* bases_data = bases.data();
  // The activities are copied before optimized is moved into finish_exchange_run.
  const auto scheduled = optimized.schedule.activities;
  const auto phase = finish_exchange_run(4, 7, std::move(bases), std::move(optimized));
  ASSERT_TRUE(phase);
  // Equal data pointers show the bases vector was moved in, not copied.
  EXPECT_EQ(phase->incoming_bases.data(), bases_data);
  ASSERT_EQ(phase->activities.size(), scheduled.size());
  for (std::size_t tile = 0; tile < scheduled.size(); ++tile)
    EXPECT_TRUE(std::ranges::equal(phase->activities[tile], scheduled[tile])) << "tile " << tile;
  EXPECT_EQ(phase->neighborhood_improvements, 3u);
  EXPECT_EQ(phase->initial_horizon, 200u);
  EXPECT_EQ(phase->endpoint_lower_bound, 9u);
  // The horizon still comes from the schedule, 186, and is not changed by the edited statistics.
  EXPECT_EQ(phase->horizon, 186u);
}

}  // namespace
}  // namespace ipu_codegen::exchange
