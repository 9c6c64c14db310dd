// The greedy scheduler's max-priority queue of ready transfers. Keys go
// stale as tiles become busy; the scheduler refreshes only the head, and
// rebuilds the whole queue when too many heads in one pop turned out stale
// (from 128 entries on, once stale * floor(log2 size) >= size), so that the
// linear rebuild pays for itself against the logarithmic head updates.
#pragma once

#include <algorithm>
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

// A four-way max-heap of entries under their total order `<`: ReadyTransfer
// or one of the entries of ready_keys.hpp. Four children share one or two cache lines, so a
// sinking head, the common operation, touches half as many levels of a large
// queue as a binary heap would.
template <class Entry>
class BasicReadyQueue {
public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  const Entry& top() const {
    if (entries_.empty()) ipu_exchange::fatal_internal_error("ready head");
    return entries_.front();
  }

  // The greatest entry below the head: the head after a pop, or after a
  // replace_top that sinks the head. Needs two entries.
  const Entry& runner_up() const {
    if (entries_.size() < 2) ipu_exchange::fatal_internal_error("ready runner-up");
    const std::size_t last = std::min<std::size_t>(1 + kArity, entries_.size());
    std::size_t best = 1;
    for (std::size_t child = 2; child < last; ++child)
      if (entries_[best] < entries_[child]) best = child;
    return entries_[best];
  }

  void push(const Entry& entry) {
    entries_.push_back(entry);
    sift_up(entries_.size() - 1);
  }

  Entry pop() {
    if (entries_.empty()) ipu_exchange::fatal_internal_error("ready head");
    const Entry entry = entries_.front();
    const Entry last = entries_.back();
    entries_.pop_back();
    if (!entries_.empty()) sift_down_from_leaf(last);
    return entry;
  }

  // Gives the head a new key and lets it sink below its betters.
  void replace_top(const Entry& entry) {
    if (entries_.empty()) ipu_exchange::fatal_internal_error("ready head");
    sift_down_from_leaf(entry);
  }

  // Rekeys every entry with `rekey(entry)` and restores the heap.
  template <class F>
  void rebuild(F&& rekey) {
    for (Entry& entry : entries_) rekey(entry);
    if (entries_.size() < 2) return;
    for (std::size_t at = (entries_.size() - 2) / kArity + 1; at-- > 0;) sift_down(at, entries_[at]);
  }

private:
  static constexpr std::size_t kArity = 4;

  // Children of entry k are 4k + 1 to 4k + 4. Both sifts move a hole
  // instead of swapping, and write `entry` once where it settles.
  void sift_up(std::size_t at) {
    const Entry entry = entries_[at];
    while (at > 0) {
      const std::size_t parent = (at - 1) / kArity;
      if (!(entries_[parent] < entry)) break;
      entries_[at] = entries_[parent];
      at = parent;
    }
    entries_[at] = entry;
  }

  void sift_down(std::size_t at, const Entry entry) {
    const std::size_t n = entries_.size();
    for (;;) {
      const std::size_t first = kArity * at + 1;
      if (first >= n) break;
      std::size_t best = first;
      if (first + kArity <= n) {
        // A tournament of pairs, which compiles to conditional moves for
        // integer keys; like the loop, it keeps the first of equal children.
        const std::size_t left = first + (entries_[first] < entries_[first + 1] ? 1 : 0);
        const std::size_t right = first + 2 + (entries_[first + 2] < entries_[first + 3] ? 1 : 0);
        best = entries_[left] < entries_[right] ? right : left;
      } else {
        for (std::size_t child = first + 1; child < n; ++child)
          if (entries_[best] < entries_[child]) best = child;
      }
      if (!(entry < entries_[best])) break;
      entries_[at] = entries_[best];
      at = best;
    }
    entries_[at] = entry;
  }

  // Sinks `entry` from the head as sift_down(0, entry) does, to the same
  // place: the hole first follows the greater children to a leaf, then
  // `entry` rises from there past the children not above it (on that path
  // children never exceed their parents, so it stops where sift_down would).
  // A refreshed or last entry mostly belongs near the leaves, so this saves
  // the comparison with `entry`, and its unpredictable branch, per level.
  void sift_down_from_leaf(const Entry entry) {
    const std::size_t n = entries_.size();
    std::size_t at = 0;
    for (;;) {
      const std::size_t first = kArity * at + 1;
      std::size_t best = first;
      if (first + kArity <= n) {
        const std::size_t left = first + (entries_[first] < entries_[first + 1] ? 1 : 0);
        const std::size_t right = first + 2 + (entries_[first + 2] < entries_[first + 3] ? 1 : 0);
        best = entries_[left] < entries_[right] ? right : left;
      } else {
        if (first >= n) break;
        for (std::size_t child = first + 1; child < n; ++child)
          if (entries_[best] < entries_[child]) best = child;
      }
      entries_[at] = entries_[best];
      at = best;
    }
    while (at > 0) {
      const std::size_t parent = (at - 1) / kArity;
      if (entry < entries_[parent]) break;
      entries_[at] = entries_[parent];
      at = parent;
    }
    entries_[at] = entry;
  }

  std::vector<Entry> entries_;
};

using ReadyQueue = BasicReadyQueue<ReadyTransfer>;

}  // namespace ipu_codegen::exchange
