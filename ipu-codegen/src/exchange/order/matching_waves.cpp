// Waves of maximum matchings. The breadth-first pass of each matching phase
// levels every sending tile it can reach, also beyond the first free
// receiver, and an augmenting search takes any free receiver it meets; the
// matchings (and so the waves) depend on both choices.
//
// The ready lists live across waves: a wave takes out the transfers it
// placed and slots in the ones that became ready, so a wave costs about its
// matching, not a pass over every transfer still waiting.
#include "exchange/order/matching_waves.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "exchange/order/order_positions.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange::order {
namespace {

// The level of a sending tile that the breadth-first pass has not reached.
constexpr std::uint64_t unreached_level = std::numeric_limits<std::uint64_t>::max();

std::uint16_t receiver(const PendingTransfer& transfer) { return transfer.destinations.front().first; }

// Ready lists up to this length go to the matching unthinned.
constexpr std::size_t kShortList = 16;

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

bool matching_waves_apply(const SchedulingProblem& problem) {
  return point_to_point(problem.transfers, problem.tile_count);
}

namespace {

// The matching of one wave: sending tiles (rows) to receiving tiles
// (columns) along candidate transfers of the rows.
//
// Between waves every match table is empty and every level unreached. Within
// a wave, column_match[c] == r exactly when row_match[r] is a transfer to c,
// and only the wave's active rows are matched or levelled.
class WaveMatching {
 public:
  WaveMatching(std::span<const std::uint16_t> column_of, std::uint16_t tile_count)
      : column_of_(column_of), row_match_(tile_count), column_match_(tile_count), level_(tile_count, unreached_level) {}

  // The maximum matching over the `active` rows, in their priority order,
  // along `candidates`, each row's transfers in the order they are tried.
  void maximize(std::span<const std::uint16_t> active, const std::vector<std::span<const std::uint32_t>>& candidates) {
    queue_.reserve(active.size());
    for (;;) {
      queue_.clear();
      std::size_t matched_rows = 0;
      for (const std::uint16_t source : active) {
        if (row_match_[source]) {
          level_[source] = unreached_level;
          ++matched_rows;
        } else {
          level_[source] = 0;
          queue_.push_back(source);
        }
      }
      // Levels are breadth-first distances and so do not depend on how far
      // the pass runs: once it has met a free receiver and levelled every
      // matched row, the rest of the queue could change nothing.
      bool found = false;
      std::size_t levelled_rows = 0;
      for (std::size_t head = 0; head < queue_.size() && !(found && levelled_rows == matched_rows); ++head) {
        const std::uint16_t source = queue_[head];
        for (const std::uint32_t transfer : candidates[source]) {
          if (const auto matched = column_match_[column_of_[transfer]]) {
            if (level_[*matched] == unreached_level) {
              level_[*matched] = level_[source] + 1;
              queue_.push_back(*matched);
              ++levelled_rows;
            }
          } else {
            found = true;
          }
          if (found && levelled_rows == matched_rows) break;
        }
      }
      if (active.empty() || !found) return;
      bool augmented = false;
      for (const std::uint16_t source : active) {
        if (!row_match_[source] && augment(source, candidates)) augmented = true;
      }
      if (!augmented) return;
    }
  }

  const std::optional<std::uint32_t>& row_match(std::uint16_t row) const { return row_match_[row]; }

  // Empties the tables for the next wave.
  void reset(std::span<const std::uint16_t> active) {
    for (const std::uint16_t source : active) {
      if (row_match_[source]) column_match_[column_of_[*row_match_[source]]].reset();
      row_match_[source].reset();
      level_[source] = unreached_level;
    }
  }

