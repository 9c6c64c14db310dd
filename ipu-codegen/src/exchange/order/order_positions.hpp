// Where each transfer stands in a current order. Both order proposals keep
// close to the order of the schedule they improve, so they rank transfers
// by this position first.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace ipu_codegen::exchange::order {

// A transfer the current order does not contain.
inline constexpr std::uint64_t absent_position = std::numeric_limits<std::uint64_t>::max();

// Per transfer of a list of `transfer_count`, its index in `order` (the first
// one should it occur twice); entries outside the list are ignored.
inline std::vector<std::uint64_t> order_positions(std::span<const std::uint32_t> order, std::size_t transfer_count) {
  std::vector<std::uint64_t> position(transfer_count, absent_position);
  for (std::size_t index = 0; index < order.size(); ++index) {
    const std::uint32_t transfer = order[index];
    if (transfer < transfer_count && position[transfer] == absent_position) position[transfer] = index;
  }
  return position;
}

}  // namespace ipu_codegen::exchange::order
