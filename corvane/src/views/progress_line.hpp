// The progress line: on a terminal, once a run has lasted about a second, one
// line on standard error says which phase is measured, its run of the runs
// asked, the phases done of those selected and the time so far. It is
// rewritten in place, erased before anything else is printed, and never
// written when standard error is not a terminal (a log must not hold it).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace corvane {

class ProgressLine {
public:
  using Clock = std::function<std::chrono::nanoseconds()>;

  // Shows nothing unless `enabled`; `now` reads a monotonic clock.
  ProgressLine(std::FILE* err, bool enabled, Clock now);
  // Enabled exactly when `err` is a terminal.
  static ProgressLine for_terminal(std::FILE* err);

  void set_selected(std::uint64_t phases) { selected_ = phases; }
  void phase_started(std::uint32_t phase) {
    phase_ = phase;
    run_ = 0;
    exploring_ = false;
  }
  void phase_done() { ++done_; }
  // Before run `run` of `runs` of the current phase; redraws when due.
  void run_started(std::uint64_t run, std::uint64_t runs);
  // After `done` of `candidates` explored orders of the current phase.
  void explored(std::uint64_t done, std::uint64_t candidates);
  // Erases the line if it is shown.
  void clear();

private:
  void draw();
  void redraw_when_due();

  std::FILE* err_;
  bool enabled_;
  Clock now_;
  std::chrono::nanoseconds start_;
  std::chrono::nanoseconds drawn_at_{-1};
  bool shown_ = false;
  std::uint64_t selected_ = 0;
  std::uint64_t done_ = 0;
  std::uint32_t phase_ = 0;
  std::uint64_t run_ = 0;
  std::uint64_t runs_ = 0;
  // Counting explored candidates rather than runs.
  bool exploring_ = false;
};

}  // namespace corvane
