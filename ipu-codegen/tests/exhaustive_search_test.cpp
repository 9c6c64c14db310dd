// The exhaustive search: on small generated phases of every pattern it
// finds what placing every permutation finds, its best order replays to
// that horizon, production is never below it, and it refuses large phases
// and stops when asked.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "exchange/analysis/exhaustive_search.hpp"
#include "exchange/phase_scheduling.hpp"
#include "headroom_fixture.hpp"
#include "phase_fixture.hpp"

namespace ipu_codegen::exchange {
namespace {

using testing::headroom_snapshot;
using testing::kHeadroomPatterns;
using testing::PlacedPhase;

TEST(ExhaustiveSearch, FindsTheOptimumOfEveryPermutationOnEachPattern) {
  for (const char* pattern : kHeadroomPatterns) {
    const ExchangeScheduleSnapshot snapshot = headroom_snapshot(pattern);
    for (const ExchangeScheduleProblem& phase : snapshot.phases) {
      SCOPED_TRACE(::testing::Message() << pattern << " phase " << phase.phase);
      const auto production = schedule_exchange_problem(snapshot.tile_count, phase);
      ASSERT_TRUE(production.has_value());
      // The production order is passed in as the starting best order, so the search begins from a
      // horizon it can only match or beat.
      const auto searched = search_all_orders(snapshot.tile_count, phase, production->order);
      ASSERT_TRUE(searched.has_value());
      const PlacedPhase placed(snapshot.tile_count, phase);
      EXPECT_TRUE(searched->proven_optimal);
      EXPECT_EQ(searched->optimal_horizon, placed.brute_force_optimum());
      EXPECT_LE(searched->optimal_horizon, production->horizon);
      EXPECT_TRUE(placed.topological(searched->best_order));
      EXPECT_EQ(placed.horizon(searched->best_order), searched->optimal_horizon);
      EXPECT_GE(searched->orders, 1u);
    }
  }
}

TEST(ExhaustiveSearch, RefusesALargePhaseAndStopsWhenAsked) {
  std::vector<ExchangeScheduleTransfer> transfers;
  // k runs from 0 to kExhaustiveTransferLimit inclusive, giving one transfer more than the limit;
  // sources cycle over tiles 0 to 3 and destinations over 4 to 7, each at its own address, e.g. k
  // = 5 sends from tile 1 to tile 5 at 0x8500.
  for (std::uint16_t k = 0; k <= kExhaustiveTransferLimit; ++k)
    transfers.push_back(testing::transfer(k % 4, {0x1000}, {{static_cast<std::uint16_t>(4 + k % 4), 0x8000u + 0x100u * k}}, 8));
  const ExchangeScheduleProblem large = testing::problem(3, transfers);
  std::vector<std::uint32_t> order(transfers.size());
  std::iota(order.begin(), order.end(), 0u);
  // Over the limit the search gives no result at all, not a partial one.
  EXPECT_FALSE(search_all_orders(8, large, order).has_value());

  // Dropping the last transfer leaves exactly the limit, which the search accepts.
  transfers.pop_back();
  const ExchangeScheduleProblem small = testing::problem(3, transfers);
  order.pop_back();
  // The stop flag is set before the call, so the search stops at once: nothing is proven and the
  // best order is still the starting one.
  const std::atomic<bool> stop{true};
  const auto stopped = search_all_orders(8, small, order, &stop);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->proven_optimal);
  EXPECT_EQ(stopped->best_order, order);
}

}  // namespace
}  // namespace ipu_codegen::exchange
