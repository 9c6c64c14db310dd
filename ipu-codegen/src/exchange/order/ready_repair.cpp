// The repair run. Keys of queued groups are refreshed lazily: placing a
// transfer moves the clocks and loads of other groups without touching their
// entries, and an entry whose key went out of date is found out when it
// reaches the top and goes back with its new key. Each group is queued at
// most once, so the top is always the greatest (key, group) among the
// groups' latest entries.
#include "exchange/order/ready_repair.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "exchange/greedy/same_tiles.hpp"
#include "exchange/order/order_positions.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange::order {

class RepairState {
 public:
  RepairState(const SchedulingProblem& problem, const RepairIndex& index,
              std::span<const std::uint32_t> current_order, const std::vector<bool>& in_window)
      : table_(problem.table),
        index_(index),
        in_window_(in_window),
        bucket_size_(bucket_size(problem.transfers.size())),
        position_(order_positions(current_order, problem.transfers.size())),
        remaining_work_(problem.endpoint_work),
        send_free_(problem.tile_count, 0),
        receive_free_(problem.tile_count, 0),
        continuation_(problem.tile_count) {
    remaining_work_.resize(problem.tile_count, 0);
  }

  std::span<const TransferDestination> destinations(std::uint32_t t) const { return table_.destinations(table_[t]); }

  std::uint64_t bucket(std::uint32_t t) const { return position_[t] / bucket_size_; }

  RepairReady static_key(std::uint32_t t) const {
    return {.bucket = bucket(t),
            .in_window = t < in_window_.size() && in_window_[t],
            .position = position_[t],
            .transfer = t};
  }

  RepairReady repair_ready(std::uint32_t t) const {
    RepairReady key = static_key(t);
    const TransferRecord& transfer = table_[t];
    key.ready_cycle = send_free_[transfer.source];
    key.endpoint_load = remaining_work_[transfer.source];
    if (transfer.paired()) {
      key.ready_cycle = std::max(key.ready_cycle, send_free_[transfer.partner]);
      key.endpoint_load += remaining_work_[transfer.partner];
    }
    for (const auto& [tile, address] : table_.destinations(transfer)) {
      key.ready_cycle = std::max(key.ready_cycle, receive_free_[tile]);
      key.endpoint_load += remaining_work_[tile];
      if (continuation_[tile] == address) ++key.continuing;
    }
    return key;
  }

  const std::optional<std::uint32_t>& continuation(std::uint16_t tile) const { return continuation_[tile]; }

  // Whether t is ready and not yet placed.
  bool is_live(std::uint32_t t) const { return live_[t] != 0; }
  void set_live(std::uint32_t t, bool live) { live_[t] = live ? 1 : 0; }

  std::span<const std::uint32_t> members_at(std::uint32_t group, std::uint16_t tile, std::uint32_t address) const {
    return index_.members_at(group, tile, address);
  }

