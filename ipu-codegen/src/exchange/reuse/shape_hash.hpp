// The shape of a pending list: everything about a phase that relocating its
// buffers leaves unchanged (tile count, sources, word counts, the number of
// source buffers and the destination tiles). A recipe recorded for one shape
// is only worth replaying for the same shape.
#pragma once

#include <cstdint>
#include <span>

#include "exchange/model/pending_transfer.hpp"

namespace ipu_codegen::exchange::reuse {

// SipHash-1-3 with zero keys over, little-endian: the tile count (16 bits),
// the transfer count (64), then per transfer its source (16), words (32),
// source-buffer count (64), destination count (64) and each destination
// tile (16). Addresses, widths and the phase are left out.
std::uint64_t pending_shape_hash(std::span<const PendingTransfer> pending, std::uint16_t tile_count);

}  // namespace ipu_codegen::exchange::reuse
