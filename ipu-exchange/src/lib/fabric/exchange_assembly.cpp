// Assembly of one message into a sender row and one row per receiver:
// point-to-point, multicast and paired multicast. These run for every
// candidate placement during scheduling, so rows are built on the stack and
// only the per-receiver list allocates.
#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/ranges.h>

#include "lib/support/event.hpp"
#include "lib/fabric/link_timing.hpp"
#include "lib/fabric/timed_control.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_exchange {
namespace {

constexpr std::string_view kTarget = "ipu_exchange";
// Pointer value of a multicast receiver row until its address is patched in.
constexpr std::uint32_t kMulticastPointerValue = 0x14000;
// Latest cycle a multicast may start its send or land a source control.
constexpr std::uint32_t kMaxMulticastCycle = 4095;

constexpr bool count_out_of_range(std::uint32_t count) { return count - 1 >= ExchangeError::kMaxCount; }

// Appends words to a fixed row; words beyond the ninth are counted only.
struct RowWriter {
  Row row{};
  std::size_t size = 0;
  void push(std::uint32_t w) {
    if (size < row.size()) row[size] = w;
    ++size;
  }
  bool overflowed() const { return size > row.size(); }
};

void push_payload(RowWriter& out, std::uint32_t count, std::uint32_t control) {
  out.push(word::explicit_send(std::min(count, 64u), 0, control));
  if (count > 64) out.push(word::offset_send(count - 64, 0, control));
}

// Ordinary receive of `count` items: source control, teardown, pointer and
// the tail delay. From 52 items on the teardown follows the pointer.
Row ordinary_receiver_row(std::uint32_t source, std::uint32_t count, std::uint32_t column,
                          std::uint32_t pointer_value) {
  using namespace word;
  if (count < 52)
    return {kSync3, source, xpic(count - 1, kTeardownCode), pic((2 * column + 51 - count) % 128, pointer_value),
            delay(count + 5), kReturn, 0, 0, 0};
  // Count 52 would wrap the delay field; it tears down right after the pointer like 53.
  const std::uint32_t teardown = count == 52 ? xpic(0, kTeardownCode) : xpic((count - 53) % 4096, kTeardownCode);
  return {kSync3, source, pic((2 * column + 51) % 128, pointer_value), teardown, delay(57), kReturn, 0, 0, 0};
}

// Sorted copy of a receiver list for duplicate and membership tests; short
// lists stay on the stack.
class TileSet {
public:
  explicit TileSet(std::span<const std::uint16_t> tiles) {
    if (tiles.size() <= local_.size()) {
      std::copy(tiles.begin(), tiles.end(), local_.begin());
      view_ = std::span(local_.data(), tiles.size());
    } else {
      heap_.assign(tiles.begin(), tiles.end());
      view_ = heap_;
    }
    std::sort(view_.begin(), view_.end());
  }
  TileSet(const TileSet&) = delete;
  TileSet& operator=(const TileSet&) = delete;

  bool has_duplicates() const { return std::adjacent_find(view_.begin(), view_.end()) != view_.end(); }
  bool contains(std::uint16_t tile) const { return std::binary_search(view_.begin(), view_.end(), tile); }

private:
  std::array<std::uint16_t, 16> local_;
  std::vector<std::uint16_t> heap_;
  std::span<std::uint16_t> view_;
};

// The sender row of a multicast and its receivers' source cycles: the send
// starts once the nearest receiver can take the first item. `mux_times` holds
// each receiver's time_to_mux; an ordinary receiver row is made for each
// unless `ordinary_rows` is false, when `receivers` gets as many rows for the
// caller to overwrite. The request's tiles are checked already.
ExchangeResult<void> multicast_rows(std::uint32_t s, std::span<const std::int32_t> mux_times,
                                    std::span<const std::uint16_t> receivers, const std::vector<std::uint16_t>& tiles,
                                    std::uint32_t count, std::uint32_t schedule_offset, bool ordinary_rows,
                                    MulticastExchange& exchange) {
  const auto [nearest, latest] = std::minmax_element(mux_times.begin(), mux_times.end());
  std::uint32_t start = *nearest < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(*nearest)) : 0;
  if (__builtin_add_overflow(start, schedule_offset, &start) || start > kMaxMulticastCycle)
    return std::unexpected(ExchangeError::schedule(ScheduleRule::MulticastStartCycle));
  const std::uint32_t control = receivers.size() == 1 ? direction(s, tiles[receivers[0]]) : 3;

