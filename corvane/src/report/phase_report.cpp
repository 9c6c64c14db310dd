// Figures, statistics and the fingerprint of one phase's report, and its line.
#include "report/phase_report.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/support/siphash.hpp"

namespace corvane {

// The rank r is ceil(n * p / 100) in integer arithmetic, via (n * p + 99) / 100. For n = 3 and p =
// 50, r = 249 / 100 = 2, giving index 1, the middle entry. min() clamps a p above 100 to the last
// entry. r is 0 only when n or p is 0, and that returns index 0.
std::size_t percentile_index(std::size_t n, std::uint32_t p) {
  const std::size_t r = (n * p + 99) / 100;
  return r == 0 ? 0 : std::min(r, n) - 1;
}

// Hashing each program's length before its words makes how the words split across tiles part of
// the input. For example, {1,2},{3} and {1},{2,3} hash different sequences. An empty list hashes
// only the count 0.
std::uint64_t row_fingerprint(const std::vector<std::vector<std::uint32_t>>& programs) {
  ipu_exchange::SipHasher13 hasher;
  hasher.write_u64(programs.size());
  for (const auto& program : programs) {
    hasher.write_u64(program.size());
    for (std::uint32_t word : program) hasher.write_u32(word);
  }
  return hasher.finish();
}

PhaseReport make_phase_report(const ipu_codegen::exchange::ExchangeScheduleProblem& scheduled,
                              const ipu_codegen::exchange::PhysicalExchangePhase& result,
                              std::vector<Duration>& schedule_durations, std::vector<Duration>& check_durations) {
  // Both vectors are reordered in place. A caller that still needs the order the runs happened in
  // must copy them before this call.
  std::sort(schedule_durations.begin(), schedule_durations.end());
  std::sort(check_durations.begin(), check_durations.end());
  // After sorting, the minimum and maximum are simply front() and back(). Both need at least one
  // duration.
  const std::size_t n = schedule_durations.size();

  PhaseReport report;
  report.phase = scheduled.phase;
  report.transfers = scheduled.transfers.size();
  // Destinations are counted per transfer and summed, so two transfers with 3 and 1 destinations
  // give 4.
  for (const auto& transfer : scheduled.transfers) report.destinations += transfer.destinations.size();
  report.initial_horizon = result.initial_horizon;
  report.horizon = result.horizon;
  report.endpoint_lower_bound = result.endpoint_lower_bound;
  // Clamped to 0 when the horizon is at or below the bound. Without the clamp, horizon 100 and
  // bound 120 would wrap the unsigned difference to about 4.29 billion.
  report.lower_bound_gap = result.horizon > result.endpoint_lower_bound ? result.horizon - result.endpoint_lower_bound : 0;
  report.neighborhood_improvements = result.neighborhood_improvements;
  // Totals and the per-tile maximum come from the same pass. Programs of 3 and 5 words give
  // rowWords=8 and maximumRowWords=5.
  for (const auto& program : result.programs) {
    report.row_words += program.size();
    report.maximum_row_words = std::max<std::uint64_t>(report.maximum_row_words, program.size());
  }
  report.schedule_min = schedule_durations.front();
  report.schedule_median = schedule_durations[percentile_index(n, 50)];
  report.schedule_p95 = schedule_durations[percentile_index(n, 95)];
  report.schedule_max = schedule_durations.back();
  // This uses the checking list's own size, which need not equal n.
  report.validation_median = check_durations[percentile_index(check_durations.size(), 50)];
  report.reused = result.reused;
  report.row_fingerprint = row_fingerprint(result.programs);
  // The report holds only a view, so the text it refers to must outlive the report.
  report.strategy = result.strategy;
  return report;
}

namespace {

// Each helper sets the one member its kind uses and leaves the others at their defaults.
FigureValue whole(std::uint64_t value) {
  FigureValue v;
  v.whole = value;
  return v;
}
FigureValue timed(Duration d) {
  FigureValue v;
  v.duration = d;
  return v;
}
FigureValue text(std::string_view t) {
  FigureValue v;
  v.text = t;
  return v;
}

}  // namespace

// Position, ScheduleRuns and CheckRuns reach the default value: whole 0, zero duration, empty
// text. Their real values come from the measured phase, not the report.
FigureValue figure_value(const PhaseReport& r, PhaseFigure figure) {
  switch (figure) {
    case PhaseFigure::Phase: return whole(r.phase);
    case PhaseFigure::Transfers: return whole(r.transfers);
    case PhaseFigure::Destinations: return whole(r.destinations);
    case PhaseFigure::InitialHorizon: return whole(r.initial_horizon);
    case PhaseFigure::Horizon: return whole(r.horizon);
    case PhaseFigure::EndpointLowerBound: return whole(r.endpoint_lower_bound);
    case PhaseFigure::LowerBoundGap: return whole(r.lower_bound_gap);
    case PhaseFigure::NeighborhoodImprovements: return whole(r.neighborhood_improvements);
    case PhaseFigure::RowWords: return whole(r.row_words);
    case PhaseFigure::MaximumRowWords: return whole(r.maximum_row_words);
    case PhaseFigure::ScheduleMin: return timed(r.schedule_min);
    case PhaseFigure::ScheduleMedian: return timed(r.schedule_median);
    case PhaseFigure::ScheduleP95: return timed(r.schedule_p95);
    case PhaseFigure::ScheduleMax: return timed(r.schedule_max);
    case PhaseFigure::ValidationMedian: return timed(r.validation_median);
    case PhaseFigure::Reused: return whole(r.reused ? 1u : 0u);
    case PhaseFigure::RowFingerprint: return whole(r.row_fingerprint);
    // A phase is reported only once the checker passed it.
    case PhaseFigure::Invariants: return text("PASS");
    case PhaseFigure::Strategy: return text(r.strategy);
    case PhaseFigure::Position:
    case PhaseFigure::ScheduleRuns:
    case PhaseFigure::CheckRuns: break;
  }
  return {};
}

// Figures follow the table's order, and entries with on_text_line false are skipped. Those are
// position, strategy and both run lists, so the Nanos case is never reached here. A Flag prints as
// true or false, and a Hex is zero-padded to 16 digits.
std::string format_report_line(const PhaseReport& r) {
  std::string line;
  for (const PhaseFigureKey& f : kPhaseFigureKeys) {
    if (!f.on_text_line) continue;
    const FigureValue v = figure_value(r, f.figure);
    if (!line.empty()) line += ' ';
    switch (f.kind) {
      case FigureKind::Whole: line += fmt::format("{}={}", f.key, v.whole); break;
      case FigureKind::Millis: line += fmt::format("{}={}", f.key, format_millis(v.duration.millis())); break;
      case FigureKind::Flag: line += fmt::format("{}={}", f.key, v.whole != 0); break;
      case FigureKind::Hex: line += fmt::format("{}={:016x}", f.key, v.whole); break;
      case FigureKind::Text: line += fmt::format("{}={}", f.key, v.text); break;
      case FigureKind::Nanos: break;
    }
  }
  return line + "\n";
}

std::array<std::pair<std::string_view, std::uint64_t>, 9> attribution_parts(
    const ipu_codegen::exchange::HorizonAttribution& a) {
  return {{{"latency", a.latency},
           {"payload", a.payload},
           {"hazard", a.hazard},
           {"senderBusy", a.sender_busy},
           {"receiverBusy", a.receiver_busy},
           {"partnerBusy", a.partner_busy},
           {"memory", a.memory},
           {"fabric", a.fabric},
           {"tail", a.tail}}};
}

std::array<std::pair<std::string_view, std::uint64_t>, 8> idle_parts(const ipu_codegen::exchange::IdleAttribution& a) {
  return {{{"hazard", a.hazard},
           {"senderBusy", a.sender_busy},
           {"receiverBusy", a.receiver_busy},
           {"partnerBusy", a.partner_busy},
           {"memory", a.memory},
           {"fabric", a.fabric},
           {"start", a.start},
           {"tail", a.tail}}};
}

namespace {

// Rounds to two decimals, for example 33.3333 to 33.33.
double hundredths(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace

// A production horizon of 0 yields 0 instead of dividing by zero. Production 200 with best 150
// gives 100 * 50 / 200 = 25.
double PhaseExploration::improvement_percent() const {
  if (production_horizon == 0) return 0;
  return hundredths(100.0 * improvement() / production_horizon);
}

// Production 200, chain bound 100 and best 150 give 50 / 100, so 50. There is no value when
// production is at or below the chain bound.
std::optional<double> PhaseExploration::gap_closed_percent() const {
  if (production_horizon <= chain_lower_bound) return std::nullopt;
  return hundredths(100.0 * improvement() / (production_horizon - chain_lower_bound));
}

std::string format_explore_line(std::uint32_t phase, const PhaseExploration& e) {
  const auto closed = e.gap_closed_percent();
  // The gap share prints as "none" when gap_closed_percent has no value, keeping the key present
  // on every line.
  std::string line = fmt::format(
      "explore phase={} productionHorizonCycles={} bestHorizonCycles={} improvementCycles={} improvementPercent={:.2f} "
      "endpointLowerBoundCycles={} chainLowerBoundCycles={} gapClosedPercent={} candidates={} bestKind={} "
      "bestRowFingerprint={:016x}",
      phase, e.production_horizon, e.best_horizon, e.improvement(), e.improvement_percent(), e.endpoint_lower_bound,
      e.chain_lower_bound, closed ? fmt::format("{:.2f}", *closed) : std::string("none"), e.candidates, e.best_kind,
      e.best_row_fingerprint);
  // shows_closeness() requires horizons to be set, which is what makes the dereferences below
  // valid.
  if (e.shows_closeness())
    line += fmt::format(" leastCandidateHorizonCycles={} medianCandidateHorizonCycles={} "
                        "largestCandidateHorizonCycles={} closestRowWords={} productionRowWords={}",
                        e.horizons->least, e.horizons->median, e.horizons->largest,
                        e.closest_row_words ? fmt::format("{}", *e.closest_row_words) : std::string("none"),
                        e.production_row_words);
  if (e.from_given_order) line += " start=order";
  if (e.stopped_early) line += " stoppedEarly=true";
  line += '\n';
  return line;
}

namespace {

// Where a link waited, and for a memory wait where the two accesses met
// (byte ranges half-open).
std::string link_place(const ipu_codegen::exchange::ChainLink& link) {
  using ipu_codegen::exchange::side_name;
  // A link with no tile writes "none" for both tile and side, so the keys are always present.
  std::string out = link.tile ? fmt::format(" tile={} side={}", *link.tile, side_name(link.side))
                              : std::string(" tile=none side=none");
  if (const auto& m = link.memory) {
    // Ranges print as lowercase hexadecimal. The element is named by its half, upper or lower,
    // then its index.
    out += fmt::format(" memoryTile={} memoryElement={}:{} memoryRange=0x{:x}..0x{:x} memoryAfterRange=0x{:x}..0x{:x}",
                       m->tile, m->element.upper ? "upper" : "lower", m->element.index, m->range.begin, m->range.end,
                       m->after_range.begin, m->after_range.end);
  }
  return out;
}

}  // namespace

std::string format_exhaustive_line(std::uint32_t phase, const PhaseExhaustive& e) {
  return fmt::format("exhaustive phase={} orders={} optimalHorizonCycles={} productionHorizonCycles={} provenOptimal={}\n",
                     phase, e.orders, e.optimal_horizon, e.production_horizon, e.proven_optimal);
}

// The bounds line comes first, the omitted-link count only when it is nonzero, then one line per
// shown link. The attribution and gap lines come last.
std::string format_explain_lines(const ipu_codegen::exchange::PhaseExplanation& e) {
  using ipu_codegen::exchange::cause_name;
  using ipu_codegen::exchange::side_name;
  std::string out = fmt::format("explain endpointLowerBoundCycles={} chainLowerBoundCycles={} setBy={}\n",
                                e.bounds.endpoint, e.bounds.chain, e.bounds.set_by);
  // A chain of 50 links omits 10. The loop starts at k = 10, so the shown links keep their indices
  // 10 to 49.
  const std::size_t omitted = e.chain.size() > kShownChainLinks ? e.chain.size() - kShownChainLinks : 0;
  if (omitted != 0) out += fmt::format("explain linksOmitted={}\n", omitted);
  for (std::size_t k = omitted; k < e.chain.size(); ++k) {
    const auto& link = e.chain[k];
    out += fmt::format("explain link={} transfer={} source={} destinations={} offset={} start={} end={} cause={} after={} "
                       "beyond={} beyondCycles={}",
                       k, link.transfer, link.source, fmt::join(link.destinations, ","), link.offset, link.start,
                       link.end, cause_name(link.cause),
                       link.after ? fmt::format("{}", *link.after) : std::string("none"), cause_name(link.beyond),
                       link.offset - std::min(link.release, link.offset));
    if (link.memory_after) out += fmt::format(" memoryAfter={}", *link.memory_after);
    out += link_place(link);
    out += '\n';
  }
  out += "explain attribution";
  // All nine attribution parts go on one line. The gap split starts a new line and carries its
  // eight idle parts.
  for (const auto& [name, cycles] : attribution_parts(e.attribution)) out += fmt::format(" {}={}", name, cycles);
  out += fmt::format("\nexplain gap tile={} side={} busyCycles={}", e.gap.tile, side_name(e.gap.side), e.gap.busy);
  for (const auto& [name, cycles] : idle_parts(e.gap.idle)) out += fmt::format(" {}={}", name, cycles);
  out += '\n';
  return out;
}

}  // namespace corvane
