// Grouping transfers by the tiles they occupy.
#include "exchange/greedy/same_tiles.hpp"

#include <algorithm>

namespace ipu_codegen::exchange {

SameTiles::SameTiles(const TransferTable& table, std::span<const std::uint32_t> transfers, DestinationOrder order) {
  heads_.reserve(transfers.size());
  start_.reserve(transfers.size() + 1);
  for (const std::uint32_t t : transfers) {
    const TransferRecord& record = table[t];
    const std::size_t from = tiles_.size();
    start_.push_back(from);
    for (const TransferDestination& d : table.destinations(record)) tiles_.push_back(d.first);
    const auto own = std::span<std::uint16_t>(tiles_).subspan(from);
    if (order == DestinationOrder::AnyOrder) std::ranges::sort(own);
    const std::uint64_t partner = record.paired() ? std::uint64_t{record.partner} + 1 : 0;
    const std::uint64_t count = std::min<std::uint64_t>(own.size(), 0x7fff);
    heads_.push_back(std::uint64_t{record.source} << 48 | partner << 31 | count << 16 |
                     (own.empty() ? 0 : own.front()));
  }
  start_.push_back(tiles_.size());
}

std::strong_ordering SameTiles::compare(std::size_t k, std::size_t l) const {
  if (heads_[k] != heads_[l]) return heads_[k] <=> heads_[l];
  return compare_destinations(k, l);
}

std::strong_ordering SameTiles::compare_destinations(std::size_t k, std::size_t l) const {
  // Equal heads hold equal counts up to the cap, and the first tile.
  if (start_[k + 1] - start_[k] <= 1 && start_[l + 1] - start_[l] <= 1) return std::strong_ordering::equal;
  const auto a = destinations(k);
  const auto b = destinations(l);
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

std::vector<std::uint32_t> SameTiles::grouped(std::span<const std::uint32_t> tie) const {
  // The heads travel with the positions, so that most comparisons read
  // nothing else.
  struct Keyed {
    std::uint64_t head;
    std::uint32_t tie;
    std::uint32_t position;
  };
  std::vector<Keyed> keyed(size());
  for (std::uint32_t k = 0; k < keyed.size(); ++k) keyed[k] = {heads_[k], tie[k], k};
  std::ranges::sort(keyed, [&](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return a.head < b.head;
    const std::strong_ordering tiles = compare_destinations(a.position, b.position);
    return tiles != 0 ? tiles < 0 : a.tie < b.tie;
  });
  std::vector<std::uint32_t> positions(keyed.size());
  for (std::size_t k = 0; k < keyed.size(); ++k) positions[k] = keyed[k].position;
  return positions;
}

}  // namespace ipu_codegen::exchange
