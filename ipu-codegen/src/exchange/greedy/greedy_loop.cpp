// The greedy scheduler's main loop, one template over the kind of queue
// entry.
//
// Invariants. Keys go stale as tiles become busy: only the head is
// refreshed, and the whole queue is rebuilt when too many heads of one pop
// were stale (ready_queue.hpp). Stale keys err in either direction (a
// transfer placed into a gap moves a tile's free cycle earlier), so the
// points where heads are refreshed or the queue rebuilt are part of the
// result. Every kind of entry therefore meets the same pushes, refreshes
// and rebuilds, entry for entry; as each packed order is the priority chain
// itself, all kinds place alike.
#include "exchange/greedy/greedy_loop.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "exchange/greedy/ready_keys.hpp"
#include "exchange/greedy/ready_queue.hpp"
#include "exchange/greedy/same_tiles.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t kNoTile = TransferRecord::kNoTile;
// Marks a destination field that holds where a longer list starts.
constexpr std::uint32_t kFar = std::uint32_t{1} << 31;

// What a transfer's key is made of, in 16 bytes, so that refreshing a head
// reads one record (and a multicast's destination list).
struct KeyRecord {
  // The dependency bound: the latest completion of a placed predecessor.
  std::uint32_t earliest = 0;
  // Position in the pending list.
  std::uint32_t index = 0;
  std::uint16_t source = 0;
  std::uint16_t partner = kNoTile;
  // The only destination tile (kNoTile for none), or kFar plus where the
  // destination count and then the tiles stand in the far list.
  std::uint32_t destinations = kNoTile;
};
static_assert(sizeof(KeyRecord) == 16);

// The current ready cycle and remaining work of a transfer.
struct Current {
  std::uint32_t ready = 0;
  std::uint64_t work = 0;
};

template <class Keys>
class GreedyLoop {
 public:
  using Entry = typename Keys::Entry;

  GreedyLoop(const SchedulingProblem& problem, const MaterializedSchedule& schedule, Keys keys)
      : keys_(keys),
        successors_(problem.successors),
        tile_ready_(schedule.tile_ready),
        remaining_work_(problem.endpoint_work) {
    const std::size_t n = problem.table.size();
    if (problem.predecessors.size() != n || successors_.size() != n)
      ipu_exchange::fatal_internal_error("scheduling problem size");
    if (remaining_work_.size() < tile_ready_.size()) ipu_exchange::fatal_internal_error("schedule tile");
    rank_transfers(problem.table);
    group_initially_ready(problem);
  }

  LoweringResult<void> run(const ipu_exchange::Topology& topology, const TransferTable& table,
                           MaterializedSchedule& schedule, std::span<const std::uint32_t> incoming_bases,
                           std::span<const std::uint64_t> receiver_counts, bool incremental_validation,
                           std::stop_token stop) {
    LastPlaced last_placed(schedule.tile_ready.size());
    while (!heads_.empty()) {
      if (stop.stop_requested()) return {};
      const Entry head = refresh_head();
      const std::uint32_t rank = Keys::rank(head);
      const std::size_t i = records_[rank].index;
      // The placement starts with a miss on the pending record; the pop
      // below can run under it.
      table.prefetch(i);
      heads_.pop();
      // Read only after the placement, which gives these misses time.
      __builtin_prefetch(&next_member_[rank]);
      successors_.prefetch(i);
      if (!heads_.empty()) __builtin_prefetch(&records_[Keys::rank(heads_.top())]);

      auto placed = schedule.append(topology, table, incoming_bases, receiver_counts, i, records_[rank].earliest,
                                    incremental_validation, last_placed);
      if (!placed) return std::unexpected(placed.error());
      if (keys_.tracks_work()) consume(records_[rank], table[i].items);
      // The group's next member enters with the head's ready cycle and with
      // the work its group had when the run began, not the work it has now:
      // a quirk the schedules depend on (the stale work moves refresh and
      // rebuild points), kept so that they stay as they are.
      if (const std::uint32_t next = next_member_[rank]; next != kNone)
        heads_.push(keys_.make(Keys::ready(head), initial_work_of(next), next, records_[next].index));
      release_successors(i, *placed);
    }
    return {};
  }

