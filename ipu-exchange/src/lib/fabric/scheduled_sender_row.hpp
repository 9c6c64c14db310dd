// ScheduledSenderRow: one outgoing message placed in a tile's timeline, the
// assembled sender row with the cycles its payload occupies. The tile
// program schedule holds these, the encoder turns them into send words and
// the program check compares the decoded sends against them.
#pragma once

#include <cstdint>

#include "lib/fabric/instruction.hpp"

namespace ipu_exchange {

struct ScheduledSenderRow {
  // The sender row as assembled, send control and source address patched.
  Row row{};
  // Cycle at which the first send word starts.
  std::uint32_t payload_start = 0;
  // Cycle at which the last send word ends.
  std::uint32_t payload_end = 0;

  friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

}  // namespace ipu_exchange
