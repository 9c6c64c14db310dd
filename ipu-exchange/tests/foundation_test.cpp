// Error texts, the event facility, SipHash-1-3 and the C600 topology.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <vector>

#include "lib/support/event.hpp"
#include "lib/support/exchange_error.hpp"
#include "lib/support/siphash.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_exchange {
namespace {

TEST(ExchangeError, DisplayAndDebugTexts) {
  struct Case {
    ExchangeError error;
    const char* display;
    const char* debug;
  };
  // Each case pairs an error constructor with its display text and its debug text. The count text
  // shows the accepted range 1..=4148.
  const Case cases[] = {
      {ExchangeError::validation_budget_exceeded(), "exchange incremental-encoding work budget exhausted",
       "ValidationBudgetExceeded"},
      {ExchangeError::tile(12), "logical tile 12 is out of range", "Tile(12)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule(ScheduleRule::ReceiveRowEntry), "exchange schedule is not encodable: receive row entry",
       "Schedule(\"receive row entry\")"},
      {ExchangeError::plan_offset_range(5, 4),
       "exchange event offset 5 cycles from the phase-entry sync exceeds the encodable maximum of 4 cycles",
       "PlanOffsetRange { cycles: 5, maximum: 4 }"},
      {ExchangeError::address(255), "tile address 0xff is not encodable", "Address(255)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
  };
  // "{}" selects the display form and "{:?}" the debug form.
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
}

TEST(SipHash13, IndependentCheckValues) {
  std::vector<std::uint8_t> bytes(64);
  std::iota(bytes.begin(), bytes.end(), 0);
  // 15 bytes leave a 7-byte tail after one full block, which exercises the partial-block path. 64
  // bytes fill exactly eight blocks and leave an empty tail.
  EXPECT_EQ(siphash13(std::span(bytes).first(15)), 0xf30eb725bb91c9eaULL);
  EXPECT_EQ(siphash13(bytes), 0x75e05fd5bbc870c6ULL);

  // The count comes first, then one 12-byte record per tile. From the second record on, the
  // records straddle 8-byte block boundaries, which exercises write_le's byte-by-byte buffering
  // across mixed widths.
  auto idle_tiles = [](int tiles) {
    SipHasher13 h;
    h.write_u64(tiles);
    for (int i = 0; i < tiles; ++i) {
      h.write_u64(1);
      h.write_u32(0x43a00000);
    }
    return h.finish();
  };
  EXPECT_EQ(idle_tiles(1), 0x7f96a39d50763082ULL);
  EXPECT_EQ(idle_tiles(4), 0x01a344e5a8e89c03ULL);
}

TEST(Events, DeliveredOnlyToAnInstalledConsumer) {
  struct Counting : event::Consumer {
    bool enabled(event::Level level, std::string_view) const override { return level == event::Level::Info; }
    void on_event(const event::Event& e) override { messages.emplace_back(e.message); }
    std::vector<std::string> messages;
  };
  struct Loud {
    int* formatted;
  };
  // No consumer is installed yet, so this event goes nowhere and must not reach the consumer
  // installed later.
  event::info("t", "nobody listens", event::field("n", 1));
  Counting consumer;
  {
    event::ScopedConsumer guard(consumer);
    event::info("t", "kept", event::field("n", 1));
    // Counting enables only Info, so this Debug event is filtered out before on_event runs.
    event::debug("t", "filtered", event::field("n", 2));
  }
  // The guard's scope has ended, so this event is no longer delivered and only "kept" remains.
  event::info("t", "after", event::field("n", 3));
  EXPECT_EQ(consumer.messages, std::vector<std::string>{"kept"});

  event::Recorder recorder;
  event::ScopedConsumer guard(recorder);
  // The Recorder keeps field values as text, so the unsigned 7 reads back as "7".
  event::debug("ipu_exchange", "m", event::field("count", 7u), event::field("name", std::string("x")));
  ASSERT_EQ(recorder.records.size(), 1u);
  EXPECT_EQ(*recorder.records[0].field("count"), "7");
  EXPECT_EQ(*recorder.records[0].field("name"), "x");
}

TEST(Topology, C600ReferenceNumbering) {
  const Topology c600 = Topology::c600();
  ASSERT_EQ(c600.size(), 1472u);
  // Sample logical-to-physical pairs from the fixed numbering. Logical 0 and 1 sit on physical 0
  // and 2.
  const std::pair<int, int> reference[] = {{0, 0},     {1, 2},     {2, 64},    {3, 66},   {44, 1408},
                                           {45, 1410}, {46, 1409}, {47, 1411}, {48, 1345}, {49, 1347},
                                           {92, 4},    {93, 6},    {94, 68},   {95, 70}};
  for (auto [logical, physical] : reference) EXPECT_EQ(c600.tiles()[logical], physical) << logical;
  // 1472 distinct values with a largest value of 1471 show the numbering is a permutation of
  // 0..1471.
  const std::set<std::uint16_t> distinct(c600.tiles().begin(), c600.tiles().end());
  EXPECT_EQ(distinct.size(), 1472u);
  EXPECT_EQ(*distinct.rbegin(), 1471);
}

TEST(Topology, PairsAndCreation) {
  const Topology c600 = Topology::c600();
  EXPECT_EQ(c600.paired_logical(0).value(), 1);
  EXPECT_EQ(c600.paired_logical(1471).value(), 1470);
  EXPECT_EQ(c600.paired_logical(1472).error(), ExchangeError::tile(1472));

  // An empty list and a list with a repeated physical tile are both rejected as receiver-set
  // errors, while a single tile is accepted.
  EXPECT_EQ(Topology::create({}).error(), ExchangeError::receiver_set());
  EXPECT_EQ(Topology::create({5, 7, 5}).error(), ExchangeError::receiver_set());
  EXPECT_TRUE(Topology::create({7}).has_value());
  // Physical 0 and 1 are not partners, so logical 1 finds no pair.
  EXPECT_EQ(Topology::create({0, 1}).value().paired_logical(1).error(), ExchangeError::tile(1));
  // Without the C600 neighbour shortcut the scan still finds the partner.
  EXPECT_EQ(Topology::create({2, 9, 0}).value().paired_logical(0).value(), 2);
}

TEST(Topology, Direction) {
  // The result is the same for 0→2 and 2→0, but it depends on the tiles involved: 4→0 gives 2.
  EXPECT_EQ(direction(0, 2), 1);
  EXPECT_EQ(direction(2, 0), 1);
  EXPECT_EQ(direction(64, 4), 1);
  EXPECT_EQ(direction(4, 0), 2);
}

}  // namespace
}  // namespace ipu_exchange

