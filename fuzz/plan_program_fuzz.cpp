// Fuzz harness of the program decoder on arbitrary word lists: every list
// decodes or gives an error value, and a decoded program renders.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "diagnostic/plan_program.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte says whether a base address (the next four bytes) is given.
  std::optional<std::uint32_t> base;
  std::size_t at = 1;
  if ((data[0] & 1) != 0 && size >= 5) {
    std::uint32_t value = 0;
    std::memcpy(&value, data + 1, 4);
    base = value;
    at = 5;
  }
  std::vector<std::uint32_t> words((size - at) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + at, words.size() * 4);
  const auto decoded = ipu_exchange::diagnostic::diagnose_plan_program(words, base);
  if (decoded) (void)decoded->render();
  return 0;
}
