// Grouping transfers by the tiles they occupy.
#include "exchange/greedy/same_tiles.hpp"

#include <algorithm>

namespace ipu_codegen::exchange {

namespace {

// A head: source, partner plus one (0 for none), destination count up to a
// cap, first destination tile.
constexpr std::uint64_t kCountCap = 0x7fff;

// A head packs the source in bits 48 to 63, partner plus one in bits 31 to 47, the capped count in
// bits 16 to 30 and the first tile in bits 0 to 15. The fields never overlap, so equal heads mean
// equal fields, and comparing heads orders by source, then partner, then count, then first tile;
// source 3, no partner, 2 tiles from tile 5 gives 3 << 48 | 2 << 16 | 5.
std::uint64_t make_head(std::uint16_t source, std::uint64_t partner, std::size_t count, std::uint16_t first) {
  return std::uint64_t{source} << 48 | partner << 31 | std::min<std::uint64_t>(count, kCountCap) << 16 | first;
}

// Counts above the cap read as 0x7fff, so two lists of 40000 and 50000 tiles share this value and
// only compare_destinations tells them apart.
std::uint64_t head_count(std::uint64_t head) { return head >> 16 & kCountCap; }

}  // namespace

// Each transfer's tiles are appended to tiles_ at the offset pushed to start_. AnyOrder sorts just
// that transfer's slice, so permutations of one set become equal lists.
SameTiles::SameTiles(const TransferTable& table, std::span<const std::uint32_t> transfers, DestinationOrder order) {
  heads_.reserve(transfers.size());
  start_.reserve(transfers.size() + 1);
  tiles_.reserve(transfers.size());
  for (const std::uint32_t t : transfers) {
    const TransferRecord& record = table[t];
    const std::size_t from = tiles_.size();
    start_.push_back(from);
    for (const TransferDestination& d : table.destinations(record)) tiles_.push_back(d.first);
    const auto own = std::span<std::uint16_t>(tiles_).subspan(from);
    if (order == DestinationOrder::AnyOrder) std::ranges::sort(own);
    // Plus one keeps 0 free for an unpaired transfer, so a partner on tile 0 still differs from
    // none.
    const std::uint64_t partner = record.paired() ? std::uint64_t{record.partner} + 1 : 0;
    heads_.push_back(make_head(record.source, partner, own.size(), own.empty() ? 0 : own.front()));
  }
  // The closing offset lets destinations(k) read start_[k] to start_[k + 1] for the last transfer
  // too.
  start_.push_back(tiles_.size());
}

std::strong_ordering SameTiles::compare_destinations(std::size_t k, std::size_t l) const {
  const auto a = destinations(k);
  const auto b = destinations(l);
  // A list that is a prefix of the other orders first, so lists of different lengths never compare
  // equal.
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

// Positions are sorted by head, then full destination list, then `tie`, and each run of equal head
// and list becomes a group; `tie` needs one entry per position.
TileGroups SameTiles::groups(std::span<const std::uint32_t> tie) const {
  // The heads travel with the positions, so that most comparisons read
  // nothing else.
  struct Keyed {
    std::uint64_t head;
    std::uint32_t tie;
    std::uint32_t position;
  };
  std::vector<Keyed> keyed(size());
  for (std::uint32_t k = 0; k < keyed.size(); ++k) keyed[k] = {heads_[k], tie[k], k};
  // Only lists of two or more destinations are read.
  const auto tiles = [&](const Keyed& a, const Keyed& b) {
    // Called only on equal heads, where a count of 0 or 1 plus the first tile already fixes the
    // whole list.
    return head_count(a.head) <= 1 ? std::strong_ordering::equal : compare_destinations(a.position, b.position);
  };
  std::ranges::sort(keyed, [&](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return a.head < b.head;
    const std::strong_ordering order = tiles(a, b);
    return order != 0 ? order < 0 : a.tie < b.tie;
  });
  const auto same = [&](const Keyed& a, const Keyed& b) { return a.head == b.head && tiles(a, b) == 0; };
  TileGroups groups;
  groups.members.resize(keyed.size());
  groups.starts.reserve(keyed.size() + 1);
  for (std::size_t k = 0; k < keyed.size(); ++k) {
    // Sorting made equal tile sets adjacent, so a group begins wherever a neighbour's head or list
    // differs; `tie` only orders members within a group.
    if (k == 0 || !same(keyed[k - 1], keyed[k])) groups.starts.push_back(static_cast<std::uint32_t>(k));
    groups.members[k] = keyed[k].position;
  }
  // With no transfers, starts is just {0} and size() gives 0.
  groups.starts.push_back(static_cast<std::uint32_t>(keyed.size()));
  return groups;
}

}  // namespace ipu_codegen::exchange
