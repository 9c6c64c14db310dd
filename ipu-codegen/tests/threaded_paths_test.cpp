// With the lowest concurrency thresholds, small phases take every threaded
// path (the repair index and the paired candidate beside, the validated run
// ahead, the first repair beside the waves, repairs placed while their
// order is built); each must give exactly what one thread gives.
#include <gtest/gtest.h>

#include <vector>

#include "exchange/phase_scheduling.hpp"
#include "exchange/width_selection.hpp"
#include "phase_fixture.hpp"

namespace ipu_codegen::exchange {
namespace {

using testing::problem;
using testing::transfer;

constexpr std::uint16_t kTiles = 16;

// `count` point-to-point transfers among tiles 5 to 15, with a multicast
// every seventh, and, when `misaligned`, first one from tile 0 whose first
// greedy run fails its trial on alignment (56 words into 0x40740 on tile 4).
ExchangeScheduleProblem phase_of(std::uint32_t count, bool misaligned) {
  std::vector<ExchangeScheduleTransfer> transfers;
  if (misaligned) transfers.push_back(transfer(0, {0x8000}, {{4, 0x40740}}, 56));
  for (std::uint32_t k = 0; k < count; ++k) {
    const auto source = static_cast<std::uint16_t>(5 + k % 11);
    const auto destination = static_cast<std::uint16_t>(5 + (k + 1 + k % 7) % 11);
    const std::uint32_t address = 0x60000 + 0x100 * k;
    if (k % 7 == 3) {
      const auto second = static_cast<std::uint16_t>(5 + (destination - 5 + 3) % 11);
      if (second != source) {
        transfers.push_back(transfer(source, {0x1000 + 0x100 * (k % 8)}, {{destination, address}, {second, address}},
                                     8 + k % 24));
        continue;
      }
    }
    transfers.push_back(transfer(source, {0x1000 + 0x100 * (k % 8)}, {{destination, address}}, 8 + k % 24));
  }
  return problem(3, std::move(transfers));
}

// A phase whose transfers have paired forms: 128 words from an even tile
// into both tiles of a pair.
std::vector<ExchangeScheduleTransfer> paired_capable() {
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::uint16_t k = 0; k < 4; ++k)
    transfers.push_back(transfer(static_cast<std::uint16_t>(2 * k), {0x8000u + 0x1000u * k},
                                 {{static_cast<std::uint16_t>(8 + 2 * k), 0x20000},
                                  {static_cast<std::uint16_t>(9 + 2 * k), 0x20000}},
                                 128));
  return transfers;
}

void expect_same(const LoweringResult<PhysicalExchangePhase>& got, const LoweringResult<PhysicalExchangePhase>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) {
    EXPECT_EQ(got.error().display(), want.error().display());
    return;
  }
  EXPECT_EQ(got->programs, want->programs);
  EXPECT_EQ(got->activities, want->activities);
  EXPECT_EQ(got->tile_horizons, want->tile_horizons);
  EXPECT_EQ(got->horizon, want->horizon);
  EXPECT_EQ(got->initial_horizon, want->initial_horizon);
  EXPECT_EQ(got->neighborhood_improvements, want->neighborhood_improvements);
  EXPECT_EQ(got->strategy, want->strategy);
}

TEST(ThreadedPaths, SchedulingGivesWhatOneThreadGives) {
  std::vector<ExchangeScheduleProblem> phases;
  for (const std::uint32_t count : {2u, 5u, 40u, 120u})
    for (const bool misaligned : {false, true}) phases.push_back(phase_of(count, misaligned));
  phases.push_back(problem(4, paired_capable()));

  const ExecutionContext alone{.workers = nullptr, .consumer = nullptr, .tuning = ConcurrencyTuning::lowest()};
  for (std::size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto want = schedule_exchange_problem(alone, kTiles, phases[i]);
    ASSERT_TRUE(want) << want.error().display();
    for (const unsigned workers : {1u, 2u}) {
      SCOPED_TRACE(workers);
      WorkerPool pool(workers);
      const ExecutionContext context{.workers = &pool, .consumer = nullptr, .tuning = ConcurrencyTuning::lowest()};
      // Twice: the second run finds the pool's threads already started.
      for (int run = 0; run < 2; ++run) expect_same(schedule_exchange_problem(context, kTiles, phases[i]), want);
      EXPECT_LE(pool.threads_alive(), workers);
    }
  }
}

TEST(ThreadedPaths, WidthSelectionGivesWhatOneThreadGives) {
  const auto topology = ipu_exchange::Topology::c600_prefix(kTiles);
  for (const auto& phase : {problem(4, paired_capable()), phase_of(40, false)}) {
    const auto pending = pending_from_problem(phase, kTiles);
    ASSERT_TRUE(pending) << pending.error().display();
    const ExecutionContext alone{.tuning = ConcurrencyTuning::lowest()};
    const auto want = select_transfer_widths(alone, 4, topology, *pending, kTiles);
    WorkerPool pool(2);
    const ExecutionContext context{.workers = &pool, .consumer = nullptr, .tuning = ConcurrencyTuning::lowest()};
    const auto got = select_transfer_widths(context, 4, topology, *pending, kTiles);
    ASSERT_TRUE(want) << want.error().display();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->pending.size(), want->pending.size());
    EXPECT_EQ(got->optimized.schedule.order, want->optimized.schedule.order);
    EXPECT_EQ(got->optimized.schedule.placements, want->optimized.schedule.placements);
    EXPECT_EQ(got->optimized.schedule.horizon, want->optimized.schedule.horizon);
    EXPECT_EQ(got->optimized.strategy, want->optimized.strategy);
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange
