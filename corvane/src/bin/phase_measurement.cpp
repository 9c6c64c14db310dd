// Phase measurement: optional recipe-cache population, optional relocation,
// untimed warm-up runs, then timed runs whose outputs must be identical, each
// followed by the independent schedule check. Only one scheduling call (with
// the cache emptying that belongs to it) and one check sit inside each timed
// interval; copies, comparisons, the dump and the statistics stay outside,
// as do the explanation and the exploration after the last run. With a
// given order (--order), each run places the phase in it. The phase's
// figures go out before its explanation and exploration start, so a run
// stopped while exploring keeps them; SIGINT and SIGTERM during an
// exploration only end it, and the command ends the run after the phase's
// output is written.
#include "bin/phase_measurement.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "report/duration.hpp"
#include "report/phase_report.hpp"
#include "diagnostic/plan_program.hpp"
#include "exchange/phase_scheduling.hpp"
#include "exchange/analysis/phase_explanation.hpp"
#include "exchange/analysis/order_exploration.hpp"
#include "exchange/analysis/exhaustive_search.hpp"
#include "exchange/support/execution_context.hpp"
#include "exchange/model/pending_transfer.hpp"
#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/reuse/exchange_schedule_cache.hpp"
#include "exchange/check/schedule_validation.hpp"

namespace corvane {

namespace {

using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::PhysicalExchangePhase;
using ipu_codegen::exchange::reuse::ExchangeScheduleCache;

// Raised by SIGINT or SIGTERM while a phase is explored; read by the
// exploration between candidates and by the command after the phase.
std::atomic<bool> stop_exploring{false};
volatile std::sig_atomic_t stopped_by = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

extern "C" void on_stop_signal(int signal) {
  stopped_by = signal;
  stop_exploring.store(true, std::memory_order_relaxed);
}

// While it lives, SIGINT and SIGTERM stop the exploration instead of the
// process; a signal the process was told to ignore stays ignored. Outside
// explorations, a signal ends the run as it always has.
class StopOnSignals {
public:
  StopOnSignals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) installed_[i] = sigaction(kSignals[i], &action, nullptr) == 0;
    }
  }
  ~StopOnSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i)
      if (installed_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
  static constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
  std::array<struct sigaction, 2> previous_{};
  std::array<bool, 2> installed_{};
};

// Duration lists are reserved up front, but an absurd iteration count must
// not turn into an allocation failure before the first run.
constexpr std::uint64_t kMaxReservedRuns = 1u << 20;

CommandResult<ExchangeScheduleProblem> relocated(const ExchangeScheduleProblem& phase, std::uint32_t by) {
  ExchangeScheduleProblem copy = phase;
  auto shift = [by](std::uint32_t& address) {
    if (address > UINT32_MAX - by) return false;
    address += by;
    return true;
  };
  for (auto& address : copy.transfers.all_source_addresses())
    if (!shift(address)) return std::unexpected(CommandError("relocated address overflow"));
  for (auto& destination : copy.transfers.all_destinations())
    if (!shift(destination.address)) return std::unexpected(CommandError("relocated address overflow"));
  return copy;
}

// The result of one scheduling run: the scheduled problem (owned only when
// the width selection rewrote it) and the phase result.
struct Run {
  std::optional<ExchangeScheduleProblem> owned;
  const ExchangeScheduleProblem* borrowed = nullptr;
  PhysicalExchangePhase result;

  const ExchangeScheduleProblem& scheduled() const { return owned ? *owned : *borrowed; }
};

class PhaseRunner {
public:
  PhaseRunner(std::uint16_t tile_count, const Arguments& args, const ipu_codegen::exchange::GivenOrder* given)
      : tile_count_(tile_count), args_(args), given_(given) {}

  CommandResult<void> populate(const ExchangeScheduleProblem& problem) {
    auto scheduled = cache_.schedule_problem(tile_count_, problem);
    if (!scheduled) return std::unexpected(located(problem, scheduled.error()));
    return check(scheduled->first, scheduled->second);
  }

