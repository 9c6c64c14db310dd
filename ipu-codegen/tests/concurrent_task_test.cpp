// Concurrent tasks: where a task runs (beside the caller or in place at
// get()), that a cancelled task is stopped or never run, and that spare
// workers are given back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "exchange/support/concurrent_task.hpp"
#include "lib/support/event.hpp"

namespace ipu_codegen::exchange {
namespace {

// Each test sets its own worker count and leaves the process's as it was.
class ConcurrentTaskTest : public ::testing::Test {
protected:
  void TearDown() override { set_spare_workers(saved_); }
  unsigned saved_ = spare_workers();
};

TEST_F(ConcurrentTaskTest, RunsInPlaceAtGetWhenItMayNotRunBeside) {
  namespace event = ipu_exchange::event;
  const auto caller = std::this_thread::get_id();
  const auto ran_on = [] { return std::this_thread::get_id(); };

  set_spare_workers(0);
  ConcurrentTask<std::thread::id> no_worker([&](std::stop_token) { return ran_on(); });
  EXPECT_EQ(no_worker.get(), caller);

  set_spare_workers(1);
  ConcurrentTask<std::thread::id> small([&](std::stop_token) { return ran_on(); }, false);
  EXPECT_EQ(small.get(), caller);

  // A listening consumer hears every event from the caller's thread, in order.
  event::Recorder recorder;
  {
    const event::ScopedConsumer consumer(recorder);
    ConcurrentTask<std::thread::id> heard([&](std::stop_token) { return ran_on(); });
    EXPECT_EQ(heard.get(), caller);
  }
  EXPECT_EQ(spare_workers(), 1u);
}

TEST_F(ConcurrentTaskTest, RunsBesideTheCallerOnASpareWorker) {
  set_spare_workers(1);
  std::atomic<bool> release{false};
  ConcurrentTask<std::thread::id> task([&](std::stop_token) {
    while (!release.load()) std::this_thread::yield();
    return std::this_thread::get_id();
  });
  // The only spare worker is taken, so a second task waits for get().
  EXPECT_EQ(spare_workers(), 0u);
  ConcurrentTask<int> second([](std::stop_token) { return 7; });
  EXPECT_FALSE(second.done());
  EXPECT_EQ(second.get(), 7);
  // done() tells a finished task beside from one still running.
  EXPECT_FALSE(task.done());
  release.store(true);
  while (!task.done()) std::this_thread::yield();
  EXPECT_NE(task.get(), std::this_thread::get_id());
  EXPECT_EQ(spare_workers(), 1u);
}

// A caller waiting in get() lends its core: a task the running one starts
// then runs beside it too.
TEST_F(ConcurrentTaskTest, AWaitingCallerLendsItsWorker) {
  set_spare_workers(1);
  ConcurrentTask<bool> outer([](std::stop_token) {
    while (spare_workers() == 0) std::this_thread::yield();
    ConcurrentTask<std::thread::id> inner([](std::stop_token) { return std::this_thread::get_id(); });
    return inner.get() != std::this_thread::get_id();
  });
  EXPECT_TRUE(outer.get());
  EXPECT_EQ(spare_workers(), 1u);
}

TEST_F(ConcurrentTaskTest, CancelStopsARunningTaskAndDropsAWaitingOne) {
  set_spare_workers(1);
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  {
    ConcurrentTask<int> running([&](std::stop_token stop) {
      started.store(true);
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped.store(true);
      return 0;
    });
    while (!started.load()) std::this_thread::yield();

    std::atomic<int> runs{0};
    {
      ConcurrentTask<int> waiting([&](std::stop_token) { return ++runs; });
      waiting.cancel();
    }
    EXPECT_EQ(runs.load(), 0);
    // Leaving the scope cancels the running task.
  }
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(spare_workers(), 1u);
}

}  // namespace
}  // namespace ipu_codegen::exchange
