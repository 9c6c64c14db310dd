// Entry point of the corvane command.
#include <malloc.h>

#include <csignal>
#include <cstdio>

#include "bin/benchmark.hpp"
#include "bin/phase_measurement.hpp"

int main(int argc, char** argv) {
  // Every timed run builds and drops the same large arrays again. By default
  // the allocator maps big blocks afresh each time and hands freed memory
  // back to the system, so each run pays its page faults anew; keeping the
  // memory in the process costs no more than the largest run's peak. 32 MiB
  // is the largest threshold the allocator takes.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  const int status = corvane::run_command(argc, argv, stdout, stderr);
  // A signal that only ended an exploration early ends the process now,
  // with its output out, as it would have at once outside an exploration.
  if (const int signal = corvane::exploration_stop_signal(); signal != 0) {
    std::fflush(nullptr);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  return status;
}
