// A digest of the snapshot's bytes, taken while the reader streams them: the
// file is wrapped in a stream that hashes every byte on its way to the
// reader, so the text is read once and never held. SipHash-1-3 with zero
// keys, the hash of the program fingerprint; it tells runs of the same
// snapshot apart from others wherever the file lies.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/support/siphash.hpp"

namespace corvane {

class DigestingFile {
public:
  // Reads from `file`, which stays open and owned by the caller.
  explicit DigestingFile(std::FILE* file);
  ~DigestingFile();
  DigestingFile(const DigestingFile&) = delete;
  DigestingFile& operator=(const DigestingFile&) = delete;

  // The stream to read from; null when it could not be made.
  std::FILE* stream() const { return stream_; }
  // Reads what the reader left unread (trailing bytes), so that the digest
  // covers the whole file.
  void drain();
  std::uint64_t digest() const { return state_.hasher.finish(); }
  std::uint64_t bytes() const { return state_.bytes; }

  struct State {
    std::FILE* file = nullptr;
    ipu_exchange::SipHasher13 hasher;
    std::uint64_t bytes = 0;
  };

private:
  State state_;
  std::FILE* stream_ = nullptr;
};

}  // namespace corvane
