// Given-order scheduling: the widths applied as a recipe applies them, the
// order materialized (the placement retries with incremental validation on
// the alignment rule, as for a recipe's replay) and finished like any phase.
#include "exchange/analysis/given_order.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "exchange/finish_exchange_run.hpp"
#include "exchange/materialize/materialize_order.hpp"
#include "exchange/model/pending_transfer.hpp"
#include "exchange/phase_scheduling.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "exchange/order/endpoint_lower_bound.hpp"
#include "exchange/order/improvement_search.hpp"
#include "exchange/width_selection.hpp"

namespace ipu_codegen::exchange {

// Checks the lengths first, then walks the order once, returning the first fault found; for
// example, order {2, 0, 2} over 3 transfers reports that entry 2 repeats transfer 2. Dependencies
// between transfers are not checked here.
std::optional<std::string> given_order_fault(std::span<const std::uint32_t> order,
                                             const std::optional<std::vector<ExchangeItemWidth>>& widths,
                                             std::size_t transfers) {
  if (order.size() != transfers)
    return fmt::format("the order lists {} transfers, the phase has {}", order.size(), transfers);
  // Once this passes, the widths list has one entry per transfer, so apply_widths can index
  // widths[i] for every pending transfer.
  if (widths && widths->size() != transfers)
    return fmt::format("the widths list {} transfers, the phase has {}", widths->size(), transfers);
  std::vector<bool> seen(transfers, false);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t position = order[i];
    // This range test must come before the seen lookup, because seen has exactly `transfers`
    // slots.
    if (position >= transfers)
      return fmt::format("order entry {} is transfer {}, outside the phase's {} transfers", i, position, transfers);
    if (seen[position]) return fmt::format("order entry {} repeats transfer {}", i, position);
    seen[position] = true;
  }
  return std::nullopt;
}

namespace {

// Rewrites `pending` to `widths` as a recipe does; the fault, when a width
// is one the transfer cannot take.
LoweringResult<std::optional<std::string>> apply_widths(std::vector<PendingTransfer>& pending,
                                                        const ipu_exchange::Topology& topology,
                                                        std::uint16_t tile_count,
                                                        std::span<const ExchangeItemWidth> widths) {
  // One optional alternative per pending transfer is computed up front; an empty entry means that
  // transfer has no paired form.
  auto alternatives = paired_transfer_alternatives(pending, topology, tile_count);
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (widths[i] == pending[i].width) continue;
    // Only a change away from the current width is judged. A change to Word32 is always refused,
    // and a change to Paired64 needs an alternative.
    if (widths[i] == ExchangeItemWidth::Word32 || !(*alternatives)[i])
      return fmt::format("transfer {} cannot take the width {} the order gives it", i,
                         widths[i] == ExchangeItemWidth::Word32 ? "Word32" : "Paired64");
    // The alternative is moved into place, so each one is used at most once.
    pending[i] = std::move(*(*alternatives)[i]);
  }
  return std::nullopt;
}

}  // namespace

LoweringResult<std::optional<std::string>> given_widths_fault(std::uint16_t tile_count,
                                                              const ExchangeScheduleProblem& problem,
                                                              std::span<const ExchangeItemWidth> widths) {
  // A tile count of zero or above the C600 count yields no fault rather than an error.
  if (tile_count == 0 || tile_count > ipu_exchange::Topology::kC600TileCount) return std::nullopt;
  auto pending = pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // A widths list of the wrong length also yields no fault here; given_order_fault reports that
  // case.
  if (widths.size() != pending->size()) return std::nullopt;
  return apply_widths(*pending, ipu_exchange::Topology::c600_prefix(tile_count), tile_count, widths);
}

LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>> schedule_given_order(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const GivenOrder& given) {
  // The order is checked against the converted transfers, then their
  // widths are rewritten, before the receive configuration is computed.
  bool rewritten = false;
  auto prepared = prepare_phase(
      tile_count, problem,
      [&](const ipu_exchange::Topology& topology, std::vector<PendingTransfer>& pending) -> LoweringResult<void> {
        if (auto fault = given_order_fault(given.order, given.widths, pending.size()))
          return std::unexpected(ExchangeLoweringError::invalid_snapshot(std::move(*fault)));
        if (!given.widths) return {};
        // Whether any width differs is recorded before apply_widths rewrites pending, because
        // afterwards every width would match.
        for (std::size_t i = 0; i < pending.size(); ++i) rewritten = rewritten || (*given.widths)[i] != pending[i].width;
        auto applied = apply_widths(pending, topology, tile_count, *given.widths);
        if (!applied) return std::unexpected(std::move(applied.error()));
        // The outer error is passed on unchanged, while a width that does not fit becomes
        // InvalidSnapshot.
        if (*applied) return std::unexpected(ExchangeLoweringError::invalid_snapshot(std::move(**applied)));
        return {};
      });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const std::vector<PendingTransfer>& pending = prepared->pending;
  ReceiveConfiguration& configuration = prepared->configuration;
  const SchedulingProblem scheduling(pending, tile_count);
  auto schedule = materialize_schedule_order(prepared->topology, scheduling, configuration.incoming_bases,
                                             configuration.receiver_counts, given.order,
                                             given.incremental_validation);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  // The bound is taken from pending after any width rewrite, so it reflects the widths actually
  // placed.
  const std::uint32_t bound = order::endpoint_work_lower_bound(pending, tile_count);
  const std::uint32_t horizon = schedule->horizon;
  // The problem is rebuilt from pending only when a width changed; otherwise the caller's problem
  // is returned as given.
  ExchangeScheduleProblem scheduled = rewritten ? schedule_problem(problem.phase, pending) : problem;
  // The incoming bases are moved out of configuration, so configuration must not be read after
  // this call. The horizon is passed alongside the bound.
  auto phase = finish_exchange_run(
      tile_count, problem.phase, std::move(configuration.incoming_bases),
      order::OptimizedSchedule{std::move(*schedule), kGivenOrderStrategy, 0, horizon, bound});
  if (!phase) return std::unexpected(std::move(phase.error()));
  return std::pair{std::move(scheduled), std::move(*phase)};
}

}  // namespace ipu_codegen::exchange
