// The main sequence. The order matters: the iteration count is checked
// before the file is opened, and --first-iteration-only trims addresses
// only after the snapshot has been validated as written. Shards are cut from
// the phases the other options select, by snapshot position, so the shards
// of one snapshot never depend on which machine runs which.
#include "bin/benchmark.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bin/phase_measurement.hpp"
#include "bin/snapshot_digest.hpp"
#include "report/duration.hpp"
#include "report/json_report.hpp"
#include "report/lossy_text.hpp"
#include "views/timeline_svg.hpp"
#include "exchange/snapshot/snapshot_reader.hpp"
#include "exchange/support/execution_context.hpp"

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

struct ReadSnapshot {
  ExchangeScheduleSnapshot snapshot;
  std::uint64_t digest = 0;
  std::uint64_t bytes = 0;
};

// The digest costs a hash pass over every byte, so only a run that reports
// it (the JSON document) reads through the digesting stream.
CommandResult<ReadSnapshot> read_snapshot_file(const std::string& path, bool with_digest) {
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
  if (!with_digest) {
    auto snapshot = ipu_codegen::exchange::read_snapshot(file);
    std::fclose(file);
    if (!snapshot)
      return std::unexpected(CommandError::caused_by(fmt::format("parse {}", shown), snapshot.error().display()));
    return ReadSnapshot{std::move(*snapshot), 0, 0};
  }
  DigestingFile digesting(file);
  if (digesting.stream() == nullptr) {
    const int error = errno;
    std::fclose(file);
    return std::unexpected(CommandError::caused_by(fmt::format("open {}", shown), system_message(error)));
  }
  auto snapshot = ipu_codegen::exchange::read_snapshot(digesting.stream());
  if (snapshot) digesting.drain();
  const std::uint64_t digest = digesting.digest();
  const std::uint64_t bytes = digesting.bytes();
  std::fclose(file);
  if (!snapshot) return std::unexpected(CommandError::caused_by(fmt::format("parse {}", shown), snapshot.error().display()));
  return ReadSnapshot{std::move(*snapshot), digest, bytes};
}

// Passes a measured phase's events on to the writer and the progress line.
class PhaseEvents final : public PhaseObserver {
public:
  PhaseEvents(ReportWriter& writer, ProgressLine& progress) : writer_(writer), progress_(progress) {}
  void run_started(std::uint64_t run, std::uint64_t runs) override { progress_.run_started(run, runs); }
  void tile_dumped(const TileDump& dump) override {
    progress_.clear();
    writer_.tile_dump(dump);
  }

private:
  ReportWriter& writer_;
  ProgressLine& progress_;
};

}  // namespace

CommandResult<void> run_benchmark(const Arguments& args, ReportWriter& writer, ProgressLine& progress, std::FILE* out) {
  if (args.iterations == 0) return std::unexpected(CommandError("--iterations must be nonzero"));
  if (args.threads == 0u) return std::unexpected(CommandError("--threads must be nonzero"));
  if (args.threads) ipu_codegen::exchange::set_spare_workers(static_cast<unsigned>(*args.threads - 1));

  auto decoded = read_snapshot_file(args.snapshot, args.format != OutputFormat::Text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  ExchangeScheduleSnapshot& snapshot = decoded->snapshot;
  if (auto valid = snapshot.validate(); !valid) return std::unexpected(CommandError(valid.error()));

  if (args.first_iteration_only) {
    for (auto& phase : snapshot.phases) {
      ipu_codegen::exchange::ExchangeScheduleTransfers first_only;
      for (auto transfer : phase.transfers) {
        if (transfer.source_addresses.size() > 1) transfer.source_addresses = transfer.source_addresses.first(1);
        first_only.push_back(transfer);
      }
      phase.transfers = std::move(first_only);
    }
  }

  const std::set<std::uint32_t> wanted(args.phases.begin(), args.phases.end());
  if (wanted.size() < args.phases.size())
    return std::unexpected(CommandError("--phase contains a duplicate phase ID"));
  std::set<std::uint32_t> present;
  for (const auto& phase : snapshot.phases) present.insert(phase.phase);
  for (const std::uint32_t id : wanted) {
    if (!present.contains(id)) return std::unexpected(CommandError(fmt::format("snapshot does not contain phase {}", id)));
  }
  // A range past the last tile would draw an empty picture without a word.
  if (args.timeline_tiles) {
    for (const TileRange& range : args.timeline_tiles->ranges)
      if (range.last >= snapshot.tile_count)
        return std::unexpected(CommandError::usage(
            fmt::format("--timeline-tiles {} reaches past the snapshot's last tile {} ({} tiles)",
                        range.first == range.last ? fmt::format("{}", range.first)
                                                  : fmt::format("{}..{}", range.first, range.last),
                        snapshot.tile_count - 1u, snapshot.tile_count)));
    if (args.timeline_tiles->critical && !args.explain)
      return std::unexpected(CommandError::usage("--timeline-tiles critical needs --explain"));
  }
  // Each selected phase with its position in the snapshot.
  std::vector<std::pair<std::size_t, const ExchangeScheduleProblem*>> selected;
  for (std::size_t position = 0; position < snapshot.phases.size(); ++position) {
    const ExchangeScheduleProblem& phase = snapshot.phases[position];
    if (!wanted.empty() && !wanted.contains(phase.phase)) continue;
    if (args.shard && !args.shard->selects(position)) continue;
    selected.emplace_back(position, &phase);
  }

  std::vector<std::uint32_t> selected_ids;
  for (const auto& [position, phase] : selected) selected_ids.push_back(phase->phase);
  writer.header(RunHeader{.path = args.snapshot,
                          .tiles = snapshot.tile_count,
                          .phases = selected.size(),
                          .phase_ids = std::move(selected_ids),
                          .warmup = args.warmup,
                          .iterations = args.iterations,
                          .repeat_aware = !args.first_iteration_only,
                          .snapshot_digest = decoded->digest,
                          .snapshot_bytes = decoded->bytes});
  if (auto flushed = flush(out); !flushed) return flushed;
  progress.set_selected(selected.size());
  PhaseEvents events(writer, progress);
  const Stopwatch total;
  for (const auto& [position, phase] : selected) {
    writer.phase_started(phase->phase, position);
    progress.phase_started(phase->phase);
    auto measured = measure_phase(snapshot.tile_count, *phase, args, events);
    if (!measured) return std::unexpected(std::move(measured.error()));
    progress.clear();
    writer.phase(*measured);
    progress.phase_done();
    if (args.timeline_dir) {
      if (auto drawn = write_timeline(*args.timeline_dir, measured->result, args.timeline_tiles.value_or(TileSelection{}),
                                    measured->explanation ? &*measured->explanation : nullptr); !drawn) return drawn;
    }
    if (auto flushed = flush(out); !flushed) return flushed;
  }
  progress.clear();
  writer.total(total.elapsed());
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
  ProgressLine progress = ProgressLine::for_terminal(err);
  std::unique_ptr<ReportWriter> writer;
  if (args->format != OutputFormat::Text)
    writer = make_json_report_writer(*args, out);
  else
    writer = std::make_unique<TextReportWriter>(out);
  CommandResult<void> result = run_benchmark(*args, *writer, progress, out);
  progress.clear();
  if (!result) writer->failed(result.error());
  // A report that did not reach its reader is not a complete run.
  if (auto flushed = flush(out); !flushed && result) result = std::move(flushed);
  if (!result) {
    write(err, result.error().render());
    std::fflush(err);
    return result.error().is_usage() ? 2 : 1;
  }
  return 0;
}

}  // namespace corvane
