// TransferTable: the pending transfers of a phase as the placement loops
// read them. A PendingTransfer is a record with three heap lists, and a
// placement in a large phase pays a cache miss for the record and one for
// each list. Here every transfer is one cache-line record; a single
// destination and up to two source elements (every point-to-point transfer
// of one buffer) sit in the record itself, longer lists are ranges of two
// shared arrays.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "exchange/model/memory_element.hpp"
#include "exchange/model/pending_transfer.hpp"

namespace ipu_codegen::exchange {

using TransferDestination = std::pair<std::uint16_t, std::uint32_t>;

struct alignas(64) TransferRecord {
  static constexpr std::uint16_t kNoTile = std::numeric_limits<std::uint16_t>::max();
  static constexpr std::uint32_t kInlineElements = 2;

  // The only destination, when there is exactly one.
  TransferDestination destination{};
  // The source elements, when there are at most kInlineElements.
  ExchangeMemoryElement elements[kInlineElements]{};
  std::uint32_t words = 0;
  std::uint32_t items = 0;
  // The first source address; 0 when there is none.
  std::uint32_t source_address = 0;
  std::uint32_t destination_count = 0;
  // Where the destinations (elements) start in the table's shared arrays
  // when they do not fit the record.
  std::uint32_t destinations_at = 0;
  std::uint32_t element_count = 0;
  std::uint32_t elements_at = 0;
  std::uint16_t source = 0;
  // The paired partner, kNoTile for Word32.
  std::uint16_t partner = kNoTile;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  bool has_source_address = false;

  bool paired() const { return partner != kNoTile; }
};
static_assert(sizeof(TransferRecord) == 64);

// Per tile, how many transfers it sends, lends its transmit path to (as a
// paired partner) and receives. Materialization sizes its per-tile lists and
// its work budget from these; they are counted once, with the table.
struct TileRoles {
  std::vector<std::uint32_t> sends;
  std::vector<std::uint32_t> partnered;
  std::vector<std::uint32_t> receives;

  std::size_t tile_count() const { return sends.size(); }
};

class TransferTable {
 public:
  TransferTable() = default;
  // Every tile named must be below `tile_count`.
  TransferTable(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

  std::size_t size() const { return records_.size(); }
  const TileRoles& roles() const { return roles_; }
  const TransferRecord& operator[](std::size_t i) const { return records_[i]; }

  // (tile, byte address) per destination, in snapshot order.
  std::span<const TransferDestination> destinations(const TransferRecord& t) const {
    if (t.destination_count == 1) return {&t.destination, 1};
    return std::span<const TransferDestination>(far_destinations_).subspan(t.destinations_at, t.destination_count);
  }
  // Sorted, no duplicates.
  std::span<const ExchangeMemoryElement> source_elements(const TransferRecord& t) const {
    if (t.element_count <= TransferRecord::kInlineElements) return {t.elements, t.element_count};
    return std::span<const ExchangeMemoryElement>(far_elements_).subspan(t.elements_at, t.element_count);
  }

  // Source, partner, then each destination tile, as PendingTransfer::for_each_tile.
  template <class F>
  void for_each_tile(const TransferRecord& t, F&& f) const {
    f(t.source);
    if (t.paired()) f(t.partner);
    for (const TransferDestination& d : destinations(t)) f(d.first);
  }

  // Asks for transfer i's record ahead of its use.
  void prefetch(std::size_t i) const { __builtin_prefetch(records_.data() + i); }

 private:
  std::vector<TransferRecord> records_;
  TileRoles roles_;
  std::vector<TransferDestination> far_destinations_;
  std::vector<ExchangeMemoryElement> far_elements_;
};

}  // namespace ipu_codegen::exchange