 private:
  // Records in the order of the chain from Keys::kRankFrom on, with the work
  // every tile carries at the start.
  void rank_transfers(const TransferTable& table) {
    const std::size_t n = table.size();
    std::vector<ReadyTransfer> by_priority(n);
    for (std::size_t i = 0; i < n; ++i) {
      const TransferRecord& t = table[i];
      std::uint64_t work = 0;
      table.for_each_tile(t, [&](std::uint16_t tile) {
        if (tile >= tile_ready_.size()) ipu_exchange::fatal_internal_error("schedule tile");
        work += remaining_work_[tile];
      });
      by_priority[i] = {.work = work,
                        .destination_count = t.destination_count,
                        .index = i,
                        .ready = 0,
                        .items = t.items,
                        .source = t.source};
    }
    std::ranges::sort(by_priority, [](const ReadyTransfer& a, const ReadyTransfer& b) {
      return compare_priority<Keys::kRankFrom>(a, b) > 0;
    });
    records_.resize(n);
    rank_of_.resize(n);
    if constexpr (Keys::kCarriesWork) initial_work_.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
      const auto i = static_cast<std::size_t>(by_priority[r].index);
      rank_of_[i] = static_cast<std::uint32_t>(r);
      if constexpr (Keys::kCarriesWork) initial_work_[r] = by_priority[r].work;
      records_[r] = record(table, i);
    }
  }

  KeyRecord record(const TransferTable& table, std::size_t i) {
    const TransferRecord& t = table[i];
    KeyRecord record{.index = static_cast<std::uint32_t>(i), .source = t.source, .partner = t.partner};
    const auto destinations = table.destinations(t);
    if (destinations.size() == 1) {
      record.destinations = destinations.front().first;
    } else if (destinations.size() > 1) {
      if (!Keys::kMulticast || far_.size() + destinations.size() >= kFar)
        ipu_exchange::fatal_internal_error("transfer tiles");
      record.destinations = kFar | static_cast<std::uint32_t>(far_.size());
      far_.push_back(static_cast<std::uint16_t>(destinations.size()));
      for (const TransferDestination& d : destinations) far_.push_back(d.first);
    }
    return record;
  }

  // Transfers on the same tiles differ only in items and position, so one
  // entry per tile set of the initially ready transfers stands for all of
  // them: a group's best member, each followed by the next best. On the same
  // tiles the order of ranks is that of the chain.
  void group_initially_ready(const SchedulingProblem& problem) {
    const std::size_t n = problem.table.size();
    remaining_predecessors_.resize(n);
    next_member_.assign(n, kNone);
    std::vector<std::uint32_t> initial;
    for (std::size_t i = 0; i < n; ++i) {
      remaining_predecessors_[i] = static_cast<std::uint32_t>(problem.predecessors[i].size());
      if (problem.predecessors[i].empty()) initial.push_back(static_cast<std::uint32_t>(i));
    }
    // By the destinations as listed: a permutation stays a group of its
    // own. Joining it to the others would be as sound, but fewer entries move
    // the rebuild points, and with them the schedules.
    const SameTiles tiles(problem.table, initial, DestinationOrder::Listed);
    std::vector<std::uint32_t> ranks(initial.size());
    for (std::size_t k = 0; k < initial.size(); ++k) ranks[k] = rank_of_[initial[k]];
    const TileGroups groups = tiles.groups(ranks);
    heads_.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::span<const std::uint32_t> members = groups[g];
      const std::uint32_t best = ranks[members.front()];
      heads_.push(keys_.make(0, initial_work_of(best), best, records_[best].index));
      for (std::size_t k = 1; k < members.size(); ++k) next_member_[ranks[members[k - 1]]] = ranks[members[k]];
    }
  }

  std::uint64_t initial_work_of(std::uint32_t rank) const {
    if constexpr (Keys::kCarriesWork) return initial_work_[rank];
    return 0;
  }

  template <class F>
  void for_each_destination(const KeyRecord& t, F&& f) const {
    if constexpr (Keys::kMulticast) {
      if ((t.destinations & kFar) != 0) {
        const std::uint16_t* list = far_.data() + (t.destinations & ~kFar);
        for (std::uint32_t k = 1; k <= list[0]; ++k) f(list[k]);
        return;
      }
    }
    if (t.destinations != kNoTile) f(static_cast<std::uint16_t>(t.destinations));
  }

  // The ready cycle rule: no earlier than the dependency bound and the free
  // cycles of the transmitting tiles and the receiving ones; with
  // `kWithWork` also the remaining work over the same tiles, in one pass.
  template <bool kWithWork>
  Current current(const KeyRecord& t) const {
    Current c{.ready = std::max(t.earliest, tile_ready_[t.source].send_free)};
    if constexpr (kWithWork) c.work = remaining_work_[t.source];
    if (t.partner != kNoTile) {
      c.ready = std::max(c.ready, tile_ready_[t.partner].send_free);
      if constexpr (kWithWork) c.work += remaining_work_[t.partner];
    }
    for_each_destination(t, [&](std::uint16_t tile) {
      c.ready = std::max(c.ready, tile_ready_[tile].receive_free);
      if constexpr (kWithWork) c.work += remaining_work_[tile];
    });
    return c;
  }

  // The entry's key as of now. Without a multicast remaining work never
  // changes, so a stored work key stays current.
  Entry rekey(const Entry& stored) const {
    const KeyRecord& t = records_[Keys::rank(stored)];
    if (keys_.tracks_work()) {
      const Current c = current<true>(t);
      return keys_.with(stored, c.ready, c.work);
    }
    return keys_.with(stored, current<false>(t).ready, Keys::work(stored));
  }

  // Refreshes stale heads until the head is current, and returns it.
  Entry refresh_head() {
    std::uint64_t stale = 0;
    for (;;) {
      const Entry stored = heads_.top();
      const Entry fresh = rekey(stored);
      if (fresh == stored) return stored;
      ++stale;
      if (ready_queue_needs_rebuild(stale, heads_.size())) {
        heads_.rebuild([this](Entry& entry) { entry = rekey(entry); });
      } else {
        // The next head to check is this one or the runner-up; fetch the
        // runner-up's record while this one sinks.
        if (heads_.size() > 1) prefetch_record(Keys::rank(heads_.runner_up()));
        heads_.replace_top(fresh);
      }
    }
  }

  void prefetch_record(std::uint32_t rank) const {
    const KeyRecord& t = records_[rank];
    __builtin_prefetch(&t);
    if constexpr (Keys::kMulticast)
      if ((t.destinations & kFar) != 0) __builtin_prefetch(far_.data() + (t.destinations & ~kFar));
  }

  // A placed transfer's tiles owe its items no more; a tile counted twice
  // pays twice, as its work was summed twice.
  void consume(const KeyRecord& t, std::uint64_t items) {
    const auto pay = [&](std::uint16_t tile) {
      std::uint64_t& work = remaining_work_[tile];
      work = work > items ? work - items : 0;
    };
    pay(t.source);
    if (t.partner != kNoTile) pay(t.partner);
    for_each_destination(t, pay);
  }

  // Successors of transfer i enter the queue, once all their predecessors
  // are placed, at their dependency bound.
  void release_successors(std::size_t i, std::uint32_t done) {
    for (const std::uint32_t s : successors_[i]) {
      if (s >= rank_of_.size()) ipu_exchange::fatal_internal_error("successor position");
      const std::uint32_t r = rank_of_[s];
      KeyRecord& t = records_[r];
      t.earliest = std::max(t.earliest, done);
      if (--remaining_predecessors_[s] != 0) continue;
      const std::uint64_t work = Keys::kCarriesWork ? current<Keys::kCarriesWork>(t).work : 0;
      heads_.push(keys_.make(t.earliest, work, r, s));
    }
  }

  Keys keys_;
  const TransferLists& successors_;
  const std::vector<TileReady>& tile_ready_;
  std::vector<std::uint64_t> remaining_work_;
  // By rank.
  std::vector<KeyRecord> records_;
  std::vector<std::uint16_t> far_;
  std::vector<std::uint64_t> initial_work_;
  std::vector<std::uint32_t> next_member_;
  // By position.
  std::vector<std::uint32_t> rank_of_;
  std::vector<std::uint32_t> remaining_predecessors_;
  BasicReadyQueue<Entry> heads_;
};

