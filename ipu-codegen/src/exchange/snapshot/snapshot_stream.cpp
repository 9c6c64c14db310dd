// Buffer refills of the snapshot stream.
#include "exchange/snapshot/snapshot_stream.hpp"

#include <cerrno>

namespace ipu_codegen::exchange {

namespace {
const char kEnd = '\0';
}

void SnapshotStream::refill() {
  column_offset_ += static_cast<std::uint64_t>(end_ - begin_);
  std::size_t n = 0;
  if (file_ != nullptr) {
    errno = 0;
    n = std::fread(buffer_, 1, kBufferSize, file_);
    if (n == 0 && std::ferror(file_)) read_error_ = errno != 0 ? errno : EIO;
  }
  if (n == 0) {
    // No more input: further refills must not count the same bytes again.
    file_ = nullptr;
    current_ = end_ = begin_ = &kEnd;
    return;
  }
  current_ = begin_ = buffer_;
  end_ = buffer_ + n;
}

}  // namespace ipu_codegen::exchange
