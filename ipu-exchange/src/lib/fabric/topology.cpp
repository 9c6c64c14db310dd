// Topology creation, the C600 numbering and the pair lookup.
#include "lib/fabric/topology.hpp"

#include <set>

#include "lib/support/fatal.hpp"

namespace ipu_exchange {

ExchangeResult<Topology> Topology::create(std::vector<std::uint16_t> tiles) {
  if (tiles.empty()) return std::unexpected(ExchangeError::receiver_set());
  std::set<std::uint16_t> seen;
  for (std::uint16_t t : tiles)
    if (!seen.insert(t).second) return std::unexpected(ExchangeError::receiver_set());
  return Topology(std::move(tiles));
}

Topology Topology::c600() { return c600_prefix(kC600TileCount); }

Topology Topology::c600_prefix(std::uint16_t count) {
  std::vector<std::uint16_t> tiles(count);
  for (std::uint16_t b = 0; b < count; ++b) tiles[b] = c600_physical(b);
  return Topology(std::move(tiles));
}

ExchangeResult<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= tiles_.size()) return std::unexpected(ExchangeError::tile(logical));
  return tiles_[logical];
}

ExchangeResult<std::uint16_t> Topology::paired_logical(std::uint16_t logical) const {
  if (logical >= tiles_.size()) return std::unexpected(ExchangeError::tile(logical));
  const std::uint16_t wanted = tiles_[logical] ^ 2;
  // Identifiers are distinct, so the neighbour that holds the partner in the
  // C600 numbering is the only possible answer when it matches.
  const std::size_t neighbour = logical ^ 1u;
  if (neighbour < tiles_.size() && tiles_[neighbour] == wanted)
    return static_cast<std::uint16_t>(neighbour);
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    if (tiles_[i] == wanted) {
      if (i > 0xffff) fatal_internal_error("logical tile count fits u16");
      return static_cast<std::uint16_t>(i);
    }
  }
  return std::unexpected(ExchangeError::tile(logical));
}

}  // namespace ipu_exchange
