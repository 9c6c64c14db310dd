// Growing a tile schedule: invalidation of its encoding, sender-row insertion,
// and merging a receive window with its redundant-event removal.
#include "lib/program/tile_program_schedule.hpp"

#include <algorithm>

#include "encoding/block_pool.hpp"
#include "encoding/scheduled_program.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_exchange {

namespace {

// A tile of a large phase sends a dozen messages or more and receives as
// many, each with a handful of controls: room for that much at the first
// insertion spares the reallocations of growing from a few elements, which
// every new builder of a phase would repeat on every tile.
constexpr std::size_t kInitialSenderRows = 16;
constexpr std::size_t kInitialReceiveEvents = 64;

// Comparator in the (value, element) order that std::upper_bound expects; event_less below is the
// (element, value) form for std::lower_bound.
bool cycle_less(std::uint32_t cycle, const ReceiveEvent& event) { return cycle < event.cycle; }
bool event_less(const ReceiveEvent& event, std::uint32_t cycle) { return event.cycle < cycle; }

// std::lower_bound by cycle, galloping back from the end: the cycles a new
// receive looks up belong to the tile's latest receive.
std::vector<ReceiveEvent>::iterator lower_bound_from_end(std::vector<ReceiveEvent>& events, std::uint32_t cycle) {
  // Walks back from the end in doubling steps while the event before hi is at or after `cycle`,
  // then binary-searches only the bracket found. For cycles 10, 20, 30, 40, 50 and cycle 35, hi
  // goes 5, 4, then lo = 2 holds 30 < 35, so the search over index 2 alone returns index 3.
  std::size_t hi = events.size();
  std::size_t step = 1;
  while (hi > 0 && events[hi - 1].cycle >= cycle) {
    const std::size_t lo = hi > step ? hi - step : 0;
    if (events[lo].cycle < cycle || lo == 0) {
      // The element at hi - 1 is known to be at or after `cycle`, so the search stops short of it
      // and returns hi - 1 when everything before it is earlier.
      return std::lower_bound(events.begin() + static_cast<std::ptrdiff_t>(lo),
                              events.begin() + static_cast<std::ptrdiff_t>(hi - 1), cycle, event_less);
    }
    hi = lo;
    step *= 2;
  }
  return events.begin() + static_cast<std::ptrdiff_t>(hi);
}

}  // namespace

// Builds the encoding on first use and hands out the cached shared pointer afterwards, so repeated
// calls between edits cost nothing.
ExchangeResult<TileProgramSchedule::Encoding> TileProgramSchedule::encoded() const {
  if (auto made = encode(); !made) return std::unexpected(made.error());
  return encoded_;
}

// A const method that fills the cache: on success encoded_ holds the result and any base kept by
// invalidate() is released; on failure nothing cached changes.
ExchangeResult<void> TileProgramSchedule::encode() const {
  if (encoded_) return {};
  std::optional<encoding::EncodingPrefix> prefix;
  // A prefix exists only after an encoded schedule was edited; it lets the builder reuse the old
  // encoding for the leading senders and events counted in state_.
  if (state_.base)
    prefix = encoding::EncodingPrefix{state_.base.get(), state_.base_senders, state_.base_events,
                                      state_.base_tail_senders, state_.base_tail_events};
  auto built = encoding::build_scheduled_program(senders_, receive_events_, state_.horizon, prefix);
  if (!built) return std::unexpected(built.error());
  encoded_ = std::allocate_shared<const encoding::EncodedSchedule>(
      encoding::BlockPool<encoding::EncodedSchedule>{}, std::move(*built));
  state_.base.reset();
  if (!encoded_) fatal_internal_error("successful encoding was cached");
  return {};
}

// Keeps the stale encoding as the base for the next build instead of discarding it. The counts
// start at the full list sizes, and every insertion or removal below passes its index to
// lower_base_senders or lower_base_events.
void TileProgramSchedule::invalidate() {
  // Without a cached encoding, the base and counts from an earlier invalidation stay in place, so
  // a run of edits keeps lowering the same counts.
  if (!encoded_) return;
  state_.base = std::move(encoded_);
  encoded_.reset();
  state_.base_senders = senders_.size();
  state_.base_events = receive_events_.size();
  state_.base_tail_senders = senders_.size();
  state_.base_tail_events = receive_events_.size();
}

