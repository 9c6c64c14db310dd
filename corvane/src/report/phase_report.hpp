// One phase's report: its figures are computed into a plain record first and
// formatted last, so that another output form never needs a second
// computation. Statistics pick entries of the sorted duration lists at the
// percentile index k = min(ceil(n * p / 100), n) - 1 (0 when that is 0); with
// n = 20 the median is entry 9 and the 95th percentile entry 18. A measured
// phase (the report, its raw runs and its result) and a tile dump are the
// records that every output form formats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/duration.hpp"
#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/analysis/given_order.hpp"
#include "exchange/analysis/order_exploration.hpp"
#include "exchange/analysis/phase_explanation.hpp"
#include "exchange/snapshot/snapshot.hpp"

namespace corvane {

// Index of the p-th percentile entry in an ascending list of n >= 1 entries.
std::size_t percentile_index(std::size_t n, std::uint32_t p);

// SipHash-1-3 of the programs: their count, then per tile its length and its
// words, all little-endian.
std::uint64_t row_fingerprint(const std::vector<std::vector<std::uint32_t>>& programs);

struct PhaseReport {
  std::uint32_t phase = 0;
  std::uint64_t transfers = 0;
  std::uint64_t destinations = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
  std::uint32_t lower_bound_gap = 0;
  std::uint64_t neighborhood_improvements = 0;
  std::uint64_t row_words = 0;
  std::uint64_t maximum_row_words = 0;
  Duration schedule_min;
  Duration schedule_median;
  Duration schedule_p95;
  Duration schedule_max;
  Duration validation_median;
  bool reused = false;
  std::uint64_t row_fingerprint = 0;
  // The optimisation strategy whose order was kept; not on the text line.
  std::string_view strategy;
};

// The kinds of a phase record's figures, and how each form writes them.
enum class FigureKind {
  Whole,   // a count, at most the entry's maximum
  Millis,  // a duration as milliseconds with three decimals
  Flag,    // true or false
  Hex,     // a 64-bit value as 16 hexadecimal digits (a JSON string)
  Text,    // a string
  Nanos,   // a list of durations in nanoseconds (JSON only)
};

// The figures of a phase record, in the order every form writes them.
enum class PhaseFigure : std::uint8_t {
  Phase, Position, Transfers, Destinations, InitialHorizon, Horizon, EndpointLowerBound, LowerBoundGap,
  NeighborhoodImprovements, RowWords, MaximumRowWords, ScheduleMin, ScheduleMedian, ScheduleP95, ScheduleMax,
  ValidationMedian, Reused, RowFingerprint, Invariants, Strategy, ScheduleRuns, CheckRuns,
};

struct PhaseFigureKey {
  PhaseFigure figure;
  std::string_view key;
  FigureKind kind;
  std::uint64_t maximum = 0;  // of a Whole figure
  bool on_text_line = false;
};

inline constexpr std::uint64_t kWhole32 = 0xffff'ffffu;
inline constexpr std::uint64_t kWhole64 = ~std::uint64_t{0};

// The one list of a phase record's keys: the report line, the JSON record
// and the comparison's reader all take their names and kinds from it.
inline constexpr std::array<PhaseFigureKey, 22> kPhaseFigureKeys = {{
    {PhaseFigure::Phase, "phase", FigureKind::Whole, kWhole32, true},
    {PhaseFigure::Position, "position", FigureKind::Whole, kWhole64, false},
    {PhaseFigure::Transfers, "transfers", FigureKind::Whole, kWhole64, true},
    {PhaseFigure::Destinations, "destinations", FigureKind::Whole, kWhole64, true},
    {PhaseFigure::InitialHorizon, "initialHorizonCycles", FigureKind::Whole, kWhole32, true},
    {PhaseFigure::Horizon, "horizonCycles", FigureKind::Whole, kWhole32, true},
    {PhaseFigure::EndpointLowerBound, "endpointLowerBoundCycles", FigureKind::Whole, kWhole32, true},
    {PhaseFigure::LowerBoundGap, "lowerBoundGapCycles", FigureKind::Whole, kWhole32, true},
    {PhaseFigure::NeighborhoodImprovements, "neighborhoodImprovements", FigureKind::Whole, kWhole64, true},
    {PhaseFigure::RowWords, "rowWords", FigureKind::Whole, kWhole64, true},
    {PhaseFigure::MaximumRowWords, "maximumRowWords", FigureKind::Whole, kWhole64, true},
    {PhaseFigure::ScheduleMin, "scheduleCodegenMinMs", FigureKind::Millis, 0, true},
    {PhaseFigure::ScheduleMedian, "scheduleCodegenMedianMs", FigureKind::Millis, 0, true},
    {PhaseFigure::ScheduleP95, "scheduleCodegenP95Ms", FigureKind::Millis, 0, true},
    {PhaseFigure::ScheduleMax, "scheduleCodegenMaxMs", FigureKind::Millis, 0, true},
    {PhaseFigure::ValidationMedian, "validationMedianMs", FigureKind::Millis, 0, true},
    {PhaseFigure::Reused, "reused", FigureKind::Flag, 0, true},
    {PhaseFigure::RowFingerprint, "rowFingerprint", FigureKind::Hex, 0, true},
    {PhaseFigure::Invariants, "invariants", FigureKind::Text, 0, true},
    {PhaseFigure::Strategy, "strategy", FigureKind::Text, 0, false},
    {PhaseFigure::ScheduleRuns, "scheduleCodegenNs", FigureKind::Nanos, 0, false},
    {PhaseFigure::CheckRuns, "validationNs", FigureKind::Nanos, 0, false},
}};

constexpr const PhaseFigureKey& figure_key(PhaseFigure figure) {
  return kPhaseFigureKeys[static_cast<std::size_t>(figure)];
}

// Each entry sits at its figure's index, so figure_key() is a plain lookup.
static_assert([] {
  for (std::size_t i = 0; i < kPhaseFigureKeys.size(); ++i)
    if (static_cast<std::size_t>(kPhaseFigureKeys[i].figure) != i) return false;
  return true;
}());

// The figures of the scheduled problem `scheduled` and its result, with the
// scheduling and checking durations of the timed runs (each non-empty; they
// are sorted in place).
PhaseReport make_phase_report(const ipu_codegen::exchange::ExchangeScheduleProblem& scheduled,
                              const ipu_codegen::exchange::PhysicalExchangePhase& result,
                              std::vector<Duration>& schedule_durations, std::vector<Duration>& check_durations);

// One figure's value; the member that holds it follows the figure's kind.
struct FigureValue {
  std::uint64_t whole = 0;  // Whole, Hex; Flag as 0 or 1
  Duration duration;        // Millis
  std::string_view text;    // Text
};

// The value of a figure the report holds: every figure but Position and the
// lists of runs, which belong to the measured phase.
FigureValue figure_value(const PhaseReport& report, PhaseFigure figure);

// The report line, ending with a newline.
std::string format_report_line(const PhaseReport& report);

// One scheduled activity of a dumped tile.
struct DumpedActivity {
  std::uint64_t transfer = 0;
  std::string kind;  // Send or Receive
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  std::uint32_t memory_end = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
};

struct DumpedControl {
  std::string stream;
  std::uint32_t value = 0;
};

// One decoded instruction of a dumped tile, its operation's fields by name;
// a field the operation lacks stays empty.
struct DumpedInstruction {
  std::uint32_t word = 0;  // index of its first word
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  std::string kind;  // Delay, IncomingControl, Send, Sync, Return or Unknown
  std::optional<std::string> stream;    // IncomingControl
  std::optional<std::uint32_t> value;   // IncomingControl, Sync, Unknown (its word)
  std::optional<std::string> encoding;  // Send
  std::optional<std::uint32_t> words;   // Send
  std::optional<std::uint32_t> raw_operand;   // Send
  std::optional<std::uint32_t> send_control;  // Send, except a PIC one
  std::vector<DumpedControl> controls;        // Send
};

// The dump of one tile, taken after the first timed run: its text is the
// exact text the report prints; the lists hold the same content by field.
struct TileDump {
  std::uint32_t phase = 0;
  std::uint64_t tile = 0;
  std::string text;
  std::vector<DumpedActivity> activities;
  std::vector<DumpedInstruction> instructions;
};

// With --explore: the best order found beside production's, and how far
// each is from the bounds.
struct PhaseExploration {
  std::uint32_t production_horizon = 0;
  std::uint32_t best_horizon = 0;
  std::uint64_t best_row_fingerprint = 0;
  std::uint64_t candidates = 0;
  std::string_view best_kind;
  std::uint32_t endpoint_lower_bound = 0;
  std::uint32_t chain_lower_bound = 0;
  // The best order and its widths, as --explore-out writes them.
  ipu_codegen::exchange::GivenOrder best;
  // The start was the phase's order from --order; `production_horizon` is
  // then that order's horizon.
  bool from_given_order = false;
  // A signal ended the exploration before `candidates` reached the count asked.
  bool stopped_early = false;
  // How close the candidates came: their horizons (none when none was
  // placed) and the closest one's row words beside production's.
  std::optional<ipu_codegen::exchange::CandidateHorizons> horizons;
  std::optional<std::uint64_t> closest_row_words;
  std::uint64_t production_row_words = 0;