  RowWriter out;
  out.push(word::kSync3);
  if (start > 0) out.push(word::delay(start));
  push_payload(out, count, control);
  if (start + count < 6) out.push(word::delay(6 - start - count));
  out.push(word::kReturn);

  exchange.sender = out.row;
  exchange.receivers.clear();
  // Not negative: start covers the nearest receiver.
  if (static_cast<std::int64_t>(*latest) + start > kMaxMulticastCycle)
    return std::unexpected(ExchangeError::schedule(ScheduleRule::MulticastReceiveCycle));
  if (!ordinary_rows) {
    exchange.receivers.resize(receivers.size());
    return {};
  }
  exchange.receivers.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint32_t arrival = static_cast<std::uint32_t>(mux_times[i] + static_cast<std::int64_t>(start));
    const std::uint32_t source = word::xpic(arrival, s % 8192);
    exchange.receivers.push_back(
        ordinary_receiver_row(source, count, physical::column(tiles[receivers[i]]), kMulticastPointerValue));
  }
  return {};
}

// Per-receiver values of one assembly; short lists stay on the stack.
template <class T>
class SmallBuffer {
public:
  explicit SmallBuffer(std::size_t n) {
    if (n <= local_.size()) {
      view_ = std::span(local_.data(), n);
    } else {
      heap_.resize(n);
      view_ = heap_;
    }
  }
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;
  T& operator[](std::size_t i) { return view_[i]; }
  std::span<const T> view() const { return view_; }

private:
  std::array<T, 32> local_;
  std::vector<T> heap_;
  std::span<T> view_;
};

// The paired receiver row of physical tile `r` for sender `s`: `own` and
// `partner` are the time_to_mux of `r` and of its pair partner.
ExchangeResult<Row> paired_row(std::uint32_t s, std::uint32_t r, std::uint32_t count, std::int32_t own,
                               std::int32_t partner, std::int32_t pair_latency) {
  const std::uint64_t c = r >> 6;
  // Shift every pair so that the earliest one starts at cycle 1 or later.
  const std::int64_t adjustment = pair_latency < 2 ? 1 - static_cast<std::int64_t>(pair_latency) : 0;
  const std::int64_t start = std::max(own, partner) + adjustment;
  if (start < 0) return std::unexpected(ExchangeError::schedule(ScheduleRule::PairedSourceTiming));

  // 64-bit cycles: at most 2^31 + 4300 here, so the events fit 32 bits.
  const std::uint64_t p = static_cast<std::uint64_t>(start);
  const std::uint64_t u = p + 2 * c + 51;
  std::array<ReceiveEvent, 5> events;
  std::size_t n = 0;
  auto add = [&](std::uint64_t cycle, std::uint32_t w, ReceiveEventKind kind) {
    events[n++] = {static_cast<std::uint32_t>(cycle), w, kind};
  };
  // The nearer tile of the pair owns the source control.
  if (own < partner) {
    add(p, word::xpic(0, ((s % 8192) ^ (r & 2)) + word::kXpicPairedFlag), ReceiveEventKind::PairedSource);
    add(p + count, word::xpic(0, word::kXpicPairedFlag + word::kTeardownCode), ReceiveEventKind::PairedTeardown);
  }
  add(u, word::pic(0, word::kPicPairedFlag + direction(s, r)), ReceiveEventKind::PairedFormat);
  add(u + 2, word::pic(0, 0), ReceiveEventKind::PairedPointer);
  add(u + count, word::pic(0, word::kPicPairedFlag), ReceiveEventKind::PairedFormat);
  const std::span<ReceiveEvent> timed(events.data(), n);
  sort_by_cycle(timed);
  for (std::size_t i = 1; i < n; ++i)
    if (timed[i].cycle == timed[i - 1].cycle)
      return std::unexpected(ExchangeError::schedule(ScheduleRule::PairedReceiveCoincidentControls));
  const std::uint64_t end = u + count;
  if (end > 0xfffffff8) return std::unexpected(ExchangeError::schedule(ScheduleRule::PairedReceiveHorizonOverflow));
  const std::uint32_t horizon = static_cast<std::uint32_t>(end) + 7;

  RowWriter out;
  auto push = [&](std::uint32_t w) { out.push(w); };
  out.push(word::kSync3);
  std::uint32_t g = 0;
  for (const ReceiveEvent& e : timed)
    if (auto encoded = encode_timed_control(e, g, push); !encoded) return std::unexpected(encoded.error());
  emit_delays(horizon - g, push);
  out.push(word::kReturn);
  if (out.overflowed()) return std::unexpected(ExchangeError::schedule(ScheduleRule::PairedReceiveRowCapacity));
  return out.row;
}

}  // namespace

