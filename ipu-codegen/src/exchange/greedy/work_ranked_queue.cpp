// The greedy scheduler's packed ready queue for phases with a multicast.
#include "exchange/greedy/work_ranked_queue.hpp"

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

  LoweringResult<void> run(const ipu_exchange::Topology& topology, const TransferTable& transfers,
                           MaterializedSchedule& schedule, std::span<const std::uint32_t> incoming_bases,
                           std::span<const std::uint64_t> receiver_counts, bool incremental_validation,
                           std::stop_token stop) {
    LastPlaced last_placed(schedule.tile_ready.size());
    while (!heads_.empty()) {
      if (stop.stop_requested()) return {};
      const Key head = refresh_head();
      const std::uint32_t rank = key_rank(head);
      const std::size_t i = index_of_[rank];
      transfers.prefetch(i);
      heads_.pop();
      __builtin_prefetch(&next_member_[rank]);
      successors_.prefetch(i);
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

  const TransferLists& successors_;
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

bool work_ranked_queue_applies(const SchedulingProblem& problem) { return WorkRankedScheduler::applies(problem); }

LoweringResult<void> run_work_ranked_queue(
    const ipu_exchange::Topology& topology, const SchedulingProblem& problem, MaterializedSchedule& schedule,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receiver_counts,
    bool incremental_validation, std::stop_token stop) {
  WorkRankedScheduler scheduler(problem, schedule);
  return scheduler.run(topology, problem.table, schedule, incoming_bases, receiver_counts, incremental_validation,
                       std::move(stop));
}

}  // namespace ipu_codegen::exchange
