// The improvement search: one matching-wave proposal, then critical-neighbourhood
// repairs for as long as each one shortens the schedule. With a spare worker
// each repair is placed while its order is built, beside the trial encoding
// of the schedule it starts from.
#include "exchange/order/improvement_search.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "exchange/materialize/materialize_order.hpp"
#include "exchange/order/endpoint_lower_bound.hpp"
#include "exchange/order/matching_waves.hpp"
#include "exchange/order/ready_repair.hpp"
#include "exchange/support/concurrent_task.hpp"
#include "exchange/support/order_stream.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange::order {
namespace {

std::size_t floor_sqrt(std::size_t m) {
  auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(m)));
  while (root > 0 && root * root > m) --root;
  while ((root + 1) * (root + 1) <= m) ++root;
  return root;
}

}  // namespace

std::vector<bool> critical_path_flags(std::span<const std::optional<Placement>> placements) {
  std::vector<bool> critical(placements.size(), false);
  std::optional<std::size_t> last;
  for (std::size_t t = 0; t < placements.size(); ++t)
    if (placements[t] && (!last || placements[t]->end >= placements[*last]->end)) last = t;
  if (!last) return critical;

  std::size_t t = *last;
  while (!critical[t]) {
    critical[t] = true;
    if (!placements[t] || !placements[t]->predecessor) break;
    t = *placements[t]->predecessor;
    if (t >= placements.size()) ipu_exchange::fatal_internal_error("critical predecessor");
  }
  return critical;
}

std::vector<bool> neighborhood_flags(const SchedulingProblem& problem, std::span<const std::uint32_t> order,
                                     std::span<const std::optional<Placement>> placements) {
  const std::vector<bool> critical = critical_path_flags(placements);
  std::vector<bool> flags = critical;

  // Each tile's sequence of transfers in `order`, one after another in a
  // single array: tile k's runs from starts[k] to starts[k + 1].
  std::vector<std::uint32_t> starts(problem.tile_count + 1, 0);
  for (const std::uint32_t t : order) {
    if (t >= problem.transfers.size()) ipu_exchange::fatal_internal_error("order transfer");
    problem.transfers[t].for_each_tile([&](std::uint16_t tile) {
      if (tile >= problem.tile_count) ipu_exchange::fatal_internal_error("transfer tile");
      ++starts[tile + 1];
    });
  }
  for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
  std::vector<std::uint32_t> sequences(starts.back());
  std::vector<std::uint32_t> filled(starts.begin(), starts.end() - 1);
  for (const std::uint32_t t : order)
    problem.transfers[t].for_each_tile([&](std::uint16_t tile) { sequences[filled[tile]++] = t; });

  for (std::size_t tile = 0; tile < problem.tile_count; ++tile) {
    const std::span<const std::uint32_t> sequence(sequences.data() + starts[tile], starts[tile + 1] - starts[tile]);
    const std::size_t m = sequence.size();
    if (m == 0) continue;
    const std::size_t r = floor_sqrt(m);
    for (std::size_t j = 0; j < m; ++j) {
      if (sequence[j] >= critical.size() || !critical[sequence[j]]) continue;
      const std::size_t first = j > r ? j - r : 0;
      const std::size_t last = std::min(m - 1, j + r);
      for (std::size_t k = first; k <= last; ++k) flags[sequence[k]] = true;
    }
  }
  return flags;
}

namespace {

// The search from `initial`; with `trial` the initial schedule still owes
// its trial encoding, which runs beside the first repair.
LoweringResult<OptimizedSchedule> search(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                         std::span<const std::uint32_t> incoming_bases,
                                         std::span<const std::uint64_t> receiver_counts,
                                         MaterializedSchedule initial, InitialTrial* trial,
                                         std::optional<RepairIndex> index) {
  OptimizedSchedule result{
      .schedule = std::move(initial),
      .strategy = kInitialStrategy,
      .neighborhood_improvements = 0,
      .initial_horizon = 0,
      .endpoint_lower_bound = endpoint_work_lower_bound(problem.transfers, problem.tile_count),
  };
  result.initial_horizon = result.schedule.horizon;
  // A schedule that replaces the initial one starts the search over.
  const auto restart = [&](MaterializedSchedule replacement) {
    return search(topology, problem, incoming_bases, receiver_counts, std::move(replacement), nullptr,
                  std::move(index));
  };
  if (problem.transfers.size() < 2) {
    if (!trial) return result;
    auto settled = (*trial)(result.schedule);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled) return restart(std::move(**settled));
    return result;
  }

