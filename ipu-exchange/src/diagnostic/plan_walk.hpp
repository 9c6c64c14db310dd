// The decoding loop behind walk_plan_program, as a template so that a
// checker that visits every instruction of every tile calls its visitor
// directly. Not for use outside the diagnostic folder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "diagnostic/plan_program.hpp"
#include "lib/fabric/instruction.hpp"
#include "lib/support/exchange_error.hpp"

namespace ipu_exchange::diagnostic::plan_walk {

// Fills the instruction's kind and fields; returns the words it spans and
// its cycles.
struct Span {
  // The defaults describe a one-word instruction that takes no cycles.
  std::uint32_t words = 1;
  std::uint32_t cycles = 0;
};

// The word is tested against each form in a fixed order and the first match wins, so a word that
// fits more than one predicate takes the earlier one.
inline ExchangeResult<Span> decode(std::span<const std::uint32_t> words, std::size_t at, PlanWord& out) {
  using Kind = PlanWord::Kind;
  const std::uint32_t w = words[at];
  // `out` is reused for every word of a walk, so the control count and send control are cleared
  // here; otherwise a Send could report controls or a send control from an earlier word.
  out.control_count = 0;
  out.send_control.reset();
  const auto control = [&](std::uint32_t value, IncomingControlStream stream) {
    // Appends at control_count; no branch adds more than two, which matches the two slots.
    out.controls[out.control_count++] = IncomingControl{value, stream};
  };
  const auto send = [&](SendEncoding encoding, std::uint32_t items, std::uint32_t operand,
                        std::optional<std::uint8_t> send_control) {
    out.kind = Kind::Send;
    out.encoding = encoding;
    out.items = items;
    out.raw_operand = operand;
    out.send_control = send_control;
  };
  if (w == word::kReturn) {
    out.kind = Kind::Return;
    return Span{1, 0};
  }
  if (word::is_delay(w)) {
    out.kind = Kind::Delay;
    return Span{1, word::delay_cycles(w)};
  }
  if (word::is_xpic(w)) {
    out.kind = Kind::Control;
    control(word::xpic_value(w), IncomingControlStream::Xpic);
    // An incoming control occupies its delay field plus one cycle.
    return Span{1, word::xpic_delay(w) + 1};
  }
  if (word::is_pic(w)) {
    out.kind = Kind::Control;
    control(word::pic_value(w), IncomingControlStream::Pic);
    return Span{1, word::pic_delay(w) + 1};
  }
  if (word::is_sendpicp(w)) {
    // A PicPair needs the following payload word; when it would lie past the end the walk stops
    // with TruncatedSendpicpPayload rather than reading out of range.
    if (at + 1 >= words.size()) return std::unexpected(ExchangeError::schedule(ScheduleRule::TruncatedSendpicpPayload));
    const std::uint32_t p = words[at + 1];
    const std::uint32_t items = word::short_send_items(w);
    send(SendEncoding::PicPair, items, word::send_operand(w), static_cast<std::uint8_t>(word::send_control(w)));
    // The payload's bits from 18 upward give the Xpic value.
    control(p >> 18, IncomingControlStream::Xpic);
    // The Pic value is the payload's low 18 bits plus bit 27 of the instruction word moved to bit
    // 18.
    control((p & 0x3ffff) + ((w >> 9) & 0x40000), IncomingControlStream::Pic);
    // Two words, and the send takes as many cycles as it has items.
    return Span{2, items};
  }
  if (word::is_pic_send(w)) {
    const std::uint32_t items = word::short_send_items(w);
    // Bits 18 and 19 pick the control: selector 0 or 1 gives Xpic (selector << 13) plus the low 13
    // bits; selector 2 or 3 gives Pic. For example, selector 3 with low bits 5 gives Pic 0x40005.
    const std::uint32_t selector = (w >> 18) & 3;
    send(SendEncoding::Pic, items, w & 0x3ffff, std::nullopt);
    if (selector < 2)
      control((selector << 13) + (w & 0x1fff), IncomingControlStream::Xpic);
    else
      control(((selector - 2) << 18) + (w & 0x3ffff), IncomingControlStream::Pic);
    return Span{1, items};
  }
  if (w >= 0x78000000 && w <= 0x7fffffff) {
    const std::uint32_t items = word::short_send_items(w);
    send(SendEncoding::Explicit, items, word::send_operand(w), static_cast<std::uint8_t>(word::send_control(w)));
    return Span{1, items};
  }
  if (word::is_offset_send(w)) {
    const std::uint32_t items = word::offset_send_items(w);
    // The operand is the 11 bits starting at bit 3.
    send(SendEncoding::Offset, items, (w >> 3) & 0x7ff, static_cast<std::uint8_t>(word::send_control(w)));
    return Span{1, items};
  }
  if (word::is_sync(w)) {
    out.kind = Kind::Sync;
    out.raw = w & 0xff;
    return Span{1, 0};
  }
  // An unrecognised word is not an error: it spans one word and zero cycles, and the walk goes on.
  out.kind = Kind::Unknown;
  out.raw = w;
  return Span{1, 0};
}

// walk_plan_program with `visit(const PlanWord&)` in place of the visitor.
template <class Visit>
ExchangeResult<std::uint32_t> walk(std::span<const std::uint32_t> words, std::optional<std::uint32_t> base_address,
                                   Visit&& visit) {
  // Cycles count from 0 at the phase-entry synchronisation, and each instruction starts where the
  // previous one ended.
  std::uint32_t cycle = 0;
  std::size_t at = 0;
  PlanWord instruction;
  while (at < words.size()) {
    auto decoded = decode(words, at, instruction);
    if (!decoded) return std::unexpected(decoded.error());
    // Tested before the addition, so the cycle counter never wraps.
    if (decoded->cycles > UINT32_MAX - cycle)
      return std::unexpected(ExchangeError::schedule(ScheduleRule::DiagnosticEventHorizonOverflow));
    // The reused instruction would otherwise keep the previous word's address.
    instruction.address.reset();
    if (base_address) {
      // Computed in 64 bits to catch overflow: base 0xfffffffc at word 1 gives 0x100000000, which
      // is rejected.
      const std::uint64_t a = std::uint64_t{*base_address} + 4 * std::uint64_t{at};
      if (a > UINT32_MAX) return std::unexpected(ExchangeError::schedule(ScheduleRule::DiagnosticRowAddressOverflow));
      instruction.address = static_cast<std::uint32_t>(a);
    }
    const std::uint32_t end = cycle + decoded->cycles;
    instruction.word_index = static_cast<std::uint32_t>(at);
    instruction.start_cycle = cycle;
    instruction.end_cycle = end;
    visit(instruction);
    cycle = end;
    // Advancing by the span skips a PicPair's payload word, so that word is never decoded as an
    // instruction of its own.
    at += decoded->words;
  }
  // For an empty program the loop never runs and the result is 0.
  return cycle;
}

}  // namespace ipu_exchange::diagnostic::plan_walk
