// Prints a fatal internal error and aborts.
#include "lib/support/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace ipu_exchange {

void fatal_internal_error(const char* text) {
  std::fprintf(stderr, "fatal internal error: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace ipu_exchange
