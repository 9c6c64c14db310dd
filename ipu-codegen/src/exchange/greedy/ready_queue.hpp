// The greedy scheduler's max-priority queue of ready transfers. Keys go
// stale as tiles become busy; the scheduler refreshes only the head, and
// rebuilds the whole queue when too many heads in one pop turned out stale
// (from 128 entries on, once stale * floor(log2 size) >= size), so that the
// linear rebuild pays for itself against the logarithmic head updates.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "exchange/greedy/ready_transfer.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {

// Whether `stale` heads met in one pop of a queue of `size` entries call for
// a full rebuild.
constexpr bool ready_queue_needs_rebuild(std::uint64_t stale, std::uint64_t size) {
  if (size < 128) return false;
  const auto log2 = static_cast<std::uint64_t>(std::bit_width(size) - 1);
  return stale * log2 >= size;
}

// A binary max-heap of ReadyTransfer under its total order.
class ReadyQueue {
public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  const ReadyTransfer& top() const {
    if (entries_.empty()) ipu_exchange::fatal_internal_error("ready head");
    return entries_.front();
  }

  void push(const ReadyTransfer& entry) {
    entries_.push_back(entry);
    sift_up(entries_.size() - 1);
  }

  ReadyTransfer pop() {
    if (entries_.empty()) ipu_exchange::fatal_internal_error("ready head");
    const ReadyTransfer entry = entries_.front();
    entries_.front() = entries_.back();
    entries_.pop_back();
    if (!entries_.empty()) sift_down(0);
    return entry;
  }

  // Gives the head a new key and lets it sink below its betters.
  void replace_top(const ReadyTransfer& entry) {
    if (entries_.empty()) ipu_exchange::fatal_internal_error("ready head");
    entries_.front() = entry;
    sift_down(0);
  }

  // Rekeys every entry with `rekey(entry)` and restores the heap.
  template <class F>
  void rebuild(F&& rekey) {
    for (ReadyTransfer& entry : entries_) rekey(entry);
    for (std::size_t at = entries_.size() / 2; at-- > 0;) sift_down(at);
  }

private:
  // Children of entry k are 2k + 1 and 2k + 2.
  void sift_up(std::size_t at) {
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (!(entries_[parent] < entries_[at])) return;
      std::swap(entries_[parent], entries_[at]);
      at = parent;
    }
  }

  void sift_down(std::size_t at) {
    const std::size_t n = entries_.size();
    for (;;) {
      std::size_t best = at;
      const std::size_t left = 2 * at + 1;
      const std::size_t right = left + 1;
      if (left < n && entries_[best] < entries_[left]) best = left;
      if (right < n && entries_[best] < entries_[right]) best = right;
      if (best == at) return;
      std::swap(entries_[at], entries_[best]);
      at = best;
    }
  }

  std::vector<ReadyTransfer> entries_;
};

}  // namespace ipu_codegen::exchange
