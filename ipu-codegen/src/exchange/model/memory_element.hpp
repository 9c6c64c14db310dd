// SRAM memory elements: 16 KiB elements below 0x80000 and 32 KiB elements
// from there up. A send may not read an element of a tile while a receive
// writes the same element of that tile; those structural hazards are what the
// placement delays for.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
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

// The element holding byte `address`.
ExchangeMemoryElement memory_element_at(std::uint32_t address);

// address + words * 4, saturating at 2^32 - 1.
std::uint32_t span_end(std::uint32_t address, std::uint32_t words);

// The elements of a span always form a contiguous run of the element order,
// from the element of its first byte to the element of its last byte.
struct ElementRange {
  ExchangeMemoryElement first;
  ExchangeMemoryElement last;

  bool contains(const ExchangeMemoryElement& e) const { return first <= e && e <= last; }
  bool intersects(const ElementRange& other) const { return first <= other.last && other.first <= last; }
};

// The run of the span (address, words); empty for a span without bytes.
std::optional<ElementRange> span_element_range(std::uint32_t address, std::uint32_t words);

// The elements of the span (address, words), ascending, without repetition.
// The span's end saturates at 2^32 - 1.
std::vector<ExchangeMemoryElement> span_memory_elements(std::uint32_t address, std::uint32_t words);
// The same elements, appended to `out`.
void append_span_memory_elements(std::uint32_t address, std::uint32_t words, std::vector<ExchangeMemoryElement>& out);

// True when some element of span (a, a_words) is also an element of span
// (b, b_words).
bool spans_share_effective_memory_element(std::uint32_t a, std::uint32_t a_words, std::uint32_t b,
                                          std::uint32_t b_words);

}  // namespace ipu_codegen::exchange
