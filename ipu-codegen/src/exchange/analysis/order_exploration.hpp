// How much shorter could a phase be under the same fabric, encoder and
// checker? After the production schedule, other orders of the same phase
// are drawn and placed by the production materialization, and the best is
// kept. Every candidate is a pure function of the production schedule, the
// seed, the phase and its number, so the result is the same at any thread
// count. This runs outside the timed runs and only when asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "exchange/analysis/given_order.hpp"
#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/snapshot/snapshot.hpp"
#include "exchange/support/execution_context.hpp"
#include "exchange/support/lowering_error.hpp"

namespace ipu_codegen::exchange {

// How a candidate order is drawn; Production names the production schedule
// when no candidate beat it.
enum class CandidateKind : std::uint8_t { Production, PerturbedGreedy, ChainMove, Restart };
std::string_view kind_name(CandidateKind kind);

// SplitMix64: a small generator whose stream is fixed by its seed on every
// platform, unlike the standard library's distributions.
class SplitMix64 {
public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Below `bound` (> 0), by the high half of a 128-bit product.
  std::uint64_t below(std::uint64_t bound) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * bound) >> 64);
  }

private:
  std::uint64_t state_;
};

// The stream of candidate `candidate` of phase `phase` under seed `seed`.
SplitMix64 candidate_stream(std::uint64_t seed, ExchangePhaseId phase, std::uint64_t candidate);

struct ExplorationSettings {
  std::uint64_t candidates = 0;
  std::uint64_t seed = 0;
  // Resume candidates that share a prefix with production's order from a
  // copy of production's placed prefix; the results are the same either way.
  // Off: measured on the ladder's rungs, copying a placed prefix cost more
  // than placing it again (docs/benchmarks.md).
  bool reuse_prefixes = false;
  // When set and it turns true, no further window of candidates starts and
  // the best so far is returned; the caller decides what sets it.
  const std::atomic<bool>* stop = nullptr;
};

// What the production schedule leaves to start from.
struct ExplorationStart {
  // The scheduled problem (as the width selection rewrote it, if it did)
  // and its production result.
  const ExchangeScheduleProblem* scheduled = nullptr;
  const PhysicalExchangePhase* production = nullptr;
  // The critical chain's transfers, oldest first.
  std::span<const std::uint32_t> chain;
};

// The horizons of the placed candidates: how close the exploration came,
// whether or not one beat production.
struct CandidateHorizons {
  std::uint32_t least = 0;
  // The lower median.
  std::uint32_t median = 0;
  std::uint32_t largest = 0;
};

struct ExploredPhase {
  // The candidates placed; fewer than asked when `stop` ended the
  // exploration, none when the dependencies allow only the start's order.
  std::uint64_t candidates = 0;
  bool stopped_early = false;
  CandidateKind best_kind = CandidateKind::Production;
  // The best candidate's number; none when production stays the best.
  std::optional<std::uint64_t> best_candidate;
  // The best order with the scheduled problem's widths, and its phase
  // result (placed afresh by schedule_given_order, or production's own when
  // nothing beat it), for the caller to check.
  GivenOrder best;
  PhysicalExchangePhase best_result;
  // None when no candidate was placed.
  std::optional<CandidateHorizons> horizons;
  // The row words of the closest candidate (the best when one beat
  // production, else the one of least horizon, the lowest number on a tie)
  // and of production.
  std::optional<std::uint64_t> closest_row_words;
  std::uint64_t production_row_words = 0;
};

// Evaluates `settings.candidates` orders and keeps the best: the shortest
// horizon, then the fewest row words, then the lowest candidate number,
// production counting as below every candidate. Every candidate is placed
// in full, so that one that loses still says by how much; only those that
// reach production's horizon are encoded. A phase whose
// dependencies admit a single order (every transfer depends directly on the
// one before it in production's order, as with fewer than two transfers)
// has no other order to try and explores nothing. `progress`, when
// set, is called on the calling thread after each candidate with the number
// done so far.
LoweringResult<ExploredPhase> explore_phase(const ExecutionContext& context, std::uint16_t tile_count,
                                            const ExplorationStart& start, const ExplorationSettings& settings,
                                            const std::function<void(std::uint64_t)>& progress = {});

}  // namespace ipu_codegen::exchange
