// `corvane --check`: every faulty phase of a snapshot in one run, for the
// snapshot's author. Nothing is timed and no report line is written; each
// faulty phase gets one line on standard output, then a summary line.
#pragma once

#include <cstdio>

#include "bin/arguments.hpp"

namespace corvane {

// Runs the check; gives the exit status: 0 when every phase passed, 1 when a
// phase or the snapshot itself is faulty or the file cannot be read.
int run_check(const Arguments& args, std::FILE* out, std::FILE* err);

}  // namespace corvane
