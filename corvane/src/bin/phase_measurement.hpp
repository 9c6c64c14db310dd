// The measurement of one selected phase: scheduling runs, their checks, the
// optional tile dump and the phase's report line, all printed to `out`.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bin/arguments.hpp"
#include "bin/command_error.hpp"
#include "exchange/snapshot/snapshot.hpp"

namespace corvane {

CommandResult<void> measure_phase(std::uint16_t tile_count, const ipu_codegen::exchange::ExchangeScheduleProblem& phase,
                                  const Arguments& args, std::FILE* out);

}  // namespace corvane
