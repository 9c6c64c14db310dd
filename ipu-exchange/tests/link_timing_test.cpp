// Link timing and the assembly of messages into sender and receiver rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lib/support/event.hpp"
#include "lib/fabric/exchange_rows.hpp"
#include "lib/fabric/link_timing.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_exchange {
namespace {

using namespace word;
using Tiles = std::vector<std::uint16_t>;

const Topology& c600() {
  static const Topology topology = Topology::c600();
  return topology;
}

TEST(TimeToMux, ReferenceValuesAndC600Range) {
  EXPECT_EQ(time_to_mux(0, 2), -28);
  EXPECT_EQ(time_to_mux(2, 0), -29);
  EXPECT_EQ(time_to_mux(0, 64), -31);
  EXPECT_EQ(time_to_mux(64, 0), -27);

  // Every ordered pair of distinct tiles: the bounds are reached, and 112 is
  // the largest delay a point-to-point sender can absorb.
  const auto& tiles = c600().tiles();
  std::int32_t lowest = 0, highest = 0;
  for (std::uint16_t s : tiles)
    for (std::uint16_t t : tiles)
      if (s != t) {
        const std::int32_t h = time_to_mux(s, t);
        lowest = std::min(lowest, h);
        highest = std::max(highest, h);
      }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
}

TEST(PointToPoint, RowsForOneAndSixtyFiveItems) {
  const auto one = c600().point_to_point(0, 1, 1).value();
  EXPECT_EQ(one.sender, (Row{kSync3, delay(140), explicit_send(1, 0, 1), kReturn, 0, 0, 0, 0, 0}));
  EXPECT_EQ(one.receiver, (PointReceiverWords{kSync3, 0x641c0000, 0x64000640, pic(50, 0), delay(6), kReturn, 0, 0}));
  EXPECT_EQ(one.patch_index, 1u);

  const auto many = c600().point_to_point(0, 1, 65).value();
  EXPECT_EQ(many.sender,
            (Row{kSync3, delay(140), explicit_send(64, 0, 1), offset_send(1, 0, 1), kReturn, 0, 0, 0, 0}));
  EXPECT_EQ(many.receiver, (PointReceiverWords{kSync3, 0x641c0000, pic(51, 0), 0x64000640 + (12 << 14), delay(57),
                                               kReturn, 0, 0}));

  // 52 would wrap the teardown's delay field, so it shares 53's word.
  EXPECT_EQ(c600().point_to_point(0, 1, 52)->receiver[3], 0x64000640u);
  EXPECT_EQ(c600().point_to_point(0, 1, 53)->receiver[3], 0x64000640u);
  // The largest message: 64 items explicit, 4084 in the offset send.
  EXPECT_EQ(c600().point_to_point(0, 1, 4148)->sender[3], offset_send(4084, 0, 1));
}

TEST(PointToPoint, SenderDelayBounds) {
  // h = 112: no leading delay, and a short message pads the row to 6 cycles.
  const Topology edge = Topology::create({1440, 0}).value();
  ASSERT_EQ(time_to_mux(1440, 0), 112);
  EXPECT_EQ(edge.point_to_point(0, 1, 1)->sender,
            (Row{kSync3, explicit_send(1, 0, direction(1440, 0)), delay(5), kReturn, 0, 0, 0, 0, 0}));
  EXPECT_EQ(edge.point_to_point(0, 1, 6)->sender[2], kReturn);

  const Topology beyond = Topology::create({1504, 2}).value();
  ASSERT_EQ(time_to_mux(1504, 2), 113);
  EXPECT_EQ(beyond.point_to_point(0, 1, 1).error(), ExchangeError::schedule(ScheduleRule::SenderDelay));
}

TEST(PointToPoint, ErrorsInCheckOrder) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {0, 1, 0, ExchangeError::count(0)},
      {0, 1, 4149, ExchangeError::count(4149)},
      {5000, 5000, 0, ExchangeError::count(0)},
      {5000, 5000, 1, ExchangeError::duplicate_tile()},
      {5000, 5001, 1, ExchangeError::tile(5000)},
      {0, 1472, 1, ExchangeError::tile(1472)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c600().point_to_point(c.sender, c.receiver, c.count).error(), c.error)
        << c.sender << " " << c.receiver << " " << c.count;
}

