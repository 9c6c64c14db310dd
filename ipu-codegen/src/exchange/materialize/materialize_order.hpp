// Materializes a complete transfer order given from outside the greedy
// scheduler (an order proposal of the improvement search or a cached
// recipe): every transfer in that order, each no earlier than its
// predecessors' completion, followed by a trial encoding of every program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "exchange/support/lowering_error.hpp"
#include "exchange/support/order_stream.hpp"
#include "exchange/materialize/materialized_schedule.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {

// The finished schedule with its horizon set (place_order without a
// listener). Placed without `incremental_validation`, an order whose
// programs fail on the SENDPICP alignment rule is placed once more with it;
// `schedule.incremental_validation` says which placement was kept. An order
// of the wrong length is Overflow; one that repeats a transfer, names one
// outside the problem or places a transfer before a predecessor is
// Invariant "exchange order is not a topological permutation".
LoweringResult<MaterializedSchedule> materialize_schedule_order(const ipu_exchange::Topology& topology,
                                                                const SchedulingProblem& problem,
                                                                std::span<const std::uint32_t> incoming_bases,
                                                                std::span<const std::uint64_t> receiver_counts,
                                                                std::span<const std::uint32_t> order,
                                                                bool incremental_validation);

// The schedule of `order` (placed without incremental validation) when it
// finishes below `horizon` and passes its trial encoding, nullopt otherwise.
// An order search only wants schedules shorter than its best, and a phase's
// horizon never shrinks as transfers are placed, so the placement stops as
// soon as the schedule so far reaches `horizon`: a proposal that cannot win
// costs only the placements that show it. A requested `stop` ends it
// early with nullopt. `rows`, handed on by a finished schedule of the same
// phase, spares assembling each transfer again.
std::optional<MaterializedSchedule> materialize_order_below(const ipu_exchange::Topology& topology,
                                                            const SchedulingProblem& problem,
                                                            std::span<const std::uint32_t> incoming_bases,
                                                            std::span<const std::uint64_t> receiver_counts,
                                                            std::span<const std::uint32_t> order,
                                                            std::uint32_t horizon, std::stop_token stop = {},
                                                            std::shared_ptr<const AssembledRows> rows = nullptr);

// The same without the trial encoding: a caller that keeps the schedule
// must first see `schedule.builder.verify()` pass. It lets the trial run
// beside other work on the schedule's order.
std::optional<MaterializedSchedule> materialize_order_below_untried(
    const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receiver_counts,
    std::span<const std::uint32_t> order, std::uint32_t horizon, std::stop_token stop = {},
    std::shared_ptr<const AssembledRows> rows = nullptr);

// materialize_order_below_untried for an order that arrives through
// `stream` while it is built. The order is placed as far as it has come;
// one that turns out longer or shorter than the problem, or that cannot
// win, gives nullopt and abandons the stream, so that its writer may stop.
std::optional<MaterializedSchedule> materialize_stream_below_untried(
    const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receiver_counts,
    OrderStream& stream, std::uint32_t horizon, std::shared_ptr<const AssembledRows> rows = nullptr);

// Where the placement of an order stands: what the appends so far leave for
// the next one (each tile's last transfers, each transfer's completion, the
// horizon so far and the items still to arrive per tile).
struct OrderProgress {
  explicit OrderProgress(const SchedulingProblem& problem);
  LastPlaced last_placed;
  std::vector<std::optional<std::uint32_t>> done;
  std::uint32_t horizon = 0;
  std::vector<std::uint64_t> unplaced_receives;
  std::size_t placed = 0;
};

// The first `progress.placed` transfers of an order placed, without
// incremental validation. Placement depends only on this state and the
// transfers still to come, so a copy resumed with the rest of any order
// that shares the prefix gives the schedule that placing the whole order
// afresh gives, without the prefix's placements.
struct PlacedPrefix {
  MaterializedSchedule schedule;
  OrderProgress progress;
};

// Prefixes of `order` of stride, 2 * stride, ... transfers (each shorter
// than the order), as long as they stay below `horizon`.
std::vector<PlacedPrefix> place_prefixes(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                         std::span<const std::uint32_t> incoming_bases,
                                         std::span<const std::uint64_t> receiver_counts,
                                         std::span<const std::uint32_t> order, std::size_t stride,
                                         std::uint32_t horizon);

// materialize_order_below for an `order` whose first transfers are those
// `prefix` placed, in the same order: a copy of the prefix is resumed.
std::optional<MaterializedSchedule> materialize_order_below_from(const ipu_exchange::Topology& topology,
                                                                 const SchedulingProblem& problem,
                                                                 std::span<const std::uint32_t> incoming_bases,
                                                                 std::span<const std::uint64_t> receiver_counts,
                                                                 const PlacedPrefix& prefix,
                                                                 std::span<const std::uint32_t> order,
                                                                 std::uint32_t horizon);

}  // namespace ipu_codegen::exchange
