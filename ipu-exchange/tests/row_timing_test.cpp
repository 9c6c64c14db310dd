// Reading sender and receiver rows back, receive windows at a phase offset,
// and the address-free form of programs.
#include <gtest/gtest.h>

#include <vector>

#include "lib/fabric/link_timing.hpp"
#include "lib/fabric/row_timing.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_exchange {
namespace {

using namespace word;
using Kind = ReceiveEventKind;
using Tiles = std::vector<std::uint16_t>;

// A function-local static builds the C600 topology once and every test shares it, so the fabric
// rows all come from one object.
const Topology& c600() {
  static const Topology topology = Topology::c600();
  return topology;
}

// The topology's point-to-point exchange is unwrapped with value() and finalized against the
// sender's tile, with no error check, so it is only used with tile pairs and counts that build.
Row point_receiver(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) {
  const auto exchange = c600().point_to_point(sender, receiver, count).value();
  return finalize_point_receiver(exchange, c600().tiles()[sender]).value();
}

// The sender's payload start is worked back from the receiver side: 112 minus the tile pair's time
// to the multiplexer, plus the base cycle.
TEST(SenderRowTiming, PointToPointRowsDeliverAtCycle112) {
  // The first item reaches the receiver's multiplexer at 112, the payload
  // runs one item per cycle, and the row lasts at least 6 cycles.
  const std::pair<std::uint16_t, std::uint16_t> pairs[] = {{0, 1}, {1, 0}, {45, 46}, {700, 3}, {1471, 0}, {20, 1300}};
  for (auto [sender, receiver] : pairs) {
    const std::int32_t h = time_to_mux(c600().tiles()[sender], c600().tiles()[receiver]);
    for (std::uint32_t count : {1u, 5u, 64u, 65u, 4148u}) {
      const auto row = c600().point_to_point(sender, receiver, count)->sender;
      const auto timing = sender_row_timing(row, 1000).value();
      // h is signed and can be negative. For tiles 0 and 1 the later sender timing of {140, 141,
      // 141} at base 0 means h is -28, so start is 112 - (-28) = 140.
      const std::uint32_t start = static_cast<std::uint32_t>(112 - h);
      // The payload ends count cycles after it starts. The horizon is floored at 6 cycles past the
      // base, so a short row with start + count below 6 still ends at base + 6.
      EXPECT_EQ(timing, (SenderRowTiming{1000 + start, 1000 + start + count, 1000 + std::max(start + count, 6u)}))
          << sender << " " << receiver << " " << count;
    }
  }
}

TEST(SenderRowTiming, Errors) {
  // Each case pairs a malformed sender row and base cycle with the rule name expected inside the
  // error's debug string.
  struct Case {
    Row row;
    std::uint32_t base;
    const char* message;
  };
  // The rows break, in order: the entry sync, a Return within the row, a send in the payload, and
  // the horizon sum at a base near UINT32_MAX.
  const Case cases[] = {
      {{sync(2), explicit_send(1, 0, 1), kReturn}, 0, "sender row entry"},
      {{kSync3, explicit_send(1, 0, 1), 0, 0, 0, 0, 0, 0, 0}, 0, "sender row return"},
      {{kSync3, delay(4), xpic(3, 0), kReturn}, 0, "sender payload"},
      {{kSync3, delay(140), explicit_send(1, 0, 1), kReturn}, UINT32_MAX - 100, "sender event horizon overflow"},
      // The walk stops at the first Return, so a send after it is no payload.
      {{kSync3, delay(4), kReturn, explicit_send(1, 0, 1), kReturn}, 0, "sender payload"},
  };
  // Errors are matched through debug(), which wraps the rule name as Schedule("...").
  for (const Case& c : cases)
    EXPECT_EQ(sender_row_timing(c.row, c.base).error().debug(), fmt::format("Schedule(\"{}\")", c.message));
}

TEST(ReceiveRowTiming, OrdinaryRows) {
  // One item from tile 0 to tile 1: source at 113, teardown one cycle later at 114, and pointer at
  // 165. The pointer value 0 gives address 0.
  const auto one = receive_row_timing(point_receiver(0, 1, 1), 0).value();
  EXPECT_EQ(one.events, (std::vector<ReceiveEvent>{{113, 0x641c0000, Kind::Source},
                                                   {114, 0x64000640, Kind::Teardown},
                                                   {165, pic(50, 0), Kind::Pointer}}));
  EXPECT_EQ(one.source, 113u);
  EXPECT_EQ(one.teardown, 114u);
  EXPECT_EQ(one.pointer, 165u);
  EXPECT_EQ(one.pointer_address, 0u);
  EXPECT_EQ(one.horizon, 171u);
  EXPECT_FALSE(one.paired);
  EXPECT_FALSE(one.paired_start || one.paired_end);

  // A base shifts every cycle; the first Return ends the row.
  const Row twice{kSync3, xpic(9, 5), xpic(0, 0x640), pic(0, 0x3ffff), kReturn, delay(100), kReturn, 0, 0};
  const auto shifted = receive_row_timing(twice, 50).value();
  EXPECT_EQ(shifted.source, 60u);
  EXPECT_EQ(shifted.pointer, 62u);
  // The pointer address is the PIC value times 4: 0x3ffff * 4 = 0xffffc.
  EXPECT_EQ(shifted.pointer_address, 0xffffcu);
  EXPECT_EQ(shifted.horizon, 62u);

  // Multicast rows land their source one cycle after the first item arrives.
  const auto multicast = c600().multicast(0, Tiles{1, 2}, 1, 0).value();
  // Receivers of the same multicast get different source cycles, here 4 and 1, from the same base.
  EXPECT_EQ(receive_row_timing(multicast.receivers[0], 0)->source, 4u);
  EXPECT_EQ(receive_row_timing(multicast.receivers[1], 0)->source, 1u);
}

TEST(ReceiveRowTiming, PairedRows) {
  // Paired multicast of 64 items to the pair [2, 3]. Receiver 0 carries the mux controls and the
  // format.
  const auto exchange = c600().paired_multicast(0, Tiles{2, 3}, 64).value();
  const auto near = receive_row_timing(exchange.receivers[0], 0).value();
  EXPECT_EQ(near.events, (std::vector<ReceiveEvent>{{1, xpic(0, 0x2000), Kind::PairedSource},
                                                    {54, pic(52, 0x40001), Kind::PairedFormat},
                                                    {56, pic(1, 0), Kind::PairedPointer},
                                                    {65, xpic(8, 0x2640), Kind::PairedTeardown},
                                                    {118, pic(52, 0x40000), Kind::PairedFormat}}));
  EXPECT_TRUE(near.paired);
  // The paired window runs from the first PairedFormat (54) to the last (118): 118 - 54 = 64
  // cycles, one per item.
  EXPECT_EQ(near.paired_start, 54u);
  EXPECT_EQ(near.paired_end, 118u);
  EXPECT_EQ(near.horizon, 125u);

  // The partner has no mux controls of its own.
  const auto far = receive_row_timing(exchange.receivers[1], 0).value();
  EXPECT_TRUE(far.paired);
  EXPECT_FALSE(far.source || far.teardown);
  EXPECT_EQ(far.pointer, 56u);

  // A format start directly followed by its end; the pointer becomes paired.
  const Row tight{kSync3, pic(0, 0x40001), pic(0, 0x40000), pic(0, 7), kReturn, 0, 0, 0, 0};
  const auto t = receive_row_timing(tight, 0).value();
  EXPECT_EQ(t.paired_start, 1u);
  EXPECT_EQ(t.paired_end, 2u);
  EXPECT_EQ(t.events[2], (ReceiveEvent{3, pic(0, 7), Kind::PairedPointer}));
  // The pointer value 7 gives address 7 * 4 = 28.
  EXPECT_EQ(t.pointer_address, 28u);
}

TEST(ReceiveRowTiming, SendpicpControls) {
  // Both controls of the SENDPICP take effect one cycle after it starts;
  // the four-item send then runs to cycle 14.
  const Row row{kSync3, delay(10), sendpicp(4, 1, 0, 5), sendpicp_payload(2, 0x2007), pic(1, 9), xpic(0, 0x2640),
                pic(0, 0x40000), kReturn, 0};
  // The delay fills cycles up to 10 and the SENDPICP starts at 10. Its source and format both land
  // at 11.
  const auto timing = receive_row_timing(row, 0).value();
  EXPECT_EQ(timing.events, (std::vector<ReceiveEvent>{{11, xpic(0, 0x2007), Kind::PairedSource},
                                                      {11, pic(0, 0x40002), Kind::PairedFormat},
                                                      {16, pic(1, 9), Kind::PairedPointer},
                                                      {17, xpic(0, 0x2640), Kind::PairedTeardown},
                                                      {18, pic(0, 0x40000), Kind::PairedFormat}}));
  // The horizon is the last event, the format end at 18.
  EXPECT_EQ(timing.horizon, 18u);
  // Bit 27 clear: the PIC value is a pointer.
  const Row pointer{kSync3, sendpicp(1, 0, 0, 1), sendpicp_payload(5, 3), xpic(0, 0x640), kReturn, 0, 0, 0, 0};
  // The PIC word then becomes an ordinary Pointer at cycle 1, with address 5 * 4 = 20.
  const auto ordinary = receive_row_timing(pointer, 0).value();
  EXPECT_EQ(ordinary.events[1], (ReceiveEvent{1, pic(0, 5), Kind::Pointer}));
  EXPECT_EQ(ordinary.pointer_address, 20u);
  // At base UINT32_MAX, any event past the entry overflows the cycle count.
  EXPECT_EQ(receive_row_timing(pointer, UINT32_MAX).error(),
            ExchangeError::schedule(ScheduleRule::ReceiveEventHorizonOverflow));
}

TEST(ReceiveRowTiming, Errors) {
  // Shorthand for an ordinary source, teardown and pointer, so each case varies one thing.
  const std::uint32_t src = xpic(0, 4), down = xpic(0, 0x640), ptr = pic(0, 0);
  struct Case {
    Row row;
    const char* message;
  };
  // 0x2640 counts as a second teardown. 0x40001 and 0x40002 are both format starts. 0x40003 is no
  // accepted format value. A format start without an end, or a paired source with no format, is
  // incomplete. An ordinary mux needs both source and teardown, and an empty row has neither.
  const Case cases[] = {
      {{sync(2), src, down, ptr, kReturn}, "receive row entry"},
      {{kSync3, src, down, ptr, delay(3), delay(3), delay(3), delay(3), delay(3)}, "receive row return"},
      {{kSync3, src, down, down, ptr, kReturn}, "multiple receive teardowns"},
      {{kSync3, src, down, xpic(0, 0x2640), ptr, kReturn}, "multiple receive teardowns"},
      {{kSync3, src, down, ptr, ptr, kReturn}, "multiple receive pointers"},
      {{kSync3, src, src, down, ptr, kReturn}, "multiple receive sources"},
      {{kSync3, pic(0, 0x40001), pic(0, 0x40002), pic(0, 0x40000), ptr, kReturn}, "multiple paired format starts"},
      {{kSync3, pic(0, 0x40001), pic(0, 0x40000), ptr, pic(0, 0x40000), kReturn}, "multiple paired format ends"},
      {{kSync3, pic(0, 0x40001), pic(0, 0x40003), ptr, kReturn}, "paired receive format value"},
      {{kSync3, pic(0, 0x40001), ptr, kReturn}, "incomplete paired receive format"},
      {{kSync3, xpic(0, 0x2004), down, ptr, kReturn}, "incomplete paired receive format"},
      {{kSync3, src, ptr, kReturn}, "incomplete ordinary receive mux"},
      {{kSync3, down, ptr, kReturn}, "incomplete ordinary receive mux"},
      {{kSync3, kReturn}, "incomplete ordinary receive mux"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(receive_row_timing(c.row, 0).error().debug(), fmt::format("Schedule(\"{}\")", c.message)) << c.message;
  // The pointer sits 165 cycles past the base, so a base of UINT32_MAX - 112 overflows it.
  EXPECT_EQ(receive_row_timing(point_receiver(0, 1, 1), UINT32_MAX - 112).error(),
            ExchangeError::schedule(ScheduleRule::ReceiveEventHorizonOverflow));
}

TEST(ScheduledReceiveWindow, PlacesAndMovesTheTeardown) {
  const auto one = receive_row_timing(point_receiver(0, 1, 1), 0).value();
  // An offset of 1000 shifts every event: 113 becomes 1113. The source window runs source to
  // teardown, and the payload runs pointer to pointer plus count (1165 to 1166).
  const auto window = scheduled_receive_window(one, 1000, 1, std::nullopt).value();
  EXPECT_EQ(window.events, (std::vector<ReceiveEvent>{{1113, 0x641c0000, Kind::Source},
                                                      {1114, 0x64000640, Kind::Teardown},
                                                      {1165, pic(50, 0), Kind::Pointer}}));
  EXPECT_EQ(window.source_start, 1113u);
  EXPECT_EQ(window.source_end, 1114u);
  EXPECT_EQ(window.payload_start, 1165u);
  EXPECT_EQ(window.payload_end, 1166u);
  EXPECT_EQ(window.horizon, 1171u);
  EXPECT_EQ(window.pointer_address, 0u);
  EXPECT_FALSE(window.continues_paired);

  // Column 1, 65 items: the row tears down at 180, the window at the end of
  // the source stream (178); the pointer at 167 stays ahead of it.
  const auto far = receive_row_timing(point_receiver(0, 2, 65), 0).value();
  EXPECT_EQ(far.teardown, 180u);
  // The row's teardown at 180 moves to 178. The pointer at 167 keeps its place ahead of it, and
  // the horizon stays the row's.
  const auto moved = scheduled_receive_window(far, 0, 65, std::nullopt).value();
  EXPECT_EQ(moved.events[1], (ReceiveEvent{167, pic(53, 0), Kind::Pointer}));
  EXPECT_EQ(moved.events[2].cycle, 178u);
  EXPECT_EQ(moved.events[2].kind, Kind::Teardown);
  EXPECT_EQ(moved.horizon, far.horizon);

  // 52 items in column 0: the moved teardown meets the pointer, which is allowed.
  const auto meet = receive_row_timing(point_receiver(0, 1, 52), 0).value();
  // Source 113 plus 52 items gives 165, the pointer's cycle. The moved teardown lands there and
  // the window still builds.
  const auto met = scheduled_receive_window(meet, 0, 52, std::nullopt).value();
  EXPECT_EQ(met.events[1].cycle, met.events[2].cycle);
}

TEST(ScheduledReceiveWindow, ContinuesThePreviousReceive) {
  const auto one = receive_row_timing(point_receiver(0, 1, 1), 0).value();
  ReceiveContinuation ordinary;
  ordinary.address_known = true;
  // The continuation's next address equals this row's pointer address (0), so the pointer event is
  // dropped, leaving 2 events.
  ordinary.next_address = 0;
  // Writing on where the previous receive stopped keeps its pointer.
  auto same = scheduled_receive_window(one, 0, 1, ordinary).value();
  EXPECT_EQ(same.events.size(), 2u);
  EXPECT_EQ(same.payload_start, 165u);
  // A different next address (4), or a previous receive that was paired, keeps the pointer, giving
  // 3 events.
  ordinary.next_address = 4;
  EXPECT_EQ(scheduled_receive_window(one, 0, 1, ordinary)->events.size(), 3u);
  ordinary.next_address = 0;
  ordinary.paired = true;
  EXPECT_EQ(scheduled_receive_window(one, 0, 1, ordinary)->events.size(), 3u);

  // A paired receive continues a format that ended where this one starts.
  const auto paired = receive_row_timing(c600().paired_multicast(0, Tiles{2, 3}, 64)->receivers[0], 0).value();
  ReceiveContinuation format;
  format.paired_start_seen = true;
  format.paired_value = 1;
  format.paired_end_seen = true;
  // 554 is 500 + 54, exactly where this window's format would start. The value 1 matches the row's
  // format start.
  format.paired_end_cycle = 554;
  format.paired = true;
  const auto continued = scheduled_receive_window(paired, 500, 64, format).value();
  EXPECT_TRUE(continued.continues_paired);
  EXPECT_EQ(continued.source_start, 501u);
  EXPECT_EQ(continued.source_end, 565u);
  // The format start at 554 is gone. The window keeps the source, pointer, teardown and the format
  // end at 618.
  EXPECT_EQ(continued.events, (std::vector<ReceiveEvent>{{501, xpic(0, 0x2000), Kind::PairedSource},
                                                         {556, pic(1, 0), Kind::PairedPointer},
                                                         {565, xpic(8, 0x2640), Kind::PairedTeardown},
                                                         {618, pic(52, 0x40000), Kind::PairedFormat}}));
  // Each change breaks one condition for continuing: the format value, the end cycle (553 is not
  // 554), or whether an end was seen. Each time the window stays fresh with all 5 events.
  for (auto change : {+[](ReceiveContinuation& c) { c.paired_value = 2; },
                      +[](ReceiveContinuation& c) { c.paired_end_cycle = 553; },
                      +[](ReceiveContinuation& c) { c.paired_end_seen = false; }}) {
    ReceiveContinuation other = format;
    change(other);
    const auto fresh = scheduled_receive_window(paired, 500, 64, other).value();
    EXPECT_FALSE(fresh.continues_paired);
    EXPECT_EQ(fresh.events.size(), 5u);
  }

  // The partner row has no source: its stream starts with the format.
  const auto partner = receive_row_timing(c600().paired_multicast(0, Tiles{2, 3}, 64)->receivers[1], 0).value();
  // With no source event, the partner's source window starts at its first format control, cycle
  // 54.
  EXPECT_EQ(scheduled_receive_window(partner, 0, 64, std::nullopt)->source_start, 54u);
}

TEST(ScheduledReceiveWindow, Errors) {
  // A hand-built timing: source at 10, teardown at 12, pointer at 20, horizon 30. Each case edits
  // a copy.
  ReceiveRowTiming base;
  base.events = {{10, xpic(0, 4), Kind::Source}, {12, xpic(0, 0x640), Kind::Teardown}, {20, pic(0, 0), Kind::Pointer}};
  base.source = 10;
  base.teardown = 12;
  base.pointer = 20;
  base.pointer_address = 0;
  base.horizon = 30;

  struct Case {
    void (*change)(ReceiveRowTiming&);
    std::uint32_t offset, count;
    const char* message;
  };
  // Overflow cases: offset + horizon = UINT32_MAX - 20 + 30 wraps. Source 10 + offset + 30 items
  // also wraps. With source 0, the pointer at 20 + UINT32_MAX - 30 plus 25 items wraps while the
  // source stream still fits.
  const Case cases[] = {
      {[](ReceiveRowTiming&) {}, UINT32_MAX - 20, 1, "receive offset overflow"},
      {[](ReceiveRowTiming& t) { t.source.reset(); }, 0, 1, "receive source timing"},
      {[](ReceiveRowTiming&) {}, UINT32_MAX - 30, 30, "receive source timing overflow"},
      {[](ReceiveRowTiming& t) { t.pointer.reset(); }, 0, 1, "receive pointer event"},
      {[](ReceiveRowTiming& t) {
         t.source = 0;
         t.events[0].cycle = 0;
       },
       UINT32_MAX - 30, 25, "receive payload timing overflow"},
      // No items: the teardown moves onto the source.
      {[](ReceiveRowTiming&) {}, 0, 0, "incompatible simultaneous receive controls"},
      // The moved teardown (11) may meet a pointer but no format control,
      // and never two controls at once.
      {[](ReceiveRowTiming& t) { t.events.push_back({11, pic(0, 0x40001), Kind::PairedFormat}); }, 0, 1,
       "incompatible simultaneous receive controls"},
      {[](ReceiveRowTiming& t) { t.events[2].cycle = 11; }, 0, 1, ""},
      {[](ReceiveRowTiming& t) {
         t.events[2].cycle = 11;
         t.events.push_back({11, pic(0, 0x40001), Kind::PairedFormat});
       },
       0, 1, "incompatible simultaneous receive controls"},
  };
  for (const Case& c : cases) {
    ReceiveRowTiming timing = base;
    c.change(timing);
    const auto window = scheduled_receive_window(timing, c.offset, c.count, std::nullopt);
    // An empty message marks a case that must succeed.
    if (*c.message == 0) EXPECT_TRUE(window.has_value());
    else EXPECT_EQ(window.error().debug(), fmt::format("Schedule(\"{}\")", c.message)) << c.message;
  }
}

TEST(NormalizedAddressWords, ClearsAddressFields) {
  // The input mixes addressed and unaddressed words. Paired PICs, offset sends and words after a
  // Return are all included.
  const std::vector<std::uint32_t> words{
      explicit_send(1, 0x24, 3),  pic(0, 0x1234),         pic(5, 0x40001),          offset_send(70, 0x55, 1),
      sendpicp(2, 0, 0x99, 5),    sendpicp_payload(0x3ffff, 0x2007),
      sendpicp(2, 1, 0x99, 5),    sendpicp_payload(1, 0x2007),
      sendpicp(2, 0, 0x99, 0),    0xf0000000 + 0x3ffff,  // a payload word that looks like a SENDPICP
      pic_send(3, 2, 0x1234),     pic_send(3, 3, 0x1234), 0x80001234,               kReturn,
      sendpicp(1, 0, 0x99, 1)};
  // Address fields are zeroed only where the instruction carries one. The word after each SENDPICP
  // is taken as its payload, so a payload that looks like an instruction keeps its high bits. A
  // SENDPICP whose last field is 0, and pic_send with 3, 3, keep their addresses.
  const std::vector<std::uint32_t> expected{
      explicit_send(1, 0, 3),     pic(0, 0),              pic(5, 0x40001),          offset_send(70, 0x55, 1),
      sendpicp(2, 0, 0, 5),       sendpicp_payload(0, 0x2007),
      sendpicp(2, 1, 0, 5),       sendpicp_payload(1, 0x2007),
      sendpicp(2, 0, 0x99, 0),    0xf0000000,
      pic_send(3, 2, 0),          pic_send(3, 3, 0x1234), 0x80001234,               kReturn,
      sendpicp(1, 0, 0, 1)};
  EXPECT_EQ(normalized_exchange_address_words(words), expected);
  // Empty input gives empty output.
  EXPECT_TRUE(normalized_exchange_address_words({}).empty());
}

}  // namespace
}  // namespace ipu_exchange
