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

void TextReportWriter::total(Duration elapsed) {
  write(out_, fmt::format("totalMs={}\n", format_millis(elapsed.millis())));
}

}  // namespace corvane
