// Tile program schedules: shared encodings, invalidation, sender-row
// insertion and the merging of receives.
#include <gtest/gtest.h>

#include <vector>

#include "lib/instruction.hpp"
#include "lib/tile_program_schedule.hpp"
#include "tile_schedule_fixture.hpp"

namespace ipu_exchange {
namespace {

using testing::schedule_of;

ScheduledSenderRow row(std::uint32_t start, std::uint32_t items) {
  return {{word::kSync3, word::explicit_send(items, 0, 1), word::kReturn}, start, start + items};
}

TEST(TileProgramSchedule, CopiesShareTheEncoding) {
  TileProgramSchedule schedule = schedule_of({row(10, 4)}, {}, 14);
  auto first = schedule.encoded();
  ASSERT_TRUE(first.has_value());
  auto again = schedule.encoded();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), first->get());

  TileProgramSchedule copy = schedule;
  EXPECT_EQ(copy.cached_encoding().get(), first->get());
  auto copied = copy.encoded();
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->get(), first->get());

  // Growing the copy moves the shared encoding into its prefix and leaves
  // the original encoded as it was.
  copy.insert_sender_row(row(20, 4), 24);
  EXPECT_EQ(copy.cached_encoding(), nullptr);
  EXPECT_EQ(copy.base().get(), first->get());
  EXPECT_EQ(schedule.cached_encoding().get(), first->get());
  auto grown = copy.encoded();
  ASSERT_TRUE(grown.has_value());
  EXPECT_NE(grown->get(), first->get());
  EXPECT_EQ((*first)->flatten_words(),
            (std::vector<std::uint32_t>{word::delay(10), word::explicit_send(4, 0, 1), word::kReturn}));
}

TEST(TileProgramSchedule, FailedEncodingCachesNothing) {
  const ReceiveEvent a{5, word::xpic(0, 1), ReceiveEventKind::Source};
  const ReceiveEvent b{5, word::xpic(0, 2), ReceiveEventKind::Source};
  const TileProgramSchedule schedule = schedule_of({}, {a, b}, 10);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto encoded = schedule.encoded();
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error(), ExchangeError::schedule("incompatible simultaneous receive controls"));
    EXPECT_EQ(schedule.cached_encoding(), nullptr);
  }
}

TEST(TileProgramSchedule, SenderRowsGoToTheirPartitionPoint) {
  TileProgramSchedule schedule;
  EXPECT_EQ(schedule.horizon(), 0u);
  EXPECT_EQ(schedule.insert_sender_row(row(100, 4), 110), 0u);
  EXPECT_EQ(schedule.insert_sender_row(row(200, 4), 210), 1u);
  ASSERT_TRUE(schedule.encoded().has_value());

  // Behind every row: the prefix keeps both rows.
  TileProgramSchedule behind = schedule;
  EXPECT_EQ(behind.insert_sender_row(row(300, 4), 305), 2u);
  EXPECT_EQ(behind.base_senders(), 2u);
  EXPECT_EQ(behind.horizon(), 305u);

  // In front of every row: nothing of the prefix survives.
  TileProgramSchedule front = schedule;
  EXPECT_EQ(front.insert_sender_row(row(10, 4), 20), 0u);
  EXPECT_EQ(front.base_senders(), 0u);
  EXPECT_EQ(front.horizon(), 210u);

  // Between: a later change lowers the count further, never raises it.
  TileProgramSchedule between = schedule;
  EXPECT_EQ(between.insert_sender_row(row(150, 4), 160), 1u);
  EXPECT_EQ(between.insert_sender_row(row(400, 4), 410), 3u);
  EXPECT_EQ(between.base_senders(), 1u);
  std::vector<std::uint32_t> starts;
  for (const auto& s : between.senders()) starts.push_back(s.payload_start);
  EXPECT_EQ(starts, (std::vector<std::uint32_t>{100, 150, 200, 400}));
}

}  // namespace
}  // namespace ipu_exchange
