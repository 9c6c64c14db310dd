// ReadyTransfer: one candidate of the greedy scheduler, keyed so that the
// greatest entry is the next transfer to place: the earliest ready cycle,
// then the busiest endpoints, the wider multicast, the longer payload, the
// lower source tile and finally the earlier transfer. The last key is
// unique, so the order is total and any correct priority queue yields the
// same sequence.
#pragma once

#include <compare>
#include <cstdint>

namespace ipu_codegen::exchange {

struct ReadyTransfer {
  // Remaining endpoint work over the transfer's tiles when the key was made.
  std::uint64_t work = 0;
  std::uint64_t destination_count = 0;
  // Position in the pending list.
  std::uint64_t index = 0;
  // The cycle before which the transfer cannot start, when the key was made.
  std::uint32_t ready = 0;
  std::uint32_t items = 0;
  std::uint16_t source = 0;

  // Greater means placed first.
  friend constexpr std::strong_ordering operator<=>(const ReadyTransfer& a, const ReadyTransfer& b) {
    if (a.ready != b.ready) return b.ready <=> a.ready;
    if (a.work != b.work) return a.work <=> b.work;
    if (a.destination_count != b.destination_count) return a.destination_count <=> b.destination_count;
    if (a.items != b.items) return a.items <=> b.items;
    if (a.source != b.source) return b.source <=> a.source;
    return b.index <=> a.index;
  }
  friend constexpr bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
};

}  // namespace ipu_codegen::exchange
