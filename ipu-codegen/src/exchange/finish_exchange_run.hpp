// The last step of scheduling a phase: the program builder of the chosen
// schedule encodes every tile's program, the result checks that the encoded
// horizon is the one the scheduler computed, gives idle tiles the one-word
// Return program and takes over the schedule's per-tile activity lists.
#pragma once

#include <cstdint>
#include <vector>

#include "exchange/support/lowering_error.hpp"
#include "exchange/order/improvement_search.hpp"
#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/snapshot/snapshot.hpp"

namespace ipu_codegen::exchange {

// Exchange with the builder's error when a program cannot be finished;
// Invariant "phase {} row horizon {} differs from scheduled horizon {}" when
// the programs end elsewhere than the schedule says. The per-tile lists are
// moved, not copied.
LoweringResult<PhysicalExchangePhase> finish_exchange_run(std::uint16_t tile_count, ExchangePhaseId phase,
                                                          std::vector<std::uint32_t> incoming_bases,
                                                          order::OptimizedSchedule optimized);

}  // namespace ipu_codegen::exchange
