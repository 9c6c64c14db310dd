// Figures, statistics and the fingerprint of one phase's report, and its line.
#include "report/phase_report.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/support/siphash.hpp"

namespace corvane {

std::size_t percentile_index(std::size_t n, std::uint32_t p) {
  const std::size_t r = (n * p + 99) / 100;
  return r == 0 ? 0 : std::min(r, n) - 1;
}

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
  std::sort(schedule_durations.begin(), schedule_durations.end());
  std::sort(check_durations.begin(), check_durations.end());
  const std::size_t n = schedule_durations.size();

  PhaseReport report;
  report.phase = scheduled.phase;
  report.transfers = scheduled.transfers.size();
  for (const auto& transfer : scheduled.transfers) report.destinations += transfer.destinations.size();
  report.initial_horizon = result.initial_horizon;
  report.horizon = result.horizon;
  report.endpoint_lower_bound = result.endpoint_lower_bound;
  report.lower_bound_gap = result.horizon > result.endpoint_lower_bound ? result.horizon - result.endpoint_lower_bound : 0;
  report.neighborhood_improvements = result.neighborhood_improvements;
  for (const auto& program : result.programs) {
    report.row_words += program.size();
    report.maximum_row_words = std::max<std::uint64_t>(report.maximum_row_words, program.size());
  }
  report.schedule_min = schedule_durations.front();
  report.schedule_median = schedule_durations[percentile_index(n, 50)];
  report.schedule_p95 = schedule_durations[percentile_index(n, 95)];
  report.schedule_max = schedule_durations.back();
  report.validation_median = check_durations[percentile_index(check_durations.size(), 50)];
  report.reused = result.reused;
  report.row_fingerprint = row_fingerprint(result.programs);
  report.strategy = result.strategy;
  return report;
}

std::string format_report_line(const PhaseReport& r) {
  return fmt::format(
      "phase={} transfers={} destinations={} initialHorizonCycles={} horizonCycles={} endpointLowerBoundCycles={} "
      "lowerBoundGapCycles={} neighborhoodImprovements={} rowWords={} maximumRowWords={} scheduleCodegenMinMs={} "
      "scheduleCodegenMedianMs={} scheduleCodegenP95Ms={} scheduleCodegenMaxMs={} validationMedianMs={} reused={} "
      "rowFingerprint={:016x} invariants=PASS\n",
      r.phase, r.transfers, r.destinations, r.initial_horizon, r.horizon, r.endpoint_lower_bound, r.lower_bound_gap,
      r.neighborhood_improvements, r.row_words, r.maximum_row_words, format_millis(r.schedule_min.millis()),
      format_millis(r.schedule_median.millis()), format_millis(r.schedule_p95.millis()),
      format_millis(r.schedule_max.millis()), format_millis(r.validation_median.millis()), r.reused,
      r.row_fingerprint);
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

namespace {

double hundredths(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace

double PhaseExploration::improvement_percent() const {
  if (production_horizon == 0) return 0;
  return hundredths(100.0 * improvement() / production_horizon);
}

std::optional<double> PhaseExploration::gap_closed_percent() const {
  if (production_horizon <= chain_lower_bound) return std::nullopt;
  return hundredths(100.0 * improvement() / (production_horizon - chain_lower_bound));
}

std::string format_explore_line(std::uint32_t phase, const PhaseExploration& e) {
  const auto closed = e.gap_closed_percent();
  std::string line = fmt::format(
      "explore phase={} productionHorizonCycles={} bestHorizonCycles={} improvementCycles={} improvementPercent={:.2f} "
      "endpointLowerBoundCycles={} chainLowerBoundCycles={} gapClosedPercent={} candidates={} bestKind={} "
      "bestRowFingerprint={:016x}",
      phase, e.production_horizon, e.best_horizon, e.improvement(), e.improvement_percent(), e.endpoint_lower_bound,
      e.chain_lower_bound, closed ? fmt::format("{:.2f}", *closed) : std::string("none"), e.candidates, e.best_kind,
      e.best_row_fingerprint);
  if (e.from_given_order) line += " start=order";
  if (e.stopped_early) line += " stoppedEarly=true";
  line += '\n';
  return line;
}

std::string format_exhaustive_line(std::uint32_t phase, const PhaseExhaustive& e) {
  return fmt::format("exhaustive phase={} orders={} optimalHorizonCycles={} productionHorizonCycles={} provenOptimal={}\n",
                     phase, e.orders, e.optimal_horizon, e.production_horizon, e.proven_optimal);
}

std::string format_explain_lines(const ipu_codegen::exchange::PhaseExplanation& e) {
  using ipu_codegen::exchange::cause_name;
  std::string out = fmt::format("explain endpointLowerBoundCycles={} chainLowerBoundCycles={} setBy={}\n",
                                e.bounds.endpoint, e.bounds.chain, e.bounds.set_by);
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
    out += '\n';
  }
  out += "explain attribution";
  for (const auto& [name, cycles] : attribution_parts(e.attribution)) out += fmt::format(" {}={}", name, cycles);
  out += '\n';
  return out;
}

}  // namespace corvane
