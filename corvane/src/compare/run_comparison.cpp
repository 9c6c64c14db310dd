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

constexpr std::size_t kMinimumTimedRuns = 5;
constexpr double kSignificance = 0.05;

std::string millis(std::uint64_t ns) { return format_millis(Duration::from_nanos(ns).millis()); }

std::string signed_change(std::int64_t delta) { return fmt::format("{:+}", delta); }

std::string change(std::uint64_t before, std::uint64_t after) {
  return signed_change(static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before));
}

// Each cause both sides name, before -> after; a cause only one side names
// counts as 0 on the other.
std::string attribution_change(std::uint32_t id, const PhaseFigures& before, const PhaseFigures& after) {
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
  if (before == 0) return after == 0 ? "+0.0%" : "new";
  return fmt::format("{:+.1f}%", (static_cast<double>(after) - static_cast<double>(before)) * 100.0 /
                                     static_cast<double>(before));
}

bool grew_beyond(std::uint64_t before, std::uint64_t after, double pct) {
  return static_cast<double>(after) > static_cast<double>(before) * (1.0 + pct / 100.0);
}

// A percentage given on the command line: plain decimal digits with an
// optional fraction, nothing else (no sign, exponent, hex, blank, nan, inf).
CLI::Validator percentage() {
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

std::string option_list(const std::vector<OptionDifference>& differences) {
  std::vector<std::string> parts;
  for (const auto& d : differences) parts.push_back(fmt::format("{} ({} -> {})", d.name, d.before, d.after));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Row words of a side that gives none are shown as "none".
std::string words_change(const std::optional<std::uint64_t>& before, const std::optional<std::uint64_t>& after) {
  if (before && after) return fmt::format("{}->{} ({})", *before, *after, change(*before, *after));
  const auto shown = [](const std::optional<std::uint64_t>& w) { return w ? fmt::format("{}", *w) : "none"; };
  return fmt::format("{}->{}", shown(before), shown(after));
}

bool words_grew(const std::optional<std::uint64_t>& before, const std::optional<std::uint64_t>& after, double pct) {
  return before && after && grew_beyond(*before, *after, pct);
}

// A baseline phase and its candidate, with the timing test's p when it ran.
struct Matched {
  std::uint32_t id = 0;
  const PhaseFigures* before = nullptr;
  const PhaseFigures* after = nullptr;
  std::optional<double> p;
  std::optional<double> p_holm;
};

// Accumulates the lines and the reasons of a regression.
struct Verdict {
  std::string text;
  std::vector<std::string> reasons;
  void line(const std::string& t) { text += t + "\n"; }
};

// The per-phase timing tests, each p adjusted for how many were run.
void test_timings(std::vector<Matched>& matched, const Gates& gates, Comparison& result) {
  std::vector<std::uint32_t> too_few_runs, too_many_runs;
  std::vector<double> ps;
  for (Matched& m : matched) {
    if (m.before->runs_ns.size() >= kMinimumTimedRuns && m.after->runs_ns.size() >= kMinimumTimedRuns) {
      m.p = mann_whitney_slower_p(m.before->runs_ns, m.after->runs_ns);
      if (m.p) ps.push_back(*m.p);
      else too_many_runs.push_back(m.id);
    } else {
      too_few_runs.push_back(m.id);
    }
  }
  const std::vector<double> adjusted = holm_adjusted(ps);
  std::size_t next = 0;
  for (Matched& m : matched)
    if (m.p) m.p_holm = adjusted[next++];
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

// One matched phase's line and marks.
void judge_phase(const Matched& m, const Gates& gates, Verdict& v, std::vector<std::uint32_t>& wordless) {
  const PhaseFigures& before = *m.before;
  const PhaseFigures& after = *m.after;
  const std::uint32_t id = m.id;
  const bool fingerprint_changed = before.fingerprint != after.fingerprint;
  std::string marks;
  auto mark = [&](const char* name, std::string reason) {
    marks += " ";
    marks += name;
    v.reasons.push_back(std::move(reason));
  };
  if (after.horizon > before.horizon)
    mark("HORIZON-GREW", fmt::format("phase {} horizon grew from {} to {} cycles", id, before.horizon, after.horizon));
  // A gap means nothing beside another bound.
  if (after.lower_bound != before.lower_bound) marks += " BOUND-CHANGED";
  if (gates.slower_pct && m.p_holm && *m.p_holm < kSignificance &&
      grew_beyond(before.median_ns, after.median_ns, *gates.slower_pct))
    mark("SLOWER", fmt::format("phase {} median scheduling time grew by {} (limit {}%, p={:.4f}, Holm-adjusted {:.4f})",
                               id, percent_change(before.median_ns, after.median_ns), *gates.slower_pct, *m.p,
                               *m.p_holm));
  if (gates.row_words_growth_pct) {
    if (!before.row_words || !after.row_words || !before.maximum_row_words || !after.maximum_row_words)
      wordless.push_back(id);
    if (words_grew(before.row_words, after.row_words, *gates.row_words_growth_pct) ||
        words_grew(before.maximum_row_words, after.maximum_row_words, *gates.row_words_growth_pct))
      mark("ROW-WORDS-GREW", fmt::format("phase {} row words grew by {} (maximum {}; limit {}%)", id,
                                         percent_change(before.row_words.value_or(0), after.row_words.value_or(0)),
                                         percent_change(before.maximum_row_words.value_or(0),
                                                        after.maximum_row_words.value_or(0)),
                                         *gates.row_words_growth_pct));
  }
  if (gates.any_change) {
    std::vector<std::string> what;
    if (after.horizon != before.horizon) what.push_back("horizon");
    if (fingerprint_changed) what.push_back("fingerprint");
    if (after.row_words != before.row_words || after.maximum_row_words != before.maximum_row_words)
      what.push_back("row words");
    if (after.invariants != before.invariants) what.push_back("invariants");
    if (!what.empty()) mark("CHANGED", fmt::format("phase {} changed: {}", id, fmt::join(what, ", ")));
  }
  v.line(fmt::format(
      "phase={} horizonCycles={}->{} ({}) lowerBoundGapCycles={}->{} ({}) endpointLowerBoundCycles={}->{} "
      "rowWords={} maximumRowWords={} scheduleCodegenMedianMs={}->{} ({}){} fingerprint={}{}",
      id, before.horizon, after.horizon, change(before.horizon, after.horizon), before.lower_bound_gap,
      after.lower_bound_gap, change(before.lower_bound_gap, after.lower_bound_gap), before.lower_bound,
      after.lower_bound, words_change(before.row_words, after.row_words),
      words_change(before.maximum_row_words, after.maximum_row_words), millis(before.median_ns),
      millis(after.median_ns), percent_change(before.median_ns, after.median_ns),
      m.p ? fmt::format(" p={:.4f} pHolm={:.4f}", *m.p, *m.p_holm) : "", fingerprint_changed ? "CHANGED" : "same",
      marks));
  if (!before.attribution.empty() && !after.attribution.empty()) v.line(attribution_change(id, before, after));
  if (before.best_horizon || after.best_horizon) {
    const auto shown = [](const std::optional<std::uint32_t>& cycles) {
      return cycles ? fmt::format("{}", *cycles) : std::string("none");
    };
    v.line(fmt::format("phase={} explore horizonCycles={}->{} bestHorizonCycles={}->{}", id, before.horizon,
                       after.horizon, shown(before.best_horizon), shown(after.best_horizon)));
  }
}

// The total line: sums over the matched phases (each side's sums were
// checked to fit, so none of these wraps).
void total_line(const std::vector<Matched>& matched, Verdict& v) {
  std::int64_t horizon_before = 0, horizon_after = 0, gap_before = 0, gap_after = 0;
  std::uint64_t words_before = 0, words_after = 0, median_before = 0, median_after = 0, changed = 0;
  for (const Matched& m : matched) {
    horizon_before += m.before->horizon;
    horizon_after += m.after->horizon;
    gap_before += m.before->lower_bound_gap;
    gap_after += m.after->lower_bound_gap;
    words_before += m.before->row_words.value_or(0);
    words_after += m.after->row_words.value_or(0);
    median_before += m.before->median_ns;
    median_after += m.after->median_ns;
    changed += m.before->fingerprint != m.after->fingerprint;
  }
  v.line(fmt::format(
      "total matchedPhases={} horizonCycles={}->{} ({}) lowerBoundGapCycles={}->{} ({}) rowWords={}->{} ({}) "
      "scheduleCodegenMedianMs={}->{} ({}) fingerprintsChanged={}",
      matched.size(), horizon_before, horizon_after, signed_change(horizon_after - horizon_before), gap_before,
      gap_after, signed_change(gap_after - gap_before), words_before, words_after, change(words_before, words_after),
      millis(median_before), millis(median_after), percent_change(median_before, median_after), changed));
}

// Whether the candidate is slower across the phases: the signed-rank test
// over the log ratios of the medians, and their geometric mean against the
// threshold. Phases with a zero median on a side have no ratio.
void run_timing_line(const std::vector<Matched>& matched, double pct, Verdict& v) {
  std::vector<double> logs;
  for (const Matched& m : matched)
    if (m.before->median_ns > 0 && m.after->median_ns > 0)
      logs.push_back(std::log(static_cast<double>(m.after->median_ns) / static_cast<double>(m.before->median_ns)));
  double mean = 0.0;
  for (const double d : logs) mean += d / static_cast<double>(logs.size());
  const double growth = (std::exp(mean) - 1.0) * 100.0;
  const double p = signed_rank_greater_p(logs);
  const bool slower = p < kSignificance && growth > pct;
  v.line(fmt::format("timing run phases={} geometricMeanChange={:+.1f}% p={:.4f}{}", logs.size(), growth, p,
                     slower ? " SLOWER" : ""));
  if (slower)
    v.reasons.push_back(fmt::format("the median scheduling times grew by a geometric mean of {:+.1f}% over {} phases "
                                    "(limit {}%, signed-rank p={:.4f})",
                                    growth, logs.size(), pct, p));
}

}  // namespace

Comparison compare_runs(const RunSide& baseline, const RunSide& candidate, const Gates& gates) {
  Comparison result;
  if (!baseline.complete) {
    result.refusal = fmt::format("the baseline run did not finish ({}): a baseline must be a whole run",
                                 fmt::join(baseline.failures, "; "));
    return result;
  }
  Verdict v;
  for (const std::string& note : baseline.notes) v.line("note: baseline " + note);
  for (const std::string& note : candidate.notes) v.line("note: candidate " + note);
  std::vector<Matched> matched;
  std::vector<std::uint32_t> missing;
  for (const auto& [id, before] : baseline.phases) {
    const auto found = candidate.phases.find(id);
    if (found == candidate.phases.end()) missing.push_back(id);
    else matched.push_back({id, &before, &found->second, std::nullopt, std::nullopt});
  }
  // A candidate that failed before any phase fails below; one that finished
  // with nothing in common cannot be judged.
  if (matched.empty() && candidate.complete) {
    result.refusal = baseline.phases.empty()
                         ? std::string("the baseline holds no phase: there is nothing to compare")
                         : std::string("the runs have no phase in common: there is nothing to compare");
    return result;
  }
  test_timings(matched, gates, result);
  std::vector<std::uint32_t> wordless;
  auto next = matched.begin();
  for (const auto& [id, before] : baseline.phases) {
    if (next != matched.end() && next->id == id) {
      judge_phase(*next++, gates, v, wordless);
      continue;
    }
    v.line(fmt::format("phase={} missing from the candidate", id));
    v.reasons.push_back(fmt::format("phase {} is missing from the candidate", id));
  }
  for (const auto& [id, after] : candidate.phases)
    if (!baseline.phases.contains(id)) v.line(fmt::format("phase={} only in the candidate", id));
  total_line(matched, v);
  if (!gates.slower_pct) v.line("timing check off: give --fail-on-regression PCT to fail on slower phases");
  if (gates.slower_pct) run_timing_line(matched, *gates.slower_pct, v);
  if (!wordless.empty())
    result.skipped_gates.push_back(fmt::format("row-word check skipped for phases {}: a side gives no row words",
                                               fmt::join(wordless, ", ")));
  for (const std::string& skipped : result.skipped_gates) v.line(skipped);
  for (const std::string& failure : candidate.failures) {
    v.line("candidate run failed: " + failure);
    v.reasons.push_back("the candidate run failed");
  }
  result.regression = !v.reasons.empty();
  if (result.regression)
    v.line(fmt::format("result=REGRESSION ({})", fmt::join(v.reasons, "; ")));
  else
    v.line("result=PASS");
  result.text = std::move(v.text);
  return result;
}

namespace {

// The command line, parsed.
struct CompareCommand {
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
  app.add_option("FILES", c.files, "BASELINE CANDIDATE, or with --merge the shards to join")->type_name("");
  // Several files after one option, so that a shell pattern names all shards.
  app.add_option("--baseline", c.baseline_paths, "Baseline documents (the shards of one run)")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->type_name("<FILE>");
  app.add_option("--candidate", c.candidate_paths, "Candidate documents (the shards of one run)")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->type_name("<FILE>");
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
  return status != merged->json.MemberEnd() && status->value == "ok" ? 0 : 1;
}

int run_comparison(CompareCommand& c, std::FILE* out, std::FILE* err, const std::function<int(std::string)>& refuse) {
  if (!c.output.empty()) return refuse("-o is for --merge");
  if (c.files.size() > 2) return refuse("give one baseline and one candidate document, or --baseline/--candidate");
  if (!c.files.empty()) c.baseline_paths.insert(c.baseline_paths.begin(), c.files[0]);
  if (c.files.size() == 2) c.candidate_paths.insert(c.candidate_paths.begin(), c.files[1]);
  if (c.baseline_paths.empty() || c.candidate_paths.empty())
    return refuse("give at least one baseline and one candidate document");
  std::string refusal;
  const auto baseline = read_side(c.baseline_paths, refusal);
  const auto candidate = baseline ? read_side(c.candidate_paths, refusal) : std::nullopt;
  if (!baseline || !candidate) return refuse(refusal);
  if (baseline->digest != candidate->digest)
    return refuse(fmt::format("the baseline and the candidate are runs of different snapshots (digest {} and {})",
                              baseline->digest, candidate->digest));
  std::vector<OptionDifference> results, timings;
  for (auto& difference : option_differences(baseline->options, candidate->options)) {
    if (difference.kind == OptionKind::Result) results.push_back(difference);
    if (difference.kind == OptionKind::Timing) timings.push_back(difference);
  }
  if (!results.empty() && !c.allow_option_change)
    return refuse(fmt::format("the runs differ in options that change results: {}; give --allow-option-change to "
                              "compare them anyway",
                              option_list(results)));
  const Comparison comparison = compare_runs(*baseline, *candidate, c.gates);
  if (comparison.refusal) return refuse(*comparison.refusal);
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
  if (auto written = write_stream(out, warnings + comparison.text, "write standard output"); !written) {
    std::fputs(fmt::format("corvane-compare: {}\n", written.error()).c_str(), err);
    return 1;
  }
  return comparison.regression ? 1 : 0;
}

}  // namespace

int run_compare(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  CLI::App app("Compare two corvane runs from their --format json or jsonl documents", "corvane-compare");
  CompareCommand command;
  add_options(app, command);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    if (auto written = write_stream(out, app.help(), "write standard output"); !written) {
      std::fputs(fmt::format("corvane-compare: {}\n", written.error()).c_str(), err);
      return 1;
    }
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fputs(fmt::format("corvane-compare: {}\nRun with --help for more information.\n", e.what()).c_str(), err);
    return 2;
  }
  const std::function<int(std::string)> refuse = [&](const std::string& message) {
    std::fputs(fmt::format("corvane-compare: {}\n", message).c_str(), err);
    return 2;
  };
  if (!command.slower_pct.empty()) command.gates.slower_pct = std::strtod(command.slower_pct.c_str(), nullptr);
  if (!command.growth_pct.empty())
    command.gates.row_words_growth_pct = std::strtod(command.growth_pct.c_str(), nullptr);
  return command.merge ? run_merge(command, out, err, refuse) : run_comparison(command, out, err, refuse);
}

}  // namespace corvane::compare
