// The greedy list scheduler: the first complete schedule of a phase. It
// walks the hazard graph with a priority queue of ready transfers (earliest
// ready cycle first, then the busiest endpoints) and places each chosen
// transfer at the earliest cycle the fabric and the memory hazards allow.
// Keys are refreshed lazily at the head only; the initially ready transfers
// that share all their tiles wait behind one queue entry per tile set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>

#include "exchange/support/execution_context.hpp"
#include "exchange/support/lowering_error.hpp"
#include "exchange/materialize/materialized_schedule.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {

// The queue of a greedy run. The keys after the remaining work never change,
// and `Fitting` packs them into one rank per transfer (without a multicast
// the work is fixed too and joins the rank); `General` keeps every key in
// full and serves every phase. Both place alike: the choice exists so that
// one can be held against the other.
enum class GreedyQueue { Fitting, General };

// One greedy run; the schedule's horizon is set. With
// `incremental_validation` every placement is encoded and checked as it is
// found instead of only when the programs are finished. A requested `stop`
// ends the run early, the schedule partial.
LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(const ipu_exchange::Topology& topology,
                                                                      const SchedulingProblem& problem,
                                                                      std::span<const std::uint32_t> incoming_bases,
                                                                      std::span<const std::uint64_t> receiver_counts,
                                                                      bool incremental_validation,
                                                                      GreedyQueue queue = GreedyQueue::Fitting,
                                                                      std::stop_token stop = {});

// A greedy run checked by a trial encoding of every program. When, and only
// when, the trial fails on "SENDPICP instruction alignment", the run is
// repeated once with incremental validation and that schedule is kept
// without a second trial; two INFO events of target ipu_codegen::exchange
// announce and conclude the retry.
//
// Phases with many receives often fail their trial (each receive is a
// chance of an unalignable send), and the run with validation is then the
// dearer one: from `run_ahead_from` destinations on it may start beside the
// first run (see Speculation) and is dropped when the trial passes.
// When the trial fails while that run is still going, `while_waiting` is
// called before the wait for it: work of the caller's own that does not
// depend on the schedule.
inline constexpr std::size_t kValidatedRunAheadDestinations = kDefaultConcurrencyTuning.run_ahead_destinations;

LoweringResult<MaterializedSchedule> materialize_greedy_schedule(
    const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receiver_counts,
    std::size_t run_ahead_from = kValidatedRunAheadDestinations,
    std::move_only_function<void()> while_waiting = {});
// The same with the workers, consumer and thresholds of `context`.
LoweringResult<MaterializedSchedule> materialize_greedy_schedule(
    const ExecutionContext& context, const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receiver_counts,
    std::move_only_function<void()> while_waiting = {});

// Whether materialize_greedy_schedule runs the validated run ahead for
// `problem`: then it wants the spare worker for it.
bool greedy_runs_ahead(const SchedulingProblem& problem,
                       std::size_t run_ahead_from = kValidatedRunAheadDestinations);

// The part of materialize_greedy_schedule that follows the first run's
// trial encoding, for a caller that runs the trial itself: nullopt when
// `trial` passed and the first run stands, else the retried run or the
// error, with the retry's two events. There is no run ahead to take.
LoweringResult<std::optional<MaterializedSchedule>> settle_greedy_trial(
    const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receiver_counts,
    const ipu_exchange::ExchangeResult<void>& trial);

}  // namespace ipu_codegen::exchange
