// The shortest horizon any order of a small phase reaches under the
// production rules: every order the dependencies allow is placed (or cut
// as a prefix that can no longer win), so the result is ground truth for
// the heuristics and the lower bounds. This runs outside the timed runs and
// only when asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "exchange/snapshot/snapshot.hpp"
#include "exchange/support/lowering_error.hpp"

namespace ipu_codegen::exchange {

// The largest phase searched: 10! orders is the worst case it may meet.
inline constexpr std::size_t kExhaustiveTransferLimit = 10;

struct ExhaustiveSearch {
  // Complete orders placed to their end, the start's among them; the
  // others were cut as prefixes.
  std::uint64_t orders = 0;
  // The shortest horizon found and the first order (in the search's order)
  // that reaches it.
  std::uint32_t optimal_horizon = 0;
  std::vector<std::uint32_t> best_order;
  // The search ran to its end: no order is shorter than optimal_horizon.
  bool proven_optimal = false;
};

// Every topological order of `problem` (the scheduled problem, with its
// widths) placed as a given order is: without incremental validation, and
// once more with it when the programs fail on the SENDPICP alignment rule.
// `start` is an order of the phase (production's); its horizon is the first
// best. A phase of more than kExhaustiveTransferLimit transfers is
// Invariant. When `stop` turns true the search ends with the best so far,
// not proven optimal.
LoweringResult<ExhaustiveSearch> search_all_orders(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                                   std::span<const std::uint32_t> start,
                                                   const std::atomic<bool>* stop = nullptr);

}  // namespace ipu_codegen::exchange
