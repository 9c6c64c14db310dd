// Reading the documents and judging the change. Runs are matched by the
// snapshot's digest, not its path, because shards and baselines are often run
// from different places. Only a longer horizon, a failed candidate run or a
// phase the candidate lost is a regression by default; the gates add times,
// any change and row-word growth. A time is judged only when the percentage
// is exceeded and the exact test finds the candidate slower, which needs at
// least 5 timed runs a side; a skipped check is always said, with its reason.
#include "compare/run_comparison.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "compare/mann_whitney.hpp"
#include "compare/run_document.hpp"
#include "report/command_error.hpp"
#include "report/duration.hpp"
#include "report/phase_report.hpp"

namespace corvane::compare {

namespace {

constexpr std::size_t kMinimumTimedRuns = 5;
constexpr double kSignificance = 0.05;

std::optional<PhaseFigures> phase_figures(const rapidjson::Value& phase) {
  if (!phase.IsObject()) return std::nullopt;
  auto u64 = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto it = phase.FindMember(key);
    if (it == phase.MemberEnd() || !it->value.IsUint64()) return std::nullopt;
    return it->value.GetUint64();
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = phase.FindMember(key);
    if (it == phase.MemberEnd() || !it->value.IsString()) return std::nullopt;
    return it->value.GetString();
  };
  const auto horizon = u64("horizonCycles");
  const auto bound = u64("endpointLowerBoundCycles");
  const auto gap = u64("lowerBoundGapCycles");
  const auto row_words = u64("rowWords");
  const auto maximum_row_words = u64("maximumRowWords");
  const auto fingerprint = text("rowFingerprint");
  const auto runs = phase.FindMember("scheduleCodegenNs");
  if (!horizon || !bound || !gap || !row_words || !maximum_row_words || !fingerprint ||
      runs == phase.MemberEnd() || !runs->value.IsArray() || runs->value.Empty())
    return std::nullopt;
  PhaseFigures figures;
  for (const auto& run : runs->value.GetArray()) {
    if (!run.IsUint64()) return std::nullopt;
    figures.runs_ns.push_back(run.GetUint64());
  }
  std::sort(figures.runs_ns.begin(), figures.runs_ns.end());
  figures.horizon = static_cast<std::uint32_t>(*horizon);
  figures.lower_bound = static_cast<std::uint32_t>(*bound);
  figures.lower_bound_gap = static_cast<std::uint32_t>(*gap);
  figures.row_words = *row_words;
  figures.maximum_row_words = *maximum_row_words;
  figures.median_ns = figures.runs_ns[percentile_index(figures.runs_ns.size(), 50)];
  figures.fingerprint = *fingerprint;
  figures.invariants = text("invariants").value_or("absent");
  // An explanation is optional; a part that is not a count leaves it out.
  if (const auto e = phase.FindMember("explain"); e != phase.MemberEnd() && e->value.IsObject()) {
    if (const auto a = e->value.FindMember("attribution"); a != e->value.MemberEnd() && a->value.IsObject()) {
      for (const auto& part : a->value.GetObject()) {
        if (!part.value.IsUint64()) {
          figures.attribution.clear();
          break;
        }
        figures.attribution.emplace_back(part.name.GetString(), part.value.GetUint64());
      }
    }
  }
  if (const auto x = phase.FindMember("explore"); x != phase.MemberEnd() && x->value.IsObject()) {
    if (const auto b = x->value.FindMember("bestHorizonCycles"); b != x->value.MemberEnd() && b->value.IsUint())
      figures.best_horizon = b->value.GetUint();
  }
  return figures;
}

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

// A percentage given on the command line: a plain number, 0 or more.
CLI::Validator percentage() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0)
          return fmt::format("{} is not a percentage of 0 or more", text);
        return {};
      },
      "");
}

std::string option_list(const std::vector<OptionDifference>& differences) {
  std::vector<std::string> parts;
  for (const auto& d : differences) parts.push_back(fmt::format("{} ({} -> {})", d.name, d.before, d.after));
  return fmt::format("{}", fmt::join(parts, ", "));
}

bool write_file(const std::string& path, const std::string& text, std::string& refusal) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    refusal = fmt::format("create {}: {}", path, system_message(errno));
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int error = errno;
  if (std::fclose(file) != 0 || !written) {
    refusal = fmt::format("write {}: {}", path, system_message(written ? errno : error));
    return false;
  }
  return true;
}

std::optional<RunDocument> read_documents(const std::vector<std::string>& paths, std::string& refusal) {
  std::vector<RunDocument> documents;
  for (const std::string& path : paths) {
    auto document = read_run_document(path);
    if (!document) {
      refusal = document.error();
      return std::nullopt;
    }
    documents.push_back(std::move(*document));
  }
  auto merged = merge_run_documents(std::move(documents));
  if (!merged) {
    refusal = merged.error();
    return std::nullopt;
  }
  return std::move(*merged);
}

}  // namespace

