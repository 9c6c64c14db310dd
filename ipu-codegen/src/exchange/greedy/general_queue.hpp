// The greedy scheduler's general ready queue: every key of ReadyTransfer
// kept in full, for any phase. It is the reference the packed queues are
// held against.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "exchange/support/lowering_error.hpp"
#include "exchange/materialize/materialized_schedule.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {

// One greedy run over `problem` into `schedule` with the general queue. A
// requested `stop` ends it early, the schedule partial.
LoweringResult<void> run_general_queue(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                       MaterializedSchedule& schedule, std::span<const std::uint32_t> incoming_bases,
                                       std::span<const std::uint64_t> receiver_counts, bool incremental_validation,
                                       std::stop_token stop = {});

}  // namespace ipu_codegen::exchange
