// SipHash-1-3 rounds, buffering of partial blocks and finalization.
#include "lib/support/siphash.hpp"

#include <bit>

namespace ipu_exchange {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

void SipHasher13::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= m;
  s.round();
  s.v0 ^= m;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write_le(std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    // fill is the byte's position in the pending word. When it is 7, the eighth byte has just
    // landed, so the full word is compressed and the tail restarts. For example, a write_u32 after
    // six bytes completes one block with two bytes and starts the next tail with the other two.
    const unsigned fill = length_ % 8;
    tail_ |= ((v >> (8 * i)) & 0xff) << (8 * fill);
    ++length_;
    if (fill == 7) {
      compress(tail_);
      tail_ = 0;
    }
  }
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) write_le(b, 1);
}

std::uint64_t SipHasher13::finish() const {
  // Finalization works on a copy of the state, so finish can stay const and more bytes can still
  // be written afterwards.
  State s{v0_, v1_, v2_, v3_};
  // The tail holds at most 7 bytes, so the top byte is free for the length. Only the low 8 bits of
  // length_ survive the shift.
  const std::uint64_t b = tail_ | (length_ << 56);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  // Marking v2 with 0xff separates finalization from compression before the three final rounds.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

}  // namespace ipu_exchange
