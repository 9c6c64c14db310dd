// Reading the documents and judging the change. Runs are matched by the
// snapshot's digest, not its path, because shards and baselines are often run
// from different places. Only a longer horizon, a failed candidate run or a
// phase the candidate lost is a regression by default; times are judged only
// when asked, and only on phases timed often enough for a median to mean
// something.
#include "compare/run_comparison.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>

#include "report/command_error.hpp"
#include "report/phase_report.hpp"

namespace corvane::compare {

namespace {

constexpr std::uint64_t kMinimumTimedRuns = 5;

std::optional<PhaseFigures> phase_figures(const rapidjson::Value& phase) {
  if (!phase.IsObject()) return std::nullopt;
  auto u64 = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto it = phase.FindMember(key);
    if (it == phase.MemberEnd() || !it->value.IsUint64()) return std::nullopt;
    return it->value.GetUint64();
  };
  const auto horizon = u64("horizonCycles");
  const auto gap = u64("lowerBoundGapCycles");
  const auto row_words = u64("rowWords");
  const auto fingerprint = phase.FindMember("rowFingerprint");
  const auto runs = phase.FindMember("scheduleCodegenNs");
  if (!horizon || !gap || !row_words || fingerprint == phase.MemberEnd() || !fingerprint->value.IsString() ||
      runs == phase.MemberEnd() || !runs->value.IsArray() || runs->value.Empty())
    return std::nullopt;
  std::vector<std::uint64_t> durations;
  for (const auto& run : runs->value.GetArray()) {
    if (!run.IsUint64()) return std::nullopt;
    durations.push_back(run.GetUint64());
  }
  std::sort(durations.begin(), durations.end());
  PhaseFigures figures;
  figures.horizon = static_cast<std::uint32_t>(*horizon);
  figures.lower_bound_gap = static_cast<std::uint32_t>(*gap);
  figures.row_words = *row_words;
  figures.median_ns = durations[percentile_index(durations.size(), 50)];
  figures.timed_runs = durations.size();
  figures.fingerprint = fingerprint->value.GetString();
  return figures;
}

std::string millis(std::uint64_t ns) { return format_millis(Duration::from_nanos(ns).millis()); }

std::string signed_change(std::int64_t delta) { return fmt::format("{:+}", delta); }

std::string percent_change(std::uint64_t before, std::uint64_t after) {
  if (before == 0) return after == 0 ? "+0.0%" : "new";
  return fmt::format("{:+.1f}%", (static_cast<double>(after) - static_cast<double>(before)) * 100.0 /
                                     static_cast<double>(before));
}

}  // namespace

std::optional<RunSide> read_side(const std::vector<std::string>& paths, Refusal& refusal) {
  RunSide side;
  std::string digest_source;
  for (const std::string& path : paths) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      refusal.message = fmt::format("open {}: {}", path, system_message(errno));
      return std::nullopt;
    }
    char buffer[65536];
    rapidjson::FileReadStream stream(file, buffer, sizeof buffer);
    rapidjson::Document document;
    document.ParseStream(stream);
    std::fclose(file);
    if (document.HasParseError()) {
      refusal.message = fmt::format("parse {}: {} at byte {}", path, rapidjson::GetParseError_En(document.GetParseError()),
                                    document.GetErrorOffset());
      return std::nullopt;
    }
    if (!document.IsObject() || !document.HasMember("phases") || !document["phases"].IsArray()) {
      refusal.message = fmt::format("{} is not a corvane JSON document", path);
      return std::nullopt;
    }
    const auto snapshot = document.FindMember("snapshot");
    if (snapshot == document.MemberEnd() || !snapshot->value.IsObject() || !snapshot->value.HasMember("digest") ||
        !snapshot->value["digest"].IsString()) {
      refusal.message = fmt::format("{} holds no snapshot digest: its run ended before the snapshot was read", path);
      return std::nullopt;
    }
    const std::string digest = snapshot->value["digest"].GetString();
    if (side.digest.empty()) {
      side.digest = digest;
      digest_source = path;
    } else if (digest != side.digest) {
      refusal.message = fmt::format("{} and {} are runs of different snapshots (digest {} and {})", digest_source, path,
                                    side.digest, digest);
      return std::nullopt;
    }
    for (const auto& phase : document["phases"].GetArray()) {
      const auto figures = phase_figures(phase);
      if (!figures || !phase.HasMember("phase") || !phase["phase"].IsUint()) {
        refusal.message = fmt::format("{} holds a phase record without its figures", path);
        return std::nullopt;
      }
      const std::uint32_t id = phase["phase"].GetUint();
      if (!side.phases.emplace(id, *figures).second) {
        refusal.message = fmt::format("phase {} appears twice among {}", id, fmt::join(paths, ", "));
        return std::nullopt;
      }
    }
    const auto error = document.FindMember("error");
    if (error != document.MemberEnd() && error->value.IsObject() && error->value.HasMember("message") &&
        error->value["message"].IsString())
      side.failures.push_back(fmt::format("{}: {}", path, error->value["message"].GetString()));
  }
  return side;
}

