// The greedy list scheduler: the choice of ready queue entries (full keys,
// or packed ones for phases with and without a multicast) and the retry
// with incremental alignment validation.
#include "exchange/greedy/greedy_scheduler.hpp"

#include <chrono>
#include <optional>

#include "exchange/greedy/greedy_loop.hpp"
#include "exchange/support/speculation.hpp"
#include "lib/support/event.hpp"

namespace ipu_codegen::exchange {

namespace {

// The event target under which both retry events are logged.
constexpr std::string_view kTarget = "ipu_codegen::exchange";

}  // namespace

// Builds a fresh schedule over the problem's tile count and table and runs the loop once. Only on
// success does it record the horizon and the validation mode. A loop error is returned unchanged
// and the partial schedule is dropped.
LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(const ipu_exchange::Topology& topology,
                                                                      const SchedulingProblem& problem,
                                                                      std::span<const std::uint32_t> incoming_bases,
                                                                      std::span<const std::uint64_t> receiver_counts,
                                                                      bool incremental_validation,
                                                                      GreedyQueue queue, std::stop_token stop) {
  MaterializedSchedule schedule(problem.tile_count, problem.table);
  // Fitting lets the problem choose the packed entries it admits; General always keeps full keys.
  const ReadyKeys keys = queue == GreedyQueue::Fitting ? fitting_ready_keys(problem) : ReadyKeys::Full;
  // A requested stop ends the loop without an error, so a stopped run still gets a horizon from
  // whatever it placed.
  if (auto ran = run_greedy_loop(keys, topology, problem, schedule, incoming_bases, receiver_counts,
                                 incremental_validation, std::move(stop));
      !ran)
    return std::unexpected(ran.error());
  // The horizon is read only after the loop, when every placement's events are in the builder.
  schedule.horizon = schedule.builder.event_cycles();
  schedule.incremental_validation = incremental_validation;
  return schedule;
}

namespace {

using ValidatedRun = Speculation<LoweringResult<MaterializedSchedule>>;

// Counts destinations over all transfers, not transfers. For example, three transfers with 1, 2
// and 4 destinations give 7.
std::size_t destination_count(const SchedulingProblem& problem) {
  std::size_t destinations = 0;
  for (const PendingTransfer& transfer : problem.transfers) destinations += transfer.destinations.size();
  return destinations;
}

// The first run stands (nullopt) when its trial passed; a failure on
// alignment takes the run with validation, from `validated` when it ran ahead.
LoweringResult<std::optional<MaterializedSchedule>> settle_trial(const ipu_exchange::Topology& topology,
                                                                 const SchedulingProblem& problem,
                                                                 std::span<const std::uint32_t> incoming_bases,
                                                                 std::span<const std::uint64_t> receiver_counts,
                                                                 const ipu_exchange::ExchangeResult<void>& trial,
                                                                 ValidatedRun* validated,
                                                                 std::move_only_function<void()>* while_waiting) {
  // A passed trial leaves the first run in place; the caller keeps it.
  if (trial) return std::nullopt;
  // Only the alignment rule earns a retry. Any other trial error is wrapped and returned at once,
  // with no events logged.
  if (!trial.error().is_schedule(ipu_exchange::ScheduleRule::SendpicpInstructionAlignment))
    return std::unexpected(ExchangeLoweringError(trial.error()));

  // Deferred validation placed a send whose encoding cannot be aligned;
  // placing every transfer with its encoding checked avoids such offsets.
  const std::uint64_t transfers = problem.transfers.size();
  namespace event = ipu_exchange::event;
  event::info(kTarget, "retrying exchange schedule with incremental instruction-alignment validation",
              event::field("transfers", transfers));
  // The timing covers the caller's side work, the wait for the validated run or its synchronous
  // rerun.
  const auto started = std::chrono::steady_clock::now();
  // The caller's side work runs only while a run-ahead is still going beside this thread and the
  // callback is non-empty. Otherwise the take below returns without waiting or runs inline.
  if (validated && validated->beside() && !validated->done() && while_waiting && *while_waiting) (*while_waiting)();
  // Without a speculation the validated run is repeated here, synchronously, with the default
  // Fitting queue and no stop token.
  auto retried = validated ? validated->take()
                           : materialize_greedy_schedule_impl(topology, problem, incoming_bases, receiver_counts, true);
  const std::uint64_t elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  const bool success = retried.has_value();
  event::info(kTarget, "finished incremental instruction-alignment validation", event::field("transfers", transfers),
              event::field("elapsed_ms", elapsed_ms), event::field("success", success));
  // A failed validated run is final: there is no third attempt.
  if (!retried) return std::unexpected(std::move(retried.error()));
  return std::move(*retried);
}

}  // namespace

// The validated run starts before the unvalidated one so the two can overlap. It is consulted only
// if the first run's trial fails on alignment.
LoweringResult<MaterializedSchedule> materialize_greedy_schedule(const ExecutionContext& context,
                                                                 const ipu_exchange::Topology& topology,
                                                                 const SchedulingProblem& problem,
                                                                 std::span<const std::uint32_t> incoming_bases,
                                                                 std::span<const std::uint64_t> receiver_counts,
                                                                 std::move_only_function<void()> while_waiting) {
  const ipu_exchange::event::Route events(context.consumer);
  std::optional<ValidatedRun> validated;
  // The lambda captures the arguments by reference. `validated` is a local of this call, so it
  // ends before they do.
  if (greedy_runs_ahead(problem, context.tuning.run_ahead_destinations))
    validated.emplace(context, [&](std::stop_token stop) {
      return materialize_greedy_schedule_impl(topology, problem, incoming_bases, receiver_counts, true,
                                              GreedyQueue::Fitting, std::move(stop));
    });

  // An error from the first run returns straight away; the validated run's result is never taken.
  auto schedule = materialize_greedy_schedule_impl(topology, problem, incoming_bases, receiver_counts, false);
  if (!schedule) return schedule;
  // verify() is the trial encoding of every program of the first run.
  auto settled = settle_trial(topology, problem, incoming_bases, receiver_counts, schedule->builder.verify(),
                              validated ? &*validated : nullptr, &while_waiting);
  if (!settled) return std::unexpected(std::move(settled.error()));
  // A non-empty settlement replaces the first run with the validated one.
  if (*settled) return std::move(**settled);
  return schedule;
}

LoweringResult<MaterializedSchedule> materialize_greedy_schedule(const ipu_exchange::Topology& topology,
                                                                 const SchedulingProblem& problem,
                                                                 std::span<const std::uint32_t> incoming_bases,
                                                                 std::span<const std::uint64_t> receiver_counts,
                                                                 std::size_t run_ahead_from,
                                                                 std::move_only_function<void()> while_waiting) {
  // The default context with only the run-ahead threshold replaced.
  ExecutionContext context = default_context();
  context.tuning.run_ahead_destinations = run_ahead_from;
  return materialize_greedy_schedule(context, topology, problem, incoming_bases, receiver_counts,
                                     std::move(while_waiting));
}

bool greedy_runs_ahead(const SchedulingProblem& problem, std::size_t run_ahead_from) {
  // With a threshold of 7, the 7-destination example above runs ahead; a threshold of 0 makes
  // every problem run ahead.
  return destination_count(problem) >= run_ahead_from;
}

LoweringResult<std::optional<MaterializedSchedule>> settle_greedy_trial(
    const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receiver_counts,
    const ipu_exchange::ExchangeResult<void>& trial) {
  // With no speculation and no callback, an alignment failure always reruns synchronously here.
  return settle_trial(topology, problem, incoming_bases, receiver_counts, trial, nullptr, nullptr);
}

}  // namespace ipu_codegen::exchange
