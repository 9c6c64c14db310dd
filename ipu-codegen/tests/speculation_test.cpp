// Speculation and the worker pool under it: where a step runs (beside the
// caller or in place at take()), that a dropped step is stopped or never
// run, that a waiting caller lends its thread, and that the pool never runs
// more threads than it was given.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "exchange/support/speculation.hpp"
#include "lib/support/event.hpp"

namespace ipu_codegen::exchange {
namespace {

using ThreadId = std::thread::id;

ThreadId this_thread() { return std::this_thread::get_id(); }

void wait_until(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

TEST(Speculation, RunsInPlaceAtTakeWhenItMayNotRunBeside) {
  namespace event = ipu_exchange::event;
  WorkerPool none(0);
  WorkerPool one(1);
  event::Recorder recorder;
  // No worker, a step not worth a hand-over, no pool at all, and a listening
  // consumer (it hears every event from the caller's thread, in order).
  const ExecutionContext contexts[] = {{.workers = &none}, {.workers = &one}, {}, {&one, &recorder}};
  for (std::size_t i = 0; i < std::size(contexts); ++i) {
    SCOPED_TRACE(i);
    Speculation<ThreadId> step(contexts[i], [](std::stop_token) { return this_thread(); }, i != 1);
    EXPECT_FALSE(step.beside());
    EXPECT_EQ(step.take(), this_thread());
  }
  EXPECT_EQ(one.threads_alive(), 0u);
}

TEST(Speculation, RunsBesideTheCallerOnAnIdleWorker) {
  WorkerPool pool(1);
  const ExecutionContext context{.workers = &pool};
  std::atomic<bool> release{false};
  Speculation<ThreadId> step(context, [&](std::stop_token) {
    wait_until(release);
    return this_thread();
  });
  EXPECT_TRUE(step.beside());
  // The only worker is busy, so a second step waits for take().
  Speculation<int> second(context, [](std::stop_token) { return 7; });
  EXPECT_FALSE(second.beside());
  EXPECT_EQ(second.take(), 7);
  // done() tells a finished step beside from one still running.
  EXPECT_FALSE(step.done());
  release.store(true);
  while (!step.done()) std::this_thread::yield();
  EXPECT_NE(step.take(), this_thread());
  // The worker stays for the next step.
  EXPECT_EQ(pool.threads_alive(), 1u);
  Speculation<ThreadId> third(context, [](std::stop_token) { return this_thread(); });
  EXPECT_TRUE(third.beside());
  EXPECT_NE(third.take(), this_thread());
  EXPECT_EQ(pool.threads_alive(), 1u);
}

// A caller waiting in take() lends its thread: a step the running one
// starts then runs beside it too, on the waiting caller, and no thread is
// started for it.
TEST(Speculation, AWaitingCallerLendsItsThread) {
  WorkerPool pool(1);
  const ExecutionContext context{.workers = &pool};
  std::atomic<bool> caller_waits{false};
  const ThreadId caller = this_thread();
  Speculation<ThreadId> outer(context, [&](std::stop_token) {
    wait_until(caller_waits);
    // The caller may not be idle yet: try until a hand-over succeeds.
    for (;;) {
      Speculation<ThreadId> inner(context, [](std::stop_token) { return this_thread(); });
      if (inner.beside()) return inner.take();
      inner.drop();
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(outer.beside());
  caller_waits.store(true);
  EXPECT_EQ(outer.take(), caller);
  EXPECT_EQ(pool.threads_alive(), 1u);
}

TEST(Speculation, DropStopsARunningStepAndSkipsAWaitingOne) {
  WorkerPool pool(1);
  const ExecutionContext context{.workers = &pool};
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  {
    Speculation<int> running(context, [&](std::stop_token stop) {
      started.store(true);
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped.store(true);
      return 0;
    });
    wait_until(started);

    int runs = 0;
    {
      Speculation<int> waiting(context, [&](std::stop_token) { return ++runs; });
      waiting.drop();
    }
    EXPECT_EQ(runs, 0);
    // Leaving the scope drops the running step.
  }
  EXPECT_TRUE(stopped.load());
}

// Steps nested three deep and fanned out: at most `workers` threads besides
// the caller ever run one, however the waits interleave.
TEST(WorkerPool, NeverRunsMoreThreadsThanItsWorkersAndTheCaller) {
  for (const unsigned workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    WorkerPool pool(workers);
    const ExecutionContext context{.workers = &pool};
    std::mutex mutex;
    std::set<ThreadId> seen;
    const auto note = [&] {
      const std::scoped_lock lock(mutex);
      seen.insert(this_thread());
    };
    const auto fan = [&](auto& self, int depth) -> int {
      note();
      if (depth == 0) return 1;
      Speculation<int> left(context, [&](std::stop_token) { return self(self, depth - 1); });
      Speculation<int> right(context, [&](std::stop_token) { return self(self, depth - 1); });
      const int here = self(self, depth - 1);
      return here + left.take() + right.take();
    };
    for (int round = 0; round < 20; ++round) EXPECT_EQ(fan(fan, 3), 27);
    EXPECT_LE(seen.size(), workers + 1u);
    EXPECT_LE(pool.threads_alive(), workers);
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange
