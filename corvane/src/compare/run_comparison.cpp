// Reading the documents and judging the change. Runs are matched by the
// snapshot's digest, not its path, because shards and baselines are often run
// from different places. Only a longer horizon, a failed candidate run or a
// phase the candidate lost is a regression by default; the gates add times,
// any change and row-word growth. A time is judged only when the percentage
// is exceeded and the exact test finds the candidate slower, which needs at
// least 5 timed runs a side. A run of many phases tests many times, so each
// phase's p is adjusted for their number (Holm), and a slowdown spread thin
// over every phase is caught by one test across the phases (signed ranks).
// A gate asked for that cannot run stops the comparison unless the caller
// lets it go on; then it is said, with its reason.
#include "compare/run_comparison.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <functional>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "compare/mann_whitney.hpp"
#include "compare/output_file.hpp"
#include "compare/run_statistics.hpp"
#include "compare/run_document.hpp"
#include "report/command_error.hpp"
#include "report/duration.hpp"
#include "report/phase_report.hpp"

namespace corvane::compare {

namespace {

// Both sides need at least this many timed runs for the exact test to run. With 5 a side, the
// smallest p it can give is 1/C(10,5) = 1/252, about 0.004.
constexpr std::size_t kMinimumTimedRuns = 5;
// The threshold for both the Holm-adjusted per-phase p and the signed-rank p across phases. Each
// must be strictly below it.
constexpr double kSignificance = 0.05;

std::string millis(std::uint64_t ns) { return format_millis(Duration::from_nanos(ns).millis()); }

std::string signed_change(std::int64_t delta) { return fmt::format("{:+}", delta); }

// Returns after minus before as signed text: 120 then 95 gives "-25".
std::string change(std::uint64_t before, std::uint64_t after) {
  return signed_change(static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before));
}

// Each cause both sides name, before -> after; a cause only one side names
// counts as 0 on the other.
std::string attribution_change(std::uint32_t id, const PhaseFigures& before, const PhaseFigures& after) {
  // Names come in before's order, then those only after has. For example, before {a:10, b:4} and
  // after {b:6, c:2} give " a=10->0 (-10) b=4->6 (+2) c=0->2 (+2)". Each lookup is a linear scan
  // of the list.
  std::string text = fmt::format("phase={} attribution", id);
  const auto find = [](const PhaseFigures& f, const std::string& name) -> std::uint64_t {
    for (const auto& [key, cycles] : f.attribution)
      if (key == name) return cycles;
    return 0;
  };
  std::vector<std::string> names;
  for (const auto& [name, cycles] : before.attribution) names.push_back(name);
  for (const auto& [name, cycles] : after.attribution)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  for (const std::string& name : names) {
    const std::uint64_t b = find(before, name), a = find(after, name);
    text += fmt::format(" {}={}->{} ({})", name, b, a, change(b, a));
  }
  return text;
}

std::string percent_change(std::uint64_t before, std::uint64_t after) {
  // A zero baseline has no percentage: it reads "new" when after is nonzero, so there is no
  // division by zero. For example, 200 then 230 gives "+15.0%".
  if (before == 0) return after == 0 ? "+0.0%" : "new";
  return fmt::format("{:+.1f}%", (static_cast<double>(after) - static_cast<double>(before)) * 100.0 /
                                     static_cast<double>(before));
}

bool grew_beyond(std::uint64_t before, std::uint64_t after, double pct) {
  // Growth means strictly more than before × (1 + pct/100). With before 100 and pct 5, 106 has
  // grown and 104 has not.
  return static_cast<double>(after) > static_cast<double>(before) * (1.0 + pct / 100.0);
}

// A percentage given on the command line: plain decimal digits with an
// optional fraction, nothing else (no sign, exponent, hex, blank, nan, inf).
CLI::Validator percentage() {
  // The whole part runs up to the first dot and the fraction follows it; with no dot the fraction
  // is taken as "0". This rejects "5.", ".5", "-1", "1e3" and "1.2.3", whose fraction holds a dot.
  // The strtod check rejects digit strings long enough to overflow to infinity. An empty return
  // string accepts the text.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const std::size_t dot = text.find('.');
        const std::string_view whole = std::string_view(text).substr(0, dot);
        const std::string_view fraction =
            dot == std::string::npos ? std::string_view("0") : std::string_view(text).substr(dot + 1);
        const auto digits = [](std::string_view part) {
          return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
        };
        if (!digits(whole) || !digits(fraction) || !std::isfinite(std::strtod(text.c_str(), nullptr)))
          return fmt::format("{} is not a percentage of 0 or more (plain decimal, such as 5 or 2.5)", text);
        return {};
      },
      "");
}