ExchangeResult<PointToPointExchange> Topology::point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                              std::uint32_t count) const {
  if (count_out_of_range(count)) return std::unexpected(ExchangeError::count(count));
  if (sender == receiver) return std::unexpected(ExchangeError::duplicate_tile());
  if (!contains(sender)) return std::unexpected(ExchangeError::tile(sender));
  if (!contains(receiver)) return std::unexpected(ExchangeError::tile(receiver));
  const std::uint32_t s = tiles_[sender];
  const std::uint32_t t = tiles_[receiver];
  const std::uint32_t control = direction(s, t);
  const std::int32_t h = time_to_mux(s, t);
  if (h >= 113) return std::unexpected(ExchangeError::schedule(ScheduleRule::SenderDelay));

  // The first item reaches the receiver's multiplexer at cycle 112; the row
  // lasts at least 6 cycles.
  RowWriter out;
  out.push(word::kSync3);
  if (h != 112) out.push(word::delay(static_cast<std::uint32_t>(112 - h)));
  push_payload(out, count, control);
  const std::int64_t tail = static_cast<std::int64_t>(h) - count - 106;
  if (tail > 0) out.push(word::delay(static_cast<std::uint32_t>(tail)));
  out.push(word::kReturn);

  PointToPointExchange exchange;
  exchange.sender = out.row;
  exchange.patch_index = 1;
  const Row row = ordinary_receiver_row(word::xpic(112, 0), count, physical::column(t), 0);
  std::copy_n(row.begin(), exchange.receiver.size(), exchange.receiver.begin());

  event::debug(kTarget, "assembled point-to-point exchange", event::field("sender_logical", sender),
               event::field("receiver_logical", receiver), event::field("count", count));
  return exchange;
}

ExchangeResult<MulticastExchange> Topology::multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                      std::uint32_t count, std::uint32_t schedule_offset) const {
  MulticastExchange exchange;
  if (auto made = multicast_into(sender, receivers, count, schedule_offset, exchange); !made)
    return std::unexpected(made.error());
  return exchange;
}