TEST(Multicast, Rows) {
  // Receivers at -28 and -31: the send waits 31 cycles, and each source
  // control lands one cycle after the first item reaches that receiver.
  const Tiles pair{1, 2};
  const auto two = c600().multicast(0, pair, 1, 0).value();
  EXPECT_EQ(two.sender, (Row{kSync3, delay(31), explicit_send(1, 0, 3), kReturn, 0, 0, 0, 0, 0}));
  ASSERT_EQ(two.receivers.size(), 2u);
  EXPECT_EQ(two.receivers[0],
            (Row{kSync3, xpic(3, 0), 0x64000640, pic(50, 0x14000), delay(6), kReturn, 0, 0, 0}));
  EXPECT_EQ(two.receivers[1],
            (Row{kSync3, xpic(0, 0), 0x64000640, pic(52, 0x14000), delay(6), kReturn, 0, 0, 0}));

  // One receiver keeps its direction; 100 items put the teardown after the pointer.
  const Tiles one{1};
  const auto single = c600().multicast(0, one, 100, 0).value();
  EXPECT_EQ(single.sender,
            (Row{kSync3, delay(28), explicit_send(64, 0, 1), offset_send(36, 0, 1), kReturn, 0, 0, 0, 0}));
  EXPECT_EQ(single.receivers[0],
            (Row{kSync3, xpic(0, 0), pic(51, 0x14000), xpic(47, 0x640), delay(57), kReturn, 0, 0, 0}));

  // A receiver reached late (+15) needs no leading delay; the row still lasts 6 cycles.
  const Tiles near{0};
  const auto late = c600().multicast(44, near, 1, 0).value();
  EXPECT_EQ(late.sender, (Row{kSync3, explicit_send(1, 0, 1), delay(5), kReturn, 0, 0, 0, 0, 0}));
  EXPECT_EQ(late.receivers[0][1], xpic(15, 1408));

  // The schedule offset delays the send and every receiver's source alike.
  const auto shifted = c600().multicast(0, pair, 1, 100).value();
  EXPECT_EQ(shifted.sender[1], delay(131));
  EXPECT_EQ(shifted.receivers[0][1], xpic(103, 0));
}

