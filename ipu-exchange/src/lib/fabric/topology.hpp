// Topology: logical tile numbers to the physical identifiers from which all
// link timings and instruction operands are computed, plus tile pairs and
// send directions. The built-in C600 numbering covers 1472 tiles.
//
// A physical identifier x reads as: bit 0 lane, bit 1 pair, bits 2..5 row
// (bit 5 is the half), bits 6..10 column. Logical tiles 2j and 2j + 1 of the
// C600 numbering are always a pair (they differ only in the pair bit).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/support/exchange_error.hpp"
#include "lib/fabric/exchange_rows.hpp"

namespace ipu_exchange {

namespace physical {

constexpr std::int32_t lane(std::uint32_t x) { return x & 1; }
constexpr std::int32_t pair_bit(std::uint32_t x) { return (x >> 1) & 1; }
constexpr std::int32_t row(std::uint32_t x) { return (x >> 2) & 15; }
constexpr std::int32_t half(std::uint32_t x) { return (x >> 5) & 1; }
constexpr std::int32_t column(std::uint32_t x) { return (x >> 6) & 31; }
// The second half of a column folds back onto the first: rows 7 and 8 are
// neighbours at mirrored position 7.
constexpr std::int32_t mirrored_row(std::uint32_t x) { return row(x) < 8 ? row(x) : 15 - row(x); }

// Target lane code c_t, shared by the direction and the link latency.
constexpr std::int32_t lane_code(std::uint32_t t) {
  const bool crossed = half(t) != lane(t);
  if (pair_bit(t) == 0) return crossed ? 5 : 1;
  return crossed ? 4 : 2;
}

// Column offset f between source s and target t.
constexpr std::int32_t column_offset(std::uint32_t s, std::uint32_t t) {
  return lane_code(t) + 6 * (mirrored_row(t) - mirrored_row(s) - (lane(s) ^ half(s)));
}

}  // namespace physical

// Send-control direction code (1 or 2) of a single-target send between two
// physical identifiers.
constexpr std::uint8_t direction(std::uint32_t source, std::uint32_t target) {
  return physical::column_offset(source, target) > 0 ? 1 : 2;
}

class Topology {
public:
  static constexpr std::uint16_t kC600TileCount = 1472;

  // Fails with ReceiverSet for an empty list or a repeated identifier.
  static ExchangeResult<Topology> create(std::vector<std::uint16_t> tiles);
  static Topology c600();
  // The first `count` tiles of the C600 numbering (count <= 1472).
  static Topology c600_prefix(std::uint16_t count);
  // Physical identifier of C600 logical tile `logical` (< 1472).
  static constexpr std::uint16_t c600_physical(std::uint16_t logical) {
    const std::uint32_t k = logical / 46;
    const std::uint32_t e = (logical / 2u) % 23;
    const std::uint32_t column = k % 2 == 0 ? e : 22 - e;
    return static_cast<std::uint16_t>(column * 64 + 4 * (k / 2) + 2 * (logical % 2u) + k % 2);
  }

  std::uint16_t tile_count() const { return static_cast<std::uint16_t>(tiles_.size()); }
  std::size_t size() const { return tiles_.size(); }
  bool contains(std::uint32_t logical) const { return logical < tiles_.size(); }
  // Physical identifier, or Tile(logical) when out of range.
  ExchangeResult<std::uint16_t> physical(std::uint16_t logical) const;
  // Unchecked lookup; the caller has checked the range.
  std::uint16_t physical_unchecked(std::uint16_t logical) const { return tiles_[logical]; }
  const std::vector<std::uint16_t>& tiles() const { return tiles_; }

  // The logical tile whose physical identifier differs from `logical`'s in
  // the pair bit alone; Tile(logical) when out of range or unpaired.
  ExchangeResult<std::uint16_t> paired_logical(std::uint16_t logical) const;

  // Rows of one message of `count` 32-bit items between distinct tiles.
  ExchangeResult<PointToPointExchange> point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                      std::uint32_t count) const;
  // Rows of one message of `count` 32-bit items to every receiver, the
  // send starting no earlier than `schedule_offset`.
  ExchangeResult<MulticastExchange> multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                              std::uint32_t count, std::uint32_t schedule_offset) const;
  // The same rows written into `out`, whose storage is reused.
  ExchangeResult<void> multicast_into(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                      std::uint32_t count, std::uint32_t schedule_offset,
                                      MulticastExchange& out) const;
  // Rows of one message of `count` 64-bit items to complete tile pairs.
  ExchangeResult<MulticastExchange> paired_multicast(std::uint16_t sender,
                                                     std::span<const std::uint16_t> receivers,
                                                     std::uint32_t count) const;
  // One receiver row of a paired multicast whose nearest pair starts
  // receiving at `pair_latency`.
  ExchangeResult<Row> paired_receiver_row(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count,
                                          std::int32_t pair_latency) const;

private:
  explicit Topology(std::vector<std::uint16_t> tiles) : tiles_(std::move(tiles)) {}
  std::vector<std::uint16_t> tiles_;
};

}  // namespace ipu_exchange
