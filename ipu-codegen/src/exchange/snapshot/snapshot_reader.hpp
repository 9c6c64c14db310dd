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
#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Where each phase and each transfer of a read snapshot starts (its opening
// bracket), for pointing errors at them. One packed word per record: the
// reader pays a store per transfer, and line and column are unpacked only
// when an error is shown.
struct SnapshotLocations {
  struct LineColumn {
    std::uint64_t line = 0;    // 1-based
    std::uint64_t column = 0;  // 1-based, in bytes
  };
  // Line in the high 32 bits, column in the low; each saturates at 2^32 - 1,
  // which unpacks as unknown (0).
  using Position = std::uint64_t;
  static Position position(std::uint64_t line, std::uint64_t column) {
    return (std::min<std::uint64_t>(line, UINT32_MAX) << 32) | std::min<std::uint64_t>(column, UINT32_MAX);
  }
  static LineColumn unpack(Position p) {
    const std::uint64_t line = p >> 32;
    const std::uint64_t column = p & UINT32_MAX;
    return {line == UINT32_MAX ? 0 : line, column == UINT32_MAX ? 0 : column};
  }

  std::vector<Position> phase_starts;                  // by phase position
  std::vector<std::vector<Position>> transfer_starts;  // by phase position, then transfer
  // After a missing field, an unknown key of the same record that may be its
  // misspelling ("unknown key `x` at line L column C; did you mean `y`?");
  // empty otherwise. The error text itself never carries it.
  std::string hint;

  std::optional<LineColumn> phase(std::size_t position) const;
  std::optional<LineColumn> transfer(std::size_t position, std::size_t transfer) const;
};

using SnapshotReadResult = std::expected<ExchangeScheduleSnapshot, SnapshotReadError>;

// Decodes the whole file from its current position to its end. With
// `locations`, also records where each phase and transfer starts.
SnapshotReadResult read_snapshot(std::FILE* file, SnapshotLocations* locations = nullptr);
// Decodes a text held by the caller, with the same rules and messages.
SnapshotReadResult read_snapshot(std::string_view text, SnapshotLocations* locations = nullptr);

}  // namespace ipu_codegen::exchange

template <>
struct fmt::formatter<ipu_codegen::exchange::SnapshotReadError> : fmt::formatter<std::string_view> {
  auto format(const ipu_codegen::exchange::SnapshotReadError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
