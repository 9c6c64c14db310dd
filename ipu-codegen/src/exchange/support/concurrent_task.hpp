// Work that may run beside its caller on a spare core. A task computes
// exactly what calling it in place would: it only reads what the caller
// shares with it, and the caller takes its result with get(). Whether it ran
// beside the caller is never visible in any result, so the scheduling stays
// deterministic.
//
// A task starts on its own thread only when a worker is spare and no event
// consumer listens (a consumer hears one thread's events in order); else it
// waits and runs at get(), on the caller, exactly where a sequential program
// would run it. A task that is not wanted after all is cancelled: one that
// runs sees its stop token requested and may end early, one that has not run
// never does.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace ipu_codegen::exchange {

// How many tasks may run beside their callers at once. It starts at one
// fewer than the hardware's threads; zero runs every task in place.
void set_spare_workers(unsigned count);
unsigned spare_workers();

// Phases of fewer transfers than this keep their work on one thread: a
// thread's start costs more than it could save.
inline constexpr std::size_t kConcurrentPhaseTransfers = 256;

namespace detail {
// Takes a spare worker for a new task, if one is free and no consumer listens.
bool acquire_worker();
void release_worker();
}  // namespace detail

template <class R>
class ConcurrentTask {
public:
  // `task` is called as task(std::stop_token) -> R. Small work is not worth
  // a thread: `beside` false keeps it on the caller.
  template <class F>
  explicit ConcurrentTask(F&& task, bool beside = true) : task_(std::forward<F>(task)) {
    if (!beside || !detail::acquire_worker()) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      result_.emplace(task_(std::move(stop)));
      done_.store(true, std::memory_order_release);
    });
    beside_ = true;
  }

  ConcurrentTask(const ConcurrentTask&) = delete;
  ConcurrentTask& operator=(const ConcurrentTask&) = delete;

  ~ConcurrentTask() { cancel(); }

  // The task's result; runs the task here if it did not start beside us.
  R get() {
    if (thread_.joinable()) {
      wait_for_task();
    } else {
      result_.emplace(task_(std::stop_token{}));
    }
    return std::move(*result_);
  }

  // Whether the task started on its own thread. A caller that works hand
  // in hand with the task while it runs needs it beside; one that is left
  // to run at get() can be cancelled unrun instead.
  bool beside() const { return beside_; }

  // Whether a task beside has its result, so that get() would not wait. A
  // caller about to wait may first do work of its own that it would need
  // only if the task's result is not taken.
  bool done() const { return done_.load(std::memory_order_acquire); }

  // The result is not wanted: a running task is asked to stop and awaited,
  // one that never started is dropped.
  void cancel() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    wait_for_task();
  }

private:
  // While the caller waits its core is idle, so it gives the task's worker
  // back before the join rather than after: tasks the running one starts
  // may use it. They end before it does, so the count is right again when
  // the join returns.
  void wait_for_task() {
    detail::release_worker();
    thread_.join();
  }

  std::move_only_function<R(std::stop_token)> task_;
  std::optional<R> result_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
  bool beside_ = false;
};

}  // namespace ipu_codegen::exchange
