// ExchangeScheduleCache: the width-selecting scheduling path with memory.
// Scheduling a phase afresh runs the full width selection (two complete
// optimizations) and records its decisions as a recipe under the phase
// identifier; a later request for the same phase with the same shape replays
// the recipe instead, and falls back to the full selection (recording a new
// recipe) whenever the replay does not reproduce the recorded programs.
//
// Example: scheduling phase 7 twice gives reused = false, then reused = true;
// scheduling it again with its buffers moved by 0x4000 still replays when
// the programs only differ in their address fields.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "exchange/support/lowering_error.hpp"
#include "exchange/model/pending_transfer.hpp"
#include "exchange/phase_scheduling.hpp"
#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/reuse/schedule_recipe.hpp"
#include "exchange/snapshot/snapshot.hpp"
#include "exchange/support/execution_context.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange::reuse {

class ExchangeScheduleCache {
public:
  // Schedules `problem` on the first `tile_count` tiles of the C600
  // numbering with width selection. Returns the scheduled problem (the
  // input's transfers with their chosen widths, paired ones in their paired
  // form, in the positions the phase result uses) and the phase result.
  // Only ordinary 32-bit captures are accepted: a Paired64 transfer is
  // InvalidSnapshot "width selection requires an ordinary-transfer capture".
  LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>> schedule_problem(
      const ExecutionContext& context, std::uint16_t tile_count, const ExchangeScheduleProblem& problem);
  LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>> schedule_problem(
      std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

  // The chosen schedule of `pending`: a replay of the phase's recipe when it
  // fits and reproduces the recorded programs, else a full width selection
  // whose decisions replace the recipe. Only errors of the full selection
  // are returned; a failed selection leaves the recorded recipe in place.
  LoweringResult<ScheduledPending> select(const ExecutionContext& context, ExchangePhaseId phase,
                                          const ipu_exchange::Topology& topology,
                                          std::vector<PendingTransfer> pending, std::uint16_t tile_count);
  LoweringResult<ScheduledPending> select(ExchangePhaseId phase, const ipu_exchange::Topology& topology,
                                          std::vector<PendingTransfer> pending, std::uint16_t tile_count);

  // The recipe recorded for `phase`, or null.
  std::shared_ptr<const ScheduleRecipe> recipe(ExchangePhaseId phase) const;
  std::size_t size() const { return recipes_.size(); }
  bool empty() const { return recipes_.empty(); }
  // Forgets every recipe; recipes handed out stay valid.
  void clear() { recipes_.clear(); }

private:
  std::map<ExchangePhaseId, std::shared_ptr<const ScheduleRecipe>> recipes_;
};

}  // namespace ipu_codegen::exchange::reuse
