// The phase program builder: timing, offset search, placement and finish.
#include "lib/builder/phase_program_builder.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "lib/fabric/row_timing.hpp"
#include "lib/program/tile_program_validation.hpp"
#include "lib/support/saturating.hpp"

namespace ipu_exchange {
namespace {

constexpr std::uint32_t kMaxCycle = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxAddress = std::numeric_limits<std::uint32_t>::max();

std::unexpected<ExchangeError> schedule_error(ScheduleRule rule) {
  return std::unexpected(ExchangeError::schedule(rule));
}

// First index >= `from` whose element is not `before`, for a predicate that
// holds on a prefix. Gallops from `from`: the searches below move forward
// through a timeline and usually find their answer within a step or two.
template <class T, class Pred>
std::size_t first_not_before(const std::vector<T>& items, std::size_t from, Pred before) {
  const std::size_t n = items.size();
  // Most often the answer is past the whole timeline.
  if (from < n && before(items[n - 1])) return n;
  std::size_t lo = from;
  std::size_t step = 1;
  while (lo < n && before(items[lo])) {
    const std::size_t probe = lo + step;
    if (probe >= n || !before(items[probe])) {
      const auto first = items.begin() + static_cast<std::ptrdiff_t>(lo + 1);
      const auto last = items.begin() + static_cast<std::ptrdiff_t>(std::min(probe, n));
      return static_cast<std::size_t>(std::partition_point(first, last, before) - items.begin());
    }
    lo = probe;
    step *= 2;
  }
  return lo;
}

// Whether a receive event lies at `cycle` or the cycle after it, searching
// forward from `hint` (events before it are earlier than `cycle`).
bool event_at_or_next(const std::vector<ReceiveEvent>& events, std::uint32_t cycle, std::size_t& hint) {
  hint = first_not_before(events, hint, [cycle](const ReceiveEvent& e) { return e.cycle < cycle; });
  const std::uint32_t next = cycle == kMaxCycle ? cycle : cycle + 1;
  return hint < events.size() && events[hint].cycle <= next;
}

// Starts `timing` at the sender row's, with no receive yet; its lists keep
// their storage.
void start_timing(PhaseTransferTiming& timing, const SenderRowTiming& sender) {
  timing.receiver_payload_starts.clear();
  timing.receiver_payload_ends.clear();
  timing.receiver_horizons.clear();
  timing.sender_payload_start = sender.payload_start;
  timing.sender_payload_end = sender.payload_end;
  timing.sender_horizon = sender.horizon;
  timing.horizon = sender.horizon;
}

// Adds the next receive, in receiver order, to `timing`.
void add_receive(PhaseTransferTiming& timing, const ScheduledReceiverWindow& window) {
  timing.receiver_payload_starts.push_back(window.payload_start);
  timing.receiver_payload_ends.push_back(window.payload_end);
  timing.receiver_horizons.push_back(window.horizon);
  timing.horizon = std::max(timing.horizon, window.horizon);
}

// Whether a new sender row fits between the tile's messages and controls.
ExchangeResult<void> check_sender_row(const TileProgramSchedule& tile, const SenderRowTiming& row) {
  const auto& rows = tile.senders();
  const std::size_t t = static_cast<std::size_t>(
      std::ranges::partition_point(rows, [&](const ScheduledSenderRow& r) { return r.payload_start < row.payload_start; }) -
      rows.begin());
  if ((t > 0 && rows[t - 1].payload_end > row.payload_start) ||
      (t < rows.size() && rows[t].payload_start < row.payload_end))
    return schedule_error(ScheduleRule::OverlappingOutgoingMessages);
  // The first send word cannot carry a control that lands on its own start
  // or the cycle after.
  std::size_t hint = 0;
  if (event_at_or_next(tile.receive_events(), row.payload_start, hint))
    return schedule_error(ScheduleRule::UnencodableInitialSendControl);
  return {};
}

std::size_t insert_sender_row(TileProgramSchedule& tile, const Row& row, const SenderRowTiming& timing) {
  return tile.insert_sender_row(ScheduledSenderRow{row, timing.payload_start, timing.payload_end}, timing.horizon);
}

// The window of a row with `timing` on `tile` at `offset`, written into
// `window` unless `window_ready` says it already holds it, with the checks
// that keep the tile's receive streams apart.
ExchangeResult<void> place_receiver(const TileProgramSchedule& tile, const ExchangeResult<ReceiveRowTiming>& timing,
                                    std::uint32_t offset, std::uint32_t item_count, bool window_ready,
                                    ScheduledReceiverWindow& window) {
  if (!timing) return std::unexpected(timing.error());
  if (!window_ready)
    if (auto made = scheduled_receive_window_into(*timing, offset, item_count, tile.last_receive(), window); !made)
      return std::unexpected(made.error());
  if (window.pointer_address) {
    const std::uint64_t unit = timing->paired ? 8 : 4;
    if (*window.pointer_address + unit * item_count > kMaxAddress)
      return schedule_error(ScheduleRule::ReceiveAddressOverflow);
  }
  if (tile.last_receive() && (window.source_start < tile.last_receive()->source_end ||
                            window.payload_start < tile.last_receive()->payload_end))
    return schedule_error(ScheduleRule::OverlappingReceiveStreams);
  return {};
}

// Tracks which in-range tiles a receiver list has named so far.
class SeenTiles {
public:
  explicit SeenTiles(std::size_t tile_count, std::size_t list_length) {
    if (list_length > kLinearLimit) bits_.assign((tile_count + 63) / 64, 0);
  }
  // Records `tile` (in range) and reports whether it was seen before.
  bool insert(std::span<const std::uint16_t> earlier, std::uint16_t tile) {
    if (bits_.empty()) return std::ranges::find(earlier, tile) != earlier.end();
    std::uint64_t& word = bits_[tile / 64];
    const std::uint64_t bit = std::uint64_t{1} << (tile % 64);
    const bool seen = (word & bit) != 0;
    word |= bit;
    return seen;
  }

private:
  static constexpr std::size_t kLinearLimit = 16;
  std::vector<std::uint64_t> bits_;
};

// The receives of a request in receiver order: a repeated or out-of-range
// tile is rejected, then receive i is placed on the schedule `tile_for`
// gives for the tile, its window written to `window_for(i)` and handed to
// `placed` (with `windows_ready`, the windows are already there).
template <class TileFor, class WindowFor, class Placed>
ExchangeResult<void> place_receivers(std::size_t tile_count, std::span<const std::uint16_t> receivers,
                                     std::span<const ExchangeResult<ReceiveRowTiming>> rows, std::uint32_t offset,
                                     std::uint32_t item_count, bool windows_ready, TileFor tile_for,
                                     WindowFor window_for, Placed placed) {
  SeenTiles seen(tile_count, receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t r = receivers[i];
    if (r < tile_count && seen.insert(receivers.first(i), r)) return std::unexpected(ExchangeError::duplicate_tile());
    if (r >= tile_count) return std::unexpected(ExchangeError::tile(r));
    ScheduledReceiverWindow& window = window_for(i);
    if (auto placement = place_receiver(tile_for(r), rows[i], offset, item_count, windows_ready, window);
        !placement)
      return std::unexpected(placement.error());
    if (auto accepted = placed(i, r, window); !accepted) return accepted;
  }
  return {};
}

// Whether appending the window would remove `event`, the previous receive's
// format end or teardown that the new receive continues.
bool removed_by_continuation(const ReceiveEvent& event, const ScheduledReceiverWindow& window, bool paired,
                             const ReceiveContinuation& previous) {
  if (window.continues_paired && event.kind == ReceiveEventKind::PairedFormat && previous.paired_end_seen &&
      event.cycle == previous.paired_end_cycle)
    return true;
  if (window.source_start != previous.source_end || event.cycle != previous.source_end) return false;
  if (previous.paired) return event.kind == ReceiveEventKind::PairedTeardown && paired && window.continues_paired;
  return event.kind == ReceiveEventKind::Teardown && !paired;
}

// The first index of the tile's receive events that appending the window
// can change: the window's events go after every event of their cycle, and
// only events of the previous receive's format end or source end can go.
std::size_t first_changed_event(const TileProgramSchedule& tile, const ScheduledReceiverWindow& window) {
  std::uint32_t cycle = kMaxCycle;
  for (const ReceiveEvent& e : window.events) cycle = std::min(cycle, e.cycle);
  if (const auto& previous = tile.last_receive()) {
    cycle = std::min(cycle, previous->source_end);
    if (previous->paired_end_seen) cycle = std::min(cycle, previous->paired_end_cycle);
  }
  const auto& events = tile.receive_events();
  return static_cast<std::size_t>(
      std::ranges::partition_point(events, [cycle](const ReceiveEvent& e) { return e.cycle < cycle; }) -
      events.begin());
}

// Whether the window's events collide with the tile's controls or land on
// (or just after) the start of one of its messages.
bool window_conflicts(const TileProgramSchedule& tile, const ScheduledReceiverWindow& window, bool paired) {
  const auto& events = tile.receive_events();
  const auto& rows = tile.senders();
  // A candidate usually lies past everything on the tile: those cycles are
  // told apart without searching.
  for (const ReceiveEvent& incoming : window.events) {
    const std::uint32_t y = incoming.cycle;
    if (!events.empty() && events.back().cycle >= y) {
      auto [first, last] = std::ranges::equal_range(events, y, {}, &ReceiveEvent::cycle);
      for (auto it = first; it != last; ++it) {
        if (may_share_cycle(incoming.kind, it->kind)) continue;
        if (tile.last_receive() && removed_by_continuation(*it, window, paired, *tile.last_receive())) continue;
        return true;
      }
    }
    const std::uint32_t earliest_start = y == 0 ? 0 : y - 1;
    if (rows.empty() || rows.back().payload_start < earliest_start) continue;
    auto row = std::ranges::partition_point(
        rows, [&](const ScheduledSenderRow& r) { return r.payload_start < earliest_start; });
    if (row != rows.end() && row->payload_start <= y) return true;
  }
  return false;
}

}  // namespace

struct PhaseProgramBuilder::Search {
  std::uint16_t sender;
  std::span<const std::uint16_t> reserved;
  std::span<const std::uint16_t> receivers;
  const MulticastExchange& exchange;
  std::uint32_t item_count;
  // The sender row's payload relative to offset 0.
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t horizon = 0;
  // Whether the receivers' windows go to `placed_windows_`, where those of
  // the offset found are left for the timing and append that follow.
  bool keep_windows = false;
};

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count)
    : tiles_(tile_count), sender_gaps_(tile_count) {}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) && {
  validation_budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
  return std::move(*this);
}

std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t cycles = 0;
  for (const TileProgramSchedule& tile : tiles_) cycles = std::max(cycles, tile.horizon());
  return cycles;
}

ExchangeResult<void> PhaseProgramBuilder::check_request(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                         const MulticastExchange& exchange) const {
  if (receivers.size() != exchange.receivers.size()) return schedule_error(ScheduleRule::ReceiverRowCount);
  if (sender >= tiles_.size()) return std::unexpected(ExchangeError::tile(sender));
  return {};
}

ExchangeResult<PhaseTransferTiming> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const MulticastExchange& exchange,
    std::uint32_t offset, std::uint32_t item_count) const {
  PhaseTransferTiming timing;
  if (auto made = transfer_timing_at(sender, receivers, exchange, offset, item_count, timing); !made)
    return std::unexpected(made.error());
  return timing;
}

ExchangeResult<void> PhaseProgramBuilder::transfer_timing_at(std::uint16_t sender,
                                                             std::span<const std::uint16_t> receivers,
                                                             const MulticastExchange& exchange, std::uint32_t offset,
                                                             std::uint32_t item_count,
                                                             PhaseTransferTiming& timing) const {
  // The staged transfer was searched on these very tiles.
  if (staged_ && staged_->matches(sender, receivers, exchange, offset, item_count)) {
    timing = staged_->timing;
    return {};
  }
  if (timed(sender, receivers, exchange, offset, item_count))
    return timing_from_windows(exchange, offset, receivers.size(), timing);
  if (auto made = timing_into_placed(sender, receivers, exchange, offset, item_count, timing); !made) return made;
  remember_timed(sender, receivers, exchange, offset, item_count,
                 SenderRowTiming{timing.sender_payload_start, timing.sender_payload_end, timing.sender_horizon});
  return {};
}

