// A builder's finished programs with their address fields cleared.
#include "exchange/reuse/normalized_rows.hpp"

#include <span>

#include "exchange/model/physical_exchange_phase.hpp"
#include "lib/fabric/row_timing.hpp"

namespace ipu_codegen::exchange::reuse {

LoweringResult<std::vector<std::vector<std::uint32_t>>> normalized_rows(
    const ipu_exchange::PhaseProgramBuilder& builder) {
  // finish() can fail; its error is rewrapped as an ExchangeLoweringError so callers see the same
  // error type as the rest of the lowering.
  auto programs = builder.finish();
  if (!programs) return std::unexpected(ExchangeLoweringError(programs.error()));
  static constexpr std::uint32_t kIdleProgram[] = {kIdleProgramWord};
  std::vector<std::vector<std::uint32_t>> rows;
  rows.reserve(programs->programs.size());
  for (const auto& program : programs->programs) {
    // A tile with no program is normalized as the one-word idle program, so every tile yields
    // exactly one row and the rows keep the tile order of the finished programs.
    const std::span<const std::uint32_t> words = program ? std::span<const std::uint32_t>(*program) : kIdleProgram;
    rows.push_back(ipu_exchange::normalized_exchange_address_words(words));
  }
  return rows;
}

}  // namespace ipu_codegen::exchange::reuse
