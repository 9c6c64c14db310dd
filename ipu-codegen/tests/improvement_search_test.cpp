// The improvement search: the critical path and its neighbourhood on hand
// built placements, and the search's acceptance and stopping rules on
// small phases scheduled for real, and a phase large enough for its repairs
// and trials to run beside each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "exchange/greedy/greedy_scheduler.hpp"
#include "exchange/materialize/materialize_order.hpp"
#include "exchange/order/improvement_search.hpp"
#include "exchange/order/matching_waves.hpp"
#include "exchange/order/ready_repair.hpp"
#include "exchange/support/execution_context.hpp"
#include "exchange/model/receive_configuration.hpp"
#include "order_fixture.hpp"
#include "phase_fixture.hpp"

namespace ipu_codegen::exchange::order {
namespace {

using exchange::testing::problem;
using exchange::testing::transfer;
using testing::p2p;
using testing::Phase;
using testing::word_transfer;
using Order = std::vector<std::uint32_t>;
using Placements = std::vector<std::optional<Placement>>;

std::vector<bool> flagged(std::size_t n, std::vector<std::uint32_t> set) {
  std::vector<bool> result(n, false);
  for (const std::uint32_t t : set) result[t] = true;
  return result;
}

TEST(NeighborhoodFlags, CriticalPathWidenedPerTile) {
  // Tile 0 sends t0..t3 in turn; t4 (5 -> 1) ends as late as t3 and was held
  // back by t0's receive on tile 1.
  const Phase phase({p2p(0, 1), p2p(0, 2), p2p(0, 3), p2p(0, 4), p2p(5, 1)}, 6);
  const Placements placements = {Placement{std::nullopt, 10}, Placement{0, 20}, Placement{1, 30},
                                 Placement{2, 40}, Placement{0, 40}};
  // The later position wins the tie on the end.
  EXPECT_EQ(critical_path_flags(placements), flagged(5, {0, 4}));
  // On tile 0 (4 occupations, radius 2) t0 reaches t1 and t2 but not t3:
  // transfers flagged only by widening start no range of their own.
  EXPECT_EQ(neighborhood_flags(phase.problem, Order{0, 1, 2, 3, 4}, placements), flagged(5, {0, 1, 2, 4}));
}

TEST(NeighborhoodFlags, PredecessorWalkEnds) {
  struct Case {
    Placements placements;
    std::vector<bool> critical;
  };
  const std::vector<Case> cases = {
      // A loop of links is walked once.
      {{Placement{1, 5}, Placement{0, 9}, Placement{std::nullopt, 1}}, flagged(3, {0, 1})},
      // An unplaced transfer is flagged and ends the walk.
      {{std::nullopt, Placement{0, 9}, Placement{std::nullopt, 1}}, flagged(3, {0, 1})},
      {{std::nullopt, std::nullopt, std::nullopt}, flagged(3, {})},
  };
  for (const Case& c : cases) EXPECT_EQ(critical_path_flags(c.placements), c.critical);
}

TEST(NeighborhoodFlags, TileOccurrencesCountTwice) {
  // t0 multicasts from tile 0 to tiles 1 and 0, so tile 0's sequence is
  // t0, t0, t1, t2: four occupations, radius 2, reaching t2 from the second t0.
  const Phase phase({word_transfer(0, {{1, 0}, {0, 0x4000}}, 8), p2p(3, 0), p2p(4, 0)}, 5);
  const Placements placements = {Placement{std::nullopt, 50}, Placement{std::nullopt, 20},
                                 Placement{std::nullopt, 30}};
  EXPECT_EQ(neighborhood_flags(phase.problem, Order{0, 1, 2}, placements), flagged(3, {0, 1, 2}));
}

TEST(NeighborhoodFlags, LoneCriticalTransfer) {
  const Phase phase({p2p(0, 1), p2p(2, 3)}, 4);
  const Placements placements = {Placement{std::nullopt, 30}, Placement{std::nullopt, 20}};
  EXPECT_EQ(neighborhood_flags(phase.problem, Order{0, 1}, placements), flagged(2, {0}));
}

// A phase converted, configured and scheduled greedily, as the pipeline does
// before the search.
struct Scheduled {
  std::vector<PendingTransfer> pending;
  std::uint16_t tile_count;
  ipu_exchange::Topology topology;
  ReceiveConfiguration configuration;
  SchedulingProblem problem;
  std::optional<MaterializedSchedule> greedy;