  // Occupies the transfer's tiles from `start`; false when its end or its
  // byte size leaves the 32-bit range.
  bool place(std::uint32_t t, std::uint32_t start) {
    const TransferRecord& transfer = table_[t];
    if (transfer.words >= (std::uint32_t{1} << 30)) return false;
    const std::uint64_t items = transfer.items;
    const std::uint64_t end = std::uint64_t{start} + items;
    if (end > std::numeric_limits<std::uint32_t>::max()) return false;
    const auto end_cycle = static_cast<std::uint32_t>(end);
    send_free_[transfer.source] = end_cycle;
    if (transfer.paired()) send_free_[transfer.partner] = end_cycle;
    for (const auto& [tile, address] : table_.destinations(transfer)) {
      receive_free_[tile] = end_cycle;
      const std::uint64_t next = std::uint64_t{address} + 4 * std::uint64_t{transfer.words};
      continuation_[tile] = next <= std::numeric_limits<std::uint32_t>::max()
                                ? std::optional(static_cast<std::uint32_t>(next))
                                : std::nullopt;
    }
    table_.for_each_tile(transfer, [&](std::uint16_t tile) {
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

  const TransferTable& table_;
  const RepairIndex& index_;
  const std::vector<bool>& in_window_;
  std::uint64_t bucket_size_;
  std::vector<std::uint64_t> position_;
  std::vector<std::uint64_t> remaining_work_;
  std::vector<std::uint32_t> send_free_;
  std::vector<std::uint32_t> receive_free_;
  std::vector<std::optional<std::uint32_t>> continuation_;
  std::vector<std::uint8_t> live_ = std::vector<std::uint8_t>(table_.size(), 0);
};

std::optional<RepairReady> RepairGroup::best(const RepairState& state) const {
  if (ready.empty()) return std::nullopt;
  const auto b = static_cast<std::uint32_t>(ready.front().transfer);
  RepairReady current = state.repair_ready(b);
  // Every live member is in the heap, so a lone entry has no rival.
  if (ready.size() == 1) return current;
  // Only a member of the same bucket that continues a receive buffer can
  // beat the best static member: the group shares clock and load.
  for (const auto& [tile, address] : state.destinations(b)) {
    const auto& next = state.continuation(tile);
    if (!next) continue;
    for (const std::uint32_t r : state.members_at(index, tile, *next)) {
      if (state.bucket(r) != current.bucket || !state.is_live(r)) continue;
      const RepairReady candidate = state.repair_ready(r);
      if (!(candidate < current)) current = candidate;
    }
  }
  return current;
}

namespace {

// The groups with a ready member, each with the key it was last queued
// with, as a max-heap by (key, group). A queued key may be out of date; the
// run checks the top one against the group's best before trusting it. Keys
// sit in the heap nodes themselves, so that a comparison reads the node it
// meets instead of a key table indexed by group.
class GroupQueue {
 public:
  explicit GroupQueue(std::uint32_t group_count) : slot_(group_count, kAbsent) {}

  bool empty() const { return heap_.empty(); }
  std::uint32_t top() const { return heap_.front().group; }
  // The group that is top once the top sinks or goes: the greater child of
  // the top, or the top itself in a heap of one.
  std::uint32_t runner_up() const {
    if (heap_.size() < 3) return heap_.back().group;
    return above(heap_[2], heap_[1]) ? heap_[2].group : heap_[1].group;
  }
  // The key `group` is queued with; the group must be queued.
  const RepairReady& key(std::uint32_t group) const { return heap_[slot_[group]].key; }

  // Queues `group` with `key`, or moves it there when already queued.
  void set(std::uint32_t group, const RepairReady& key) {
    if (slot_[group] == kAbsent) {
      slot_[group] = heap_.size();
      heap_.push_back({key, group});
    } else {
      heap_[slot_[group]].key = key;
    }
    restore(slot_[group]);
  }

  void erase(std::uint32_t group) {
    const std::size_t slot = slot_[group];
    if (slot == kAbsent) return;
    slot_[group] = kAbsent;
    const Node last = heap_.back();
    heap_.pop_back();
    if (last.group == group) return;
    heap_[slot] = last;
    slot_[last.group] = slot;
    restore(slot);
  }

 private:
  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

  struct Node {
    RepairReady key;
    std::uint32_t group = 0;
  };

  static bool above(const Node& a, const Node& b) {
    const std::strong_ordering order = a.key <=> b.key;
    return order != 0 ? order > 0 : a.group > b.group;
  }

  void place(std::size_t slot, const Node& node) {
    heap_[slot] = node;
    slot_[node.group] = slot;
  }

  // Moves the node at `slot` up or down to where the heap order holds.
  void restore(std::size_t slot) {
    const Node node = heap_[slot];
    while (slot > 0) {
      const std::size_t parent = (slot - 1) / 2;
      if (!above(node, heap_[parent])) break;
      place(slot, heap_[parent]);
      slot = parent;
    }
    for (;;) {
      std::size_t child = 2 * slot + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && above(heap_[child + 1], heap_[child])) ++child;
      if (!above(heap_[child], node)) break;
      place(slot, heap_[child]);
      slot = child;
    }
    place(slot, node);
  }

  std::vector<std::size_t> slot_;
  std::vector<Node> heap_;
};

// Numbers the groups of `transfers` in order of first appearance: transfers
// on the same tiles, the destinations taken as a set, share a group.
std::vector<std::uint32_t> group_numbers(const TransferTable& transfers, std::uint32_t& count) {
  const auto n = static_cast<std::uint32_t>(transfers.size());
  std::vector<std::uint32_t> all(n);
  for (std::uint32_t t = 0; t < n; ++t) all[t] = t;
  const TileGroups groups = SameTiles(transfers, all, DestinationOrder::AnyOrder).groups(all);
  // A group's number is given when its first transfer is met in ascending
  // order.
  std::vector<std::uint32_t> leader(n);
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (const std::uint32_t t : groups[g]) leader[t] = groups[g].front();
  std::vector<std::uint32_t> group_of(n);
  count = 0;
  for (std::uint32_t t = 0; t < n; ++t) group_of[t] = leader[t] == t ? count++ : group_of[leader[t]];
  return group_of;
}

std::uint64_t destination_key(std::uint16_t tile, std::uint32_t address) {
  return std::uint64_t{tile} << 32 | address;
}

// Each group of the index with its members' share of `slots`, none ready.
std::vector<RepairGroup> empty_groups(const RepairIndex& index, std::span<RepairReady> slots) {
  std::vector<RepairGroup> groups(index.group_count());
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    groups[g].index = g;
    groups[g].slots = slots.subspan(index.member_start(g), index.member_start(g + 1) - index.member_start(g));
    groups[g].ready = groups[g].slots.first(0);
  }
  return groups;
}

}  // namespace

RepairIndex::RepairIndex(const TransferTable& transfers)
    : group_of_(group_numbers(transfers, group_count_)),
      member_start_(std::size_t{group_count_} + 1, 0),
      destination_start_(std::size_t{group_count_} + 1, 0) {
  const auto n = static_cast<std::uint32_t>(transfers.size());
  for (std::uint32_t t = 0; t < n; ++t) {
    ++member_start_[group_of_[t] + 1];
    destination_start_[group_of_[t] + 1] += transfers[t].destination_count;
  }
  for (std::uint32_t g = 0; g < group_count_; ++g) {
    member_start_[g + 1] += member_start_[g];
    destination_start_[g + 1] += destination_start_[g];
  }
  // Filled in ascending transfer order, each group's run only needs sorting
  // by destination to be in (tile, address, transfer) order.
  std::vector<std::size_t> fill(destination_start_.begin(), destination_start_.end() - 1);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries(destination_start_.back());
  for (std::uint32_t t = 0; t < n; ++t)
    for (const auto& [tile, address] : transfers.destinations(transfers[t]))
      entries[fill[group_of_[t]]++] = {destination_key(tile, address), t};
  for (std::uint32_t g = 0; g < group_count_; ++g)
    if (destination_start_[g + 1] - destination_start_[g] > 1)
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(destination_start_[g]),
                entries.begin() + static_cast<std::ptrdiff_t>(destination_start_[g + 1]));
  destination_keys_.resize(entries.size());
  destination_members_.resize(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    destination_keys_[k] = entries[k].first;
    destination_members_[k] = entries[k].second;
  }
}

