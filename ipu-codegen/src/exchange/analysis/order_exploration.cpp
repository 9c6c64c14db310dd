// Order exploration. Candidates are drawn, placed and compared in windows
// of one per thread: each window's candidates run on the workers through
// Speculation, and their results are combined in candidate order, so which
// thread placed a candidate is never visible.
//
// Invariants: a candidate's order depends only on (production order, chain,
// seed, phase, candidate number); it is placed in full and encoded only when
// it reaches a fixed limit, the production horizon, never the best found so
// far, so that no candidate's fate depends on another's.
#include "exchange/analysis/order_exploration.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>
#include <utility>

#include "exchange/finish_exchange_run.hpp"
#include "exchange/materialize/materialize_order.hpp"
#include "exchange/model/pending_transfer.hpp"
#include "exchange/model/receive_configuration.hpp"
#include "exchange/phase_scheduling.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "exchange/order/ready_repair.hpp"
#include "exchange/support/speculation.hpp"

namespace ipu_codegen::exchange {

namespace {

constexpr std::array<CandidateKind, 3> kKinds = {CandidateKind::PerturbedGreedy, CandidateKind::ChainMove,
                                                 CandidateKind::Restart};

std::uint64_t mix(std::uint64_t value) { return SplitMix64(value).next(); }

std::uint64_t integer_sqrt(std::uint64_t n) {
  std::uint64_t r = 0;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

// What every candidate of a phase reads; immutable while candidates run.
struct Shared {
  const SchedulingProblem& problem;
  const order::RepairIndex& index;
  const ipu_exchange::Topology& topology;
  std::span<const std::uint32_t> incoming_bases;
  std::span<const std::uint64_t> receiver_counts;
  std::span<const std::uint32_t> production;
  std::span<const std::uint32_t> chain;
  std::uint32_t limit = 0;
  std::uint64_t seed = 0;
  ExchangePhaseId phase = 0;
  // Production's order placed to every stride-th transfer, shortest first.
  std::span<const PlacedPrefix> prefixes;
};

// Production's prefixes, at most this many, each at least kPrefixStride long.
constexpr std::size_t kPrefixes = 8;
constexpr std::size_t kPrefixStride = 64;

// Positions keyed by `key`, ascending; ties by a random draw, then position.
std::vector<std::uint32_t> sorted_by(std::span<const std::uint32_t> order, const std::vector<std::uint64_t>& key,
                                     SplitMix64& stream) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> keyed;
  keyed.reserve(order.size());
  for (const std::uint32_t t : order) keyed.emplace_back(key[t], stream.next(), t);
  std::ranges::sort(keyed);
  std::vector<std::uint32_t> out;
  out.reserve(keyed.size());
  for (const auto& entry : keyed) out.push_back(std::get<2>(entry));
  return out;
}

// The ready repair's list scheduling (the order search's greedy) over the
// production ranks, each pushed back by random noise of up to a few
// buckets, ties broken at random.
std::vector<std::uint32_t> perturbed_greedy(const Shared& shared, SplitMix64& stream) {
  const std::size_t n = shared.production.size();
  const std::uint64_t amplitude = std::max<std::uint64_t>(1, integer_sqrt(n)) * (1 + stream.below(4));
  std::vector<std::uint64_t> key(n);
  for (std::size_t i = 0; i < n; ++i) key[shared.production[i]] = i + stream.below(amplitude + 1);
  const std::vector<std::uint32_t> noisy = sorted_by(shared.production, key, stream);
  return order::repair_order(shared.problem, shared.index, noisy, std::vector<bool>(n, false));
}

// A transfer of the critical chain moved earlier, or two chain neighbours
// swapped, then repaired with the chain as the favoured neighbourhood.
std::vector<std::uint32_t> chain_move(const Shared& shared, SplitMix64& stream) {
  const std::size_t n = shared.production.size();
  std::vector<std::uint32_t> order(shared.production.begin(), shared.production.end());
  std::vector<std::uint32_t> position(n);
  for (std::size_t i = 0; i < n; ++i) position[order[i]] = static_cast<std::uint32_t>(i);
  std::vector<bool> window(n, false);
  for (const std::uint32_t t : shared.chain) window[t] = true;
  if (!shared.chain.empty()) {
    const std::size_t link = stream.below(shared.chain.size());
    const std::uint32_t moved = shared.chain[link];
    const bool swap = shared.chain.size() > 1 && (stream.next() & 1) != 0;
    if (swap) {
      const std::size_t other = link + 1 < shared.chain.size() ? link + 1 : link - 1;
      std::swap(order[position[moved]], order[position[shared.chain[other]]]);
    } else if (position[moved] > 0) {
      const std::uint32_t from = position[moved];
      const std::uint32_t to = static_cast<std::uint32_t>(stream.below(from));
      std::rotate(order.begin() + to, order.begin() + from, order.begin() + from + 1);
    }
  }
  return order::repair_order(shared.problem, shared.index, order, window);
}

// A uniformly drawn ready transfer at each step, then repaired.
std::vector<std::uint32_t> restart(const Shared& shared, SplitMix64& stream) {
  const SchedulingProblem& problem = shared.problem;
  const std::size_t n = shared.production.size();
  std::vector<std::uint32_t> waiting(n);
  std::vector<std::uint32_t> ready;
  for (std::uint32_t t = 0; t < n; ++t) {
    waiting[t] = static_cast<std::uint32_t>(problem.predecessors[t].size());
    if (waiting[t] == 0) ready.push_back(t);
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t pick = stream.below(ready.size());
    const std::uint32_t t = ready[pick];
    ready[pick] = ready.back();
    ready.pop_back();
    order.push_back(t);
    for (const std::uint32_t next : problem.successors[t])
      if (--waiting[next] == 0) ready.push_back(next);
  }
  return order::repair_order(problem, shared.index, order, std::vector<bool>(n, false));
}

struct Evaluated {
  CandidateKind kind = CandidateKind::Restart;
  // Set when the candidate was placed.
  std::optional<std::uint32_t> horizon;
  // Set only when it reached production's horizon and was encoded.
  std::optional<std::uint64_t> row_words;
  std::vector<std::uint32_t> order;
};

Evaluated evaluate(const Shared& shared, std::uint64_t candidate) {
  SplitMix64 stream = candidate_stream(shared.seed, shared.phase, candidate);
  Evaluated out;
  out.kind = kKinds[candidate % kKinds.size()];
  switch (out.kind) {
    case CandidateKind::PerturbedGreedy: out.order = perturbed_greedy(shared, stream); break;
    case CandidateKind::ChainMove: out.order = chain_move(shared, stream); break;
    default: out.order = restart(shared, stream); break;
  }
  // The longest placed prefix of production's order that this order starts with.
  const auto shared_length = static_cast<std::size_t>(
      std::ranges::mismatch(out.order, shared.production).in1 - out.order.begin());
  const PlacedPrefix* prefix = nullptr;
  for (const PlacedPrefix& p : shared.prefixes)
    if (p.progress.placed <= shared_length) prefix = &p;
  auto placed = prefix != nullptr
                    ? materialize_order_below_from(shared.topology, shared.problem, shared.incoming_bases,
                                                   shared.receiver_counts, *prefix, out.order, UINT32_MAX)
                    : materialize_order_below(shared.topology, shared.problem, shared.incoming_bases,
                                              shared.receiver_counts, out.order, UINT32_MAX);
  if (!placed) return out;
  const std::uint32_t horizon = placed->horizon;
  out.horizon = horizon;
  if (horizon >= shared.limit) return out;
  std::vector<std::uint32_t> bases(shared.incoming_bases.begin(), shared.incoming_bases.end());
  auto finished = finish_exchange_run(shared.problem.tile_count, shared.phase, std::move(bases),
                                      order::OptimizedSchedule{std::move(*placed), kGivenOrderStrategy, 0,
                                                               horizon, 0});
  if (!finished) {
    // Not a schedule after all: neither a winner nor a measure of closeness.
    out.horizon.reset();
    return out;
  }
  out.row_words = 0;
  for (const auto& program : finished->programs) *out.row_words += program.size();
  return out;
}

// The closest candidate so far (least horizon, then lowest number) and
// every placed candidate's horizon.
struct Closeness {
  std::vector<std::uint32_t> horizons;
  std::optional<std::uint32_t> horizon;
  std::optional<std::uint64_t> row_words;
  std::vector<std::uint32_t> order;

