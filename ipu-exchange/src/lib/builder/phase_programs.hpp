// PhasePrograms: the finished exchange programs of one phase, one entry per
// logical tile, with each tile's horizon and the phase's length in cycles.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ipu_exchange {

struct PhasePrograms {
  // Absent for a tile without exchange work (horizon 0).
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  std::vector<std::uint32_t> horizons;
  // The largest horizon, 0 without tiles.
  std::uint32_t event_cycles = 0;

  friend bool operator==(const PhasePrograms&, const PhasePrograms&) = default;
};

}  // namespace ipu_exchange
