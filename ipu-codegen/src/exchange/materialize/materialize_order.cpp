// Materializes a given transfer order, which must respect every dependency.
#include "exchange/materialize/materialize_order.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {
namespace {

// Positions of a complete order, one at a time.
class SpanSource {
public:
  explicit SpanSource(std::span<const std::uint32_t> order, std::size_t from = 0) : order_(order), next_(from) {}
  std::optional<std::uint32_t> next() {
    if (next_ == order_.size()) return std::nullopt;
    return order_[next_++];
  }
  // The position `k` places after the one next() gave last, if any.
  std::optional<std::uint32_t> ahead(std::size_t k) const {
    if (order_.size() - next_ < k) return std::nullopt;
    return order_[next_ + k - 1];
  }

private:
  std::span<const std::uint32_t> order_;
  std::size_t next_;
};

// How many placements ahead a complete order's transfers are asked for.
constexpr std::size_t kLookahead = 4;

// The appends of the positions `source` gives into `schedule`, stopping
// with false as soon as the phase's horizon must reach `give_up_at` or a
// stop is requested. A tile's horizon is a running maximum, so the largest
// horizon of the tiles an append touched, kept over all appends, is the
// phase's horizon so far.
//
// The horizon is also bound to reach a tile's last receive end plus the
// items still to arrive there: a tile's receives follow one another, each
// payload starting no earlier than the one before ended and taking a cycle
// per item, and a tile's horizon covers its payloads. A proposal that
// cannot beat `give_up_at` is usually found out by this bound long before
// its horizon gets there (a third of the way through a large
// point-to-point order instead of at its end).
template <class Source>
LoweringResult<bool> append_in_order(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                     std::span<const std::uint32_t> incoming_bases,
                                     std::span<const std::uint64_t> receiver_counts, Source& source,
                                     bool incremental_validation, std::uint32_t give_up_at,
                                     const std::stop_token& stop, MaterializedSchedule& schedule,
                                     OrderProgress& progress) {
  const TransferTable& pending = problem.table;
  LastPlaced& last_placed = progress.last_placed;
  // Completion cycle per transfer once it is placed.
  std::vector<std::optional<std::uint32_t>>& done = progress.done;
  const auto not_topological = [] {
    return std::unexpected(ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
  };
  const auto& tiles = schedule.builder.tiles();
  std::uint32_t& horizon = progress.horizon;
  const auto raise = [&](std::uint16_t tile) { horizon = std::max(horizon, tiles[tile].horizon()); };
  // Without a horizon to beat the bound could only stop an order that is
  // bound to overflow, which its appends report.
  const bool bounded = give_up_at != std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint64_t>& unplaced_receives = progress.unplaced_receives;
  if (bounded && problem.receive_work.size() != problem.tile_count)
    ipu_exchange::fatal_internal_error("receive work per tile");
  const auto must_reach = [&](std::span<const TransferDestination> destinations, std::uint64_t items) {
    bool reached = false;
    for (const auto& [tile, address] : destinations) {
      std::uint64_t& unplaced = unplaced_receives[tile];
      unplaced -= std::min(unplaced, items);
      if (schedule.tile_ready[tile].receive_free + unplaced >= give_up_at) reached = true;
    }
    return reached;
  };

  while (const std::optional<std::uint32_t> next = source.next()) {
    const std::uint32_t i = *next;
    // A complete order names the transfers to come: their records and rows,
    // scattered over a large phase, are asked for a few placements ahead.
    if constexpr (requires { source.ahead(kLookahead); }) {
      if (const std::optional<std::uint32_t> coming = source.ahead(kLookahead); coming && *coming < pending.size()) {
        schedule.prefetch(pending, *coming);
        problem.predecessors.prefetch(*coming);
      }
    }
    if (i >= pending.size() || done[i]) return not_topological();
    std::uint32_t bound = 0;
    for (const std::uint32_t predecessor : problem.predecessors[i]) {
      if (!done[predecessor]) return not_topological();
      bound = std::max(bound, *done[predecessor]);
    }
    auto placed = schedule.append(topology, pending, incoming_bases, receiver_counts, i, bound,
                                  incremental_validation, last_placed);
    if (!placed) return std::unexpected(placed.error());
    done[i] = *placed;
    ++progress.placed;
    const TransferRecord& record = pending[i];
    pending.for_each_tile(record, raise);
    if (horizon >= give_up_at || stop.stop_requested()) return false;
    if (bounded && must_reach(pending.destinations(record), record.items)) return false;
  }
  return true;
}

LoweringResult<bool> append_in_order(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                     std::span<const std::uint32_t> incoming_bases,
                                     std::span<const std::uint64_t> receiver_counts,
                                     std::span<const std::uint32_t> order, bool incremental_validation,
                                     std::uint32_t give_up_at, const std::stop_token& stop,
                                     MaterializedSchedule& schedule) {
  if (order.size() != problem.table.size()) return std::unexpected(ExchangeLoweringError::overflow());
  SpanSource source(order);
  OrderProgress progress(problem);
  return append_in_order(topology, problem, incoming_bases, receiver_counts, source, incremental_validation,
                         give_up_at, stop, schedule, progress);
}

}  // namespace

LoweringResult<MaterializedSchedule> materialize_schedule_order(const ipu_exchange::Topology& topology,
                                                                const SchedulingProblem& problem,
                                                                std::span<const std::uint32_t> incoming_bases,
                                                                std::span<const std::uint64_t> receiver_counts,
                                                                std::span<const std::uint32_t> order,
                                                                bool incremental_validation) {
  MaterializedSchedule schedule(problem.tile_count, problem.table);
  auto appended = append_in_order(topology, problem, incoming_bases, receiver_counts, order, incremental_validation,
                                  std::numeric_limits<std::uint32_t>::max(), std::stop_token{}, schedule);
  if (!appended) return std::unexpected(appended.error());
  schedule.horizon = schedule.builder.event_cycles();
  if (auto trial = schedule.builder.verify(); !trial) return std::unexpected(ExchangeLoweringError(trial.error()));
  return schedule;
}

std::optional<MaterializedSchedule> materialize_order_below_untried(
    const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receiver_counts,
    std::span<const std::uint32_t> order, std::uint32_t horizon, std::stop_token stop,
    std::shared_ptr<const AssembledRows> rows) {
  MaterializedSchedule schedule(problem.tile_count, problem.table, std::move(rows));
  auto appended =
      append_in_order(topology, problem, incoming_bases, receiver_counts, order, false, horizon, stop, schedule);
  if (!appended || !*appended) return std::nullopt;
  schedule.horizon = schedule.builder.event_cycles();
  if (schedule.horizon >= horizon) return std::nullopt;
  return schedule;
}

std::optional<MaterializedSchedule> materialize_stream_below_untried(
    const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receiver_counts,
    OrderStream& stream, std::uint32_t horizon, std::shared_ptr<const AssembledRows> rows) {
  MaterializedSchedule schedule(problem.tile_count, problem.table, std::move(rows));
  OrderProgress progress(problem);
  auto appended = append_in_order(topology, problem, incoming_bases, receiver_counts, stream, false, horizon, {},
                                  schedule, progress);
  if (!appended || !*appended || stream.taken() != problem.table.size()) {
    stream.abandon();
    return std::nullopt;
  }
  schedule.horizon = schedule.builder.event_cycles();
  if (schedule.horizon >= horizon) return std::nullopt;
  return schedule;
}

std::optional<MaterializedSchedule> materialize_order_below(const ipu_exchange::Topology& topology,
                                                            const SchedulingProblem& problem,
                                                            std::span<const std::uint32_t> incoming_bases,
                                                            std::span<const std::uint64_t> receiver_counts,
                                                            std::span<const std::uint32_t> order,
                                                            std::uint32_t horizon, std::stop_token stop,
                                                            std::shared_ptr<const AssembledRows> rows) {
  auto schedule = materialize_order_below_untried(topology, problem, incoming_bases, receiver_counts, order, horizon,
                                                  std::move(stop), std::move(rows));
  if (!schedule || !schedule->builder.verify()) return std::nullopt;
  return schedule;
}

OrderProgress::OrderProgress(const SchedulingProblem& problem)
    : last_placed(problem.tile_count), done(problem.table.size()), unplaced_receives(problem.receive_work) {}

std::vector<PlacedPrefix> place_prefixes(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                         std::span<const std::uint32_t> incoming_bases,
                                         std::span<const std::uint64_t> receiver_counts,
                                         std::span<const std::uint32_t> order, std::size_t stride,
                                         std::uint32_t horizon) {
  std::vector<PlacedPrefix> prefixes;
  if (stride == 0 || order.size() != problem.table.size()) return prefixes;
  PlacedPrefix current{MaterializedSchedule(problem.tile_count, problem.table), OrderProgress(problem)};
  for (std::size_t length = stride; length < order.size(); length += stride) {
    SpanSource source(order.first(length), current.progress.placed);
    auto appended = append_in_order(topology, problem, incoming_bases, receiver_counts, source, false, horizon, {},
                                    current.schedule, current.progress);
    if (!appended || !*appended) break;
    prefixes.push_back(current);
  }
  return prefixes;
}

std::optional<MaterializedSchedule> materialize_order_below_from(const ipu_exchange::Topology& topology,
                                                                 const SchedulingProblem& problem,
                                                                 std::span<const std::uint32_t> incoming_bases,
                                                                 std::span<const std::uint64_t> receiver_counts,
                                                                 const PlacedPrefix& prefix,
                                                                 std::span<const std::uint32_t> order,
                                                                 std::uint32_t horizon) {
  if (order.size() != problem.table.size() || prefix.progress.placed > order.size()) return std::nullopt;
  PlacedPrefix resumed = prefix;
  SpanSource source(order, resumed.progress.placed);
  auto appended = append_in_order(topology, problem, incoming_bases, receiver_counts, source, false, horizon, {},
                                  resumed.schedule, resumed.progress);
  if (!appended || !*appended) return std::nullopt;
  MaterializedSchedule& schedule = resumed.schedule;
  schedule.horizon = schedule.builder.event_cycles();
  if (schedule.horizon >= horizon || !schedule.builder.verify()) return std::nullopt;
  return std::move(schedule);
}

}  // namespace ipu_codegen::exchange
