// PhysicalExchangePhase: what the scheduling pipeline delivers for one
// physical exchange phase. Per logical tile: whether it takes part, its
// encoded exchange program (its exchange row), its incoming base address, its
// horizon and its activities; for the phase: its length and the figures the
// report prints. The driver compares runs field by field.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "exchange/model/exchange_activity.hpp"
#include "exchange/snapshot/snapshot.hpp"
#include "lib/fabric/instruction.hpp"

namespace ipu_codegen::exchange {

// A patch of a tile's exchange row for structured repeats. Standalone
// phases never carry one; the type exists for the per-tile patch lists.
struct ExchangeRowPatch {
  std::uint32_t offset = 0;
  std::vector<std::uint32_t> words;
  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

// The program of a tile without exchange work: a single Return.
inline constexpr std::uint32_t kIdleProgramWord = ipu_exchange::word::kReturn;

struct PhysicalExchangePhase {
  std::vector<bool> active;
  std::vector<std::vector<std::uint32_t>> programs;
  std::vector<std::uint32_t> incoming_bases;
  std::vector<std::uint32_t> tile_horizons;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;
  ExchangePhaseId phase = 0;
  std::uint32_t horizon = 0;
  std::uint64_t neighborhood_improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
  bool reused = false;
  // Whether the kept schedule was placed with incremental validation; a
  // replay of `order` must place it the same way to get the same programs.
  bool incremental_validation = false;
  // The transfer positions in the order they were placed; what an explained
  // replay places again. Never compared between runs (the programs are).
  std::vector<std::uint32_t> order;
  // Label of the strategy whose order was kept (a static text); reports
  // only, never compared between runs.
  std::string_view strategy;
};

}  // namespace ipu_codegen::exchange