  void add(const Evaluated& e) {
    if (!e.horizon) return;
    horizons.push_back(*e.horizon);
    if (horizon && *horizon <= *e.horizon) return;
    horizon = e.horizon;
    row_words = e.row_words;
    order = e.order;
  }
  std::optional<CandidateHorizons> summary() const {
    if (horizons.empty()) return std::nullopt;
    std::vector<std::uint32_t> sorted = horizons;
    std::ranges::sort(sorted);
    return CandidateHorizons{sorted.front(), sorted[(sorted.size() - 1) / 2], sorted.back()};
  }
};

// True when the dependencies admit one order only: each transfer depends
// directly on the one listed before it. Every candidate would then be the
// start's own order, so there is nothing else to try.
bool single_order(const SchedulingProblem& problem) {
  for (std::uint32_t t = 1; t < problem.predecessors.size(); ++t)
    if (!std::ranges::binary_search(problem.predecessors[t], t - 1)) return false;
  return true;
}

// The candidates, window by window, until `settings.candidates` are placed
// or the stop flag is seen between windows; the best goes into `out` and
// `best_order`. `production` is the start's horizon and row words.
void search(const ExecutionContext& context, const Shared& shared, const ExplorationSettings& settings,
            std::pair<std::uint32_t, std::uint64_t> production, const std::function<void(std::uint64_t)>& progress,
            ExploredPhase& out, std::vector<std::uint32_t>& best_order, Closeness& closeness) {
  auto [best_horizon, best_words] = production;
  // One candidate per thread at a time; the window never changes a result.
  const bool worth = context.worth_splitting(shared.problem.transfers.size());
  const std::uint64_t window = std::uint64_t{1} + (context.may_run_beside() ? context.workers->workers() : 0u);
  for (std::uint64_t first = 0; first < settings.candidates; first += window) {
    if (settings.stop != nullptr && settings.stop->load(std::memory_order_relaxed)) {
      out.stopped_early = true;
      return;
    }
    const std::uint64_t count = std::min(window, settings.candidates - first);
    std::vector<std::unique_ptr<Speculation<Evaluated>>> beside;
    for (std::uint64_t i = 1; i < count; ++i)
      beside.push_back(std::make_unique<Speculation<Evaluated>>(
          context, [&shared, candidate = first + i](std::stop_token) { return evaluate(shared, candidate); },
          worth));
    std::vector<Evaluated> results;
    results.push_back(evaluate(shared, first));
    for (auto& step : beside) results.push_back(step->take());
    for (std::uint64_t i = 0; i < count; ++i) {
      Evaluated& result = results[i];
      ++out.candidates;
      if (progress) progress(out.candidates);
      closeness.add(result);
      if (!result.horizon || !result.row_words) continue;
      if (std::tie(*result.horizon, *result.row_words) < std::tie(best_horizon, best_words)) {
        best_horizon = *result.horizon;
        best_words = *result.row_words;
        best_order = std::move(result.order);
        out.best_kind = result.kind;
        out.best_candidate = first + i;
      }
    }
  }
}

// The closest candidate's row words when none beat production: those it
// was encoded with, or, for one longer than production (never encoded),
// those of its order placed once more.
LoweringResult<std::optional<std::uint64_t>> closest_row_words(std::uint16_t tile_count,
                                                               const ExchangeScheduleProblem& scheduled,
                                                               const GivenOrder& production, Closeness& closeness) {
  if (!closeness.horizon) return std::nullopt;
  if (closeness.row_words) return closeness.row_words;
  auto placed = schedule_given_order(tile_count, scheduled, GivenOrder{std::move(closeness.order), production.widths});
  if (!placed) return std::unexpected(std::move(placed.error()));
  std::uint64_t words = 0;
  for (const auto& program : placed->second.programs) words += program.size();
  return words;
}

}  // namespace

std::string_view kind_name(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Production: return "production";
    case CandidateKind::PerturbedGreedy: return "perturbed-greedy";
    case CandidateKind::ChainMove: return "chain-move";
    case CandidateKind::Restart: return "restart";
  }
  return "production";
}

