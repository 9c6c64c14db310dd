// validate_tile_program: the schedule's values handed to the diagnostics.
#include "lib/program/tile_program_validation.hpp"

#include "diagnostic/tile_program_check.hpp"

namespace ipu_exchange::diagnostic {

// Forwards the schedule's horizon, receive events and sender rows to check_tile_program, which
// returns the decoded listing as a PlanProgramDiagnostic or the first violated rule.
ExchangeResult<PlanProgramDiagnostic> validate_tile_program(std::uint64_t tile, const TileProgramSchedule& schedule,
                                                            std::span<const std::uint32_t> words) {
  return check_tile_program(tile, schedule.horizon(), schedule.receive_events(), schedule.senders(), words);
}

ExchangeResult<void> verify_tile_program(std::uint64_t tile, const TileProgramSchedule& schedule,
                                         std::span<const std::uint32_t> words, TileProgramCheckScratch& scratch) {
  // Overload resolution picks the plain-value verify_tile_program; the caller's scratch is reused
  // across calls instead of allocating per program.
  return verify_tile_program(tile, schedule.horizon(), schedule.receive_events(), schedule.senders(), words, scratch);
}

}  // namespace ipu_exchange::diagnostic
