// The main sequence. The order matters: the iteration count is checked
// before the file is opened, and --first-iteration-only trims addresses
// only after the snapshot has been validated as written.
#include "bin/benchmark.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bin/duration.hpp"
#include "bin/lossy_text.hpp"
#include "bin/phase_measurement.hpp"
#include "exchange/snapshot/snapshot_reader.hpp"

namespace corvane {

namespace {

using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::ExchangeScheduleSnapshot;

// Write failures show in ferror() and are reported by the next flush.
void write(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// Lines already written must reach the file before the next phase starts, so
// that an interrupted run keeps every finished phase; a failed flush ends the run.
CommandResult<void> flush(std::FILE* out) {
  errno = 0;
  if (std::fflush(out) != 0 || std::ferror(out)) {
    const int error = errno != 0 ? errno : EIO;
    return std::unexpected(CommandError::caused_by("write standard output", system_message(error)));
  }
  return {};
}

CommandResult<ExchangeScheduleSnapshot> read_snapshot_file(const std::string& path) {
  const std::string shown = lossy_text(path);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(CommandError::caused_by(fmt::format("open {}", shown), system_message(errno)));
  struct stat status {};
  if (fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fclose(file);
    return std::unexpected(CommandError::caused_by(fmt::format("open {}", shown), system_message(EISDIR)));
  }
  // The reader keeps its own 8 KiB buffer; a second one in stdio would only copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  auto snapshot = ipu_codegen::exchange::read_snapshot(file);
  std::fclose(file);
  if (!snapshot) return std::unexpected(CommandError::caused_by(fmt::format("parse {}", shown), snapshot.error().display()));
  return std::move(*snapshot);
}

}  // namespace

CommandResult<void> run_benchmark(const Arguments& args, std::FILE* out) {
  if (args.iterations == 0) return std::unexpected(CommandError("--iterations must be nonzero"));

  auto decoded = read_snapshot_file(args.snapshot);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  ExchangeScheduleSnapshot& snapshot = *decoded;
  if (auto valid = snapshot.validate(); !valid) return std::unexpected(CommandError(valid.error()));

  if (args.first_iteration_only) {
    for (auto& phase : snapshot.phases)
      for (auto& transfer : phase.transfers)
        if (transfer.source_addresses.size() > 1)
          transfer.source_addresses.erase(transfer.source_addresses.begin() + 1, transfer.source_addresses.end());
  }

  const std::set<std::uint32_t> wanted(args.phases.begin(), args.phases.end());
  if (wanted.size() < args.phases.size())
    return std::unexpected(CommandError("--phase contains a duplicate phase ID"));
  std::set<std::uint32_t> present;
  for (const auto& phase : snapshot.phases) present.insert(phase.phase);
  for (const std::uint32_t id : wanted) {
    if (!present.contains(id)) return std::unexpected(CommandError(fmt::format("snapshot does not contain phase {}", id)));
  }
  std::vector<const ExchangeScheduleProblem*> selected;
  for (const auto& phase : snapshot.phases) {
    if (wanted.empty() || wanted.contains(phase.phase)) selected.push_back(&phase);
  }

  write(out, fmt::format("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}\n",
                         lossy_text(args.snapshot), snapshot.tile_count, selected.size(), args.warmup,
                         args.iterations, !args.first_iteration_only));
  if (auto flushed = flush(out); !flushed) return flushed;
  const Stopwatch total;
  for (const ExchangeScheduleProblem* phase : selected) {
    if (auto measured = measure_phase(snapshot.tile_count, *phase, args, out); !measured) return measured;
    if (auto flushed = flush(out); !flushed) return flushed;
  }
  write(out, fmt::format("totalMs={}\n", format_millis(total.elapsed().millis())));
  return {};
}

int run_command(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  auto args = parse_arguments(argc, argv);
  if (!args) {
    write(out, args.error().output);
    write(err, args.error().error);
    std::fflush(out);
    return args.error().status;
  }
  CommandResult<void> result = run_benchmark(*args, out);
  // A report that did not reach its reader is not a complete run.
  if (auto flushed = flush(out); !flushed && result) result = std::move(flushed);
  if (!result) {
    write(err, result.error().render());
    std::fflush(err);
    return 1;
  }
  return 0;
}

}  // namespace corvane
