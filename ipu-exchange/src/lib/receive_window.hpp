// Records that carry a receive from the row-timing reading into a tile's
// schedule: the window of a receiver row placed at a phase offset, and the
// summary of a tile's latest receive that the next receive continues from.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/receive_event.hpp"

namespace ipu_exchange {

// Summary of the latest receive appended to a tile.
struct ReceiveContinuation {
  bool paired_start_seen = false;
  // Low 18 bits of the paired-format start value (the direction code).
  std::uint32_t paired_value = 0;
  bool paired_end_seen = false;
  std::uint32_t paired_end_cycle = 0;
  bool address_known = false;
  // Byte address just after the received data.
  std::uint32_t next_address = 0;
  std::uint32_t source_end = 0;
  std::uint32_t payload_end = 0;
  bool paired = false;

  friend bool operator==(const ReceiveContinuation&, const ReceiveContinuation&) = default;
};

// A receiver row placed at a phase offset.
struct ScheduledReceiverWindow {
  // The row's events at phase cycles, filtered and sorted by cycle.
  std::vector<ReceiveEvent> events;
  std::optional<std::uint32_t> pointer_address;
  // Cycle of the source control, or of the paired-format start without one.
  std::uint32_t source_start = 0;
  std::uint32_t source_end = 0;
  // Cycle of the pointer control.
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t horizon = 0;
  bool continues_paired = false;

  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};

}  // namespace ipu_exchange