TEST(Multicast, Errors) {
  struct Case {
    std::uint16_t sender;
    Tiles receivers;
    std::uint32_t count, offset;
    ExchangeError error;
  };
  const Case cases[] = {
      {0, {1}, 0, 0, ExchangeError::count(0)},
      {0, {1}, 4149, 0, ExchangeError::count(4149)},
      {1472, {1}, 1, 0, ExchangeError::tile(1472)},
      {0, {}, 1, 0, ExchangeError::receiver_set()},
      {0, {0}, 1, 0, ExchangeError::receiver_set()},
      {0, {3, 3}, 1, 0, ExchangeError::receiver_set()},
      {0, {3, 1472}, 1, 0, ExchangeError::receiver_set()},
      // 31 cycles of lead plus the offset exceed the 4095 limit, or wrap.
      {0, {1, 2}, 1, 4065, ExchangeError::schedule(ScheduleRule::MulticastStartCycle)},
      {0, {1, 2}, 1, 0xffffffff, ExchangeError::schedule(ScheduleRule::MulticastStartCycle)},
      // No lead: the receiver at +15 lands past 4095.
      {44, {0}, 1, 4095, ExchangeError::schedule(ScheduleRule::MulticastReceiveCycle)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c600().multicast(c.sender, c.receivers, c.count, c.offset).error(), c.error) << c.sender;

  EXPECT_TRUE(c600().multicast(0, Tiles{1, 2}, 1, 4064).has_value());
  // The sender among several receivers is left to the caller.
  EXPECT_TRUE(c600().multicast(0, Tiles{0, 1}, 1, 0).has_value());
  // Long receiver lists take the allocating duplicate check.
  Tiles many(40);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(i + 1);
  EXPECT_TRUE(c600().multicast(0, many, 1, 0).has_value());
  many.back() = 1;
  EXPECT_EQ(c600().multicast(0, many, 1, 0).error(), ExchangeError::receiver_set());
}

TEST(PairedMulticast, RowsOfOnePair) {
  const Tiles pair{2, 3};
  const auto exchange = c600().paired_multicast(0, pair, 64).value();
  EXPECT_EQ(exchange.sender, (Row{kSync3, delay(31), explicit_send(64, 0, 5), kReturn, 0, 0, 0, 0, 0}));
  ASSERT_EQ(exchange.receivers.size(), 2u);
  // Logical 2 (physical 64) is the nearer tile and owns the source control;
  // events at 1, 54, 56, 65 and 118, horizon 125.
  EXPECT_EQ(exchange.receivers[0], (Row{kSync3, xpic(0, 0x2000), pic(52, 0x40001), pic(1, 0), xpic(8, 0x2640),
                                        pic(52, 0x40000), delay(7), kReturn, 0}));
  EXPECT_EQ(exchange.receivers[1],
            (Row{kSync3, pic(53, 0x40001), pic(1, 0), pic(61, 0x40000), delay(7), kReturn, 0, 0, 0}));
  // Both pair tiles are reached at -31 and -30, so the pair latency is -30.
  EXPECT_EQ(c600().paired_receiver_row(0, 2, 64, -30).value(), exchange.receivers[0]);

  // Two pairs: the broadcast control with the paired bit.
  const auto wide = c600().paired_multicast(0, Tiles{2, 3, 4, 5}, 64).value();
  EXPECT_EQ(send_control(wide.sender[2]), 7u);
  EXPECT_EQ(wide.receivers.size(), 4u);
}

// The paired rows stand in for the ordinary multicast's receiver rows: the
// sender row is the multicast's with the paired control, and each receiver
// row is paired_receiver_row at the latency of the pair reached first.
TEST(PairedMulticast, AgreesWithMulticastAndReceiverRows) {
  const Topology& topology = c600();
  const auto check = [&](std::uint16_t sender, const Tiles& receivers, std::uint32_t count) {
    SCOPED_TRACE(::testing::Message() << "sender " << sender << ", " << receivers.size() << " receivers");
    const auto paired = topology.paired_multicast(sender, receivers, count);
    ASSERT_TRUE(paired.has_value());
    auto ordinary = topology.multicast(sender, receivers, count, 0).value();
    const std::uint32_t s = topology.physical_unchecked(sender);
    const std::uint8_t control =
        receivers.size() == 2 ? direction(s, topology.physical_unchecked(receivers[0])) + 4 : 7;
    ASSERT_TRUE(set_sender_control(ordinary.sender, control));
    EXPECT_EQ(paired->sender, ordinary.sender);
    std::int32_t latency = INT32_MAX;
    for (std::uint16_t r : receivers) {
      const std::uint32_t p = topology.physical_unchecked(r);
      latency = std::min(latency, std::max(time_to_mux(s, p), time_to_mux(s, p ^ 2)));
    }
    ASSERT_EQ(paired->receivers.size(), receivers.size());
    for (std::size_t i = 0; i < receivers.size(); ++i)
      EXPECT_EQ(paired->receivers[i], topology.paired_receiver_row(sender, receivers[i], count, latency).value())
          << "receiver " << receivers[i];
  };
  // Pairs near and far from the sender, in both orders, one to twenty pairs
  // (past the lists kept on the stack).
  for (const std::uint16_t sender : {0, 101, 731, 1471}) {
    for (const std::size_t pairs : {1, 2, 3, 16, 17, 20}) {
      Tiles receivers;
      for (std::size_t k = 0; receivers.size() < 2 * pairs; ++k) {
        const auto first = static_cast<std::uint16_t>((sender / 2 * 2 + 2 + 74 * k) % 1472);
        if (first / 2 == sender / 2) continue;
        receivers.push_back(static_cast<std::uint16_t>(k % 2 == 0 ? first : first + 1));
        receivers.push_back(static_cast<std::uint16_t>(k % 2 == 0 ? first + 1 : first));
      }
      check(sender, receivers, 64);
      check(sender, receivers, 300);
    }
  }
}

TEST(PairedMulticast, Errors) {
  const Topology unpaired = Topology::create({0, 1, 64, 66}).value();
  struct Case {
    const Topology* topology;
    std::uint16_t sender;
    Tiles receivers;
    std::uint32_t count;
    ExchangeError error;
  };
  const Topology* c = &c600();
  const Case cases[] = {
      {c, 0, {2, 3}, 63, ExchangeError::count(63)},
      {c, 0, {2, 3}, 4149, ExchangeError::count(4149)},
      {c, 0, {2}, 63, ExchangeError::count(63)},
      {c, 5000, {2}, 64, ExchangeError::receiver_set()},
      {c, 0, {}, 64, ExchangeError::receiver_set()},
      {c, 5000, {2, 2}, 64, ExchangeError::receiver_set()},
      {c, 2, {2, 3}, 64, ExchangeError::receiver_set()},
      {c, 5000, {2, 3}, 64, ExchangeError::tile(5000)},
      {c, 0, {1, 2, 3, 4}, 64, ExchangeError::receiver_set()},
      {c, 0, {2, 4}, 64, ExchangeError::receiver_set()},
      {c, 0, {2, 1472}, 64, ExchangeError::receiver_set()},
      // Physical 0 and 1 differ in the lane bit, not the pair bit.
      {&unpaired, 0, {2, 3}, 64, ExchangeError::tile(0)},
      {&unpaired, 2, {0, 1}, 64, ExchangeError::receiver_set()},
  };
  for (const Case& t : cases)
    EXPECT_EQ(t.topology->paired_multicast(t.sender, t.receivers, t.count).error(), t.error) << t.sender;
}

TEST(PairedReceiverRow, Errors) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    std::int32_t latency;
    ExchangeError error;
  };
  const Case cases[] = {
      {1472, 2, 64, -30, ExchangeError::tile(1472)},
      {0, 1472, 64, -30, ExchangeError::tile(1472)},
      // Without the shift of a negative latency the source would precede the sync.
      {0, 2, 64, 2, ExchangeError::schedule(ScheduleRule::PairedSourceTiming)},
      // Column 1: the teardown after 55 items meets the pointer, after 53 the format start.
      {0, 2, 55, -30, ExchangeError::schedule(ScheduleRule::PairedReceiveCoincidentControls)},
      {0, 2, 53, -30, ExchangeError::schedule(ScheduleRule::PairedReceiveCoincidentControls)},
      // A source about a million cycles out needs two delays: ten words.
      {0, 2, 64, -0x100000, ExchangeError::schedule(ScheduleRule::PairedReceiveRowCapacity)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c600().paired_receiver_row(c.sender, c.receiver, c.count, c.latency).error(), c.error)
        << c.count << " " << c.latency;
  // One delay still fits the nine words.
  EXPECT_TRUE(c600().paired_receiver_row(0, 2, 64, -0x70000).has_value());
}

