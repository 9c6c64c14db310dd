// Timed SRAM accesses of the transfers placed so far, per tile. The
// placement reads them to keep a send from reading an element while a
// receive writes it on the same tile; they only grow during one
// materialization.
#pragma once

#include <algorithm>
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
  // The latest end among the first k + 1 sends (receives), for every k, so
  // that a search for the accesses still running at some cycle can stop at
  // the first entry from the back whose reach is not past that cycle. Kept
  // by `record_send` and `record_receive`; a list grown otherwise has no
  // reach and is searched whole.
  std::vector<std::uint32_t> send_reach;
  std::vector<std::uint32_t> receive_reach;

  void record_send(MemoryAccess access) { record(sends, send_reach, std::move(access)); }
  void record_receive(MemoryAccess access) { record(receives, receive_reach, std::move(access)); }

private:
  static void record(std::vector<MemoryAccess>& list, std::vector<std::uint32_t>& reach, MemoryAccess access) {
    if (reach.size() == list.size())
      reach.push_back(reach.empty() ? access.end : std::max(reach.back(), access.end));
    list.push_back(std::move(access));
  }

public:

  friend bool operator==(const TileMemorySchedule&, const TileMemorySchedule&) = default;
};

}  // namespace ipu_codegen::exchange
