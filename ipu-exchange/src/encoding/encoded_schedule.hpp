// EncodedSchedule: one tile's encoded exchange program together with the
// checkpoints recorded while encoding it. Immutable once built and shared by
// reference counting between copies of a tile schedule and the later
// encodings that reuse it as a prefix.
#pragma once

#include <cstdint>
#include <vector>

#include "encoding/checkpoint.hpp"
#include "encoding/chunks.hpp"

namespace ipu_exchange::encoding {

using CheckpointList = Chunks<Checkpoint, CheckpointShift>;

struct EncodedSchedule {
  CheckpointList checkpoints;
  Chunks<std::uint32_t> words;
  // The size of the schedule it encodes, to line a later schedule that
  // shares its end up with it.
  std::uint64_t sender_count = 0;
  std::uint64_t event_count = 0;
  std::uint32_t horizon = 0;

  // The program as one contiguous list of words.
  std::vector<std::uint32_t> flatten_words() const { return words.to_vector(); }
};

}  // namespace ipu_exchange::encoding
