// The matching-wave order for phases whose transfers are all point-to-point:
// the order is built in waves, each a maximum matching of sending tiles to
// receiving tiles over the transfers whose predecessors are all placed, so
// that no tile sends or receives twice within a wave. Inside that structure
// the order keeps close to the current schedule's order.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "exchange/model/pending_transfer.hpp"
#include "exchange/model/scheduling_problem.hpp"

namespace ipu_codegen::exchange::order {

// The level of a sending tile that the breadth-first pass has not reached.
inline constexpr std::uint64_t unreached_level = std::numeric_limits<std::uint64_t>::max();

// The whole order, or nothing when the phase is not point-to-point, has fewer
// than two transfers, or one tile carries too large a share of the transfers
// for waves to pay off.
std::optional<std::vector<std::uint32_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order);

// Tries to match the sending tile `row` along transfers of its ready list,
// rematching tiles one level deeper when their receiver is wanted. On
// success both match tables are updated; on failure the row becomes
// unreached. All tables are indexed by tile; a transfer's receiver is the
// tile of its only destination.
bool augment_ready_matching(std::uint16_t row, std::span<const PendingTransfer> transfers,
                            const std::vector<std::vector<std::uint32_t>>& ready,
                            std::vector<std::optional<std::uint32_t>>& row_match,
                            std::vector<std::optional<std::uint16_t>>& column_match,
                            std::vector<std::uint64_t>& level);

// The maximum matching of one wave over the `active` sending tiles (in their
// priority order) and their ready lists. The match tables must be empty on
// entry; levels are overwritten.
void maximum_ready_matching(std::span<const std::uint16_t> active, std::span<const PendingTransfer> transfers,
                            const std::vector<std::vector<std::uint32_t>>& ready,
                            std::vector<std::optional<std::uint32_t>>& row_match,
                            std::vector<std::optional<std::uint16_t>>& column_match,
                            std::vector<std::uint64_t>& level);

}  // namespace ipu_codegen::exchange::order