// Lists the differing options as "name (before -> after)", joined with commas.
std::string option_list(const std::vector<OptionDifference>& differences) {
  std::vector<std::string> parts;
  for (const auto& d : differences) parts.push_back(fmt::format("{} ({} -> {})", d.name, d.before, d.after));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Row words of a side that gives none are shown as "none".
std::string words_change(const std::optional<std::uint64_t>& before, const std::optional<std::uint64_t>& after) {
  // Only when both sides give a figure is the signed difference appended. For example, 40 and none
  // gives "40->none".
  if (before && after) return fmt::format("{}->{} ({})", *before, *after, change(*before, *after));
  const auto shown = [](const std::optional<std::uint64_t>& w) { return w ? fmt::format("{}", *w) : "none"; };
  return fmt::format("{}->{}", shown(before), shown(after));
}

bool words_grew(const std::optional<std::uint64_t>& before, const std::optional<std::uint64_t>& after, double pct) {
  // A side without the figure never counts as growth. judge_size lists such phases as wordless so
  // the skipped check is reported.
  return before && after && grew_beyond(*before, *after, pct);
}

// The per-phase timing tests, each p adjusted for how many were run.
void test_timings(std::vector<PhaseChange>& phases, const Gates& gates, Comparison& result) {
  // p is computed for every matched phase with enough runs, even without --fail-on-regression, so
  // the phase line can show it. Phases missing from the candidate take no part.
  std::vector<std::uint32_t> too_few_runs, too_many_runs;
  std::vector<double> ps;
  for (PhaseChange& m : phases) {
    if (m.after == nullptr) continue;
    if (m.before->runs_ns.size() >= kMinimumTimedRuns && m.after->runs_ns.size() >= kMinimumTimedRuns) {
      m.p = mann_whitney_slower_p(m.before->runs_ns, m.after->runs_ns);
      if (m.p) ps.push_back(*m.p);
      else too_many_runs.push_back(m.id);
    } else {
      too_few_runs.push_back(m.id);
    }
  }
  // `ps` was filled in phase order, one entry per phase with a p. Walking the phases again in the
  // same order lines each adjusted value up with its phase, so a phase gets p_holm exactly when it
  // has p.
  const std::vector<double> adjusted = holm_adjusted(ps);
  std::size_t next = 0;
  for (PhaseChange& m : phases)
    if (m.p) m.p_holm = adjusted[next++];
  // Without the timing gate, no skip is reported. Too few runs then cannot cause a refusal in
  // run_comparison.
  if (!gates.slower_pct) return;
  if (!too_few_runs.empty())
    result.skipped_gates.push_back(fmt::format("timing check skipped for phases {}: fewer than {} timed runs on a "
                                               "side (run both with --iterations {} or more)",
                                               fmt::join(too_few_runs, ", "), kMinimumTimedRuns, kMinimumTimedRuns));
  if (!too_many_runs.empty())
    result.skipped_gates.push_back(fmt::format("timing check skipped for phases {}: too many timed runs for the "
                                               "exact test",
                                               fmt::join(too_many_runs, ", ")));
}

// The gates that change a matched phase's size: any change, row-word growth.
void judge_size(PhaseChange& m, const Gates& gates, std::vector<std::string>& reasons,
                std::vector<std::uint32_t>& wordless) {
  // Reasons make the comparison fail; marks only tag the phase line. Each gate here adds both
  // together.
  const PhaseFigures& before = *m.before;
  const PhaseFigures& after = *m.after;
  auto mark = [&](const char* name, std::string reason) {
    m.marks.emplace_back(name);
    reasons.push_back(std::move(reason));
  };
  // A phase missing any of the four row-word figures is listed as wordless. The figures both sides
  // do give are still checked, so one phase can be both listed and marked.
  if (gates.row_words_growth_pct) {
    if (!before.row_words || !after.row_words || !before.maximum_row_words || !after.maximum_row_words)
      wordless.push_back(m.id);
    if (words_grew(before.row_words, after.row_words, *gates.row_words_growth_pct) ||
        words_grew(before.maximum_row_words, after.maximum_row_words, *gates.row_words_growth_pct))
      mark("ROW-WORDS-GREW", fmt::format("phase {} row words grew by {} (maximum {}; limit {}%)", m.id,
                                         percent_change(before.row_words.value_or(0), after.row_words.value_or(0)),
                                         percent_change(before.maximum_row_words.value_or(0),
                                                        after.maximum_row_words.value_or(0)),
                                         *gates.row_words_growth_pct));
  }
  // The optionals are compared as they are. Row words given on one side and absent on the other
  // count as a change.
  if (gates.any_change) {
    std::vector<std::string> what;
    if (after.horizon != before.horizon) what.push_back("horizon");
    if (before.fingerprint != after.fingerprint) what.push_back("fingerprint");
    if (after.row_words != before.row_words || after.maximum_row_words != before.maximum_row_words)
      what.push_back("row words");
    if (after.invariants != before.invariants) what.push_back("invariants");
    if (!what.empty()) mark("CHANGED", fmt::format("phase {} changed: {}", m.id, fmt::join(what, ", ")));
  }
}

// One matched phase's marks, with the reasons of those that fail it.
void judge_phase(PhaseChange& m, const Gates& gates, std::vector<std::string>& reasons,
                 std::vector<std::uint32_t>& wordless) {
  const PhaseFigures& before = *m.before;
  const PhaseFigures& after = *m.after;
  // A longer horizon always fails the comparison, whatever the gates. A shorter one is not marked.
  if (after.horizon > before.horizon) {
    m.marks.emplace_back("HORIZON-GREW");
    reasons.push_back(fmt::format("phase {} horizon grew from {} to {} cycles", m.id, before.horizon, after.horizon));
  }
  // A gap means nothing beside another bound.
  if (after.lower_bound != before.lower_bound) m.marks.emplace_back("BOUND-CHANGED");
  // SLOWER needs the gate, a significant Holm-adjusted p and median growth beyond the percentage,
  // all three. A large but noisy slowdown, or a significant but small one, passes.
  if (gates.slower_pct && m.p_holm && *m.p_holm < kSignificance &&
      grew_beyond(before.median_ns, after.median_ns, *gates.slower_pct)) {
    m.marks.emplace_back("SLOWER");
    reasons.push_back(fmt::format("phase {} median scheduling time grew by {} (limit {}%, p={:.4f}, Holm-adjusted "
                                  "{:.4f})",
                                  m.id, percent_change(before.median_ns, after.median_ns), *gates.slower_pct, *m.p,
                                  *m.p_holm));
  }
  judge_size(m, gates, reasons, wordless);
}

// Sums run over matched phases only; a phase missing from the candidate adds nothing to either
// side. Missing row words count as 0, and each changed fingerprint adds 1.
TotalChange total_change(const std::vector<PhaseChange>& phases) {
  TotalChange t;
  for (const PhaseChange& m : phases) {
    if (m.after == nullptr) continue;
    ++t.matched;
    t.horizon_before += m.before->horizon;
    t.horizon_after += m.after->horizon;
    t.gap_before += m.before->lower_bound_gap;
    t.gap_after += m.after->lower_bound_gap;
    t.words_before += m.before->row_words.value_or(0);
    t.words_after += m.after->row_words.value_or(0);
    t.median_before += m.before->median_ns;
    t.median_after += m.after->median_ns;
    t.fingerprints_changed += m.before->fingerprint != m.after->fingerprint;
  }
  return t;
}

// Whether the candidate is slower across the phases: the signed-rank test
// over the log ratios of the medians, and their geometric mean against the
// threshold. Phases with a zero median on a side have no ratio.
TimingAcrossPhases timing_across(const std::vector<PhaseChange>& phases, double pct) {
  // Each matched phase with nonzero medians on both sides adds its log ratio. For example, 100 ns
  // then 110 ns gives log 1.1, about 0.095.
  std::vector<double> logs;
  for (const PhaseChange& m : phases)
    if (m.after != nullptr && m.before->median_ns > 0 && m.after->median_ns > 0)
      logs.push_back(std::log(static_cast<double>(m.after->median_ns) / static_cast<double>(m.before->median_ns)));
  // The mean of the logs gives a geometric mean once exponentiated. For example, ratios 1.21 and
  // 1.0 give a mean log of about 0.095 and so a growth of +10%. With no ratios the loop never
  // runs, and the mean stays 0.
  double mean = 0.0;
  for (const double d : logs) mean += d / static_cast<double>(logs.size());
  TimingAcrossPhases t;
  t.phases = logs.size();
  t.growth_pct = (std::exp(mean) - 1.0) * 100.0;
  t.p = signed_rank_greater_p(logs);
  // Across the phases, slower needs both a significant signed-rank p and a geometric-mean growth
  // above the percentage.
  t.slower = t.p < kSignificance && t.growth_pct > pct;
  return t;
}

// Each baseline phase beside the candidate's, in baseline order.
std::vector<PhaseChange> pair_phases(const RunSide& baseline, const RunSide& candidate) {
  // Every PhaseChange points into the two RunSides' phase maps, so those sides must outlive the
  // result. A null `after` marks a phase the candidate lacks.
  std::vector<PhaseChange> phases;
  for (const auto& [id, before] : baseline.phases) {
    const auto found = candidate.phases.find(id);
    phases.push_back({id, &before, found == candidate.phases.end() ? nullptr : &found->second, {}, {}, {}});
  }
  return phases;
}

// The phase line of a matched phase, then its attribution and exploration lines.
void phase_lines(const PhaseChange& m, std::string& text) {
  const PhaseFigures& before = *m.before;
  const PhaseFigures& after = *m.after;
  // Each mark is preceded by a space and appended at the end of the phase line.
  std::string marks;
  for (const std::string& mark : m.marks) marks += " " + mark;
  text += fmt::format(
      "phase={} horizonCycles={}->{} ({}) lowerBoundGapCycles={}->{} ({}) endpointLowerBoundCycles={}->{} "
      "rowWords={} maximumRowWords={} scheduleCodegenMedianMs={}->{} ({}){} fingerprint={}{}\n",
      m.id, before.horizon, after.horizon, change(before.horizon, after.horizon), before.lower_bound_gap,
      after.lower_bound_gap, change(before.lower_bound_gap, after.lower_bound_gap), before.lower_bound,
      after.lower_bound, words_change(before.row_words, after.row_words),
      words_change(before.maximum_row_words, after.maximum_row_words), millis(before.median_ns),
      millis(after.median_ns), percent_change(before.median_ns, after.median_ns),
      m.p ? fmt::format(" p={:.4f} pHolm={:.4f}", *m.p, *m.p_holm) : "",
      before.fingerprint != after.fingerprint ? "CHANGED" : "same", marks);
  // The attribution line is written only when both sides give an attribution.
  if (!before.attribution.empty() && !after.attribution.empty()) text += attribution_change(m.id, before, after) + "\n";
  // The explore line is written when either side explored. A side without a best horizon shows
  // "none".
  if (before.best_horizon || after.best_horizon) {
    const auto shown = [](const std::optional<std::uint32_t>& cycles) {
      return cycles ? fmt::format("{}", *cycles) : std::string("none");
    };
    text += fmt::format("phase={} explore horizonCycles={}->{} bestHorizonCycles={}->{}\n", m.id, before.horizon,
                        after.horizon, shown(before.best_horizon), shown(after.best_horizon));
  }
}

std::string total_line(const TotalChange& t) {
  // The totals cover matched phases only, as summed by total_change.
  return fmt::format(
      "total matchedPhases={} horizonCycles={}->{} ({}) lowerBoundGapCycles={}->{} ({}) rowWords={}->{} ({}) "
      "scheduleCodegenMedianMs={}->{} ({}) fingerprintsChanged={}\n",
      t.matched, t.horizon_before, t.horizon_after, signed_change(t.horizon_after - t.horizon_before), t.gap_before,
      t.gap_after, signed_change(t.gap_after - t.gap_before), t.words_before, t.words_after,
      change(t.words_before, t.words_after), millis(t.median_before), millis(t.median_after),
      percent_change(t.median_before, t.median_after), t.fingerprints_changed);
}

}  // namespace

