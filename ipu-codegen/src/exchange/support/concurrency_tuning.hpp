// The sizes from which a phase's work is split across threads. Below them a
// thread's hand-over costs more than it could save. Only these thresholds
// live here: the sizes of the scheduling itself stay with the code they shape.
//
// A build with CORVANE_LOWEST_THRESHOLDS defined takes the lowest ones as its
// default, so that small phases (the tests, the golden cases, the fuzz
// harness) reach every threaded path; its output must not change.
#pragma once

#include <cstddef>

namespace ipu_codegen::exchange {

struct ConcurrencyTuning {
  // Phases of fewer transfers keep their work on one thread.
  std::size_t phase_transfers = 256;
  // From this many destinations on, the greedy run with incremental
  // validation starts beside the first run (see materialize_greedy_schedule).
  std::size_t run_ahead_destinations = 8192;
  // The longest order a repair hands over while it is built; a longer one is
  // built first and placed after. At most OrderStream::kCapacityLimit.
  std::size_t stream_capacity = (std::size_t{1} << 29) - 1;

  // Every threaded path taken by any phase of two transfers or more. The
  // run ahead still needs a few destinations, so that small phases take
  // the other greedy path too.
  static constexpr ConcurrencyTuning lowest() {
    return {.phase_transfers = 2, .run_ahead_destinations = 16, .stream_capacity = (std::size_t{1} << 29) - 1};
  }
};

#ifdef CORVANE_LOWEST_THRESHOLDS
inline constexpr ConcurrencyTuning kDefaultConcurrencyTuning = ConcurrencyTuning::lowest();
#else
inline constexpr ConcurrencyTuning kDefaultConcurrencyTuning{};
#endif

}  // namespace ipu_codegen::exchange
