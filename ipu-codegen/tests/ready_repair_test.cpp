// The ready repair: the priority key, buckets around the current position,
// the per-tile clock, receive continuations, the neighbourhood flags,
// groups with lazily refreshed queue entries, and the overflow fallback.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exchange/order/ready_repair.hpp"
#include "order_fixture.hpp"

namespace ipu_codegen::exchange::order {
namespace {

using testing::p2p;
using testing::paired_transfer;
using testing::Phase;
using testing::word_transfer;

using Order = std::vector<std::uint32_t>;
using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::vector<bool> flags(std::size_t n, std::vector<std::uint32_t> set) {
  std::vector<bool> result(n, false);
  for (const std::uint32_t t : set) result[t] = true;
  return result;
}

TEST(RepairReady, EarlierFieldsDecide) {
  const RepairReady base{.bucket = 1,
                         .ready_cycle = 100,
                         .continuing = 1,
                         .in_window = false,
                         .endpoint_load = 50,
                         .position = 10,
                         .transfer = 10};
  struct Case {
    std::string name;
    RepairReady worse;
    RepairReady better;
  };
  const auto with = [&](auto change) {
    RepairReady key = base;
    change(key);
    return key;
  };
  const std::vector<Case> cases = {
      {"smaller bucket beats everything after it",
       with([](RepairReady& k) { k.bucket = 2, k.ready_cycle = 0, k.continuing = 9, k.in_window = true,
                                 k.endpoint_load = 999, k.position = 0, k.transfer = 0; }),
       base},
      {"earlier ready cycle beats continuation, window and load",
       with([](RepairReady& k) { k.ready_cycle = 101, k.continuing = 9, k.in_window = true, k.endpoint_load = 999; }),
       base},
      {"continuation beats window and load",
       with([](RepairReady& k) { k.continuing = 0, k.in_window = true, k.endpoint_load = 999; }), base},
      {"window beats load and position",
       base, with([](RepairReady& k) { k.in_window = true, k.endpoint_load = 0, k.position = 99; })},
      {"larger load beats position", with([](RepairReady& k) { k.endpoint_load = 49, k.position = 0; }), base},
      {"smaller position beats transfer", with([](RepairReady& k) { k.position = 11, k.transfer = 0; }), base},
      {"smaller transfer", with([](RepairReady& k) { k.transfer = 11; }), base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.worse, c.better);
    EXPECT_GT(c.better, c.worse);
    EXPECT_NE(c.worse, c.better);
  }
}

// Ten transfers, so buckets of three current positions: 0-2, 3-5, 6-8, 9.
// By position: 0-2 are 0 -> 1 (each waits for the previous one on tile 0),
// 3 and 5 are 2 -> 3, 4 is 8 -> 9 with the most work, 6-8 are 4 -> 5, 9 is
// 6 -> 7. Bucket 0 is placed whole before the free tiles of bucket 1 get a
// turn; inside bucket 1 the larger load leads. Transfer t stands at current
// position 9 - t, so positions and list indices differ.
TEST(RepairOrder, BucketsOfTheSquareRootOfTheTransferCount) {
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> tiles_by_position = {
      {0, 1}, {0, 1}, {0, 1}, {2, 3}, {8, 9}, {2, 3}, {4, 5}, {4, 5}, {4, 5}, {6, 7}};
  std::vector<PendingTransfer> pending(10);
  for (std::uint32_t p = 0; p < 10; ++p)
    pending[9 - p] = p2p(tiles_by_position[p].first, tiles_by_position[p].second, p == 4 ? 64 : 16);
  const Phase phase(std::move(pending), 10);
  const Order current = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  Order expected;
  for (const std::uint32_t p : {0, 1, 2, 4, 3, 5, 6, 7, 8, 9}) expected.push_back(9 - p);
  EXPECT_EQ(repair_order(phase.problem, current, flags(10, {})), expected);
}

// Nine transfers (buckets of three). Bucket 0 holds transfer 0 (0 -> 1),
// transfer 1 (sharing a sending tile with transfer 0) and transfer 2 on
// free tiles. Once 0 is placed, 1 can only start at cycle 16 and 2 goes
// first, whatever 1's stale queue entry says and even when 1 is in the window.
TEST(RepairOrder, EarliestStartWithinABucket) {
  struct Case {
    std::string name;
    PendingTransfer first;
    PendingTransfer second;
    std::vector<std::uint32_t> window;
  };
  const std::vector<Case> cases = {
      {"shared source", p2p(0, 1), p2p(0, 2), {}},
      {"shared source, window cannot override the clock", p2p(0, 1), p2p(0, 2), {0, 1}},
      {"shared receiver", p2p(0, 2), p2p(1, 2), {}},
      {"partner tile busy", paired_transfer(0, 1, 2, 32), p2p(1, 3), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PendingTransfer> pending = {c.first, c.second, p2p(3, 4)};
    for (int k = 0; k < 6; ++k) pending.push_back(p2p(5, 6));
    const Phase phase(std::move(pending), 7);
    const Order current = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(repair_order(phase.problem, current, flags(9, c.window)), (Order{0, 2, 1, 3, 4, 5, 6, 7, 8}));
  }
}

// Four transfers (buckets of two). Transfer 0 receives 16 words at 0x1000 on
// tile 5 and transfer 3 runs on other tiles (bucket 0). Transfers 1 and 2 (bucket 1)
// both receive 16 words on tile 5; 2, later in the current order, continues
// at 0x1040 where 0 ended. Each case runs with 2 sent from tile 1 (one group
// with 1) and from tile 2 (its own group).
TEST(RepairOrder, ContinuationWindowAndPosition) {
  struct Case {
    std::string name;
    std::uint32_t first_address;
    std::uint32_t continuing_address;
    std::vector<std::uint32_t> window;
    Order expected;
  };
  const std::vector<Case> cases = {
      {"continuing receive goes first", 0x1000, 0x1040, {}, {0, 3, 2, 1}},
      {"position decides without continuation", 0x1000, 0x3000, {}, {0, 3, 1, 2}},
      {"window beats position", 0x1000, 0x3000, {2}, {0, 3, 2, 1}},
      {"continuation beats window", 0x1000, 0x1040, {1}, {0, 3, 2, 1}},
      {"window cannot override the bucket", 0x1000, 0x3000, {1, 2}, {0, 3, 1, 2}},
      // 0xfffffff0 + 64 leaves the 32-bit range: no continuation, not a wrapped one.
      {"overflowing end address continues nothing", 0xfffffff0, 0x30, {}, {0, 3, 1, 2}},
  };
  for (const Case& c : cases) {
    for (const std::uint16_t second_source : {1, 2}) {
      SCOPED_TRACE(c.name + (second_source == 1 ? ", one group" : ", two groups"));
      const Phase phase({word_transfer(0, {{5, c.first_address}}, 16), word_transfer(1, {{5, 0x2000}}, 16),
                         word_transfer(second_source, {{5, c.continuing_address}}, 16), p2p(6, 7)},
                        8);
      EXPECT_EQ(repair_order(phase.problem, Order{0, 3, 1, 2}, flags(4, c.window)), c.expected);
    }
  }
}

// All transfers share one group: they follow the group's static keys
// (bucket, window, position). Buckets of two: current positions 0-1 are
// transfers 3 and 2, positions 2-3 are transfers 1 and 0.
TEST(RepairOrder, SingleGroupInKeyOrder) {
  std::vector<PendingTransfer> pending;
  for (std::uint32_t t = 0; t < 4; ++t) pending.push_back(word_transfer(0, {{1, 0x1000 * (t + 1)}}, 4));
  const Phase phase(std::move(pending), 2);
  EXPECT_EQ(repair_order(phase.problem, Order{3, 2, 1, 0}, flags(4, {})), (Order{3, 2, 1, 0}));
  EXPECT_EQ(repair_order(phase.problem, Order{3, 2, 1, 0}, flags(4, {0, 2})), (Order{2, 3, 0, 1}));
}

TEST(RepairOrder, DependenciesDecideReadiness) {
  // Transfer 2 leads the current order but needs 0 and 1; 1 needs 0.
  const Phase phase({p2p(0, 1), p2p(2, 3), p2p(4, 5)}, 6, {{0, 1}, {0, 2}, {1, 2}});
  EXPECT_EQ(repair_order(phase.problem, Order{2, 1, 0}, flags(3, {})), (Order{0, 1, 2}));
}

// A chain of transfers on tile 0, placed back to back by the clock: four of
// 2^30 - 1 items end at 2^32 - 4, a fifth would end beyond 32 bits. A payload
// of 2^30 words has a byte size beyond 32 bits. Either way the current
// order comes back unchanged, even though it is not a valid order.
TEST(RepairOrder, OverflowReturnsTheCurrentOrder) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> words;
    Order current;
    Order expected;
  };
  const std::uint32_t big = (1u << 30) - 1;
  const std::vector<Case> cases = {
      {"clock reaches 2^32 - 4", {big, big, big, big}, {3, 2, 1, 0}, {0, 1, 2, 3}},
      {"clock would pass 2^32 - 1", {big, big, big, big, big}, {4, 3, 2, 1, 0}, {4, 3, 2, 1, 0}},
      {"byte size beyond 32 bits", {1u << 30, 4}, {1, 0}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PendingTransfer> pending;
    Edges chain;
    for (std::uint32_t t = 0; t < c.words.size(); ++t) {
      pending.push_back(p2p(0, 1, c.words[t]));
      if (t > 0) chain.emplace_back(t - 1, t);
    }
    const Phase phase(std::move(pending), 2, std::move(chain));
    EXPECT_EQ(repair_order(phase.problem, c.current, flags(c.words.size(), {})), c.expected);
  }
}

TEST(RepairOrder, RandomPhasesGiveTopologicalPermutationsWithSharedIndex) {
  testing::Lcg random(11);
  for (int round = 0; round < 200; ++round) {
    const std::uint16_t tiles = 2 + random.below(10);
    const std::uint32_t n = 2 + random.below(60);
    std::vector<PendingTransfer> pending;
    Edges edges;
    for (std::uint32_t t = 0; t < n; ++t) {
      const auto source = static_cast<std::uint16_t>(random.below(tiles));
      std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
      for (std::uint16_t tile = 0; tile < tiles; ++tile)
        if (tile != source && (destinations.empty() || random.below(4) == 0))
          destinations.emplace_back(tile, 0x40 * random.below(8));
      PendingTransfer transfer = word_transfer(source, std::move(destinations), 1 + random.below(16));
      if (random.below(5) == 0 && source % 2 == 0 && source + 1 < tiles) {
        transfer.width = ExchangeItemWidth::Paired64;
        transfer.paired = static_cast<std::uint16_t>(source + 1);
        transfer.words *= 2;
      }
      pending.push_back(std::move(transfer));
      for (std::uint32_t earlier = 0; earlier < t; ++earlier)
        if (random.below(6) == 0) edges.emplace_back(earlier, t);
    }
    Order current(n);
    for (std::uint32_t t = 0; t < n; ++t) current[t] = t;
    for (std::uint32_t i = n; i > 1; --i) std::swap(current[i - 1], current[random.below(i)]);
    std::vector<bool> window(n);
    for (std::uint32_t t = 0; t < n; ++t) window[t] = random.below(3) == 0;
    const Phase phase(std::move(pending), tiles, std::move(edges));
    const Order repaired = repair_order(phase.problem, current, window);
    EXPECT_TRUE(testing::is_topological_permutation(phase.problem, repaired)) << "round " << round;
    // One index serves successive repairs of the phase as each one's own would.
    const RepairIndex index(phase.problem.table);
    EXPECT_EQ(repair_order(phase.problem, index, current, window), repaired) << "round " << round;
    EXPECT_EQ(repair_order(phase.problem, index, repaired, window), repair_order(phase.problem, repaired, window))
        << "round " << round;
  }
}

// A sink sees the order transfer by transfer as it is built; one that asks
// to stop after k transfers has seen exactly those k, and the repair then
// gives the current order back.
TEST(RepairOrder, SinkSeesTheOrderAsItIsBuiltAndMayStopIt) {
  const Phase phase({p2p(0, 1), p2p(2, 3), p2p(4, 5), p2p(1, 2), p2p(3, 4), p2p(5, 0)}, 6, {{0, 3}, {1, 4}, {2, 5}});
  const Order current = {5, 4, 3, 2, 1, 0};
  const std::vector<bool> window = flags(6, {1, 4});
  const RepairIndex index(phase.problem.table);
  const Order repaired = repair_order(phase.problem, index, current, window);
  ASSERT_NE(repaired, current);

  struct Recorder final : RepairSink {
    explicit Recorder(std::size_t stop_after) : stop_after(stop_after) {}
    bool placed(std::uint32_t transfer) override {
      seen.push_back(transfer);
      return seen.size() < stop_after;
    }
    std::size_t stop_after;
    Order seen;
  };
  for (std::size_t stop_after = 1; stop_after <= repaired.size() + 1; ++stop_after) {
    SCOPED_TRACE(stop_after);
    Recorder sink(stop_after);
    const Order result = repair_order(phase.problem, index, current, window, &sink);
    const std::size_t seen = std::min(stop_after, repaired.size());
    EXPECT_EQ(sink.seen, Order(repaired.begin(), repaired.begin() + static_cast<std::ptrdiff_t>(seen)));
    EXPECT_EQ(result, stop_after > repaired.size() ? repaired : current);
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange::order
