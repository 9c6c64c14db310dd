// ReceiveEvent: one timed receive control of a tile, at the phase cycle at
// which it takes effect. Kinds below PairedPointer are XPIC controls, the
// rest PIC controls.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace ipu_exchange {

enum class ReceiveEventKind : std::uint8_t {
  Source = 0,
  Teardown = 1,
  PairedSource = 2,
  PairedTeardown = 3,
  PairedPointer = 4,
  Pointer = 5,
  PairedFormat = 6,
};

constexpr bool is_xpic_kind(ReceiveEventKind kind) { return static_cast<std::uint8_t>(kind) < 4; }

// The one rule for controls that take effect in the same cycle: a Pointer
// may share its cycle with a Source or a Teardown, and nothing else may.
constexpr bool may_share_cycle(ReceiveEventKind a, ReceiveEventKind b) {
  const auto ordinary_mux = [](ReceiveEventKind k) {
    return k == ReceiveEventKind::Source || k == ReceiveEventKind::Teardown;
  };
  return (a == ReceiveEventKind::Pointer && ordinary_mux(b)) || (b == ReceiveEventKind::Pointer && ordinary_mux(a));
}

std::string_view kind_name(ReceiveEventKind kind);

struct ReceiveEvent {
  std::uint32_t cycle = 0;
  // The PIC or XPIC control word; its delay field carries no meaning here.
  std::uint32_t word = 0;
  ReceiveEventKind kind = ReceiveEventKind::Source;

  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

// Stable sort by cycle. Rows hold a handful of events, so an insertion sort
// beats std::stable_sort, which may allocate a buffer.
inline void sort_by_cycle(std::span<ReceiveEvent> events) {
  for (std::size_t i = 1; i < events.size(); ++i) {
    const ReceiveEvent e = events[i];
    std::size_t j = i;
    for (; j > 0 && events[j - 1].cycle > e.cycle; --j) events[j] = events[j - 1];
    events[j] = e;
  }
}

}  // namespace ipu_exchange

template <>
struct fmt::formatter<ipu_exchange::ReceiveEventKind> : fmt::formatter<std::string_view> {
  auto format(ipu_exchange::ReceiveEventKind kind, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ipu_exchange::kind_name(kind), ctx);
  }
};