// The order of steps matters. The baseline must be whole, or nothing is judged. The timing tests
// run before the per-phase judgement, which reads their p_holm. Each candidate failure adds a
// reason.
Comparison compare_runs(const RunSide& baseline, const RunSide& candidate, const Gates& gates) {
  Comparison result;
  if (!baseline.complete) {
    result.refusal = fmt::format("the baseline run did not finish ({}): a baseline must be a whole run",
                                 fmt::join(baseline.failures, "; "));
    return result;
  }
  for (const std::string& note : baseline.notes) result.notes.push_back("baseline " + note);
  for (const std::string& note : candidate.notes) result.notes.push_back("candidate " + note);
  result.phases = pair_phases(baseline, candidate);
  // A candidate that failed before any phase fails below; one that finished
  // with nothing in common cannot be judged.
  const bool none_matched = std::none_of(result.phases.begin(), result.phases.end(),
                                         [](const PhaseChange& m) { return m.after != nullptr; });
  // When no phase matched and the candidate finished, there is nothing to judge. A candidate that
  // did not finish goes on, so its failures become reasons below.
  if (none_matched && candidate.complete) {
    result.refusal = baseline.phases.empty()
                         ? std::string("the baseline holds no phase: there is nothing to compare")
                         : std::string("the runs have no phase in common: there is nothing to compare");
    return result;
  }
  test_timings(result.phases, gates, result);
  std::vector<std::uint32_t> wordless;
  for (PhaseChange& m : result.phases) {
    if (m.after != nullptr) judge_phase(m, gates, result.reasons, wordless);
    else result.reasons.push_back(fmt::format("phase {} is missing from the candidate", m.id));
  }
  // Phases only in the candidate are listed in the output but are no reason to fail.
  for (const auto& [id, after] : candidate.phases)
    if (!baseline.phases.contains(id)) result.only_in_candidate.push_back(id);
  result.total = total_change(result.phases);
  if (gates.slower_pct) {
    // The test across phases runs only with --fail-on-regression, which also means its result is
    // printed only then.
    const TimingAcrossPhases& t = result.timing.emplace(timing_across(result.phases, *gates.slower_pct));
    if (t.slower)
      result.reasons.push_back(fmt::format("the median scheduling times grew by a geometric mean of {:+.1f}% over {} "
                                           "phases (limit {}%, signed-rank p={:.4f})",
                                           t.growth_pct, t.phases, *gates.slower_pct, t.p));
  }
  if (!wordless.empty())
    result.skipped_gates.push_back(fmt::format("row-word check skipped for phases {}: a side gives no row words",
                                               fmt::join(wordless, ", ")));
  result.candidate_failures = candidate.failures;
  for (std::size_t i = 0; i < candidate.failures.size(); ++i) result.reasons.push_back("the candidate run failed");
  return result;
}

