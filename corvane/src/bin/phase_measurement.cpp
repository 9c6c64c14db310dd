// Phase measurement. The scheduling pipeline is not wired in yet, so a
// selected phase is accepted without runs and prints nothing.
#include "bin/phase_measurement.hpp"

namespace corvane {

CommandResult<void> measure_phase(std::uint16_t, const ipu_codegen::exchange::ExchangeScheduleProblem&,
                                  const Arguments&, std::FILE*) {
  return {};
}

}  // namespace corvane
