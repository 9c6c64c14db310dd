// validate_tile_program: the check of an encoded tile program against its
// TileProgramSchedule. A thin adapter in the tile-program layer: it reads the
// schedule's horizon, receive events and sender rows and hands those plain
// values to diagnostic::check_tile_program, so the diagnostics never see the
// schedule's encoder cache.
//
// Example: the receiver program [0x641c0000, 0x64000640, 0x60000000 + (50 << 19),
// 0x40a00005, 0x43a00000] performs the Source at 113, the Teardown at 114 and
// the Pointer at 165 and ends at 171, so it passes for a schedule holding
// those three events with horizon 171; the same program with the pointer's
// delay field 51 fails with "encoded incoming-control mismatch".
#pragma once

#include <cstdint>
#include <span>

#include "diagnostic/plan_program.hpp"
#include "diagnostic/tile_program_check.hpp"
#include "lib/program/tile_program_schedule.hpp"
#include "lib/support/exchange_error.hpp"

namespace ipu_exchange::diagnostic {

ExchangeResult<PlanProgramDiagnostic> validate_tile_program(std::uint64_t tile, const TileProgramSchedule& schedule,
                                                            std::span<const std::uint32_t> words);

// The same check without the decoded listing, in reused storage.
ExchangeResult<void> verify_tile_program(std::uint64_t tile, const TileProgramSchedule& schedule,
                                         std::span<const std::uint32_t> words, TileProgramCheckScratch& scratch);

}  // namespace ipu_exchange::diagnostic
