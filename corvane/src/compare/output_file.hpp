// Writing what corvane-compare produces, with every failure reported: a
// full disk or a closed pipe must not pass for a written comparison.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::compare {

// Writes `text` to `out` and flushes it. The message names `what` ("write
// standard output") and the system's error.
std::expected<void, std::string> write_stream(std::FILE* out, std::string_view text, std::string_view what);

// Creates or replaces `path` with `text`; "-" is standard output (`out`).
std::expected<void, std::string> write_output(const std::string& path, std::string_view text, std::FILE* out);

}  // namespace corvane::compare
