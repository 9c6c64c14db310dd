// The sender gap index against a plain scan: rows are inserted at random
// places and every answer must be the first fitting gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "lib/builder/sender_gap_index.hpp"

namespace ipu_exchange {
namespace {

std::size_t first_gap_by_scan(const std::vector<ScheduledSenderRow>& rows, std::size_t from, std::uint32_t length) {
  for (std::size_t k = from; k < rows.size(); ++k)
    if (rows[k].payload_start - rows[k - 1].payload_end >= length) return k;
  return rows.size();
}

TEST(SenderGapIndex, FindsTheFirstGapThatFits) {
  // Enough rows for several runs of blocks, filling most slots of a grid:
  // gaps are mostly short, now and then long, so searches skip blocks and
  // runs.
  std::mt19937 random(5);
  std::vector<ScheduledSenderRow> rows;
  SenderGapIndex index;
  for (int step = 0; step < 6000; ++step) {
    // Rows lie on a grid of 1000 cycles; a new one goes into a free slot.
    const std::uint32_t slot = static_cast<std::uint32_t>(random() % 3000);
    ScheduledSenderRow row;
    row.payload_start = slot * 1000 + (random() % 8 == 0 ? 0 : 600);
    row.payload_end = slot * 1000 + 990;
    auto at = std::ranges::lower_bound(rows, row.payload_start, {}, &ScheduledSenderRow::payload_start);
    if (at != rows.end() && at->payload_end / 1000 == slot) continue;
    if (at != rows.begin() && std::prev(at)->payload_end / 1000 == slot) continue;
    const auto position = static_cast<std::size_t>(at - rows.begin());
    rows.insert(at, row);
    index.inserted(rows, position);
    if (step % 50 != 0 || rows.size() < 2) continue;
    for (int probe = 0; probe < 40; ++probe) {
      const std::size_t from = 1 + random() % (rows.size() - 1);
      const std::uint32_t length = static_cast<std::uint32_t>(random() % 4000);
      ASSERT_EQ(index.first_gap(rows, from, length), first_gap_by_scan(rows, from, length))
          << "rows " << rows.size() << " from " << from << " length " << length;
    }
  }
  EXPECT_GT(rows.size(), 2000u);
}

}  // namespace
}  // namespace ipu_exchange