  CommandResult<Run> schedule(const ExchangeScheduleProblem& problem) {
    if (given_ != nullptr) {
      auto scheduled = ipu_codegen::exchange::schedule_given_order(tile_count_, problem, *given_);
      if (!scheduled) return std::unexpected(located(problem, scheduled.error()));
      return Run{std::move(scheduled->first), nullptr, std::move(scheduled->second)};
    }
    if (args_.select_widths) {
      if (!args_.replay_cache) cache_.clear();
      auto scheduled = cache_.schedule_problem(tile_count_, problem);
      if (!scheduled) return std::unexpected(located(problem, scheduled.error()));
      return Run{std::move(scheduled->first), nullptr, std::move(scheduled->second)};
    }
    auto result = ipu_codegen::exchange::schedule_exchange_problem(tile_count_, problem);
    if (!result) return std::unexpected(located(problem, result.error()));
    return Run{std::nullopt, &problem, std::move(*result)};
  }

  // The untimed runs, each checked; `runs` counts them with the timed ones.
  CommandResult<void> warm_up(const ExchangeScheduleProblem& problem, std::uint64_t warmup, std::uint64_t runs,
                              PhaseObserver& observer) {
    for (std::uint64_t i = 0; i < warmup; ++i) {
      observer.run_started(i + 1, runs);
      auto run = schedule(problem);
      if (!run) return std::unexpected(std::move(run.error()));
      if (auto valid = check(run->scheduled(), run->result); !valid) return valid;
    }
    return {};
  }

  CommandResult<void> check(const ExchangeScheduleProblem& scheduled, const PhysicalExchangePhase& result) const {
    auto valid = ipu_codegen::exchange::validate_exchange_schedule(tile_count_, scheduled, result);
    if (!valid) return std::unexpected(CommandError(valid.error()));
    return {};
  }

private:
  // A scheduling error with the transfer and tile it points at. Under
  // --select-widths the error is the returned candidate's; the candidates
  // keep the transfers' numbers and buffers, so the snapshot's problem
  // locates it.
  CommandError located(const ExchangeScheduleProblem& problem,
                       const ipu_codegen::exchange::ExchangeLoweringError& error) const {
    CommandError out(error);
    const auto where = ipu_codegen::exchange::locate_fault(problem, tile_count_, error);
    out.location().phase = problem.phase;
    out.location().transfer = where.transfer;
    out.location().tile = where.tile;
    return out;
  }

  std::uint16_t tile_count_;
  const Arguments& args_;
  const ipu_codegen::exchange::GivenOrder* given_;
  ExchangeScheduleCache cache_;
};

// The chosen schedule's order placed once more with a recorder, outside the
// timed runs, as the phase result says it was placed; a replay that differs
// from it ends the run.
CommandResult<ipu_codegen::exchange::PhaseExplanation> explain(std::uint16_t tile_count,
                                                                const ExchangeScheduleProblem& scheduled,
                                                                const PhysicalExchangePhase& result,
                                                                std::uint64_t fingerprint) {
  auto explained = ipu_codegen::exchange::explain_phase(tile_count, scheduled, result);
  if (explained && explained->horizon == result.horizon && row_fingerprint(explained->programs) == fingerprint)
    return std::move(*explained);
  return std::unexpected(CommandError(
      fmt::format("phase {} explained replay differs from the chosen schedule", scheduled.phase)));
}