  Scheduled(const ExchangeScheduleProblem& snapshot, std::uint16_t tiles)
      : pending(*pending_from_problem(snapshot, tiles)),
        tile_count(tiles),
        topology(ipu_exchange::Topology::c600_prefix(tiles)),
        configuration(*receive_configuration(pending, tiles)),
        problem(pending, tiles) {
    auto schedule = materialize_greedy_schedule(topology, problem, configuration.incoming_bases,
                                                configuration.receiver_counts);
    EXPECT_TRUE(schedule) << schedule.error().display();
    if (schedule) greedy = std::move(*schedule);
  }
  Scheduled(const Scheduled&) = delete;

  OptimizedSchedule improve(const ExecutionContext& context = {}) const {
    return improve_pending_schedule(context, topology, problem, configuration.incoming_bases,
                                    configuration.receiver_counts, copy_of_greedy());
  }
  // Builders are values, so the greedy schedule is rebuilt for each use.
  MaterializedSchedule copy_of_greedy() const {
    return *materialize_schedule_order(topology, problem, configuration.incoming_bases,
                                       configuration.receiver_counts, greedy->order, false);
  }
  LoweringResult<MaterializedSchedule> materialize(const Order& order) const {
    return materialize_schedule_order(topology, problem, configuration.incoming_bases,
                                      configuration.receiver_counts, order, false);
  }
};

TEST(ImprovePendingSchedule, FewerThanTwoTransfersKeepTheInitialSchedule) {
  const std::vector<std::pair<ExchangeScheduleProblem, std::uint32_t>> cases = {
      {problem(1, {}), 0},
      {problem(1, {transfer(0, {0x1000}, {{1, 0x2000}}, 16)}), 16},
  };
  for (const auto& [snapshot, bound] : cases) {
    const Scheduled phase(snapshot, 4);
    const OptimizedSchedule result = phase.improve();
    EXPECT_EQ(result.strategy, "full-duplex");
    EXPECT_EQ(result.neighborhood_improvements, 0u);
    EXPECT_EQ(result.initial_horizon, phase.greedy->horizon);
    EXPECT_EQ(result.schedule.horizon, phase.greedy->horizon);
    EXPECT_EQ(result.schedule.order, phase.greedy->order);
    EXPECT_EQ(result.endpoint_lower_bound, bound);
  }
}

TEST(ImprovePendingSchedule, LoneCriticalTransferStopsTheSearch) {
  const Scheduled phase(problem(1, {transfer(0, {0x1000}, {{1, 0x2000}}, 16), transfer(2, {0x1000}, {{3, 0x2000}}, 8)}),
                        4);
  EXPECT_EQ(std::ranges::count(neighborhood_flags(phase.problem, phase.greedy->order, phase.greedy->placements), true),
            1);
  const OptimizedSchedule result = phase.improve();
  EXPECT_EQ(result.strategy, "full-duplex");
  EXPECT_EQ(result.schedule.order, phase.greedy->order);
  EXPECT_EQ(result.endpoint_lower_bound, 16u);
}

TEST(ImprovePendingSchedule, ProposalOfEqualHorizonIsRejected) {
  const Scheduled phase(problem(1, {transfer(5, {0x3000}, {{4, 0x12000}}, 52), transfer(2, {0x2000}, {{5, 0x12000}}, 40),
                                    transfer(6, {0x1000}, {{5, 0x13000}}, 12),
                                    transfer(2, {0x4000}, {{3, 0x12000}}, 44)}),
                        8);
  const Order proposal =
      repair_order(phase.problem, phase.greedy->order,
                   neighborhood_flags(phase.problem, phase.greedy->order, phase.greedy->placements));
  ASSERT_NE(proposal, phase.greedy->order);
  const auto proposed = phase.materialize(proposal);
  ASSERT_TRUE(proposed);
  ASSERT_EQ(proposed->horizon, phase.greedy->horizon);

  const OptimizedSchedule result = phase.improve();
  EXPECT_EQ(result.strategy, "full-duplex");
  EXPECT_EQ(result.neighborhood_improvements, 0u);
  EXPECT_EQ(result.schedule.order, phase.greedy->order);
  EXPECT_EQ(result.initial_horizon, phase.greedy->horizon);
  EXPECT_EQ(result.endpoint_lower_bound, 84u);
}

// Eight tiles whose first repair is shorter.
ExchangeScheduleProblem repaired_phase() {
  return problem(1, {transfer(0, {0x1000}, {{4, 0x11000}, {5, 0x13000}}, 8), transfer(4, {0x3000}, {{5, 0x13000}}, 16),
                     transfer(5, {0x3000}, {{3, 0x10000}, {4, 0x12000}}, 16),
                     transfer(1, {0x3000}, {{4, 0x11000}, {7, 0x13000}}, 32),
                     transfer(2, {0x4000}, {{5, 0x11000}, {4, 0x11000}}, 28),
                     transfer(2, {0x4000}, {{4, 0x12000}, {0, 0x10000}}, 16),
                     transfer(2, {0x1000}, {{1, 0x11000}, {7, 0x11000}}, 64)});
}

// Eight tiles whose matching-wave order is shorter.
ExchangeScheduleProblem waves_phase() {
  return problem(1, {transfer(3, {0x1000}, {{7, 0x11000}}, 48), transfer(6, {0x1000}, {{7, 0x12000}}, 8),
                     transfer(2, {0x1000}, {{5, 0x10000}}, 32), transfer(7, {0x1000}, {{3, 0x11000}}, 64),
                     transfer(6, {0x2000}, {{3, 0x12000}}, 28), transfer(4, {0x3000}, {{7, 0x13000}}, 36),
                     transfer(6, {0x3000}, {{4, 0x13000}}, 64)});
}

TEST(ImprovePendingSchedule, AcceptsAShorterRepair) {
  const Scheduled phase(repaired_phase(), 8);
  const Order first =
      repair_order(phase.problem, phase.greedy->order,
                   neighborhood_flags(phase.problem, phase.greedy->order, phase.greedy->placements));

  const OptimizedSchedule result = phase.improve();
  EXPECT_EQ(result.strategy, "critical-neighborhood");
  EXPECT_EQ(result.neighborhood_improvements, 1u);
  EXPECT_EQ(result.schedule.order, first);
  EXPECT_LT(result.schedule.horizon, result.initial_horizon);
  EXPECT_EQ(result.initial_horizon, phase.greedy->horizon);
}

TEST(ImprovePendingSchedule, AcceptsAShorterMatchingWaveOrder) {
  const Scheduled phase(waves_phase(), 8);
  const auto waves = point_to_point_matching_wave_order(phase.problem, phase.greedy->order);
  ASSERT_TRUE(waves);

  const OptimizedSchedule result = phase.improve();
  EXPECT_EQ(result.strategy, "matching-waves");
  EXPECT_EQ(result.neighborhood_improvements, 0u);
  EXPECT_EQ(result.schedule.order, *waves);
  EXPECT_LT(result.schedule.horizon, result.initial_horizon);
}

// A phase above the concurrency threshold made of hazard triples: x sends
// X to buffer Y on y, y forwards Y to z, w overwrites X on x. Its repairs
// are accepted, each trial encoding running beside the next repair, which
// is placed as it is built, when a worker is spare; the search must end
// where it ends on one thread.
ExchangeScheduleProblem chained_phase(std::uint16_t tiles, std::uint32_t seed, int triples) {
  std::vector<ExchangeScheduleTransfer> transfers;
  std::uint32_t state = seed;
  const auto below = [&](std::uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  };
  const auto other = [&](std::uint16_t tile) {
    return static_cast<std::uint16_t>((tile + 1 + below(tiles - 1)) % tiles);
  };
  std::vector<std::uint32_t> sends(tiles, 0x4000);
  std::vector<std::uint32_t> receives(tiles, 0x80000);
  // Consecutive buffers, wrapping round inside their region.
  const auto take = [](std::vector<std::uint32_t>& cursor, std::uint16_t tile, std::uint32_t words) {
    const std::uint32_t start = cursor[tile] < 0x80000 ? 0x4000 : 0x80000;
    if (cursor[tile] + words * 4 > start + 0x78000) cursor[tile] = start;
    const std::uint32_t address = cursor[tile];
    cursor[tile] += words * 4;
    return address;
  };
  for (int triple = 0; triple < triples; ++triple) {
    const std::uint32_t words = 8 + 8 * below(64);
    const auto x = static_cast<std::uint16_t>(below(tiles));
    const std::uint16_t y = other(x);
    const std::uint16_t z = other(y);
    const std::uint16_t w = other(x);
    const std::uint32_t from_x = take(sends, x, words);
    const std::uint32_t into_y = take(receives, y, words);
    transfers.push_back(transfer(x, {from_x}, {{y, into_y}}, words));
    transfers.push_back(transfer(y, {into_y}, {{z, take(receives, z, words)}}, words));
    transfers.push_back(transfer(w, {take(sends, w, words)}, {{x, from_x}}, words));
  }
  return problem(3, std::move(transfers));
}

TEST(ImprovePendingSchedule, SameSearchWithAndWithoutASpareWorker) {
  const Scheduled phase(chained_phase(128, 3, 100), 128);
  ASSERT_GE(phase.problem.transfers.size(), kDefaultConcurrencyTuning.phase_transfers);
  // Without a matching-wave order every repair is placed as it is built.
  ASSERT_FALSE(point_to_point_matching_wave_order(phase.problem, phase.greedy->order));
  WorkerPool one(1);
  const OptimizedSchedule alone = phase.improve(ExecutionContext{});
  const OptimizedSchedule beside = phase.improve(ExecutionContext{.workers = &one});

  ASSERT_GE(alone.neighborhood_improvements, 1u);
  EXPECT_EQ(beside.strategy, alone.strategy);
  EXPECT_EQ(beside.neighborhood_improvements, alone.neighborhood_improvements);
  EXPECT_EQ(beside.schedule.order, alone.schedule.order);
  EXPECT_EQ(beside.schedule.horizon, alone.schedule.horizon);
  EXPECT_EQ(beside.schedule.placements, alone.schedule.placements);
}

// A search whose initial schedule still owes its trial ends as the search
// from what the trial leaves: the schedule itself, its replacement or the
// trial's error; alone or with the trial beside the first repair, with the
// repair index handed in or not.
TEST(ImproveUntriedSchedule, EndsAsTheSearchFromWhatTheTrialLeaves) {
  const Scheduled phase(chained_phase(128, 3, 100), 128);
  // A replacement: the schedule of the list order, which hazards respect.
  Order other(phase.problem.transfers.size());
  for (std::uint32_t t = 0; t < other.size(); ++t) other[t] = t;
  ASSERT_TRUE(phase.materialize(other));
  const OptimizedSchedule kept = phase.improve();
  const OptimizedSchedule replaced = improve_pending_schedule(
      phase.topology, phase.problem, phase.configuration.incoming_bases, phase.configuration.receiver_counts,
      *phase.materialize(other));
  ASSERT_NE(replaced.schedule.order, kept.schedule.order);
  const auto error = ExchangeLoweringError::invariant("trial failed");

  enum class Trial { Passes, Replaces, Fails };
  for (const unsigned spare : {0u, 1u}) {
    for (const Trial kind : {Trial::Passes, Trial::Replaces, Trial::Fails}) {
      // The repair index handed in on every other round.
      const bool handed = (spare + static_cast<unsigned>(kind)) % 2 == 1;
      SCOPED_TRACE(::testing::Message() << "spare " << spare << " trial " << static_cast<int>(kind));
      WorkerPool workers(spare);
      int trials = 0;
      const auto result = improve_untried_schedule(
          ExecutionContext{.workers = &workers}, phase.topology, phase.problem, phase.configuration.incoming_bases, phase.configuration.receiver_counts,
          phase.copy_of_greedy(),
          [&](const MaterializedSchedule& initial) -> LoweringResult<std::optional<MaterializedSchedule>> {
            ++trials;
            EXPECT_EQ(initial.order, phase.greedy->order);
            if (kind == Trial::Fails) return std::unexpected(error);
            if (kind == Trial::Replaces) return phase.materialize(other);
            return std::nullopt;
          },
          handed ? std::optional<RepairIndex>(phase.problem.table) : std::nullopt);
      EXPECT_EQ(trials, 1);
      if (kind == Trial::Fails) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), error.display());
        continue;
      }
      ASSERT_TRUE(result);
      const OptimizedSchedule& expected = kind == Trial::Passes ? kept : replaced;
      EXPECT_EQ(result->strategy, expected.strategy);
      EXPECT_EQ(result->neighborhood_improvements, expected.neighborhood_improvements);
      EXPECT_EQ(result->initial_horizon, expected.initial_horizon);
      EXPECT_EQ(result->schedule.order, expected.schedule.order);
      EXPECT_EQ(result->schedule.placements, expected.schedule.placements);
    }
  }
}