ExchangeResult<void> PhaseProgramBuilder::timing_into_placed(std::uint16_t sender,
                                                             std::span<const std::uint16_t> receivers,
                                                             const MulticastExchange& exchange, std::uint32_t offset,
                                                             std::uint32_t item_count,
                                                             PhaseTransferTiming& timing) const {
  timed_.valid = false;
  if (placed_windows_.size() < receivers.size()) placed_windows_.resize(receivers.size());
  return timing_into(sender, receivers, exchange, offset, item_count, timing,
                     [this](std::size_t i) -> ScheduledReceiverWindow& { return placed_windows_[i]; });
}

void PhaseProgramBuilder::remember_timed(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                         const MulticastExchange& exchange, std::uint32_t offset,
                                         std::uint32_t item_count,
                                         std::optional<SenderRowTiming> sender_row) const {
  timed_.valid = true;
  timed_.sender_row = sender_row;
  timed_.sender = sender;
  timed_.receivers.assign(receivers.begin(), receivers.end());
  timed_.exchange.receivers.assign(exchange.receivers.begin(), exchange.receivers.end());
  timed_.exchange.sender = exchange.sender;
  timed_.offset = offset;
  timed_.item_count = item_count;
}

// The request passed its checks and made every window when it was
// remembered; only the sender row's timing at the offset may be new.
ExchangeResult<void> PhaseProgramBuilder::timing_from_windows(const MulticastExchange& exchange, std::uint32_t offset,
                                                              std::size_t receiver_count,
                                                              PhaseTransferTiming& timing) const {
  if (timed_.sender_row) {
    start_timing(timing, *timed_.sender_row);
  } else {
    auto sender_timing = sender_row_timing(exchange.sender, offset);
    if (!sender_timing) return std::unexpected(sender_timing.error());
    start_timing(timing, *sender_timing);
  }
  for (std::size_t i = 0; i < receiver_count; ++i) add_receive(timing, placed_windows_[i]);
  return {};
}

