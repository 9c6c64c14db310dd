// The encoded programs of a schedule with every address field cleared: two
// schedules that differ only by where their buffers lie give equal rows, so
// a replayed schedule can be compared with the one it was recorded from.
#pragma once

#include <cstdint>
#include <vector>

#include "exchange/support/lowering_error.hpp"
#include "lib/builder/phase_program_builder.hpp"

namespace ipu_codegen::exchange::reuse {

// One normalized program per tile; a tile without a program gets the idle
// one-word Return program. A builder that cannot finish is Exchange.
LoweringResult<std::vector<std::vector<std::uint32_t>>> normalized_rows(
    const ipu_exchange::PhaseProgramBuilder& builder);

}  // namespace ipu_codegen::exchange::reuse