  std::uint32_t improvement() const { return production_horizon - best_horizon; }
  // Whether to say how close the candidates came: when none beat the start
  // (an improving exploration keeps its line and object as they were).
  bool shows_closeness() const { return best_horizon == production_horizon && horizons.has_value(); }
  // Of production's horizon, rounded to two decimals.
  double improvement_percent() const;
  // The share of production's gap to the chain bound that the best closed,
  // rounded to two decimals; none when there is no gap.
  std::optional<double> gap_closed_percent() const;
};

// The `explore ` line of a phase, ending with a newline; `start=order` and
// `stoppedEarly=true` are added only when they hold, so that the line of a
// plain exploration stays as it was. When no candidate beat the start, the
// candidates' horizons and the closest one's row words come before them.
std::string format_explore_line(std::uint32_t phase, const PhaseExploration& exploration);

// With --explore-exhaustive: the shortest horizon of any order of the phase.
struct PhaseExhaustive {
  // Complete orders placed; the rest were cut as prefixes that could not win.
  std::uint64_t orders = 0;
  std::uint32_t optimal_horizon = 0;
  std::uint32_t production_horizon = 0;
  // Every order was accounted for: none is shorter than optimal_horizon.
  bool proven_optimal = false;
};

// The `exhaustive ` line of a phase, ending with a newline.
std::string format_exhaustive_line(std::uint32_t phase, const PhaseExhaustive& exhaustive);

// A phase that was measured to its end.
struct MeasuredPhase {
  PhaseReport report;
  // Every timed run, in the order it ran.
  std::vector<Duration> schedule_runs;
  std::vector<Duration> check_runs;
  // The result of the last timed run (equal to every other one).
  ipu_codegen::exchange::PhysicalExchangePhase result;
  // With --explain: why the horizon is what it is.
  std::optional<ipu_codegen::exchange::PhaseExplanation> explanation;
  // With --explore.
  std::optional<PhaseExploration> exploration;
  // With --explore-exhaustive.
  std::optional<PhaseExhaustive> exhaustive;
};

// The parts of an attribution under their output keys, in output order.
std::array<std::pair<std::string_view, std::uint64_t>, 9> attribution_parts(
    const ipu_codegen::exchange::HorizonAttribution& a);

// The idle parts of a gap split under their output keys, in output order.
std::array<std::pair<std::string_view, std::uint64_t>, 8> idle_parts(const ipu_codegen::exchange::IdleAttribution& a);

// The links a text report shows at most; the older ones are counted.
inline constexpr std::size_t kShownChainLinks = 40;

// The `explain ` lines of a phase, each ending with a newline: the bounds,
// a count of the links left out (when more than kShownChainLinks), the
// newest links oldest first, the attribution, then the gap split.
std::string format_explain_lines(const ipu_codegen::exchange::PhaseExplanation& explanation);

}  // namespace corvane
