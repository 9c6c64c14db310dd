// The recipe cache: replays a phase's recorded decisions when the shape and the
// normalized programs still match, else selects widths afresh and records.
#include "exchange/reuse/exchange_schedule_cache.hpp"

#include <algorithm>
#include <string_view>

#include "exchange/finish_exchange_run.hpp"
#include "exchange/order/endpoint_lower_bound.hpp"
#include "exchange/reuse/normalized_rows.hpp"
#include "exchange/reuse/shape_hash.hpp"
#include "exchange/width_selection.hpp"
#include "lib/support/event.hpp"

namespace ipu_codegen::exchange::reuse {
namespace {

// Event target for this cache's info and debug messages.
constexpr std::string_view kTarget = "ipu_codegen::exchange::reuse";

}  // namespace

LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>> ExchangeScheduleCache::schedule_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  // Uses default_context(); behaviour is otherwise the same as the overload below.
  return schedule_problem(default_context(), tile_count, problem);
}

LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>> ExchangeScheduleCache::schedule_problem(
    const ExecutionContext& context, std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  // The snapshot rules for the tile count, without any phase to look at.
  ExchangeScheduleSnapshot bounds;
  // A snapshot holding only schema version 3 and the tile count reuses the snapshot rules for the
  // tile count, so an invalid count fails before the topology is built.
  bounds.schema_version = 3;
  bounds.tile_count = tile_count;
  if (auto valid = bounds.validate(); !valid) return std::unexpected(std::move(valid.error()));

  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600_prefix(tile_count);

  auto pending = pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Width selection chooses widths itself, so the capture must be Word32 throughout; any other
  // width rejects the whole problem as an invalid snapshot.
  if (std::ranges::any_of(*pending, [](const PendingTransfer& t) { return t.width != ExchangeItemWidth::Word32; }))
    return std::unexpected(
        ExchangeLoweringError::invalid_snapshot("width selection requires an ordinary-transfer capture"));

  auto selected = select(context, problem.phase, topology, std::move(*pending), tile_count);
  if (!selected) return std::unexpected(std::move(selected.error()));

  // The returned problem is rebuilt from the selected pending list, so it carries the chosen
  // widths. It must be built before incoming_bases is moved out below.
  ExchangeScheduleProblem scheduled = exchange::schedule_problem(problem.phase, selected->pending);
  auto phase = finish_exchange_run(tile_count, problem.phase, std::move(selected->configuration.incoming_bases),
                                   std::move(selected->optimized));
  if (!phase) return std::unexpected(std::move(phase.error()));
  return std::pair{std::move(scheduled), std::move(*phase)};
}

LoweringResult<ScheduledPending> ExchangeScheduleCache::select(ExchangePhaseId phase,
                                                               const ipu_exchange::Topology& topology,
                                                               std::vector<PendingTransfer> pending,
                                                               std::uint16_t tile_count) {
  // Uses default_context(); behaviour is otherwise the same as the overload below.
  return select(default_context(), phase, topology, std::move(pending), tile_count);
}

LoweringResult<ScheduledPending> ExchangeScheduleCache::select(const ExecutionContext& context, ExchangePhaseId phase,
                                                               const ipu_exchange::Topology& topology,
                                                               std::vector<PendingTransfer> pending,
                                                               std::uint16_t tile_count) {
  namespace event = ipu_exchange::event;
  const event::Route events(context.consumer);
  const std::uint64_t shape = pending_shape_hash(pending, tile_count);

  // Replay is tried only when this phase has a recipe whose shape hash matches and which holds
  // exactly one width per pending transfer.
  const auto found = recipes_.find(phase);
  if (found != recipes_.end() && found->second->shape_hash == shape &&
      found->second->widths.size() == pending.size()) {
    auto replayed = found->second->replay(topology, pending, tile_count);
    if (replayed) {
      // The lower bound is computed from the replayed list, whose widths may differ from the
      // caller's.
      const std::uint32_t bound = order::endpoint_work_lower_bound(replayed->pending, tile_count);
      event::info(kTarget, "reused exchange optimization after validating relocated rows",
                  event::field("phase", phase));
      // The horizon is copied out before the same braced list moves the schedule into the result.
      const std::uint32_t horizon = replayed->schedule.horizon;
      return ScheduledPending{
          std::move(replayed->pending), std::move(replayed->configuration),
          order::OptimizedSchedule{std::move(replayed->schedule), order::kReusedStrategy, 0, horizon, bound}};
    }
    // A replay that fails without an error value falls back silently; one that carries an error is
    // logged at debug. Either way, widths are then selected afresh below.
    if (replayed.error().error)
      event::debug(kTarget, "exchange choices require reoptimization after placement", event::field("phase", phase),
                   event::field("error", *replayed.error().error));
  }

  auto selected = select_transfer_widths(context, phase, topology, std::move(pending), tile_count);
  // A failed selection returns before anything is recorded, so an older recipe for the phase stays
  // in place.
  if (!selected) return selected;

  // If normalization fails, the selection is discarded and its error returned, even though
  // scheduling itself succeeded.
  auto rows = normalized_rows(selected->optimized.schedule.builder);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto recipe = std::make_shared<ScheduleRecipe>();
  recipe->widths.reserve(selected->pending.size());
  // One width per transfer, in pending order; this is the count that the replay check above
  // compares with the pending size.
  for (const PendingTransfer& transfer : selected->pending) recipe->widths.push_back(transfer.width);
  recipe->transfer_order = selected->optimized.schedule.order;
  recipe->rows = std::move(*rows);
  recipe->shape_hash = shape;
  // insert_or_assign replaces any older recipe. Storing it as shared_ptr<const> keeps pointers
  // already handed out by recipe() valid and unchanged.
  recipes_.insert_or_assign(phase, std::shared_ptr<const ScheduleRecipe>(std::move(recipe)));
  return selected;
}

std::shared_ptr<const ScheduleRecipe> ExchangeScheduleCache::recipe(ExchangePhaseId phase) const {
  const auto found = recipes_.find(phase);
  // A phase with no recorded recipe yields a null pointer.
  return found == recipes_.end() ? nullptr : found->second;
}

}  // namespace ipu_codegen::exchange::reuse
