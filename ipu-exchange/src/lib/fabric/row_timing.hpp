// Reading rows back: when a sender row's payload starts and ends and when it
// returns; which receive controls a receiver row issues and at which cycles;
// and the window a receiver row occupies once placed at a phase offset. Also
// the address-free form of a program, which compares schedules that differ
// only in their buffers.
//
// Worked example: the point-to-point receiver row for one item (Sync 3, the
// source control with delay field 112, the teardown with delay field 0, a
// pointer with delay field 50, Delay 6, Return) read at base 0 gives Source
// at 113, Teardown at 114, Pointer at 165 and a horizon of 171. Placed at
// offset 1000 for one item, its window receives from 1113 to 1114 with the
// payload from 1165 to 1166.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/support/exchange_error.hpp"
#include "lib/fabric/instruction.hpp"
#include "lib/fabric/receive_window.hpp"

namespace ipu_exchange {

// Payload and Return cycles of a sender row whose Sync falls at `base`.
ExchangeResult<SenderRowTiming> sender_row_timing(const Row& row, std::uint32_t base);

// Receive events and control cycles of a receiver row whose Sync falls at
// `base`.
ExchangeResult<ReceiveRowTiming> receive_row_timing(const Row& row, std::uint32_t base);
// The same reading written into `timing`, whose event storage is reused. On
// error `timing` holds no meaningful value.
ExchangeResult<void> receive_row_timing_into(const Row& row, std::uint32_t base, ReceiveRowTiming& timing);

// The window of a receiver row read at base 0 and placed at `offset` for
// `item_count` items, on a tile whose latest receive is `previous`. Controls
// the previous receive already set are left out.
ExchangeResult<ScheduledReceiverWindow> scheduled_receive_window(const ReceiveRowTiming& timing,
                                                                 std::uint32_t offset, std::uint32_t item_count,
                                                                 const std::optional<ReceiveContinuation>& previous);
// The same window written into `window`, whose event storage is reused: the
// offset search builds one window per candidate cycle. On error `window`
// holds no meaningful value.
ExchangeResult<void> scheduled_receive_window_into(const ReceiveRowTiming& timing, std::uint32_t offset,
                                                   std::uint32_t item_count,
                                                   const std::optional<ReceiveContinuation>& previous,
                                                   ScheduledReceiverWindow& window);

// A copy of program words with every address field cleared.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words);

}  // namespace ipu_exchange
