// The comparison of two runs of corvane from their JSON documents: phases are
// matched by identifier, and the change of horizon, lower-bound gap (beside
// its bound), row words and median scheduling time is reported per phase and
// in total, and how the cycles by cause moved where both runs explained the
// phase. Each side may be several documents (the shards of one run), read
// as one; the two sides must share every option that changes results.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace corvane::compare {

struct PhaseFigures {
  std::uint32_t horizon = 0;
  std::uint32_t lower_bound = 0;
  std::uint32_t lower_bound_gap = 0;
  std::uint64_t row_words = 0;
  std::uint64_t maximum_row_words = 0;
  std::uint64_t median_ns = 0;  // of the timed scheduling runs
  std::vector<std::uint64_t> runs_ns;  // every timed scheduling run, ascending
  std::string fingerprint;
  std::string invariants;
  // The phase's cycles by cause, in document order, when run with --explain.
  std::vector<std::pair<std::string, std::uint64_t>> attribution;
  // The best horizon --explore found, when run with it.
  std::optional<std::uint32_t> best_horizon;
};

// One side: every phase of its documents, the options it ran with, the
// errors that ended any of them and what reading them noticed.
struct RunSide {
  std::string digest;
  rapidjson::Document options;
  std::map<std::uint32_t, PhaseFigures> phases;
  std::vector<std::string> failures;
  std::vector<std::string> notes;
};

// Reads and joins the documents of one side, or gives the text of the
// refusal: an unreadable or malformed document, one without a snapshot
// digest, documents of different snapshots or a phase that two hold.
std::optional<RunSide> read_side(const std::vector<std::string>& paths, std::string& refusal);

// What fails a comparison besides a longer horizon, a failed candidate and a
// lost phase.
struct Gates {
  // A median time that grows by more than this percentage, when the exact
  // test also finds the candidate slower (p < 0.05, 5 runs a side or more).
  std::optional<double> slower_pct;
  // Any change of horizon, fingerprint, row words or invariants.
  bool any_change = false;
  // rowWords or maximumRowWords growing by more than this percentage.
  std::optional<double> row_words_growth_pct;
};

struct Comparison {
  std::string text;  // the lines to print
  bool regression = false;
};

Comparison compare_runs(const RunSide& baseline, const RunSide& candidate, const Gates& gates);

// The whole program; gives the exit status: 0 no regression, 1 regression
// (or, with --merge, a merged run that failed), 2 refused (command line,
// unreadable documents, different snapshots, options that change results).
int run_compare(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace corvane::compare
