// The greedy list scheduler: a priority queue of ready transfers whose head is
// refreshed lazily, and the retry with incremental alignment validation.
#include "exchange/greedy/greedy_scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "exchange/greedy/ready_queue.hpp"
#include "lib/support/event.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {

namespace {

constexpr std::string_view kTarget = "ipu_codegen::exchange";

class TransferScheduler {
public:
  TransferScheduler(const SchedulingProblem& problem, const MaterializedSchedule& schedule)
      : transfers_(problem.transfers),
        successors_(problem.successors),
        schedule_(schedule),
        remaining_work_(problem.endpoint_work),
        remaining_predecessors_(problem.transfers.size()),
        earliest_(problem.transfers.size(), 0),
        group_of_(problem.transfers.size()) {
    if (problem.predecessors.size() != transfers_.size() || successors_.size() != transfers_.size())
      ipu_exchange::fatal_internal_error("scheduling problem size");
    has_multicast_ = std::any_of(transfers_.begin(), transfers_.end(),
                                 [](const PendingTransfer& t) { return t.destinations.size() >= 2; });

    // Transfers on the same tiles differ only in items and position, so one
    // heads entry per tile set stands for all of them.
    using GroupKey = std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;
    std::map<GroupKey, std::size_t> group_numbers;
    for (std::size_t i = 0; i < transfers_.size(); ++i) {
      remaining_predecessors_[i] = problem.predecessors[i].size();
      if (!problem.predecessors[i].empty()) continue;
      const PendingTransfer& t = transfers_[i];
      GroupKey key{t.source, t.paired, {}};
      for (const auto& [tile, address] : t.destinations) std::get<2>(key).push_back(tile);
      const auto [at, inserted] = group_numbers.try_emplace(std::move(key), groups_.size());
      if (inserted) groups_.emplace_back();
      groups_[at->second].push(entry(i, 0));
      group_of_[i] = at->second;
    }
    for (const ReadyQueue& group : groups_) heads_.push(group.top());
  }

  LoweringResult<void> run(const ipu_exchange::Topology& topology, MaterializedSchedule& schedule,
                           std::span<const std::uint32_t> incoming_bases,
                           std::span<const std::uint64_t> receiver_counts, bool incremental_validation) {
    LastPlaced last_placed(schedule.tile_ready.size());
    while (!heads_.empty()) {
      refresh_head();
      const ReadyTransfer head = heads_.pop();
      const auto i = static_cast<std::size_t>(head.index);

      if (const auto group = group_of_[i]) {
        ReadyQueue& members = groups_[*group];
        if (members.empty()) ipu_exchange::fatal_internal_error("nonempty ready group");
        members.pop();
        if (!members.empty()) {
          ReadyTransfer next = members.top();
          next.ready = head.ready;
          heads_.push(next);
        }
      }

      auto placed = schedule.append(topology, transfers_, incoming_bases, receiver_counts, i, earliest_[i],
                                    incremental_validation, last_placed);
      if (!placed) return std::unexpected(placed.error());
      const std::uint32_t done = *placed;

      const PendingTransfer& t = transfers_[i];
      if (has_multicast_) {
        const std::uint64_t items = t.item_count();
        t.for_each_tile([&](std::uint16_t tile) {
          std::uint64_t& work = tile_work(tile);
          work = work > items ? work - items : 0;
        });
      }

      for (const std::uint32_t s : successors_[i]) {
        if (s >= transfers_.size()) ipu_exchange::fatal_internal_error("successor position");
        earliest_[s] = std::max(earliest_[s], done);
        if (--remaining_predecessors_[s] == 0) heads_.push(entry(s, earliest_[s]));
      }
    }
    return {};
  }

private:
  std::uint64_t& tile_work(std::uint16_t tile) {
    if (tile >= remaining_work_.size()) ipu_exchange::fatal_internal_error("schedule tile");
    return remaining_work_[tile];
  }

  const TileReady& tile_ready(std::uint16_t tile) const {
    if (tile >= schedule_.tile_ready.size()) ipu_exchange::fatal_internal_error("schedule tile");
    return schedule_.tile_ready[tile];
  }

  std::uint64_t work_of(const PendingTransfer& t) {
    std::uint64_t sum = 0;
    t.for_each_tile([&](std::uint16_t tile) { sum += tile_work(tile); });
    return sum;
  }

  std::uint32_t ready_of(std::size_t i) const {
    const PendingTransfer& t = transfers_[i];
    std::uint32_t ready = std::max(earliest_[i], tile_ready(t.source).send_free);
    if (t.paired) ready = std::max(ready, tile_ready(*t.paired).send_free);
    for (const auto& [tile, address] : t.destinations) ready = std::max(ready, tile_ready(tile).receive_free);
    return ready;
  }

  ReadyTransfer entry(std::size_t i, std::uint32_t ready) {
    const PendingTransfer& t = transfers_[i];
    return ReadyTransfer{
        .work = work_of(t),
        .destination_count = t.destinations.size(),
        .index = i,
        .ready = ready,
        .items = t.item_count(),
        .source = t.source,
    };
  }

  // Without a multicast the remaining work never changes, so a stored work
  // key stays current.
  void rekey(ReadyTransfer& entry) {
    const auto i = static_cast<std::size_t>(entry.index);
    entry.ready = ready_of(i);
    if (has_multicast_) entry.work = work_of(transfers_[i]);
  }

  void refresh_head() {
    std::uint64_t stale = 0;
    for (;;) {
      ReadyTransfer fresh = heads_.top();
      const ReadyTransfer stored = fresh;
      rekey(fresh);
      if (fresh.ready == stored.ready && fresh.work == stored.work) return;
      ++stale;
      if (ready_queue_needs_rebuild(stale, heads_.size()))
        heads_.rebuild([this](ReadyTransfer& e) { rekey(e); });
      else
        heads_.replace_top(fresh);
    }
  }

  std::span<const PendingTransfer> transfers_;
  const std::vector<std::vector<std::uint32_t>>& successors_;
  const MaterializedSchedule& schedule_;
  std::vector<std::uint64_t> remaining_work_;
  std::vector<std::size_t> remaining_predecessors_;
  std::vector<std::uint32_t> earliest_;
  ReadyQueue heads_;
  std::vector<ReadyQueue> groups_;
  std::vector<std::optional<std::size_t>> group_of_;
  bool has_multicast_ = false;
};

}  // namespace

LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(const ipu_exchange::Topology& topology,
                                                                      const SchedulingProblem& problem,
                                                                      std::span<const std::uint32_t> incoming_bases,
                                                                      std::span<const std::uint64_t> receiver_counts,
                                                                      bool incremental_validation) {
  MaterializedSchedule schedule(problem.tile_count, problem.transfers);
  TransferScheduler scheduler(problem, schedule);
  if (auto run = scheduler.run(topology, schedule, incoming_bases, receiver_counts, incremental_validation); !run)
    return std::unexpected(run.error());
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

LoweringResult<MaterializedSchedule> materialize_greedy_schedule(const ipu_exchange::Topology& topology,
                                                                 const SchedulingProblem& problem,
                                                                 std::span<const std::uint32_t> incoming_bases,
                                                                 std::span<const std::uint64_t> receiver_counts) {
  auto schedule = materialize_greedy_schedule_impl(topology, problem, incoming_bases, receiver_counts, false);
  if (!schedule) return schedule;
  auto trial = schedule->builder.finish();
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
