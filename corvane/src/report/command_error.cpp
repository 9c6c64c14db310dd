// Rendering of the command's errors.
#include "report/command_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace corvane {

namespace {

// Appends `text` after `prefix`, indenting its further lines to the same depth.
void append_indented(std::string& out, const std::string& prefix, std::string_view text) {
  // The prefix goes only before the first line; each later line of `text` gets the continuation
  // instead, spaces as wide as the prefix, so with "    0: " (seven characters) a second line of
  // the cause starts under its first character.
  out += prefix;
  const std::string continuation(prefix.size(), ' ');
  for (const char c : text) {
    out += c;
    if (c == '\n') out += continuation;
  }
  out += '\n';
}

}  // namespace

std::string CommandError::render() const {
  std::string out = "Error: " + message_ + "\n";
  if (!causes_.empty()) {
    out += "\nCaused by:\n";
    // A single cause is shown without a number; two or more are numbered from 0, in the order they
    // were added.
    if (causes_.size() == 1) {
      append_indented(out, "    ", causes_.front());
    } else {
      for (std::size_t i = 0; i < causes_.size(); ++i) append_indented(out, fmt::format("    {}: ", i), causes_[i]);
    }
  }
  // The location comes before the other notes. It is left out when `empty()` holds, which ignores
  // the column, so a column without a line never shows.
  if (!location_.empty()) out += "note: " + location_.describe() + "\n";
  for (const std::string& note : notes_) out += "note: " + note + "\n";
  return out;
}

std::string ErrorLocation::describe() const {
  std::string out;
  const auto part = [&out](std::string text) {
    if (!out.empty()) out += ", ";
    out += text;
  };
  if (phase) part(fmt::format("phase {}", *phase));
  if (transfer) part(fmt::format("transfer {}", *transfer));
  if (line) {
    const std::string at = column ? fmt::format("line {} column {}", *line, *column) : fmt::format("line {}", *line);
    out += out.empty() ? at : " at " + at;
  }
  if (tile) part(fmt::format("tile {}", *tile));
  return out;
}

std::string system_message(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace corvane