 private:
  // Tries to match `row` along its candidates, rematching rows one level
  // deeper when their column is wanted. On failure the row becomes
  // unreached.
  bool augment(std::uint16_t row, const std::vector<std::span<const std::uint32_t>>& candidates) {
    // Depth-first search with an explicit stack: each frame is a row and
    // the index of the candidate it is trying. Levels grow by one per
    // frame, so the depth is bounded by the number of rows.
    stack_.assign(1, {row, 0});
    for (;;) {
      Frame& frame = stack_.back();
      const std::span<const std::uint32_t> list = candidates[frame.row];
      if (frame.next == list.size()) {
        level_[frame.row] = unreached_level;
        stack_.pop_back();
        if (stack_.empty()) return false;
        ++stack_.back().next;
        continue;
      }
      const std::uint16_t column = column_of_[list[frame.next]];
      if (!column_match_[column]) break;
      const std::uint16_t matched = *column_match_[column];
      if (level_[matched] == level_[frame.row] + 1) {
        stack_.push_back({matched, 0});
        continue;
      }
      ++frame.next;
    }
    // Every frame takes the transfer it was trying, innermost first.
    for (auto frame = stack_.rbegin(); frame != stack_.rend(); ++frame) {
      const std::uint32_t transfer = candidates[frame->row][frame->next];
      row_match_[frame->row] = transfer;
      column_match_[column_of_[transfer]] = frame->row;
    }
    return true;
  }

  struct Frame {
    std::uint16_t row;
    std::size_t next;
  };

  std::span<const std::uint16_t> column_of_;
  std::vector<std::optional<std::uint32_t>> row_match_;
  std::vector<std::optional<std::uint16_t>> column_match_;
  std::vector<std::uint64_t> level_;
  std::vector<std::uint16_t> queue_;
  std::vector<Frame> stack_;
};

// The waves over one problem, from the current order: the ready lists, the
// work left on every tile and the order made so far.
class Waves {
public:
  Waves(const SchedulingProblem& problem, std::span<const std::uint32_t> current_order)
      : problem_(problem),
        n_(problem.transfers.size()),
        tile_count_(problem.tile_count),
        position_(order_positions(current_order, n_)),
        remaining_(n_),
        column_of_(n_),
        row_of_(n_),
        items_(n_),
        send_work_(tile_count_, 0),
        receive_work_(tile_count_, 0),
        ready_(tile_count_),
        candidates_(tile_count_),
        thinned_(tile_count_),
        seen_(tile_count_, 0),
        matching_(column_of_, tile_count_) {
    // The pending records are large and the waves visit them in no order:
    // what the waves read of them is copied out once, in list order.
    for (std::uint32_t t = 0; t < n_; ++t) {
      remaining_[t] = problem.predecessors[t].size();
      column_of_[t] = receiver(problem.transfers[t]);
      row_of_[t] = problem.transfers[t].source;
      items_[t] = problem.transfers[t].item_count();
      send_work_[row_of_[t]] += items_[t];
      receive_work_[column_of_[t]] += items_[t];
    }
    // Each sending tile's ready list holds its ready, unplaced transfers:
    // those of the current order first, by ascending position (no two share
    // one), then those the current order lacks, which all share the absent
    // position and are put in order afresh at every wave by the remaining keys.
    for (std::size_t index = 0; index < current_order.size(); ++index) {
      const std::uint32_t t = current_order[index];
      if (t < n_ && position_[t] == index && remaining_[t] == 0) ready_[row_of_[t]].push_back(t);
    }
    for (std::uint32_t t = 0; t < n_; ++t)
      if (position_[t] == absent_position && remaining_[t] == 0) ready_[row_of_[t]].push_back(t);
    output_.reserve(n_);
  }

  // The wave order, or nullopt when a wave finds no matching.
  std::optional<std::vector<std::uint32_t>> run() {
    while (output_.size() < n_) {
      gather_active();
      thin_candidates();
      if (!match_wave()) return std::nullopt;
      place_wave();
    }
    return std::move(output_);
  }

private:
  // The sending tiles with a ready transfer, each list's absent tail sorted.
  void gather_active() {
    active_.clear();
    for (std::uint16_t source = 0; source < tile_count_; ++source) {
      std::vector<std::uint32_t>& list = ready_[source];
      if (list.empty()) continue;
      active_.push_back(source);
      const auto absent =
          std::ranges::partition_point(list, [&](std::uint32_t t) { return position_[t] != absent_position; });
      if (list.end() - absent > 1) {
        std::sort(absent, list.end(), [&](std::uint32_t a, std::uint32_t b) {
          const std::uint64_t work_a = receive_work_[column_of_[a]];
          const std::uint64_t work_b = receive_work_[column_of_[b]];
          if (work_a != work_b) return work_a > work_b;
          if (items_[a] != items_[b]) return items_[a] > items_[b];
          return a < b;
        });
      }
    }
  }

