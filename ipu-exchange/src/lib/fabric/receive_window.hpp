// Records that carry a row's timing into a tile's schedule: the reading of
// sender and receiver rows, the window of a receiver row placed at a phase
// offset, and the summary of a tile's latest receive that the next receive
// continues from.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/fabric/receive_event.hpp"

namespace ipu_exchange {

// Cycles of a sender row's payload and of its Return.
struct SenderRowTiming {
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t horizon = 0;
  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

// The reading of one receiver row: its controls in row order, each at the
// cycle it takes effect, and the cycles of its distinguished controls.
struct ReceiveRowTiming {
  std::vector<ReceiveEvent> events;
  std::optional<std::uint32_t> teardown;
  std::optional<std::uint32_t> source;
  std::optional<std::uint32_t> paired_start;
  std::optional<std::uint32_t> paired_end;
  std::optional<std::uint32_t> pointer;
  // Pointer value x 4 (a 20-bit byte address), present with `pointer`.
  std::optional<std::uint32_t> pointer_address;
  std::uint32_t horizon = 0;
  bool paired = false;
  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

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
