// SRAM memory elements: 16 KiB elements below 0x80000 and 32 KiB elements
// from there up. A send may not read an element of a tile while a receive
// writes the same element of that tile; those structural hazards are what the
// placement delays for.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace ipu_codegen::exchange {

struct ExchangeMemoryElement {
  // false below byte address 0x80000, true at or above it.
  bool upper = false;
  // The element's number within its region.
  std::uint32_t index = 0;

  // Total order: lower region first, then by index.
  friend auto operator<=>(const ExchangeMemoryElement&, const ExchangeMemoryElement&) = default;
  friend bool operator==(const ExchangeMemoryElement&, const ExchangeMemoryElement&) = default;
};

// The elements of the span (address, words), ascending, without repetition.
// The span's end saturates at 2^32 - 1.
std::vector<ExchangeMemoryElement> span_memory_elements(std::uint32_t address, std::uint32_t words);

bool spans_share_effective_memory_element(std::uint32_t a, std::uint32_t a_words, std::uint32_t b,
                                          std::uint32_t b_words);

}  // namespace ipu_codegen::exchange