  // Per sending tile, the transfers its matching tries. A ready list is
  // tried front to back, and a receiver that a search passes over stays
  // unusable for the rest of that pass, so only the first transfer to each
  // receiver can ever be matched: the matching works on these alone. Short
  // lists are taken as they are, as thinning them costs more than the
  // passes over them it saves.
  void thin_candidates() {
    for (const std::uint16_t source : active_) {
      const std::vector<std::uint32_t>& list = ready_[source];
      if (list.size() <= kShortList) {
        candidates_[source] = list;
        continue;
      }
      std::vector<std::uint32_t>& firsts = thinned_[source];
      firsts.clear();
      ++stamp_;
      for (const std::uint32_t t : list) {
        if (seen_[column_of_[t]] == stamp_) continue;
        seen_[column_of_[t]] = stamp_;
        firsts.push_back(t);
      }
      candidates_[source] = firsts;
    }
  }

  // The next wave in `wave_`, in placement order; false when it is empty.
  bool match_wave() {
    std::ranges::sort(active_, [&](std::uint16_t a, std::uint16_t b) {
      const std::uint64_t first_a = position_[ready_[a].front()];
      const std::uint64_t first_b = position_[ready_[b].front()];
      if (first_a != first_b) return first_a < first_b;
      if (send_work_[a] != send_work_[b]) return send_work_[a] > send_work_[b];
      return a < b;
    });
    matching_.maximize(active_, candidates_);
    wave_.clear();
    for (const std::uint16_t source : active_)
      if (const auto& match = matching_.row_match(source)) wave_.push_back(*match);
    if (wave_.empty()) return false;
    std::ranges::sort(wave_, [&](std::uint32_t a, std::uint32_t b) {
      if (position_[a] != position_[b]) return position_[a] < position_[b];
      if (items_[a] != items_[b]) return items_[a] > items_[b];
      if (row_of_[a] != row_of_[b]) return row_of_[a] < row_of_[b];
      if (column_of_[a] != column_of_[b]) return column_of_[a] < column_of_[b];
      return a < b;
    });
    return true;
  }

  // Appends the wave to the order and readies the successors it frees.
  void place_wave() {
    matching_.reset(active_);
    for (const std::uint32_t t : wave_) {
      std::vector<std::uint32_t>& list = ready_[row_of_[t]];
      list.erase(std::ranges::find(list, t));
      output_.push_back(t);
      send_work_[row_of_[t]] = lowered(send_work_[row_of_[t]], items_[t]);
      receive_work_[column_of_[t]] = lowered(receive_work_[column_of_[t]], items_[t]);
      for (const std::uint32_t successor : problem_.successors[t])
        if (--remaining_[successor] == 0) make_ready(successor);
    }
  }

  void make_ready(std::uint32_t t) {
    std::vector<std::uint32_t>& list = ready_[row_of_[t]];
    const auto at = std::ranges::upper_bound(list, position_[t], {}, [&](std::uint32_t r) { return position_[r]; });
    list.insert(at, t);
  }

  const SchedulingProblem& problem_;
  std::size_t n_;
  std::uint16_t tile_count_;
  std::vector<std::uint64_t> position_;
  std::vector<std::uint64_t> remaining_;
  std::vector<std::uint16_t> column_of_;
  std::vector<std::uint16_t> row_of_;
  std::vector<std::uint32_t> items_;
  std::vector<std::uint64_t> send_work_;
  std::vector<std::uint64_t> receive_work_;
  std::vector<std::vector<std::uint32_t>> ready_;
  std::vector<std::span<const std::uint32_t>> candidates_;
  std::vector<std::vector<std::uint32_t>> thinned_;
  std::vector<std::uint64_t> seen_;
  std::uint64_t stamp_ = 0;
  WaveMatching matching_;
  std::vector<std::uint16_t> active_;
  std::vector<std::uint32_t> wave_;
  std::vector<std::uint32_t> output_;
};

}  // namespace

std::optional<std::vector<std::uint32_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order) {
  if (!matching_waves_apply(problem)) return std::nullopt;
  return Waves(problem, current_order).run();
}

}  // namespace ipu_codegen::exchange::order
