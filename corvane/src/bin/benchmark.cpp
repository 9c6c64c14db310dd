// The main sequence. The order matters: the iteration count is checked
// before the file is opened, and --first-iteration-only trims addresses
// only after the snapshot has been validated as written. Shards are cut from
// the phases the other options select, by snapshot position, so the shards
// of one snapshot never depend on which machine runs which.
#include "bin/benchmark.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bin/order_file.hpp"
#include "bin/phase_measurement.hpp"
#include "bin/snapshot_check.hpp"
#include "bin/snapshot_file.hpp"
#include "report/duration.hpp"
#include "report/json_report.hpp"
#include "views/text_file.hpp"
#include "views/timeline_svg.hpp"
#include "exchange/analysis/exhaustive_search.hpp"
#include "exchange/analysis/given_order.hpp"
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

// Passes a measured phase's events on to the writer and the progress line.
class PhaseEvents final : public PhaseObserver {
public:
  PhaseEvents(ReportWriter& writer, ProgressLine& progress) : writer_(writer), progress_(progress) {}
  void run_started(std::uint64_t run, std::uint64_t runs) override { progress_.run_started(run, runs); }
  void explore_progress(std::uint64_t done, std::uint64_t candidates) override {
    progress_.explored(done, candidates);
  }
  void tile_dumped(const TileDump& dump) override {
    progress_.clear();
    writer_.tile_dump(dump);
  }
  void phase_measured(const MeasuredPhase& partial) override {
    progress_.clear();
    writer_.phase_measured(partial);
  }

private:
  ReportWriter& writer_;
  ProgressLine& progress_;
};

// A trimmed snapshot keeps only each transfer's first source address.
void keep_first_iteration(ExchangeScheduleSnapshot& snapshot) {
  for (auto& phase : snapshot.phases) {
    ipu_codegen::exchange::ExchangeScheduleTransfers first_only;
    for (auto transfer : phase.transfers) {
      if (transfer.source_addresses.size() > 1) transfer.source_addresses = transfer.source_addresses.first(1);
      first_only.push_back(transfer);
    }
    phase.transfers = std::move(first_only);
  }
}

// What --order gives one phase that cannot fit it, in the order's terms.
std::optional<CommandError> given_order_error(const SnapshotFile& file, std::size_t position,
                                              const ipu_codegen::exchange::GivenOrder& given) {
  const ExchangeScheduleProblem& phase = file.snapshot.phases[position];
  std::optional<std::string> fault =
      ipu_codegen::exchange::given_order_fault(given.order, given.widths, phase.transfers.size());
  if (!fault && given.widths) {
    auto widths = ipu_codegen::exchange::given_widths_fault(file.snapshot.tile_count, phase, *given.widths);
    if (widths) fault = std::move(*widths);
  }
  if (!fault) return std::nullopt;
  CommandError error(fmt::format("--order: {}", *fault));
  error.location().phase = phase.phase;
  add_position(file, position, error.location());
  return error;
}

// Every fault of the order file against this snapshot, before any phase is
// timed: an order was made for one snapshot and one dependency graph (the
// flag decides which), and a fault of its last phase must not wait for the
// first phases to be measured.
CommandResult<void> check_orders(const OrderFile& orders, const std::string& path, const SnapshotFile& file,
                                 bool first_iteration_only) {
  if (orders.snapshot_digest && *orders.snapshot_digest != file.digest)
    return std::unexpected(CommandError(
        fmt::format("order file {} was made from the snapshot with digest {:016x}, this snapshot has digest {:016x}",
                    path, *orders.snapshot_digest, file.digest)));
  if (orders.first_iteration_only != first_iteration_only)
    return std::unexpected(CommandError(fmt::format("order file {} was made with firstIterationOnly {}, this run has it {}",
                                                    path, orders.first_iteration_only, first_iteration_only)));
  const auto& phases = file.snapshot.phases;
  for (const auto& [id, given] : orders.phases) {
    const auto found = std::find_if(phases.begin(), phases.end(),
                                    [id](const ExchangeScheduleProblem& phase) { return phase.phase == id; });
    if (found == phases.end())
      return std::unexpected(
          CommandError(fmt::format("order file {} lists phase {}, which the snapshot does not have", path, id)));
    const auto count = orders.transfer_counts.find(id);
    if (count != orders.transfer_counts.end() && count->second != found->transfers.size())
      return std::unexpected(CommandError(fmt::format(
          "order file {} was made for a phase {} of {} transfers, the snapshot's phase {} has {}", path, id,
          count->second, id, found->transfers.size())));
  }
  for (const auto& [id, given] : orders.phases) {
    const auto found = std::find_if(phases.begin(), phases.end(),
                                    [id](const ExchangeScheduleProblem& phase) { return phase.phase == id; });
    if (auto error = given_order_error(file, static_cast<std::size_t>(found - phases.begin()), given))
      return std::unexpected(std::move(*error));
  }
  return {};
}

