// Tile program schedules: shared encodings, invalidation, sender-row
// insertion and the merging of receives.
#include <gtest/gtest.h>

#include <vector>

#include "lib/program/tile_program_validation.hpp"
#include "lib/fabric/exchange_rows.hpp"
#include "lib/fabric/instruction.hpp"
#include "lib/fabric/row_timing.hpp"
#include "lib/program/tile_program_schedule.hpp"
#include "lib/fabric/topology.hpp"
#include "tile_schedule_fixture.hpp"

namespace ipu_exchange {
namespace {

using testing::schedule_of;

ScheduledSenderRow row(std::uint32_t start, std::uint32_t items) {
  return {{word::kSync3, word::explicit_send(items, 0, 1), word::kReturn}, start, start + items};
}

TEST(TileProgramSchedule, CopiesShareTheEncoding) {
  // The shared cache and the reusable prefix are the point here, so the test
  // reads cached_encoding() and base(), which only tests use.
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
  // What is cached is the point here (cached_encoding() is read only by tests).
  const ReceiveEvent a{5, word::xpic(0, 1), ReceiveEventKind::Source};
  const ReceiveEvent b{5, word::xpic(0, 2), ReceiveEventKind::Source};
  const TileProgramSchedule schedule = schedule_of({}, {a, b}, 10);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto encoded = schedule.encoded();
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error(), ExchangeError::schedule(ScheduleRule::IncompatibleSimultaneousReceiveControls));
    EXPECT_EQ(schedule.cached_encoding(), nullptr);
  }
}

