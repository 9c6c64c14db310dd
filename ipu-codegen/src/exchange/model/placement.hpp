// Where a placed transfer ended and which earlier transfer made it late: the
// transfer last placed on the busy side of the tile that held it back the
// longest. Following these links backwards from the latest transfer walks
// the schedule's critical path.
#pragma once

#include <cstdint>
#include <optional>

namespace ipu_codegen::exchange {

struct Placement {
  // The transfer last placed on the critical side of the critical tile when
  // this one was placed; empty when nothing had used that side yet.
  std::optional<std::uint32_t> predecessor;
  // Completion cycle: the latest payload end of the sender and receivers.
  std::uint32_t end = 0;

  friend bool operator==(const Placement&, const Placement&) = default;
};

}  // namespace ipu_codegen::exchange
