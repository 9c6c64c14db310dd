// The shape hash of a pending list: what a relocation leaves unchanged.
#include "exchange/reuse/shape_hash.hpp"

#include "lib/support/siphash.hpp"

namespace ipu_codegen::exchange::reuse {

std::uint64_t pending_shape_hash(std::span<const PendingTransfer> pending, std::uint16_t tile_count) {
  ipu_exchange::SipHasher13 hasher;
  // Each list's length goes in before its items, so different splits of the same values hash
  // apart: destination tiles {3},{4} and {3,4},{} differ in their counts.
  hasher.write_u16(tile_count);
  hasher.write_u64(pending.size());
  for (const PendingTransfer& transfer : pending) {
    hasher.write_u16(transfer.source);
    hasher.write_u32(transfer.words);
    hasher.write_u64(transfer.source_addresses.size());
    hasher.write_u64(transfer.destinations.size());
    // Only destination tiles are hashed; source and destination addresses are only counted, so
    // moving buffers keeps the hash.
    for (const auto& destination : transfer.destinations) hasher.write_u16(destination.first);
  }
  return hasher.finish();
}

}  // namespace ipu_codegen::exchange::reuse