// Output order: notes, then one block per baseline phase, phases only in the candidate, totals,
// the timing line, skipped gates, candidate failures, and finally the result line with every
// reason joined by "; ".
std::string format_comparison(const Comparison& c) {
  std::string text;
  for (const std::string& note : c.notes) text += "note: " + note + "\n";
  for (const PhaseChange& m : c.phases) {
    if (m.after != nullptr) phase_lines(m, text);
    else text += fmt::format("phase={} missing from the candidate\n", m.id);
  }
  for (const std::uint32_t id : c.only_in_candidate) text += fmt::format("phase={} only in the candidate\n", id);
  text += total_line(c.total);
  if (!c.timing) text += "timing check off: give --fail-on-regression PCT to fail on slower phases\n";
  if (const auto& t = c.timing)
    text += fmt::format("timing run phases={} geometricMeanChange={:+.1f}% p={:.4f}{}\n", t->phases, t->growth_pct,
                        t->p, t->slower ? " SLOWER" : "");
  for (const std::string& skipped : c.skipped_gates) text += skipped + "\n";
  for (const std::string& failure : c.candidate_failures) text += "candidate run failed: " + failure + "\n";
  if (c.regression())
    text += fmt::format("result=REGRESSION ({})\n", fmt::join(c.reasons, "; "));
  else
    text += "result=PASS\n";
  return text;
}

