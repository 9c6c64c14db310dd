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

struct EncodedSchedule {
  Chunks<Checkpoint> checkpoints;
  Chunks<std::uint32_t> words;

  // The program as one contiguous list of words.
  std::vector<std::uint32_t> flatten_words() const { return words.to_vector(); }
};

}  // namespace ipu_exchange::encoding
