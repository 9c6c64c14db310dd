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

// The transfers that occupy the same tiles (source, partner, destination
// tiles). They share their clock and load, so one queue entry per group
// stands for all of its ready members. The members by destination (tile,
// address), in ascending transfer order, are kept by the run for all groups
// at once.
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

// A complete order respecting every dependency of `problem`, or
// `current_order` unchanged when the simulated clock would leave the 32-bit
// range. `in_window` flags the transfers of the neighbourhood to favour.
std::vector<std::uint32_t> repair_order(const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
                                        const std::vector<bool>& in_window);

}  // namespace ipu_codegen::exchange::order