bool PhaseProgramBuilder::timed(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                const MulticastExchange& exchange, std::uint32_t offset,
                                std::uint32_t item_count) const {
  return timed_.valid && timed_.sender == sender && timed_.offset == offset && timed_.item_count == item_count &&
         std::ranges::equal(timed_.receivers, receivers) && timed_.exchange.sender == exchange.sender &&
         same_rows(timed_.exchange.receivers, exchange.receivers);
}

template <class WindowFor>
ExchangeResult<void> PhaseProgramBuilder::timing_into(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                      const MulticastExchange& exchange, std::uint32_t offset,
                                                      std::uint32_t item_count, PhaseTransferTiming& timing,
                                                      WindowFor window_for) const {
  if (auto request = check_request(sender, receivers, exchange); !request) return std::unexpected(request.error());
  auto sender_timing = sender_row_timing(exchange.sender, offset);
  if (!sender_timing) return std::unexpected(sender_timing.error());

  start_timing(timing, *sender_timing);
  timing.receiver_payload_starts.reserve(receivers.size());
  timing.receiver_payload_ends.reserve(receivers.size());
  timing.receiver_horizons.reserve(receivers.size());
  const auto rows = receive_rows_.timings(exchange);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t r = receivers[i];
    if (r >= tiles_.size()) return std::unexpected(ExchangeError::tile(r));
    const auto& row = rows[i];
    if (!row) return std::unexpected(row.error());
    ScheduledReceiverWindow& window = window_for(i);
    if (auto made = scheduled_receive_window_into(*row, offset, item_count, tiles_[r].last_receive(), window); !made)
      return std::unexpected(made.error());
    add_receive(timing, window);
  }
  return {};
}

