// Memory elements of address spans and the memory-hazard delay of a
// placement candidate.
#include <gtest/gtest.h>

#include <vector>

#include "exchange/model/memory_element.hpp"
#include "exchange/materialize/memory_safe_offset.hpp"
#include "exchange/materialize/tile_memory_schedule.hpp"

namespace ipu_codegen::exchange {
namespace {

using Elements = std::vector<ExchangeMemoryElement>;

constexpr ExchangeMemoryElement lower(std::uint32_t i) { return {false, i}; }
constexpr ExchangeMemoryElement upper(std::uint32_t i) { return {true, i}; }

TEST(MemoryElement, OrderPutsTheLowerRegionFirst) {
  EXPECT_LT(lower(1000), upper(0));
  EXPECT_LT(upper(0), upper(1));
  EXPECT_LT(lower(1), lower(2));
  EXPECT_EQ(upper(3), upper(3));
  EXPECT_NE(lower(3), upper(3));
}

TEST(MemoryElement, SpanElements) {
  struct Case {
    std::uint32_t address;
    std::uint32_t words;
    Elements expected;
  };
  const Case cases[] = {
      {0x1000, 4, {lower(0)}},
      {0x8000 - 4, 2, {lower(1), lower(2)}},  // 4 bytes before the end of lower element 1
      {0x8000 - 4, 1, {lower(1)}},            // ends exactly at the element boundary
      {0x80000 - 4, 4, {lower(31), upper(0)}},
      {0x80000 + 0x8000, 1, {upper(1)}},
      {0x4000, 4148, {lower(1), lower(2)}},  // 16592 bytes from a boundary
      {0x3FFC, 4148, {lower(0), lower(1), lower(2)}},
      {0x1000, 0, {}},
      {0xFFFFFFFF, 1, {}},  // the saturated end equals the start
      // The end saturates at 2^32 - 1: the last element holds 2^32 - 2.
      {0xFFFFFFF0, 8, {upper((0xFFFFFFFEu - 0x80000) / 0x8000)}},
      {0xFFFF0000, 0x40000000, {upper((0xFFFF0000u - 0x80000) / 0x8000), upper((0xFFFFFFFEu - 0x80000) / 0x8000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << c.address << std::dec << " words " << c.words);
    EXPECT_EQ(span_memory_elements(c.address, c.words), c.expected);
    const auto range = span_element_range(c.address, c.words);
    ASSERT_EQ(range.has_value(), !c.expected.empty());
    if (range) {
      EXPECT_EQ(range->first, c.expected.front());
      EXPECT_EQ(range->last, c.expected.back());
    }
  }
}

TEST(MemoryElement, SpansShareAnElement) {
  struct Case {
    std::uint32_t a, a_words, b, b_words;
    bool shared;
  };
  const Case cases[] = {
      {0x1000, 4, 0x3000, 4, true},   // both in lower element 0
      {0x1000, 4, 0x4000, 4, false},  // lower elements 0 and 1
      {0x3FFC, 2, 0x4000, 4, true},   // the first span reaches into element 1
      {0x80000 - 4, 4, 0x80000 + 0x7000, 1, true},
      {0x40000, 4, 0x80000 + 0x40000, 4, false},  // same index, different region
      {0x1000, 0, 0x1000, 4, false},             // an empty span has no element
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.a << " and 0x" << c.b);
    EXPECT_EQ(spans_share_effective_memory_element(c.a, c.a_words, c.b, c.b_words), c.shared);
    EXPECT_EQ(spans_share_effective_memory_element(c.b, c.b_words, c.a, c.a_words), c.shared);
  }
}

// A transfer from tile 0 with one destination on tile 5; the tiles hold
// whatever accesses a test places.
struct HazardFixture {
  std::vector<TileMemorySchedule> tiles = std::vector<TileMemorySchedule>(6);
  Elements source_elements = {lower(0)};
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations = {{5, 2 * 0x4000}};
  std::vector<std::uint32_t> receiver_starts = {10};
  std::vector<std::uint32_t> receiver_ends = {20};
  std::uint32_t sender_start = 10;
  std::uint32_t sender_end = 20;

  LoweringResult<std::uint32_t> result(std::uint32_t candidate) const {
    const CandidateMemoryAccess access{sender_start, sender_end,  receiver_starts, receiver_ends,
                                       0,            source_elements, destinations, 16};
    return memory_safe_transfer_offset(candidate, access, tiles);
  }
  // The accepted offset; a failure shows as an impossible value.
  std::uint64_t offset(std::uint32_t candidate) const {
    const auto r = result(candidate);
    return r ? std::uint64_t{*r} : ~std::uint64_t{0};
  }
};

// Lists up to the inline capacity and past it (many Repeat buffers) keep
// their elements in order and compare by content alone.
TEST(MemoryElementList, KeepsElementsInlineAndPastTheInlineCapacity) {
  for (std::uint32_t n : {0u, 1u, 2u, 4u, 5u, 9u}) {
    Elements elements;
    for (std::uint32_t i = 0; i < n; ++i) elements.push_back(i % 2 ? upper(i) : lower(i));
    const MemoryElementList list(elements);
    EXPECT_EQ(list.size(), n);
    EXPECT_EQ(list.empty(), n == 0);
    EXPECT_EQ(Elements(list.begin(), list.end()), elements) << n << " elements";

    MemoryElementList copied = list;
    const MemoryElementList moved = std::move(copied);
    EXPECT_EQ(moved, list) << n << " elements";
    if (n == 0) continue;
    Elements shorter(elements.begin(), elements.end() - 1);
    EXPECT_NE(MemoryElementList(shorter), list) << n << " elements";
    elements.back() = upper(100);
    EXPECT_NE(MemoryElementList(elements), list) << n << " elements";
  }
}

// Every tile's lists live in their schedule's arena: whatever happens to the
// schedule, a list never outlives the arena it allocates from.
TEST(PhaseMemorySchedule, ListsSurviveMovesAndCopiesOfTheirSchedule) {
  const std::vector<std::uint32_t> sends = {1, 0, 2};
  const std::vector<std::uint32_t> receives = {0, 2, 1};
  const std::vector<ExchangeMemoryElement> first = {lower(1)};
  const std::vector<ExchangeMemoryElement> second = {lower(2), upper(0)};
  const MemoryAccess sent{{lower(1)}, 0, 10};
  const MemoryAccess received{{lower(2), upper(0)}, 5, 9};

  PhaseMemorySchedule moved(sends, receives);
  moved[0].record_send(first, 0, 10);
  PhaseMemorySchedule target(sends, receives);
  target[2].record_receive(second, 1, 2);
  target = std::move(moved);
  // Past the reserved length the list grows in the arena it came with.
  for (int k = 0; k < 3; ++k) target[1].record_receive(second, 5, 9);

  PhaseMemorySchedule copy(target);
  target = PhaseMemorySchedule(sends, receives);
  copy[0].record_send(first, 0, 10);

  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0].sends, (std::pmr::vector<MemoryAccess>{sent, sent}));
  EXPECT_EQ(copy[0].send_reach, (std::pmr::vector<std::uint32_t>{10, 10}));
  EXPECT_EQ(copy[1].receives, (std::pmr::vector<MemoryAccess>(3, received)));
  EXPECT_TRUE(copy[2].receives.empty());
  EXPECT_TRUE(target[0].sends.empty());
}

TEST(MemorySafeOffset, ReceiveAgainstPlacedSendOnTheDestinationTile) {
  struct Case {
    const char* name;
    MemoryAccess placed_send;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"overlapping send of the same element", {{lower(2)}, 15, 30}, 100 + 20},
      {"send that begins where the receive ends", {{lower(2)}, 20, 30}, 100},
      {"send that ends where the receive begins", {{lower(2)}, 0, 10}, 100},
      {"send of another element", {{lower(1), lower(3)}, 15, 30}, 100},
      {"send of the element in the other region", {{upper(2)}, 15, 30}, 100},
      {"send that began before the receive", {{lower(0), lower(2)}, 5, 12}, 100 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HazardFixture f;
    f.tiles[5].sends.push_back(c.placed_send);
    // Receives on the destination tile and sends elsewhere are no hazard for the receive.
    f.tiles[5].receives.push_back({{lower(2)}, 0, 1000});
    f.tiles[4].sends.push_back({{lower(2)}, 0, 1000});
    EXPECT_EQ(f.offset(100), c.expected);
  }
}

TEST(MemorySafeOffset, SendAgainstPlacedReceiveOnTheSourceTile) {
  HazardFixture f;
  f.source_elements = {lower(0), lower(4), upper(1)};
  f.tiles[0].sends.push_back({{lower(0)}, 0, 1000});      // two sends never conflict
  f.tiles[0].receives.push_back({{lower(3)}, 0, 1000});   // another element
  f.tiles[0].receives.push_back({{upper(1)}, 12, 25});    // found by bisection
  f.tiles[0].receives.push_back({{lower(4)}, 5, 18});
  EXPECT_EQ(f.offset(40), 40 + 15);

  HazardFixture single;
  single.tiles[0].receives.push_back({{lower(1), lower(0)}, 19, 21});
  EXPECT_EQ(single.offset(0), 11);
}

TEST(MemorySafeOffset, LargestDelayOverBothSides) {
  HazardFixture f;
  f.destinations = {{5, 2 * 0x4000}, {3, 0x80000}};
  f.receiver_starts = {10, 30};
  f.receiver_ends = {20, 40};
  f.tiles[0].receives.push_back({{lower(0)}, 0, 25});  // 15 on the source side
  f.tiles[5].sends.push_back({{lower(2)}, 12, 22});    // 12 on destination 0
  f.tiles[3].sends.push_back({{upper(0)}, 35, 60});    // 30 on destination 1
  EXPECT_EQ(f.offset(7), 7 + 30);

  // Receivers beyond the shorter timing list are not examined.
  f.receiver_ends = {20};
  EXPECT_EQ(f.offset(7), 7 + 15);
}

TEST(MemorySafeOffset, DelayPastThirtyTwoBitsOverflows) {
  HazardFixture f;
  f.tiles[5].sends.push_back({{lower(2)}, 15, 30});
  EXPECT_EQ(f.offset(0xFFFFFFFF - 20), 0xFFFFFFFF);
  const auto overflow = f.result(0xFFFFFFFF - 19);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), ExchangeLoweringError::Kind::Overflow);
}

}  // namespace
}  // namespace ipu_codegen::exchange