// Other orders of the phase, after the timed runs; the best is checked as
// any schedule is. `given` says the start is a given order, not production's.
CommandResult<PhaseExploration> explore(std::uint16_t tile_count, const ExchangeScheduleProblem& scheduled,
                                        const PhysicalExchangePhase& result,
                                        const ipu_codegen::exchange::PhaseExplanation& explanation,
                                        const Arguments& args, PhaseObserver& observer, bool given) {
  namespace exchange = ipu_codegen::exchange;
  std::vector<std::uint32_t> chain;
  for (const auto& link : explanation.chain) chain.push_back(link.transfer);
  const exchange::ExplorationStart start{&scheduled, &result, chain};
  auto explored =
      exchange::explore_phase(exchange::default_context(), tile_count, start,
                              {.candidates = args.explore, .seed = args.explore_seed, .stop = &stop_exploring},
                              [&](std::uint64_t done) { observer.explore_progress(done, args.explore); });
  if (!explored) return std::unexpected(CommandError(explored.error()));
  auto valid = exchange::validate_exchange_schedule(tile_count, scheduled, explored->best_result);
  if (!valid) return std::unexpected(CommandError(valid.error()));
  PhaseExploration out;
  out.production_horizon = result.horizon;
  out.best_horizon = explored->best_result.horizon;
  out.best_row_fingerprint = row_fingerprint(explored->best_result.programs);
  out.candidates = explored->candidates;
  out.best_kind = given && explored->best_kind == exchange::CandidateKind::Production
                      ? std::string_view("order")
                      : exchange::kind_name(explored->best_kind);
  out.from_given_order = given;
  out.stopped_early = explored->stopped_early;
  out.endpoint_lower_bound = explanation.bounds.endpoint;
  out.chain_lower_bound = explanation.bounds.chain;
  out.best = std::move(explored->best);
  out.horizons = explored->horizons;
  out.closest_row_words = explored->closest_row_words;
  out.production_row_words = explored->production_row_words;
  if (out.best_horizon > out.production_horizon)
    return std::unexpected(CommandError(
        fmt::format("phase {} explored best replays to {} cycles, above production's {}", scheduled.phase,
                    out.best_horizon, out.production_horizon)));
  return out;
}

bool same_outputs(const PhysicalExchangePhase& a, const PhysicalExchangePhase& b) {
  return a.horizon == b.horizon && a.phase == b.phase && a.active == b.active && a.programs == b.programs &&
         a.incoming_bases == b.incoming_bases && a.tile_horizons == b.tile_horizons &&
         a.activities == b.activities && a.repeat_patches == b.repeat_patches;
}

DumpedInstruction dumped_instruction(const ipu_exchange::diagnostic::DecodedPlanInstruction& decoded) {
  namespace diagnostic = ipu_exchange::diagnostic;
  DumpedInstruction out;
  out.word = decoded.word_index;
  out.start_cycle = decoded.start_cycle;
  out.end_cycle = decoded.end_cycle;
  const diagnostic::PlanOperation& operation = decoded.operation;
  if (operation.get_if<diagnostic::op::Delay>()) {
    out.kind = "Delay";
  } else if (const auto* control = operation.get_if<diagnostic::IncomingControl>()) {
    out.kind = "IncomingControl";
    out.stream = std::string(diagnostic::name(control->stream));
    out.value = control->value;
  } else if (const auto* send = operation.get_if<diagnostic::op::Send>()) {
    out.kind = "Send";
    out.encoding = std::string(diagnostic::name(send->encoding));
    out.words = send->words;
    out.raw_operand = send->raw_operand;
    if (send->send_control) out.send_control = *send->send_control;
    for (const auto& c : send->controls) out.controls.push_back({std::string(diagnostic::name(c.stream)), c.value});
  } else if (const auto* sync = operation.get_if<diagnostic::op::Sync>()) {
    out.kind = "Sync";
    out.value = sync->value;
  } else if (operation.get_if<diagnostic::op::Return>()) {
    out.kind = "Return";
  } else if (const auto* unknown = operation.get_if<diagnostic::op::Unknown>()) {
    out.kind = "Unknown";
    out.value = unknown->word;
  }
  return out;
}

CommandResult<TileDump> dump_tile(std::uint64_t tile, const ExchangeScheduleProblem& scheduled,
                                  const PhysicalExchangePhase& result) {
  if (tile >= result.programs.size() || tile >= result.activities.size())
    return std::unexpected(CommandError(fmt::format("logical tile {} is out of range", tile)));
  TileDump dump{scheduled.phase, tile, {}, {}, {}};
  for (const auto& activity : result.activities[tile]) {
    dump.text += fmt::format(
        "phase={} logicalTile={} transfer={} {} cycles={}..{} memoryEnd={} address=0x{:x} words={}\n",
        scheduled.phase, tile, activity.transfer, activity.kind, activity.start, activity.end, activity.memory_end,
        activity.address, activity.words);
    dump.activities.push_back({activity.transfer, fmt::format("{}", activity.kind), activity.start, activity.end,
                               activity.memory_end, activity.address, activity.words});
  }
  auto decoded = ipu_exchange::diagnostic::diagnose_plan_program(result.programs[tile], std::nullopt);
  if (!decoded) return std::unexpected(CommandError(decoded.error()));
  dump.text += fmt::format("phase={} logicalTile={}\n{}\n", scheduled.phase, tile, decoded->render());
  for (const auto& instruction : decoded->instructions) dump.instructions.push_back(dumped_instruction(instruction));
  return dump;
}

