// A small persistent pool of worker threads. A job is handed to a thread
// that is idle right now, or not at all: the caller then runs the work
// itself, so a job never waits in a queue and every job handed over runs
// beside its caller from the start (callers that exchange data with their
// job rely on that).
//
// A thread waiting for a job it handed over is idle too and may be handed
// another job meanwhile, so that its core is not lost while it waits and the
// pool never needs a thread beyond its count. Waits form a tree (a job only
// waits for jobs it handed over, and none waits on its caller), so the job a
// waiting thread takes never needs that thread to go on.
//
// Threads start on first need and end with the pool; `resize` is for a
// process that sets its count while no work runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace ipu_codegen::exchange {

namespace detail {
struct IdleThread;
}

class WorkerPool {
public:
  class Job {
  public:
    virtual void run() = 0;

  protected:
    Job() = default;
    ~Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

  private:
    friend class WorkerPool;
    // Both under the pool's mutex.
    bool finished_ = false;
    detail::IdleThread* waiter_ = nullptr;
  };

  explicit WorkerPool(unsigned workers) : workers_(workers) {}
  ~WorkerPool() { stop_all(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads the pool may run beside its callers.
  unsigned workers() const;
  // Ends every thread and allows `workers` from now on; no job may run.
  void resize(unsigned workers);
  // Threads started and not yet ended.
  std::size_t threads_alive() const;

  // Hands `job` to an idle thread: false when none is idle and no more may
  // start. A job handed over must be awaited with wait() before it dies.
  bool try_start(Job& job);
  // Returns once `job` has run; this thread may run other jobs meanwhile.
  void wait(Job& job);

private:
  void work(detail::IdleThread& idle);
  // Runs a job handed to this thread, the lock let go meanwhile, and wakes
  // whoever waits for it.
  void run_handed(std::unique_lock<std::mutex>& lock, Job& job);
  void stop_all();

  mutable std::mutex mutex_;
  std::vector<detail::IdleThread*> idle_;
  std::vector<std::jthread> threads_;
  unsigned workers_;
  bool stopping_ = false;
};

}  // namespace ipu_codegen::exchange