// Snapshots the list suffixes from the given indexes together with the encoding and state, so
// restore_tail can undo any edits that touch only those suffixes.
void TileProgramSchedule::save_tail(std::size_t senders_from, std::size_t events_from, Tail& tail) const {
  if (senders_from > senders_.size() || events_from > receive_events_.size()) fatal_internal_error("schedule tail");
  tail.senders_from = senders_from;
  tail.events_from = events_from;
  tail.senders.assign(senders_.begin() + static_cast<std::ptrdiff_t>(senders_from), senders_.end());
  tail.events.assign(receive_events_.begin() + static_cast<std::ptrdiff_t>(events_from), receive_events_.end());
  tail.encoded = encoded_;
  tail.state = state_;
}

// Extends a saved tail backwards to `events_from` by prepending the current events in between; a
// tail that already starts there or earlier is left as is.
void TileProgramSchedule::widen_tail_events(std::size_t events_from, Tail& tail) const {
  if (events_from >= tail.events_from) return;
  if (tail.events_from > receive_events_.size()) fatal_internal_error("schedule tail");
  tail.events.insert(tail.events.begin(), receive_events_.begin() + static_cast<std::ptrdiff_t>(events_from),
                     receive_events_.begin() + static_cast<std::ptrdiff_t>(tail.events_from));
  tail.events_from = events_from;
}

// Truncates both lists to the saved indexes and appends the saved elements; elements before the
// indexes are kept as they are.
void TileProgramSchedule::restore_lists(const Tail& tail) {
  if (tail.senders_from > senders_.size() || tail.events_from > receive_events_.size())
    fatal_internal_error("schedule tail");
  senders_.erase(senders_.begin() + static_cast<std::ptrdiff_t>(tail.senders_from), senders_.end());
  senders_.insert(senders_.end(), tail.senders.begin(), tail.senders.end());
  receive_events_.erase(receive_events_.begin() + static_cast<std::ptrdiff_t>(tail.events_from),
                        receive_events_.end());
  receive_events_.insert(receive_events_.end(), tail.events.begin(), tail.events.end());
}

void TileProgramSchedule::restore_tail(const Tail& tail) {
  restore_lists(tail);
  encoded_ = tail.encoded;
  state_ = tail.state;
}

void TileProgramSchedule::restore_tail(Tail&& tail) {
  restore_lists(tail);
  encoded_ = std::move(tail.encoded);
  state_ = std::move(tail.state);
}

// Exchanges the present suffix for an earlier snapshot: the current elements from earlier's
// indexes, the encoding and the state move into `tail`, and `earlier` is reinstated, so `tail` can
// switch back later.
void TileProgramSchedule::swap_in_tail(const Tail& earlier, Tail& tail) {
  if (earlier.senders_from > senders_.size() || earlier.events_from > receive_events_.size())
    fatal_internal_error("schedule tail");
  tail.senders_from = earlier.senders_from;
  tail.events_from = earlier.events_from;
  tail.senders.assign(senders_.begin() + static_cast<std::ptrdiff_t>(earlier.senders_from), senders_.end());
  tail.events.assign(receive_events_.begin() + static_cast<std::ptrdiff_t>(earlier.events_from),
                     receive_events_.end());
  tail.encoded = std::move(encoded_);
  tail.state = std::move(state_);
  restore_tail(earlier);
}

// Keeps senders_ ordered by payload_start, a new row going after any with the same start: for
// starts 10, 20, 20, 30 a row starting at 20 lands at index 3, which is returned.
std::size_t TileProgramSchedule::insert_sender_row(const ScheduledSenderRow& row, std::uint32_t row_horizon) {
  invalidate();
  const auto at = std::partition_point(senders_.begin(), senders_.end(), [&](const ScheduledSenderRow& s) {
    return s.payload_start < row.payload_start;
  });
  const std::size_t index = static_cast<std::size_t>(at - senders_.begin());
  lower_base_senders(index);
  lower_base_tail_senders(index);
  state_.horizon = std::max(state_.horizon, row_horizon);
  // On an empty list `at` is the end, so push_back after the reserve puts the row at the same
  // place as insert would.
  if (senders_.capacity() == 0) {
    senders_.reserve(kInitialSenderRows);
    senders_.push_back(row);
    return index;
  }
  senders_.insert(at, row);
  return index;
}