// A given order that cannot fit the phase, told in the order's terms
// before anything is placed.
std::optional<CommandError> given_order_unfit(std::uint16_t tile_count, const ExchangeScheduleProblem& phase,
                                              const ipu_codegen::exchange::GivenOrder& given) {
  std::optional<std::string> fault =
      ipu_codegen::exchange::given_order_fault(given.order, given.widths, phase.transfers.size());
  if (!fault && given.widths) {
    auto widths = ipu_codegen::exchange::given_widths_fault(tile_count, phase, *given.widths);
    if (widths) fault = std::move(*widths);
  }
  if (!fault) return std::nullopt;
  CommandError error(fmt::format("--order: {}", *fault));
  error.location().phase = phase.phase;
  return error;
}

// Every order of the phase, from production's (or the given order's).
CommandResult<PhaseExhaustive> search_exhaustively(std::uint16_t tile_count, const ExchangeScheduleProblem& scheduled,
                                                   const PhysicalExchangePhase& result) {
  auto searched = ipu_codegen::exchange::search_all_orders(tile_count, scheduled, result.order);
  if (!searched) return std::unexpected(CommandError(searched.error()));
  return PhaseExhaustive{.orders = searched->orders,
                         .optimal_horizon = searched->optimal_horizon,
                         .production_horizon = result.horizon,
                         .proven_optimal = searched->proven_optimal};
}

// The explanation and the exploration the options ask for, after the last
// timed run, into `measured`; the exploration needs an explanation's chain
// even when none is shown.
CommandResult<void> explain_and_explore(std::uint16_t tile_count, const ExchangeScheduleProblem& scheduled,
                                        const PhysicalExchangePhase& result, const Arguments& args,
                                        PhaseObserver& observer, bool given, MeasuredPhase& measured) {
  // From before the explanation the exploration needs, so that no signal
  // between the two ends the run without the phase; one that comes during
  // the explanation stops the exploration before its first candidate.
  std::optional<StopOnSignals> signals;
  if (args.explore > 0) signals.emplace();
  if (args.explain) {
    auto explained = explain(tile_count, scheduled, result, measured.report.row_fingerprint);
    if (!explained) return std::unexpected(std::move(explained.error()));
    measured.explanation = std::move(*explained);
  }
  if (args.explore_exhaustive) {
    auto searched = search_exhaustively(tile_count, scheduled, result);
    if (!searched) return std::unexpected(std::move(searched.error()));
    measured.exhaustive = *searched;
  }
  if (args.explore == 0) return {};
  std::optional<ipu_codegen::exchange::PhaseExplanation> own;
  if (!measured.explanation) {
    auto explained = explain(tile_count, scheduled, result, measured.report.row_fingerprint);
    if (!explained) return std::unexpected(std::move(explained.error()));
    own = std::move(*explained);
  }
  auto explored =
      explore(tile_count, scheduled, result, measured.explanation ? *measured.explanation : *own, args, observer, given);
  if (!explored) return std::unexpected(std::move(explored.error()));
  measured.exploration = std::move(*explored);
  return {};
}

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal"; }

// After the timed runs: the phase's figures, told at once, then what the
// options ask of the chosen schedule (an explanation, other orders).
CommandResult<MeasuredPhase> analysed(std::uint16_t tile_count, Run last, std::vector<Duration> schedule_runs,
                                      std::vector<Duration> check_runs, const Arguments& args,
                                      PhaseObserver& observer, bool given) {
  MeasuredPhase measured;
  measured.report = make_phase_report(last.scheduled(), last.result, schedule_runs, check_runs);
  measured.schedule_runs = std::move(schedule_runs);
  measured.check_runs = std::move(check_runs);
  observer.phase_measured(measured);
  if (auto added = explain_and_explore(tile_count, last.scheduled(), last.result, args, observer, given, measured);
      !added)
    return std::unexpected(std::move(added.error()));
  measured.result = std::move(last.result);
  return measured;
}

}  // namespace

