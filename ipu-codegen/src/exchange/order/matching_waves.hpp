// The matching-wave order for phases whose transfers are all point-to-point:
// the order is built in waves, each a maximum matching of sending tiles to
// receiving tiles over the transfers whose predecessors are all placed, so
// that no tile sends or receives twice within a wave. Inside that structure
// the order keeps close to the current schedule's order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "exchange/model/scheduling_problem.hpp"

namespace ipu_codegen::exchange::order {

// Whether the phase is one the waves are built for: only point-to-point
// transfers, at least two of them, and no tile with too large a share.
bool matching_waves_apply(const SchedulingProblem& problem);

// The whole order, or nothing when the phase is not point-to-point, has fewer
// than two transfers, or one tile carries too large a share of the transfers
// for waves to pay off.
std::optional<std::vector<std::uint32_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order);

}  // namespace ipu_codegen::exchange::order
