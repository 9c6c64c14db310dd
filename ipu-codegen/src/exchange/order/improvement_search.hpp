// The improvement search: starting from the greedy schedule of a phase, it
// proposes other transfer orders, materializes them and keeps a proposal
// only when its horizon is strictly shorter. The matching-wave order is
// tried once; then the transfers on and around the critical path are
// favoured in repeated ready repairs until one of them brings nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "exchange/materialize/materialized_schedule.hpp"
#include "exchange/support/execution_context.hpp"
#include "exchange/support/lowering_error.hpp"
#include "exchange/model/placement.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "exchange/order/ready_repair.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange::order {

// Labels of the strategy that produced a schedule.
inline constexpr std::string_view kInitialStrategy = "full-duplex";
inline constexpr std::string_view kMatchingWavesStrategy = "matching-waves";
inline constexpr std::string_view kCriticalNeighborhoodStrategy = "critical-neighborhood";
// A schedule replayed from a cached recipe.
inline constexpr std::string_view kReusedStrategy = "reused";

// The chosen schedule of a phase with the figures the report prints.
struct OptimizedSchedule {
  MaterializedSchedule schedule;
  // One of the labels above; always a static text.
  std::string_view strategy = kInitialStrategy;
  // Accepted critical-neighbourhood proposals (the matching-wave order does not count).
  std::uint64_t neighborhood_improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
};

// Per transfer: on the critical path that ends at the placed transfer with
// the latest end (the highest position on a tie), following `predecessor`
// links until a transfer without one, an unplaced one or a repeat.
std::vector<bool> critical_path_flags(std::span<const std::optional<Placement>> placements);

// Per transfer: the critical path, widened on every tile to the ⌊√m⌋
// neighbours on either side of each critical transfer in the tile's
// sequence of m occupations (in `order`, once per occurrence of the tile
// among the transfer's tiles).
std::vector<bool> neighborhood_flags(const SchedulingProblem& problem, std::span<const std::uint32_t> order,
                                     std::span<const std::optional<Placement>> placements);

// The best schedule found from `initial`, the greedy schedule of `problem`;
// `incoming_bases` and `receiver_counts` are the phase's receive
// configuration. Proposals that fail to materialize are dropped; there is no
// error result. `index`, when given, must be the RepairIndex of
// `problem.table`.
OptimizedSchedule improve_pending_schedule(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                           std::span<const std::uint32_t> incoming_bases,
                                           std::span<const std::uint64_t> receiver_counts,
                                           MaterializedSchedule initial,
                                           std::optional<RepairIndex> index = std::nullopt);
// The same with the workers, consumer and thresholds of `context`.
OptimizedSchedule improve_pending_schedule(const ExecutionContext& context, const ipu_exchange::Topology& topology,
                                           const SchedulingProblem& problem,
                                           std::span<const std::uint32_t> incoming_bases,
                                           std::span<const std::uint64_t> receiver_counts,
                                           MaterializedSchedule initial,
                                           std::optional<RepairIndex> index = std::nullopt);

// The trial encoding of an initial schedule that still owes it: nullopt
// when the schedule stands, else the schedule that replaces it (its trial
// done) or the error that ends the phase.
using InitialTrial =
    std::move_only_function<LoweringResult<std::optional<MaterializedSchedule>>(const MaterializedSchedule&)>;

// improve_pending_schedule for an `initial` schedule whose trial is still
// owed. The first repair reads only the schedule's order and placements,
// so it runs beside `trial` when a worker is spare and is dropped when the
// trial replaces the schedule; the search then starts from the replacement.
// `index`, when given, must be the RepairIndex of `problem.table`.
LoweringResult<OptimizedSchedule> improve_untried_schedule(const ExecutionContext& context,
                                                           const ipu_exchange::Topology& topology,
                                                           const SchedulingProblem& problem,
                                                           std::span<const std::uint32_t> incoming_bases,
                                                           std::span<const std::uint64_t> receiver_counts,
                                                           MaterializedSchedule initial, InitialTrial trial,
                                                           std::optional<RepairIndex> index = std::nullopt);

}  // namespace ipu_codegen::exchange::order