TEST(AssemblyEvents, EmittedOnSuccessOnly) {
  event::Recorder recorder;
  event::ScopedConsumer guard(recorder);
  ASSERT_TRUE(c600().point_to_point(0, 1, 7));
  ASSERT_TRUE(c600().multicast(4, Tiles{2, 3}, 9, 12));
  ASSERT_FALSE(c600().point_to_point(0, 0, 7));
  ASSERT_FALSE(c600().multicast(0, Tiles{0}, 9, 0));
  // Paired multicast reports through the multicast it builds on.
  ASSERT_TRUE(c600().paired_multicast(0, Tiles{2, 3}, 64));

  ASSERT_EQ(recorder.records.size(), 3u);
  const auto& point = recorder.records[0];
  EXPECT_EQ(point.level, event::Level::Debug);
  EXPECT_EQ(point.target, "ipu_exchange");
  EXPECT_EQ(point.message, "assembled point-to-point exchange");
  EXPECT_EQ(*point.field("sender_logical"), "0");
  EXPECT_EQ(*point.field("receiver_logical"), "1");
  EXPECT_EQ(*point.field("count"), "7");
  const auto& multi = recorder.records[1];
  EXPECT_EQ(multi.message, "assembled multicast exchange");
  EXPECT_EQ(*multi.field("sender_logical"), "4");
  EXPECT_EQ(*multi.field("receiver_logical"), "[2, 3]");
  EXPECT_EQ(*multi.field("count"), "9");
  EXPECT_EQ(*multi.field("schedule_offset"), "12");
  EXPECT_EQ(recorder.records[2].message, "assembled multicast exchange");
}

