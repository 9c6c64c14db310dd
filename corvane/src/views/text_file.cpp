// A failed folder creation is not reported on its own: it shows when the
// file is made, with the file's name. The new file is made with O_EXCL under
// a name of this process, so it is never an existing file or link.
#include "views/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "report/lossy_text.hpp"

namespace corvane {

namespace {

// A file made beside the target, named after it and this process.
struct NewFile {
  int fd = -1;
  std::string path;
};

std::expected<NewFile, int> make_new_file(const std::filesystem::path& folder, const std::string& name) {
  static std::atomic<unsigned> serial{0};
  // A name left by a killed run of another process with the same ID is skipped.
  for (int attempt = 0; attempt < 100; ++attempt) {
    NewFile file;
    file.path = (folder / fmt::format(".{}.{}-{}.tmp", name, ::getpid(), serial++)).string();
    file.fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (file.fd >= 0) return file;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Writes all of `text`; the error number of the first failure, or 0.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (put == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

}  // namespace

CommandResult<void> write_text_file(const std::string& dir, const std::string& name, std::string_view text,
                                    std::string_view what) {
  const std::filesystem::path folder(dir);
  const std::string path = (folder / name).string();
  const auto failed = [&](int error) {
    return std::unexpected(
        CommandError::caused_by(fmt::format("write {} {}", what, lossy_text(path)), system_message(error)));
  };
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  auto file = make_new_file(folder, name);
  if (!file) return failed(file.error());
  int error = write_all(file->fd, text);
  if (::close(file->fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(file->path.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(file->path.c_str());
    return failed(error);
  }
  return {};
}

CommandResult<void> prepare_output_folder(const std::string& dir, const std::string& name, std::string_view what) {
  const std::filesystem::path folder(dir);
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  auto file = make_new_file(folder, name);
  if (!file)
    return std::unexpected(CommandError::caused_by(
        fmt::format("write {} {}", what, lossy_text((folder / name).string())), system_message(file.error())));
  ::close(file->fd);
  ::unlink(file->path.c_str());
  return {};
}

}  // namespace corvane
