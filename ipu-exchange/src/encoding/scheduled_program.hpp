// The tile program encoder: turns one tile's sender rows, receive events and
// horizon into the tile's exchange program. Between messages, receive
// controls become timed PIC/XPIC controls, or one SENDPICP when two share a
// cycle; controls inside a message are folded into it by splitting the
// payload into continuation sends that carry them. Given the previous
// encoding of the same tile, encoding resumes from its last checkpoint that
// the change left intact, and stops again where it reaches the unchanged end
// of the old program in the same state, taking the old words from there.
//
// Example: no rows, no events and horizon 5 encode to a 5-cycle Delay and
// Return ([0x40a00004, 0x43a00000]); a lone Source at cycle 10 with horizon
// 20 encodes to the XPIC control with delay field 9, a 10-cycle Delay and
// Return.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "encoding/encoded_schedule.hpp"
#include "lib/support/exchange_error.hpp"
#include "lib/fabric/receive_event.hpp"
#include "lib/fabric/scheduled_sender_row.hpp"

namespace ipu_exchange::encoding {

// The previous encoding of a schedule and how many of its leading sender
// rows and receive events are still unchanged; and how many of its trailing
// ones, which lets an encoding that reaches the unchanged end in the same
// state take the rest of the words from the previous one.
struct EncodingPrefix {
  const EncodedSchedule* encoding = nullptr;
  std::uint64_t senders = 0;
  std::uint64_t events = 0;
  std::uint64_t tail_senders = 0;
  std::uint64_t tail_events = 0;
};

ExchangeResult<EncodedSchedule> build_scheduled_program(std::span<const ScheduledSenderRow> senders,
                                                        std::span<const ReceiveEvent> events,
                                                        std::uint32_t horizon,
                                                        std::optional<EncodingPrefix> base);

}  // namespace ipu_exchange::encoding
