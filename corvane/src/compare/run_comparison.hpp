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

struct Comparison {
  std::string text;  // the lines to print
  bool regression = false;
  // Why the runs cannot be compared at all: a baseline that failed or is
  // incomplete, no phase in common. Then nothing else counts.
  std::optional<std::string> refusal;
  // Each gate asked for that could not run, with the reason: the caller
  // refuses the comparison unless told to go on without them.
  std::vector<std::string> skipped_gates;
};

Comparison compare_runs(const RunSide& baseline, const RunSide& candidate, const Gates& gates);

// The whole program; gives the exit status: 0 no regression, 1 regression
// (or, with --merge, a merged run that failed or lacks shards; or the output
// could not be written), 2 refused (command line, unreadable documents,
// different snapshots, options that change results, a baseline that did not
// finish, no phase in common, a gate that cannot run).
int run_compare(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace corvane::compare
