// The greedy scheduler's packed ready queue for phases without a multicast.
#include "exchange/greedy/ranked_queue.hpp"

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

  LoweringResult<void> run(const ipu_exchange::Topology& topology, const TransferTable& transfers,
                           MaterializedSchedule& schedule, std::span<const std::uint32_t> incoming_bases,
                           std::span<const std::uint64_t> receiver_counts, bool incremental_validation,
                           std::stop_token stop) {
    LastPlaced last_placed(schedule.tile_ready.size());
    while (!heads_.empty()) {
      if (stop.stop_requested()) return {};
      const std::uint64_t head = refresh_head();
      const std::uint32_t rank = key_rank(head);
      const std::size_t i = ranked_[rank].index;
      // The placement starts with a miss on the pending record; the pop
      // below can run under it.
      transfers.prefetch(i);
      heads_.pop();
      // Read only after the placement, which gives these misses time.
      __builtin_prefetch(&next_member_[rank]);
      successors_.prefetch(i);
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

  const TransferLists& successors_;
  const std::vector<TileReady>& tile_ready_;
  std::vector<Ranked> ranked_;
  std::vector<std::uint32_t> rank_of_;
  std::vector<std::uint32_t> next_member_;
  std::vector<std::uint32_t> remaining_predecessors_;
  BasicReadyQueue<std::uint64_t> heads_;
};

}  // namespace

bool ranked_queue_applies(const SchedulingProblem& problem) { return RankedScheduler::applies(problem); }

LoweringResult<void> run_ranked_queue(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                      MaterializedSchedule& schedule, std::span<const std::uint32_t> incoming_bases,
                                      std::span<const std::uint64_t> receiver_counts, bool incremental_validation,
                                      std::stop_token stop) {
  RankedScheduler scheduler(problem, schedule);
  return scheduler.run(topology, problem.table, schedule, incoming_bases, receiver_counts, incremental_validation,
                       std::move(stop));
}

}  // namespace ipu_codegen::exchange
