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
#include "exchange/support/order_stream.hpp"
#include "exchange/support/speculation.hpp"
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

// What every step of one search reads, and the repair index the repairs
// share: one made by the first repair that needs it, if none was handed in.
// Only one repair runs at a time (each is awaited before another starts), so
// the index needs no lock.
struct Search {
  const ExecutionContext& context;
  const ipu_exchange::Topology& topology;
  const SchedulingProblem& problem;
  std::span<const std::uint32_t> incoming_bases;
  std::span<const std::uint64_t> receiver_counts;
  std::optional<RepairIndex> index;
  // The initial schedule placed every transfer, so it knows all their rows.
  std::shared_ptr<const AssembledRows> rows;

  bool worth_splitting() const { return context.worth_splitting(problem.transfers.size()); }
  // The flags of a repair of `best`, or nullopt when it cannot propose anything.
  std::optional<std::vector<bool>> repair_flags(const MaterializedSchedule& best) {
    std::vector<bool> flags = neighborhood_flags(problem, best.order, best.placements);
    if (std::ranges::count(flags, true) < 2) return std::nullopt;
    if (!index) index.emplace(problem.table);
    return flags;
  }
};

// One repair of `best`: the schedule of its repaired order when it is
// shorter, its trial encoding still owed, or nullopt where the search ends.
// Only a proposal shorter than the best matters; one that errs or cannot
// beat it is dropped alike.
std::optional<MaterializedSchedule> repair(Search& search, const MaterializedSchedule& best, std::stop_token stop) {
  const auto flags = search.repair_flags(best);
  if (!flags) return std::nullopt;
  const std::vector<std::uint32_t> repaired = repair_order(search.problem, *search.index, best.order, *flags);
  if (std::ranges::equal(repaired, best.order)) return std::nullopt;
  return materialize_order_below_untried(search.topology, search.problem, search.incoming_bases,
                                         search.receiver_counts, repaired, best.horizon, std::move(stop),
                                         search.rows);
}

// The repair of `best` as a step that speculate_beside_trial may split: the
// order is written into a stream as it is built (feed) while the caller
// places it as it comes (consume).
class RepairStep {
public:
  RepairStep(Search& search, const MaterializedSchedule& best) : search_(search), best_(best) {}

  bool may_split() {
    const std::size_t transfers = search_.problem.transfers.size();
    if (!search_.worth_splitting() || transfers > search_.context.tuning.stream_capacity) return false;
    stream_.emplace(transfers);
    return true;
  }
  // Whether the repair proposes an order other than best's; the stream is
  // closed at the end. A reader that abandons the stream stops it; an order
  // that proposes nothing is withdrawn, so that the reader stops placing it.
  bool feed() {
    OrderStream& stream = *stream_;
    struct Closing {
      OrderStream& stream;
      ~Closing() { stream.close(); }
    } closing{stream};
    struct Sink final : RepairSink {
      explicit Sink(OrderStream& stream) : stream(stream) {}
      bool placed(std::uint32_t transfer) override { return !stream.abandoned() && stream.push(transfer); }
      OrderStream& stream;
    } sink(stream);
    const auto flags = search_.repair_flags(best_);
    if (!flags) return false;
    if (std::ranges::equal(repair_order(search_.problem, *search_.index, best_.order, *flags, &sink), best_.order)) {
      stream.withdraw();
      return false;
    }
    return true;
  }
  std::optional<MaterializedSchedule> consume() {
    return materialize_stream_below_untried(search_.topology, search_.problem, search_.incoming_bases,
                                            search_.receiver_counts, *stream_, best_.horizon, search_.rows);
  }
  std::optional<MaterializedSchedule> alone() { return repair(search_, best_, {}); }

private:
  Search& search_;
  const MaterializedSchedule& best_;
  std::optional<OrderStream> stream_;
};

using Settled = LoweringResult<std::optional<MaterializedSchedule>>;

// Where the first step leaves the search: a schedule that replaces the
// initial one (the search starts over from it), or the first repair to try.
struct FirstStep {
  std::optional<MaterializedSchedule> replacement;
  std::optional<MaterializedSchedule> next;
};

// Without matching waves: the first repair beside the initial schedule's
// trial, when it owes one.
LoweringResult<FirstStep> repairs_only(Search& search, const MaterializedSchedule& initial, InitialTrial* trial) {
  RepairStep step(search, initial);
  auto first = speculate_beside_trial(
      search.context,
      [&]() -> Settled {
        if (!trial) return std::nullopt;
        return (*trial)(initial);
      },
      [](const Settled& settled) { return settled && !*settled; }, step);
  if (!first.trial) return std::unexpected(std::move(first.trial.error()));
  if (*first.trial) return FirstStep{std::move(*first.trial), std::nullopt};
  return FirstStep{std::nullopt, std::move(first.next)};
}