namespace {

// The command line, parsed.
struct CompareCommand {
  // The percentages are kept as text so the validator sees what was typed. run_compare turns them
  // into gates.
  std::vector<std::string> files;
  std::vector<std::string> baseline_paths;
  std::vector<std::string> candidate_paths;
  std::string slower_pct;
  std::string growth_pct;
  Gates gates;
  bool allow_option_change = false;
  bool allow_skipped_gates = false;
  bool merge = false;
  std::string output;
};

void add_options(CLI::App& app, CompareCommand& c) {
  // Positional files: the baseline then the candidate, or with --merge every shard.
  app.add_option("FILES", c.files, "BASELINE CANDIDATE, or with --merge the shards to join")->type_name("");
  // Several files after one option, so that a shell pattern names all shards.
  app.add_option("--baseline", c.baseline_paths, "Baseline documents (the shards of one run)")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->type_name("<FILE>");
  app.add_option("--candidate", c.candidate_paths, "Candidate documents (the shards of one run)")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->type_name("<FILE>");
  // The same percentage serves both the per-phase test and the test across phases.
  app.add_option("--fail-on-regression", c.slower_pct,
                 "Also fail when a median scheduling time grows by more than PCT percent and the exact "
                 "Mann-Whitney test finds it slower (Holm-adjusted p < 0.05; phases timed at least 5 times on both "
                 "sides), or when the medians grow by more than PCT percent in geometric mean and the signed-rank "
                 "test across the phases finds the candidate slower")
      ->type_name("<PCT>")
      ->check(percentage());
  app.add_flag("--fail-on-change", c.gates.any_change,
               "Fail on any change of horizon, fingerprint, row words or invariants");
  app.add_option("--max-row-words-growth", c.growth_pct,
                 "Fail when rowWords or maximumRowWords of a phase grows by more than PCT percent")
      ->type_name("<PCT>")
      ->check(percentage());
  app.add_flag("--allow-option-change", c.allow_option_change,
               "Compare runs whose options that change results differ (otherwise refused)");
  app.add_flag("--allow-skipped-gates", c.allow_skipped_gates,
               "Go on, with a warning, when a gate asked for cannot run (otherwise refused)");
  app.add_flag("--merge", c.merge, "Join the shards of one run into one document, written to -o");
  app.add_option("-o,--output", c.output, "Where --merge writes the joined document (- for standard output)")
      ->type_name("<FILE>");
}

// --merge: the joined document to -o; 0 when the run is whole and finished.
int run_merge(const CompareCommand& c, std::FILE* out, std::FILE* err, const std::function<int(std::string)>& refuse) {
  // --merge takes only positional shards and needs -o. Mixing it with --baseline or --candidate is
  // refused.
  if (c.files.empty() || c.output.empty() || !c.baseline_paths.empty() || !c.candidate_paths.empty())
    return refuse("--merge takes the shard documents and -o OUT");
  const auto merged = read_documents(c.files, true);
  if (!merged) return refuse(merged.error());
  for (const std::string& note : merged->notes) std::fputs(fmt::format("note: {}\n", note).c_str(), err);
  if (auto written = write_output(c.output, document_text(merged->json), out); !written) {
    std::fputs(fmt::format("corvane-compare: {}\n", written.error()).c_str(), err);
    return 1;
  }
  const auto status = merged->json.FindMember("status");
  // The joined document is written even when the run did not finish. Only its "status" being "ok"
  // gives 0.
  return status != merged->json.MemberEnd() && status->value == "ok" ? 0 : 1;
}

int run_comparison(CompareCommand& c, std::FILE* out, std::FILE* err, const std::function<int(std::string)>& refuse) {
  // -o is refused outside --merge, so it cannot be silently ignored.
  if (!c.output.empty()) return refuse("-o is for --merge");
  if (c.files.size() > 2) return refuse("give one baseline and one candidate document, or --baseline/--candidate");
  // The positional files go in front of the option lists. For example, `A B --baseline C` gives
  // baselines [A, C] and candidates [B]. A lone positional file is a baseline, and candidates must
  // then come from --candidate.
  if (!c.files.empty()) c.baseline_paths.insert(c.baseline_paths.begin(), c.files[0]);
  if (c.files.size() == 2) c.candidate_paths.insert(c.candidate_paths.begin(), c.files[1]);
  if (c.baseline_paths.empty() || c.candidate_paths.empty())
    return refuse("give at least one baseline and one candidate document");
  std::string refusal;
  const auto baseline = read_side(c.baseline_paths, refusal);
  // The candidate is read only when the baseline was. `refusal` then holds the message of
  // whichever side failed.
  const auto candidate = baseline ? read_side(c.candidate_paths, refusal) : std::nullopt;
  if (!baseline || !candidate) return refuse(refusal);
  // Runs are matched by snapshot digest. Different snapshots are refused outright, with no flag to
  // allow them.
  if (baseline->digest != candidate->digest)
    return refuse(fmt::format("the baseline and the candidate are runs of different snapshots (digest {} and {})",
                              baseline->digest, candidate->digest));
  // Only option differences of the Result and Timing kinds are kept; any other kind is neither
  // refused nor warned about.
  std::vector<OptionDifference> results, timings;
  for (auto& difference : option_differences(baseline->options, candidate->options)) {
    if (difference.kind == OptionKind::Result) results.push_back(difference);
    if (difference.kind == OptionKind::Timing) timings.push_back(difference);
  }
  // Differing result options are refused unless allowed. When allowed, they become a warning
  // printed ahead of the comparison.
  if (!results.empty() && !c.allow_option_change)
    return refuse(fmt::format("the runs differ in options that change results: {}; give --allow-option-change to "
                              "compare them anyway",
                              option_list(results)));
  const Comparison comparison = compare_runs(*baseline, *candidate, c.gates);
  if (comparison.refusal) return refuse(*comparison.refusal);
  // Skipped gates refuse the comparison unless allowed; when allowed, each is warned about on
  // standard error.
  if (!comparison.skipped_gates.empty() && !c.allow_skipped_gates)
    return refuse(fmt::format("{}; give --allow-skipped-gates to compare without them",
                              fmt::join(comparison.skipped_gates, "; ")));
  for (const std::string& skipped : comparison.skipped_gates)
    std::fputs(fmt::format("warning: {}\n", skipped).c_str(), err);
  std::string warnings;
  if (!results.empty())
    warnings += fmt::format("warning: the runs differ in options that change results: {}\n", option_list(results));
  if (!timings.empty())
    warnings += fmt::format("warning: the runs differ in options that change timings: {}; their times may not "
                            "compare\n",
                            option_list(timings));
  // The warnings and the comparison go out in one checked write. A failed write gives status 1,
  // even for a passing comparison.
  if (auto written = write_stream(out, warnings + format_comparison(comparison), "write standard output");
      !written) {
    std::fputs(fmt::format("corvane-compare: {}\n", written.error()).c_str(), err);
    return 1;
  }
  // Exit status: 0 for a pass, 1 for a regression or a failed write, 2 for a refusal or a bad
  // command line.
  return comparison.regression() ? 1 : 0;
}

}  // namespace

