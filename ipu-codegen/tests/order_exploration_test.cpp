// Order exploration and given orders in the library: the generator's stream
// is the published SplitMix64 one, an order's faults are found before
// anything is placed, the exploration gives the same best on any workers,
// and the best it returns replays to itself as a given order; a phase with
// one possible order explores nothing, and a raised stop flag ends the
// search with the best so far.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "exchange/check/schedule_validation.hpp"
#include "exchange/analysis/given_order.hpp"
#include "exchange/materialize/materialize_order.hpp"
#include "exchange/model/receive_configuration.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "exchange/analysis/order_exploration.hpp"
#include "exchange/analysis/phase_explanation.hpp"
#include "exchange/phase_scheduling.hpp"
#include "phase_fixture.hpp"

namespace ipu_codegen::exchange {
namespace {

using testing::problem;
using testing::transfer;

constexpr std::uint16_t kTiles = 16;

// Point-to-point transfers among tiles 2 to 13, some forwarding what an
// earlier one delivered, so that orders differ in more than ties.
ExchangeScheduleProblem crowded(std::uint32_t count) {
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::uint32_t k = 0; k < count; ++k) {
    const auto source = static_cast<std::uint16_t>(2 + k % 12);
    const auto destination = static_cast<std::uint16_t>(2 + (k * 5 + 3) % 12);
    if (destination == source) continue;
    transfers.push_back(transfer(source, {0x1000 + 0x200 * (k % 6)}, {{destination, 0x40000 + 0x200 * (k % 9)}},
                                 16 + (k * 37) % 200));
  }
  return problem(9, std::move(transfers));
}

TEST(SplitMix64, GivesThePublishedStream) {
  SplitMix64 stream(0);
  EXPECT_EQ(stream.next(), 0xe220a8397b1dcdafull);
  EXPECT_EQ(stream.next(), 0x6e789e6aa1b965f4ull);
  SplitMix64 bounded(42);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(bounded.below(7), 7u);
}

TEST(GivenOrderFault, NamesTheFirstFault) {
  struct Case {
    std::vector<std::uint32_t> order;
    std::optional<std::vector<ExchangeItemWidth>> widths;
    std::optional<std::string> fault;
  };
  const Case cases[] = {
      {{2, 0, 1}, std::nullopt, std::nullopt},
      {{0, 1}, std::nullopt, "the order lists 2 transfers, the phase has 3"},
      {{0, 1, 3}, std::nullopt, "order entry 2 is transfer 3, outside the phase's 3 transfers"},
      {{0, 1, 1}, std::nullopt, "order entry 2 repeats transfer 1"},
      {{0, 1, 2}, std::vector<ExchangeItemWidth>{ExchangeItemWidth::Word32}, "the widths list 1 transfers, the phase has 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(given_order_fault(c.order, c.widths, 3), c.fault);
}

TEST(OrderExploration, SameBestOnAnyWorkersAndItReplays) {
  const ExchangeScheduleProblem phase = crowded(60);
  const ExecutionContext alone{.workers = nullptr, .consumer = nullptr, .tuning = ConcurrencyTuning::lowest()};
  const auto production = schedule_exchange_problem(alone, kTiles, phase);
  ASSERT_TRUE(production) << production.error().display();
  const auto explained = explain_phase(kTiles, phase, production->order, false, production->endpoint_lower_bound);
  ASSERT_TRUE(explained) << explained.error().display();
  std::vector<std::uint32_t> chain;
  for (const auto& link : explained->chain) chain.push_back(link.transfer);
  const ExplorationStart start{&phase, &*production, chain};
  const ExplorationSettings settings{.candidates = 24, .seed = 3};

  std::uint64_t reported = 0;
  const auto want = explore_phase(alone, kTiles, start, settings, [&](std::uint64_t done) { reported = done; });
  ASSERT_TRUE(want) << want.error().display();
  EXPECT_EQ(want->candidates, 24u);
  EXPECT_EQ(reported, 24u);
  EXPECT_LE(want->best_result.horizon, production->horizon);
  EXPECT_TRUE(validate_exchange_schedule(kTiles, phase, want->best_result));
  EXPECT_EQ(want->best_kind == CandidateKind::Production, !want->best_candidate.has_value());

  for (const unsigned workers : {1u, 2u}) {
    WorkerPool pool(workers);
    const ExecutionContext context{.workers = &pool, .consumer = nullptr, .tuning = ConcurrencyTuning::lowest()};
    const auto got = explore_phase(context, kTiles, start, settings);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->best.order, want->best.order);
    EXPECT_EQ(got->best_candidate, want->best_candidate);
    EXPECT_EQ(got->best_result.programs, want->best_result.programs);
  }

  // The best, given back as an order, is placed to the same programs.
  const auto replayed = schedule_given_order(kTiles, phase, want->best);
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_EQ(replayed->second.programs, want->best_result.programs);
  EXPECT_EQ(replayed->second.strategy, "given-order");
  EXPECT_EQ(replayed->second.initial_horizon, replayed->second.horizon);
}

// Every placed candidate counts towards how close the exploration came,
// the losers too: the least horizon is the best's when one won, else at or
// above production's, and the closest one's row words are known.
TEST(OrderExploration, CandidateHorizonsSayHowCloseItCame) {
  const ExchangeScheduleProblem phase = crowded(60);
  const auto production = schedule_exchange_problem(kTiles, phase);
  ASSERT_TRUE(production) << production.error().display();
  std::uint64_t production_words = 0;
  for (const auto& program : production->programs) production_words += program.size();
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::vector<std::uint32_t> chain;
    const auto explained = explain_phase(kTiles, phase, production->order, false, production->endpoint_lower_bound);
    ASSERT_TRUE(explained);
    for (const auto& link : explained->chain) chain.push_back(link.transfer);
    const auto e = explore_phase(default_context(), kTiles, ExplorationStart{&phase, &*production, chain},
                                 {.candidates = 9, .seed = seed});
    ASSERT_TRUE(e) << e.error().display();
    ASSERT_TRUE(e->horizons.has_value());
    EXPECT_LE(e->horizons->least, e->horizons->median);
    EXPECT_LE(e->horizons->median, e->horizons->largest);
    EXPECT_EQ(e->production_row_words, production_words);
    ASSERT_TRUE(e->closest_row_words.has_value());
    if (e->best_candidate) {
      EXPECT_EQ(e->horizons->least, e->best_result.horizon);
    } else {
      EXPECT_GE(e->horizons->least, production->horizon);
      EXPECT_GT(*e->closest_row_words, 0u);
    }
  }
}

ExplorationStart start_of(const ExchangeScheduleProblem& phase, const PhysicalExchangePhase& production,
                          std::vector<std::uint32_t>& chain) {
  const auto explained = explain_phase(kTiles, phase, production.order, false, production.endpoint_lower_bound);
  EXPECT_TRUE(explained) << explained.error().display();
  if (explained)
    for (const auto& link : explained->chain) chain.push_back(link.transfer);
  return ExplorationStart{&phase, &production, chain};
}

// Each transfer forwards what the one before it delivered, so every
// transfer depends on the previous one.
ExchangeScheduleProblem relay(std::uint32_t count) {
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::uint32_t k = 0; k < count; ++k)
    transfers.push_back(transfer(static_cast<std::uint16_t>(2 + k % 4), {0x1000},
                                 {{static_cast<std::uint16_t>(2 + (k + 1) % 4), 0x1000}}, 32));
  return problem(4, std::move(transfers));
}

