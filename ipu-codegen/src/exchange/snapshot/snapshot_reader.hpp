// Decoding of a snapshot file. The JSON text is decoded while it streams in
// through an 8 KiB buffer and is never held whole, nor is any one value in
// it: the records are filled as their values arrive, unknown keys are skipped
// without being kept, and a value quoted in a message shows at most its first
// 64 code points followed by an ellipsis. Each
// record may be a JSON object keyed by field name or an array of its field
// values in declared order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "exchange/snapshot/snapshot.hpp"

namespace ipu_codegen::exchange {

// A decoding fault and where it lies: the last byte of the offending value or
// key (the closing brace for a missing field), or the first byte the JSON
// grammar does not allow there (the end of the input for a truncated text).
struct SnapshotReadError {
  std::string message;
  std::uint64_t line = 0;    // 1-based
  std::uint64_t column = 0;  // 1-based, counted in bytes

  // The message followed by " at line L column C".
  std::string display() const;
};

using SnapshotReadResult = std::expected<ExchangeScheduleSnapshot, SnapshotReadError>;

// Decodes the whole file from its current position to its end.
SnapshotReadResult read_snapshot(std::FILE* file);
// Decodes a text held by the caller, with the same rules and messages.
SnapshotReadResult read_snapshot(std::string_view text);

}  // namespace ipu_codegen::exchange

template <>
struct fmt::formatter<ipu_codegen::exchange::SnapshotReadError> : fmt::formatter<std::string_view> {
  auto format(const ipu_codegen::exchange::SnapshotReadError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
