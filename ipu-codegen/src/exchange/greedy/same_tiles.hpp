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

// The tile sets of some transfers of a table, in the order given.
class SameTiles {
 public:
  SameTiles(const TransferTable& table, std::span<const std::uint32_t> transfers, DestinationOrder order);

  std::size_t size() const { return heads_.size(); }

  // Whether the k-th and the l-th transfer are on the same tiles.
  bool same(std::size_t k, std::size_t l) const { return compare(k, l) == 0; }

  // The positions 0 .. size() - 1, those on the same tiles adjacent and each
  // such run by ascending `tie` (one distinct value per position).
  std::vector<std::uint32_t> grouped(std::span<const std::uint32_t> tie) const;

 private:
  // A total order of tile sets; how the sets sort does not matter, only
  // which compare equal.
  std::strong_ordering compare(std::size_t k, std::size_t l) const;
  // The same for two transfers of equal heads.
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
