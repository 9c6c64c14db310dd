// Fatal internal errors: states that valid input cannot produce. They stop
// the process with a short fixed text instead of becoming error values.
#pragma once

namespace ipu_exchange {

[[noreturn]] void fatal_internal_error(const char* text);

}  // namespace ipu_exchange
