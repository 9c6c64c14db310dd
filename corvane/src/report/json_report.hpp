// The JSON form of a run: one document on standard output with the run's
// context, one record per measured phase under the report line's names (plus
// the strategy, the raw durations and the tile dump), and the total time or
// the error that ended the run. It is written as the run goes, so a failing
// run's document still holds every phase finished before the failure.
#pragma once

#include <cstdio>
#include <memory>

#include "report/report_writer.hpp"
#include "report/run_options.hpp"

namespace corvane {

std::unique_ptr<ReportWriter> make_json_report_writer(const Arguments& args, std::FILE* out);

}  // namespace corvane
