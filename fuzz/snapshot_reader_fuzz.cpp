// Fuzz harness of the snapshot reader on arbitrary bytes: the text read from
// memory and the same bytes streamed from a file must give the same records
// or the same error, and an error must name a line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "exchange/snapshot/snapshot_reader.hpp"

using ipu_codegen::exchange::read_snapshot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto held = read_snapshot(text);
  if (!held && held.error().line == 0) std::abort();

  std::FILE* file = std::tmpfile();
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::rewind(file);
  const auto streamed = read_snapshot(file);
  std::fclose(file);
  if (held.has_value() != streamed.has_value()) std::abort();
  if (held ? *held != *streamed : held.error().display() != streamed.error().display()) std::abort();
  return 0;
}
