// ScheduleRecipe: the decisions of one full width selection for a phase
// (the width of every transfer and the placement order of the chosen
// schedule) with the chosen programs, address fields cleared. Replaying it
// for a phase whose buffers moved materializes the recorded order once and
// keeps the result only when its programs match the recorded ones, which
// spares the two optimizations with improvement search.
//
// A recipe never changes once recorded; the cache hands it out through a
// shared handle, so a recipe in use stays valid when the cache replaces it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "exchange/support/lowering_error.hpp"
#include "exchange/materialize/materialized_schedule.hpp"
#include "exchange/model/pending_transfer.hpp"
#include "exchange/model/receive_configuration.hpp"
#include "exchange/snapshot/snapshot.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange::reuse {

// Why a replay gave way to the full selection: the error that stopped it,
// or nothing when the recipe simply does not fit (a width it cannot apply,
// programs that differ from the recorded ones).
struct ReplayRefusal {
  std::optional<ExchangeLoweringError> error;
};

// A pending list with the recorded widths applied and the recorded order
// materialized on it.
struct ReplayedSchedule {
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration configuration;
  MaterializedSchedule schedule;
};

struct ScheduleRecipe {
  // The chosen width of each transfer, in pending-list order.
  std::vector<ExchangeItemWidth> widths;
  // The placement order of the chosen schedule.
  std::vector<std::uint32_t> transfer_order;
  // The chosen schedule's programs, one per tile, address fields cleared.
  std::vector<std::vector<std::uint32_t>> rows;
  // The shape of the pending list the recipe was recorded from.
  std::uint64_t shape_hash = 0;

  // Applies the recorded widths to `pending` (a transfer recorded as paired
  // takes its paired form), rebuilds its receive configuration and hazard
  // graph, materializes the recorded order (once more with incremental
  // validation when the programs fail on instruction alignment) and checks
  // the normalized programs against the recorded rows. `pending` must have
  // one entry per recorded width.
  std::expected<ReplayedSchedule, ReplayRefusal> replay(const ipu_exchange::Topology& topology,
                                                        std::span<const PendingTransfer> pending,
                                                        std::uint16_t tile_count) const;
};

}  // namespace ipu_codegen::exchange::reuse