// With the lowest thresholds even these small phases take every threaded
// step of the search (the first repair beside the waves, each repair placed
// while its order is built beside the trial); on any number of workers the
// search, tried or untried, ends where it ends on one thread.
TEST(ImprovePendingSchedule, SameSearchOnAnyWorkersWithTheLowestThresholds) {
  const std::vector<std::pair<ExchangeScheduleProblem, std::uint16_t>> phases = {
      {repaired_phase(), 8}, {waves_phase(), 8}, {chained_phase(16, 5, 12), 16}, {chained_phase(64, 3, 40), 64}};
  for (std::size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE(i);
    const Scheduled phase(phases[i].first, phases[i].second);
    const auto search = [&](const ExecutionContext& context, bool untried) {
      if (!untried)
        return improve_pending_schedule(context, phase.topology, phase.problem, phase.configuration.incoming_bases,
                                        phase.configuration.receiver_counts, phase.copy_of_greedy());
      auto tried = improve_untried_schedule(
          context, phase.topology, phase.problem, phase.configuration.incoming_bases,
          phase.configuration.receiver_counts, phase.copy_of_greedy(),
          [](const MaterializedSchedule&) -> LoweringResult<std::optional<MaterializedSchedule>> {
            return std::nullopt;
          });
      EXPECT_TRUE(tried);
      return std::move(*tried);
    };
    const ExecutionContext alone{.tuning = ConcurrencyTuning::lowest()};
    const OptimizedSchedule want = search(alone, false);
    if (i < 2) {
      EXPECT_LT(want.schedule.horizon, want.initial_horizon);
    }
    for (const unsigned workers : {1u, 2u}) {
      WorkerPool pool(workers);
      const ExecutionContext context{.workers = &pool, .consumer = nullptr, .tuning = ConcurrencyTuning::lowest()};
      for (const bool untried : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "workers " << workers << " untried " << untried);
        const OptimizedSchedule got = search(context, untried);
        EXPECT_EQ(got.strategy, want.strategy);
        EXPECT_EQ(got.neighborhood_improvements, want.neighborhood_improvements);
        EXPECT_EQ(got.schedule.order, want.schedule.order);
        EXPECT_EQ(got.schedule.horizon, want.schedule.horizon);
        EXPECT_EQ(got.schedule.placements, want.schedule.placements);
      }
    }
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange::order
