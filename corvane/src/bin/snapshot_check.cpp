// The check of a whole snapshot. A fault of the file itself (its JSON, the
// schema version, the tile count) leaves nothing to go on and ends the check;
// a fault inside a phase ends only that phase. Each phase, in snapshot
// order, gets the duplicate-ID check and the conversion of its transfers;
// a selected phase that passes both is also scheduled once and checked.
#include "bin/snapshot_check.hpp"

#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "bin/benchmark.hpp"
#include "bin/phase_measurement.hpp"
#include "bin/snapshot_file.hpp"
#include "exchange/model/pending_transfer.hpp"

namespace corvane {

namespace {

using ipu_codegen::exchange::ExchangeLoweringError;
using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::FaultLocation;

// A check dumps no tile and shows no progress.
class Unobserved final : public PhaseObserver {
public:
  void run_started(std::uint64_t, std::uint64_t) override {}
  void tile_dumped(const TileDump&) override {}
};

void write(std::FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

// "fault: phase 7 transfer 912 at 4310:9 tile 12: MESSAGE", leaving out what is unknown.
std::string fault_line(const ErrorLocation& at, const std::string& message) {
  std::string line = fmt::format("fault: phase {}", at.phase.value_or(0));
  if (at.transfer) line += fmt::format(" transfer {}", *at.transfer);
  if (at.line) line += fmt::format(" at {}:{}", *at.line, at.column.value_or(0));
  if (at.tile) line += fmt::format(" tile {}", *at.tile);
  return line + ": " + message + "\n";
}

// The whole error text on one line: the message, then its causes.
std::string one_line(const CommandError& error) {
  std::string text = error.message();
  for (const std::string& cause : error.causes()) text += ": " + cause;
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// The fault of one phase, if any.
std::optional<CommandError> check_phase(const SnapshotFile& file, std::size_t position, bool selected,
                                        std::set<std::uint32_t>& seen, const Arguments& args) {
  const ExchangeScheduleProblem& phase = file.snapshot.phases[position];
  FaultLocation fault;
  fault.phase_position = position;
  if (!seen.insert(phase.phase).second)
    return CommandError(ExchangeLoweringError::invalid_snapshot(fmt::format("duplicate phase {}", phase.phase)))
        .with_location(locate(file, fault));
  if (auto checked = ipu_codegen::exchange::check_problem(phase, file.snapshot.tile_count, &fault); !checked)
    return CommandError(checked.error()).with_location(locate(file, fault));
  if (!selected) return std::nullopt;
  Unobserved observer;
  auto measured = measure_phase(file.snapshot.tile_count, phase, args, observer);
  if (measured) return std::nullopt;
  ErrorLocation& at = measured.error().location();
  if (!at.phase) at.phase = phase.phase;
  add_position(file, position, at);
  return std::move(measured.error());
}

// Flushes `out`, keeping the first failure: a later flush of a stream in
// error no longer knows the cause.
void flush_once(std::FILE* out, std::optional<CommandError>& failure) {
  if (auto flushed = flush_output(out); !flushed && !failure) failure = std::move(flushed.error());
}

// The check's status, its lines written to `out`; `failure` gets the first failed write.
int check_snapshot(const Arguments& args, std::FILE* out, std::FILE* err, std::optional<CommandError>& failure) {
  if (auto threads = set_thread_count(args); !threads) {
    write(err, threads.error().render());
    return 1;
  }
  // One untimed run per phase, with the options that change what is scheduled.
  Arguments once = args;
  once.warmup = 0;
  once.iterations = 1;
  once.dump_tile.reset();

  auto file = read_snapshot_file(args.snapshot, false, true);
  // A file that cannot be opened is no fault of the snapshot.
  if (!file && file.error().message().starts_with("open ")) {
    write(err, file.error().render());
    return 1;
  }
  const auto stop = [out, &failure](const CommandError& error) {
    write(out, "fault: snapshot: " + one_line(error) + "\n");
    for (const std::string& note : error.notes()) write(out, "note: " + note + "\n");
    write(out, "check: stopped at a fault of the snapshot itself\n");
    flush_once(out, failure);
    return 1;
  };
  if (!file) return stop(file.error());
  const auto& snapshot = file->snapshot;
  // The schema version and the tile count come first in the validation; a
  // fault there has no phase.
  {
    ipu_codegen::exchange::ExchangeScheduleSnapshot head;
    head.schema_version = snapshot.schema_version;
    head.tile_count = snapshot.tile_count;
    if (auto valid = head.validate(); !valid) return stop(CommandError(valid.error()));
  }
  auto positions = selected_positions(args, snapshot);
  if (!positions) {
    write(err, positions.error().render());
    return 1;
  }

  std::set<std::uint32_t> seen;
  std::size_t faulty = 0;
  std::size_t next = 0;  // into *positions
  for (std::size_t position = 0; position < snapshot.phases.size(); ++position) {
    const bool selected = next < positions->size() && (*positions)[next] == position;
    if (selected) ++next;
    if (auto fault = check_phase(*file, position, selected, seen, once)) {
      ++faulty;
      write(out, fault_line(fault->location(), one_line(*fault)));
      for (const std::string& note : fault->notes()) write(out, "note: " + note + "\n");
    }
    flush_once(out, failure);
  }
  write(out, fmt::format("check: {} of {} phases faulty, {} selected for scheduling\n", faulty, snapshot.phases.size(),
                         positions->size()));
  flush_once(out, failure);
  return faulty == 0 ? 0 : 1;
}

}  // namespace

int run_check(const Arguments& args, std::FILE* out, std::FILE* err) {
  std::optional<CommandError> failure;
  const int status = check_snapshot(args, out, err, failure);
  // A check whose lines did not reach their reader has told nothing.
  flush_once(out, failure);
  if (failure) {
    write(err, failure->render());
    std::fflush(err);
    return 1;
  }
  return status;
}

}  // namespace corvane
