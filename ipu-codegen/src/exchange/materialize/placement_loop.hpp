// The one placement loop: every order of a phase handed in from outside the
// greedy scheduler (the search's repairs and prefixes, a given order, a
// recipe's replay, an explored candidate, the explanation's replay) is
// placed here, transfer by transfer, into a MaterializedSchedule.
//
// A placement listener, a template parameter, watches the loop. Without one
// (NoPlacementListener) the loop is the order search's hot path and every
// call on the listener is compiled out; with one, each placement is made
// through `append_recorded` and the listener sees, per transfer:
//   before(index, bound, schedule, last_placed)  the tiles' state it meets,
//   after(index, done, schedule, offset_record)  the placement's outcome,
// and, through place_order, begin(incremental_validation) as each attempt
// starts (a second attempt drops whatever the first one told it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "exchange/materialize/materialize_order.hpp"
#include "exchange/materialize/materialized_schedule.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "exchange/support/lowering_error.hpp"
#include "lib/fabric/topology.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {

// Watches nothing: the loop makes no call on it.
struct NoPlacementListener {};

template <class Listener>
inline constexpr bool kListens = !std::is_same_v<std::remove_cvref_t<Listener>, NoPlacementListener>;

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
inline constexpr std::size_t kPlacementLookahead = 4;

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
template <class Source, class Listener = NoPlacementListener>
LoweringResult<bool> append_in_order(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                     std::span<const std::uint32_t> incoming_bases,
                                     std::span<const std::uint64_t> receiver_counts, Source& source,
                                     bool incremental_validation, std::uint32_t give_up_at,
                                     const std::stop_token& stop, MaterializedSchedule& schedule,
                                     OrderProgress& progress, Listener&& listener = {}) {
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
  // Filled by a recorded append only; nothing at all without a listener.
  [[maybe_unused]] std::conditional_t<kListens<Listener>, OffsetRecord, std::monostate> offset_record;

  while (const std::optional<std::uint32_t> next = source.next()) {
    const std::uint32_t i = *next;
    // A complete order names the transfers to come: their records and rows,
    // scattered over a large phase, are asked for a few placements ahead.
    if constexpr (requires { source.ahead(kPlacementLookahead); }) {
      if (const std::optional<std::uint32_t> coming = source.ahead(kPlacementLookahead);
          coming && *coming < pending.size()) {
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
    auto placed = [&] {
      if constexpr (kListens<Listener>) {
        listener.before(i, bound, std::as_const(schedule), std::as_const(last_placed));
        auto recorded = schedule.append_recorded(topology, pending, incoming_bases, receiver_counts, i, bound,
                                                 incremental_validation, last_placed, offset_record);
        if (recorded) listener.after(i, *recorded, std::as_const(schedule), std::as_const(offset_record));
        return recorded;
      } else {
        return schedule.append(topology, pending, incoming_bases, receiver_counts, i, bound, incremental_validation,
                               last_placed);
      }
    }();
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

// One attempt at a complete order: placed with or without incremental
// validation, then its trial encoding.
template <class Listener>
LoweringResult<MaterializedSchedule> place_order_once(const ipu_exchange::Topology& topology,
                                                      const SchedulingProblem& problem,
                                                      std::span<const std::uint32_t> incoming_bases,
                                                      std::span<const std::uint64_t> receiver_counts,
                                                      std::span<const std::uint32_t> order,
                                                      bool incremental_validation, Listener& listener) {
  if (order.size() != problem.table.size()) return std::unexpected(ExchangeLoweringError::overflow());
  if constexpr (kListens<Listener>) listener.begin(incremental_validation);
  MaterializedSchedule schedule(problem.tile_count, problem.table);
  SpanSource source(order);
  OrderProgress progress(problem);
  auto appended = append_in_order(topology, problem, incoming_bases, receiver_counts, source, incremental_validation,
                                  std::numeric_limits<std::uint32_t>::max(), std::stop_token{}, schedule, progress,
                                  listener);
  if (!appended) return std::unexpected(appended.error());
  schedule.horizon = schedule.builder.event_cycles();
  schedule.incremental_validation = incremental_validation;
  if (auto trial = schedule.builder.verify(); !trial) return std::unexpected(ExchangeLoweringError(trial.error()));
  return schedule;
}

// A complete order placed and given its trial encoding. Placed without
// incremental validation, an order whose programs fail on the SENDPICP
// alignment rule is placed once more with it, as the greedy scheduler
// retries; `incremental_validation` starts with it (for an order known to
// have been placed so). The schedule says which placement it is.
template <class Listener = NoPlacementListener>
LoweringResult<MaterializedSchedule> place_order(const ipu_exchange::Topology& topology,
                                                 const SchedulingProblem& problem,
                                                 std::span<const std::uint32_t> incoming_bases,
                                                 std::span<const std::uint64_t> receiver_counts,
                                                 std::span<const std::uint32_t> order, bool incremental_validation,
                                                 Listener&& listener = {}) {
  auto placed = place_order_once(topology, problem, incoming_bases, receiver_counts, order, incremental_validation,
                                 listener);
  if (placed || incremental_validation) return placed;
  const auto* inner = placed.error().exchange();
  if (inner == nullptr || !inner->is_schedule(ipu_exchange::ScheduleRule::SendpicpInstructionAlignment)) return placed;
  return place_order_once(topology, problem, incoming_bases, receiver_counts, order, true, listener);
}

}  // namespace ipu_codegen::exchange
