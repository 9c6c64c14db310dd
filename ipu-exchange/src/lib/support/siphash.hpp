// SipHash-1-3 with both keys zero: one compression round per 8-byte block and
// three finalization rounds. Values are fed as little-endian bytes. It gives
// the report's program fingerprint and the recipe cache's shape hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ipu_exchange {

class SipHasher13 {
public:
  void write(std::span<const std::uint8_t> bytes);
  void write_u8(std::uint8_t v) { write_le(v, 1); }
  void write_u16(std::uint16_t v) { write_le(v, 2); }
  void write_u32(std::uint32_t v) { write_le(v, 4); }
  void write_u64(std::uint64_t v) { write_le(v, 8); }
  // The hash of everything written so far; the hasher is left unchanged.
  std::uint64_t finish() const;

private:
  void write_le(std::uint64_t v, int bytes);
  void compress(std::uint64_t m);

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::uint64_t length_ = 0;
};

std::uint64_t siphash13(std::span<const std::uint8_t> bytes);

}  // namespace ipu_exchange