// With matching waves: the first repair starts from the initial schedule
// unless its trial replaces it or the waves beat it, so it runs beside the
// trial and the waves, from before the waves' order is made, and is dropped
// if either wins.
LoweringResult<FirstStep> waves_first(Search& search, OptimizedSchedule& result, InitialTrial* trial) {
  Speculation<std::optional<MaterializedSchedule>> first_repair(
      search.context, [&](std::stop_token stop) { return repair(search, result.schedule, std::move(stop)); },
      search.worth_splitting());
  const auto waves = point_to_point_matching_wave_order(search.problem, result.schedule.order);
  if (!waves) {
    // Waves that found no matching leave the search to the repairs alone.
    first_repair.drop();
    return repairs_only(search, result.schedule, trial);
  }
  if (trial) {
    auto settled = (*trial)(result.schedule);
    if (!settled || *settled) first_repair.drop();
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled) return FirstStep{std::move(*settled), std::nullopt};
  }
  auto proposal = materialize_order_below(search.topology, search.problem, search.incoming_bases,
                                          search.receiver_counts, *waves, result.schedule.horizon, {}, search.rows);
  if (proposal) {
    first_repair.drop();
    result.schedule = std::move(*proposal);
    result.strategy = kMatchingWavesStrategy;
    return FirstStep{std::nullopt, repair(search, result.schedule, {})};
  }
  // A schedule that owed no trial is checked by the finish if it stands; a
  // wait for the repair is a good time to do so, and the check is kept.
  if (!trial && first_repair.beside() && !first_repair.done()) (void)result.schedule.builder.verify();
  return FirstStep{std::nullopt, first_repair.take()};
}

// Each accepted repair moves the critical path, so the next one starts from
// the new best schedule; the first repair that brings nothing ends it. A
// repair is kept once its trial encoding passes. The trial only reads the
// builder and the next repair only the order and placements, so the two go
// hand in hand, and a failed trial ends the search with that repair dropped
// unseen.
void repair_while_shorter(Search& search, OptimizedSchedule& result, std::optional<MaterializedSchedule> next) {
  while (next) {
    // The best schedule while the trial decides whether it is replaced: once
    // the trial passes it is not needed, and the trial's thread drops it off
    // the caller's path.
    std::optional<MaterializedSchedule> retired(std::move(result.schedule));
    RepairStep step(search, *next);
    auto tried = speculate_beside_trial(
        search.context,
        [&] {
          auto verified = next->builder.verify();
          if (verified) retired.reset();
          return verified;
        },
        [](const ipu_exchange::ExchangeResult<void>& trial) { return trial.has_value(); }, step);
    if (!tried.trial) {
      result.schedule = std::move(*retired);
      return;
    }
    result.schedule = std::move(*next);
    ++result.neighborhood_improvements;
    result.strategy = kCriticalNeighborhoodStrategy;
    next = std::move(tried.next);
  }
}

// The search from `initial`; with `trial` the initial schedule still owes
// its trial encoding, which runs beside the first repair.
LoweringResult<OptimizedSchedule> search_from(const ExecutionContext& context, const ipu_exchange::Topology& topology,
                                              const SchedulingProblem& problem,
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
  Search search{context, topology, problem, incoming_bases, receiver_counts, std::move(index), nullptr};
  // A schedule that replaces the initial one starts the search over.
  const auto restart = [&](MaterializedSchedule replacement) {
    return search_from(context, topology, problem, incoming_bases, receiver_counts, std::move(replacement), nullptr,
                       std::move(search.index));
  };
  if (problem.transfers.size() < 2) {
    if (!trial) return result;
    auto settled = (*trial)(result.schedule);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled) return restart(std::move(**settled));
    return result;
  }
  search.rows = result.schedule.assembled_rows();
  auto first = matching_waves_apply(problem) ? waves_first(search, result, trial)
                                             : repairs_only(search, result.schedule, trial);
  if (!first) return std::unexpected(std::move(first.error()));
  if (first->replacement) return restart(std::move(*first->replacement));
  repair_while_shorter(search, result, std::move(first->next));
  return result;
}

}  // namespace

OptimizedSchedule improve_pending_schedule(const ExecutionContext& context, const ipu_exchange::Topology& topology,
                                           const SchedulingProblem& problem,
                                           std::span<const std::uint32_t> incoming_bases,
                                           std::span<const std::uint64_t> receiver_counts,
                                           MaterializedSchedule initial, std::optional<RepairIndex> index) {
  const ipu_exchange::event::Route events(context.consumer);
  // Without a trial to run there is no error to give.
  auto result = search_from(context, topology, problem, incoming_bases, receiver_counts, std::move(initial), nullptr,
                            std::move(index));
  if (!result) ipu_exchange::fatal_internal_error("search without a trial");
  return std::move(*result);
}

OptimizedSchedule improve_pending_schedule(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                           std::span<const std::uint32_t> incoming_bases,
                                           std::span<const std::uint64_t> receiver_counts,
                                           MaterializedSchedule initial, std::optional<RepairIndex> index) {
  return improve_pending_schedule(default_context(), topology, problem, incoming_bases, receiver_counts,
                                  std::move(initial), std::move(index));
}

LoweringResult<OptimizedSchedule> improve_untried_schedule(const ExecutionContext& context,
                                                           const ipu_exchange::Topology& topology,
                                                           const SchedulingProblem& problem,
                                                           std::span<const std::uint32_t> incoming_bases,
                                                           std::span<const std::uint64_t> receiver_counts,
                                                           MaterializedSchedule initial, InitialTrial trial,
                                                           std::optional<RepairIndex> index) {
  const ipu_exchange::event::Route events(context.consumer);
  return search_from(context, topology, problem, incoming_bases, receiver_counts, std::move(initial), &trial,
                     std::move(index));
}

}  // namespace ipu_codegen::exchange::order
