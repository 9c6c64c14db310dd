// Waves of maximum matchings. The breadth-first pass of each matching phase
// levels every sending tile it can reach, also beyond the first free
// receiver, and an augmenting search takes any free receiver it meets; the
// matchings (and so the waves) depend on both choices.
#include "exchange/order/matching_waves.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "exchange/order/order_positions.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange::order {
namespace {

std::uint16_t receiver(const PendingTransfer& transfer) { return transfer.destinations.front().first; }

std::uint64_t lowered(std::uint64_t value, std::uint64_t by) { return value > by ? value - by : 0; }

bool point_to_point(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  const std::size_t n = transfers.size();
  if (n < 2) return false;
  std::vector<std::uint64_t> out_degree(tile_count, 0);
  std::vector<std::uint64_t> in_degree(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    if (transfer.destinations.size() != 1) return false;
    if (transfer.source >= tile_count || receiver(transfer) >= tile_count)
      ipu_exchange::fatal_internal_error("matching tile");
    ++out_degree[transfer.source];
    ++in_degree[receiver(transfer)];
  }
  // A tile with far more transfers than the waves can spread out would
  // serialise the waves anyway.
  std::uint64_t senders = 0;
  std::uint64_t receivers = 0;
  std::uint64_t degree = 0;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    senders += out_degree[tile] != 0;
    receivers += in_degree[tile] != 0;
    degree = std::max({degree, out_degree[tile], in_degree[tile]});
  }
  const std::uint64_t m = std::max<std::uint64_t>(1, std::min(senders, receivers));
  const std::uint64_t q = (n + m - 1) / m;
  if (degree > 2 * q) return false;
  return std::ranges::all_of(transfers, [](const PendingTransfer& transfer) {
    return transfer.words != 0 && !(transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0);
  });
}

}  // namespace

bool augment_ready_matching(std::uint16_t row, std::span<const PendingTransfer> transfers,
                            const std::vector<std::vector<std::uint32_t>>& ready,
                            std::vector<std::optional<std::uint32_t>>& row_match,
                            std::vector<std::optional<std::uint16_t>>& column_match,
                            std::vector<std::uint64_t>& level) {
  // Depth-first search with an explicit stack: each frame is a sending tile
  // and the index of the ready transfer it is trying. Levels grow by one per
  // frame, so the depth is bounded by the number of sending tiles.
  struct Frame {
    std::uint16_t row;
    std::size_t next;
  };
  std::vector<Frame> stack{{row, 0}};
  for (;;) {
    Frame& frame = stack.back();
    const std::vector<std::uint32_t>& list = ready[frame.row];
    if (frame.next == list.size()) {
      level[frame.row] = unreached_level;
      stack.pop_back();
      if (stack.empty()) return false;
      ++stack.back().next;
      continue;
    }
    const std::uint16_t column = receiver(transfers[list[frame.next]]);
    if (!column_match[column]) break;
    const std::uint16_t matched = *column_match[column];
    if (level[matched] == level[frame.row] + 1) {
      stack.push_back({matched, 0});
      continue;
    }
    ++frame.next;
  }
  // Every frame takes the transfer it was trying, innermost first.
  for (auto frame = stack.rbegin(); frame != stack.rend(); ++frame) {
    const std::uint32_t transfer = ready[frame->row][frame->next];
    row_match[frame->row] = transfer;
    column_match[receiver(transfers[transfer])] = frame->row;
  }
  return true;
}

void maximum_ready_matching(std::span<const std::uint16_t> active, std::span<const PendingTransfer> transfers,
                            const std::vector<std::vector<std::uint32_t>>& ready,
                            std::vector<std::optional<std::uint32_t>>& row_match,
                            std::vector<std::optional<std::uint16_t>>& column_match,
                            std::vector<std::uint64_t>& level) {
  std::vector<std::uint16_t> queue;
  queue.reserve(active.size());
  for (;;) {
    queue.clear();
    for (const std::uint16_t source : active) {
      if (row_match[source]) {
        level[source] = unreached_level;
      } else {
        level[source] = 0;
        queue.push_back(source);
      }
    }
    bool found = false;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint16_t source = queue[head];
      for (const std::uint32_t transfer : ready[source]) {
        const std::uint16_t column = receiver(transfers[transfer]);
        if (const auto matched = column_match[column]) {
          if (level[*matched] == unreached_level) {
            level[*matched] = level[source] + 1;
            queue.push_back(*matched);
          }
        } else {
          found = true;
        }
      }
    }
    if (active.empty() || !found) return;
    bool augmented = false;
    for (const std::uint16_t source : active) {
      if (!row_match[source] && augment_ready_matching(source, transfers, ready, row_match, column_match, level))
        augmented = true;
    }
    if (!augmented) return;
  }
}