std::optional<RunSide> read_side(const std::vector<std::string>& paths, std::string& refusal) {
  auto document = read_documents(paths, refusal);
  if (!document) return std::nullopt;
  const rapidjson::Value& json = document->json;
  const std::string label = document->path.empty() ? fmt::format("{}", fmt::join(paths, ", ")) : document->path;
  RunSide side;
  side.notes = std::move(document->notes);
  const auto snapshot = json.FindMember("snapshot");
  if (snapshot == json.MemberEnd() || !snapshot->value.IsObject() || !snapshot->value.HasMember("digest") ||
      !snapshot->value["digest"].IsString()) {
    refusal = fmt::format("{} holds no snapshot digest: its run ended before the snapshot was read", label);
    return std::nullopt;
  }
  side.digest = snapshot->value["digest"].GetString();
  const auto options = json.FindMember("options");
  side.options.SetObject();
  if (options != json.MemberEnd()) side.options.CopyFrom(options->value, side.options.GetAllocator());
  for (const auto& phase : json["phases"].GetArray()) {
    const auto figures = phase_figures(phase);
    if (!figures || !phase.HasMember("phase") || !phase["phase"].IsUint()) {
      refusal = fmt::format("{} holds a phase record without its figures", label);
      return std::nullopt;
    }
    const std::uint32_t id = phase["phase"].GetUint();
    if (!side.phases.emplace(id, *figures).second) {
      refusal = fmt::format("phase {} appears twice in {}", id, label);
      return std::nullopt;
    }
  }
  const auto status = json.FindMember("status");
  if (status == json.MemberEnd() || !status->value.IsString() || std::string(status->value.GetString()) != "ok") {
    const auto error = json.FindMember("error");
    const bool has_message = error != json.MemberEnd() && error->value.IsObject() &&
                             error->value.HasMember("message") && error->value["message"].IsString();
    const std::string message = has_message ? error->value["message"].GetString() : "the run did not end";
    side.failures.push_back(document->path.empty() ? message : fmt::format("{}: {}", document->path, message));
  }
  return side;
}

