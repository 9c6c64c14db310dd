// The greedy scheduler's general ready queue.
#include "exchange/greedy/general_queue.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "exchange/greedy/group_key.hpp"
#include "exchange/greedy/ready_queue.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {

namespace {

// The scheduler keeps its own compact copy of what a key is made of: per
// transfer its dependency bound and the slots of its tiles' free cycles
// (source and partner on the transmit side, destinations on the receive
// side), two of them in the record itself, so that refreshing a stale head
// of a point-to-point transfer reads one record instead of the pending
// transfer and its destination list.
class TransferScheduler {
public:
  TransferScheduler(const SchedulingProblem& problem, const MaterializedSchedule& schedule)
      : transfers_(problem.transfers),
        table_(problem.table),
        successors_(problem.successors),
        schedule_(schedule),
        remaining_work_(problem.endpoint_work),
        remaining_predecessors_(problem.transfers.size()),
        keys_(problem.transfers.size()),
        group_of_(problem.transfers.size(), kNoGroup) {
    if (problem.predecessors.size() != transfers_.size() || successors_.size() != transfers_.size())
      ipu_exchange::fatal_internal_error("scheduling problem size");
    has_multicast_ = std::any_of(transfers_.begin(), transfers_.end(),
                                 [](const PendingTransfer& t) { return t.destinations.size() >= 2; });

    std::vector<std::uint32_t> slots;
    for (std::size_t i = 0; i < transfers_.size(); ++i) {
      const PendingTransfer& t = transfers_[i];
      slots.clear();
      slots.push_back(transmit_slot(t.source));
      if (t.paired) slots.push_back(transmit_slot(*t.paired));
      for (const auto& [tile, address] : t.destinations) slots.push_back(receive_slot(tile));
      KeyTiles& key = keys_[i];
      if (slots.size() > std::numeric_limits<std::uint32_t>::max()) ipu_exchange::fatal_internal_error("transfer tiles");
      key.count = static_cast<std::uint32_t>(slots.size());
      if (slots.size() <= 2) {
        std::ranges::copy(slots, key.slots);
      } else {
        key.far = far_slots_.size();
        far_slots_.insert(far_slots_.end(), slots.begin(), slots.end());
      }
    }

    // Transfers on the same tiles differ only in items and position, so one
    // heads entry per tile set stands for all of them. A group's members
    // never change their keys, so the group is its members sorted best first
    // and a cursor on the next one.
    std::vector<ReadyTransfer> initial;
    for (std::size_t i = 0; i < transfers_.size(); ++i) {
      remaining_predecessors_[i] = problem.predecessors[i].size();
      if (problem.predecessors[i].empty()) initial.push_back(entry(i, 0));
    }
    std::sort(initial.begin(), initial.end(), [this](const ReadyTransfer& a, const ReadyTransfer& b) {
      const int key = compare_group_keys(transfers_[a.index], transfers_[b.index]);
      return key != 0 ? key < 0 : b < a;
    });
    members_ = std::move(initial);
    for (std::size_t k = 0; k < members_.size(); ++k) {
      if (k == 0 || compare_group_keys(transfers_[members_[k - 1].index], transfers_[members_[k].index]) != 0) {
        groups_.push_back(Group{k, k});
        heads_.push(members_[k]);
      }
      groups_.back().end = k + 1;
      group_of_[members_[k].index] = groups_.size() - 1;
    }
  }

  LoweringResult<void> run(const ipu_exchange::Topology& topology, MaterializedSchedule& schedule,
                           std::span<const std::uint32_t> incoming_bases,
                           std::span<const std::uint64_t> receiver_counts, bool incremental_validation,
                           std::stop_token stop) {
    LastPlaced last_placed(schedule.tile_ready.size());
    while (!heads_.empty()) {
      if (stop.stop_requested()) return {};
      refresh_head();
      const ReadyTransfer head = heads_.pop();
      const auto i = static_cast<std::size_t>(head.index);

      if (const std::size_t g = group_of_[i]; g != kNoGroup) {
        Group& group = groups_[g];
        if (group.next == group.end) ipu_exchange::fatal_internal_error("nonempty ready group");
        ++group.next;
        if (group.next != group.end) {
          ReadyTransfer next = members_[group.next];
          next.ready = head.ready;
          heads_.push(next);
        }
      }

      auto placed = schedule.append(topology, table_, incoming_bases, receiver_counts, i, keys_[i].earliest,
                                    incremental_validation, last_placed);
      if (!placed) return std::unexpected(placed.error());
      const std::uint32_t done = *placed;

      if (has_multicast_) {
        const std::uint64_t items = transfers_[i].item_count();
        for (const std::uint32_t slot : slots_of(i)) {
          std::uint64_t& work = tile_work(slot_tile(slot));
          work = work > items ? work - items : 0;
        }
      }

      for (const std::uint32_t s : successors_[i]) {
        if (s >= transfers_.size()) ipu_exchange::fatal_internal_error("successor position");
        keys_[s].earliest = std::max(keys_[s].earliest, done);
        if (--remaining_predecessors_[s] == 0) heads_.push(entry(s, keys_[s].earliest));
      }
    }
    return {};
  }

private:
  static constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();