std::span<const std::uint32_t> RepairIndex::members_at(std::uint32_t group, std::uint16_t tile,
                                                       std::uint32_t address) const {
  const auto first = destination_keys_.begin() + static_cast<std::ptrdiff_t>(destination_start_[group]);
  const auto last = destination_keys_.begin() + static_cast<std::ptrdiff_t>(destination_start_[group + 1]);
  const auto [from, to] = std::equal_range(first, last, destination_key(tile, address));
  return std::span(destination_members_)
      .subspan(static_cast<std::size_t>(from - destination_keys_.begin()), static_cast<std::size_t>(to - from));
}

std::vector<std::uint32_t> repair_order(const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
                                        const std::vector<bool>& in_window) {
  return repair_order(problem, RepairIndex(problem.table), current_order, in_window);
}

std::vector<std::uint32_t> repair_order(const SchedulingProblem& problem, const RepairIndex& index,
                                        std::span<const std::uint32_t> current_order,
                                        const std::vector<bool>& in_window, RepairSink* sink) {
  const TransferTable& transfers = problem.table;
  const std::size_t n = transfers.size();
  for (std::size_t t = 0; t < n; ++t) {
    transfers.for_each_tile(transfers[t], [&](std::uint16_t tile) {
      if (tile >= problem.tile_count) ipu_exchange::fatal_internal_error("repair tile");
    });
  }
  RepairState state(problem, index, current_order, in_window);

  std::vector<std::uint64_t> remaining(n);
  const std::uint32_t group_count = index.group_count();
  std::vector<RepairReady> slots(n);
  std::vector<RepairGroup> groups = empty_groups(index, slots);
  const auto make_ready = [&](std::uint32_t t) {
    groups[index.group_of(t)].push(state.static_key(t));
    state.set_live(t, true);
  };
  for (std::uint32_t t = 0; t < n; ++t) {
    remaining[t] = problem.predecessors[t].size();
    if (remaining[t] == 0) make_ready(t);
  }

  GroupQueue queue(group_count);
  for (std::uint32_t g = 0; g < groups.size(); ++g)
    if (const auto best = groups[g].best(state)) queue.set(g, *best);

  std::vector<std::uint32_t> output;
  output.reserve(n);
  std::vector<std::uint32_t> affected;
  while (!queue.empty()) {
    const std::uint32_t g = queue.top();
    // The next group to check is this one or the runner-up; in a large phase
    // its record and best key are misses that can overlap this one's.
    {
      const RepairGroup& next = groups[queue.runner_up()];
      __builtin_prefetch(next.slots.data());
    }
    RepairGroup& group = groups[g];
    const auto current = group.best(state);
    if (!current) {
      queue.erase(g);
      continue;
    }
    if (*current != queue.key(g)) {
      queue.set(g, *current);
      continue;
    }

    const auto t = static_cast<std::uint32_t>(current->transfer);
    state.set_live(t, false);
    while (!group.ready.empty() && !state.is_live(static_cast<std::uint32_t>(group.ready.front().transfer)))
      group.pop();
    if (!state.place(t, current->ready_cycle)) return {current_order.begin(), current_order.end()};
    output.push_back(t);
    if (sink && !sink->placed(t)) return {current_order.begin(), current_order.end()};

    affected.assign(1, g);
    for (const std::uint32_t successor : problem.successors[t]) {
      if (--remaining[successor] == 0) {
        make_ready(successor);
        affected.push_back(index.group_of(successor));
      }
    }
    std::ranges::sort(affected);
    affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
    for (const std::uint32_t a : affected) {
      if (const auto best = groups[a].best(state))
        queue.set(a, *best);
      else
        queue.erase(a);
    }
  }
  if (output.size() != n) return {current_order.begin(), current_order.end()};
  return output;
}

}  // namespace ipu_codegen::exchange::order
