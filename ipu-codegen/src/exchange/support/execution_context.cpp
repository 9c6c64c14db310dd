// The process's default execution context.
#include "exchange/support/execution_context.hpp"

#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace ipu_codegen::exchange {
namespace {

// The hardware threads this process may run on: a process confined to fewer
// cores than the machine has (taskset, a cgroup's cpuset) would otherwise
// start workers that only take turns with the thread they were meant to
// relieve.
unsigned usable_threads() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

}  // namespace

WorkerPool& default_workers() {
  static WorkerPool pool([] {
    const unsigned threads = usable_threads();
    return threads > 1 ? threads - 1 : 0u;
  }());
  return pool;
}

ExecutionContext default_context() {
  return ExecutionContext{.workers = &default_workers(), .consumer = ipu_exchange::event::installed_consumer()};
}

void set_spare_workers(unsigned count) { default_workers().resize(count); }

unsigned spare_workers() { return default_workers().workers(); }

}  // namespace ipu_codegen::exchange