template <class Keys>
LoweringResult<void> run_with(Keys keys, const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                              MaterializedSchedule& schedule, std::span<const std::uint32_t> incoming_bases,
                              std::span<const std::uint64_t> receiver_counts, bool incremental_validation,
                              std::stop_token stop) {
  GreedyLoop<Keys> loop(problem, schedule, keys);
  return loop.run(topology, problem.table, schedule, incoming_bases, receiver_counts, incremental_validation,
                  std::move(stop));
}

bool has_multicast(const TransferTable& table) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].destination_count >= 2) return true;
  return false;
}

}  // namespace

ReadyKeys fitting_ready_keys(const SchedulingProblem& problem) {
  const TransferTable& table = problem.table;
  std::uint64_t far = 0;
  bool multicast = false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::uint32_t count = table[i].destination_count;
    if (count >= 2) far += count + 1;
    multicast = multicast || count >= 2;
  }
  if (table.size() >= kNone || far >= kFar) return ReadyKeys::Full;
  return multicast ? ReadyKeys::WorkRank : ReadyKeys::Rank;
}

LoweringResult<void> run_greedy_loop(ReadyKeys keys, const ipu_exchange::Topology& topology,
                                     const SchedulingProblem& problem, MaterializedSchedule& schedule,
                                     std::span<const std::uint32_t> incoming_bases,
                                     std::span<const std::uint64_t> receiver_counts, bool incremental_validation,
                                     std::stop_token stop) {
  switch (keys) {
    case ReadyKeys::Rank:
      return run_with(RankKeys{}, topology, problem, schedule, incoming_bases, receiver_counts,
                      incremental_validation, std::move(stop));
    case ReadyKeys::WorkRank:
      return run_with(WorkRankKeys{}, topology, problem, schedule, incoming_bases, receiver_counts,
                      incremental_validation, std::move(stop));
    case ReadyKeys::Full:
      break;
  }
  return run_with(FullKeys(problem.table, has_multicast(problem.table)), topology, problem, schedule,
                  incoming_bases, receiver_counts, incremental_validation, std::move(stop));
}

}  // namespace ipu_codegen::exchange