// One round of the offset search from `offset`: the sender pass, the
// reserved tiles and the receiver pass, repeated until a whole round leaves
// the offset where it started.
ExchangeResult<std::uint32_t> PhaseProgramBuilder::next_candidate(Search& search, std::uint32_t offset) const {
  const TileProgramSchedule& sender = tiles_[search.sender];
  const std::uint32_t v = search.payload_start;
  const std::uint32_t e = search.payload_end;
  const auto rows = receive_rows_.timings(search.exchange);
  // Per receiver, the offset its window was last made at and found clear.
  // The tiles do not change during the search, so at that offset the
  // window and its checks come out the same again.
  receiver_clear_at_.assign(search.receivers.size(), kNotClear);
  std::uint32_t o = offset;
  for (;;) {
    // Sender pass: the payload must fall between the tile's own messages and
    // must not start on, or just before, one of its receive controls.
    o = std::max(o, saturating_sub(sender.busy_until(), v));
    std::size_t row_hint = 0;
    std::size_t event_hint = 0;
    for (;;) {
      std::uint32_t start = 0;
      std::uint32_t end = 0;
      if (__builtin_add_overflow(o, v, &start) || __builtin_add_overflow(o, e, &end))
        return schedule_error(ScheduleRule::SendOffsetOverflow);
      row_hint = first_not_before(sender.senders(), row_hint,
                                  [start](const ScheduledSenderRow& r) { return r.payload_end <= start; });
      if (row_hint < sender.senders().size() && sender.senders()[row_hint].payload_start < end) {
        // Moving past the blocking row lands on the next one as long as the
        // gaps after it are too short; skip those rows at once.
        row_hint = sender_gaps_[search.sender].first_gap(sender.senders(), row_hint + 1, e - v);
        const std::uint32_t blocking_end = sender.senders()[row_hint - 1].payload_end;
        if (blocking_end < v) return schedule_error(ScheduleRule::SendOffsetOrder);
        o = blocking_end - v;
        continue;
      }
      if (event_at_or_next(sender.receive_events(), start, event_hint)) {
        if (o == kMaxCycle) return schedule_error(ScheduleRule::SendOffsetOverflow);
        ++o;
        continue;
      }
      break;
    }

    // A move caused by the reserved tiles must send the search back through
    // the sender pass, so the round starts here.
    const std::uint32_t round_start = o;
    for (const std::uint16_t r : search.reserved) {
      if (r >= tiles_.size()) return std::unexpected(ExchangeError::tile(r));
      const TileProgramSchedule& tile = tiles_[r];
      o = std::max(o, tile.busy_until());
      if (!tile.senders().empty()) o = std::max(o, tile.senders().back().payload_end);
    }

    // Receiver pass: each receive must follow the tile's previous stream and
    // its controls must meet the tile's own only where they can share a cycle.
    for (std::size_t i = 0; i < search.receivers.size(); ++i) {
      ScheduledReceiverWindow& window = search.keep_windows ? placed_windows_[i] : window_scratch_;
      const std::uint16_t r = search.receivers[i];
      if (r >= tiles_.size()) return std::unexpected(ExchangeError::tile(r));
      if (!rows[i]) return std::unexpected(rows[i].error());
      const ReceiveRowTiming& row = *rows[i];
      const TileProgramSchedule& tile = tiles_[r];
      if (tile.last_receive()) {
        const ReceiveContinuation& previous = *tile.last_receive();
        const std::optional<std::uint32_t> source = row.source ? row.source : row.paired_start;
        if (!source) return schedule_error(ScheduleRule::ReceiveSourceTiming);
        o = std::max(o, saturating_sub(previous.source_end, *source));
        if (!previous.paired && row.paired_start)
          o = std::max(o, saturating_sub(previous.payload_end, *row.paired_start));
        if (!row.pointer) return schedule_error(ScheduleRule::ReceivePointerEvent);
        o = std::max(o, saturating_sub(previous.payload_end, *row.pointer));
      }
      if (receiver_clear_at_[i] == o) continue;
      for (;;) {
        if (auto made = scheduled_receive_window_into(row, o, search.item_count, tile.last_receive(), window); !made)
          return std::unexpected(made.error());
        if (!window_conflicts(tile, window, row.paired)) break;
        if (o == kMaxCycle) return schedule_error(ScheduleRule::ReceiveOffsetOverflow);
        ++o;
      }
      receiver_clear_at_[i] = o;
    }
    if (o == round_start) return o;
  }
}

ExchangeResult<PhaseProgramBuilder::Search> PhaseProgramBuilder::begin_search(
    std::uint16_t sender, std::span<const std::uint16_t> reserved, std::span<const std::uint16_t> receivers,
    const MulticastExchange& exchange, std::uint32_t item_count) const {
  if (auto request = check_request(sender, receivers, exchange); !request) return std::unexpected(request.error());
  auto sender_timing = sender_row_timing(exchange.sender, 0);
  if (!sender_timing) return std::unexpected(sender_timing.error());
  return Search{sender,
                reserved,
                receivers,
                exchange,
                item_count,
                sender_timing->payload_start,
                sender_timing->payload_end,
                sender_timing->horizon};
}

ExchangeResult<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> reserved, std::span<const std::uint16_t> receivers,
    const MulticastExchange& exchange, std::uint32_t start_offset, std::uint32_t item_count) const {
  auto search = begin_search(sender, reserved, receivers, exchange, item_count);
  if (!search) return std::unexpected(search.error());
  // In the last round every window was made at the offset found, which no
  // pass moved.
  search->keep_windows = true;
  timed_.valid = false;
  if (placed_windows_.size() < receivers.size()) placed_windows_.resize(receivers.size());
  auto found = next_candidate(*search, start_offset);
  if (found) {
    // The row's cycles move with the offset; where its Return would pass the
    // last cycle, the timing is left to report that.
    std::optional<SenderRowTiming> sender_row;
    std::uint32_t horizon = 0;
    if (!__builtin_add_overflow(search->horizon, *found, &horizon))
      sender_row = SenderRowTiming{search->payload_start + *found, search->payload_end + *found, horizon};
    remember_timed(sender, receivers, exchange, *found, item_count, sender_row);
  }
  return found;
}

