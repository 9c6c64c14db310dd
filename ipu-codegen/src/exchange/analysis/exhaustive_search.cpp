// Branch and bound over the topological orders of a phase.
//
// An order's horizon is what place_order gives it: the placement without
// incremental validation when its programs pass the trial, else (on the
// SENDPICP alignment rule) the placement with it. A prefix is therefore
// carried in both placements, each the placement loop's own, step by step.
//
// Invariants:
// - a placement's horizon is the largest tile horizon, and a tile's horizon
//   is a running maximum, so placing more transfers never lowers it: a
//   prefix whose placed horizon reaches the best can only complete to an
//   order at least as long (or one that fails);
// - a placement that fails on a prefix fails on every completion, since a
//   completion's first appends are the prefix's own;
// - a tile's receives follow one another, each payload starting no earlier
//   than the tile's receive side is free and taking a cycle per item, so
//   that free cycle plus the items still to arrive there is a lower bound
//   too; the placement loop stops at it (and at the horizon) when given
//   the best as its limit;
// - so a prefix is cut when each of its two placements has failed or
//   reached the best, and every order not cut is placed afresh by
//   place_order, which alone decides its horizon.
// Ties keep the first order found; children are tried in ascending
// position, so the result does not depend on anything but the problem.
#include "exchange/analysis/exhaustive_search.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <stop_token>
#include <utility>

#include "exchange/materialize/materialize_order.hpp"
#include "exchange/materialize/placement_loop.hpp"
#include "exchange/model/receive_configuration.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "exchange/phase_scheduling.hpp"

namespace ipu_codegen::exchange {

namespace {

// One placement of a prefix; empty once it failed or reached the best.
struct Track {
  MaterializedSchedule schedule;
  OrderProgress progress;
};

class Search {
public:
  Search(const PreparedPhase& prepared, const SchedulingProblem& problem, const std::atomic<bool>* stop)
      : prepared_(prepared), problem_(problem), stop_(stop), waiting_(problem.table.size()) {
    for (std::uint32_t t = 0; t < waiting_.size(); ++t)
      waiting_[t] = static_cast<std::uint32_t>(problem.predecessors[t].size());
  }

  // The horizon place_order gives `order`; none when it fails.
  std::optional<std::uint32_t> horizon_of(std::span<const std::uint32_t> order) const {
    auto placed = place_order(prepared_.topology, problem_, prepared_.configuration.incoming_bases,
                              prepared_.configuration.receiver_counts, order, false);
    if (!placed) return std::nullopt;
    return placed->horizon;
  }

  void run(ExhaustiveSearch& out) {
    out_ = &out;
    std::array<std::optional<Track>, 2> tracks;
    for (const bool validated : {false, true})
      tracks[validated].emplace(Track{MaterializedSchedule(problem_.tile_count, problem_.table), OrderProgress(problem_)});
    out.proven_optimal = descend(tracks);
  }

private:
  // `track` with transfer `t` appended; empty when it failed or reached the best.
  std::optional<Track> extended(const Track& track, std::uint32_t t, bool validated) const {
    Track next = track;
    const std::uint32_t one[] = {t};
    SpanSource source(one);
    // Always a bounded placement (never the unbounded limit), so that the
    // loop keeps counting the items still to arrive per tile.
    const std::uint32_t limit = std::min(out_->optimal_horizon, std::numeric_limits<std::uint32_t>::max() - 1);
    auto appended = append_in_order(prepared_.topology, problem_, prepared_.configuration.incoming_bases,
                                    prepared_.configuration.receiver_counts, source, validated, limit,
                                    std::stop_token{}, next.schedule, next.progress);
    if (!appended || !*appended) return std::nullopt;
    return next;
  }

  // False when the stop flag ended the search below this prefix.
  bool descend(const std::array<std::optional<Track>, 2>& tracks) {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) return false;
    if (prefix_.size() == waiting_.size()) {
      leaf();
      return true;
    }
    for (std::uint32_t t = 0; t < waiting_.size(); ++t) {
      if (waiting_[t] != 0 || placed(t)) continue;
      std::array<std::optional<Track>, 2> next;
      for (const bool validated : {false, true})
        if (tracks[validated]) next[validated] = extended(*tracks[validated], t, validated);
      if (!next[0] && !next[1]) continue;
      enter(t);
      const bool finished = descend(next);
      leave(t);
      if (!finished) return false;
    }
    return true;
  }

  void leaf() {
    ++out_->orders;
    const std::optional<std::uint32_t> horizon = horizon_of(prefix_);
    if (horizon && *horizon < out_->optimal_horizon) {
      out_->optimal_horizon = *horizon;
      out_->best_order = prefix_;
    }
  }

  bool placed(std::uint32_t t) const { return std::ranges::find(prefix_, t) != prefix_.end(); }
  void enter(std::uint32_t t) {
    prefix_.push_back(t);
    for (const std::uint32_t next : problem_.successors[t]) --waiting_[next];
  }
  void leave(std::uint32_t t) {
    prefix_.pop_back();
    for (const std::uint32_t next : problem_.successors[t]) ++waiting_[next];
  }

  const PreparedPhase& prepared_;
  const SchedulingProblem& problem_;
  const std::atomic<bool>* stop_;
  // Unplaced predecessors per transfer.
  std::vector<std::uint32_t> waiting_;
  std::vector<std::uint32_t> prefix_;
  ExhaustiveSearch* out_ = nullptr;
};

}  // namespace

LoweringResult<ExhaustiveSearch> search_all_orders(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                                   std::span<const std::uint32_t> start,
                                                   const std::atomic<bool>* stop) {
  if (problem.transfers.size() > kExhaustiveTransferLimit)
    return std::unexpected(ExchangeLoweringError::invariant("phase too large for the exhaustive search"));
  auto prepared = prepare_phase(tile_count, problem);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const SchedulingProblem scheduling(prepared->pending, tile_count);
  Search search(*prepared, scheduling, stop);
  ExhaustiveSearch out;
  out.optimal_horizon = std::numeric_limits<std::uint32_t>::max();
  if (const std::optional<std::uint32_t> first = search.horizon_of(start)) {
    out.orders = 1;
    out.optimal_horizon = *first;
    out.best_order.assign(start.begin(), start.end());
  }
  // Only orders shorter than the start's can replace it.
  search.run(out);
  if (out.best_order.empty())
    return std::unexpected(ExchangeLoweringError::invariant("no order of the phase could be placed"));
  return out;
}

}  // namespace ipu_codegen::exchange
