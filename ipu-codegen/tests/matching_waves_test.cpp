// The matching-wave order: when it applies, how each wave is matched and
// ordered, and how transfers the current order lacks are ranked.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exchange/order/matching_waves.hpp"
#include "order_fixture.hpp"

namespace ipu_codegen::exchange::order {
namespace {

using testing::p2p;
using testing::Phase;
using testing::word_transfer;

using Order = std::vector<std::uint32_t>;
using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Case {
  std::string name;
  std::vector<PendingTransfer> pending;
  std::uint16_t tile_count;
  Edges edges;
  Order current;
  std::optional<Order> expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Phase phase(c.pending, c.tile_count, c.edges);
    EXPECT_EQ(point_to_point_matching_wave_order(phase.problem, c.current), c.expected);
  }
}

std::vector<PendingTransfer> fan_out(std::uint16_t from_tile_0) {
  std::vector<PendingTransfer> pending;
  for (std::uint16_t k = 1; k <= from_tile_0; ++k) pending.push_back(p2p(0, k));
  for (std::uint16_t k = 8; k <= 10; ++k) pending.push_back(p2p(k, k + 3));
  return pending;
}

TEST(MatchingWaveOrder, Applicability) {
  PendingTransfer paired_odd = p2p(2, 3, 129);
  paired_odd.width = ExchangeItemWidth::Paired64;
  paired_odd.paired = 3;
  check({
      {"single transfer", {p2p(0, 1)}, 2, {}, {0}, std::nullopt},
      {"multicast", {p2p(0, 1), word_transfer(2, {{3, 0}, {4, 0}}, 8)}, 5, {}, {0, 1}, std::nullopt},
      // S = 4, R = 10, m = 4, q = 3: D = 7 exceeds 2q.
      {"one tile sends too much", fan_out(7), 14, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt},
      // Nine transfers, m = 4, q = 3, D = 6 = 2q: applies. Tile 0 sends one
      // transfer per wave, the other three fit the first wave.
      {"degree at the limit", fan_out(6), 14, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, Order{0, 6, 7, 8, 1, 2, 3, 4, 5}},
      // S = 1, q = 5, D = 5: each wave holds one transfer, by current position.
      {"single sender", {p2p(0, 1), p2p(0, 2), p2p(0, 3), p2p(0, 4), p2p(0, 5)}, 6, {}, {3, 1, 4, 0, 2},
       Order{3, 1, 4, 0, 2}},
      {"empty payload", {p2p(0, 1), p2p(2, 3, 0)}, 4, {}, {0, 1}, std::nullopt},
      {"odd paired payload", {p2p(0, 1), paired_odd}, 4, {}, {0, 1}, std::nullopt},
  });
}

TEST(MatchingWaveOrder, Waves) {
  check({
      // A (0 -> 1) and B (2 -> 1) contend for tile 1: B, earlier in the
      // current order, shares the first wave with C; A starts the next.
      {"receiver contention", {p2p(0, 1), p2p(2, 1), p2p(3, 4)}, 5, {}, {1, 0, 2}, Order{1, 2, 0}},
      // Transfer 1 waits for transfer 0 and so for the next wave, although
      // it is earlier in the current order than transfer 2.
      {"successor waits for the next wave", {p2p(0, 1), p2p(2, 3), p2p(4, 5)}, 6, {{0, 1}}, {0, 1, 2},
       Order{0, 2, 1}},
      {"every position kept when nothing conflicts", {p2p(0, 1), p2p(2, 3), p2p(4, 5)}, 6, {}, {2, 0, 1},
       Order{2, 0, 1}},
  });
}

// Five senders (0..4) and receivers 10..15. A first greedy pass matches
// 0-10, 1-11, 2-12 and 3-13 and leaves tile 4 (wanting 10 or 11) unmatched.
// The level pass then keeps going past the free receiver 14 (reached at
// level 1 through tile 1) and levels tile 3 at 3, so the augmenting search
// from tile 4 runs along 4-10, 0-12, 2-13, 3-15. A level pass that stopped
// at the first free receiver's layer would leave tile 3 unreached and
// augment along 4-11, 1-14 instead, giving 0, 3, 4, 6, 9, 1, 2, 5, 7, 8.
TEST(MatchingWaveOrder, LevelPassRunsToTheEndOfTheQueue) {
  check({{"deep augmenting path",
          {p2p(0, 10), p2p(0, 12), p2p(1, 11), p2p(1, 14), p2p(2, 12), p2p(2, 13), p2p(3, 13), p2p(3, 15),
           p2p(4, 10), p2p(4, 11)},
          16,
          {},
          {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
          Order{1, 2, 5, 7, 8, 0, 3, 4, 6, 9}}});
}

TEST(MatchingWaveOrder, TransfersMissingFromTheCurrentOrder) {
  check({
      // Tile 0's ready list puts transfer 1 first: tile 1 receives 10
      // items in all, tile 2 only 4 (by item count alone transfer 0 would lead).
      {"ready list by receive work", {p2p(0, 2, 4), p2p(0, 1, 2), p2p(7, 1, 8)}, 8, {{0, 2}}, {},
       Order{1, 0, 2}},
      // Tiles 0 and 2 both want tile 1 first; tile 2 has more send work.
      {"active sources by send work", {p2p(0, 1, 4), p2p(2, 1, 2), p2p(2, 3, 8)}, 4, {{0, 2}}, {},
       Order{1, 0, 2}},
      {"wave by item count", {p2p(0, 1, 2), p2p(2, 3, 8)}, 4, {}, {}, Order{1, 0}},
      // Known positions come before unknown ones.
      {"partly known", {p2p(0, 1, 2), p2p(2, 3, 8), p2p(4, 5, 1)}, 6, {}, {2}, Order{2, 1, 0}},
  });
}

// The waves rebuilt from nothing at every wave, as the order is defined:
// each wave's ready lists by (position, transfer), equal positions by
// receive work left, item count and transfer; sending tiles by first
// position, send work left and tile; a maximum matching by levelled
// augmenting searches; the wave by position, item count, source, receiver
// and transfer. The optimised order must agree with it tie for tie.
std::optional<Order> reference_waves(const SchedulingProblem& problem, const Order& current) {
  const auto& transfers = problem.transfers;
  const std::size_t n = transfers.size();
  const std::uint16_t tiles = problem.tile_count;
  const auto receiver = [&](std::uint32_t t) { return transfers[t].destinations.front().first; };
  const auto items = [&](std::uint32_t t) { return std::uint64_t{transfers[t].item_count()}; };
  constexpr std::uint64_t none = ~std::uint64_t{0};
  std::vector<std::uint64_t> position(n, none);
  for (std::size_t i = 0; i < current.size(); ++i)
    if (current[i] < n && position[current[i]] == none) position[current[i]] = i;
  std::vector<std::uint64_t> send(tiles, 0), receive(tiles, 0), remaining(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    send[transfers[t].source] += items(t);
    receive[receiver(t)] += items(t);
    remaining[t] = problem.predecessors[t].size();
  }
  Order output;
  while (output.size() < n) {
    std::vector<std::vector<std::uint32_t>> ready(tiles);
    for (std::uint32_t t = 0; t < n; ++t)
      if (remaining[t] == 0) ready[transfers[t].source].push_back(t);
    std::vector<std::uint16_t> active;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      if (ready[tile].empty()) continue;
      active.push_back(tile);
      std::ranges::sort(ready[tile], [&](std::uint32_t a, std::uint32_t b) {
        if (position[a] != position[b]) return position[a] < position[b];
        if (receive[receiver(a)] != receive[receiver(b)]) return receive[receiver(a)] > receive[receiver(b)];
        if (items(a) != items(b)) return items(a) > items(b);
        return a < b;
      });
    }
    std::ranges::sort(active, [&](std::uint16_t a, std::uint16_t b) {
      if (position[ready[a].front()] != position[ready[b].front()])
        return position[ready[a].front()] < position[ready[b].front()];
      if (send[a] != send[b]) return send[a] > send[b];
      return a < b;
    });
    std::vector<std::optional<std::uint32_t>> row(tiles);
    std::vector<std::optional<std::uint16_t>> column(tiles);
    std::vector<std::uint64_t> level(tiles, none);
    // Depth-first search along levels; a row that fails is cut off.
    const auto augment = [&](auto& self, std::uint16_t r) -> bool {
      for (const std::uint32_t t : ready[r]) {
        const auto matched = column[receiver(t)];
        if (!matched || (level[*matched] == level[r] + 1 && self(self, *matched))) {
          row[r] = t;
          column[receiver(t)] = r;
          return true;
        }
      }
      level[r] = none;
      return false;
    };
    for (bool augmented = true; augmented;) {
      std::vector<std::uint16_t> queue;
      for (const std::uint16_t r : active) {
        level[r] = row[r] ? none : 0;
        if (!row[r]) queue.push_back(r);
      }
      bool found = false;
      for (std::size_t head = 0; head < queue.size(); ++head) {
        for (const std::uint32_t t : ready[queue[head]]) {
          const auto matched = column[receiver(t)];
          if (!matched) {
            found = true;
          } else if (level[*matched] == none) {
            level[*matched] = level[queue[head]] + 1;
            queue.push_back(*matched);
          }
        }
      }
      augmented = false;
      if (!found) break;
      for (const std::uint16_t r : active)
        if (!row[r] && augment(augment, r)) augmented = true;
    }
    Order wave;
    for (const std::uint16_t r : active)
      if (row[r]) wave.push_back(*row[r]);
    if (wave.empty()) return std::nullopt;
    std::ranges::sort(wave, [&](std::uint32_t a, std::uint32_t b) {
      return std::tuple(position[a], ~items(a), transfers[a].source, receiver(a), a) <
             std::tuple(position[b], ~items(b), transfers[b].source, receiver(b), b);
    });
    for (const std::uint32_t t : wave) {
      output.push_back(t);
      remaining[t] = none;
      send[transfers[t].source] -= std::min(send[transfers[t].source], items(t));
      receive[receiver(t)] -= std::min(receive[receiver(t)], items(t));
      for (const std::uint32_t successor : problem.successors[t]) --remaining[successor];
    }
  }
  return output;
}

// Dense phases give long ready lists with many transfers per receiver;
// current orders that lack transfers, or hold strays and repeats, exercise
// the tie-breaks of equal positions.
TEST(MatchingWaveOrder, AgreesWithWavesRebuiltEveryTime) {
  testing::Lcg random(11);
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    const std::uint16_t tiles = 2 + random.below(round % 3 == 0 ? 40 : 8);
    const std::uint32_t n = 2 + random.below(round % 3 == 0 ? 1500 : 120);
    const std::uint32_t receivers = 1 + random.below(4);
    std::vector<PendingTransfer> pending;
    Edges edges;
    for (std::uint32_t t = 0; t < n; ++t) {
      const auto source = static_cast<std::uint16_t>(t % tiles);
      const auto destination = static_cast<std::uint16_t>((source + 1 + random.below(receivers)) % tiles);
      pending.push_back(p2p(source, destination == source ? (source + 1) % tiles : destination, 1 + random.below(6)));
      if (t > 0 && random.below(6) == 0) edges.emplace_back(random.below(t), t);
    }
    std::ranges::sort(edges);
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    Order current(n);
    for (std::uint32_t t = 0; t < n; ++t) current[t] = t;
    for (std::uint32_t i = n; i > 1; --i) std::swap(current[i - 1], current[random.below(i)]);
    switch (round % 4) {
      case 1: current.resize(random.below(n)); break;
      case 2: current.resize(n / 2), current.push_back(current.front()), current.push_back(n + 3); break;
      default: break;
    }
    const Phase phase(std::move(pending), tiles, std::move(edges));
    // The reference leaves out the applicability test.
    const auto order = point_to_point_matching_wave_order(phase.problem, current);
    if (!order) continue;
    ++compared;
    EXPECT_EQ(order, reference_waves(phase.problem, current)) << "round " << round;
  }
  EXPECT_GT(compared, 150);
}

