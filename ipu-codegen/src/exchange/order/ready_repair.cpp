// The repair run. Keys of queued groups are refreshed lazily: placing a
// transfer moves the clocks and loads of other groups without touching their
// entries, and an entry whose key went out of date is found out when it
// reaches the top and goes back with its new key.
#include "exchange/order/ready_repair.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <tuple>

#include "exchange/order/order_positions.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange::order {

std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b) {
  // Fields where the smaller value wins compare the other way round.
  return std::tuple(b.bucket, b.ready_cycle, a.continuing, a.in_window, a.endpoint_load, b.position, b.transfer) <=>
         std::tuple(a.bucket, a.ready_cycle, b.continuing, b.in_window, b.endpoint_load, a.position, a.transfer);
}

class RepairState {
 public:
  RepairState(const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
              const std::vector<bool>& in_window)
      : transfers_(problem.transfers),
        in_window_(in_window),
        bucket_size_(bucket_size(problem.transfers.size())),
        position_(order_positions(current_order, problem.transfers.size())),
        remaining_work_(problem.endpoint_work),
        send_free_(problem.tile_count, 0),
        receive_free_(problem.tile_count, 0),
        continuation_(problem.tile_count) {
    remaining_work_.resize(problem.tile_count, 0);
  }

  std::span<const PendingTransfer> transfers() const { return transfers_; }

  std::uint64_t bucket(std::uint32_t t) const { return position_[t] / bucket_size_; }

  RepairReady static_key(std::uint32_t t) const {
    return {.bucket = bucket(t),
            .in_window = t < in_window_.size() && in_window_[t],
            .position = position_[t],
            .transfer = t};
  }

  RepairReady repair_ready(std::uint32_t t) const {
    RepairReady key = static_key(t);
    const PendingTransfer& transfer = transfers_[t];
    key.ready_cycle = send_free_[transfer.source];
    key.endpoint_load = remaining_work_[transfer.source];
    if (transfer.paired) {
      key.ready_cycle = std::max(key.ready_cycle, send_free_[*transfer.paired]);
      key.endpoint_load += remaining_work_[*transfer.paired];
    }
    for (const auto& [tile, address] : transfer.destinations) {
      key.ready_cycle = std::max(key.ready_cycle, receive_free_[tile]);
      key.endpoint_load += remaining_work_[tile];
      if (continuation_[tile] == address) ++key.continuing;
    }
    return key;
  }

  const std::optional<std::uint32_t>& continuation(std::uint16_t tile) const { return continuation_[tile]; }

  // Occupies the transfer's tiles from `start`; false when its end or its
  // byte size leaves the 32-bit range.
  bool place(std::uint32_t t, std::uint32_t start) {
    const PendingTransfer& transfer = transfers_[t];
    if (transfer.words >= (std::uint32_t{1} << 30)) return false;
    const std::uint64_t items = transfer.item_count();
    const std::uint64_t end = std::uint64_t{start} + items;
    if (end > std::numeric_limits<std::uint32_t>::max()) return false;
    const auto end_cycle = static_cast<std::uint32_t>(end);
    send_free_[transfer.source] = end_cycle;
    if (transfer.paired) send_free_[*transfer.paired] = end_cycle;
    for (const auto& [tile, address] : transfer.destinations) {
      receive_free_[tile] = end_cycle;
      const std::uint64_t next = std::uint64_t{address} + 4 * std::uint64_t{transfer.words};
      continuation_[tile] = next <= std::numeric_limits<std::uint32_t>::max()
                                ? std::optional(static_cast<std::uint32_t>(next))
                                : std::nullopt;
    }
    transfer.for_each_tile([&](std::uint16_t tile) {
      remaining_work_[tile] = remaining_work_[tile] > items ? remaining_work_[tile] - items : 0;
    });
    return true;
  }

 private:
  static std::uint64_t bucket_size(std::uint64_t n) {
    auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    while (root * root > n) --root;
    while ((root + 1) * (root + 1) <= n) ++root;
    return std::max<std::uint64_t>(root, 1);
  }

  std::span<const PendingTransfer> transfers_;
  const std::vector<bool>& in_window_;
  std::uint64_t bucket_size_;
  std::vector<std::uint64_t> position_;
  std::vector<std::uint64_t> remaining_work_;
  std::vector<std::uint32_t> send_free_;
  std::vector<std::uint32_t> receive_free_;
  std::vector<std::optional<std::uint32_t>> continuation_;
};