TEST(OrderExploration, APhaseWithOneOrderExploresNothing) {
  struct Case {
    const char* name;
    ExchangeScheduleProblem phase;
    std::uint64_t candidates;
  };
  const Case cases[] = {
      {"no transfer", problem(3, {}), 0},
      {"one transfer", testing::minimal_problem(), 0},
      {"a relay", relay(6), 0},
      // Two independent transfers: two orders, so the candidates run.
      {"two independent transfers",
       problem(5, {transfer(2, {0x1000}, {{3, 0x2000}}, 16), transfer(4, {0x1000}, {{5, 0x2000}}, 16)}),
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto production = schedule_exchange_problem(kTiles, c.phase);
    ASSERT_TRUE(production) << production.error().display();
    std::vector<std::uint32_t> chain;
    const auto explored =
        explore_phase(default_context(), kTiles, start_of(c.phase, *production, chain), {.candidates = 7});
    ASSERT_TRUE(explored) << explored.error().display();
    EXPECT_EQ(explored->candidates, c.candidates);
    EXPECT_FALSE(explored->stopped_early);
    if (c.candidates == 0) {
      EXPECT_EQ(explored->best_kind, CandidateKind::Production);
      EXPECT_EQ(explored->best.order, production->order);
      EXPECT_EQ(explored->best_result.programs, production->programs);
    }
  }
}

// The flag is read before each window of candidates: raised before the
// start nothing is placed; raised after the fifth candidate (one candidate
// per window without workers) the search ends there, with the best of
// those five, which is what five candidates asked for give.
TEST(OrderExploration, ARaisedStopFlagKeepsTheBestSoFar) {
  const ExchangeScheduleProblem phase = crowded(60);
  const ExecutionContext alone{.workers = nullptr, .consumer = nullptr, .tuning = ConcurrencyTuning::lowest()};
  const auto production = schedule_exchange_problem(alone, kTiles, phase);
  ASSERT_TRUE(production) << production.error().display();
  std::vector<std::uint32_t> chain;
  const ExplorationStart start = start_of(phase, *production, chain);

  std::atomic<bool> stop{true};
  const auto none = explore_phase(alone, kTiles, start, {.candidates = 1000, .seed = 3, .stop = &stop});
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(none->candidates, 0u);
  EXPECT_TRUE(none->stopped_early);
  EXPECT_EQ(none->best_kind, CandidateKind::Production);
  EXPECT_EQ(none->best_result.programs, production->programs);

  stop = false;
  const auto stopped = explore_phase(alone, kTiles, start, {.candidates = 1000, .seed = 3, .stop = &stop},
                                     [&](std::uint64_t done) {
                                       if (done == 5) stop = true;
                                     });
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(stopped->candidates, 5u);
  EXPECT_TRUE(stopped->stopped_early);
  const auto five = explore_phase(alone, kTiles, start, {.candidates = 5, .seed = 3});
  ASSERT_TRUE(five) << five.error().display();
  EXPECT_FALSE(five->stopped_early);
  EXPECT_EQ(stopped->best_candidate, five->best_candidate);
  EXPECT_EQ(stopped->best.order, five->best.order);
  EXPECT_TRUE(validate_exchange_schedule(kTiles, phase, stopped->best_result));
}

// A copy of a placed prefix, resumed with the rest of an order that shares
// it, gives the schedule of that order placed afresh; so does the whole
// exploration with and without the reuse.
TEST(PlacedPrefix, ResumedGivesTheFreshSchedule) {
  const ExchangeScheduleProblem phase = crowded(200);
  const auto production = schedule_exchange_problem(kTiles, phase);
  ASSERT_TRUE(production) << production.error().display();
  const auto topology = ipu_exchange::Topology::c600_prefix(kTiles);
  const auto pending = pending_from_problem(phase, kTiles);
  ASSERT_TRUE(pending);
  const auto configuration = receive_configuration(*pending, kTiles);
  ASSERT_TRUE(configuration);
  const SchedulingProblem problem(*pending, kTiles);
  const std::uint32_t limit = UINT32_MAX - 1;
  const auto prefixes = place_prefixes(topology, problem, configuration->incoming_bases,
                                       configuration->receiver_counts, production->order, 40, limit);
  ASSERT_EQ(prefixes.size(), (production->order.size() - 1) / 40);
  // After each prefix, the rest of the transfers latest first wherever
  // their dependencies allow: an order that shares only the prefix.
  int compared = 0;
  for (const PlacedPrefix& prefix : prefixes) {
    SCOPED_TRACE(prefix.progress.placed);
    const std::size_t length = prefix.progress.placed;
    std::vector<std::uint32_t> order(production->order.begin(),
                                     production->order.begin() + static_cast<std::ptrdiff_t>(length));
    std::vector<bool> placed(problem.table.size(), false);
    for (const std::uint32_t t : order) placed[t] = true;
    while (order.size() < problem.table.size()) {
      for (std::uint32_t t = static_cast<std::uint32_t>(problem.table.size()); t-- > 0;) {
        if (placed[t]) continue;
        const auto preds = problem.predecessors[t];
        if (!std::all_of(preds.begin(), preds.end(), [&](std::uint32_t p) { return placed[p]; })) continue;
        order.push_back(t);
        placed[t] = true;
        break;
      }
    }
    const auto fresh = materialize_order_below(topology, problem, configuration->incoming_bases,
                                               configuration->receiver_counts, order, limit);
    const auto resumed = materialize_order_below_from(topology, problem, configuration->incoming_bases,
                                                      configuration->receiver_counts, prefix, order, limit);
    ASSERT_EQ(fresh.has_value(), resumed.has_value());
    if (!fresh) continue;
    EXPECT_EQ(resumed->horizon, fresh->horizon);
    EXPECT_EQ(resumed->order, fresh->order);
    EXPECT_EQ(resumed->placements, fresh->placements);
    EXPECT_EQ(resumed->tile_ready, fresh->tile_ready);
    ASSERT_TRUE(resumed->builder.verify());
    ASSERT_TRUE(fresh->builder.verify());
    EXPECT_EQ(resumed->builder.finish()->programs, fresh->builder.finish()->programs);
    ++compared;
  }
  EXPECT_GT(compared, 0);

  const auto explained = explain_phase(kTiles, phase, production->order, false, production->endpoint_lower_bound);
  ASSERT_TRUE(explained);
  std::vector<std::uint32_t> chain;
  for (const auto& link : explained->chain) chain.push_back(link.transfer);
  const ExplorationStart start{&phase, &*production, chain};
  const auto reused = explore_phase(default_context(), kTiles, start,
                                    {.candidates = 30, .seed = 1, .reuse_prefixes = true});
  const auto fresh = explore_phase(default_context(), kTiles, start,
                                   {.candidates = 30, .seed = 1, .reuse_prefixes = false});
  ASSERT_TRUE(reused && fresh);
  EXPECT_EQ(reused->best.order, fresh->best.order);
  EXPECT_EQ(reused->best_candidate, fresh->best_candidate);
  EXPECT_EQ(reused->best_result.programs, fresh->best_result.programs);
}

}  // namespace
}  // namespace ipu_codegen::exchange
