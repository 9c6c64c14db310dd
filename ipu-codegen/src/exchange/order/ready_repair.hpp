// The ready repair: a new complete transfer order built by simulated list
// scheduling. Ready transfers (all predecessors placed) compete by a key
// that keeps each transfer within a bucket of about the square root of the
// transfer count around its current position and, inside a bucket, prefers
// the transfer that can start earliest on a simple per-tile clock, that
// continues a receive buffer where the tile's last receive ended, that lies
// in the caller's neighbourhood and whose tiles carry the most work left.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "exchange/model/scheduling_problem.hpp"

namespace ipu_codegen::exchange::order {

// The priority of one ready transfer; a greater key is placed first.
struct RepairReady {
  std::uint64_t bucket = 0;         // current position / bucket size; smaller wins
  std::uint32_t ready_cycle = 0;    // when all its tiles are free; smaller wins
  std::uint64_t continuing = 0;     // destinations continuing their tile's last receive; more wins
  bool in_window = false;           // in the caller's neighbourhood; true wins
  std::uint64_t endpoint_load = 0;  // work left on its tiles; more wins
  std::uint64_t position = 0;       // index in the current order; smaller wins
  std::uint64_t transfer = 0;       // position in the pending list; smaller wins

  // Inline: the queues compare keys far more often than anything else.
  friend std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b) {
    // Fields where the smaller value wins compare the other way round.
    if (a.bucket != b.bucket) return b.bucket <=> a.bucket;
    if (a.ready_cycle != b.ready_cycle) return b.ready_cycle <=> a.ready_cycle;
    if (a.continuing != b.continuing) return a.continuing <=> b.continuing;
    if (a.in_window != b.in_window) return a.in_window <=> b.in_window;
    if (a.endpoint_load != b.endpoint_load) return a.endpoint_load <=> b.endpoint_load;
    if (a.position != b.position) return b.position <=> a.position;
    return b.transfer <=> a.transfer;
  }
  friend bool operator==(const RepairReady&, const RepairReady&) = default;
};

// The state of one repair run; defined where the run lives.
class RepairState;

// What every repair of one phase shares, as it depends on the transfers
// alone: each transfer's group (see RepairGroup), where each group's members
// start in a list of them all, and the members by destination (tile,
// address) per group, in ascending transfer order. Immutable once built, so
// repairs on different threads may share it.
class RepairIndex {
 public:
  explicit RepairIndex(const TransferTable& transfers);

  std::uint32_t group_count() const { return group_count_; }
  std::uint32_t group_of(std::uint32_t t) const { return group_of_[t]; }
  // Group g's members occupy [member_start(g), member_start(g + 1)).
  std::size_t member_start(std::uint32_t g) const { return member_start_[g]; }
  // Members of `group` with destination (tile, address), ascending.
  std::span<const std::uint32_t> members_at(std::uint32_t group, std::uint16_t tile, std::uint32_t address) const;

 private:
  std::uint32_t group_count_ = 0;
  std::vector<std::uint32_t> group_of_;
  std::vector<std::size_t> member_start_;
  // Per group, the start of its destinations in the two tables below, which
  // hold them by (tile, address, transfer): the destination as one key and
  // the transfer.
  std::vector<std::size_t> destination_start_;
  std::vector<std::uint64_t> destination_keys_;
  std::vector<std::uint32_t> destination_members_;
};

// The transfers on the same tiles (see SameTiles), the destinations taken
// as a set. They share their clock and load, so one queue entry per group
// stands for all of its ready members. The members by destination (tile,
// address), in ascending transfer order, are kept by the RepairIndex for
// all groups at once.
struct RepairGroup {
  // Static keys (no cycle, continuation or load) of the ready members as a
  // max-heap. A placed member stays until it reaches the top, where it is
  // dropped at once, so the top is always a ready, unplaced member. The heap
  // lives in `slots`, one per member of the group, lent by the run.
  std::span<RepairReady> slots;
  std::span<RepairReady> ready;
  // The group's number in the run.
  std::uint32_t index = 0;

  // The greatest full key among the ready members, or nothing when none is
  // ready: the best static member, or a member of its bucket that continues
  // a receive buffer and beats it.
  std::optional<RepairReady> best(const RepairState& state) const;

  void push(const RepairReady& key) {
    slots[ready.size()] = key;
    ready = slots.first(ready.size() + 1);
    std::ranges::push_heap(ready);
  }
  void pop() {
    std::ranges::pop_heap(ready);
    ready = ready.first(ready.size() - 1);
  }
};

// Takes a repaired order as it is built, one transfer at a time, so that
// it can be used before the repair ends. Returning false stops the repair.
class RepairSink {
 public:
  virtual bool placed(std::uint32_t transfer) = 0;

 protected:
  ~RepairSink() = default;
};

// A complete order respecting every dependency of `problem`, or
// `current_order` unchanged when the simulated clock would leave the 32-bit
// range. `in_window` flags the transfers of the neighbourhood to favour.
// `index` must be built from `problem.table`. A `sink` sees each transfer
// of the order as it is placed; when it stops the repair, or the clock
// leaves the range after it saw a part, the result is `current_order`.
std::vector<std::uint32_t> repair_order(const SchedulingProblem& problem, const RepairIndex& index,
                                        std::span<const std::uint32_t> current_order,
                                        const std::vector<bool>& in_window, RepairSink* sink = nullptr);
// The same with an index of its own, for a single repair.
std::vector<std::uint32_t> repair_order(const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
                                        const std::vector<bool>& in_window);

}  // namespace ipu_codegen::exchange::order