ExchangeResult<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> reserved, std::span<const std::uint16_t> receivers,
    const MulticastExchange& exchange, std::uint32_t start_offset, std::uint32_t item_count) {
  // A search from the staged candidate's own offset finds it again: the tiles
  // are as they were, the request passed its checks, no pass moves a
  // candidate it returned, and its encoding passed. The memory-hazard rule
  // asks this after every candidate it lets stand, so only the budget is
  // charged again, as the search would.
  if (staged_ && staged_->matches(sender, receivers, exchange, start_offset, item_count) &&
      std::ranges::equal(staged_->reserved, reserved)) {
    if (auto charged = charge_budget(sender, receivers); !charged) return std::unexpected(charged.error());
    return start_offset;
  }
  auto started = begin_search(sender, reserved, receivers, exchange, item_count);
  if (!started) return std::unexpected(started.error());
  Search& search = *started;

  std::uint32_t o = start_offset;
  for (;;) {
    auto candidate = next_candidate(search, o);
    if (!candidate) return candidate;
    o = *candidate;
    if (auto charged = charge_budget(sender, receivers); !charged) return std::unexpected(charged.error());
    discard_staged();
    // The candidate is prepared in the spare staged transfer, whose lists
    // keep their storage from earlier candidates.
    StagedTransfer& work = spare_.staged;
    const auto prepared = prepare_validated(sender, receivers, exchange, o, item_count, work);
    // The search leaves the tiles as it found them; a matching append puts
    // the changed tails back.
    if (!prepared) {
      restore_before(work.updates);
      recycle(work);
      // Only the instruction parity depends on the exact cycle in a way the
      // passes cannot see; a later offset may fix it.
      if (!prepared.error().is_schedule(ScheduleRule::SendpicpInstructionAlignment))
        return std::unexpected(prepared.error());
      if (o == kMaxCycle) return schedule_error(ScheduleRule::ReceiveOffsetOverflow);
      ++o;
      continue;
    }
    for (StagedTileChange& change : work.updates) tiles_[change.tile].swap_in_tail(change.before, change.after);
    work.receivers.assign(receivers.begin(), receivers.end());
    work.reserved.assign(reserved.begin(), reserved.end());
    work.exchange.receivers.assign(exchange.receivers.begin(), exchange.receivers.end());
    work.exchange.sender = exchange.sender;
    work.offset = o;
    work.item_count = item_count;
    work.sender = sender;
    staged_ = std::move(work);
    return o;
  }
}

ExchangeResult<void> PhaseProgramBuilder::charge_budget(std::uint16_t sender,
                                                        std::span<const std::uint16_t> receivers) const {
  if (!validation_budget_) return {};
  std::uint64_t cost = 0;
  const auto add = [&](std::uint16_t t) -> bool {
    if (t >= tiles_.size()) return false;
    const TileProgramSchedule& tile = tiles_[t];
    cost = saturating_add(cost, saturating_add(saturating_add(tile.senders().size(), tile.receive_events().size()), 1));
    return true;
  };
  if (!add(sender)) return std::unexpected(ExchangeError::tile(sender));
  for (const std::uint16_t r : receivers)
    if (!add(r)) return std::unexpected(ExchangeError::tile(r));

  std::atomic<std::uint64_t>& counter = *validation_budget_;
  std::uint64_t remaining = counter.load(std::memory_order_relaxed);
  do {
    if (remaining < cost) return std::unexpected(ExchangeError::validation_budget_exceeded());
  } while (!counter.compare_exchange_weak(remaining, remaining - cost, std::memory_order_relaxed));
  return {};
}

void PhaseProgramBuilder::discard_staged() {
  if (!staged_) return;
  spare_.staged = std::move(*staged_);
  staged_.reset();
  recycle(spare_.staged);
}

void PhaseProgramBuilder::recycle(StagedTransfer& staged) { staged.updates.clear(); }

void PhaseProgramBuilder::restore_before(const TileChanges& changes) {
  for (const StagedTileChange& change : changes) tiles_[change.tile].restore_tail(change.before);
}

// The tail of `tile` saved before its first change; a tile already changed
// (the sender receiving from itself) only widens its saved events.
StagedTileChange& PhaseProgramBuilder::change_of(TileChanges& changes, std::uint16_t tile,
                                                 std::size_t senders_from, std::size_t events_from) {
  for (StagedTileChange& change : changes) {
    if (change.tile != tile) continue;
    tiles_[tile].widen_tail_events(events_from, change.before);
    return change;
  }
  StagedTileChange& change = changes.add();
  change.tile = tile;
  tiles_[tile].save_tail(senders_from, events_from, change.before);
  return change;
}

