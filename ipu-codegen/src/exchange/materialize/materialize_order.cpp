// Materializes a given transfer order, which must respect every dependency.
#include "exchange/materialize/materialize_order.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace ipu_codegen::exchange {

LoweringResult<MaterializedSchedule> materialize_schedule_order(const ipu_exchange::Topology& topology,
                                                                const SchedulingProblem& problem,
                                                                std::span<const std::uint32_t> incoming_bases,
                                                                std::span<const std::uint64_t> receiver_counts,
                                                                std::span<const std::uint32_t> order,
                                                                bool incremental_validation) {
  const std::span<const PendingTransfer> pending = problem.transfers;
  if (order.size() != pending.size()) return std::unexpected(ExchangeLoweringError::overflow());

  MaterializedSchedule schedule(problem.tile_count, pending);
  LastPlaced last_placed(problem.tile_count);
  // Completion cycle per transfer once it is placed.
  std::vector<std::optional<std::uint32_t>> done(pending.size());
  const auto not_topological = [] {
    return std::unexpected(ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
  };

  for (const std::uint32_t i : order) {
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
  }

  schedule.horizon = schedule.builder.event_cycles();
  if (auto trial = schedule.builder.verify(); !trial) return std::unexpected(ExchangeLoweringError(trial.error()));
  return schedule;
}

}  // namespace ipu_codegen::exchange
