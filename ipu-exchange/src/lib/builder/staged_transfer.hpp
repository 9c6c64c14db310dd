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

struct StagedTransfer {
  std::vector<std::uint16_t> receivers;
  MulticastExchange exchange;
  // The changed tiles, the sender first, then the receivers in order (a
  // receiver that is the sender is not listed twice).
  std::vector<StagedTileChange> updates;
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
           exchange.receivers == rows.receivers;
  }
};

}  // namespace ipu_exchange