std::optional<RepairReady> RepairGroup::best(const RepairState& state) const {
  if (ready.empty()) return std::nullopt;
  const auto b = static_cast<std::uint32_t>(ready.rbegin()->transfer);
  RepairReady current = state.repair_ready(b);
  // Only a member of the same bucket that continues a receive buffer can
  // beat the best static member: the group shares clock and load.
  for (const auto& [tile, address] : state.transfers()[b].destinations) {
    const auto& next = state.continuation(tile);
    if (!next) continue;
    const auto members = by_destination.find({tile, *next});
    if (members == by_destination.end()) continue;
    for (const std::uint32_t r : members->second) {
      if (state.bucket(r) != current.bucket || !ready.contains(state.static_key(r))) continue;
      const RepairReady candidate = state.repair_ready(r);
      if (!(candidate < current)) current = candidate;
    }
  }
  return current;
}

namespace {

struct QueueEntry {
  RepairReady key;
  std::uint32_t group;
  std::uint64_t version;

  friend auto operator<=>(const QueueEntry&, const QueueEntry&) = default;
};

using GroupKey = std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;

GroupKey group_key(const PendingTransfer& transfer) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(transfer.destinations.size());
  for (const auto& destination : transfer.destinations) tiles.push_back(destination.first);
  std::ranges::sort(tiles);
  return {transfer.source, transfer.paired, std::move(tiles)};
}

}  // namespace

std::vector<std::uint32_t> repair_order(const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
                                        const std::vector<bool>& in_window) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const std::size_t n = transfers.size();
  for (const PendingTransfer& transfer : transfers) {
    transfer.for_each_tile([&](std::uint16_t tile) {
      if (tile >= problem.tile_count) ipu_exchange::fatal_internal_error("repair tile");
    });
  }
  RepairState state(problem, current_order, in_window);

  std::vector<std::uint64_t> remaining(n);
  std::vector<std::uint32_t> group_of(n);
  std::vector<RepairGroup> groups;
  {
    std::map<GroupKey, std::uint32_t> index;
    for (std::uint32_t t = 0; t < n; ++t) {
      const auto [entry, created] = index.try_emplace(group_key(transfers[t]), static_cast<std::uint32_t>(groups.size()));
      if (created) groups.emplace_back();
      group_of[t] = entry->second;
      RepairGroup& group = groups[entry->second];
      for (const auto& destination : transfers[t].destinations) group.by_destination[destination].push_back(t);
      remaining[t] = problem.predecessors[t].size();
      if (remaining[t] == 0) group.ready.insert(state.static_key(t));
    }
  }

  std::priority_queue<QueueEntry> queue;
  for (std::uint32_t g = 0; g < groups.size(); ++g)
    if (const auto best = groups[g].best(state)) queue.push({*best, g, 0});

  std::vector<std::uint32_t> output;
  output.reserve(n);
  std::vector<std::uint32_t> affected;
  while (!queue.empty()) {
    const QueueEntry entry = queue.top();
    queue.pop();
    RepairGroup& group = groups[entry.group];
    if (entry.version != group.version) continue;
    const auto current = group.best(state);
    if (!current) continue;
    if (*current != entry.key) {
      queue.push({*current, entry.group, group.version});
      continue;
    }

    const auto t = static_cast<std::uint32_t>(entry.key.transfer);
    group.ready.erase(state.static_key(t));
    if (!state.place(t, entry.key.ready_cycle)) return {current_order.begin(), current_order.end()};
    output.push_back(t);

    affected.assign(1, entry.group);
    for (const std::uint32_t successor : problem.successors[t]) {
      if (--remaining[successor] == 0) {
        groups[group_of[successor]].ready.insert(state.static_key(successor));
        affected.push_back(group_of[successor]);
      }
    }
    std::ranges::sort(affected);
    affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
    for (const std::uint32_t g : affected) {
      ++groups[g].version;
      if (const auto best = groups[g].best(state)) queue.push({*best, g, groups[g].version});
    }
  }
  if (output.size() != n) return {current_order.begin(), current_order.end()};
  return output;
}

}  // namespace ipu_codegen::exchange::order
