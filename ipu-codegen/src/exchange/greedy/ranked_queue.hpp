// The greedy scheduler's packed ready queue for phases without a
// multicast: one 64-bit key of ready cycle and fixed rank per entry.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "exchange/support/lowering_error.hpp"
#include "exchange/materialize/materialized_schedule.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {

// Whether the phase has no multicast and few enough transfers for 32-bit ranks.
bool ranked_queue_applies(const SchedulingProblem& problem);

// One greedy run over `problem` into `schedule`, placing exactly as the
// general queue does. A requested `stop` ends it early, the schedule partial.
LoweringResult<void> run_ranked_queue(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                      MaterializedSchedule& schedule, std::span<const std::uint32_t> incoming_bases,
                                      std::span<const std::uint64_t> receiver_counts, bool incremental_validation,
                                      std::stop_token stop = {});

}  // namespace ipu_codegen::exchange
