// FuzzBytes: reads a fuzzer's input front to back as little-endian fields,
// giving zeros once it runs out, so a harness can build any value from any
// input without length checks of its own.
#pragma once

#include <cstddef>
#include <cstdint>

class FuzzBytes {
public:
  FuzzBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t u16() { return static_cast<std::uint32_t>(u8()) | static_cast<std::uint32_t>(u8()) << 8; }
  std::uint32_t u32() { return u16() | u16() << 16; }
  std::size_t left() const { return size_ - at_; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};
