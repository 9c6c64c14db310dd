// What a phase's scheduling may use besides its own thread: the workers, the
// event consumer and the concurrency thresholds. It is handed down from the
// entry points; the entry points without one take the process's default,
// whose workers the command sets from --threads.
#pragma once

#include "exchange/support/concurrency_tuning.hpp"
#include "exchange/support/worker_pool.hpp"
#include "lib/support/event.hpp"

namespace ipu_codegen::exchange {

struct ExecutionContext {
  // Null runs everything on the caller.
  WorkerPool* workers = nullptr;
  // A consumer hears one thread's events in order, so while one listens
  // every step stays on the caller.
  ipu_exchange::event::Consumer* consumer = nullptr;
  ConcurrencyTuning tuning = kDefaultConcurrencyTuning;

  // Whether work may be handed to another thread at all.
  bool may_run_beside() const { return workers != nullptr && consumer == nullptr; }
  // Whether a phase of `transfers` transfers is worth splitting.
  bool worth_splitting(std::size_t transfers) const { return transfers >= tuning.phase_transfers; }
};

// The process's workers: one fewer than the hardware threads it may run on,
// until set_spare_workers changes them.
WorkerPool& default_workers();
// The default workers, the consumer installed now and the default thresholds.
ExecutionContext default_context();

// How many threads may run beside the caller; zero runs every step in
// place. Only while nothing is being scheduled.
void set_spare_workers(unsigned count);
unsigned spare_workers();

}  // namespace ipu_codegen::exchange