std::optional<CommandError> exploration_stopped(std::uint32_t phase) {
  if (!stop_exploring.load(std::memory_order_relaxed)) return std::nullopt;
  CommandError error(fmt::format("interrupted by {} during the exploration; its best order so far is reported",
                                 signal_name(stopped_by)));
  error.location().phase = phase;
  return error;
}

int exploration_stop_signal() { return stop_exploring.load(std::memory_order_relaxed) ? stopped_by : 0; }

CommandResult<MeasuredPhase> measure_phase(std::uint16_t tile_count, const ExchangeScheduleProblem& phase,
                                           const Arguments& args, PhaseObserver& observer,
                                           const ipu_codegen::exchange::GivenOrder* given) {
  if (auto unfit = given ? given_order_unfit(tile_count, phase, *given) : std::nullopt)
    return std::unexpected(std::move(*unfit));
  PhaseRunner runner(tile_count, args, given);
  if (args.replay_cache) {
    if (auto populated = runner.populate(phase); !populated) return std::unexpected(std::move(populated.error()));
  }

  // An error of a relocated phase may name an address the snapshot never held.
  auto failed = [&](CommandError error) {
    if (args.relocate_by != 0)
      error.with_note(fmt::format("--relocate-by {} moved every source and destination address before this run",
                                  args.relocate_by));
    return std::unexpected(std::move(error));
  };
  std::optional<ExchangeScheduleProblem> relocated_phase;
  if (args.relocate_by != 0) {
    auto copy = relocated(phase, args.relocate_by);
    if (!copy) return std::unexpected(std::move(copy.error()));
    relocated_phase = std::move(*copy);
  }
  const ExchangeScheduleProblem& problem = relocated_phase ? *relocated_phase : phase;

  // Saturates: a count that does not fit only shows in the progress line.
  const std::uint64_t runs = args.warmup > UINT64_MAX - args.iterations ? UINT64_MAX : args.warmup + args.iterations;
  if (auto warm = runner.warm_up(problem, args.warmup, runs, observer); !warm) return failed(std::move(warm.error()));

  std::vector<Duration> schedule_durations;
  std::vector<Duration> check_durations;
  schedule_durations.reserve(std::min(args.iterations, kMaxReservedRuns));
  check_durations.reserve(std::min(args.iterations, kMaxReservedRuns));
  std::optional<PhysicalExchangePhase> reference;
  // The last timed run, which the report and the analysis read.
  std::optional<Run> last;

  for (std::uint64_t i = 1; i <= args.iterations; ++i) {
    observer.run_started(args.warmup + i, runs);
    const Stopwatch scheduling;
    auto run = runner.schedule(problem);
    const Duration scheduled_in = scheduling.elapsed();
    if (!run) return failed(std::move(run.error()));
    schedule_durations.push_back(scheduled_in);

    const Stopwatch checking;
    auto valid = runner.check(run->scheduled(), run->result);
    const Duration checked_in = checking.elapsed();
    if (!valid) return failed(std::move(valid.error()));
    check_durations.push_back(checked_in);

    if (i == 1) {
      if (args.dump_tile) {
        auto dumped = dump_tile(*args.dump_tile, run->scheduled(), run->result);
        if (!dumped) return std::unexpected(std::move(dumped.error()));
        observer.tile_dumped(*dumped);
      }
    } else if (!same_outputs(*reference, run->result)) {
      return std::unexpected(CommandError(
          fmt::format("phase {} scheduler/codegen output changed between identical runs", run->scheduled().phase)));
    }

    if (i == args.iterations) {
      last = std::move(*run);
      break;
    }
    if (i == 1) reference = std::move(run->result);
  }
  auto measured = analysed(tile_count, std::move(*last), std::move(schedule_durations), std::move(check_durations),
                           args, observer, given != nullptr);
  if (!measured) return failed(std::move(measured.error()));
  return measured;
}

CommandResult<void> set_thread_count(const Arguments& args) {
  if (args.threads == 0u) return std::unexpected(CommandError("--threads must be nonzero"));
  if (args.threads) ipu_codegen::exchange::set_spare_workers(static_cast<unsigned>(*args.threads - 1));
  return {};
}

}  // namespace corvane
