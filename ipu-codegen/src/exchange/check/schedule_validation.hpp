// The independent checker of a finished phase. It decodes every tile program
// again and proves that the result belongs to the problem: one entry per
// tile in every per-tile table, programs that agree with the recorded
// horizons, every transfer sent once, received once per destination and,
// when paired, lent its partner's transmit path once, and no tile with
// overlapping bus use or a send and a receive touching one SRAM element at
// the same time. The first violation is reported; nothing is repaired.
#pragma once

#include <cstdint>

#include "exchange/support/lowering_error.hpp"
#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/snapshot/snapshot.hpp"

namespace ipu_codegen::exchange {

// Success, Invariant with the text of the first violated rule, or Exchange
// with an error of program decoding or of a partner lookup.
LoweringResult<void> validate_exchange_schedule(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                                const PhysicalExchangePhase& phase);

}  // namespace ipu_codegen::exchange
