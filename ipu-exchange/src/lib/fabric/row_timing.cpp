// Reading rows back into cycles: sender payloads, receive events and windows,
// and the address-free form of program words.
#include "lib/fabric/row_timing.hpp"

#include <algorithm>

namespace ipu_exchange {
namespace {

// Index of the first Return among words 1..8, or 0.
std::size_t return_index(const Row& row) {
  // Word 0 is the Sync, so the search starts at 1 and 0 can serve as the not-found result.
  for (std::size_t i = 1; i < row.size(); ++i)
    if (row[i] == word::kReturn) return i;
  return 0;
}

// The kind is 2 x paired flag + teardown flag, which lands only on the first four enumerators:
// 0x2640 gives PairedTeardown, 0x0005 gives Source.
constexpr ReceiveEventKind xpic_kind(std::uint32_t value) {
  const std::uint32_t paired = (value >> 13) & 1;
  const std::uint32_t teardown = (value & 0x1fff) == word::kTeardownCode ? 1 : 0;
  return static_cast<ReceiveEventKind>(2 * paired + teardown);
}

constexpr ReceiveEventKind pic_kind(std::uint32_t w) {
  return (w & word::kPicPairedFlag) != 0 ? ReceiveEventKind::PairedFormat : ReceiveEventKind::Pointer;
}

ExchangeError schedule(ScheduleRule rule) { return ExchangeError::schedule(rule); }

}  // namespace

// Time runs from base at word 1, each word advancing it by word::cycles; explicit and offset sends
// are the payload, other sends only pass time. Sync 3, Delay 140, a 16-item explicit send and
// Return at base 0 give payload 140..156 and horizon 156, the cycle the Return starts.
ExchangeResult<SenderRowTiming> sender_row_timing(const Row& row, std::uint32_t base) {
  if (row[0] != word::kSync3) return std::unexpected(schedule(ScheduleRule::SenderRowEntry));
  const std::size_t end = return_index(row);
  if (end == 0) return std::unexpected(schedule(ScheduleRule::SenderRowReturn));
  SenderRowTiming timing;
  bool payload_seen = false;
  std::uint32_t cycle = base;
  for (std::size_t i = 1; i < end; ++i) {
    const std::uint32_t w = row[i];
    const bool payload = word::is_explicit_send(w) || word::is_offset_send(w);
    if (payload && !payload_seen) timing.payload_start = cycle;
    // A sum past 32 bits fails rather than wrapping back to an early cycle.
    if (__builtin_add_overflow(cycle, word::cycles(w), &cycle))
      return std::unexpected(schedule(ScheduleRule::SenderEventHorizonOverflow));
    if (payload) timing.payload_end = cycle;
    payload_seen |= payload;
  }
  if (!payload_seen) return std::unexpected(schedule(ScheduleRule::SenderPayload));
  timing.horizon = cycle;
  return timing;
}

ExchangeResult<ReceiveRowTiming> receive_row_timing(const Row& row, std::uint32_t base) {
  ReceiveRowTiming timing;
  if (auto read = receive_row_timing_into(row, base, timing); !read) return std::unexpected(read.error());
  return timing;
}

ExchangeResult<void> receive_row_timing_into(const Row& row, std::uint32_t base, ReceiveRowTiming& timing) {
  if (row[0] != word::kSync3) return std::unexpected(schedule(ScheduleRule::ReceiveRowEntry));
  const std::size_t end = return_index(row);
  if (end == 0) return std::unexpected(schedule(ScheduleRule::ReceiveRowReturn));

  // Everything but the event storage starts afresh.
  std::vector<ReceiveEvent> events = std::move(timing.events);
  events.clear();
  timing = ReceiveRowTiming{};
  timing.events = std::move(events);
  // Each word yields at most one event and a two-word SENDPICP two, so end slots always suffice.
  timing.events.reserve(end);
  std::uint32_t a = base;
  for (std::size_t i = 1; i < end;) {
    const std::uint32_t w = row[i];
    std::uint32_t t;
    if (!word::is_sendpicp(w)) {
      // A PIC or XPIC takes effect when its delay ends, which is where the next word starts: an
      // XPIC with delay field 3 starting at cycle 10 acts at 14. Delays and sends only move time
      // on.
      if (__builtin_add_overflow(a, word::cycles(w), &t))
        return std::unexpected(schedule(ScheduleRule::ReceiveEventHorizonOverflow));
      if (word::is_xpic(w)) timing.events.push_back({t, w, xpic_kind(word::xpic_value(w))});
      else if (word::is_pic(w)) timing.events.push_back({t, w, pic_kind(w)});
      ++i;
    } else {
      // Both controls of a SENDPICP take effect one cycle after it starts.
      // The payload word lies before or on the Return, never past the row.
      const std::uint32_t payload = row[i + 1];
      // Guards the a + 1 used for both events below.
      if (a == UINT32_MAX) return std::unexpected(schedule(ScheduleRule::ReceiveEventHorizonOverflow));
      const std::uint32_t xpic_value = payload >> 18;
      // Bit 27 of the first word shifted down by 9 lands on bit 18, the PIC paired flag, and the
      // payload supplies the low 18 bits.
      const std::uint32_t pic = word::kPicBase + ((w >> 9) & word::kPicPairedFlag) + (payload & 0x3ffff);
      // The XPIC word is rebuilt with a zero delay field.
      timing.events.push_back({a + 1, word::kXpicBase + xpic_value, xpic_kind(xpic_value)});
      timing.events.push_back({a + 1, pic, pic_kind(pic)});
      // The SENDPICP occupies its item count in cycles; its payload word adds none.
      if (__builtin_add_overflow(a, word::short_send_items(w), &t))
        return std::unexpected(schedule(ScheduleRule::ReceiveEventHorizonOverflow));
      i += 2;
    }
    a = t;
  }

  // A format start followed at once by a PairedFormat that is not an end
  // fails the same way under the rules below, so each event is classified
  // on its own.
  bool paired_controls = false;
  // Each distinguished control may appear once per row; a second one fails under its own rule.
  for (const ReceiveEvent& e : timing.events) {
    switch (e.kind) {
      case ReceiveEventKind::PairedTeardown:
      case ReceiveEventKind::Teardown:
        if (timing.teardown) return std::unexpected(schedule(ScheduleRule::MultipleReceiveTeardowns));
        timing.teardown = e.cycle;
        break;
      case ReceiveEventKind::PairedPointer:
      case ReceiveEventKind::Pointer:
        if (timing.pointer) return std::unexpected(schedule(ScheduleRule::MultipleReceivePointers));
        timing.pointer = e.cycle;
        // A Pointer here has bit 18 of its value clear, so x4 stays within 20 bits: value 0x100
        // gives byte address 0x400.
        timing.pointer_address = (word::pic_value(e.word) * 4) & 0xffffc;
        break;
      case ReceiveEventKind::PairedSource:
      case ReceiveEventKind::Source:
        if (timing.source) return std::unexpected(schedule(ScheduleRule::MultipleReceiveSources));
        timing.source = e.cycle;
        break;
      case ReceiveEventKind::PairedFormat: {
        const std::uint32_t value = e.word & 0x3ffff;
        // PIC values 1 and 2 start the paired format, 0 ends it, and any other value is rejected.
        if (value == 1 || value == 2) {
          if (timing.paired_start) return std::unexpected(schedule(ScheduleRule::MultiplePairedFormatStarts));
          timing.paired_start = e.cycle;
        } else if (value == 0) {
          if (timing.paired_end) return std::unexpected(schedule(ScheduleRule::MultiplePairedFormatEnds));
          timing.paired_end = e.cycle;
        } else {
          return std::unexpected(schedule(ScheduleRule::PairedReceiveFormatValue));
        }
        break;
      }
    }
    // Paired XPIC controls are remembered so that an ordinary row carrying them can be rejected.
    paired_controls |= e.kind == ReceiveEventKind::PairedSource || e.kind == ReceiveEventKind::PairedTeardown;
  }

  // A paired row needs both ends of the format; since pic_kind yields only Pointer, its pointers
  // are retagged PairedPointer here.
  if (timing.paired_start) {
    if (!timing.paired_end) return std::unexpected(schedule(ScheduleRule::IncompletePairedReceiveFormat));
    for (ReceiveEvent& e : timing.events)
      if (e.kind == ReceiveEventKind::Pointer) e.kind = ReceiveEventKind::PairedPointer;
    timing.paired = true;
  } else {
    if (paired_controls) return std::unexpected(schedule(ScheduleRule::IncompletePairedReceiveFormat));
    // An ordinary row needs both a source and a teardown; a paired end without a start also lands
    // in this branch.
    if (!timing.source || !timing.teardown)
      return std::unexpected(schedule(ScheduleRule::IncompleteOrdinaryReceiveMux));
  }
  timing.horizon = a;
  return {};
}

ExchangeResult<ScheduledReceiverWindow> scheduled_receive_window(const ReceiveRowTiming& timing,
                                                                 std::uint32_t offset, std::uint32_t item_count,
                                                                 const std::optional<ReceiveContinuation>& previous) {
  ScheduledReceiverWindow window;
  if (auto made = scheduled_receive_window_into(timing, offset, item_count, previous, window); !made)
    return std::unexpected(made.error());
  return window;
}

// The search builds a window per candidate cycle, so this makes one pass
// over the row's events: the shift overflows for some cycle exactly when it
// overflows for the largest, and dropping, retiming and ordering the events
// may be done together since the drop keeps their order.
ExchangeResult<void> scheduled_receive_window_into(const ReceiveRowTiming& timing, std::uint32_t offset,
                                                   std::uint32_t item_count,
                                                   const std::optional<ReceiveContinuation>& previous,
                                                   ScheduledReceiverWindow& window) {
  const std::uint32_t o = offset;
  const std::uint32_t n = item_count;
  std::uint32_t latest = timing.horizon;
  for (const ReceiveEvent& e : timing.events) latest = std::max(latest, e.cycle);
  // The named cycles come from the events, so checking the largest cycle plus o once covers every
  // shift below, the row horizon included.
  for (const std::optional<std::uint32_t>* cycle :
       {&timing.source, &timing.paired_start, &timing.pointer, &timing.teardown, &timing.paired_end})
    if (*cycle) latest = std::max(latest, **cycle);
  std::uint32_t unused;
  if (__builtin_add_overflow(latest, o, &unused)) return std::unexpected(schedule(ScheduleRule::ReceiveOffsetOverflow));
  const auto shift_optional = [o](const std::optional<std::uint32_t>& cycle) -> std::optional<std::uint32_t> {
    if (!cycle) return std::nullopt;
    return *cycle + o;
  };
  const auto source = shift_optional(timing.source);
  const auto paired_start = shift_optional(timing.paired_start);
  const auto pointer = shift_optional(timing.pointer);
  const std::uint32_t row_horizon = timing.horizon + o;

  // The window may be reused, so leftovers from an earlier candidate are cleared first.
  window.events.clear();
  window.continues_paired = false;
  // A window opens at the source, or at the paired-format start in a row with no source: a source
  // at row cycle 5, offset 100 and 16 items give 105..121.
  if (!source && !paired_start) return std::unexpected(schedule(ScheduleRule::ReceiveSourceTiming));
  window.source_start = source ? *source : *paired_start;
  if (__builtin_add_overflow(window.source_start, n, &window.source_end))
    return std::unexpected(schedule(ScheduleRule::ReceiveSourceTimingOverflow));

  // The previous receive left the same paired format running and ended it
  // exactly where this one starts it.
  if (paired_start && previous && previous->paired_start_seen && previous->paired_end_seen &&
      previous->paired_end_cycle == *paired_start) {
    // The start is the PairedFormat event at the continued cycle; the format continues only if its
    // direction code matches the previous one.
    const auto start = std::ranges::find_if(timing.events, [&](const ReceiveEvent& e) {
      return e.kind == ReceiveEventKind::PairedFormat && e.cycle + o == *paired_start;
    });
    window.continues_paired = start != timing.events.end() && (start->word & 0x3ffff) == previous->paired_value;
  }
  // An ordinary receive that continues writing where the previous one stopped
  // keeps the pointer it already has.
  bool same_pointer = false;
  // Only between two ordinary receives: with a pointer here its address must equal the previous
  // next_address, and without one the previous address must be unknown.
  if (previous && !timing.paired && !previous->paired) {
    same_pointer = timing.pointer_address ? previous->address_known && *timing.pointer_address == previous->next_address
                                          : !previous->address_known;
  }

  // Every window needs a pointer: a pointer at row cycle 8 with offset 100 and 16 items gives
  // payload 108..124.
  if (!pointer) return std::unexpected(schedule(ScheduleRule::ReceivePointerEvent));
  window.payload_start = *pointer;
  if (__builtin_add_overflow(window.payload_start, n, &window.payload_end))
    return std::unexpected(schedule(ScheduleRule::ReceivePayloadTimingOverflow));
  // The horizon is the latest of the source end, the payload end and the shifted Return.
  window.horizon = std::max({window.source_end, window.payload_end, row_horizon});
  window.pointer_address = timing.pointer_address;

  window.events.reserve(timing.events.size());
  // The continued format start is dropped, and so is the Pointer when it carries over; a Teardown
  // moves to source_end, so with source_end 121 it acts at 121 whatever its row cycle.
  for (const ReceiveEvent& e : timing.events) {
    const std::uint32_t cycle = e.cycle + o;
    if ((window.continues_paired && e.kind == ReceiveEventKind::PairedFormat && cycle == *paired_start) ||
        (same_pointer && e.kind == ReceiveEventKind::Pointer))
      continue;
    window.events.push_back({e.kind == ReceiveEventKind::Teardown ? window.source_end : cycle, e.word, e.kind});
  }
  // The moved Teardown can fall out of order; the stable sort keeps row order among equal cycles.
  sort_by_cycle(window.events);

  // Only a pointer may share its cycle, and only with a source or teardown.
  for (std::size_t i = 1; i < window.events.size(); ++i) {
    const ReceiveEvent& a = window.events[i - 1];
    const ReceiveEvent& b = window.events[i];
    if (a.cycle != b.cycle) continue;
    // Three controls in one cycle always fail, and a pair passes only as a Pointer with a Source
    // or Teardown: Pointer and Source at 108 pass, Source and Teardown at 108 fail.
    const bool third = i + 1 < window.events.size() && window.events[i + 1].cycle == b.cycle;
    if (third || !may_share_cycle(a.kind, b.kind))
      return std::unexpected(schedule(ScheduleRule::IncompatibleSimultaneousReceiveControls));
  }
  return {};
}

// Returns a copy with the address fields zeroed, so programs that differ only in addresses compare
// equal word for word; other words pass unchanged.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> out(words.begin(), words.end());
  for (std::size_t i = 0; i < out.size();) {
    const std::uint32_t w = out[i];
    if (word::is_sendpicp(w)) {
      // A SENDPICP with a nonzero control loses its operand bits 3..20, keeping items, flag and
      // control.
      if (word::send_control(w) != 0) out[i] = w & 0xffe00007;
      // With bit 27 clear the payload's PIC value is a receive pointer.
      if ((w & (1u << 27)) == 0 && i + 1 < out.size()) out[i + 1] &= ~0x3ffffu;
      // Skips the payload so it is never read as an instruction.
      i += 2;
      continue;
    }
    // An explicit send loses its operand bits 3..20.
    if (word::is_explicit_send(w)) out[i] = w & 0x7fe00007;
    else if ((w & 0xfc040000) == word::kPicBase || (w & 0xf81c0000) == 0x70180000) out[i] = w & ~0x3ffffu;
    ++i;
  }
  return out;
}

}  // namespace ipu_exchange