TEST(TileProgramSchedule, SenderRowsGoToTheirPartitionPoint) {
  // Besides the order, how much of the prefix stays reusable is the point,
  // read through base_senders(), which only tests use.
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

using K = ReceiveEventKind;

// Places receiver row `row` of `items` items at `offset` on `tile`.
ScheduledReceiverWindow receive(TileProgramSchedule& tile, const Row& row, std::uint32_t offset, std::uint32_t items) {
  auto timing = receive_row_timing(row, 0);
  EXPECT_TRUE(timing.has_value());
  auto window = scheduled_receive_window(*timing, offset, items, tile.last_receive());
  EXPECT_TRUE(window.has_value()) << window.error().display();
  tile.append_receiver_at(*window, *timing, items);
  return *window;
}

std::vector<std::pair<std::uint32_t, K>> timeline(const TileProgramSchedule& tile) {
  std::vector<std::pair<std::uint32_t, K>> out;
  for (const ReceiveEvent& e : tile.receive_events()) out.emplace_back(e.cycle, e.kind);
  return out;
}

void expect_program_passes(std::uint64_t index, const TileProgramSchedule& tile) {
  auto encoded = tile.encoded();
  ASSERT_TRUE(encoded.has_value()) << encoded.error().display();
  const auto words = (*encoded)->flatten_words();
  auto checked = diagnostic::validate_tile_program(index, tile, words);
  EXPECT_TRUE(checked.has_value()) << checked.error().display();
}

TEST(TileProgramSchedule, PointToPointTransferAtOffsetZero) {
  const Topology topology = Topology::c600();
  auto exchange = topology.point_to_point(0, 1, 1);
  ASSERT_TRUE(exchange.has_value());
  auto receiver_row = finalize_point_receiver(*exchange, topology.physical_unchecked(0));
  ASSERT_TRUE(receiver_row.has_value());

  TileProgramSchedule sender;
  auto timing = sender_row_timing(exchange->sender, 0);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(*timing, (SenderRowTiming{140, 141, 141}));
  sender.insert_sender_row({exchange->sender, timing->payload_start, timing->payload_end}, timing->horizon);
  auto sent = sender.encoded();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ((*sent)->flatten_words(),
            (std::vector<std::uint32_t>{word::delay(140), word::explicit_send(1, 0, 1), word::kReturn}));
  expect_program_passes(0, sender);

  TileProgramSchedule receiver;
  receive(receiver, *receiver_row, 0, 1);
  EXPECT_EQ(timeline(receiver), (std::vector<std::pair<std::uint32_t, K>>{{113, K::Source}, {114, K::Teardown}, {165, K::Pointer}}));
  EXPECT_EQ(receiver.horizon(), 171u);
  auto received = receiver.encoded();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ((*received)->flatten_words(),
            (std::vector<std::uint32_t>{0x641c0000, 0x64000640, word::pic(50, 0), word::delay(6), word::kReturn}));
  expect_program_passes(1, receiver);
}

TEST(TileProgramSchedule, ContiguousOrdinaryReceiveDropsThePreviousTeardown) {
  const Topology topology = Topology::c600();
  auto exchange = topology.point_to_point(0, 1, 10);
  ASSERT_TRUE(exchange.has_value());
  auto row = finalize_point_receiver(*exchange, topology.physical_unchecked(0));
  ASSERT_TRUE(row.has_value());

  TileProgramSchedule tile;
  receive(tile, *row, 0, 10);
  ASSERT_TRUE(tile.encoded().has_value());
  // The second source starts at 123, where the first stream's teardown stands.
  const auto window = receive(tile, *row, 10, 10);
  EXPECT_EQ(window.source_start, 123u);
  EXPECT_EQ(timeline(tile), (std::vector<std::pair<std::uint32_t, K>>{
                                {113, K::Source}, {123, K::Source}, {133, K::Teardown}, {165, K::Pointer},
                                {175, K::Pointer}}));
  EXPECT_EQ(tile.base_events(), 1u);
  EXPECT_EQ(tile.last_receive()->source_end, 133u);
  EXPECT_EQ(tile.last_receive()->next_address, 40u);
  expect_program_passes(1, tile);

  // A gap between the streams keeps both teardowns.
  TileProgramSchedule gap;
  receive(gap, *row, 0, 10);
  receive(gap, *row, 11, 10);
  EXPECT_EQ(std::count_if(gap.receive_events().begin(), gap.receive_events().end(),
                          [](const ReceiveEvent& e) { return e.kind == K::Teardown; }),
            2);
}

// Everything a tail saves and restores, the encodings by identity.
void expect_same_schedule(const TileProgramSchedule& a, const TileProgramSchedule& b) {
  EXPECT_EQ(a.senders(), b.senders());
  EXPECT_EQ(a.receive_events(), b.receive_events());
  EXPECT_EQ(a.cached_encoding(), b.cached_encoding());
  EXPECT_EQ(a.base(), b.base());
  EXPECT_EQ(a.base_senders(), b.base_senders());
  EXPECT_EQ(a.base_events(), b.base_events());
  EXPECT_EQ(a.base_tail_senders(), b.base_tail_senders());
  EXPECT_EQ(a.base_tail_events(), b.base_tail_events());
  EXPECT_EQ(a.last_receive(), b.last_receive());
  EXPECT_EQ(a.busy_until(), b.busy_until());
  EXPECT_EQ(a.horizon(), b.horizon());
}

TEST(TileProgramSchedule, SwappedTailsBringBothSchedulesBack) {
  // The search saves a tile's tail, changes the tile in place, then swaps
  // the changed tail out for the saved one; the append swaps it back in.
  const Topology topology = Topology::c600();
  auto exchange = topology.point_to_point(0, 1, 10);
  ASSERT_TRUE(exchange.has_value());
  auto receiver_row = finalize_point_receiver(*exchange, topology.physical_unchecked(0));
  ASSERT_TRUE(receiver_row.has_value());

  TileProgramSchedule tile;
  tile.insert_sender_row(row(300, 4), 310);
  tile.insert_sender_row(row(500, 4), 510);
  receive(tile, *receiver_row, 0, 10);
  ASSERT_TRUE(tile.encoded().has_value());
  const TileProgramSchedule original = tile;

  // A row between the two and a receive continuing the stream: the events
  // change from the dropped teardown on.
  TileProgramSchedule::Tail before;
  tile.save_tail(1, 1, before);
  tile.insert_sender_row(row(400, 4), 410);
  receive(tile, *receiver_row, 10, 10);
  tile.raise_busy_until(600);
  ASSERT_TRUE(tile.encoded().has_value());
  const TileProgramSchedule changed = tile;

  TileProgramSchedule::Tail after;
  tile.swap_in_tail(before, after);
  expect_same_schedule(tile, original);
  EXPECT_EQ(after.senders_from, 1u);
  EXPECT_EQ(after.events_from, 1u);

  tile.restore_tail(after);
  expect_same_schedule(tile, changed);
  expect_program_passes(0, tile);
}

TEST(TileProgramSchedule, ChainedPairedReceivesKeepTheFormatRunning) {
  // Three back-to-back 64-item paired transfers from logical 0 to the pair
  // [2, 3]: each continues the previous format, so the format ends only once
  // and the nearer tile's teardowns between the streams go away.
  const Topology topology = Topology::c600();
  const std::vector<std::uint16_t> pair = {2, 3};
  auto exchange = topology.paired_multicast(0, pair, 64);
  ASSERT_TRUE(exchange.has_value());

  TileProgramSchedule nearer;
  TileProgramSchedule farther;
  for (std::uint32_t link = 0; link < 3; ++link) {
    SCOPED_TRACE(link);
    const auto near_window = receive(nearer, exchange->receivers[0], 64 * link, 64);
    const auto far_window = receive(farther, exchange->receivers[1], 64 * link, 64);
    EXPECT_EQ(near_window.continues_paired, link > 0);
    EXPECT_EQ(far_window.continues_paired, link > 0);
    ASSERT_TRUE(nearer.last_receive().has_value());
    EXPECT_TRUE(nearer.last_receive()->paired_start_seen);
    EXPECT_EQ(nearer.last_receive()->paired_value, 1u);
    EXPECT_EQ(nearer.last_receive()->paired_end_cycle, 118u + 64 * link);
    EXPECT_EQ(nearer.last_receive()->next_address, 8u * 64);
    expect_program_passes(2, nearer);
    expect_program_passes(3, farther);
  }
  EXPECT_EQ(timeline(nearer), (std::vector<std::pair<std::uint32_t, K>>{
                                  {1, K::PairedSource}, {54, K::PairedFormat}, {56, K::PairedPointer},
                                  {65, K::PairedSource}, {120, K::PairedPointer}, {129, K::PairedSource},
                                  {184, K::PairedPointer}, {193, K::PairedTeardown}, {246, K::PairedFormat}}));
  EXPECT_EQ(timeline(farther), (std::vector<std::pair<std::uint32_t, K>>{
                                   {54, K::PairedFormat}, {56, K::PairedPointer}, {120, K::PairedPointer},
                                   {184, K::PairedPointer}, {246, K::PairedFormat}}));
}

}  // namespace
}  // namespace ipu_exchange
