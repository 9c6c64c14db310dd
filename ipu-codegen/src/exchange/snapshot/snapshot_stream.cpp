// Buffer refills of the snapshot stream.
#include "exchange/snapshot/snapshot_stream.hpp"

#include <cerrno>

namespace ipu_codegen::exchange {

void SnapshotStream::refill() {
  if (file_ == nullptr) {
    at_end_ = true;
    return;
  }
  errno = 0;
  const std::size_t n = std::fread(buffer_, 1, kBufferSize, file_);
  if (n == 0) {
    if (std::ferror(file_)) read_error_ = errno != 0 ? errno : EIO;
    at_end_ = true;
    return;
  }
  current_ = buffer_;
  end_ = buffer_ + n;
}

}  // namespace ipu_codegen::exchange