  struct Group {
    std::size_t next = 0;
    std::size_t end = 0;
  };

  // A slot names one free cycle of `tile_ready`: the tile times two, plus
  // one for the receive side.
  static std::uint32_t transmit_slot(std::uint16_t tile) { return std::uint32_t{tile} * 2; }
  static std::uint32_t receive_slot(std::uint16_t tile) { return std::uint32_t{tile} * 2 + 1; }
  static std::uint16_t slot_tile(std::uint32_t slot) { return static_cast<std::uint16_t>(slot / 2); }

  // The dependency bound (the latest completion of a placed predecessor)
  // and the tile slots of one transfer.
  struct KeyTiles {
    std::uint32_t earliest = 0;
    std::uint32_t slots[2] = {};
    std::uint32_t count = 0;
    // Where the slots of a transfer on more than two tiles start in `far_slots_`.
    std::size_t far = 0;
  };

  std::span<const std::uint32_t> slots_of(std::size_t i) const {
    const KeyTiles& key = keys_[i];
    if (key.count <= 2) return std::span<const std::uint32_t>(key.slots, key.count);
    return std::span<const std::uint32_t>(far_slots_).subspan(key.far, key.count);
  }

  std::uint64_t& tile_work(std::uint16_t tile) {
    if (tile >= remaining_work_.size()) ipu_exchange::fatal_internal_error("schedule tile");
    return remaining_work_[tile];
  }

  std::uint32_t free_cycle(std::uint32_t slot) const {
    const std::uint16_t tile = slot_tile(slot);
    if (tile >= schedule_.tile_ready.size()) ipu_exchange::fatal_internal_error("schedule tile");
    const TileReady& ready = schedule_.tile_ready[tile];
    return (slot & 1) != 0 ? ready.receive_free : ready.send_free;
  }

  std::uint64_t work_of(std::size_t i) {
    std::uint64_t sum = 0;
    for (const std::uint32_t slot : slots_of(i)) sum += tile_work(slot_tile(slot));
    return sum;
  }

  ReadyTransfer entry(std::size_t i, std::uint32_t ready) {
    const PendingTransfer& t = transfers_[i];
    return ReadyTransfer{
        .work = work_of(i),
        .destination_count = t.destinations.size(),
        .index = i,
        .ready = ready,
        .items = t.item_count(),
        .source = t.source,
    };
  }

  // Without a multicast the remaining work never changes, so a stored work
  // key stays current. One pass over the slots gives both keys.
  void rekey(ReadyTransfer& entry) {
    const auto i = static_cast<std::size_t>(entry.index);
    std::uint32_t ready = keys_[i].earliest;
    if (!has_multicast_) {
      for (const std::uint32_t slot : slots_of(i)) ready = std::max(ready, free_cycle(slot));
      entry.ready = ready;
      return;
    }
    std::uint64_t work = 0;
    for (const std::uint32_t slot : slots_of(i)) {
      ready = std::max(ready, free_cycle(slot));
      work += tile_work(slot_tile(slot));
    }
    entry.ready = ready;
    entry.work = work;
  }

  void refresh_head() {
    std::uint64_t stale = 0;
    for (;;) {
      ReadyTransfer fresh = heads_.top();
      const ReadyTransfer stored = fresh;
      rekey(fresh);
      if (fresh.ready == stored.ready && fresh.work == stored.work) return;
      ++stale;
      if (ready_queue_needs_rebuild(stale, heads_.size())) {
        heads_.rebuild([this](ReadyTransfer& e) { rekey(e); });
      } else {
        if (heads_.size() > 1) __builtin_prefetch(&keys_[heads_.runner_up().index]);
        heads_.replace_top(fresh);
      }
    }
  }

  std::span<const PendingTransfer> transfers_;
  const TransferTable& table_;
  const TransferLists& successors_;
  const MaterializedSchedule& schedule_;
  std::vector<std::uint64_t> remaining_work_;
  std::vector<std::size_t> remaining_predecessors_;
  std::vector<KeyTiles> keys_;
  std::vector<std::uint32_t> far_slots_;
  ReadyQueue heads_;
  std::vector<ReadyTransfer> members_;
  std::vector<Group> groups_;
  std::vector<std::size_t> group_of_;
  bool has_multicast_ = false;
};

}  // namespace

LoweringResult<void> run_general_queue(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                       MaterializedSchedule& schedule, std::span<const std::uint32_t> incoming_bases,
                                       std::span<const std::uint64_t> receiver_counts, bool incremental_validation,
                                       std::stop_token stop) {
  TransferScheduler scheduler(problem, schedule);
  return scheduler.run(topology, schedule, incoming_bases, receiver_counts, incremental_validation, std::move(stop));
}

}  // namespace ipu_codegen::exchange
