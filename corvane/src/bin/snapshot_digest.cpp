// The hashing stream is a stdio cookie stream (glibc), so the reader keeps
// taking a plain FILE* and needs no hook of its own.
#include "bin/snapshot_digest.hpp"

#include <cerrno>
#include <span>

namespace corvane {

namespace {

ssize_t read_hashed(void* cookie, char* buffer, std::size_t size) {
  auto* state = static_cast<DigestingFile::State*>(cookie);
  errno = 0;
  const std::size_t n = std::fread(buffer, 1, size, state->file);
  if (n == 0 && std::ferror(state->file)) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  state->hasher.write(std::span(reinterpret_cast<const std::uint8_t*>(buffer), n));
  state->bytes += n;
  return static_cast<ssize_t>(n);
}

int close_nothing(void*) { return 0; }

}  // namespace

DigestingFile::DigestingFile(std::FILE* file) {
  state_.file = file;
  stream_ = fopencookie(&state_, "rb", cookie_io_functions_t{read_hashed, nullptr, nullptr, close_nothing});
  // The real file needs no buffer: this stream's own buffer asks it for
  // whole blocks. Left unbuffered, this stream would be read one byte per
  // call, and so would the file, one system call per byte.
}

DigestingFile::~DigestingFile() {
  if (stream_ != nullptr) std::fclose(stream_);
}

void DigestingFile::drain() {
  if (stream_ == nullptr) return;
  char scratch[8192];
  while (std::fread(scratch, 1, sizeof scratch, stream_) > 0) {
  }
}

}  // namespace corvane