TEST(MatchingWaveOrder, RandomPhasesGiveTopologicalPermutations) {
  testing::Lcg random(7);
  int proposed = 0;
  for (int round = 0; round < 200; ++round) {
    const std::uint16_t tiles = 2 + random.below(12);
    const std::uint32_t n = 2 + random.below(40);
    std::vector<PendingTransfer> pending;
    Edges edges;
    for (std::uint32_t t = 0; t < n; ++t) {
      const auto source = static_cast<std::uint16_t>(random.below(tiles));
      const auto destination = static_cast<std::uint16_t>((source + 1 + random.below(tiles - 1)) % tiles);
      pending.push_back(p2p(source, destination, 1 + random.below(64)));
      for (std::uint32_t earlier = 0; earlier < t; ++earlier)
        if (random.below(8) == 0) edges.emplace_back(earlier, t);
    }
    Order current(n);
    for (std::uint32_t t = 0; t < n; ++t) current[t] = t;
    for (std::uint32_t i = n; i > 1; --i) std::swap(current[i - 1], current[random.below(i)]);
    const Phase phase(std::move(pending), tiles, std::move(edges));
    const auto order = point_to_point_matching_wave_order(phase.problem, current);
    if (order) {
      ++proposed;
      EXPECT_TRUE(testing::is_topological_permutation(phase.problem, *order)) << "round " << round;
    }
  }
  // Most random phases pass the degree test; make sure the check ran.
  EXPECT_GT(proposed, 100);
}

}  // namespace
}  // namespace ipu_codegen::exchange::order