SplitMix64 candidate_stream(std::uint64_t seed, ExchangePhaseId phase, std::uint64_t candidate) {
  return SplitMix64(mix(seed ^ mix(static_cast<std::uint64_t>(phase) ^ mix(candidate))));
}

LoweringResult<ExploredPhase> explore_phase(const ExecutionContext& context, std::uint16_t tile_count,
                                            const ExplorationStart& start, const ExplorationSettings& settings,
                                            const std::function<void(std::uint64_t)>& progress) {
  const ipu_exchange::event::Route events(context.consumer);
  const ExchangeScheduleProblem& scheduled = *start.scheduled;
  const PhysicalExchangePhase& production = *start.production;
  auto prepared = prepare_phase(tile_count, scheduled);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const ipu_exchange::Topology& topology = prepared->topology;
  const std::vector<PendingTransfer>& pending = prepared->pending;
  const ReceiveConfiguration& configuration = prepared->configuration;
  const SchedulingProblem problem(pending, tile_count);
  const order::RepairIndex index(problem.table);

  std::uint64_t production_words = 0;
  for (const auto& program : production.programs) production_words += program.size();

  const std::uint32_t limit = production.horizon == UINT32_MAX ? UINT32_MAX : production.horizon + 1;
  std::vector<PlacedPrefix> prefixes;
  if (settings.reuse_prefixes && production.order.size() == problem.table.size())
    prefixes = place_prefixes(topology, problem, configuration.incoming_bases, configuration.receiver_counts,
                              production.order, std::max(kPrefixStride, production.order.size() / kPrefixes + 1),
                              limit);
  const Shared shared{problem,
                      index,
                      topology,
                      configuration.incoming_bases,
                      configuration.receiver_counts,
                      production.order,
                      start.chain,
                      limit,
                      settings.seed,
                      scheduled.phase,
                      prefixes};

  ExploredPhase out;
  out.production_row_words = production_words;
  std::vector<std::uint32_t> best_order;
  Closeness closeness;
  if (!single_order(problem))
    search(context, shared, settings, {production.horizon, production_words}, progress, out, best_order,
           closeness);
  out.horizons = closeness.summary();

  out.best.order = out.best_candidate ? std::move(best_order) : production.order;
  out.best.widths.emplace();
  for (const PendingTransfer& transfer : pending) out.best.widths->push_back(transfer.width);
  // Production's order replays to its programs only when placed as it was;
  // production keeps its own result rather than placing it again.
  out.best.incremental_validation = !out.best_candidate && production.incremental_validation;
  if (!out.best_candidate) {
    out.best_result = production;
    if (auto words = closest_row_words(tile_count, scheduled, out.best, closeness); !words)
      return std::unexpected(std::move(words.error()));
    else
      out.closest_row_words = *words;
    return out;
  }
  auto placed = schedule_given_order(tile_count, scheduled, out.best);
  if (!placed) return std::unexpected(std::move(placed.error()));
  out.best_result = std::move(placed->second);
  out.closest_row_words = 0;
  for (const auto& program : out.best_result.programs) *out.closest_row_words += program.size();
  return out;
}

}  // namespace ipu_codegen::exchange
