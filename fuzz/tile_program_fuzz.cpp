// Fuzz harness of the tile-program check: a small schedule (sender rows with
// ordered, disjoint payloads and one receive window of a few events) made
// from the fuzzer's bytes is checked against arbitrary words and against its
// own encoding. Every check ends in a diagnostic or an error value.
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/program/tile_program_validation.hpp"
#include "lib/program/tile_program_schedule.hpp"

#include "fuzz_bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ipu_exchange;
  FuzzBytes in(data, size);
  TileProgramSchedule schedule;

  const int rows = in.u8() % 4;
  std::uint32_t cycle = 0;
  for (int r = 0; r < rows; ++r) {
    ScheduledSenderRow row;
    for (auto& word : row.row) word = in.u32();
    row.payload_start = cycle + in.u8();
    row.payload_end = row.payload_start + 1 + in.u8();
    cycle = row.payload_end;
    schedule.insert_sender_row(row, cycle + in.u8());
  }

  const int events = in.u8() % 7;
  if (events > 0) {
    ScheduledReceiverWindow window;
    ReceiveRowTiming timing;
    for (int e = 0; e < events; ++e) {
      ReceiveEvent event;
      event.cycle = in.u16() % 1024;
      event.word = in.u32();
      event.kind = static_cast<ReceiveEventKind>(in.u8() % 7);
      window.events.push_back(event);
    }
    sort_by_cycle(window.events);
    timing.events = window.events;
    timing.source = window.events.front().cycle;
    window.source_start = window.events.front().cycle;
    window.source_end = window.events.back().cycle;
    window.payload_start = window.source_end;
    window.payload_end = window.payload_start + in.u8();
    window.horizon = window.payload_end + in.u8();
    timing.horizon = window.horizon;
    schedule.append_receiver_at(window, timing, 1 + in.u8());
  }
  schedule.raise_horizon(in.u16());

  const std::uint64_t tile = in.u16();
  std::vector<std::uint32_t> words(in.left() / 4);
  for (auto& word : words) word = in.u32();
  (void)diagnostic::validate_tile_program(tile, schedule, words);

  if (auto encoded = schedule.encoded()) {
    const std::vector<std::uint32_t> own = (*encoded)->flatten_words();
    (void)diagnostic::validate_tile_program(tile, schedule, own);
  }
  return 0;
}
