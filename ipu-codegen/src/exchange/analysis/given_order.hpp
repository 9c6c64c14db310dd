// A phase scheduled in an order given from outside (a researcher's heuristic,
// a solver, an earlier exploration) under exactly the production rules: the
// same materialization, trial encoding, finish and phase result as a normal
// phase, with only the order search left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/snapshot/snapshot.hpp"
#include "exchange/support/lowering_error.hpp"

namespace ipu_codegen::exchange {

// The strategy label of a schedule placed in an order given from outside.
inline constexpr std::string_view kGivenOrderStrategy = "given-order";

struct GivenOrder {
  // Positions of the phase's transfers, each once.
  std::vector<std::uint32_t> order;
  // The width of each transfer (by position); none keeps the snapshot's.
  std::optional<std::vector<ExchangeItemWidth>> widths;
  // Place with incremental validation from the start, as the phase the
  // order comes from was placed; without, only after an alignment failure.
  bool incremental_validation = false;
};

// What is wrong with `given` for a phase of `transfers` transfers, before
// anything is placed: a wrong length, a position out of range, a repeated
// position, or a widths list of the wrong length. Nothing for a usable one.
std::optional<std::string> given_order_fault(std::span<const std::uint32_t> order,
                                             const std::optional<std::vector<ExchangeItemWidth>>& widths,
                                             std::size_t transfers);

// What is wrong with `widths` for `problem`: a width a transfer cannot take
// (a paired form its buffers do not allow, or the ordinary form for a
// transfer the snapshot pairs). Nothing when they fit; the conversion's
// own error when the problem does not convert.
LoweringResult<std::optional<std::string>> given_widths_fault(std::uint16_t tile_count,
                                                              const ExchangeScheduleProblem& problem,
                                                              std::span<const ExchangeItemWidth> widths);

// The scheduled problem (rewritten when `widths` pair transfers) and its
// phase result, strategy "given-order". A placement without incremental
// validation that fails on the SENDPICP alignment rule is retried once with
// it; the phase result says which placement it holds.
// A paired width the buffers do not allow is InvalidSnapshot; an order that
// places a transfer before a predecessor is the materialization's Invariant.
LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>> schedule_given_order(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const GivenOrder& given);

}  // namespace ipu_codegen::exchange
