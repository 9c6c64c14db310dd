// explain_phase in the library: on small phases whose cause is built in, the
// replay gives the production schedule, the chain is linked back to a start
// and the attribution sums to the horizon; a phase that production placed
// with incremental validation is replayed the same way, and the placement
// loop's own retry on the alignment rule, a given order and the
// exploration's best give it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exchange/analysis/given_order.hpp"
#include "exchange/analysis/order_exploration.hpp"
#include "exchange/analysis/phase_explanation.hpp"
#include "exchange/phase_scheduling.hpp"
#include "phase_fixture.hpp"

namespace ipu_codegen::exchange {
namespace {

using testing::problem;
using testing::transfer;

constexpr std::uint16_t kTiles = 8;

// What every explanation of `phase` must satisfy.
void expect_explains(const PhaseExplanation& e, const PhysicalExchangePhase& phase) {
  EXPECT_EQ(e.horizon, phase.horizon);
  EXPECT_EQ(e.programs, phase.programs);
  EXPECT_EQ(e.incremental_validation, phase.incremental_validation);
  EXPECT_EQ(e.attribution.total(), phase.horizon);
  EXPECT_EQ(e.bounds.endpoint, phase.endpoint_lower_bound);
  EXPECT_LE(e.bounds.endpoint, e.bounds.chain);
  EXPECT_LE(e.bounds.chain, phase.horizon);
  ASSERT_FALSE(e.chain.empty());
  // Oldest first: a start, then each link waiting for the one before it.
  EXPECT_EQ(e.chain.front().cause, WaitCause::Start);
  EXPECT_FALSE(e.chain.front().after.has_value());
  for (std::size_t k = 1; k < e.chain.size(); ++k) {
    EXPECT_EQ(e.chain[k].after, e.chain[k - 1].transfer) << "link " << k;
    EXPECT_LE(e.chain[k].release, e.chain[k].offset) << "link " << k;
  }
  EXPECT_LE(e.chain.back().end, phase.horizon);
  EXPECT_FALSE(e.chain.front().tile.has_value());
  // The gap split covers the horizon, busy at least the endpoint bound's items.
  EXPECT_EQ(e.gap.busy + e.gap.idle.total(), phase.horizon);
  EXPECT_GE(e.gap.busy, phase.endpoint_lower_bound);
  EXPECT_EQ(e.gap.tile, e.bounds.endpoint_tile);
  EXPECT_EQ(e.gap.side, e.bounds.endpoint_side);
}

struct CauseCase {
  const char* name;
  ExchangeScheduleProblem phase;
  std::size_t links;
  WaitCause last_cause;
  // Whether the last link's offset lies beyond its release (on the fabric).
  bool fabric_beyond;
  // Where the last link waited.
  std::uint16_t tile;
  TileSide side;
};

TEST(ExplainPhase, ChainCausesAndAttributionOfSmallPhases) {
  const CauseCase cases[] = {
      {"a buffer received, then forwarded",
       problem(1, {transfer(0, {0x10000}, {{1, 0x20000}}, 400), transfer(1, {0x20000}, {{2, 0x30000}}, 400)}), 2,
       WaitCause::Hazard, false, 1, TileSide::Send},
      {"a sent buffer overwritten on its tile",
       problem(1, {transfer(0, {0x10000}, {{1, 0x20000}}, 400), transfer(2, {0x30000}, {{0, 0x10000}}, 400)}), 2,
       WaitCause::Hazard, false, 0, TileSide::Receive},
      {"two large sends from one tile",
       problem(1, {transfer(0, {0x10000}, {{1, 0x20000}}, 2000), transfer(0, {0x40000}, {{2, 0x30000}}, 2000)}), 2,
       WaitCause::SenderBusy, false, 0, TileSide::Send},
      {"two large sends to one tile",
       problem(1, {transfer(0, {0x10000}, {{2, 0x20000}}, 2000), transfer(1, {0x10000}, {{2, 0x40000}}, 2000)}), 2,
       WaitCause::ReceiverBusy, false, 2, TileSide::Receive},
      {"a paired send whose partner tile is sending",
       problem(1, {transfer(1, {0x10000}, {{5, 0x20000}}, 4000),
                   transfer(0, {0x10000}, {{2, 0x30000}, {3, 0x30000}}, 512, ExchangeItemWidth::Paired64)}),
       2, WaitCause::PartnerBusy, true, 1, TileSide::Send},
      {"five transfers, each forwarding the one before",
       problem(1, {transfer(0, {0x10000}, {{1, 0x20000}}, 300), transfer(1, {0x20000}, {{2, 0x30000}}, 300),
                   transfer(2, {0x30000}, {{3, 0x40000}}, 300), transfer(3, {0x40000}, {{4, 0x50000}}, 300),
                   transfer(4, {0x50000}, {{5, 0x10000}}, 300)}),
       5, WaitCause::Hazard, false, 4, TileSide::Send},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto production = schedule_exchange_problem(kTiles, c.phase);
    ASSERT_TRUE(production) << production.error().display();
    EXPECT_FALSE(production->incremental_validation);
    const auto explained = explain_phase(kTiles, c.phase, *production);
    ASSERT_TRUE(explained) << explained.error().display();
    expect_explains(*explained, *production);
    ASSERT_EQ(explained->chain.size(), c.links);
    const ChainLink& last = explained->chain.back();
    EXPECT_EQ(last.cause, c.last_cause);
    EXPECT_EQ(last.beyond, BeyondCause::Fabric);
    EXPECT_EQ(last.offset > last.release, c.fabric_beyond);
    EXPECT_EQ(last.tile, c.tile);
    EXPECT_EQ(last.side, c.side);
    // The waits are the chain's own: the attribution names the cause.
    const HorizonAttribution& a = explained->attribution;
    const std::uint64_t waited = c.last_cause == WaitCause::Hazard        ? a.hazard
                                 : c.last_cause == WaitCause::SenderBusy  ? a.sender_busy
                                 : c.last_cause == WaitCause::PartnerBusy ? a.partner_busy
                                                                          : a.receiver_busy;
    EXPECT_GT(waited, 0u);
    EXPECT_EQ(a.fabric > 0, c.fabric_beyond);
  }
}

// The dependency chain's bound is the chain itself: longer than any tile's
// own work.
TEST(ExplainPhase, ChainBoundFollowsTheDependencyPath) {
  const auto phase =
      problem(1, {transfer(0, {0x10000}, {{1, 0x20000}}, 300), transfer(1, {0x20000}, {{2, 0x30000}}, 300),
                  transfer(2, {0x30000}, {{3, 0x40000}}, 300)});
  const auto production = schedule_exchange_problem(kTiles, phase);
  ASSERT_TRUE(production);
  const auto explained = explain_phase(kTiles, phase, *production);
  ASSERT_TRUE(explained) << explained.error().display();
  EXPECT_EQ(explained->bounds.set_by, "chain 0,1,2");
  EXPECT_GT(explained->bounds.chain, explained->bounds.endpoint);
}

// 56 words from tile 0 into 0x40740 on tile 4 beside a paired send to it:
// placed without incremental validation, the paired send lands where its
// SENDPICP pair cannot be aligned, so production keeps the validated
// placement.
TEST(ExplainPhase, ReplaysAPhasePlacedWithIncrementalValidation) {
  constexpr std::uint16_t tiles = 16;
  const auto phase = problem(2, {transfer(0, {0x8000}, {{4, 0x40740}}, 56),
                                 transfer(10, {0x90000}, {{4, 0xA0000}, {5, 0xA0000}}, 234,
                                          ExchangeItemWidth::Paired64)});
  const auto production = schedule_exchange_problem(tiles, phase);
  ASSERT_TRUE(production) << production.error().display();
  ASSERT_TRUE(production->incremental_validation);

  const auto explained = explain_phase(tiles, phase, *production);
  ASSERT_TRUE(explained) << explained.error().display();
  expect_explains(*explained, *production);

  // Asked to start without it, the replay retries by itself, once.
  const auto retried = explain_phase(tiles, phase, production->order, false, production->endpoint_lower_bound);
  ASSERT_TRUE(retried) << retried.error().display();
  expect_explains(*retried, *production);

  // So does a given order.
  const auto given = schedule_given_order(tiles, phase, GivenOrder{production->order, std::nullopt});
  ASSERT_TRUE(given) << given.error().display();
  EXPECT_EQ(given->second.programs, production->programs);
  EXPECT_TRUE(given->second.incremental_validation);

  // The exploration's best, given back as an order, replays to its programs,
  // production's included.
  std::vector<std::uint32_t> chain;
  for (const ChainLink& link : explained->chain) chain.push_back(link.transfer);
  const auto explored = explore_phase(default_context(), tiles, ExplorationStart{&phase, &*production, chain},
                                      {.candidates = 4, .seed = 1});
  ASSERT_TRUE(explored) << explored.error().display();
  EXPECT_EQ(explored->best.incremental_validation, !explored->best_candidate.has_value());
  const auto best = schedule_given_order(tiles, phase, explored->best);
  ASSERT_TRUE(best) << best.error().display();
  EXPECT_EQ(best->second.programs, explored->best_result.programs);
}

}  // namespace
}  // namespace ipu_codegen::exchange
