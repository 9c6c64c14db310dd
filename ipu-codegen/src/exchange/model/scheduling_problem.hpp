// SchedulingProblem: the dependency graph that memory hazards impose on a
// phase's pending list, and the total work of each tile's exchange port
// and of its receiving side.
// Every edge points from an earlier to a later position of the list, so the
// list order itself is a valid topological order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "exchange/model/pending_transfer.hpp"
#include "exchange/model/transfer_table.hpp"

namespace ipu_codegen::exchange {

// One list of transfer positions per transfer, all stored back to back: two
// allocations for the whole graph instead of one per transfer.
class TransferLists {
public:
  TransferLists() = default;
  // The lists of `owners` transfers from packed edges (earlier << 32 |
  // later) sorted ascending: each later transfer's earlier ones when
  // `of_later`, else each earlier transfer's later ones; ascending either way.
  TransferLists(std::size_t owners, std::span<const std::uint64_t> edges, bool of_later);

  std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint32_t> operator[](std::size_t i) const {
    return std::span<const std::uint32_t>(members_).subspan(starts_[i], starts_[i + 1] - starts_[i]);
  }
  void prefetch(std::size_t i) const { __builtin_prefetch(starts_.data() + i); }

private:
  std::vector<std::size_t> starts_;
  std::vector<std::uint32_t> members_;
};

struct SchedulingProblem {
  // Per transfer: earlier transfers that must be placed first, ascending.
  TransferLists predecessors;
  // Per transfer: later transfers that depend on it, ascending.
  TransferLists successors;
  // Per tile: sum of item_count over every occurrence of the tile in tiles().
  std::vector<std::uint64_t> endpoint_work;
  // Per tile: sum of item_count over the transfers it receives.
  std::vector<std::uint64_t> receive_work;
  // The pending list, borrowed: it must outlive the problem. The ready
  // queues, the order search and the checker read it; it alone keeps every
  // source address (a Repeat list's hazards and its check need them all).
  std::span<const PendingTransfer> transfers;
  // The same list packed for the placement loops, one cache line per
  // transfer, with the per-tile role counts that size a materialization.
  // Placement reads each record per order tried, so it pays to keep both.
  TransferTable table;
  std::uint16_t tile_count = 0;

  SchedulingProblem() = default;
  SchedulingProblem(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);
};

}  // namespace ipu_codegen::exchange
