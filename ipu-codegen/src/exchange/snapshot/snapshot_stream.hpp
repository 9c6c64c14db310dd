// The byte stream the snapshot reader decodes from: a file read through an
// 8 KiB buffer (or a text held by the caller), counting the line and column
// of the bytes consumed so that every decoding fault can name its place.
// Peek() gives '\0' at the end as well as at a NUL byte; at_end() tells the
// two apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace ipu_codegen::exchange {

class SnapshotStream {
public:
  using Ch = char;
  static constexpr std::size_t kBufferSize = 8 * 1024;

  explicit SnapshotStream(std::FILE* file) : file_(file) {
    current_ = end_ = begin_ = buffer_;
    refill();
  }
  explicit SnapshotStream(std::string_view text)
      : current_(text.data()), end_(text.data() + text.size()), begin_(text.data()) {
    if (current_ == end_) refill();
  }
  SnapshotStream(const SnapshotStream&) = delete;
  SnapshotStream& operator=(const SnapshotStream&) = delete;

  Ch Peek() const { return *current_; }
  Ch Take() {
    if (current_ == end_) return '\0';
    const Ch c = *current_++;
    if (c == '\n') {
      ++line_;
      column_offset_ = 0 - static_cast<std::uint64_t>(current_ - begin_);
    }
    if (current_ == end_) refill();
    return c;
  }

  // The bytes from the next one to the end of the buffer (none at the end),
  // for scanning a run of bytes at once.
  std::string_view buffered() const { return std::string_view(current_, static_cast<std::size_t>(end_ - current_)); }
  // Consumes the first n buffered bytes, which hold no line break.
  void skip_in_line(std::size_t n) {
    current_ += n;
    if (current_ == end_) refill();
  }

  // True once every byte of the input has been consumed.
  bool at_end() const { return current_ == end_; }
  // The errno of a failed read, 0 when none failed. A failed read ends the input.
  int read_error() const { return read_error_; }
  // 1-based line of the last consumed byte (of the next byte when it starts a line).
  std::uint64_t line() const { return line_; }
  // 1-based column of the last consumed byte on its line; 0 before the first.
  std::uint64_t column() const { return column_offset_ + static_cast<std::uint64_t>(current_ - begin_); }

private:
  // Called whenever the buffer is used up: it is never left empty before the
  // end of the input, so current_ == end_ means the end, and there current_
  // points at a NUL byte for Peek().
  void refill();

  std::FILE* file_ = nullptr;
  const Ch* current_ = nullptr;
  const Ch* end_ = nullptr;
  const Ch* begin_ = nullptr;  // where the buffered bytes start
  int read_error_ = 0;
  std::uint64_t line_ = 1;
  // The column is counted from positions rather than byte by byte: the
  // column of the last consumed byte is this plus its offset from begin_,
  // modulo 2^64.
  std::uint64_t column_offset_ = 0;
  Ch buffer_[kBufferSize];
};

}  // namespace ipu_codegen::exchange