// A range past the last tile would draw an empty picture without a word.
CommandResult<void> check_timeline_tiles(const Arguments& args, std::uint16_t tile_count) {
  if (!args.timeline_tiles) return {};
  for (const TileRange& range : args.timeline_tiles->ranges)
    if (range.last >= tile_count)
      return std::unexpected(CommandError::usage(
          fmt::format("--timeline-tiles {} reaches past the snapshot's last tile {} ({} tiles)",
                      range.first == range.last ? fmt::format("{}", range.first)
                                                : fmt::format("{}..{}", range.first, range.last),
                      tile_count - 1u, tile_count)));
  return {};
}

// The measured phase's picture and explored order, as the options ask.
CommandResult<void> write_phase_files(const Arguments& args, const MeasuredPhase& measured,
                                      const ExchangeScheduleProblem& phase, std::uint64_t snapshot_digest) {
  if (args.timeline_dir)
    if (auto drawn = write_timeline(*args.timeline_dir, measured.result, args.timeline_tiles.value_or(TileSelection{}),
                                    measured.explanation ? &*measured.explanation : nullptr);
        !drawn)
      return drawn;
  if (args.explore_out && measured.exploration)
    return write_text_file(*args.explore_out, fmt::format("phase-{}.order.json", phase.phase),
                           order_file_text(phase.phase, args.first_iteration_only, measured.exploration->best,
                                           {.snapshot_digest = snapshot_digest, .transfers = phase.transfers.size()}),
                           "order");
  return {};
}

// --explore-exhaustive searches phases of at most kExhaustiveTransferLimit
// transfers; a larger selected phase is refused before any is timed.
CommandResult<void> check_exhaustive_sizes(
    const Arguments& args, const std::vector<std::pair<std::size_t, const ExchangeScheduleProblem*>>& selected) {
  if (!args.explore_exhaustive) return {};
  for (const auto& [position, phase] : selected) {
    if (phase->transfers.size() <= ipu_codegen::exchange::kExhaustiveTransferLimit) continue;
    CommandError error(fmt::format("--explore-exhaustive: phase {} has {} transfers, more than the {} it searches",
                                   phase->phase, phase->transfers.size(),
                                   ipu_codegen::exchange::kExhaustiveTransferLimit));
    error.location().phase = phase->phase;
    return std::unexpected(std::move(error));
  }
  return {};
}

// The folders the run writes into, made and tried before the first phase,
// each named by the first file it would hold.
CommandResult<void> prepare_outputs(const Arguments& args, std::uint32_t first_phase) {
  if (args.timeline_dir)
    if (auto ready = prepare_output_folder(*args.timeline_dir, fmt::format("phase-{}.svg", first_phase), "timeline");
        !ready)
      return ready;
  if (args.explore_out && args.explore > 0)
    if (auto ready = prepare_output_folder(*args.explore_out, fmt::format("phase-{}.order.json", first_phase), "order");
        !ready)
      return ready;
  return {};
}

}  // namespace

