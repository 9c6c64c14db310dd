// The independent check of an encoded tile program against what the tile's
// schedule holds (its horizon, its receive events and its sender rows, as
// plain values): the decoded program must end at the horizon, perform exactly
// the receive controls at their cycles, and send exactly over the payload
// intervals of the sender rows. It reads no encoder state, so it stays a
// second opinion on the encoder.
//
// Example: the receiver program [0x641c0000, 0x64000640, 0x60000000 + (50 << 19),
// 0x40a00005, 0x43a00000] performs the Source at 113, the Teardown at 114 and
// the Pointer at 165 and ends at 171, so it passes for a schedule holding
// those three events with horizon 171; the same program with the pointer's
// delay field 51 fails with "encoded incoming-control mismatch".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "diagnostic/plan_program.hpp"
#include "lib/fabric/receive_event.hpp"
#include "lib/fabric/scheduled_sender_row.hpp"
#include "lib/support/exchange_error.hpp"

namespace ipu_exchange::diagnostic {

// `events` ordered by cycle, `senders` by payload start with disjoint
// payloads; `tile` only names the tile in debug events.
ExchangeResult<PlanProgramDiagnostic> check_tile_program(std::uint64_t tile, std::uint32_t horizon,
                                                         std::span<const ReceiveEvent> events,
                                                         std::span<const ScheduledSenderRow> senders,
                                                         std::span<const std::uint32_t> words);

// A send's interval as the program issues it.
struct OutgoingSendInterval {
  std::uint32_t start;
  std::uint32_t end;
  SendEncoding encoding;
};

// Storage one check leaves for the next, so checking every tile of a phase
// allocates only while the largest program grows.
struct TileProgramCheckScratch {
  std::vector<TimedControl> actual;
  std::vector<TimedControl> expected;
  std::vector<OutgoingSendInterval> outgoing;
};

// The same check and the same first error, without the decoded listing.
ExchangeResult<void> verify_tile_program(std::uint64_t tile, std::uint32_t horizon,
                                         std::span<const ReceiveEvent> events,
                                         std::span<const ScheduledSenderRow> senders,
                                         std::span<const std::uint32_t> words, TileProgramCheckScratch& scratch);

}  // namespace ipu_exchange::diagnostic
