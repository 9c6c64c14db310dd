// The comparison of two runs of corvane from their JSON documents: phases are
// matched by identifier, and the change of horizon, lower-bound gap, row
// words and median scheduling time is reported per phase and in total. Each
// side may be several documents (the shards of one run), read as one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::compare {

struct PhaseFigures {
  std::uint32_t horizon = 0;
  std::uint32_t lower_bound_gap = 0;
  std::uint64_t row_words = 0;
  std::uint64_t median_ns = 0;  // of the timed scheduling runs
  std::uint64_t timed_runs = 0;
  std::string fingerprint;
};

// One side: every phase of its documents, and the errors that ended any of them.
struct RunSide {
  std::string digest;
  std::map<std::uint32_t, PhaseFigures> phases;
  std::vector<std::string> failures;
};

// Reads the documents of one side. An unreadable or malformed document, one
// without a snapshot digest, documents of different snapshots, or a phase
// that two documents both hold give the text of the refusal.
struct Refusal {
  std::string message;
};
std::optional<RunSide> read_side(const std::vector<std::string>& paths, Refusal& refusal);

struct Comparison {
  std::string text;  // the lines to print
  bool regression = false;
};

// `fail_on_time_pct`: a median time that grows by more than this percentage
// is a regression, when both sides timed the phase at least five times.
Comparison compare_runs(const RunSide& baseline, const RunSide& candidate, std::optional<double> fail_on_time_pct);

// The whole program; gives the exit status: 0 no regression, 1 regression,
// 2 refused (command line, unreadable documents, different snapshots).
int run_compare(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace corvane::compare