#include <vector>

#include "lib/fabric/timed_control.hpp"

namespace ipu_exchange {
namespace {

TEST(TimedControl, ReachDelaysAndErrors) {
  std::vector<std::uint32_t> words;
  auto push = [&](std::uint32_t w) { words.push_back(w); };
  std::uint32_t g = 0;
  // g carries the cycle of the last control issued, and it advances to 300 after the second call.
  ASSERT_TRUE(encode_timed_control({113, 0x64000000, ReceiveEventKind::Source}, g, push));
  ASSERT_TRUE(encode_timed_control({300, 0x60000000, ReceiveEventKind::Pointer}, g, push));
  EXPECT_EQ(g, 300u);
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0x641c0000, word::delay(59), word::pic(127, 0)}));

  // A second control at the same cycle breaks the issue interval, and an earlier cycle breaks the
  // ordering. The later case fails because a return word is not a timed event.
  EXPECT_EQ(encode_timed_control({300, 0x60000000, ReceiveEventKind::Pointer}, g, push).error(),
            ExchangeError::schedule(ScheduleRule::ReceiveControlIssueInterval));
  EXPECT_EQ(encode_timed_control({299, 0x60000000, ReceiveEventKind::Pointer}, g, push).error(),
            ExchangeError::schedule(ScheduleRule::ReceiveEventOrder));
  EXPECT_EQ(encode_timed_control({301, word::kReturn, ReceiveEventKind::Pointer}, g, push).error(),
            ExchangeError::schedule(ScheduleRule::ReceiveTimedEvent));

  words.clear();
  // A wait of 0x80003 cycles is split into a 0x80000 delay followed by the remaining 3.
  emit_delays(0x80000 + 3, push);
  EXPECT_EQ(words, (std::vector<std::uint32_t>{word::delay(0x80000), word::delay(3)}));
}

}  // namespace
}  // namespace ipu_exchange
