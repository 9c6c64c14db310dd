// Timed SRAM accesses of the transfers placed so far, per tile. The
// placement reads them to keep a send from reading an element while a
// receive writes it on the same tile; they only grow during one
// materialization.
#pragma once

#include <cstdint>
#include <vector>

#include "exchange/model/memory_element.hpp"

namespace ipu_codegen::exchange {

// One timed access of a placed transfer on one tile, over the half-open
// cycle interval [start, end).
struct MemoryAccess {
  std::vector<ExchangeMemoryElement> elements;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const MemoryAccess&, const MemoryAccess&) = default;
};

struct TileMemorySchedule {
  // Per transfer sent by the tile: its source elements (every Repeat
  // iteration), from the sender's payload start to its horizon.
  std::vector<MemoryAccess> sends;
  // Per transfer received by the tile: the elements of the destination span,
  // from the receiver's payload start to its horizon.
  std::vector<MemoryAccess> receives;

  friend bool operator==(const TileMemorySchedule&, const TileMemorySchedule&) = default;
};

}  // namespace ipu_codegen::exchange
