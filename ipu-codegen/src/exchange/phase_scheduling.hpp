// The front door of the scheduling library for one physical exchange phase:
// from the snapshot problem to the finished programs of every tile. The
// middle steps (greedy schedule and improvement search of a pending list)
// are offered on their own to the width selection, which schedules a phase
// in two forms and keeps the shorter.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "exchange/support/execution_context.hpp"
#include "exchange/support/lowering_error.hpp"
#include "exchange/order/improvement_search.hpp"
#include "exchange/model/pending_transfer.hpp"
#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/model/receive_configuration.hpp"
#include "exchange/snapshot/snapshot.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {

// What every way of placing a phase starts from: production scheduling,
// a given order, the explanation's replay and the exploration.
struct PreparedPhase {
  ipu_exchange::Topology topology;
  // In the snapshot's order; schedules index it by transfer position.
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration configuration;
};

// Changes the pending transfers before their receive configuration is
// computed (a given order's widths); an error ends the preparation.
using PendingAdjustment =
    std::function<LoweringResult<void>(const ipu_exchange::Topology&, std::vector<PendingTransfer>&)>;

// The tile count checked, then the transfers converted, adjusted and their
// receive configuration computed; the first error is returned. A tile count
// of 0 or more than 1472 is InvalidSnapshot "tile count {} is outside the
// C600 topology", before any transfer is looked at.
LoweringResult<PreparedPhase> prepare_phase(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                            const PendingAdjustment& adjust = {});

// A pending list with its receive configuration and its optimized schedule.
struct ScheduledPending {
  // In the order it was passed in; the schedule's transfer positions index it.
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration configuration;
  order::OptimizedSchedule optimized;
};

// Schedules one phase on the first `tile_count` tiles of the C600 numbering:
// the first error of preparation, scheduling or finishing.
LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(std::uint16_t tile_count,
                                                                const ExchangeScheduleProblem& problem);
// The same with the workers, consumer and thresholds of `context`; the
// functions without one use default_context().
LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(const ExecutionContext& context,
                                                                std::uint16_t tile_count,
                                                                const ExchangeScheduleProblem& problem);

// The greedy schedule of `pending` (retried once with incremental
// instruction-alignment validation when its trial encoding needs it),
// improved by the order search.
LoweringResult<order::OptimizedSchedule> optimize_pending_schedule(const ipu_exchange::Topology& topology,
                                                                   std::span<const PendingTransfer> pending,
                                                                   std::span<const std::uint32_t> incoming_bases,
                                                                   std::span<const std::uint64_t> receiver_counts,
                                                                   std::uint16_t tile_count);
LoweringResult<order::OptimizedSchedule> optimize_pending_schedule(const ExecutionContext& context,
                                                                   const ipu_exchange::Topology& topology,
                                                                   std::span<const PendingTransfer> pending,
                                                                   std::span<const std::uint32_t> incoming_bases,
                                                                   std::span<const std::uint64_t> receiver_counts,
                                                                   std::uint16_t tile_count);

// The receive configuration and optimized schedule of an owned pending
// list; the list is dropped on failure.
LoweringResult<ScheduledPending> optimize_owned_pending(const ipu_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> pending,
                                                        std::uint16_t tile_count);
LoweringResult<ScheduledPending> optimize_owned_pending(const ExecutionContext& context,
                                                        const ipu_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> pending,
                                                        std::uint16_t tile_count);

}  // namespace ipu_codegen::exchange