ExchangeResult<void> Topology::multicast_into(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                              std::uint32_t count, std::uint32_t schedule_offset,
                                              MulticastExchange& exchange) const {
  if (count_out_of_range(count)) return std::unexpected(ExchangeError::count(count));
  if (!contains(sender)) return std::unexpected(ExchangeError::tile(sender));
  if (receivers.empty() || (receivers.size() == 1 && receivers[0] == sender))
    return std::unexpected(ExchangeError::receiver_set());
  for (std::uint16_t r : receivers)
    if (!contains(r)) return std::unexpected(ExchangeError::receiver_set());
  if (TileSet(receivers).has_duplicates()) return std::unexpected(ExchangeError::receiver_set());

  const std::uint32_t s = tiles_[sender];
  SmallBuffer<std::int32_t> mux_times(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) mux_times[i] = time_to_mux(s, tiles_[receivers[i]]);
  if (auto made = multicast_rows(s, mux_times.view(), receivers, tiles_, count, schedule_offset, true, exchange);
      !made)
    return made;

  event::debug(kTarget, "assembled multicast exchange", event::field("sender_logical", sender),
               event::field("receiver_logical", receivers), event::field("count", count),
               event::field("schedule_offset", schedule_offset));
  return {};
}

ExchangeResult<MulticastExchange> Topology::paired_multicast(std::uint16_t sender,
                                                             std::span<const std::uint16_t> receivers,
                                                             std::uint32_t count) const {
  if (count_out_of_range(count) || count < 64) return std::unexpected(ExchangeError::count(count));
  if (receivers.empty() || receivers.size() % 2 != 0) return std::unexpected(ExchangeError::receiver_set());
  const TileSet set(receivers);
  if (set.has_duplicates() || set.contains(sender)) return std::unexpected(ExchangeError::receiver_set());
  // Out of range and unpaired senders both report Tile(sender).
  const auto partner = paired_logical(sender);
  if (!partner) return std::unexpected(partner.error());
  if (set.contains(*partner)) return std::unexpected(ExchangeError::receiver_set());
  for (std::uint16_t r : receivers) {
    const auto other = paired_logical(r);
    if (!other || !set.contains(*other)) return std::unexpected(ExchangeError::receiver_set());
  }

  // The ordinary multicast's checks all pass by now; its rows and event
  // remain, with the receiver rows replaced by the paired ones.
  const std::uint32_t s = tiles_[sender];
  SmallBuffer<std::int32_t> own(receivers.size());
  SmallBuffer<std::int32_t> partner_times(receivers.size());
  // A pair is reached when both of its tiles are; take the pair reached first.
  std::int32_t pair_latency = INT32_MAX;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint32_t p = tiles_[receivers[i]];
    own[i] = time_to_mux(s, p);
    partner_times[i] = time_to_mux(s, p ^ 2);
    pair_latency = std::min(pair_latency, std::max(own[i], partner_times[i]));
  }
  MulticastExchange exchange;
  if (auto made = multicast_rows(s, own.view(), receivers, tiles_, count, 0, false, exchange); !made)
    return std::unexpected(made.error());
  event::debug(kTarget, "assembled multicast exchange", event::field("sender_logical", sender),
               event::field("receiver_logical", receivers), event::field("count", count),
               event::field("schedule_offset", std::uint32_t{0}));
  const std::uint8_t control = receivers.size() == 2 ? direction(s, tiles_[receivers[0]]) + 4 : 7;
  if (auto patched = set_sender_control(exchange.sender, control); !patched)
    return std::unexpected(patched.error());

  for (std::size_t i = 0; i < receivers.size(); ++i) {
    auto row = paired_row(s, tiles_[receivers[i]], count, own[i], partner_times[i], pair_latency);
    if (!row) return std::unexpected(row.error());
    exchange.receivers[i] = *row;
  }
  return exchange;
}

ExchangeResult<Row> Topology::paired_receiver_row(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count,
                                                  std::int32_t pair_latency) const {
  if (!contains(sender)) return std::unexpected(ExchangeError::tile(sender));
  if (!contains(receiver)) return std::unexpected(ExchangeError::tile(receiver));
  const std::uint32_t s = tiles_[sender];
  const std::uint32_t r = tiles_[receiver];
  return paired_row(s, r, count, time_to_mux(s, r), time_to_mux(s, r ^ 2), pair_latency);
}

}  // namespace ipu_exchange
