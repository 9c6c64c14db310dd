// A buffered writer of the snapshot's JSON text: numbers are formatted with
// std::to_chars into a large buffer that goes out with one write per
// megabyte, so a snapshot of a million transfers costs about a second.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace corvane_gen {

class JsonWriter {
public:
  explicit JsonWriter(std::FILE* out) : out_(out) { buffer_.reserve(kCapacity + 64); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void text(std::string_view s) {
    buffer_.insert(buffer_.end(), s.begin(), s.end());
    if (buffer_.size() >= kCapacity) flush();
  }

  void number(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    buffer_.insert(buffer_.end(), digits, end);
  }

  // False when the stream reported a write error at any point.
  bool flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) failed_ = true;
    buffer_.clear();
    if (std::fflush(out_) != 0) failed_ = true;
    return !failed_;
  }

private:
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;
  std::FILE* out_;
  std::vector<char> buffer_;
  bool failed_ = false;
};

}  // namespace corvane_gen