Comparison compare_runs(const RunSide& baseline, const RunSide& candidate, const Gates& gates) {
  Comparison result;
  std::vector<std::string> reasons;
  auto line = [&](const std::string& text) { result.text += text + "\n"; };
  for (const std::string& note : baseline.notes) line("note: baseline " + note);
  for (const std::string& note : candidate.notes) line("note: candidate " + note);

  std::int64_t horizon_before = 0, horizon_after = 0, gap_before = 0, gap_after = 0;
  std::uint64_t words_before = 0, words_after = 0, median_before = 0, median_after = 0, matched = 0, changed = 0;
  std::vector<std::uint32_t> too_few_runs, too_many_runs;
  for (const auto& [id, before] : baseline.phases) {
    const auto found = candidate.phases.find(id);
    if (found == candidate.phases.end()) {
      line(fmt::format("phase={} missing from the candidate", id));
      reasons.push_back(fmt::format("phase {} is missing from the candidate", id));
      continue;
    }
    const PhaseFigures& after = found->second;
    ++matched;
    horizon_before += before.horizon;
    horizon_after += after.horizon;
    gap_before += before.lower_bound_gap;
    gap_after += after.lower_bound_gap;
    words_before += before.row_words;
    words_after += after.row_words;
    median_before += before.median_ns;
    median_after += after.median_ns;
    const bool fingerprint_changed = before.fingerprint != after.fingerprint;
    changed += fingerprint_changed;

    std::string marks;
    auto mark = [&](const char* name, std::string reason) {
      marks += " ";
      marks += name;
      reasons.push_back(std::move(reason));
    };
    if (after.horizon > before.horizon)
      mark("HORIZON-GREW", fmt::format("phase {} horizon grew from {} to {} cycles", id, before.horizon, after.horizon));
    // A gap means nothing beside another bound.
    if (after.lower_bound != before.lower_bound) marks += " BOUND-CHANGED";

    std::optional<double> p;
    if (before.runs_ns.size() >= kMinimumTimedRuns && after.runs_ns.size() >= kMinimumTimedRuns) {
      p = mann_whitney_slower_p(before.runs_ns, after.runs_ns);
      if (!p) too_many_runs.push_back(id);
    } else {
      too_few_runs.push_back(id);
    }
    if (gates.slower_pct && p && *p < kSignificance && grew_beyond(before.median_ns, after.median_ns, *gates.slower_pct))
      mark("SLOWER", fmt::format("phase {} median scheduling time grew by {} (limit {}%, p={:.4f})", id,
                                 percent_change(before.median_ns, after.median_ns), *gates.slower_pct, *p));
    if (gates.row_words_growth_pct && (grew_beyond(before.row_words, after.row_words, *gates.row_words_growth_pct) ||
                                       grew_beyond(before.maximum_row_words, after.maximum_row_words,
                                                   *gates.row_words_growth_pct)))
      mark("ROW-WORDS-GREW", fmt::format("phase {} row words grew by {} (maximum {}; limit {}%)", id,
                                         percent_change(before.row_words, after.row_words),
                                         percent_change(before.maximum_row_words, after.maximum_row_words),
                                         *gates.row_words_growth_pct));
    if (gates.any_change) {
      std::vector<std::string> what;
      if (after.horizon != before.horizon) what.push_back("horizon");
      if (fingerprint_changed) what.push_back("fingerprint");
      if (after.row_words != before.row_words || after.maximum_row_words != before.maximum_row_words)
        what.push_back("row words");
      if (after.invariants != before.invariants) what.push_back("invariants");
      if (!what.empty()) mark("CHANGED", fmt::format("phase {} changed: {}", id, fmt::join(what, ", ")));
    }
    line(fmt::format(
        "phase={} horizonCycles={}->{} ({}) lowerBoundGapCycles={}->{} ({}) endpointLowerBoundCycles={}->{} "
        "rowWords={}->{} ({}) maximumRowWords={}->{} ({}) scheduleCodegenMedianMs={}->{} ({}){} fingerprint={}{}",
        id, before.horizon, after.horizon, change(before.horizon, after.horizon), before.lower_bound_gap,
        after.lower_bound_gap, change(before.lower_bound_gap, after.lower_bound_gap), before.lower_bound,
        after.lower_bound, before.row_words, after.row_words, change(before.row_words, after.row_words),
        before.maximum_row_words, after.maximum_row_words, change(before.maximum_row_words, after.maximum_row_words),
        millis(before.median_ns), millis(after.median_ns), percent_change(before.median_ns, after.median_ns),
        p ? fmt::format(" p={:.4f}", *p) : "", fingerprint_changed ? "CHANGED" : "same", marks));
    if (!before.attribution.empty() && !after.attribution.empty()) line(attribution_change(id, before, after));
    if (before.best_horizon || after.best_horizon) {
      const auto shown = [](const std::optional<std::uint32_t>& cycles) {
        return cycles ? fmt::format("{}", *cycles) : std::string("none");
      };
      line(fmt::format("phase={} explore horizonCycles={}->{} bestHorizonCycles={}->{}", id, before.horizon,
                       after.horizon, shown(before.best_horizon), shown(after.best_horizon)));
    }
  }
  for (const auto& [id, after] : candidate.phases)
    if (!baseline.phases.contains(id)) line(fmt::format("phase={} only in the candidate", id));

  line(fmt::format(
      "total matchedPhases={} horizonCycles={}->{} ({}) lowerBoundGapCycles={}->{} ({}) rowWords={}->{} ({}) "
      "scheduleCodegenMedianMs={}->{} ({}) fingerprintsChanged={}",
      matched, horizon_before, horizon_after, signed_change(horizon_after - horizon_before), gap_before, gap_after,
      signed_change(gap_after - gap_before), words_before, words_after, change(words_before, words_after),
      millis(median_before), millis(median_after), percent_change(median_before, median_after), changed));
  if (!gates.slower_pct)
    line("timing check off: give --fail-on-regression PCT to fail on slower phases");
  if (gates.slower_pct && !too_few_runs.empty())
    line(fmt::format("timing check skipped for phases {}: fewer than {} timed runs on a side (run both with "
                     "--iterations {} or more)",
                     fmt::join(too_few_runs, ", "), kMinimumTimedRuns, kMinimumTimedRuns));
  if (gates.slower_pct && !too_many_runs.empty())
    line(fmt::format("timing check skipped for phases {}: too many timed runs for the exact test",
                     fmt::join(too_many_runs, ", ")));
  for (const std::string& failure : baseline.failures) line("baseline run failed: " + failure);
  for (const std::string& failure : candidate.failures) {
    line("candidate run failed: " + failure);
    reasons.push_back("the candidate run failed");
  }
  result.regression = !reasons.empty();
  if (result.regression)
    line(fmt::format("result=REGRESSION ({})", fmt::join(reasons, "; ")));
  else
    line("result=PASS");
  return result;
}

