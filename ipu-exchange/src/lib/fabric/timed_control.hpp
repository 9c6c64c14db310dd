// The timed-control encoding: a receive control becomes a PIC or XPIC word
// whose delay field makes it take effect at its cycle, preceded by Delays when
// the control lies beyond the field's reach. Shared by the paired receiver
// rows and the tile program encoder; `push` receives each emitted word.
//
// Worked example: from cycle g = 0, a Source control at cycle 113 is the
// XPIC word with delay field 112 (0x641c0000 plus its value), and g becomes
// 113. A Pointer at cycle 300 from g = 113 exceeds the PIC reach of 128, so a
// Delay of 300 - 128 - 113 = 59 cycles comes first, then the PIC word with
// delay field 127.
#pragma once

#include <algorithm>
#include <cstdint>

#include "lib/support/exchange_error.hpp"
#include "lib/fabric/instruction.hpp"
#include "lib/fabric/receive_event.hpp"

namespace ipu_exchange {

// Greedy Delays of at most 0x80000 cycles each, totalling `cycles`.
template <class Push>
void emit_delays(std::uint32_t cycles, Push&& push) {
  while (cycles > 0) {
    const std::uint32_t m = std::min(cycles, word::kMaxDelay);
    push(word::delay(m));
    cycles -= m;
  }
}

// Encodes one control at `event.cycle` from the current cycle `g`; on
// success `g` is the event's cycle.
template <class Push>
ExchangeResult<void> encode_timed_control(const ReceiveEvent& event, std::uint32_t& g, Push&& push) {
  if (event.cycle < g) return std::unexpected(ExchangeError::schedule(ScheduleRule::ReceiveEventOrder));
  if (event.cycle == g) return std::unexpected(ExchangeError::schedule(ScheduleRule::ReceiveControlIssueInterval));
  const bool pic = word::is_pic(event.word);
  if (!pic && !word::is_xpic(event.word))
    return std::unexpected(ExchangeError::schedule(ScheduleRule::ReceiveTimedEvent));
  const std::uint32_t reach = pic ? word::kPicReach : word::kXpicReach;
  if (event.cycle - g > reach) {
    emit_delays(event.cycle - reach - g, push);
    g = event.cycle - reach;
  }
  const std::uint32_t d = event.cycle - g - 1;
  push(pic ? (event.word & 0x6007ffff) + (d << 19) : (event.word & 0x64003fff) + (d << 14));
  g = event.cycle;
  return {};
}

}  // namespace ipu_exchange
