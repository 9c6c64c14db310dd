// StagedTransfer: the tile updates that a successful validating offset search
// prepared and encoded, kept so that the append which follows the search at
// the same offset installs them instead of preparing the placement again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lib/fabric/exchange_rows.hpp"
#include "lib/program/tile_program_schedule.hpp"

namespace ipu_exchange {

// One tile a placement changes, as the tail of its schedule before and after
// the change (both from the same list positions, before which nothing
// changes).
struct StagedTileChange {
  std::uint16_t tile = 0;
  TileProgramSchedule::Tail before;
  TileProgramSchedule::Tail after;
};

// The tile changes of one candidate. Dropping them keeps their tails'
// storage for the next candidate's; only the encodings they hold go, which
// would otherwise stay shared and be copied on their tile's next change.
class StagedTileChanges {
public:
  StagedTileChanges() = default;
  StagedTileChanges(const StagedTileChanges&) = default;
  StagedTileChanges& operator=(const StagedTileChanges&) = default;
  StagedTileChanges(StagedTileChanges&& other) noexcept
      : items_(std::move(other.items_)), size_(std::exchange(other.size_, 0)) {}
  StagedTileChanges& operator=(StagedTileChanges&& other) noexcept {
    items_ = std::move(other.items_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  StagedTileChange* begin() { return items_.data(); }
  StagedTileChange* end() { return items_.data() + size_; }
  const StagedTileChange* begin() const { return items_.data(); }
  const StagedTileChange* end() const { return items_.data() + size_; }
  std::size_t size() const { return size_; }

  // A change whose fields hold whatever an earlier change left there.
  StagedTileChange& add() {
    if (size_ == items_.size()) items_.emplace_back();
    return items_[size_++];
  }

  void clear() {
    for (StagedTileChange& change : *this) {
      change.before.encoded.reset();
      change.before.state.base.reset();
      change.after.encoded.reset();
      change.after.state.base.reset();
    }
    size_ = 0;
  }

private:
  std::vector<StagedTileChange> items_;
  std::size_t size_ = 0;
};

struct StagedTransfer {
  std::vector<std::uint16_t> receivers;
  // The tiles the search kept clear of new messages (the paired partner).
  std::vector<std::uint16_t> reserved;
  MulticastExchange exchange;
  // The changed tiles, the sender first, then the receivers in order (a
  // receiver that is the sender is not listed twice).
  StagedTileChanges updates;
  // The transfer's timing at `offset`, as the append reports it.
  PhaseTransferTiming timing;
  std::uint32_t offset = 0;
  std::uint32_t item_count = 0;
  std::uint16_t sender = 0;

  // The staged updates apply only to exactly the searched transfer: any other
  // row word, offset or count would leave them stale.
  bool matches(std::uint16_t sender_tile, std::span<const std::uint16_t> receiver_tiles,
               const MulticastExchange& rows, std::uint32_t at_offset, std::uint32_t items) const {
    return sender == sender_tile && offset == at_offset && item_count == items &&
           std::ranges::equal(receivers, receiver_tiles) && exchange.sender == rows.sender &&
           same_rows(exchange.receivers, rows.receivers);
  }
};

}  // namespace ipu_exchange
