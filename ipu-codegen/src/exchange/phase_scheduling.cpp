// The scheduling pipeline of one phase: topology, pending transfers, receive
// configuration, greedy schedule, improvement search and the phase result.
#include "exchange/phase_scheduling.hpp"

#include <utility>

#include <fmt/format.h>

#include "exchange/finish_exchange_run.hpp"
#include "exchange/greedy/greedy_scheduler.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "exchange/support/speculation.hpp"

namespace ipu_codegen::exchange {

// Runs the whole pipeline with default_context(); results and errors are exactly those of the
// context-taking overload below.
LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(std::uint16_t tile_count,
                                                                const ExchangeScheduleProblem& problem) {
  return schedule_exchange_problem(default_context(), tile_count, problem);
}

LoweringResult<PreparedPhase> prepare_phase(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                            const PendingAdjustment& adjust) {
  // The tile count is checked first, so an impossible count fails as an invalid snapshot before
  // any topology is built or any transfer is converted.
  if (tile_count == 0 || tile_count > ipu_exchange::Topology::kC600TileCount)
    return std::unexpected(
        ExchangeLoweringError::invalid_snapshot(fmt::format("tile count {} is outside the C600 topology", tile_count)));
  ipu_exchange::Topology topology = ipu_exchange::Topology::c600_prefix(tile_count);
  auto pending = pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // The default adjustment is an empty std::function and is skipped. A set one edits the pending
  // list in place before the receive configuration is computed, so the configuration reflects its
  // changes; its error ends preparation.
  if (adjust) {
    if (auto adjusted = adjust(topology, *pending); !adjusted) return std::unexpected(std::move(adjusted.error()));
  }
  // The configuration is derived from the final pending list; its incoming_bases and
  // receiver_counts are what the optimizer and finishing steps consume.
  auto configuration = receive_configuration(*pending, tile_count);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  return PreparedPhase{std::move(topology), std::move(*pending), std::move(*configuration)};
}

LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(const ExecutionContext& context,
                                                                std::uint16_t tile_count,
                                                                const ExchangeScheduleProblem& problem) {
  // Built from context.consumer and kept alive until return, so it spans preparation, optimization
  // and finishing.
  const ipu_exchange::event::Route events(context.consumer);
  // Production scheduling prepares without an adjustment.
  auto prepared = prepare_phase(tile_count, problem);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The spans passed here point into `prepared`, which stays alive until after finishing.
  auto optimized =
      optimize_pending_schedule(context, prepared->topology, prepared->pending, prepared->configuration.incoming_bases,
                                prepared->configuration.receiver_counts, tile_count);
  if (!optimized) return std::unexpected(std::move(optimized.error()));
  // incoming_bases is moved out only now that optimization has finished with it; moving it earlier
  // would leave the optimizer an emptied vector.
  return finish_exchange_run(tile_count, problem.phase, std::move(prepared->configuration.incoming_bases),
                             std::move(*optimized));
}

LoweringResult<order::OptimizedSchedule> optimize_pending_schedule(const ipu_exchange::Topology& topology,
                                                                   std::span<const PendingTransfer> pending,
                                                                   std::span<const std::uint32_t> incoming_bases,
                                                                   std::span<const std::uint64_t> receiver_counts,
                                                                   std::uint16_t tile_count) {
  return optimize_pending_schedule(default_context(), topology, pending, incoming_bases, receiver_counts,
                                   tile_count);
}

LoweringResult<order::OptimizedSchedule> optimize_pending_schedule(const ExecutionContext& context,
                                                                   const ipu_exchange::Topology& topology,
                                                                   std::span<const PendingTransfer> pending,
                                                                   std::span<const std::uint32_t> incoming_bases,
                                                                   std::span<const std::uint64_t> receiver_counts,
                                                                   std::uint16_t tile_count) {
  const ipu_exchange::event::Route events(context.consumer);
  // The problem views `pending`, so the caller's list must outlive this call; the repair index
  // must later be built from this problem's own table.
  const SchedulingProblem problem(pending, tile_count);
  // Two paths, chosen by greedy_runs_ahead with the tuning's destination threshold. In the
  // run-ahead path the callback builds the repair index while waiting, and the index is handed on
  // as an optional that stays empty if the callback never runs.
  if (greedy_runs_ahead(problem, context.tuning.run_ahead_destinations)) {
    // The validated run ahead has the spare worker; a wait for it is spent
    // on the repairs' index.
    std::optional<order::RepairIndex> index;
    // The lambda captures `index` by reference, so it is only valid during this call.
    auto greedy = materialize_greedy_schedule(context, topology, problem, incoming_bases, receiver_counts,
                                              [&] { index.emplace(problem.table); });
    if (!greedy) return std::unexpected(greedy.error());
    return order::improve_pending_schedule(context, topology, problem, incoming_bases, receiver_counts, std::move(*greedy),
                                           std::move(index));
  }
  // The repairs' index depends on the transfers alone, so a spare worker
  // builds it during the greedy run; else the first repair that needs it
  // does. The greedy schedule's trial encoding runs beside the first repair.
  Speculation<order::RepairIndex> index(
      context, [&](std::stop_token) { return order::RepairIndex(problem.table); },
      context.worth_splitting(problem.transfers.size()));
  // Here the greedy schedule is materialized with its trial encoding left unsettled; settling is
  // deferred into the callback that improve_untried_schedule runs beside the first repair.
  auto greedy = materialize_greedy_schedule_impl(topology, problem, incoming_bases, receiver_counts, false);
  if (!greedy) return std::unexpected(greedy.error());
  std::optional<order::RepairIndex> built;
  // Only a speculation that actually ran beside the greedy run hands over its index; otherwise
  // `built` stays empty and the first repair that needs an index builds it.
  if (index.beside()) built = index.take();
  return order::improve_untried_schedule(
      context, topology, problem, incoming_bases, receiver_counts, std::move(*greedy),
      [&](const MaterializedSchedule& first) {
        // The trial is settled from the verification of the first schedule's builder, with the
        // same topology, problem and configuration as the greedy run.
        return settle_greedy_trial(topology, problem, incoming_bases, receiver_counts, first.builder.verify());
      },
      std::move(built));
}

LoweringResult<ScheduledPending> optimize_owned_pending(const ipu_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> pending,
                                                        std::uint16_t tile_count) {
  return optimize_owned_pending(default_context(), topology, std::move(pending), tile_count);
}

LoweringResult<ScheduledPending> optimize_owned_pending(const ExecutionContext& context,
                                                        const ipu_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> pending,
                                                        std::uint16_t tile_count) {
  const ipu_exchange::event::Route events(context.consumer);
  // The configuration is computed from the owned list, and the optimizer then reads that list
  // through spans.
  auto configuration = receive_configuration(pending, tile_count);
  if (!configuration) return std::unexpected(configuration.error());
  auto optimized = optimize_pending_schedule(context, topology, pending, configuration->incoming_bases,
                                             configuration->receiver_counts, tile_count);
  if (!optimized) return std::unexpected(optimized.error());
  // `pending` is moved into the result only after optimization, because the optimizer's spans
  // pointed into it; on any earlier return the list is simply dropped.
  return ScheduledPending{std::move(pending), std::move(*configuration), std::move(*optimized)};
}

}  // namespace ipu_codegen::exchange