// Drops the previous receive's controls that the new window makes redundant, merges the window's
// events in cycle order, raises the horizon and records the continuation the next receive on this
// tile is checked against.
void TileProgramSchedule::append_receiver_at(const ScheduledReceiverWindow& window,
                                             const ReceiveRowTiming& timing, std::uint32_t item_count) {
  invalidate();

  if (state_.last_receive) {
    const ReceiveContinuation& previous = *state_.last_receive;
    // The previous format end, when the new receive keeps the paired format.
    const bool drop_format_end = window.continues_paired && previous.paired_end_seen;
    // The previous teardown, when the new source starts where it ended.
    const bool drop_teardown =
        window.source_start == previous.source_end &&
        (previous.paired ? timing.paired && window.continues_paired : !timing.paired);
    const ReceiveEventKind teardown_kind =
        previous.paired ? ReceiveEventKind::PairedTeardown : ReceiveEventKind::Teardown;
    auto redundant = [&](const ReceiveEvent& e) {
      return (drop_format_end && e.kind == ReceiveEventKind::PairedFormat &&
              e.cycle == previous.paired_end_cycle) ||
             (drop_teardown && e.kind == teardown_kind && e.cycle == previous.source_end);
    };
    // Only events at these cycles can go; visit them in ascending order so the
    // first removal names the smallest index.
    std::uint32_t cycles[2];
    // At most two cycles are examined; equal cycles collapse to one so the same range is not
    // searched twice.
    int candidates = 0;
    if (drop_format_end) cycles[candidates++] = previous.paired_end_cycle;
    if (drop_teardown) cycles[candidates++] = previous.source_end;
    if (candidates == 2) {
      if (cycles[0] > cycles[1]) std::swap(cycles[0], cycles[1]);
      if (cycles[0] == cycles[1]) candidates = 1;
    }
    for (int c = 0; c < candidates; ++c) {
      // The equal range at the cycle is found with the search from the end, since these cycles
      // belong to the latest receive.
      auto first = lower_bound_from_end(receive_events_, cycles[c]);
      auto last = std::upper_bound(first, receive_events_.end(), cycles[c], cycle_less);
      auto hit = std::find_if(first, last, redundant);
      if (hit == last) continue;
      lower_base_events(static_cast<std::uint64_t>(hit - receive_events_.begin()));
      lower_base_tail_events(static_cast<std::uint64_t>(last - receive_events_.begin()));
      // Removes every redundant event in the range, not only the first hit.
      receive_events_.erase(std::remove_if(hit, last, redundant), last);
    }
  }

  // The window's events ascend, so each goes after the one before it; most
  // go at the very end.
  if (receive_events_.capacity() == 0) receive_events_.reserve(kInitialReceiveEvents);
  // Each event is searched for only after the previous event's slot, and upper_bound places it
  // after existing events of the same cycle.
  std::size_t from = 0;
  for (const ReceiveEvent& event : window.events) {
    const auto first = receive_events_.begin() + static_cast<std::ptrdiff_t>(from);
    // Fast path: an event at or after the last cycle is appended without a search.
    const auto at = receive_events_.empty() || receive_events_.back().cycle <= event.cycle
                        ? receive_events_.end()
                        : std::upper_bound(first, receive_events_.end(), event.cycle, cycle_less);
    const std::size_t index = static_cast<std::size_t>(at - receive_events_.begin());
    lower_base_events(index);
    lower_base_tail_events(index);
    receive_events_.insert(at, event);
    from = index + 1;
  }

  state_.horizon = std::max(state_.horizon, window.horizon);

  // The row's own events, shifted to the placement, tell the paired format:
  // a window that continues the format has dropped its start event.
  const std::optional<std::uint32_t> anchor = timing.source ? timing.source : timing.paired_start;
  if (!anchor) fatal_internal_error("receive window without source");
  // For the source at 113 read at base 0 and a window whose source starts at 1113, the offset is
  // 1000.
  const std::uint32_t offset = window.source_start - *anchor;

  ReceiveContinuation next;
  if (timing.paired_start) {
    for (const ReceiveEvent& e : timing.events) {
      // The low 18 bits carry the format value; a zero value does not count as a paired start.
      const std::uint32_t value = e.word & 0x3ffff;
      if (e.kind == ReceiveEventKind::PairedFormat && e.cycle == *timing.paired_start && value != 0) {
        next.paired_start_seen = true;
        next.paired_value = value;
        break;
      }
    }
  }
  if (timing.paired_end) {
    next.paired_end_seen = true;
    next.paired_end_cycle = *timing.paired_end + offset;
  }
  if (window.pointer_address) {
    next.address_known = true;
    // Paired items take 8 bytes and others 4: a pointer at 0x1000 with 3 unpaired items gives
    // 0x100c.
    next.next_address = *window.pointer_address + (timing.paired ? 8u : 4u) * item_count;
  }
  next.source_end = window.source_end;
  next.payload_end = window.payload_end;
  next.paired = timing.paired;
  // Overwritten on every append, so only the latest receive decides what the next window may drop.
  state_.last_receive = next;
}

}  // namespace ipu_exchange
