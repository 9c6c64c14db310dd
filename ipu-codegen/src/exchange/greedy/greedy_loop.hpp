// The greedy scheduler's main loop, written once over the kinds of ready
// queue entry (ready_keys.hpp): pop the best ready transfer, place it, and
// release its successors.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "exchange/materialize/materialized_schedule.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "exchange/support/lowering_error.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {

// The entries of a run: every key in full, or packed for a phase without or
// with a multicast. All place alike.
enum class ReadyKeys { Full, Rank, WorkRank };

// The packed entries that fit `problem`, or Full when none does.
ReadyKeys fitting_ready_keys(const SchedulingProblem& problem);

// One greedy run over `problem` into `schedule`. A requested `stop` ends it
// early, the schedule partial.
LoweringResult<void> run_greedy_loop(ReadyKeys keys, const ipu_exchange::Topology& topology,
                                     const SchedulingProblem& problem, MaterializedSchedule& schedule,
                                     std::span<const std::uint32_t> incoming_bases,
                                     std::span<const std::uint64_t> receiver_counts, bool incremental_validation,
                                     std::stop_token stop = {});

}  // namespace ipu_codegen::exchange
