// The count of spare workers shared by every concurrent task.
#include "exchange/support/concurrent_task.hpp"

#include <atomic>

#ifdef __linux__
#include <sched.h>
#endif

#include "lib/support/event.hpp"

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

unsigned default_spare_workers() {
  const unsigned threads = usable_threads();
  return threads > 1 ? threads - 1 : 0;
}

std::atomic<unsigned>& spare() {
  static std::atomic<unsigned> count{default_spare_workers()};
  return count;
}

}  // namespace

void set_spare_workers(unsigned count) { spare().store(count); }

unsigned spare_workers() { return spare().load(); }

namespace detail {

bool acquire_worker() {
  if (ipu_exchange::event::consumer() != nullptr) return false;
  std::atomic<unsigned>& count = spare();
  unsigned free = count.load();
  while (free > 0)
    if (count.compare_exchange_weak(free, free - 1)) return true;
  return false;
}

void release_worker() { spare().fetch_add(1); }

}  // namespace detail
}  // namespace ipu_codegen::exchange
