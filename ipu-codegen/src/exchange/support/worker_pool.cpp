// The pool's threads and its hand-over of jobs.
#include "exchange/support/worker_pool.hpp"

#include <utility>

namespace ipu_codegen::exchange {

// A thread that may take a job: a worker between jobs or a caller waiting.
struct detail::IdleThread {
  std::condition_variable wake;
  WorkerPool::Job* job = nullptr;
};

unsigned WorkerPool::workers() const {
  const std::scoped_lock lock(mutex_);
  return workers_;
}

std::size_t WorkerPool::threads_alive() const {
  const std::scoped_lock lock(mutex_);
  return threads_.size();
}

void WorkerPool::resize(unsigned workers) {
  stop_all();
  const std::scoped_lock lock(mutex_);
  stopping_ = false;
  workers_ = workers;
}

void WorkerPool::stop_all() {
  std::vector<std::jthread> ending;
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
    for (detail::IdleThread* idle : idle_) idle->wake.notify_one();
    ending.swap(threads_);
  }
  ending.clear();  // joins
}

bool WorkerPool::try_start(Job& job) {
  const std::scoped_lock lock(mutex_);
  if (stopping_) return false;
  if (!idle_.empty()) {
    detail::IdleThread* idle = idle_.back();
    idle_.pop_back();
    idle->job = &job;
    idle->wake.notify_one();
    return true;
  }
  if (threads_.size() >= workers_) return false;
  threads_.emplace_back([this, first = &job] {
    detail::IdleThread idle;
    idle.job = first;
    work(idle);
  });
  return true;
}

void WorkerPool::work(detail::IdleThread& idle) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (idle.job == nullptr) {
      idle_.push_back(&idle);
      idle.wake.wait(lock, [&] { return idle.job != nullptr || stopping_; });
      if (idle.job == nullptr) {
        std::erase(idle_, &idle);
        return;
      }
    }
    run_handed(lock, *std::exchange(idle.job, nullptr));
  }
}

void WorkerPool::run_handed(std::unique_lock<std::mutex>& lock, Job& job) {
  lock.unlock();
  job.run();
  lock.lock();
  job.finished_ = true;
  // The waiter may free the job as soon as the lock is let go.
  if (job.waiter_ != nullptr) job.waiter_->wake.notify_one();
}

void WorkerPool::wait(Job& job) {
  std::unique_lock lock(mutex_);
  if (job.finished_) return;
  detail::IdleThread idle;
  job.waiter_ = &idle;
  for (;;) {
    idle_.push_back(&idle);
    idle.wake.wait(lock, [&] { return idle.job != nullptr || job.finished_; });
    // A job handed over took this thread off the idle list; it must run.
    if (idle.job == nullptr) {
      std::erase(idle_, &idle);
      return;
    }
    run_handed(lock, *std::exchange(idle.job, nullptr));
    if (job.finished_) return;
  }
}

}  // namespace ipu_codegen::exchange
