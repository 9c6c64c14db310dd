// Small generated phases of every corvane-gen pattern (tests/fixtures/headroom,
// 8 tiles, 6 transfers a phase, at most 300 words), and the ground truth of
// their orders found the slow way: every permutation that respects the
// dependencies, placed by place_order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/materialize/placement_loop.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "exchange/phase_scheduling.hpp"
#include "exchange/snapshot/snapshot_reader.hpp"

namespace ipu_codegen::exchange::testing {

// corvane-gen --seed 5 --tiles 8 --phases 3 --transfers 6 --group-size 4
// --fan-out 3 --max-words 300 --pattern P; paired64 is --seed 6 --phases 2
// --pattern paired --paired64.
inline const char* const kHeadroomPatterns[] = {"point-to-point", "all-to-all", "broadcast", "paired",
                                               "paired64",       "repeat",     "hazard",    "random-p2p",
                                               "random-mixed"};

inline ExchangeScheduleSnapshot headroom_snapshot(const std::string& pattern) {
  std::ifstream file("tests/fixtures/headroom/" + pattern + ".json");
  std::stringstream text;
  text << file.rdbuf();
  auto read = read_snapshot(text.str());
  if (!read) ADD_FAILURE() << "fixture " << pattern << " does not read";
  return read ? std::move(*read) : ExchangeScheduleSnapshot{};
}

// A phase prepared for placement, owning what the scheduling problem borrows.
struct PlacedPhase {
  PreparedPhase prepared;
  SchedulingProblem problem;

  PlacedPhase(std::uint16_t tile_count, const ExchangeScheduleProblem& phase)
      : prepared(*prepare_phase(tile_count, phase)), problem(prepared.pending, tile_count) {}
  PlacedPhase(const PlacedPhase&) = delete;
  PlacedPhase& operator=(const PlacedPhase&) = delete;

  // The horizon of `order` placed as a given order; none when it fails.
  std::optional<std::uint32_t> horizon(const std::vector<std::uint32_t>& order) const {
    auto placed = place_order(prepared.topology, problem, prepared.configuration.incoming_bases,
                              prepared.configuration.receiver_counts, order, false);
    if (!placed) return std::nullopt;
    return placed->horizon;
  }

  bool topological(const std::vector<std::uint32_t>& order) const {
    std::vector<bool> seen(order.size());
    for (const std::uint32_t t : order) {
      for (const std::uint32_t p : problem.predecessors[t])
        if (!seen[p]) return false;
      seen[t] = true;
    }
    return true;
  }

  // The shortest horizon of any permutation that respects the dependencies.
  std::uint32_t brute_force_optimum() const {
    std::vector<std::uint32_t> order(problem.table.size());
    std::iota(order.begin(), order.end(), 0u);
    std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
    do {
      if (!topological(order)) continue;
      if (const auto h = horizon(order)) best = std::min(best, *h);
    } while (std::ranges::next_permutation(order).found);
    return best;
  }
};

}  // namespace ipu_codegen::exchange::testing
