// The main sequence of corvane: parse the command line, read and check the
// snapshot, select the phases, print the header line, measure each selected
// phase and print the total time. Output goes to the streams passed in, in
// the form the arguments ask for.
#pragma once

#include <cstdio>

#include "bin/arguments.hpp"
#include "bin/order_file.hpp"
#include "report/command_error.hpp"
#include "report/report_writer.hpp"
#include "views/progress_line.hpp"

namespace corvane {

// Everything after the command line; the first failure ends the run. `out`
// is flushed after the header and after each phase, so an interrupted run
// keeps every finished phase. `order`, when given, is the --order file as
// already read (it is taken); otherwise the file is read here.
CommandResult<void> run_benchmark(const Arguments& args, ReportWriter& writer, ProgressLine& progress, std::FILE* out,
                                  CommandResult<OrderFile>* order = nullptr);

// The whole command; gives the exit status: 0 after a complete run or after
// help/version, 1 when the run ends with an error, 2 for a rejected command line.
int run_command(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

// Flushes `out`; a failed write is the error "write standard output" caused
// by the system's message.
CommandResult<void> flush_output(std::FILE* out);

}  // namespace corvane
