// SchedulingProblem: the dependency graph that memory hazards impose on a
// phase's pending list, and the total work of each tile's exchange port.
// Every edge points from an earlier to a later position of the list, so the
// list order itself is a valid topological order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "exchange/model/pending_transfer.hpp"

namespace ipu_codegen::exchange {

struct SchedulingProblem {
  // Per transfer: earlier transfers that must be placed first, ascending.
  std::vector<std::vector<std::uint32_t>> predecessors;
  // Per transfer: later transfers that depend on it, ascending.
  std::vector<std::vector<std::uint32_t>> successors;
  // Per tile: sum of item_count over every occurrence of the tile in tiles().
  std::vector<std::uint64_t> endpoint_work;
  // The pending list, borrowed: it must outlive the problem.
  std::span<const PendingTransfer> transfers;
  std::uint16_t tile_count = 0;

  SchedulingProblem() = default;
  SchedulingProblem(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);
};

}  // namespace ipu_codegen::exchange
