// The JSON form of a run: one document on standard output with the run's
// context, one record per measured phase under the report line's names (plus
// the strategy, the raw durations and the tile dump), and the total time or
// the error that ended the run. It is written as the run goes, so a failing
// run's document still holds every phase finished before the failure.
// The lines form (--format jsonl) writes the same records one per line: the
// run's context with the selected phase IDs, each phase as it finishes, then
// the total or the error; a killed run leaves every finished phase readable.
#pragma once

#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>

#include "report/report_writer.hpp"
#include "report/run_options.hpp"

namespace corvane {

// The form of the document and of its lines; raised when a field changes
// meaning or moves. 1 was the form before the field existed.
inline constexpr unsigned kJsonSchema = 2;

// `order_digest`: the digest of the --order file's bytes, written beside its path.
std::unique_ptr<ReportWriter> make_json_report_writer(const Arguments& args, std::FILE* out,
                                                      std::optional<std::uint64_t> order_digest = std::nullopt);

}  // namespace corvane
