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
// bracket), for pointing errors at them. A transfer's place is kept as its
// step from the place before (the phase's for its first transfer): the
// lines it advances, then its column, counted from the previous column when
// the line did not advance; each a little-endian base-128 number. A snapshot
// with one transfer per line costs 2 bytes a transfer, a one-line snapshot
// about 3, where a packed line and column cost 8. Finding a transfer walks
// its phase's steps, which only an error does.
//   phase at 1:51, transfers at 2:1, 3:1, 3:118  ->  steps 01 01, 01 01, 00 75
struct SnapshotLocations {
  struct LineColumn {
    std::uint64_t line = 0;    // 1-based
    std::uint64_t column = 0;  // 1-based, in bytes
  };
  struct Phase {
    LineColumn start;
    std::uint64_t transfers = 0;
    std::vector<std::uint8_t> steps;
  };

  std::vector<Phase> phases;  // by phase position
  // After a missing field, an unknown key of the same record that may be its
  // misspelling ("unknown key `x` at line L column C; did you mean `y`?");
  // empty otherwise. The error text itself never carries it.
  std::string hint;

  void start_phase(LineColumn at) { phases.push_back({at, 0, {}}); last_ = at; }
  void start_transfer(LineColumn at) {
    Phase& phase = phases.back();
    const bool same_line = at.line == last_.line;
    put(phase.steps, at.line - last_.line);
    put(phase.steps, same_line ? at.column - last_.column : at.column);
    ++phase.transfers;
    last_ = at;
  }

  std::optional<LineColumn> phase(std::size_t position) const;
  std::optional<LineColumn> transfer(std::size_t position, std::size_t transfer) const;

private:
  static void put(std::vector<std::uint8_t>& steps, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) steps.push_back(static_cast<std::uint8_t>(value | 0x80));
    steps.push_back(static_cast<std::uint8_t>(value));
  }

  LineColumn last_;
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
