// The measurement of one selected phase: scheduling runs, their checks, the
// optional tile dump and the phase's figures. Nothing is printed here: the
// dump and the finished phase go to the run's writers, so every output form
// formats the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bin/arguments.hpp"
#include "report/command_error.hpp"
#include "report/duration.hpp"
#include "report/phase_report.hpp"
#include "exchange/analysis/given_order.hpp"
#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/snapshot/snapshot.hpp"

namespace corvane {

// Told about a phase while it is measured.
class PhaseObserver {
public:
  virtual ~PhaseObserver() = default;
  // Before each scheduling run: `run` of `runs`, counting warm-up runs.
  virtual void run_started(std::uint64_t run, std::uint64_t runs) = 0;
  virtual void tile_dumped(const TileDump& dump) = 0;
  // The phase's figures, once the timed runs are done and before its
  // explanation and exploration; `partial` holds no result, explanation
  // or exploration yet.
  virtual void phase_measured(const MeasuredPhase& /*partial*/) {}
  // After each explored candidate: `done` of `candidates`.
  virtual void explore_progress(std::uint64_t /*done*/, std::uint64_t /*candidates*/) {}
};

// Refuses --threads 0; a count given sets the scheduling workers (one
// thread fewer than it: the caller's thread is one of them). Runs and checks
// both call it before the first phase.
CommandResult<void> set_thread_count(const Arguments& args);

// With `given`, the phase is placed in that order instead of being scheduled.
CommandResult<MeasuredPhase> measure_phase(std::uint16_t tile_count,
                                           const ipu_codegen::exchange::ExchangeScheduleProblem& phase,
                                           const Arguments& args, PhaseObserver& observer,
                                           const ipu_codegen::exchange::GivenOrder* given = nullptr);

// After a SIGINT or SIGTERM ended an exploration early: the error that ends
// the run once the phase `phase` is written, else none.
std::optional<CommandError> exploration_stopped(std::uint32_t phase);
// The signal that ended an exploration early, or 0; the process ends with
// it once the run's output is out.
int exploration_stop_signal();

}  // namespace corvane
