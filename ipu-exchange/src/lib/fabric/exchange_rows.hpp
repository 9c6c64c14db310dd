// The rows that move one message between tiles, as the fabric model
// assembles them, and the patches applied to them before placement: the
// sender's send control and source address, and the sending tile written
// into a point-to-point receiver's source control.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "lib/support/exchange_error.hpp"
#include "lib/fabric/instruction.hpp"

namespace ipu_exchange {

// A point-to-point receiver row before its source is known: the first eight
// words of the row (the ninth is always zero).
using PointReceiverWords = std::array<std::uint32_t, 8>;

struct PointToPointExchange {
  Row sender{};
  // The receiver word whose low 13 bits take the sending tile.
  std::uint32_t patch_index = 1;
  PointReceiverWords receiver{};

  friend bool operator==(const PointToPointExchange&, const PointToPointExchange&) = default;
};

// One receiver row per receiver, in the order of the receiver list. Paired
// multicast and a finalized point-to-point exchange take this shape too.
struct MulticastExchange {
  std::vector<Row> receivers;
  Row sender{};

  friend bool operator==(const MulticastExchange&, const MulticastExchange&) = default;
};

// Whether two lists hold the same rows. The builder asks this of every
// request against the one it last worked on, so the lists are compared as
// one block of words rather than row by row.
inline bool same_rows(std::span<const Row> a, std::span<const Row> b) {
  static_assert(std::has_unique_object_representations_v<Row>);
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

// Replaces the send control of every send word of a sender row; `control`
// must lie in 1..7 and the row must hold a send.
ExchangeResult<void> set_sender_control(Row& row, std::uint8_t control);

// Writes the source address into the operand of the row's first explicit
// send, in 8-byte units for a paired send and 4-byte units otherwise.
ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t address);

// The complete receiver row with `value` (the sender's physical identifier)
// in the low 13 bits of the word at `patch_index`.
ExchangeResult<Row> finalize_point_receiver(const PointReceiverWords& receiver, std::uint32_t patch_index,
                                            std::uint16_t value);
inline ExchangeResult<Row> finalize_point_receiver(const PointToPointExchange& exchange, std::uint16_t value) {
  return finalize_point_receiver(exchange.receiver, exchange.patch_index, value);
}

}  // namespace ipu_exchange