  // The greedy schedule placed every transfer, so it knows all their rows.
  const std::shared_ptr<const AssembledRows> rows = result.schedule.assembled_rows();
  // One repair of `best`: the schedule of its repaired order when it is
  // shorter, its trial encoding still owed, or nullopt where the search ends.
  // Only a proposal shorter than the best matters; one that errs or cannot
  // beat it is dropped alike. The repairs share one index, handed in or
  // made by the first that needs it: repairs never run at once, as each is
  // joined before another starts.
  const auto repair = [&](const MaterializedSchedule& best,
                          std::stop_token stop) -> std::optional<MaterializedSchedule> {
    const std::vector<bool> flags = neighborhood_flags(problem, best.order, best.placements);
    if (std::ranges::count(flags, true) < 2) return std::nullopt;
    if (!index) index.emplace(problem.table);
    const std::vector<std::uint32_t> repaired = repair_order(problem, *index, best.order, flags);
    if (std::ranges::equal(repaired, best.order)) return std::nullopt;
    return materialize_order_below_untried(topology, problem, incoming_bases, receiver_counts, repaired,
                                           best.horizon, std::move(stop), rows);
  };
  const bool concurrent = problem.transfers.size() >= kConcurrentPhaseTransfers;

  // The repair of `best` written into `stream` as it is built, the stream
  // closed at the end: whether it proposes an order other than best's. A
  // reader that abandons the stream stops it; an order that proposes
  // nothing is withdrawn, so that the reader stops placing it.
  const auto repair_into = [&](const MaterializedSchedule& best, OrderStream& stream) {
    struct Closing {
      OrderStream& stream;
      ~Closing() { stream.close(); }
    } closing{stream};
    struct Sink final : RepairSink {
      explicit Sink(OrderStream& stream) : stream(stream) {}
      bool placed(std::uint32_t transfer) override { return !stream.abandoned() && stream.push(transfer); }
      OrderStream& stream;
    } sink(stream);
    const std::vector<bool> flags = neighborhood_flags(problem, best.order, best.placements);
    if (std::ranges::count(flags, true) < 2) return false;
    if (!index) index.emplace(problem.table);
    if (std::ranges::equal(repair_order(problem, *index, best.order, flags, &sink), best.order)) {
      stream.withdraw();
      return false;
    }
    return true;
  };

  // The best schedule while a step decides whether it is replaced: once the
  // step's trial passes it is not needed, and the step's worker drops it
  // off the caller's path.
  std::optional<MaterializedSchedule> retired;
  // The trial of `best` and the repair that starts from it; the repair
  // counts only when `passed` accepts the trial's result. With a spare
  // worker the two go hand in hand: the worker builds the repaired order
  // and then runs the trial, while this thread places the order as it
  // comes. Else the trial runs first and the repair after it, only when it
  // passed, as a sequential search would.
  const auto trial_and_repair = [&](const MaterializedSchedule& best, auto trial, auto passed) {
    using TrialResult = decltype(trial());
    struct Outcome {
      TrialResult trial;
      std::optional<MaterializedSchedule> repaired;
    };
    if (concurrent && problem.transfers.size() <= OrderStream::kCapacityLimit) {
      OrderStream stream(problem.transfers.size());
      struct Worked {
        bool proposes;
        TrialResult trial;
      };
      ConcurrentTask<Worked> worker([&](std::stop_token) {
        const bool proposes = repair_into(best, stream);
        Worked worked{proposes, trial()};
        if (passed(worked.trial)) retired.reset();
        return worked;
      });
      if (worker.beside()) {
        auto placed = materialize_stream_below_untried(topology, problem, incoming_bases, receiver_counts, stream,
                                                       best.horizon, rows);
        Worked worked = worker.get();
        if (!worked.proposes || !passed(worked.trial)) placed.reset();
        return Outcome{std::move(worked.trial), std::move(placed)};
      }
      worker.cancel();
    }
    TrialResult result = trial();
    if (!passed(result)) return Outcome{std::move(result), std::nullopt};
    retired.reset();
    return Outcome{std::move(result), repair(best, {})};
  };

