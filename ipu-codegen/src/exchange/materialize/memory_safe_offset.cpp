// The delay that keeps a placement's sends and receives off memory elements
// that placed transfers receive into or send from at the same time.
#include "exchange/materialize/memory_safe_offset.hpp"

#include <algorithm>
#include <optional>

#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {

namespace {

// Half-open intervals overlap only when each starts before the other ends, so [2, 5) and [5, 8) do
// not conflict.
bool overlaps(const MemoryAccess& a, std::uint32_t start, std::uint32_t end) {
  return a.start < end && start < a.end;
}

bool shares_source_element(const MemoryAccess& a, std::span<const ExchangeMemoryElement> source_elements) {
  // A single source element takes a linear find; otherwise binary_search relies on
  // `source_elements` being sorted ascending, as the candidate's contract requires.
  if (source_elements.size() == 1) {
    const ExchangeMemoryElement only = source_elements.front();
    return std::find(a.elements.begin(), a.elements.end(), only) != a.elements.end();
  }
  return std::any_of(a.elements.begin(), a.elements.end(), [&](const ExchangeMemoryElement& e) {
    return std::binary_search(source_elements.begin(), source_elements.end(), e);
  });
}

// Calls `visit` for every access of `list` that may still run at `start`:
// from the back, up to the first entry whose reach ends by `start`.
template <class F>
void for_accesses_running_at(std::span<const MemoryAccess> list, std::span<const std::uint32_t> reach,
                             std::uint32_t start, F&& visit) {
  // A list without a matching reach list (grown other than by `record_send`/`record_receive`)
  // cannot be cut short, so every access is visited.
  if (reach.size() != list.size()) {
    for (const MemoryAccess& a : list) visit(a);
    return;
  }
  // Walks from the newest access back. Reach is a running maximum of ends, so once reach[k] <=
  // start, no earlier access can still run at `start` either.
  for (std::size_t k = list.size(); k-- > 0;) {
    if (reach[k] <= start) return;
    visit(list[k]);
  }
}

const TileMemorySchedule& tile_schedule(std::span<const TileMemorySchedule> tile_memory, std::uint16_t tile) {
  // An out-of-range tile index is an internal fault, not a lowering error.
  if (tile >= tile_memory.size()) ipu_exchange::fatal_internal_error("memory schedule tile");
  return tile_memory[tile];
}

}  // namespace

LoweringResult<std::uint32_t> memory_safe_transfer_offset(std::uint32_t candidate,
                                                          const CandidateMemoryAccess& access,
                                                          std::span<const TileMemorySchedule> tile_memory,
                                                          MemoryConflict* conflict) {
  // Overlap implies the conflicting access ends after the interval starts,
  // so every delay found here is positive.
  std::optional<std::uint32_t> delay;
  const auto note = [&delay, conflict](std::uint32_t access_end, std::uint32_t interval_start, std::uint16_t tile,
                                       bool on_source) {
    // The push needed to start after the conflicting access: access ending at 40 against an
    // interval starting at 30 gives 10.
    const std::uint32_t d = access_end > interval_start ? access_end - interval_start : 0;
    // Only the largest delay is kept, and `conflict` describes the access that produced it.
    if (!delay || d > *delay) {
      delay = d;
      if (conflict) *conflict = MemoryConflict{tile, access_end, on_source};
    }
  };

  // With no source elements the send reads nothing, so the source tile cannot conflict.
  if (!access.source_elements.empty()) {
    const TileMemorySchedule& source = tile_schedule(tile_memory, access.source);
    for_accesses_running_at(source.receives, source.receive_reach, access.sender_start, [&](const MemoryAccess& a) {
      if (overlaps(a, access.sender_start, access.sender_end) && shares_source_element(a, access.source_elements))
        note(a.end, access.sender_start, access.source, true);
    });
  }

  const std::size_t receivers =
      std::min({access.destinations.size(), access.receiver_starts.size(), access.receiver_ends.size()});
  for (std::size_t k = 0; k < receivers; ++k) {
    const auto [tile, address] = access.destinations[k];
    const std::uint32_t start = access.receiver_starts[k];
    const std::uint32_t end = access.receiver_ends[k];
    const auto span = span_element_range(address, access.words);
    // A destination whose span has no element range is skipped.
    if (!span) continue;
    const TileMemorySchedule& destination = tile_schedule(tile_memory, tile);
    // On each destination tile, a placed send that reads an element of the receive span during the
    // receive conflicts.
    for_accesses_running_at(destination.sends, destination.send_reach, start, [&](const MemoryAccess& a) {
      if (!overlaps(a, start, end)) return;
      if (std::any_of(a.elements.begin(), a.elements.end(),
                      [&](const ExchangeMemoryElement& e) { return span->contains(e); }))
        note(a.end, start, tile, false);
    });
  }

  if (!delay) return candidate;
  // Widened to 64 bits so that, for example, 0xFFFFFFF0 plus a delay of 0x20 is reported as
  // overflow instead of wrapping.
  const std::uint64_t delayed = std::uint64_t{candidate} + *delay;
  if (delayed > 0xFFFFFFFFull) return std::unexpected(ExchangeLoweringError::overflow());
  return static_cast<std::uint32_t>(delayed);
}

}  // namespace ipu_codegen::exchange
