// The memory-hazard rule of a placement: a candidate offset is delayed until
// the transfer's send no longer reads an element that a placed receive
// writes on the source tile, and none of its receives writes an element that
// a placed send reads on the destination tile, at overlapping cycles.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "exchange/support/lowering_error.hpp"
#include "exchange/model/memory_element.hpp"
#include "exchange/materialize/tile_memory_schedule.hpp"

namespace ipu_codegen::exchange {

// The timed footprint of one candidate placement. Receiver k (counted up to
// the shortest of `destinations`, `receiver_starts` and `receiver_ends`)
// writes the span of destination k during [receiver_starts[k],
// receiver_ends[k]); the source tile reads `source_elements` during
// [sender_start, sender_end).
struct CandidateMemoryAccess {
  std::uint32_t sender_start = 0;
  std::uint32_t sender_end = 0;
  std::span<const std::uint32_t> receiver_starts;
  std::span<const std::uint32_t> receiver_ends;
  std::uint16_t source = 0;
  // Sorted ascending, no duplicates.
  std::span<const ExchangeMemoryElement> source_elements;
  std::span<const std::pair<std::uint16_t, std::uint32_t>> destinations;
  std::uint32_t words = 0;
};

// The access that pushed a candidate furthest: on the source tile (a placed
// receive into a source buffer) or on a destination tile (a placed send from
// the receive span), with the end of that access.
struct MemoryConflict {
  std::uint16_t tile = 0;
  std::uint32_t access_end = 0;
  bool on_source = false;
};

// `candidate` delayed by the largest overlap with a conflicting access of
// `tile_memory` (indexed by tile), or `candidate` itself without a conflict.
// Overflow when the delayed offset passes 32 bits.
LoweringResult<std::uint32_t> memory_safe_transfer_offset(std::uint32_t candidate,
                                                          const CandidateMemoryAccess& access,
                                                          std::span<const TileMemorySchedule> tile_memory,
                                                          MemoryConflict* conflict = nullptr);

}  // namespace ipu_codegen::exchange
