// A timeline picture of one scheduled phase as an SVG document: one lane per
// tile that takes part, its Send, PartnerBusy (upper half) and Receive (lower
// half) activities as bars from start to end, the memory-access tail to
// memory_end drawn lighter, a tooltip per bar, a cycle axis, the phase
// horizon and the endpoint lower bound as vertical lines, and the lanes whose
// horizon is the phase's own marked as the ones that set its length. With an
// explanation, the critical chain's bars are outlined, numbered and joined
// by arrows labelled with the cause, and the heading names the chain bound.
#pragma once

#include <cstdint>
#include <string>

#include "report/command_error.hpp"
#include "report/run_options.hpp"
#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/analysis/phase_explanation.hpp"

namespace corvane {

// Geometry of the drawing. Bars sit inside a group scaled by `cycle_scale`
// (pixels per cycle), so their x and width are cycles as scheduled.
struct TimelineLayout {
  double left = 0;        // pixels before cycle 0
  double top = 0;         // pixels above the first lane
  double lane_height = 0;
  double cycle_scale = 0;
};

// `explanation` may be null; `critical` in `tiles` selects nothing without one.
TimelineLayout timeline_layout(const ipu_codegen::exchange::PhysicalExchangePhase& phase, const TileSelection& tiles,
                               const ipu_codegen::exchange::PhaseExplanation* explanation = nullptr);

std::string timeline_svg(const ipu_codegen::exchange::PhysicalExchangePhase& phase, const TileSelection& tiles,
                         const ipu_codegen::exchange::PhaseExplanation* explanation = nullptr);

// Writes DIR/phase-<id>.svg, creating DIR when it is missing.
CommandResult<void> write_timeline(const std::string& dir, const ipu_codegen::exchange::PhysicalExchangePhase& phase,
                                   const TileSelection& tiles,
                                   const ipu_codegen::exchange::PhaseExplanation* explanation = nullptr);

}  // namespace corvane
