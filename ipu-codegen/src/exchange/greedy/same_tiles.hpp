// Transfers on the same tiles: the same source, the same partner (or none
// for both) and the same destination tiles. They share every free cycle and
// every sum of remaining work, so their priorities differ only after those
// keys, and a ready queue can keep one entry for all of them. The greedy
// scheduler and the ready repair both group transfers this way.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "exchange/model/transfer_table.hpp"

namespace ipu_codegen::exchange {

enum class DestinationOrder {
  // The destination tiles as listed: a permutation is another tile set.
  Listed,
  // The destination tiles as a set, in any order.
  AnyOrder,
};

// Transfers grouped by tile set: group g holds the positions
// members[starts[g]] up to members[starts[g + 1]], in a given order.
struct TileGroups {
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> starts;

  std::size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
  std::span<const std::uint32_t> operator[](std::size_t g) const {
    return std::span<const std::uint32_t>(members).subspan(starts[g], starts[g + 1] - starts[g]);
  }
};

// The tile sets of some transfers of a table, in the order given.
class SameTiles {
 public:
  SameTiles(const TransferTable& table, std::span<const std::uint32_t> transfers, DestinationOrder order);

  std::size_t size() const { return heads_.size(); }

  // The positions 0 .. size() - 1 by tile set, each set's members by
  // ascending `tie` (one distinct value per position). How the sets follow
  // each other is not part of the definition.
  TileGroups groups(std::span<const std::uint32_t> tie) const;

 private:
  // The order of two transfers of equal heads by their destination lists,
  // which only lists of two or more tiles need: the head holds the count up
  // to a cap and the first tile.
  std::strong_ordering compare_destinations(std::size_t k, std::size_t l) const;

  std::span<const std::uint16_t> destinations(std::size_t k) const {
    return std::span<const std::uint16_t>(tiles_).subspan(start_[k], start_[k + 1] - start_[k]);
  }

  // Per transfer the source, partner, destination count and first
  // destination in one word, which decides most comparisons.
  std::vector<std::uint64_t> heads_;
  // The destination tiles, of transfer k from start_[k].
  std::vector<std::uint16_t> tiles_;
  std::vector<std::size_t> start_;
};

}  // namespace ipu_codegen::exchange
