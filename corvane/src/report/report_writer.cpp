// The text form of a run: header line, tile dumps, report lines, total line.
#include "report/report_writer.hpp"

#include <string_view>

#include <fmt/format.h>

#include "report/lossy_text.hpp"

namespace corvane {

namespace {

// Write failures show in ferror() and are reported by the command's next
// flush check.
void write(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

void RunTotals::add(const MeasuredPhase& phase) {
  if (phase.explanation) {
    if (!attribution) attribution.emplace();
    *attribution += phase.explanation->attribution;
    gap_busy += phase.explanation->gap.busy;
    gap_idle += phase.explanation->gap.idle;
  }
  if (const auto& e = phase.exploration) {
    if (!exploration) exploration.emplace();
    ++exploration->phases;
    exploration->production += e->production_horizon;
    exploration->best += e->best_horizon;
    exploration->chain_bound += e->chain_lower_bound;
  }
}

void TextReportWriter::header(const RunHeader& h) {
  write(out_, fmt::format("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}\n",
                          lossy_text(h.path), h.tiles, h.phases, h.warmup, h.iterations, h.repeat_aware));
}

void TextReportWriter::tile_dump(const TileDump& dump) { write(out_, dump.text); }

void TextReportWriter::phase_measured(const MeasuredPhase& partial) {
  write(out_, format_report_line(partial.report));
  std::fflush(out_);
  line_written_ = true;
}

void TextReportWriter::phase(const MeasuredPhase& measured) {
  if (!line_written_) write(out_, format_report_line(measured.report));
  line_written_ = false;
  if (measured.explanation) write(out_, format_explain_lines(*measured.explanation));
  if (measured.exploration) write(out_, format_explore_line(measured.report.phase, *measured.exploration));
  if (measured.exhaustive) write(out_, format_exhaustive_line(measured.report.phase, *measured.exhaustive));
}

// The text form shows only the time; the summed figures are the JSON form's.
void TextReportWriter::total(const RunTotals& totals) {
  write(out_, fmt::format("totalMs={}\n", format_millis(totals.elapsed.millis())));
}

}  // namespace corvane
