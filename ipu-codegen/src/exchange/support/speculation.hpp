// The one way work runs beside other work: speculation. A step is started
// before it is known to be wanted, beside the caller's current work, and
// dropped if that work decides against it. A step computes exactly what
// calling it in place would: it only reads what the caller shares with it,
// and the caller takes its result with take(). Whether it ran beside the
// caller is never visible in any result, so the scheduling stays
// deterministic.
//
// A step runs beside only when the context's workers have a thread idle and
// no event consumer listens; else it runs at take(), on the caller, exactly
// where a sequential program would run it. A dropped step that runs sees its
// stop token requested and may end early; one that has not run never does.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "exchange/support/execution_context.hpp"

namespace ipu_codegen::exchange {

template <class R>
class Speculation final : WorkerPool::Job {
public:
  // `step` is called as step(std::stop_token) -> R. Small work is not worth
  // a hand-over: `worth` false keeps it on the caller.
  template <class F>
  Speculation(const ExecutionContext& context, F&& step, bool worth = true) : step_(std::forward<F>(step)) {
    if (worth && context.may_run_beside() && context.workers->try_start(*this)) {
      beside_ = true;
      running_ = context.workers;
    }
  }

  Speculation(const Speculation&) = delete;
  Speculation& operator=(const Speculation&) = delete;

  ~Speculation() { drop(); }

  // The step's result; runs the step here if it did not start beside us.
  R take() {
    if (running_ != nullptr) {
      std::exchange(running_, nullptr)->wait(*this);
    } else {
      result_.emplace(step_(std::stop_token{}));
    }
    return std::move(*result_);
  }

  // Whether the step started beside the caller. A caller that works hand
  // in hand with the step while it runs needs it beside; one that is left
  // to run at take() can be dropped unrun instead.
  bool beside() const { return beside_; }

  // Whether a step beside has its result, so that take() would not wait. A
  // caller about to wait may first do work of its own that it would need
  // only if the step's result is not taken.
  bool done() const { return done_.load(std::memory_order_acquire); }

  // The result is not wanted: a running step is asked to stop and awaited,
  // one that never started is dropped.
  void drop() {
    if (running_ == nullptr) return;
    stop_.request_stop();
    std::exchange(running_, nullptr)->wait(*this);
  }

private:
  void run() override {
    result_.emplace(step_(stop_.get_token()));
    done_.store(true, std::memory_order_release);
  }

  std::move_only_function<R(std::stop_token)> step_;
  std::optional<R> result_;
  std::stop_source stop_;
  std::atomic<bool> done_{false};
  // The workers running the step until it is awaited.
  WorkerPool* running_ = nullptr;
  bool beside_ = false;
};

// A trial's result and the step after it, kept only when the trial passed.
template <class TrialResult, class Next>
struct Speculated {
  TrialResult trial;
  std::optional<Next> next;
};

// Runs `trial` and, speculatively, the next step, which counts only when
// `passed` accepts the trial's result. The next step comes in two halves
// that go hand in hand: next.feed() on a worker, followed there by the
// trial, and next.consume() on the caller, at the same time. When no worker
// is free (or next.may_split() says no), the trial runs first and
// next.alone(), the whole step on the caller, only after it passed, as a
// sequential program would. feed() returns whether the step proposes
// anything at all; consume() and alone() return an optional result.
template <class Trial, class Passed, class Next>
auto speculate_beside_trial(const ExecutionContext& context, Trial&& trial, Passed&& passed, Next& next)
    -> Speculated<std::invoke_result_t<Trial&>, typename decltype(next.alone())::value_type> {
  using TrialResult = std::invoke_result_t<Trial&>;
  if (next.may_split()) {
    struct Fed {
      bool proposes;
      TrialResult trial;
    };
    Speculation<Fed> feeding(context, [&](std::stop_token) {
      const bool proposes = next.feed();
      return Fed{proposes, trial()};
    });
    if (feeding.beside()) {
      auto consumed = next.consume();
      Fed fed = feeding.take();
      if (!fed.proposes || !passed(fed.trial)) consumed.reset();
      return {std::move(fed.trial), std::move(consumed)};
    }
    feeding.drop();
  }
  TrialResult result = trial();
  if (!passed(result)) return {std::move(result), std::nullopt};
  return {std::move(result), next.alone()};
}

}  // namespace ipu_codegen::exchange
