// PendingTransfer: the scheduler's own record of one transfer of a phase,
// checked against the tile count and the fabric's rules, with the memory
// elements its source buffers touch and, for a paired 64-bit transfer, the
// partner tile that transmits with the source.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "exchange/support/fault_location.hpp"
#include "exchange/support/lowering_error.hpp"
#include "exchange/model/memory_element.hpp"
#include "exchange/snapshot/snapshot.hpp"

namespace ipu_codegen::exchange {

struct PendingTransfer {
  // (tile, byte address) per destination, in snapshot order; never empty; no tile twice.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
  // One source buffer per Repeat iteration; never empty.
  std::vector<std::uint32_t> source_addresses;
  // Every element touched by a source buffer; sorted, no duplicates.
  std::vector<ExchangeMemoryElement> source_elements;
  // The tile transmitting with the source; present exactly for Paired64.
  std::optional<std::uint16_t> paired;
  std::uint32_t words = 0;
  std::uint16_t source = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  // Exchange items moved, one per cycle on a port: words, or words / 2 for
  // an even Paired64 payload.
  std::uint32_t item_count() const {
    const auto w = static_cast<std::uint32_t>(width);
    if (words == 0) return 0;
    return (words & w) == 0 ? words >> w : words;
  }

  // The tiles the transfer occupies: source, partner, then each destination.
  // A tile may occur twice (a multicast destination on the source tile).
  std::vector<std::uint16_t> tiles() const;
  template <class F>
  void for_each_tile(F&& f) const {
    f(source);
    if (paired) f(*paired);
    for (const auto& d : destinations) f(d.first);
  }

  void refresh_source_elements();

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

// Checks and converts every transfer of `problem`, in list order; the first
// failure is returned.
LoweringResult<std::vector<PendingTransfer>> pending_from_problem(const ExchangeScheduleProblem& problem,
                                                                  std::uint16_t tile_count);

// The checks of pending_from_problem without the conversion: the same first
// failure, nothing kept. On a failure, `where` (when given) receives the
// transfer and the tile the fault names.
LoweringResult<void> check_problem(const ExchangeScheduleProblem& problem, std::uint16_t tile_count,
                                   FaultLocation* where = nullptr);

// Where `error`, returned by scheduling `problem`, lies, as far as it names
// one transfer: the transfer the checks refuse, or for a refused paired
// receiver set or an unencodable address the first transfer that has it.
// Empty when nothing points at one transfer. Only for the error path: it
// runs the checks again.
FaultLocation locate_fault(const ExchangeScheduleProblem& problem, std::uint16_t tile_count,
                           const ExchangeLoweringError& error);

// The snapshot problem whose transfers are `pending` in list order.
ExchangeScheduleProblem schedule_problem(ExchangePhaseId phase, const std::vector<PendingTransfer>& pending);

}  // namespace ipu_codegen::exchange
