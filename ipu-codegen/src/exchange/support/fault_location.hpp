// Where a fault of the lowering library lies. The library's error values
// carry no place, so the place travels beside them: the functions that can
// name one fill this record, and only on their error path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ipu_codegen::exchange {

struct FaultLocation {
  std::optional<std::size_t> phase_position;  // the phase's position in the snapshot
  std::optional<std::size_t> transfer;        // the transfer's number in its phase
  std::optional<std::uint16_t> tile;          // the tile the fault names

  static FaultLocation at(std::size_t transfer, std::uint16_t tile) {
    FaultLocation where;
    where.transfer = transfer;
    where.tile = tile;
    return where;
  }
};

}  // namespace ipu_codegen::exchange