  std::optional<MaterializedSchedule> next;
  // Where matching waves apply, the first repair starts from the initial
  // schedule unless its trial replaces it or the waves beat it, so it may
  // run beside the trial and the waves, from before the waves' order is
  // made, and is dropped if either wins.
  const bool waves_apply = matching_waves_apply(problem);
  ConcurrentTask<std::optional<MaterializedSchedule>> first_repair(
      [&](std::stop_token stop) { return repair(result.schedule, std::move(stop)); }, concurrent && waves_apply);
  const auto waves =
      waves_apply ? point_to_point_matching_wave_order(problem, result.schedule.order) : std::nullopt;
  if (!waves) {
    // Waves that found no matching leave the search to the repairs alone.
    first_repair.cancel();
    // The first repair goes hand in hand with the initial schedule's trial,
    // when it owes one.
    auto first = trial_and_repair(
        result.schedule,
        [&]() -> LoweringResult<std::optional<MaterializedSchedule>> {
          if (!trial) return std::nullopt;
          return (*trial)(result.schedule);
        },
        [](const LoweringResult<std::optional<MaterializedSchedule>>& settled) { return settled && !*settled; });
    if (!first.trial) return std::unexpected(std::move(first.trial.error()));
    if (*first.trial) return restart(std::move(**first.trial));
    next = std::move(first.repaired);
  } else {
    if (trial) {
      auto settled = (*trial)(result.schedule);
      if (!settled || *settled) first_repair.cancel();
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (*settled) return restart(std::move(**settled));
    }
    auto proposal = materialize_order_below(topology, problem, incoming_bases, receiver_counts, *waves,
                                            result.schedule.horizon, {}, rows);
    if (proposal) {
      first_repair.cancel();
      result.schedule = std::move(*proposal);
      result.strategy = kMatchingWavesStrategy;
      next = repair(result.schedule, {});
    } else {
      // A schedule that owed no trial is checked by the finish if it stands;
      // a wait for the repair is a good time to do so, and the check is kept.
      if (!trial && first_repair.beside() && !first_repair.done()) (void)result.schedule.builder.verify();
      next = first_repair.get();
    }
  }

  // Each accepted repair moves the critical path, so the next one starts
  // from the new best schedule; the first repair that brings nothing ends it.
  // A repair is kept once its trial encoding passes. The trial only reads
  // the builder and the next repair only the order and placements, so the
  // two go hand in hand, and a failed trial ends the search with that
  // repair dropped unseen.
  while (next) {
    retired.emplace(std::move(result.schedule));
    auto step = trial_and_repair(
        *next, [&] { return next->builder.verify(); },
        [](const ipu_exchange::ExchangeResult<void>& trial) { return trial.has_value(); });
    if (!step.trial) {
      result.schedule = std::move(*retired);
      break;
    }
    result.schedule = std::move(*next);
    ++result.neighborhood_improvements;
    result.strategy = kCriticalNeighborhoodStrategy;
    next = std::move(step.repaired);
  }
  return result;
}

}  // namespace

OptimizedSchedule improve_pending_schedule(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                           std::span<const std::uint32_t> incoming_bases,
                                           std::span<const std::uint64_t> receiver_counts,
                                           MaterializedSchedule initial, std::optional<RepairIndex> index) {
  // Without a trial to run there is no error to give.
  auto result =
      search(topology, problem, incoming_bases, receiver_counts, std::move(initial), nullptr, std::move(index));
  if (!result) ipu_exchange::fatal_internal_error("search without a trial");
  return std::move(*result);
}

LoweringResult<OptimizedSchedule> improve_untried_schedule(const ipu_exchange::Topology& topology,
                                                           const SchedulingProblem& problem,
                                                           std::span<const std::uint32_t> incoming_bases,
                                                           std::span<const std::uint64_t> receiver_counts,
                                                           MaterializedSchedule initial, InitialTrial trial,
                                                           std::optional<RepairIndex> index) {
  return search(topology, problem, incoming_bases, receiver_counts, std::move(initial), &trial, std::move(index));
}

}  // namespace ipu_codegen::exchange::order