int run_compare(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  CLI::App app("Compare two corvane runs from their --format json or jsonl documents", "corvane-compare");
  std::vector<std::string> files;
  std::vector<std::string> baseline_paths;
  std::vector<std::string> candidate_paths;
  std::string slower_pct;
  std::string growth_pct;
  Gates gates;
  bool allow_option_change = false;
  bool merge = false;
  std::string output;
  app.add_option("FILES", files, "BASELINE CANDIDATE, or with --merge the shards to join")->type_name("");
  // Several files after one option, so that a shell pattern names all shards.
  app.add_option("--baseline", baseline_paths, "Baseline documents (the shards of one run)")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->type_name("<FILE>");
  app.add_option("--candidate", candidate_paths, "Candidate documents (the shards of one run)")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->type_name("<FILE>");
  app.add_option("--fail-on-regression", slower_pct,
                 "Also fail when a median scheduling time grows by more than PCT percent and the exact "
                 "Mann-Whitney test finds it slower (p < 0.05; phases timed at least 5 times on both sides)")
      ->type_name("<PCT>")
      ->check(percentage());
  app.add_flag("--fail-on-change", gates.any_change,
               "Fail on any change of horizon, fingerprint, row words or invariants");
  app.add_option("--max-row-words-growth", growth_pct,
                 "Fail when rowWords or maximumRowWords of a phase grows by more than PCT percent")
      ->type_name("<PCT>")
      ->check(percentage());
  app.add_flag("--allow-option-change", allow_option_change,
               "Compare runs whose options that change results differ (otherwise refused)");
  app.add_flag("--merge", merge, "Join the shards of one run into one document, written to -o");
  app.add_option("-o,--output", output, "Where --merge writes the joined document")->type_name("<FILE>");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), out);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fputs(fmt::format("corvane-compare: {}\nRun with --help for more information.\n", e.what()).c_str(), err);
    return 2;
  }
  auto refuse = [&](const std::string& message) {
    std::fputs(fmt::format("corvane-compare: {}\n", message).c_str(), err);
    return 2;
  };
  if (!slower_pct.empty()) gates.slower_pct = std::strtod(slower_pct.c_str(), nullptr);
  if (!growth_pct.empty()) gates.row_words_growth_pct = std::strtod(growth_pct.c_str(), nullptr);

  std::string refusal;
  if (merge) {
    if (files.empty() || output.empty() || !baseline_paths.empty() || !candidate_paths.empty())
      return refuse("--merge takes the shard documents and -o OUT");
    const auto merged = read_documents(files, refusal);
    if (!merged) return refuse(refusal);
    for (const std::string& note : merged->notes) std::fputs(fmt::format("note: {}\n", note).c_str(), err);
    if (!write_file(output, document_text(merged->json), refusal)) return refuse(refusal);
    const auto status = merged->json.FindMember("status");
    return status != merged->json.MemberEnd() && status->value == "ok" ? 0 : 1;
  }
  if (!output.empty()) return refuse("-o is for --merge");
  if (files.size() > 2) return refuse("give one baseline and one candidate document, or --baseline/--candidate");
  if (!files.empty()) baseline_paths.insert(baseline_paths.begin(), files[0]);
  if (files.size() == 2) candidate_paths.insert(candidate_paths.begin(), files[1]);
  if (baseline_paths.empty() || candidate_paths.empty())
    return refuse("give at least one baseline and one candidate document");

  const auto baseline = read_side(baseline_paths, refusal);
  const auto candidate = baseline ? read_side(candidate_paths, refusal) : std::nullopt;
  if (!baseline || !candidate) return refuse(refusal);
  if (baseline->digest != candidate->digest)
    return refuse(fmt::format("the baseline and the candidate are runs of different snapshots (digest {} and {})",
                              baseline->digest, candidate->digest));
  std::vector<OptionDifference> results, timings;
  for (auto& difference : option_differences(baseline->options, candidate->options)) {
    if (difference.kind == OptionKind::Result) results.push_back(difference);
    if (difference.kind == OptionKind::Timing) timings.push_back(difference);
  }
  if (!results.empty() && !allow_option_change)
    return refuse(fmt::format("the runs differ in options that change results: {}; give --allow-option-change to "
                              "compare them anyway",
                              option_list(results)));
  Comparison comparison = compare_runs(*baseline, *candidate, gates);
  std::string warnings;
  if (!results.empty())
    warnings += fmt::format("warning: the runs differ in options that change results: {}\n", option_list(results));
  if (!timings.empty())
    warnings += fmt::format("warning: the runs differ in options that change timings: {}; their times may not "
                            "compare\n",
                            option_list(timings));
  std::fputs((warnings + comparison.text).c_str(), out);
  if (std::fflush(out) != 0) return 2;
  return comparison.regression ? 1 : 0;
}

}  // namespace corvane::compare
