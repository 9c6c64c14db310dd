// The forms a run's output takes. The main sequence hands every writer the
// same records (the header, each tile dump, each measured phase, the total
// or the failure) and each one formats them; the text writer prints the
// report lines, the JSON writer one document.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "report/command_error.hpp"
#include "report/duration.hpp"
#include "report/phase_report.hpp"

namespace corvane {

// What the header line says, and what the JSON document adds to it.
struct RunHeader {
  std::string path;  // as typed
  std::uint16_t tiles = 0;
  std::uint64_t phases = 0;  // selected (in this shard)
  std::vector<std::uint32_t> phase_ids;  // those phases, in snapshot order
  std::uint64_t warmup = 0;
  std::uint64_t iterations = 0;
  bool repeat_aware = true;
  std::uint64_t snapshot_digest = 0;
  std::uint64_t snapshot_bytes = 0;
};

// The cycles of the explored phases, summed.
struct ExploredCycles {
  std::uint64_t phases = 0;
  std::uint64_t production = 0;
  std::uint64_t best = 0;
  std::uint64_t chain_bound = 0;
};

// What the run's end says: its time and the figures summed over its
// measured phases, summed here once and formatted by each writer.
struct RunTotals {
  Duration elapsed;
  // Over the explained phases; absent without --explain.
  std::optional<ipu_codegen::exchange::HorizonAttribution> attribution;
  // The gap splits of the explained phases, summed.
  std::uint64_t gap_busy = 0;
  ipu_codegen::exchange::IdleAttribution gap_idle;
  // Over the explored phases; absent without --explore.
  std::optional<ExploredCycles> exploration;

  // Adds a phase as it finishes.
  void add(const MeasuredPhase& phase);
};

class ReportWriter {
public:
  virtual ~ReportWriter() = default;
  virtual void header(const RunHeader& header) = 0;
  // The phase with identifier `phase` at snapshot position `position` starts.
  virtual void phase_started(std::uint32_t phase, std::uint64_t position) = 0;
  virtual void tile_dump(const TileDump& dump) = 0;
  // The phase's figures, before its explanation and exploration run;
  // `partial` holds its report and runs only. phase() follows with all of it.
  virtual void phase_measured(const MeasuredPhase& /*partial*/) {}
  virtual void phase(const MeasuredPhase& measured) = 0;
  virtual void total(const RunTotals& totals) = 0;
  // The run ends with `error`; its text goes to standard error elsewhere.
  virtual void failed(const CommandError& error) = 0;
};

// The specified report lines, byte for byte.
class TextReportWriter final : public ReportWriter {
public:
  explicit TextReportWriter(std::FILE* out) : out_(out) {}
  void header(const RunHeader& header) override;
  void phase_started(std::uint32_t, std::uint64_t) override {}
  void tile_dump(const TileDump& dump) override;
  // Prints and flushes the report line at once, so that a run stopped while
  // the phase is explained or explored keeps it; phase() adds the rest.
  void phase_measured(const MeasuredPhase& partial) override;
  void phase(const MeasuredPhase& measured) override;
  void total(const RunTotals& totals) override;
  void failed(const CommandError&) override {}

private:
  std::FILE* out_;
  // phase_measured() has printed the current phase's report line.
  bool line_written_ = false;
};

}  // namespace corvane
