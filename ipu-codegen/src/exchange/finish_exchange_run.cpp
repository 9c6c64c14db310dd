// Turns the chosen schedule into the phase result: the builder's final programs,
// idle programs for inactive tiles, and the scheduler's bookkeeping moved in.
#include "exchange/finish_exchange_run.hpp"

#include <utility>

#include <fmt/format.h>

namespace ipu_codegen::exchange {

LoweringResult<PhysicalExchangePhase> finish_exchange_run(std::uint16_t tile_count, ExchangePhaseId phase,
                                                          std::vector<std::uint32_t> incoming_bases,
                                                          order::OptimizedSchedule optimized) {
  // finish() encodes each tile's program; on failure its error is wrapped as an Exchange error and
  // no partial phase is returned.
  auto finished = optimized.schedule.builder.finish();
  if (!finished) return std::unexpected(ExchangeLoweringError(finished.error()));
  ipu_exchange::PhasePrograms& programs = *finished;
  // The encoded rows must end on the cycle the scheduler computed, for example 412 against 412;
  // any difference means the builder and the schedule disagree, so the phase is rejected.
  if (programs.event_cycles != optimized.schedule.horizon)
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} row horizon {} differs from scheduled horizon {}", phase, programs.event_cycles,
                    optimized.schedule.horizon)));

  PhysicalExchangePhase result;
  result.active.reserve(programs.programs.size());
  result.programs.reserve(programs.programs.size());
  // Keeps active and programs parallel, one entry per tile: a tile without a program is marked
  // inactive and still gets the one-word idle program, so indexes line up.
  for (auto& program : programs.programs) {
    result.active.push_back(program.has_value());
    if (program)
      result.programs.push_back(std::move(*program));
    else
      result.programs.push_back({kIdleProgramWord});
  }
  result.incoming_bases = std::move(incoming_bases);
  result.tile_horizons = std::move(programs.horizons);
  result.activities.reserve(optimized.schedule.activities.size());
  // Each tile's activity list is rebuilt as the result's own container from its elements.
  for (const auto& list : optimized.schedule.activities) result.activities.emplace_back(list.begin(), list.end());
  result.repeat_patches.resize(tile_count);
  result.phase = phase;
  result.horizon = optimized.schedule.horizon;
  result.neighborhood_improvements = optimized.neighborhood_improvements;
  result.initial_horizon = optimized.initial_horizon;
  result.endpoint_lower_bound = optimized.endpoint_lower_bound;
  // reused is true only when the chosen strategy equals kReusedStrategy.
  result.reused = optimized.strategy == order::kReusedStrategy;
  result.incremental_validation = optimized.schedule.incremental_validation;
  result.strategy = optimized.strategy;
  result.order = std::move(optimized.schedule.order);
  return result;
}

}  // namespace ipu_codegen::exchange
