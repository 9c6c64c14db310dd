// Whole-snapshot validation before any phase is scheduled. A phase is fully
// examined before the next phase's identifier is looked at.
#include <set>

#include <fmt/format.h>

#include "exchange/model/pending_transfer.hpp"
#include "exchange/snapshot/snapshot.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {

namespace {
constexpr std::uint32_t kSchemaVersion = 3;
}

LoweringResult<void> ExchangeScheduleSnapshot::validate(FaultLocation* where) const {
  // The schema version is checked first; a mismatch fails at once, before the tile count or any
  // phase is read.
  if (schema_version != kSchemaVersion)
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("unsupported schema version {} (expected {})", schema_version, kSchemaVersion)));
  // Accepts only tile counts from 1 up to the C600 topology's tile count inclusive.
  if (tile_count == 0 || tile_count > ipu_exchange::Topology::kC600TileCount)
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("tile count {} is outside the C600 topology", tile_count)));
  std::set<ExchangePhaseId> seen;
  for (std::size_t position = 0; position < phases.size(); ++position) {
    const ExchangeScheduleProblem& problem = phases[position];
    // The position is recorded before this phase is checked, so a failure in it reports where it
    // happened.
    if (where != nullptr) where->phase_position = position;
    // A repeated phase identifier fails before its problem is examined.
    if (!seen.insert(problem.phase).second)
      return std::unexpected(
          ExchangeLoweringError::invalid_snapshot(fmt::format("duplicate phase {}", problem.phase)));
    if (auto checked = check_problem(problem, tile_count, where); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  // On success the fault location is reset, so no stale phase position survives.
  if (where != nullptr) *where = {};
  return {};
}

}  // namespace ipu_codegen::exchange
