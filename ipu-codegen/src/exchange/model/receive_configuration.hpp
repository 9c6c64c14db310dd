// How each tile of a phase receives: the number of destination entries that
// name it and, for a tile whose only incoming entry is a point-to-point
// transfer, the base address of that buffer. Computed once per pending list
// and only read afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "exchange/support/lowering_error.hpp"
#include "exchange/model/pending_transfer.hpp"

namespace ipu_codegen::exchange {

struct ReceiveConfiguration {
  // Per tile: destination entries of all pending transfers naming the tile.
  std::vector<std::uint64_t> receiver_counts;
  // Per tile: the destination address when the tile's only incoming entry
  // belongs to a transfer with exactly one destination; 0 otherwise.
  std::vector<std::uint32_t> incoming_bases;

  friend bool operator==(const ReceiveConfiguration&, const ReceiveConfiguration&) = default;
};

// InvalidDestination for a destination tile not below `tile_count`.
LoweringResult<ReceiveConfiguration> receive_configuration(std::span<const PendingTransfer> pending,
                                                           std::uint16_t tile_count);

}  // namespace ipu_codegen::exchange
