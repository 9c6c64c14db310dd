// A failed write may show only at the flush or the close (the data sits in
// the stream's buffer until then), so both are checked as well as the
// stream's error flag.
#include "compare/output_file.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "report/command_error.hpp"

namespace corvane::compare {

std::expected<void, std::string> write_stream(std::FILE* out, std::string_view text, std::string_view what) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fflush(out) != 0 || !written || std::ferror(out)) {
    const int error = errno != 0 ? errno : EIO;
    return std::unexpected(fmt::format("{}: {}", what, system_message(error)));
  }
  return {};
}

std::expected<void, std::string> write_output(const std::string& path, std::string_view text, std::FILE* out) {
  if (path == "-") return write_stream(out, text, "write standard output");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::unexpected(fmt::format("create {}: {}", path, system_message(errno)));
  const auto written = write_stream(file, text, fmt::format("write {}", path));
  errno = 0;
  const bool closed = std::fclose(file) == 0;
  if (!written) return written;
  if (!closed) return std::unexpected(fmt::format("write {}: {}", path, system_message(errno != 0 ? errno : EIO)));
  return {};
}

}  // namespace corvane::compare
