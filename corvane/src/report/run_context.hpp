// Where a run happened: the compiler this command was built with and the
// machine's CPU model. Only the JSON document reports them, so that timings
// from different machines are never compared unknowingly.
#pragma once

#include <string>

namespace corvane {

// For example "g++ 12.2.0".
std::string compiler_description();
// The first "model name" of /proc/cpuinfo; "unknown" when there is none.
std::string cpu_model();

}  // namespace corvane
