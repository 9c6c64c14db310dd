// Drawing is held back for the first second, so short runs never show the
// line, and to ten redraws a second, so runs of a few microseconds do not
// flood the terminal.
#include "views/progress_line.hpp"

#include <unistd.h>

#include <string>

#include <fmt/format.h>

namespace corvane {

namespace {

constexpr std::chrono::nanoseconds kQuietStart = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kRedrawEvery = std::chrono::milliseconds(100);
// Carriage return, then erase to the end of the line.
constexpr std::string_view kErase = "\r\x1b[K";

}  // namespace

ProgressLine::ProgressLine(std::FILE* err, bool enabled, Clock now)
    : err_(err), enabled_(enabled), now_(std::move(now)), start_(enabled_ ? now_() : std::chrono::nanoseconds{}) {}

ProgressLine ProgressLine::for_terminal(std::FILE* err) {
  return ProgressLine(err, isatty(fileno(err)) == 1, [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  });
}

void ProgressLine::run_started(std::uint64_t run, std::uint64_t runs) {
  run_ = run;
  runs_ = runs;
  redraw_when_due();
}

void ProgressLine::explored(std::uint64_t done, std::uint64_t candidates) {
  exploring_ = true;
  run_ = done;
  runs_ = candidates;
  redraw_when_due();
}

void ProgressLine::redraw_when_due() {
  if (!enabled_) return;
  const auto now = now_();
  if (now - start_ < kQuietStart) return;
  if (shown_ && now - drawn_at_ < kRedrawEvery) return;
  drawn_at_ = now;
  draw();
}

void ProgressLine::draw() {
  const double seconds = std::chrono::duration<double>(drawn_at_ - start_).count();
  const std::string line = fmt::format("{}phase {} {} {}/{} | phases {}/{} | {:.1f} s", kErase, phase_,
                                       exploring_ ? "explore" : "run", run_, runs_, done_, selected_, seconds);
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  std::fwrite(kErase.data(), 1, kErase.size(), err_);
  std::fflush(err_);
  shown_ = false;
}

}  // namespace corvane