TEST(RowPatches, SenderControl) {
  const Row row{kSync3, explicit_send(4, 9, 3), offset_send(70, 0, 3), sendpicp(2, 0, 0, 1), sendpicp(2, 0, 0, 0),
                delay(3), kReturn, 0, 0};
  Row patched = row;
  ASSERT_TRUE(set_sender_control(patched, 6));
  EXPECT_EQ(patched, (Row{kSync3, explicit_send(4, 9, 6), offset_send(70, 0, 6), sendpicp(2, 0, 0, 6),
                          sendpicp(2, 0, 0, 0), delay(3), kReturn, 0, 0}));

  for (std::uint8_t bad : {0, 8}) {
    patched = row;
    EXPECT_EQ(set_sender_control(patched, bad).error(), ExchangeError::schedule(ScheduleRule::SendControl));
    EXPECT_EQ(patched, row);
  }
  Row silent{kSync3, delay(5), kReturn, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(set_sender_control(silent, 1).error(), ExchangeError::schedule(ScheduleRule::SenderPayload));
}

TEST(RowPatches, SenderAddress) {
  struct Case {
    std::uint32_t control, address;
    std::uint32_t operand;  // 0 when the patch must fail
  };
  const Case cases[] = {
      {1, 8, 2},       {1, 6, 0},  {1, 0xffffc, 0x3ffff}, {1, 0x100000, 0},
      {5, 8, 1},       {5, 12, 0}, {7, 0x1ffff8, 0x3ffff}, {7, 0x200000, 0},
  };
  for (const Case& c : cases) {
    const Row row{kSync3, delay(3), explicit_send(64, 0, c.control), explicit_send(4, 0, c.control), kReturn,
                  0, 0, 0, 0};
    Row patched = row;
    const auto result = patch_sender_address(patched, c.address);
    if (c.operand == 0) {
      EXPECT_EQ(result.error(), ExchangeError::address(c.address)) << c.address;
      EXPECT_EQ(patched, row);
      continue;
    }
    ASSERT_TRUE(result) << c.address;
    Row expected = row;
    expected[2] = explicit_send(64, c.operand, c.control);
    EXPECT_EQ(patched, expected) << c.address;
  }
  Row offset_only{kSync3, offset_send(70, 0, 1), kReturn, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(patch_sender_address(offset_only, 8).error(), ExchangeError::address(8));
}

TEST(RowPatches, FinalizePointReceiver) {
  const auto exchange = c600().point_to_point(0, 1, 1).value();
  EXPECT_EQ(finalize_point_receiver(exchange, 0x1fff).value(),
            (Row{kSync3, 0x641c1fff, 0x64000640, pic(50, 0), delay(6), kReturn, 0, 0, 0}));
  // The value replaces the low 13 bits rather than adding to them.
  EXPECT_EQ(finalize_point_receiver(exchange.receiver, 2, 5).value()[2], 0x64000005u);
  EXPECT_EQ(finalize_point_receiver(exchange, 8192).error(), ExchangeError::schedule(ScheduleRule::PointReceiverPatchIndex));
  EXPECT_EQ(finalize_point_receiver(exchange.receiver, 8, 0).error(),
            ExchangeError::schedule(ScheduleRule::PointReceiverPatchIndex));
}

}  // namespace
}  // namespace ipu_exchange
