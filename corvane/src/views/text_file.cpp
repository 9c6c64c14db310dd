// A failed folder creation is not reported on its own: it shows when the
// file is opened, with the file's name.
#include "views/text_file.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "report/lossy_text.hpp"

namespace corvane {

CommandResult<void> write_text_file(const std::string& dir, const std::string& name, std::string_view text,
                                    std::string_view what) {
  const std::filesystem::path folder(dir);
  const std::string path = (folder / name).string();
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  const std::string shown = lossy_text(path);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    return std::unexpected(CommandError::caused_by(fmt::format("write {} {}", what, shown), system_message(errno)));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_error = written ? 0 : (errno != 0 ? errno : EIO);
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    const int error = write_error != 0 ? write_error : (errno != 0 ? errno : EIO);
    return std::unexpected(CommandError::caused_by(fmt::format("write {} {}", what, shown), system_message(error)));
  }
  return {};
}

}  // namespace corvane