// The placement made on the builder's own tiles, each encoded as it changes
// so that an unencodable candidate is caught here and not at finish. Every
// changed tile is listed in `changes` with its tail from before, the sender
// first, whatever the outcome; the caller puts the tiles back.
ExchangeResult<void> PhaseProgramBuilder::prepare_validated(std::uint16_t sender,
                                                            std::span<const std::uint16_t> receivers,
                                                            const MulticastExchange& exchange, std::uint32_t offset,
                                                            std::uint32_t item_count, StagedTransfer& staged) {
  TileChanges& changes = staged.updates;
  PhaseTransferTiming& timing = staged.timing;
  if (auto request = check_request(sender, receivers, exchange); !request) return std::unexpected(request.error());
  // Filling the cache first lets the changed tile reuse the encoding as its prefix.
  (void)tiles_[sender].encode();

  auto sender_timing = sender_row_timing(exchange.sender, offset);
  if (!sender_timing) return std::unexpected(sender_timing.error());
  TileProgramSchedule& sending = tiles_[sender];
  if (auto fits = check_sender_row(sending, *sender_timing); !fits) return std::unexpected(fits.error());
  // The timing the append will report, from the same windows as its own.
  start_timing(timing, *sender_timing);
  const auto& rows_before = sending.senders();
  const auto row_at = std::ranges::partition_point(
      rows_before, [&](const ScheduledSenderRow& r) { return r.payload_start < sender_timing->payload_start; });
  change_of(changes, sender, static_cast<std::size_t>(row_at - rows_before.begin()), sending.receive_events().size());
  insert_sender_row(sending, exchange.sender, *sender_timing);
  if (auto encoded = sending.encode(); !encoded) return std::unexpected(encoded.error());

  // Each receiver is placed on the tile itself and encoded at once; its
  // tail from before is listed first so that the caller can put it back.
  const auto rows = receive_rows_.timings(exchange);
  const auto tile_for = [&](std::uint16_t r) -> const TileProgramSchedule& {
    if (r != sender) (void)tiles_[r].encode();
    return tiles_[r];
  };
  const auto window_for = [&](std::size_t) -> ScheduledReceiverWindow& { return window_scratch_; };
  const auto append = [&](std::size_t i, std::uint16_t r,
                          const ScheduledReceiverWindow& window) -> ExchangeResult<void> {
    TileProgramSchedule& tile = tiles_[r];
    change_of(changes, r, tile.senders().size(), first_changed_event(tile, window));
    add_receive(timing, window);
    tile.append_receiver_at(window, *rows[i], item_count);
    if (auto encoded = tile.encode(); !encoded) return std::unexpected(encoded.error());
    return {};
  };
  return place_receivers(tiles_.size(), receivers, rows, offset, item_count, false, tile_for, window_for, append);
}

// The checks of a placement without validation, on the tiles as they are:
// a sender row changes neither the receive events nor the last receive, so a
// receiver that is also the sender reads the same as its updated copy would.
// The timing already passed the request's checks and made every window.
ExchangeResult<void> PhaseProgramBuilder::check_placement(std::uint16_t sender,
                                                          std::span<const std::uint16_t> receivers,
                                                          const MulticastExchange& exchange,
                                                          const PhaseTransferTiming& timing) const {
  const SenderRowTiming sender_timing{timing.sender_payload_start, timing.sender_payload_end, timing.sender_horizon};
  if (auto fits = check_sender_row(tiles_[sender], sender_timing); !fits) return std::unexpected(fits.error());
  const auto rows = receive_rows_.timings(exchange);
  const auto tile_for = [&](std::uint16_t r) -> const TileProgramSchedule& { return tiles_[r]; };
  const auto window_for = [&](std::size_t i) -> ScheduledReceiverWindow& { return placed_windows_[i]; };
  const auto keep = [](std::size_t, std::uint16_t, const ScheduledReceiverWindow&) -> ExchangeResult<void> {
    return {};
  };
  // Offset and count only make windows, which are ready.
  return place_receivers(tiles_.size(), receivers, rows, 0, 0, true, tile_for, window_for, keep);
}

ExchangeResult<PhaseTransferTiming> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> reserved, std::span<const std::uint16_t> receivers,
    const MulticastExchange& exchange, std::uint32_t offset, std::uint32_t item_count) {
  PhaseTransferTiming timing;
  if (auto appended = append_transfer_at(sender, reserved, receivers, exchange, offset, item_count, timing);
      !appended)
    return std::unexpected(appended.error());
  return timing;
}

