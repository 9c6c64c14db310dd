// Small snapshot problems for the pipeline tests, written the way the
// compiler exports them: source tile, source buffers, (tile, address)
// destinations, payload words and width.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "exchange/snapshot/snapshot.hpp"

namespace ipu_codegen::exchange::testing {

inline ExchangeScheduleTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> source_addresses,
                                         std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> destinations,
                                         std::uint32_t words,
                                         ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  ExchangeScheduleTransfer t;
  t.source = source;
  t.source_addresses = std::move(source_addresses);
  for (const auto& [tile, address] : destinations) t.destinations.push_back({.tile = tile, .address = address});
  t.words = words;
  t.width = width;
  return t;
}

inline ExchangeScheduleProblem problem(ExchangePhaseId phase, std::vector<ExchangeScheduleTransfer> transfers) {
  return ExchangeScheduleProblem{.phase = phase, .transfers = std::move(transfers)};
}

// Phase 7: 16 words from tile 0 at 4096 to tile 1 at 8192.
inline ExchangeScheduleProblem minimal_problem() { return problem(7, {transfer(0, {4096}, {{1, 8192}}, 16)}); }

}  // namespace ipu_codegen::exchange::testing
