// Receiver counts and incoming base addresses of a phase's tiles.
#include "exchange/model/receive_configuration.hpp"

namespace ipu_codegen::exchange {

LoweringResult<ReceiveConfiguration> receive_configuration(std::span<const PendingTransfer> pending,
                                                           std::uint16_t tile_count) {
  ReceiveConfiguration config;
  config.receiver_counts.assign(tile_count, 0);
  config.incoming_bases.assign(tile_count, 0);
  // The first pass counts, for every tile, how many destinations across all transfers name it; a
  // tile out of range fails the whole configuration.
  for (const PendingTransfer& t : pending)
    for (const auto& d : t.destinations) {
      if (d.first >= tile_count) return std::unexpected(ExchangeLoweringError::invalid_destination());
      ++config.receiver_counts[d.first];
    }
  for (const PendingTransfer& t : pending) {
    // A base is set only for a tile that receives exactly one transfer, and only when that
    // transfer has a single destination; for example, a tile named by two transfers keeps base 0.
    if (t.destinations.size() != 1) continue;
    const auto [tile, address] = t.destinations.front();
    if (config.receiver_counts[tile] == 1) config.incoming_bases[tile] = address;
  }
  return config;
}

}  // namespace ipu_codegen::exchange
