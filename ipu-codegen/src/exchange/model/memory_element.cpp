// Address spans to SRAM memory elements.
#include "exchange/model/memory_element.hpp"

#include <algorithm>

namespace ipu_codegen::exchange {

namespace {

// Below 0x80000 each 0x4000-byte step starts a new element; from 0x80000 on, each 0x8000-byte step
// counted from 0x80000 does. For example, 0x7FFFC is lower element 31 and 0x80000 is upper element
// 0.
constexpr std::uint64_t kUpperBase = 0x80000;
constexpr std::uint64_t kLowerSize = 0x4000;
constexpr std::uint64_t kUpperSize = 0x8000;
// Span ends are worked out in 64 bits and clamped to this ceiling, so no sum wraps around.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;

}  // namespace

// For example, 0x88004 lies 0x8004 bytes past the upper base, so it is upper element 1; 0x3FFF is
// lower element 0.
ExchangeMemoryElement memory_element_at(std::uint32_t address) {
  if (address >= kUpperBase)
    return {true, static_cast<std::uint32_t>((address - kUpperBase) / kUpperSize)};
  return {false, static_cast<std::uint32_t>(address / kLowerSize)};
}

std::uint32_t span_end(std::uint32_t address, std::uint32_t words) {
  // The byte count is clamped before the add and the sum after it. For example, address 0xFFFFFFF0
  // with 8 words gives 0x100000010, which is clamped to 0xFFFFFFFF, so byte 0xFFFFFFFF never falls
  // inside a span.
  const std::uint64_t end = std::uint64_t{address} + std::min<std::uint64_t>(std::uint64_t{words} * 4, kMax32);
  return static_cast<std::uint32_t>(std::min(end, kMax32));
}

std::optional<ElementRange> span_element_range(std::uint32_t address, std::uint32_t words) {
  const std::uint32_t end = span_end(address, words);
  // Zero words, or a start address already at the ceiling, leaves no bytes and so no run.
  if (address >= end) return std::nullopt;
  // The last byte is end - 1, so a span that ends on a boundary does not pull in the next element:
  // address 0 with 0x1000 words ends at 0x4000 and covers lower element 0 only.
  return ElementRange{memory_element_at(address), memory_element_at(end - 1)};
}

std::vector<ExchangeMemoryElement> span_memory_elements(std::uint32_t address, std::uint32_t words) {
  std::vector<ExchangeMemoryElement> elements;
  append_span_memory_elements(address, words, elements);
  return elements;
}

void append_span_memory_elements(std::uint32_t address, std::uint32_t words, std::vector<ExchangeMemoryElement>& elements) {
  const std::uint64_t end = span_end(address, words);
  std::uint64_t cursor = address;
  // The cursor may start in the middle of an element; each later step jumps to the start of the
  // next element. Lower element 31 ends exactly at 0x80000, so the walk crosses into upper element
  // 0 with no special case.
  while (cursor < end) {
    const bool upper = cursor >= kUpperBase;
    const std::uint64_t base = upper ? kUpperBase : 0;
    const std::uint64_t size = upper ? kUpperSize : kLowerSize;
    const std::uint64_t index = (cursor - base) / size;
    elements.push_back({upper, static_cast<std::uint32_t>(index)});
    const std::uint64_t next = std::min(base + (index + 1) * size, kMax32);
    if (next >= end) break;
    cursor = next;
  }
}

bool spans_share_effective_memory_element(std::uint32_t a, std::uint32_t a_words, std::uint32_t b,
                                          std::uint32_t b_words) {
  // A span's elements are a contiguous run of the element order, so two
  // spans share one exactly when their runs intersect.
  const auto first = span_element_range(a, a_words);
  const auto second = span_element_range(b, b_words);
  // A span with no bytes has no elements, so it never shares one.
  return first && second && first->intersects(*second);
}

}  // namespace ipu_codegen::exchange
