// Checkpoint: the encoder's state after one emitted group of receive
// controls or one sender message. A later encoding of a grown schedule
// resumes from the last checkpoint that the change left intact, reusing every
// word before it.
#pragma once

#include <cstdint>

namespace ipu_exchange::encoding {

struct Checkpoint {
  // The group was a simultaneous pair encoded as one SENDPICP.
  bool pair = false;
  // The cycle bound that limited the group: the next group's cycle - 1, or
  // the run's target. Read back only for pairs, whose length it decided.
  std::uint32_t bound = 0;
  // Index of the sender row that comes next.
  std::uint64_t sender_index = 0;
  // Index of the next receive event.
  std::uint64_t event_index = 0;
  // Words emitted so far.
  std::uint64_t word_len = 0;
  // Current cycle after the group.
  std::uint32_t cycle = 0;
  // SENDPICP pairs emitted so far: where none follow, the parity of the word
  // count no longer matters.
  std::uint32_t pairs = 0;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Moves checkpoints taken over from another encoding to this one's
// positions: the counts grow by these amounts (modulo their width, so a
// count may also shrink). Shifts add up when taken over again.
struct CheckpointShift {
  std::uint64_t sender_index = 0;
  std::uint64_t event_index = 0;
  std::uint64_t word_len = 0;
  std::uint32_t pairs = 0;

  Checkpoint operator()(Checkpoint c) const {
    c.sender_index += sender_index;
    c.event_index += event_index;
    c.word_len += word_len;
    c.pairs += pairs;
    return c;
  }
  CheckpointShift then(const CheckpointShift& next) const {
    return {sender_index + next.sender_index, event_index + next.event_index, word_len + next.word_len,
            pairs + next.pairs};
  }
};

}  // namespace ipu_exchange::encoding
