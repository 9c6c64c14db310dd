// The comparison of two runs of corvane from their JSON documents: phases are
// matched by identifier, and the change of horizon, lower-bound gap (beside
// its bound), row words and median scheduling time is reported per phase and
// in total, and how the cycles by cause moved where both runs explained the
// phase. Each side may be several documents (the shards of one run), read
// as one; the two sides must share every option that changes results.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "compare/run_side.hpp"

namespace corvane::compare {

// What fails a comparison besides a longer horizon, a failed candidate and a
// lost phase.
struct Gates {
  // A median time that grows by more than this percentage, when the exact
  // test also finds the candidate slower (Holm-adjusted p < 0.05 over the
  // phases tested; 5 runs a side or more); or the geometric mean of the
  // medians' ratios grows by more than it and the signed-rank test over the
  // phases finds the candidate slower (p < 0.05).
  std::optional<double> slower_pct;
  // Any change of horizon, fingerprint, row words or invariants.
  bool any_change = false;
  // rowWords or maximumRowWords growing by more than this percentage.
  std::optional<double> row_words_growth_pct;
};

// One baseline phase beside the candidate's: a matched phase, or one the
// candidate lost. The figures are the sides', which outlive the comparison.
struct PhaseChange {
  std::uint32_t id = 0;
  const PhaseFigures* before = nullptr;
  const PhaseFigures* after = nullptr;  // none: missing from the candidate
  // The exact timing test's p, plain and Holm-adjusted, when it ran.
  std::optional<double> p;
  std::optional<double> p_holm;
  // What the gates found: HORIZON-GREW, BOUND-CHANGED, SLOWER, ...
  std::vector<std::string> marks;
};

// Sums over the matched phases (each side's sums were checked to fit, so
// none of these wraps).
struct TotalChange {
  std::uint64_t matched = 0;
  std::int64_t horizon_before = 0, horizon_after = 0, gap_before = 0, gap_after = 0;
  std::uint64_t words_before = 0, words_after = 0, median_before = 0, median_after = 0;
  std::uint64_t fingerprints_changed = 0;
};

// The timing test across the phases: the geometric mean of the medians'
// ratios, as a growth in percent, and the signed-rank test's p.
struct TimingAcrossPhases {
  std::size_t phases = 0;
  double growth_pct = 0.0;
  double p = 1.0;
  bool slower = false;
};

// The verdict, as a record; format_comparison() writes it.
struct Comparison {
  // What reading each side noticed, each starting with the side's name.
  std::vector<std::string> notes;
  // Every baseline phase, in order.
  std::vector<PhaseChange> phases;
  std::vector<std::uint32_t> only_in_candidate;
  TotalChange total;
  // Absent when the timing gate is off.
  std::optional<TimingAcrossPhases> timing;
  // Each gate asked for that could not run, with the reason: the caller
  // refuses the comparison unless told to go on without them.
  std::vector<std::string> skipped_gates;
  std::vector<std::string> candidate_failures;
  // Why this is a regression; none when it is not.
  std::vector<std::string> reasons;
  // Why the runs cannot be compared at all: a baseline that failed or is
  // incomplete, no phase in common. Then nothing else counts.
  std::optional<std::string> refusal;

  bool regression() const { return !reasons.empty(); }
};

Comparison compare_runs(const RunSide& baseline, const RunSide& candidate, const Gates& gates);

// The lines of a comparison that was not refused, each ending with a newline.
std::string format_comparison(const Comparison& comparison);

// The whole program; gives the exit status: 0 no regression, 1 regression
// (or, with --merge, a merged run that failed or lacks shards; or the output
// could not be written), 2 refused (command line, unreadable documents,
// different snapshots, options that change results, a baseline that did not
// finish, no phase in common, a gate that cannot run).
int run_compare(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace corvane::compare