Comparison compare_runs(const RunSide& baseline, const RunSide& candidate, std::optional<double> fail_on_time_pct) {
  Comparison result;
  std::vector<std::string> reasons;
  auto line = [&](const std::string& text) { result.text += text + "\n"; };

  std::int64_t horizon_before = 0, horizon_after = 0, gap_before = 0, gap_after = 0;
  std::uint64_t words_before = 0, words_after = 0, median_before = 0, median_after = 0, matched = 0, changed = 0;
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
    if (after.horizon > before.horizon) {
      marks += " HORIZON-GREW";
      reasons.push_back(fmt::format("phase {} horizon grew from {} to {} cycles", id, before.horizon, after.horizon));
    }
    if (fail_on_time_pct && before.timed_runs >= kMinimumTimedRuns && after.timed_runs >= kMinimumTimedRuns &&
        static_cast<double>(after.median_ns) >
            static_cast<double>(before.median_ns) * (1.0 + *fail_on_time_pct / 100.0)) {
      marks += " SLOWER";
      reasons.push_back(fmt::format("phase {} median scheduling time grew by {} (limit {}%)", id,
                                    percent_change(before.median_ns, after.median_ns), *fail_on_time_pct));
    }
    line(fmt::format(
        "phase={} horizonCycles={}->{} ({}) lowerBoundGapCycles={}->{} ({}) rowWords={}->{} ({}) "
        "scheduleCodegenMedianMs={}->{} ({}) fingerprint={}{}",
        id, before.horizon, after.horizon,
        signed_change(static_cast<std::int64_t>(after.horizon) - static_cast<std::int64_t>(before.horizon)),
        before.lower_bound_gap, after.lower_bound_gap,
        signed_change(static_cast<std::int64_t>(after.lower_bound_gap) -
                      static_cast<std::int64_t>(before.lower_bound_gap)),
        before.row_words, after.row_words,
        signed_change(static_cast<std::int64_t>(after.row_words) - static_cast<std::int64_t>(before.row_words)),
        millis(before.median_ns), millis(after.median_ns), percent_change(before.median_ns, after.median_ns),
        fingerprint_changed ? "CHANGED" : "same", marks));
  }
  for (const auto& [id, after] : candidate.phases)
    if (!baseline.phases.contains(id)) line(fmt::format("phase={} only in the candidate", id));

  line(fmt::format(
      "total matchedPhases={} horizonCycles={}->{} ({}) lowerBoundGapCycles={}->{} ({}) rowWords={}->{} ({}) "
      "scheduleCodegenMedianMs={}->{} ({}) fingerprintsChanged={}",
      matched, horizon_before, horizon_after, signed_change(horizon_after - horizon_before), gap_before, gap_after,
      signed_change(gap_after - gap_before), words_before, words_after,
      signed_change(static_cast<std::int64_t>(words_after) - static_cast<std::int64_t>(words_before)),
      millis(median_before), millis(median_after), percent_change(median_before, median_after), changed));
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
  CLI::App app("Compare two corvane runs from their --format json documents", "corvane-compare");
  std::string baseline_path;
  std::string candidate_path;
  std::vector<std::string> baseline_paths;
  std::vector<std::string> candidate_paths;
  std::optional<double> pct;
  app.add_option("BASELINE", baseline_path, "The baseline run's document")->type_name("");
  app.add_option("CANDIDATE", candidate_path, "The candidate run's document")->type_name("");
  // Several files after one option, so that a shell pattern names all shards.
  app.add_option("--baseline", baseline_paths, "Baseline documents (the shards of one run)")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->type_name("<FILE>");
  app.add_option("--candidate", candidate_paths, "Candidate documents (the shards of one run)")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->type_name("<FILE>");
  app.add_option("--fail-on-regression", pct,
                 "Also fail when a median scheduling time grows by more than PCT percent (phases timed at least 5 "
                 "times on both sides)")
      ->type_name("<PCT>")
      ->check(CLI::NonNegativeNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), out);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fputs(fmt::format("corvane-compare: {}\nRun with --help for more information.\n", e.what()).c_str(), err);
    return 2;
  }
  if (!baseline_path.empty()) baseline_paths.insert(baseline_paths.begin(), baseline_path);
  if (!candidate_path.empty()) candidate_paths.insert(candidate_paths.begin(), candidate_path);
  if (baseline_paths.empty() || candidate_paths.empty()) {
    std::fputs("corvane-compare: give at least one baseline and one candidate document\n", err);
    return 2;
  }

  Refusal refusal;
  const auto baseline = read_side(baseline_paths, refusal);
  const auto candidate = baseline ? read_side(candidate_paths, refusal) : std::nullopt;
  if (baseline && candidate && baseline->digest != candidate->digest)
    refusal.message = fmt::format("the baseline and the candidate are runs of different snapshots (digest {} and {})",
                                  baseline->digest, candidate->digest);
  if (!refusal.message.empty()) {
    std::fputs(fmt::format("corvane-compare: {}\n", refusal.message).c_str(), err);
    return 2;
  }
  const Comparison comparison = compare_runs(*baseline, *candidate, pct);
  std::fputs(comparison.text.c_str(), out);
  if (std::fflush(out) != 0) return 2;
  return comparison.regression ? 1 : 0;
}

}  // namespace corvane::compare