std::optional<std::vector<std::uint32_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const std::size_t n = transfers.size();
  const std::uint16_t tile_count = problem.tile_count;
  if (!point_to_point(transfers, tile_count)) return std::nullopt;

  const std::vector<std::uint64_t> position = order_positions(current_order, n);
  std::vector<std::uint64_t> remaining(n);
  std::vector<std::uint64_t> send_work(tile_count, 0);
  std::vector<std::uint64_t> receive_work(tile_count, 0);
  for (std::uint32_t t = 0; t < n; ++t) {
    remaining[t] = problem.predecessors[t].size();
    send_work[transfers[t].source] += transfers[t].item_count();
    receive_work[receiver(transfers[t])] += transfers[t].item_count();
  }

  // Ready transfers are kept in (position, transfer) order, so each wave's
  // ready lists come out sorted but for runs of equal positions (transfers
  // the current order lacks), which the remaining keys then order.
  std::vector<std::uint32_t> by_position(n);
  for (std::uint32_t t = 0; t < n; ++t) by_position[t] = t;
  std::ranges::sort(by_position, {}, [&](std::uint32_t t) { return std::pair(position[t], t); });
  std::vector<std::uint32_t> rank(n);
  for (std::uint32_t r = 0; r < n; ++r) rank[by_position[r]] = r;
  const auto by_rank = [&](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; };

  std::vector<std::uint32_t> ready_transfers;
  for (const std::uint32_t t : by_position)
    if (remaining[t] == 0) ready_transfers.push_back(t);

  std::vector<std::vector<std::uint32_t>> ready(tile_count);
  std::vector<std::optional<std::uint32_t>> row_match(tile_count);
  std::vector<std::optional<std::uint16_t>> column_match(tile_count);
  std::vector<std::uint64_t> level(tile_count, unreached_level);
  std::vector<std::uint16_t> active;
  std::vector<std::uint32_t> wave;
  std::vector<std::uint32_t> newly_ready;
  std::vector<std::uint32_t> merged;
  std::vector<bool> placed(n, false);
  std::vector<std::uint32_t> output;
  output.reserve(n);

  while (output.size() < n) {
    active.clear();
    for (const std::uint32_t t : ready_transfers) {
      std::vector<std::uint32_t>& list = ready[transfers[t].source];
      if (list.empty()) active.push_back(transfers[t].source);
      list.push_back(t);
    }
    for (const std::uint16_t source : active) {
      std::vector<std::uint32_t>& list = ready[source];
      for (auto run = list.begin(); run != list.end();) {
        const auto end = std::find_if(run, list.end(), [&](std::uint32_t t) { return position[t] != position[*run]; });
        if (end - run > 1) {
          std::sort(run, end, [&](std::uint32_t a, std::uint32_t b) {
            const std::uint64_t work_a = receive_work[receiver(transfers[a])];
            const std::uint64_t work_b = receive_work[receiver(transfers[b])];
            if (work_a != work_b) return work_a > work_b;
            if (transfers[a].item_count() != transfers[b].item_count())
              return transfers[a].item_count() > transfers[b].item_count();
            return a < b;
          });
        }
        run = end;
      }
    }
    std::ranges::sort(active, [&](std::uint16_t a, std::uint16_t b) {
      const std::uint64_t first_a = position[ready[a].front()];
      const std::uint64_t first_b = position[ready[b].front()];
      if (first_a != first_b) return first_a < first_b;
      if (send_work[a] != send_work[b]) return send_work[a] > send_work[b];
      return a < b;
    });

    maximum_ready_matching(active, transfers, ready, row_match, column_match, level);

    wave.clear();
    for (const std::uint16_t source : active)
      if (row_match[source]) wave.push_back(*row_match[source]);
    if (wave.empty()) return std::nullopt;
    std::ranges::sort(wave, [&](std::uint32_t a, std::uint32_t b) {
      const PendingTransfer& ta = transfers[a];
      const PendingTransfer& tb = transfers[b];
      if (position[a] != position[b]) return position[a] < position[b];
      if (ta.item_count() != tb.item_count()) return ta.item_count() > tb.item_count();
      if (ta.source != tb.source) return ta.source < tb.source;
      if (receiver(ta) != receiver(tb)) return receiver(ta) < receiver(tb);
      return a < b;
    });

    newly_ready.clear();
    for (const std::uint32_t t : wave) {
      const PendingTransfer& transfer = transfers[t];
      placed[t] = true;
      output.push_back(t);
      send_work[transfer.source] = lowered(send_work[transfer.source], transfer.item_count());
      receive_work[receiver(transfer)] = lowered(receive_work[receiver(transfer)], transfer.item_count());
      for (const std::uint32_t successor : problem.successors[t])
        if (--remaining[successor] == 0) newly_ready.push_back(successor);
    }

    // Clear the tables this wave touched for the next one.
    for (const std::uint16_t source : active) {
      for (const std::uint32_t t : ready[source]) column_match[receiver(transfers[t])].reset();
      ready[source].clear();
      row_match[source].reset();
      level[source] = unreached_level;
    }

    std::erase_if(ready_transfers, [&](std::uint32_t t) { return placed[t]; });
    std::ranges::sort(newly_ready, by_rank);
    merged.clear();
    std::ranges::merge(ready_transfers, newly_ready, std::back_inserter(merged), by_rank);
    ready_transfers.swap(merged);
  }
  return output;
}

}  // namespace ipu_codegen::exchange::order
