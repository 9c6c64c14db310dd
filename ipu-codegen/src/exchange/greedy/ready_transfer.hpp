// The greedy scheduler's priority chain and ReadyTransfer, one candidate
// keyed in full. The chain is written once, in compare_priority; the packed
// queue entries (ready_keys.hpp) keep its first keys and replace the rest by
// a rank, the position in the order that the rest of the chain gives.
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

  friend constexpr bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
};

// The keys of the chain, most significant first. A key decides only when
// every key before it ties; the last is unique, so the order is total and
// any correct priority queue yields the same sequence.
enum class PriorityKey {
  Ready,         // the earlier ready cycle
  Work,          // the busier endpoints (remaining work over the tiles)
  Destinations,  // the wider multicast
  Items,         // the longer payload
  Source,        // the lower source tile
  Position,      // the earlier transfer
};

// The chain from key `kFrom` on; greater means placed first.
template <PriorityKey kFrom = PriorityKey::Ready>
constexpr std::strong_ordering compare_priority(const ReadyTransfer& a, const ReadyTransfer& b) {
  using enum PriorityKey;
  if constexpr (kFrom <= Ready)
    if (a.ready != b.ready) return b.ready <=> a.ready;
  if constexpr (kFrom <= Work)
    if (a.work != b.work) return a.work <=> b.work;
  if constexpr (kFrom <= Destinations)
    if (a.destination_count != b.destination_count) return a.destination_count <=> b.destination_count;
  if constexpr (kFrom <= Items)
    if (a.items != b.items) return a.items <=> b.items;
  if constexpr (kFrom <= Source)
    if (a.source != b.source) return b.source <=> a.source;
  return b.index <=> a.index;
}

constexpr std::strong_ordering operator<=>(const ReadyTransfer& a, const ReadyTransfer& b) {
  return compare_priority(a, b);
}

}  // namespace ipu_codegen::exchange
