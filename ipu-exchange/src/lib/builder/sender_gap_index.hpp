// SenderGapIndex: for one tile's ordered sender rows, the largest idle gap
// between consecutive messages in each block of rows, and in each run of
// blocks. The offset search uses it to jump over tightly packed messages in
// a few steps instead of visiting every message (or every block) that leaves
// too little room for the new payload.
//
// Example: rows with payloads 0..10, 12..20, 25..40 have gaps 2 (before the
// second) and 5 (before the third); a payload of 4 cycles blocked by the
// first row first fits after the second, at 20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/program/tile_program_schedule.hpp"

namespace ipu_exchange {

class SenderGapIndex {
public:
  // Brings the index up to date after a row was inserted at `index`.
  void inserted(const std::vector<ScheduledSenderRow>& rows, std::size_t index);

  // The smallest k >= `from` (from >= 1) whose gap after row k - 1 is at
  // least `length` cycles, or rows.size() when there is none.
  std::size_t first_gap(const std::vector<ScheduledSenderRow>& rows, std::size_t from, std::uint32_t length) const;

private:
  static constexpr std::size_t kBlock = 16;
  // Blocks per run.
  static constexpr std::size_t kRun = 16;

  static std::uint32_t gap(const std::vector<ScheduledSenderRow>& rows, std::size_t k) {
    return k == 0 ? rows[0].payload_start : rows[k].payload_start - rows[k - 1].payload_end;
  }

  // Largest gap of rows kBlock * b .. kBlock * (b + 1) - 1.
  std::vector<std::uint32_t> block_max_;
  // Largest gap of blocks kRun * r .. kRun * (r + 1) - 1; empty while
  // there is only one run.
  std::vector<std::uint32_t> run_max_;
};

}  // namespace ipu_exchange
