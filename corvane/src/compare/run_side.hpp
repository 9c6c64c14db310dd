// One side of a comparison: the figures of every phase of a run, read from
// its documents and checked as what they are (whole numbers in range, a
// median that agrees with its samples, phases the run's checker passed), so
// that a hand-edited or damaged document is refused instead of compared.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "compare/run_document.hpp"

namespace corvane::compare {

struct PhaseFigures {
  std::uint32_t horizon = 0;
  std::uint32_t lower_bound = 0;
  std::uint32_t lower_bound_gap = 0;
  // Absent when the document does not give them.
  std::optional<std::uint64_t> row_words;
  std::optional<std::uint64_t> maximum_row_words;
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
  // The run's status is "ok": it finished and nothing is missing.
  bool complete = true;
};

// The side a read (or joined) document gives, or the text of the refusal:
// no snapshot digest, a phase record whose figures are missing or not what
// they should be, a phase twice, sums of a figure beyond 2^63 - 1.
// `label` names the document in messages.
std::expected<RunSide, std::string> side_from_document(RunDocument document, const std::string& label);

// Reads and joins the documents of one side (one document is taken as it
// is, several are joined as --merge joins shards), then as above.
std::optional<RunSide> read_side(const std::vector<std::string>& paths, std::string& refusal);

// The documents as one: one read as it is, several joined; or the refusal.
std::expected<RunDocument, std::string> read_documents(const std::vector<std::string>& paths, bool join_one);

}  // namespace corvane::compare
