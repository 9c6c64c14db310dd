// Test helper: a tile schedule holding given sender rows and receive events,
// built through the schedule's own operations.
#pragma once

#include <vector>

#include "lib/program/tile_program_schedule.hpp"

namespace ipu_exchange::testing {

inline TileProgramSchedule schedule_of(const std::vector<ScheduledSenderRow>& senders,
                                       const std::vector<ReceiveEvent>& events, std::uint32_t horizon) {
  TileProgramSchedule schedule;
  for (const auto& s : senders) schedule.insert_sender_row(s, horizon);
  ScheduledReceiverWindow window;
  window.events = events;
  window.horizon = horizon;
  ReceiveRowTiming timing;
  timing.source = 0;
  schedule.append_receiver_at(window, timing, 1);
  return schedule;
}

}  // namespace ipu_exchange::testing
