// The greedy list scheduler: a priority queue of ready transfers whose head is
// refreshed lazily, in a general form and two packed ones (phases with and
// without a multicast), and the retry with incremental alignment validation.
#include "exchange/greedy/greedy_scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "exchange/greedy/ready_queue.hpp"
#include "lib/support/event.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {

namespace {

constexpr std::string_view kTarget = "ipu_codegen::exchange";

// Orders group keys: source, then partner (none first), then the
// destination tiles in list order.
int compare_group_keys(const PendingTransfer& a, const PendingTransfer& b) {
  if (a.source != b.source) return a.source < b.source ? -1 : 1;
  if (a.paired != b.paired) return a.paired < b.paired ? -1 : 1;
  const std::size_t n = std::min(a.destinations.size(), b.destinations.size());
  for (std::size_t k = 0; k < n; ++k)
    if (a.destinations[k].first != b.destinations[k].first)
      return a.destinations[k].first < b.destinations[k].first ? -1 : 1;
  if (a.destinations.size() != b.destinations.size()) return a.destinations.size() < b.destinations.size() ? -1 : 1;
  return 0;
}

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
                           std::span<const std::uint64_t> receiver_counts, bool incremental_validation) {
    LastPlaced last_placed(schedule.tile_ready.size());
    while (!heads_.empty()) {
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

      auto placed = schedule.append(topology, transfers_, incoming_bases, receiver_counts, i, keys_[i].earliest,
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
  const std::vector<std::vector<std::uint32_t>>& successors_;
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

// Phases without a multicast. Nothing consumes remaining work there, so
// every key after the ready cycle is fixed from the start: they collapse into
// one rank per transfer (0 is placed first), and a queue entry is the 64-bit
// key (ready, rank), both halves inverted so that the greatest key is the
// next transfer. What a refresh reads, the dependency bound and the up to
// three tiles, is one 16-byte record per rank.
//
// Invariant: entry for entry, the queue holds the keys TransferScheduler
// would hold and meets the same pushes, head refreshes and rebuilds. The
// rank stands for the fixed keys and is unique, so both orders agree on
// every comparison and the placements are the same. Only this lockstep
// makes them so: a transfer placed into a gap moves a tile's free cycle
// earlier, stored keys then err in either direction, and the points where
// heads are refreshed or the queue rebuilt are part of the result.
class RankedScheduler {
public:
  static bool applies(const SchedulingProblem& problem) {
    return problem.transfers.size() < kNone &&
           std::none_of(problem.transfers.begin(), problem.transfers.end(),
                        [](const PendingTransfer& t) { return t.destinations.size() >= 2; });
  }

  RankedScheduler(const SchedulingProblem& problem, const MaterializedSchedule& schedule)
      : successors_(problem.successors), tile_ready_(schedule.tile_ready) {
    const std::span<const PendingTransfer> transfers = problem.transfers;
    const std::size_t n = transfers.size();
    if (problem.predecessors.size() != n || successors_.size() != n)
      ipu_exchange::fatal_internal_error("scheduling problem size");

    // The order of ReadyTransfer at equal ready cycles. Everything is read
    // from the pending list in list order; the ranks then only move the
    // compact records.
    const auto work = [&](std::uint16_t tile) {
      if (tile >= problem.endpoint_work.size()) ipu_exchange::fatal_internal_error("schedule tile");
      return problem.endpoint_work[tile];
    };
    const auto checked = [&](std::uint16_t tile) {
      if (tile >= tile_ready_.size()) ipu_exchange::fatal_internal_error("schedule tile");
      return tile;
    };
    std::vector<ReadyTransfer> by_priority(n);
    std::vector<Ranked> by_index(n);
    for (std::size_t i = 0; i < n; ++i) {
      const PendingTransfer& t = transfers[i];
      std::uint64_t sum = work(t.source);
      if (t.paired) sum += work(*t.paired);
      for (const auto& [tile, address] : t.destinations) sum += work(tile);
      by_priority[i] = ReadyTransfer{
          .work = sum,
          .destination_count = t.destinations.size(),
          .index = i,
          .ready = 0,
          .items = t.item_count(),
          .source = t.source,
      };
      Ranked& ranked = by_index[i];
      ranked.index = static_cast<std::uint32_t>(i);
      ranked.source = checked(t.source);
      if (t.paired) ranked.partner = checked(*t.paired);
      if (!t.destinations.empty()) ranked.destination = checked(t.destinations.front().first);
    }
    std::sort(by_priority.begin(), by_priority.end(), std::greater<>());
    ranked_.resize(n);
    rank_of_.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
      const auto i = static_cast<std::size_t>(by_priority[r].index);
      rank_of_[i] = static_cast<std::uint32_t>(r);
      ranked_[r] = by_index[i];
    }

    // Initially ready transfers on the same tiles wait behind their best
    // member, as in TransferScheduler; each member is followed by the next
    // rank of its group.
    remaining_predecessors_.resize(n);
    next_member_.assign(n, kNone);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> initial;
    for (std::size_t i = 0; i < n; ++i) {
      remaining_predecessors_[i] = static_cast<std::uint32_t>(problem.predecessors[i].size());
      if (problem.predecessors[i].empty()) {
        const Ranked& t = by_index[i];
        const std::uint64_t tiles = std::uint64_t{t.source} << 32 | std::uint64_t{t.partner} << 16 | t.destination;
        initial.emplace_back(tiles, rank_of_[i]);
      }
    }
    std::sort(initial.begin(), initial.end());
    heads_.reserve(initial.size());
    for (std::size_t k = 0; k < initial.size(); ++k) {
      if (k != 0 && initial[k - 1].first == initial[k].first)
        next_member_[initial[k - 1].second] = initial[k].second;
      else
        heads_.push(key(0, initial[k].second));
    }
  }

  LoweringResult<void> run(const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
                           MaterializedSchedule& schedule, std::span<const std::uint32_t> incoming_bases,
                           std::span<const std::uint64_t> receiver_counts, bool incremental_validation) {
    LastPlaced last_placed(schedule.tile_ready.size());
    while (!heads_.empty()) {
      const std::uint64_t head = refresh_head();
      const std::uint32_t rank = key_rank(head);
      const std::size_t i = ranked_[rank].index;
      // The placement starts with a miss on the pending record; the pop
      // below can run under it.
      __builtin_prefetch(&transfers[i]);
      __builtin_prefetch(reinterpret_cast<const char*>(&transfers[i]) + sizeof(PendingTransfer) - 1);
      heads_.pop();
      // Read only after the placement, which gives these misses time.
      __builtin_prefetch(&next_member_[rank]);
      __builtin_prefetch(&successors_[i]);
      if (!heads_.empty()) __builtin_prefetch(&ranked_[key_rank(heads_.top())]);

      auto placed = schedule.append(topology, transfers, incoming_bases, receiver_counts, i, ranked_[rank].earliest,
                                    incremental_validation, last_placed);
      if (!placed) return std::unexpected(placed.error());
      const std::uint32_t done = *placed;

      if (const std::uint32_t next = next_member_[rank]; next != kNone) heads_.push(key(key_ready(head), next));

      for (const std::uint32_t s : successors_[i]) {
        if (s >= rank_of_.size()) ipu_exchange::fatal_internal_error("successor position");
        const std::uint32_t r = rank_of_[s];
        std::uint32_t& earliest = ranked_[r].earliest;
        earliest = std::max(earliest, done);
        if (--remaining_predecessors_[s] == 0) heads_.push(key(earliest, r));
      }
    }
    return {};
  }

private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // Tile numbers stay below the 16-bit tile count.
  static constexpr std::uint16_t kNoTile = std::numeric_limits<std::uint16_t>::max();

  struct Ranked {
    // The dependency bound: the latest completion of a placed predecessor.
    std::uint32_t earliest = 0;
    // Position in the pending list.
    std::uint32_t index = 0;
    std::uint16_t source = 0;
    std::uint16_t partner = kNoTile;
    std::uint16_t destination = kNoTile;
  };

  static std::uint64_t key(std::uint32_t ready, std::uint32_t rank) {
    return std::uint64_t{~ready} << 32 | std::uint32_t{~rank};
  }
  static std::uint32_t key_ready(std::uint64_t key) { return ~static_cast<std::uint32_t>(key >> 32); }
  static std::uint32_t key_rank(std::uint64_t key) { return ~static_cast<std::uint32_t>(key); }

  std::uint32_t ready_of(std::uint32_t rank) const {
    const Ranked& t = ranked_[rank];
    std::uint32_t ready = std::max(t.earliest, tile_ready_[t.source].send_free);
    if (t.partner != kNoTile) ready = std::max(ready, tile_ready_[t.partner].send_free);
    if (t.destination != kNoTile) ready = std::max(ready, tile_ready_[t.destination].receive_free);
    return ready;
  }

  // Refreshes stale heads until the head is current, and returns it.
  std::uint64_t refresh_head() {
    std::uint64_t stale = 0;
    for (;;) {
      const std::uint64_t stored = heads_.top();
      const std::uint32_t rank = key_rank(stored);
      const std::uint32_t ready = ready_of(rank);
      if (ready == key_ready(stored)) return stored;
      ++stale;
      if (ready_queue_needs_rebuild(stale, heads_.size())) {
        heads_.rebuild([this](std::uint64_t& entry) {
          const std::uint32_t r = key_rank(entry);
          entry = key(ready_of(r), r);
        });
      } else {
        // The next head to check is this one or the runner-up; fetch the
        // runner-up's record while this one sinks.
        if (heads_.size() > 1) __builtin_prefetch(&ranked_[key_rank(heads_.runner_up())]);
        heads_.replace_top(key(ready, rank));
      }
    }
  }

  const std::vector<std::vector<std::uint32_t>>& successors_;
  const std::vector<TileReady>& tile_ready_;
  std::vector<Ranked> ranked_;
  std::vector<std::uint32_t> rank_of_;
  std::vector<std::uint32_t> next_member_;
  std::vector<std::uint32_t> remaining_predecessors_;
  BasicReadyQueue<std::uint64_t> heads_;
};

// Phases with a multicast. Placements consume remaining work, so the work
// key changes and stays in the entry; everything after it (destination
// count, items, source, position) is still fixed and becomes one rank. An
// entry is the 128-bit key (ready, work, rank), ready and rank inverted so
// that the greatest key is the next transfer: half the size of a
// ReadyTransfer, and one integer comparison. A refresh reads one 16-byte
// record per rank and the transfer's tiles, stored contiguously in rank
// order and checked against the tile count once, here.
//
// Invariant: as for RankedScheduler, the queue holds the keys
// TransferScheduler would hold, entry for entry, and meets the same pushes,
// head refreshes and rebuilds; that includes the stale initial work that
// the next member of a group is pushed with.
class WorkRankedScheduler {
public:
  static bool applies(const SchedulingProblem& problem) {
    std::uint64_t tiles = 0;
    bool multicast = false;
    for (const PendingTransfer& t : problem.transfers) {
      tiles += t.destinations.size();
      multicast = multicast || t.destinations.size() >= 2;
    }
    return multicast && problem.transfers.size() < kNone && tiles < kNone;
  }

  WorkRankedScheduler(const SchedulingProblem& problem, const MaterializedSchedule& schedule)
      : successors_(problem.successors), tile_ready_(schedule.tile_ready), remaining_work_(problem.endpoint_work) {
    const std::span<const PendingTransfer> transfers = problem.transfers;
    const std::size_t n = transfers.size();
    if (problem.predecessors.size() != n || successors_.size() != n)
      ipu_exchange::fatal_internal_error("scheduling problem size");
    if (remaining_work_.size() < tile_ready_.size()) ipu_exchange::fatal_internal_error("schedule tile");
    const auto checked = [&](std::uint16_t tile) {
      if (tile >= tile_ready_.size()) ipu_exchange::fatal_internal_error("schedule tile");
      return tile;
    };

    // The order of ReadyTransfer at equal ready cycles and work, packed
    // into one ascending key: more destinations, more items, lower source,
    // earlier transfer. `applies` keeps every field within its bits.
    std::vector<Key> by_priority(n);
    for (std::size_t i = 0; i < n; ++i) {
      const PendingTransfer& t = transfers[i];
      const auto fewer = static_cast<std::uint32_t>(kNone - t.destinations.size());
      by_priority[i] = Key{fewer} << 96 | Key{~t.item_count()} << 64 | Key{t.source} << 32 | i;
    }
    std::sort(by_priority.begin(), by_priority.end());
    ranked_.resize(n);
    index_of_.resize(n);
    rank_of_.resize(n);
    items_.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
      const auto i = static_cast<std::uint32_t>(by_priority[r]);
      index_of_[r] = i;
      const PendingTransfer& t = transfers[i];
      rank_of_[i] = static_cast<std::uint32_t>(r);
      items_[r] = t.item_count();
      Ranked& ranked = ranked_[r];
      ranked.source = checked(t.source);
      if (t.paired) ranked.partner = checked(*t.paired);
      ranked.first = static_cast<std::uint32_t>(destinations_.size());
      ranked.count = static_cast<std::uint32_t>(t.destinations.size());
      for (const auto& [tile, address] : t.destinations) destinations_.push_back(checked(tile));
    }

    // Initially ready transfers on the same tiles wait behind their best
    // member, as in TransferScheduler. On the same tiles the work and the
    // destination count tie, so best first is rank order; each member is
    // pushed later with its work from now.
    remaining_predecessors_.resize(n);
    next_member_.assign(n, kNone);
    std::vector<std::uint32_t> initial;
    for (std::size_t i = 0; i < n; ++i) {
      remaining_predecessors_[i] = static_cast<std::uint32_t>(problem.predecessors[i].size());
      if (problem.predecessors[i].empty()) initial.push_back(rank_of_[i]);
    }
    std::sort(initial.begin(), initial.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int tiles = compare_group_keys(transfers[index_of_[a]], transfers[index_of_[b]]);
      return tiles != 0 ? tiles < 0 : a < b;
    });
    initial_work_.resize(n);
    heads_.reserve(initial.size());
    for (std::size_t k = 0; k < initial.size(); ++k) {
      const std::uint32_t r = initial[k];
      initial_work_[r] = work_of(ranked_[r]);
      if (k != 0 && compare_group_keys(transfers[index_of_[initial[k - 1]]], transfers[index_of_[r]]) == 0)
        next_member_[initial[k - 1]] = r;
      else
        heads_.push(key(0, initial_work_[r], r));
    }
  }

  LoweringResult<void> run(const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
                           MaterializedSchedule& schedule, std::span<const std::uint32_t> incoming_bases,
                           std::span<const std::uint64_t> receiver_counts, bool incremental_validation) {
    LastPlaced last_placed(schedule.tile_ready.size());
    while (!heads_.empty()) {
      const Key head = refresh_head();
      const std::uint32_t rank = key_rank(head);
      const std::size_t i = index_of_[rank];
      __builtin_prefetch(&transfers[i]);
      __builtin_prefetch(reinterpret_cast<const char*>(&transfers[i]) + sizeof(PendingTransfer) - 1);
      heads_.pop();
      __builtin_prefetch(&next_member_[rank]);
      __builtin_prefetch(&successors_[i]);
      if (!heads_.empty()) __builtin_prefetch(&ranked_[key_rank(heads_.top())]);

      if (const std::uint32_t next = next_member_[rank]; next != kNone)
        heads_.push(key(key_ready(head), initial_work_[next], next));

      auto placed = schedule.append(topology, transfers, incoming_bases, receiver_counts, i, ranked_[rank].earliest,
                                    incremental_validation, last_placed);
      if (!placed) return std::unexpected(placed.error());
      const std::uint32_t done = *placed;

      consume(ranked_[rank], items_[rank]);

      for (const std::uint32_t s : successors_[i]) {
        if (s >= rank_of_.size()) ipu_exchange::fatal_internal_error("successor position");
        const std::uint32_t r = rank_of_[s];
        Ranked& ranked = ranked_[r];
        ranked.earliest = std::max(ranked.earliest, done);
        if (--remaining_predecessors_[s] == 0) heads_.push(key(ranked.earliest, work_of(ranked), r));
      }
    }
    return {};
  }

private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint16_t kNoTile = std::numeric_limits<std::uint16_t>::max();

  using Key = unsigned __int128;

  struct Ranked {
    // The dependency bound: the latest completion of a placed predecessor.
    std::uint32_t earliest = 0;
    // The destination tiles: `count` from `first` in `destinations_`.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint16_t source = 0;
    std::uint16_t partner = kNoTile;
  };

  static Key key(std::uint32_t ready, std::uint64_t work, std::uint32_t rank) {
    return Key{~ready} << 96 | Key{work} << 32 | std::uint32_t{~rank};
  }
  static std::uint32_t key_ready(Key key) { return ~static_cast<std::uint32_t>(key >> 96); }
  static std::uint64_t key_work(Key key) { return static_cast<std::uint64_t>(key >> 32); }
  static std::uint32_t key_rank(Key key) { return ~static_cast<std::uint32_t>(key); }

  std::span<const std::uint16_t> destinations_of(const Ranked& t) const {
    return std::span<const std::uint16_t>(destinations_).subspan(t.first, t.count);
  }

  std::uint64_t work_of(const Ranked& t) const {
    std::uint64_t work = remaining_work_[t.source];
    if (t.partner != kNoTile) work += remaining_work_[t.partner];
    for (const std::uint16_t tile : destinations_of(t)) work += remaining_work_[tile];
    return work;
  }

  // The current key of rank `rank`, ready cycle and work in one pass.
  Key rekey(std::uint32_t rank) const {
    const Ranked& t = ranked_[rank];
    std::uint32_t ready = std::max(t.earliest, tile_ready_[t.source].send_free);
    std::uint64_t work = remaining_work_[t.source];
    if (t.partner != kNoTile) {
      ready = std::max(ready, tile_ready_[t.partner].send_free);
      work += remaining_work_[t.partner];
    }
    for (const std::uint16_t tile : destinations_of(t)) {
      ready = std::max(ready, tile_ready_[tile].receive_free);
      work += remaining_work_[tile];
    }
    return key(ready, work, rank);
  }

  // A placed transfer's tiles owe its items no more; a tile counted twice
  // pays twice, as its work was summed twice.
  void consume(const Ranked& t, std::uint64_t items) {
    const auto pay = [&](std::uint16_t tile) {
      std::uint64_t& work = remaining_work_[tile];
      work = work > items ? work - items : 0;
    };
    pay(t.source);
    if (t.partner != kNoTile) pay(t.partner);
    for (const std::uint16_t tile : destinations_of(t)) pay(tile);
  }

  // Refreshes stale heads until the head is current, and returns it.
  Key refresh_head() {
    std::uint64_t stale = 0;
    for (;;) {
      const Key stored = heads_.top();
      const Key fresh = rekey(key_rank(stored));
      if (fresh == stored) return stored;
      ++stale;
      if (ready_queue_needs_rebuild(stale, heads_.size())) {
        heads_.rebuild([this](Key& entry) { entry = rekey(key_rank(entry)); });
      } else {
        if (heads_.size() > 1) {
          const Ranked& next = ranked_[key_rank(heads_.runner_up())];
          __builtin_prefetch(&next);
          __builtin_prefetch(destinations_.data() + next.first);
        }
        heads_.replace_top(fresh);
      }
    }
  }

  const std::vector<std::vector<std::uint32_t>>& successors_;
  const std::vector<TileReady>& tile_ready_;
  std::vector<std::uint64_t> remaining_work_;
  std::vector<Ranked> ranked_;
  std::vector<std::uint16_t> destinations_;
  std::vector<std::uint32_t> index_of_;
  std::vector<std::uint32_t> rank_of_;
  std::vector<std::uint32_t> items_;
  std::vector<std::uint64_t> initial_work_;
  std::vector<std::uint32_t> next_member_;
  std::vector<std::uint32_t> remaining_predecessors_;
  BasicReadyQueue<Key> heads_;
};

}  // namespace

LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(const ipu_exchange::Topology& topology,
                                                                      const SchedulingProblem& problem,
                                                                      std::span<const std::uint32_t> incoming_bases,
                                                                      std::span<const std::uint64_t> receiver_counts,
                                                                      bool incremental_validation,
                                                                      GreedyQueue queue) {
  MaterializedSchedule schedule(problem.tile_count, problem.transfers);
  if (queue == GreedyQueue::Fitting && RankedScheduler::applies(problem)) {
    RankedScheduler scheduler(problem, schedule);
    if (auto run = scheduler.run(topology, problem.transfers, schedule, incoming_bases, receiver_counts,
                                 incremental_validation);
        !run)
      return std::unexpected(run.error());
  } else if (queue == GreedyQueue::Fitting && WorkRankedScheduler::applies(problem)) {
    WorkRankedScheduler scheduler(problem, schedule);
    if (auto run = scheduler.run(topology, problem.transfers, schedule, incoming_bases, receiver_counts,
                                 incremental_validation);
        !run)
      return std::unexpected(run.error());
  } else {
    TransferScheduler scheduler(problem, schedule);
    if (auto run = scheduler.run(topology, schedule, incoming_bases, receiver_counts, incremental_validation); !run)
      return std::unexpected(run.error());
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

LoweringResult<MaterializedSchedule> materialize_greedy_schedule(const ipu_exchange::Topology& topology,
                                                                 const SchedulingProblem& problem,
                                                                 std::span<const std::uint32_t> incoming_bases,
                                                                 std::span<const std::uint64_t> receiver_counts) {
  auto schedule = materialize_greedy_schedule_impl(topology, problem, incoming_bases, receiver_counts, false);
  if (!schedule) return schedule;
  auto trial = schedule->builder.verify();
  if (trial) return schedule;
  if (!trial.error().is_schedule(ipu_exchange::ScheduleRule::SendpicpInstructionAlignment))
    return std::unexpected(ExchangeLoweringError(trial.error()));

  // Deferred validation placed a send whose encoding cannot be aligned;
  // placing every transfer with its encoding checked avoids such offsets.
  const std::uint64_t transfers = problem.transfers.size();
  namespace event = ipu_exchange::event;
  event::info(kTarget, "retrying exchange schedule with incremental instruction-alignment validation",
              event::field("transfers", transfers));
  const auto started = std::chrono::steady_clock::now();
  auto retried = materialize_greedy_schedule_impl(topology, problem, incoming_bases, receiver_counts, true);
  const std::uint64_t elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  const bool success = retried.has_value();
  event::info(kTarget, "finished incremental instruction-alignment validation", event::field("transfers", transfers),
              event::field("elapsed_ms", elapsed_ms), event::field("success", success));
  return retried;
}

}  // namespace ipu_codegen::exchange
