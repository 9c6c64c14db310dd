// Packing a pending list into one record per transfer, counting each
// tile's roles on the way.
#include "exchange/model/transfer_table.hpp"

#include <algorithm>

#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {

TransferTable::TransferTable(std::span<const PendingTransfer> transfers, std::uint16_t tile_count)
    : records_(transfers.size()) {
  // All three role vectors are sized to tile_count even when there are no transfers, so
  // roles().tile_count() always equals tile_count.
  for (std::vector<std::uint32_t>* per_tile : {&roles_.sends, &roles_.partnered, &roles_.receives})
    per_tile->assign(tile_count, 0);
  const auto count = [tile_count](std::vector<std::uint32_t>& per_tile, std::uint16_t tile) {
    if (tile >= tile_count) ipu_exchange::fatal_internal_error("transfer table tile");
    ++per_tile[tile];
  };
  // Counts and offsets are kept as 32-bit fields in the record; a larger size aborts rather than
  // wrapping.
  const auto fits = [](std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) ipu_exchange::fatal_internal_error("transfer table size");
    return static_cast<std::uint32_t>(n);
  };
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& p = transfers[i];
    TransferRecord& t = records_[i];
    t.words = p.words;
    t.items = p.item_count();
    // The flag tells an empty source list apart from a real first address of 0.
    t.has_source_address = !p.source_addresses.empty();
    t.source_address = t.has_source_address ? p.source_addresses.front() : 0;
    t.source = p.source;
    count(roles_.sends, p.source);
    if (p.paired) {
      // kNoTile marks an unpaired record, so a partner equal to it would read as unpaired.
      if (*p.paired == TransferRecord::kNoTile) ipu_exchange::fatal_internal_error("paired partner tile");
      t.partner = *p.paired;
      count(roles_.partnered, *p.paired);
    }
    for (const auto& [tile, address] : p.destinations) count(roles_.receives, tile);
    t.width = p.width;

    t.destination_count = fits(p.destinations.size());
    // Only exactly one destination sits inline; zero or several take a range of the shared array,
    // and zero gives an empty range. For destination lists of 3 and then 2, the second starts at
    // 3.
    if (p.destinations.size() == 1) {
      t.destination = p.destinations.front();
    } else {
      t.destinations_at = fits(far_destinations_.size());
      far_destinations_.insert(far_destinations_.end(), p.destinations.begin(), p.destinations.end());
    }
    t.element_count = fits(p.source_elements.size());
    // Same threshold as source_elements(), so a count of 2 or fewer reads the inline copy.
    if (p.source_elements.size() <= TransferRecord::kInlineElements) {
      std::copy(p.source_elements.begin(), p.source_elements.end(), t.elements);
    } else {
      t.elements_at = fits(far_elements_.size());
      far_elements_.insert(far_elements_.end(), p.source_elements.begin(), p.source_elements.end());
    }
  }
}

}  // namespace ipu_codegen::exchange
