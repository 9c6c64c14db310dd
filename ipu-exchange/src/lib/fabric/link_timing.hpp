// The fabric's timing term between two physical tiles. Rows are timed so
// that an item sent at cycle x reaches the target's receive multiplexer at
// cycle x + time_to_mux(source, target); the term is an offset and is often
// negative. Over all pairs of distinct C600 tiles it lies in -78..112.
//
// Worked example: from 0 to 2 (same column and row, target in the pair
// lane) the side term is 1 and the column offset 2, so the term is
// 3 + 1 + 2 - 34 = -28.
#pragma once

#include <cstdint>

#include "lib/fabric/topology.hpp"

namespace ipu_exchange {

constexpr std::int32_t time_to_mux(std::uint32_t source, std::uint32_t target) {
  using namespace physical;
  const std::int32_t source_row = row(source) % 8;
  const std::int32_t side = half(source) != half(target) ? 16 - source_row : source_row + 1;
  const std::int32_t f = column_offset(source, target);
  return 8 * half(source) + 3 - row(target) + 4 * mirrored_row(source) - 4 * mirrored_row(target) + side +
         2 * (column(source) - column(target)) + (f < 0 ? -f : f) - 34;
}

}  // namespace ipu_exchange
