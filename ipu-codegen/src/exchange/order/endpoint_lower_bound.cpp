// Send and receive work are kept apart: a tile's transmit and receive sides
// work in parallel, so only the larger of the two limits the phase.
#include "exchange/order/endpoint_lower_bound.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange::order {

std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> pending, std::uint16_t tile_count) {
  std::vector<std::uint64_t> send(tile_count, 0);
  std::vector<std::uint64_t> receive(tile_count, 0);
  const auto charge = [&](std::vector<std::uint64_t>& table, std::uint16_t tile, std::uint64_t work) {
    if (tile >= table.size()) ipu_exchange::fatal_internal_error("endpoint tile");
    table[tile] += work;
  };
  for (const PendingTransfer& transfer : pending) {
    const std::uint64_t work = transfer.item_count();
    charge(send, transfer.source, work);
    if (transfer.paired) charge(send, *transfer.paired, work);
    for (const auto& destination : transfer.destinations) charge(receive, destination.first, work);
  }
  std::uint64_t bound = 0;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) bound = std::max({bound, send[tile], receive[tile]});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace ipu_codegen::exchange::order
