// Rendering of the command's errors.
#include "report/command_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace corvane {

namespace {

// Appends `text` after `prefix`, indenting its further lines to the same depth.
void append_indented(std::string& out, const std::string& prefix, std::string_view text) {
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
    if (causes_.size() == 1) {
      append_indented(out, "    ", causes_.front());
    } else {
      for (std::size_t i = 0; i < causes_.size(); ++i) append_indented(out, fmt::format("    {}: ", i), causes_[i]);
    }
  }
  for (const std::string& note : notes_) out += "note: " + note + "\n";
  return out;
}

std::string system_message(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace corvane
