// The depth bound sits in a handler between RapidJSON's iterative reader and
// the document it fills: the reader keeps its own state on the heap, so only
// the document's values remain, and those are at most `max_depth` deep, which
// keeps every later recursive walk (copying, writing) on a short stack.
#include "input/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "report/command_error.hpp"

namespace corvane {

namespace {

// Forwards every event to the document, refusing the one that opens a
// container past the bound.
template <typename Target>
class DepthBound {
 public:
  DepthBound(Target& target, unsigned max_depth) : target_(target), max_depth_(max_depth) {}

  bool Null() { return target_.Null(); }
  bool Bool(bool b) { return target_.Bool(b); }
  bool Int(int i) { return target_.Int(i); }
  bool Uint(unsigned u) { return target_.Uint(u); }
  bool Int64(std::int64_t i) { return target_.Int64(i); }
  bool Uint64(std::uint64_t u) { return target_.Uint64(u); }
  bool Double(double d) { return target_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return target_.RawNumber(s, n, copy); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return target_.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return target_.Key(s, n, copy); }
  bool StartObject() { return open() && target_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) { return close() && target_.EndObject(n); }
  bool StartArray() { return open() && target_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { return close() && target_.EndArray(n); }

  bool too_deep() const { return too_deep_; }

 private:
  bool open() {
    if (++depth_ > max_depth_) too_deep_ = true;
    return !too_deep_;
  }
  bool close() {
    --depth_;
    return true;
  }

  Target& target_;
  unsigned max_depth_;
  unsigned depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::string text_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
  return fmt::format(" at line {} column {}", line, column);
}

std::expected<std::string, std::string> read_bounded_file(const std::string& path, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO that nobody writes would wait forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path, system_message(errno)));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("open {}: {}", path, system_message(error)));
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    const char* kind = S_ISDIR(status.st_mode)    ? "a directory"
                       : S_ISFIFO(status.st_mode) ? "a pipe"
                       : S_ISCHR(status.st_mode)  ? "a device"
                                                  : "not a regular file";
    return std::unexpected(fmt::format("{} is {}, not a regular file", path, kind));
  }
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(
        fmt::format("{} holds {} bytes, more than the {} this command reads", path, status.st_size, max_bytes));
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t filled = 0;
  // A file that grows while it is read is cut at the size it had; one byte
  // beyond it tells whether it grew past the limit.
  while (true) {
    if (filled == text.size()) {
      if (text.size() > max_bytes) break;
      text.resize(text.size() + 1);
    }
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(fmt::format("read {}: {}", path, system_message(error)));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (filled > max_bytes)
    return std::unexpected(fmt::format("{} grew past the {} bytes this command reads while it was read", path, max_bytes));
  text.resize(filled);
  return text;
}

std::expected<void, std::string> parse_bounded_json(std::string_view text, rapidjson::Document& document,
                                                    unsigned max_depth) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  bool too_deep = false;
  auto generate = [&](rapidjson::Document& target) {
    DepthBound<rapidjson::Document> bound(target, max_depth);
    // Not kParseFullPrecisionFlag: its path for a zero with an exponent
    // ("0e83") counts the leading zeros of zero, which is undefined.
    const bool parsed = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, bound).IsError();
    too_deep = bound.too_deep();
    return parsed;
  };
  document.Populate(generate);
  if (!reader.HasParseError()) return {};
  const std::size_t offset = reader.GetErrorOffset();
  if (too_deep)
    return std::unexpected(fmt::format("nesting deeper than {} levels{}", max_depth, text_position(text, offset)));
  return std::unexpected(fmt::format("{}{}", rapidjson::GetParseError_En(reader.GetParseErrorCode()),
                                     text_position(text, offset)));
}

}  // namespace corvane