CommandResult<void> run_benchmark(const Arguments& args, ReportWriter& writer, ProgressLine& progress, std::FILE* out,
                                  CommandResult<OrderFile>* order) {
  if (args.iterations == 0) return std::unexpected(CommandError("--iterations must be nonzero"));
  if (auto threads = set_thread_count(args); !threads) return threads;

  // An order file may name the snapshot by its digest, and an explored order records it.
  const bool with_digest = args.format != OutputFormat::Text || args.order_file || args.explore_out;
  auto decoded = read_snapshot_file(args.snapshot, with_digest);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  ExchangeScheduleSnapshot& snapshot = decoded->snapshot;
  ipu_codegen::exchange::FaultLocation fault;
  if (auto valid = snapshot.validate(&fault); !valid)
    return std::unexpected(CommandError(valid.error()).with_location(locate(*decoded, fault)));
  if (args.first_iteration_only) keep_first_iteration(snapshot);

  std::optional<OrderFile> orders;
  if (args.order_file) {
    CommandResult<OrderFile> read = order != nullptr ? std::move(*order) : read_order_file(*args.order_file);
    if (!read) return std::unexpected(std::move(read.error()));
    if (auto checked = check_orders(*read, *args.order_file, *decoded, args.first_iteration_only); !checked)
      return std::unexpected(std::move(checked.error()));
    orders = std::move(*read);
  }

  auto positions = selected_positions(args, snapshot);
  if (!positions) return std::unexpected(std::move(positions.error()));
  if (auto tiles = check_timeline_tiles(args, snapshot.tile_count); !tiles) return tiles;
  // Each selected phase with its position in the snapshot.
  std::vector<std::pair<std::size_t, const ExchangeScheduleProblem*>> selected;
  for (const std::size_t position : *positions) selected.emplace_back(position, &snapshot.phases[position]);
  if (auto sizes = check_exhaustive_sizes(args, selected); !sizes) return sizes;
  if (!selected.empty())
    if (auto ready = prepare_outputs(args, selected.front().second->phase); !ready) return ready;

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
  RunTotals totals;
  const Stopwatch total;
  for (const auto& [position, phase] : selected) {
    writer.phase_started(phase->phase, position);
    progress.phase_started(phase->phase);
    const ipu_codegen::exchange::GivenOrder* given = nullptr;
    if (orders) {
      const auto found = orders->phases.find(phase->phase);
      if (found != orders->phases.end()) given = &found->second;
    }
    auto measured = measure_phase(snapshot.tile_count, *phase, args, events, given);
    if (!measured) {
      ErrorLocation& at = measured.error().location();
      if (!at.phase) at.phase = phase->phase;
      add_position(*decoded, position, at);
      return std::unexpected(std::move(measured.error()));
    }
    progress.clear();
    totals.add(*measured);
    writer.phase(*measured);
    progress.phase_done();
    if (auto written = write_phase_files(args, *measured, *phase, decoded->digest); !written) return written;
    if (auto flushed = flush(out); !flushed) return flushed;
    if (auto stopped = exploration_stopped(phase->phase)) return std::unexpected(std::move(*stopped));
  }
  progress.clear();
  totals.elapsed = total.elapsed();
  writer.total(totals);
  return {};
}

int run_command(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  auto args = parse_arguments(argc, argv);
  if (!args) {
    write(out, args.error().output);
    write(err, args.error().error);
    // Help that did not reach its reader is a failed command, too.
    if (auto flushed = flush(out); !flushed && args.error().status == 0) {
      write(err, flushed.error().render());
      std::fflush(err);
      return 1;
    }
    return args.error().status;
  }
  if (args->check) return run_check(*args, out, err);
  ProgressLine progress = ProgressLine::for_terminal(err);
  // The order file is read before the run's options are written, which
  // name it by its content's digest; a fault of it is told in its turn.
  std::optional<CommandResult<OrderFile>> order;
  std::optional<std::uint64_t> order_digest;
  if (args->order_file) {
    order = read_order_file(*args->order_file);
    if (*order) order_digest = (*order)->content_digest;
  }
  std::unique_ptr<ReportWriter> writer;
  if (args->format != OutputFormat::Text)
    writer = make_json_report_writer(*args, out, order_digest);
  else
    writer = std::make_unique<TextReportWriter>(out);
  CommandResult<void> result = run_benchmark(*args, *writer, progress, out, order ? &*order : nullptr);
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

CommandResult<void> flush_output(std::FILE* out) { return flush(out); }

}  // namespace corvane
