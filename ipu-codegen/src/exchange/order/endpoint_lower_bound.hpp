// A lower bound on the horizon of a phase: no schedule can be shorter than
// the busiest tile's send or receive work, since a port moves one item per
// cycle.
#pragma once

#include <cstdint>
#include <span>

#include "exchange/model/pending_transfer.hpp"

namespace ipu_codegen::exchange::order {

// The largest per-tile total of items sent (source and paired partner) or
// received (each destination tile), clamped to the 32-bit range.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> pending, std::uint16_t tile_count);

}  // namespace ipu_codegen::exchange::order
