// One thing one tile does during a phase: send a transfer's payload, receive
// it, or lend its transmit path to a paired partner. The materialization
// records them per tile in placement order; the phase result carries them,
// the checker verifies them and the tile dump prints them.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "exchange/snapshot/snapshot.hpp"
#include "lib/support/debug_format.hpp"

namespace ipu_codegen::exchange {

enum class ExchangeActivityKind : std::uint8_t { Send = 0, Receive = 1, PartnerBusy = 2 };

constexpr std::string_view exchange_activity_kind_name(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send: return "Send";
    case ExchangeActivityKind::Receive: return "Receive";
    case ExchangeActivityKind::PartnerBusy: return "PartnerBusy";
  }
  return "?";
}

// Cycle intervals are half-open: the tile's exchange port is in use during
// [start, end) and its SRAM during [start, memory_end).
struct ExchangeActivity {
  // Position of the transfer in the scheduled pending list.
  std::uint32_t transfer = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t memory_end = 0;
  // First source address for Send and PartnerBusy; the destination address
  // for Receive.
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  std::uint16_t destination_count = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

}  // namespace ipu_codegen::exchange

// "{}" and "{:?}" both print the variant name.
template <>
struct fmt::formatter<ipu_codegen::exchange::ExchangeActivityKind> : ipu_exchange::DebugSpecFormatter {
  auto format(ipu_codegen::exchange::ExchangeActivityKind kind, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", ipu_codegen::exchange::exchange_activity_kind_name(kind));
  }
};