int run_compare(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  CLI::App app("Compare two corvane runs from their --format json or jsonl documents", "corvane-compare");
  CompareCommand command;
  add_options(app, command);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // --help prints to standard output and exits 0, unless that write fails, which gives 1.
    if (auto written = write_stream(out, app.help(), "write standard output"); !written) {
      std::fputs(fmt::format("corvane-compare: {}\n", written.error()).c_str(), err);
      return 1;
    }
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fputs(fmt::format("corvane-compare: {}\nRun with --help for more information.\n", e.what()).c_str(), err);
    return 2;
  }
  // Every refusal prints its message and returns 2, the same status as a bad command line.
  const std::function<int(std::string)> refuse = [&](const std::string& message) {
    std::fputs(fmt::format("corvane-compare: {}\n", message).c_str(), err);
    return 2;
  };
  // strtod cannot fail here, since the validator has already accepted the text. An empty string
  // means the option was not given. "0" gives a gate of 0%, where any growth counts.
  if (!command.slower_pct.empty()) command.gates.slower_pct = std::strtod(command.slower_pct.c_str(), nullptr);
  if (!command.growth_pct.empty())
    command.gates.row_words_growth_pct = std::strtod(command.growth_pct.c_str(), nullptr);
  return command.merge ? run_merge(command, out, err, refuse) : run_comparison(command, out, err, refuse);
}

}  // namespace corvane::compare