ExchangeResult<void> PhaseProgramBuilder::append_transfer_at(std::uint16_t sender,
                                                             std::span<const std::uint16_t> reserved,
                                                             std::span<const std::uint16_t> receivers,
                                                             const MulticastExchange& exchange, std::uint32_t offset,
                                                             std::uint32_t item_count, PhaseTransferTiming& timing) {
  // A staged transfer was searched on these very tiles, so its timing is the
  // one worked out here and cannot fail. Otherwise the timing's windows are
  // those the placement checks and appends; a failed timing leaves the
  // staged transfer alone.
  const bool reuse = staged_ && staged_->matches(sender, receivers, exchange, offset, item_count);
  if (reuse) {
    timing = staged_->timing;
  } else if (timed(sender, receivers, exchange, offset, item_count)) {
    // The windows of the last search or timing are still those of the
    // current tiles.
    if (auto made = timing_from_windows(exchange, offset, receivers.size(), timing); !made) return made;
    discard_staged();
    if (auto checked = check_placement(sender, receivers, exchange, timing); !checked) return checked;
  } else {
    if (auto made = timing_into_placed(sender, receivers, exchange, offset, item_count, timing); !made)
      return made;
    discard_staged();
    if (auto checked = check_placement(sender, receivers, exchange, timing); !checked) return checked;
  }

  for (std::size_t i = 0; i < reserved.size(); ++i) {
    const std::uint16_t r = reserved[i];
    const auto earlier = reserved.first(i);
    const bool repeated = r == sender || std::ranges::find(receivers, r) != receivers.end() ||
                          std::ranges::find(earlier, r) != earlier.end();
    if (repeated || r >= tiles_.size()) {
      discard_staged();
      return std::unexpected(repeated ? ExchangeError::duplicate_tile() : ExchangeError::tile(r));
    }
  }

  // Nothing below fails: the tiles change only once every check has passed.
  finished_.clear();
  timed_.valid = false;
  std::size_t row_index = 0;
  if (reuse) {
    for (StagedTileChange& change : staged_->updates) tiles_[change.tile].restore_tail(std::move(change.after));
    discard_staged();
    const auto& rows = tiles_[sender].senders();
    row_index = static_cast<std::size_t>(
        std::ranges::partition_point(rows, [&](const ScheduledSenderRow& r) {
          return r.payload_start < timing.sender_payload_start;
        }) -
        rows.begin());
  } else {
    const SenderRowTiming sender_timing{timing.sender_payload_start, timing.sender_payload_end, timing.sender_horizon};
    row_index = insert_sender_row(tiles_[sender], exchange.sender, sender_timing);
    const auto rows = receive_rows_.timings(exchange);
    for (std::size_t i = 0; i < receivers.size(); ++i)
      tiles_[receivers[i]].append_receiver_at(placed_windows_[i], *rows[i], item_count);
  }
  sender_gaps_[sender].inserted(tiles_[sender].senders(), row_index);
  // A lending tile's program must run until the borrowed send ends, so its
  // horizon rises with its busy cycle.
  for (const std::uint16_t r : reserved) {
    TileProgramSchedule& tile = tiles_[r];
    tile.invalidate();
    tile.raise_busy_until(timing.sender_horizon);
    tile.raise_horizon(timing.sender_horizon);
  }
  return {};
}

ExchangeResult<PhasePrograms> PhaseProgramBuilder::finish() const {
  if (auto verified = verify(); !verified) return std::unexpected(verified.error());
  return *finished_.programs;
}

ExchangeResult<void> PhaseProgramBuilder::verify() const {
  if (finished_.ready.load(std::memory_order_acquire)) return {};
  const std::scoped_lock lock(finished_.filling);
  if (finished_.ready.load(std::memory_order_relaxed)) return {};
  PhasePrograms result;
  result.horizons.reserve(tiles_.size());
  for (const TileProgramSchedule& tile : tiles_) result.horizons.push_back(tile.horizon());
  result.event_cycles = event_cycles();
  result.programs.reserve(tiles_.size());
  diagnostic::TileProgramCheckScratch scratch;
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const TileProgramSchedule& tile = tiles_[i];
    if (tile.horizon() == 0) {
      result.programs.emplace_back(std::nullopt);
      continue;
    }
    if (auto encoded = tile.encode(); !encoded) return std::unexpected(encoded.error());
    std::vector<std::uint32_t> words = tile.cached_encoding()->flatten_words();
    if (auto valid = diagnostic::verify_tile_program(i, tile, words, scratch); !valid)
      return std::unexpected(valid.error());
    result.programs.emplace_back(std::move(words));
  }
  finished_.programs = std::make_shared<const PhasePrograms>(std::move(result));
  finished_.ready.store(true, std::memory_order_release);
  return {};
}

}  // namespace ipu_exchange
