// The snapshot records: the exchange problems of a compilation, one per
// physical exchange phase. They are the input vocabulary of every scheduler,
// the recipe cache and the checker. Field order is the declared order that
// the JSON reader also uses for the array form of a record.
#pragma once

#include <cstdint>
#include <vector>

#include "exchange/support/lowering_error.hpp"

namespace ipu_codegen::exchange {

using ExchangePhaseId = std::uint32_t;

enum class ExchangeItemWidth : std::uint8_t { Word32 = 0, Paired64 = 1 };

struct ExchangeScheduleDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  friend bool operator==(const ExchangeScheduleDestination&, const ExchangeScheduleDestination&) = default;
};

struct ExchangeScheduleTransfer {
  std::uint16_t source = 0;
  // One source buffer per Repeat iteration, first iteration first.
  std::vector<std::uint32_t> source_addresses;
  std::vector<ExchangeScheduleDestination> destinations;
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  friend bool operator==(const ExchangeScheduleTransfer&, const ExchangeScheduleTransfer&) = default;
};

struct ExchangeScheduleProblem {
  ExchangePhaseId phase = 0;
  // Program order: a transfer's position is its transfer number.
  std::vector<ExchangeScheduleTransfer> transfers;
  friend bool operator==(const ExchangeScheduleProblem&, const ExchangeScheduleProblem&) = default;
};

class ExchangeScheduleSnapshot {
public:
  std::uint32_t schema_version = 0;
  std::uint16_t tile_count = 0;
  std::vector<ExchangeScheduleProblem> phases;

  // Checks the format version, the tile count against the C600 topology,
  // the uniqueness of phase identifiers and every transfer of every phase;
  // the first violation is returned.
  LoweringResult<void> validate() const;

  friend bool operator==(const ExchangeScheduleSnapshot&, const ExchangeScheduleSnapshot&) = default;
};

}  // namespace ipu_codegen::exchange
