// The greedy list scheduler: the priority of ready transfers, the lazy
// refresh and its rebuild rule, groups of transfers on the same tiles,
// remaining work in phases with a multicast, dependency bounds, and a whole
// phase whose schedule must finish into programs that decode and pass the
// program check.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "diagnostic/plan_program.hpp"
#include "lib/program/tile_program_validation.hpp"
#include "exchange/greedy/greedy_scheduler.hpp"
#include "exchange/greedy/ready_queue.hpp"
#include "exchange/greedy/same_tiles.hpp"
#include "exchange/model/receive_configuration.hpp"
#include "exchange/support/execution_context.hpp"
#include "lib/support/event.hpp"

namespace ipu_codegen::exchange {
namespace {

using ipu_exchange::Topology;
using Destinations = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
using Order = std::vector<std::uint32_t>;

PendingTransfer pending(std::uint16_t source, std::uint32_t address, Destinations destinations, std::uint32_t words,
                        ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer p;
  p.source = source;
  p.source_addresses = {address};
  p.destinations = std::move(destinations);
  p.words = words;
  p.width = width;
  // C600 numbering: logical tiles 2k and 2k + 1 form a pair.
  if (width == ExchangeItemWidth::Paired64) p.paired = static_cast<std::uint16_t>(source ^ 1);
  p.refresh_source_elements();
  return p;
}

// The greedy schedule of `transfers`, without the trial finish.
LoweringResult<MaterializedSchedule> greedy(const std::vector<PendingTransfer>& transfers, std::uint16_t tiles = 32,
                                            GreedyQueue queue = GreedyQueue::Fitting) {
  const SchedulingProblem problem(transfers, tiles);
  const auto configuration = receive_configuration(transfers, tiles);
  if (!configuration) return std::unexpected(configuration.error());
  return materialize_greedy_schedule_impl(Topology::c600_prefix(tiles), problem, configuration->incoming_bases,
                                          configuration->receiver_counts, false, queue);
}

// A phase and the order the greedy places it in.
struct OrderCase {
  const char* name;
  std::vector<PendingTransfer> transfers;
  std::vector<std::uint32_t> expected;
};

// Each case placed in its order, by the packed entries and the full keys alike.
void expect_orders(std::span<const OrderCase> cases) {
  for (const OrderCase& c : cases) {
    for (const GreedyQueue queue : {GreedyQueue::Fitting, GreedyQueue::General}) {
      SCOPED_TRACE(testing::Message() << c.name << (queue == GreedyQueue::Fitting ? ", packed" : ", full"));
      const auto schedule = greedy(c.transfers, 32, queue);
      ASSERT_TRUE(schedule) << schedule.error().debug();
      EXPECT_EQ(schedule->order, c.expected);
    }
  }
}

TEST(ReadyTransfer, EachKeyDecidesOnlyWhenTheEarlierOnesTie) {
  const ReadyTransfer base{.work = 50, .destination_count = 2, .index = 4, .ready = 10, .items = 20, .source = 3};
  struct Case {
    const char* name;
    ReadyTransfer better;
  };
  // Each `better` beats `base` by its first differing key while losing on
  // every later key.
  const Case cases[] = {
      {"earlier ready", {.work = 1, .destination_count = 1, .index = 9, .ready = 9, .items = 1, .source = 9}},
      {"more work", {.work = 51, .destination_count = 1, .index = 9, .ready = 10, .items = 1, .source = 9}},
      {"more destinations", {.work = 50, .destination_count = 3, .index = 9, .ready = 10, .items = 1, .source = 9}},
      {"more items", {.work = 50, .destination_count = 2, .index = 9, .ready = 10, .items = 21, .source = 9}},
      {"lower source", {.work = 50, .destination_count = 2, .index = 9, .ready = 10, .items = 20, .source = 2}},
      {"lower position", {.work = 50, .destination_count = 2, .index = 3, .ready = 10, .items = 20, .source = 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(c.better, base);
    EXPECT_LT(base, c.better);
  }
  EXPECT_EQ(base <=> base, std::strong_ordering::equal);
}

TEST(ReadyQueue, RebuildRule) {
  struct Case {
    std::uint64_t stale, size;
    bool rebuild;
  };
  const Case cases[] = {
      // floor(log2 200) = 7: 28 * 7 = 196 < 200, 29 * 7 = 203 >= 200.
      {28, 200, false}, {29, 200, true},
      // Below 128 entries never.
      {127, 127, false}, {1000, 127, false},
      // floor(log2 128) = 7: 18 * 7 = 126, 19 * 7 = 133.
      {18, 128, false}, {19, 128, true},
      // floor(log2 255) = 7, floor(log2 256) = 8: 37 * 7 = 259, 32 * 8 = 256.
      {36, 255, false}, {37, 255, true}, {31, 256, false}, {32, 256, true},
      {0, 200, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ready_queue_needs_rebuild(c.stale, c.size), c.rebuild) << c.stale << " stale of " << c.size;
}

TEST(ReadyQueue, AlwaysYieldsTheGreatestEntry) {
  // Random pushes, pops, head replacements and rebuilds against a plain
  // list; the runner-up is the second greatest.
  std::mt19937 random(7);
  const auto draw = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  ReadyQueue queue;
  std::vector<ReadyTransfer> reference;
  std::uint64_t next_index = 0;
  const auto fresh = [&] {
    return ReadyTransfer{.work = draw(4), .destination_count = draw(2), .index = next_index++, .ready = draw(4),
                         .items = draw(3), .source = static_cast<std::uint16_t>(draw(3))};
  };
  const auto greatest = [&] { return std::max_element(reference.begin(), reference.end()); };
  for (int step = 0; step < 4000; ++step) {
    const std::uint32_t op = draw(10);
    if (reference.empty() || op < 4) {
      const ReadyTransfer e = fresh();
      queue.push(e);
      reference.push_back(e);
    } else if (op < 7) {
      const auto top = greatest();
      ASSERT_EQ(queue.pop(), *top);
      reference.erase(top);
    } else if (op < 9) {
      ReadyTransfer e = queue.top();
      ASSERT_EQ(e, *greatest());
      e.ready += draw(5);
      e.work = draw(4);
      queue.replace_top(e);
      *greatest() = e;
    } else {
      const std::uint32_t shift = draw(3);
      const auto rekey = [shift](ReadyTransfer& e) { e.ready = (e.ready + shift) % 5; };
      queue.rebuild(rekey);
      for (ReadyTransfer& e : reference) rekey(e);
    }
    ASSERT_EQ(queue.size(), reference.size());
    if (!reference.empty()) {
      ASSERT_EQ(queue.top(), *greatest());
    }
    if (reference.size() >= 2) {
      std::vector<ReadyTransfer> sorted = reference;
      std::sort(sorted.begin(), sorted.end(), std::greater<>());
      ASSERT_EQ(queue.runner_up(), sorted[1]);
    }
  }
}

TEST(GreedyScheduler, EmptyPhase) {
  const auto schedule = greedy({});
  ASSERT_TRUE(schedule);
  EXPECT_TRUE(schedule->order.empty());
  EXPECT_EQ(schedule->horizon, 0u);
  EXPECT_EQ(schedule->horizon, schedule->builder.event_cycles());
}

TEST(GreedyScheduler, PlacementOrderFollowsThePriority) {
  const OrderCase cases[] = {
      // Tile 1 later sends transfer 2, which reads what transfer 0 wrote: the
      // endpoints of 0 carry 50 items of work, those of 1 only 40.
      {"busier endpoints before more items",
       {pending(0, 0x100, {{1, 0x2000}}, 10), pending(2, 0x100, {{3, 0x2000}}, 20),
        pending(1, 0x2000, {{4, 0x100}}, 30)},
       {0, 1, 2}},
      {"more destinations at equal work",
       {pending(3, 0x100, {{4, 0x2000}}, 15), pending(0, 0x100, {{1, 0x2000}, {2, 0x2000}}, 10)},
       {1, 0}},
      // Transfer 2 reads what transfer 0 wrote on tile 3, so both endpoint
      // sets carry 30 items of work.
      {"more items at equal work",
       {pending(2, 0x100, {{3, 0x2000}}, 10), pending(0, 0x100, {{1, 0x2000}}, 15),
        pending(3, 0x2000, {{5, 0x100}}, 10)},
       {1, 0, 2}},
      {"lower source tile", {pending(4, 0x100, {{5, 0x2000}}, 10), pending(2, 0x100, {{3, 0x2000}}, 10)}, {1, 0}},
      {"lower position", {pending(2, 0x100, {{5, 0x2000}}, 10), pending(2, 0x100, {{3, 0x2000}}, 10)}, {0, 1}},
      // Once 0 occupies tile 0, transfer 1's stored ready cycle is stale: its
      // refreshed key sinks below transfer 2, which can start at once.
      {"an earlier ready cycle beats more work",
       {pending(0, 0x100, {{1, 0x2000}}, 100), pending(0, 0x8000, {{2, 0x2000}}, 10),
        pending(3, 0x100, {{4, 0x2000}}, 5)},
       {0, 2, 1}},
  };
  expect_orders(cases);
}

TEST(GreedyScheduler, RemainingWorkIsConsumedOnlyInPhasesWithAMulticast) {
  const auto refresh_phase = [](Destinations last) {
    // Transfer 0 (first: 90 items of work on its tiles) takes 40 items of
    // work off tile 6. Transfer 1 then has 20 left against transfer 2's 50,
    // but only a phase with a multicast recomputes work at the head;
    // otherwise 1 keeps its 60.
    return std::vector<PendingTransfer>{pending(6, 0x100, {{10, 0x2000}}, 40), pending(5, 0x100, {{6, 0x8000}}, 10),
                                        pending(7, 0x100, {{8, 0x2000}}, 25), pending(11, 0x100, std::move(last), 1)};
  };
  const auto release_phase = [](Destinations last) {
    // Transfer 0 sends 80 items from tile 2 first; then 1 completes and
    // releases 2 (to tile 2) and 3 (to tile 3, whose data 4 forwards). With
    // the static work 2 leads, 152 to 94; once 0's work is taken off tile 2
    // it trails, 32 to 54.
    return std::vector<PendingTransfer>{pending(2, 0x100, {{4, 0x2000}}, 80),   pending(0, 0x100, {{1, 0x2000}}, 40),
                                        pending(1, 0x2000, {{2, 0x8000}}, 10), pending(1, 0x2000, {{3, 0x8000}}, 12),
                                        pending(3, 0x8000, {{7, 0x2000}}, 20), pending(11, 0x100, std::move(last), 1)};
  };
  const Destinations multicast = {{12, 0x2000}, {13, 0x2000}};
  const Destinations single = {{12, 0x2000}};
  const OrderCase cases[] = {
      {"head refresh, multicast phase", refresh_phase(multicast), {0, 2, 1, 3}},
      {"head refresh, point-to-point phase", refresh_phase(single), {0, 1, 2, 3}},
      {"successor release, multicast phase", release_phase(multicast), {0, 1, 5, 3, 2, 4}},
      {"successor release, point-to-point phase", release_phase(single), {0, 1, 5, 2, 3, 4}},
  };
  expect_orders(cases);
}

TEST(GreedyScheduler, TransfersOnTheSameTilesWaitBehindOneEntry) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    Order expected;
  };
  const Case cases[] = {
      {"more items first", {pending(3, 0x100, {{7, 0x2000}}, 10), pending(3, 0x200, {{7, 0x6000}}, 20)}, {1, 0}},
      {"equal items: lower position first",
       {pending(3, 0x100, {{7, 0x2000}}, 10), pending(3, 0x200, {{7, 0x6000}}, 10)},
       {0, 1}},
      // Three members of one group and a transfer sharing only the source.
      {"a group beside another on the source",
       {pending(3, 0x100, {{7, 0x2000}}, 10), pending(3, 0x200, {{8, 0x2000}}, 30),
        pending(3, 0x300, {{7, 0x6000}}, 40), pending(3, 0x400, {{7, 0xA000}}, 20)},
       {2, 1, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schedule = greedy(c.transfers);
    ASSERT_TRUE(schedule) << schedule.error().debug();
    EXPECT_EQ(schedule->order, c.expected);
    // Every member placed, one message at a time from tile 3.
    std::vector<ExchangeActivity> sends(schedule->activities[3].begin(), schedule->activities[3].end());
    ASSERT_EQ(sends.size(), c.transfers.size());
    std::sort(sends.begin(), sends.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    for (std::size_t k = 1; k < sends.size(); ++k) EXPECT_GE(sends[k].start, sends[k - 1].end);
  }
}

TEST(SameTiles, SourcePartnerAndDestinationTilesDecide) {
  struct Case {
    const char* name;
    PendingTransfer a, b;
    bool listed, any_order;
  };
  const auto paired = ExchangeItemWidth::Paired64;
  const Case cases[] = {
      {"addresses and sizes differ", pending(3, 0x100, {{7, 0x2000}}, 10), pending(3, 0x900, {{7, 0x6000}}, 200),
       true, true},
      {"another source", pending(3, 0x100, {{7, 0x2000}}, 10), pending(4, 0x100, {{7, 0x2000}}, 10), false, false},
      {"another destination", pending(3, 0x100, {{7, 0x2000}}, 10), pending(3, 0x100, {{8, 0x2000}}, 10), false,
       false},
      {"a partner on one side only", pending(2, 0x100, {{6, 0x2000}, {7, 0x2000}}, 256),
       pending(2, 0x100, {{6, 0x2000}, {7, 0x2000}}, 256, paired), false, false},
      {"both paired", pending(2, 0x100, {{6, 0x2000}, {7, 0x2000}}, 256, paired),
       pending(2, 0x900, {{6, 0x4000}, {7, 0x4000}}, 128, paired), true, true},
      {"a multicast in the same order", pending(3, 0x100, {{7, 0x2000}, {9, 0x2000}, {5, 0x2000}}, 10),
       pending(3, 0x200, {{7, 0x4000}, {9, 0x4000}, {5, 0x4000}}, 20), true, true},
      {"a multicast permuted", pending(3, 0x100, {{7, 0x2000}, {9, 0x2000}, {5, 0x2000}}, 10),
       pending(3, 0x200, {{5, 0x4000}, {7, 0x4000}, {9, 0x4000}}, 20), false, true},
      {"the same first tile and count", pending(3, 0x100, {{7, 0x2000}, {9, 0x2000}}, 10),
       pending(3, 0x100, {{7, 0x2000}, {8, 0x2000}}, 10), false, false},
      {"one destination more", pending(3, 0x100, {{7, 0x2000}, {9, 0x2000}}, 10),
       pending(3, 0x100, {{7, 0x2000}, {9, 0x2000}, {11, 0x2000}}, 10), false, false},
  };
  const std::uint32_t both[] = {0, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PendingTransfer> pair{c.a, c.b};
    const TransferTable table(pair, 16);
    EXPECT_EQ(SameTiles(table, both, DestinationOrder::Listed).groups(both).size() == 1, c.listed);
    EXPECT_EQ(SameTiles(table, both, DestinationOrder::AnyOrder).groups(both).size() == 1, c.any_order);
  }
}

TEST(SameTiles, GroupsHoldEachTileSetByTie) {
  const std::vector<PendingTransfer> transfers = {
      pending(3, 0x100, {{7, 0x2000}}, 10),  pending(4, 0x100, {{7, 0x2000}}, 10),
      pending(3, 0x200, {{7, 0x4000}}, 10),  pending(3, 0x300, {{8, 0x2000}, {9, 0x2000}}, 10),
      pending(3, 0x400, {{7, 0x6000}}, 10),  pending(3, 0x500, {{9, 0x4000}, {8, 0x4000}}, 10),
  };
  const TransferTable table(transfers, 16);
  // Only some of the transfers, each named by its position in this list.
  const std::uint32_t chosen[] = {4, 1, 0, 2, 3, 5};
  const std::uint32_t tie[] = {5, 0, 9, 1, 2, 3};
  const TileGroups groups = SameTiles(table, chosen, DestinationOrder::Listed).groups(tie);
  std::vector<std::vector<std::uint32_t>> sets;
  for (std::size_t g = 0; g < groups.size(); ++g) sets.emplace_back(groups[g].begin(), groups[g].end());
  std::ranges::sort(sets);
  // Transfers 2, 0 and 4 (ties 1, 5, 9); the permuted multicasts apart.
  const std::vector<std::vector<std::uint32_t>> expected = {{1}, {3, 0, 2}, {4}, {5}};
  EXPECT_EQ(sets, expected);
}

TEST(GreedyScheduler, SuccessorWaitsForItsPredecessorsCompletion) {
  // Transfer 1 sends from tile 1 what transfer 0 writes there. Tile 1's
  // transmit side is free all along: only the dependency bound holds it.
  const std::vector<PendingTransfer> transfers = {pending(0, 0x100, {{1, 0x2000}}, 40),
                                                  pending(1, 0x2000, {{2, 0x100}}, 16)};
  const auto schedule = greedy(transfers);
  ASSERT_TRUE(schedule) << schedule.error().debug();
  EXPECT_EQ(schedule->order, (Order{0, 1}));
  const std::uint32_t done = schedule->placements[0]->end;
  ASSERT_EQ(schedule->activities[1].size(), 2u);
  EXPECT_EQ(schedule->activities[1][1].kind, ExchangeActivityKind::Send);
  EXPECT_GE(schedule->activities[1][1].start, done);
  // The bound made the source critical; it had transmitted nothing.
  EXPECT_EQ(schedule->placements[1]->predecessor, std::nullopt);
}

// Random phases without a multicast: each tile's buffers come from a few
// addresses, so sends read what receives wrote and receives overwrite what
// sends read (dependency chains), many transfers share their tiles (groups
// of initially ready transfers) and a fan-in to tile 0 leaves long runs of
// stale heads in a queue of over 128 entries (rebuilds). With `paired`
// every seventh transfer is a paired one, which the fabric only takes to
// both tiles of a pair: such a phase must fail alike on both queues.
std::vector<PendingTransfer> random_point_to_point_phase(unsigned seed, std::uint16_t tiles, bool paired) {
  std::mt19937 random(seed);
  const auto draw = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  std::vector<PendingTransfer> transfers;
  for (int k = 0; k < 500; ++k) {
    // Sources and destinations among the first 40 tiles, so tile sets repeat.
    const auto source = static_cast<std::uint16_t>(1 + draw(40));
    auto destination = static_cast<std::uint16_t>(1 + draw(40));
    if (destination == source) destination = static_cast<std::uint16_t>(source + 41);
    const std::uint32_t source_address = 0x10000 * draw(3);
    const std::uint32_t destination_address = 0x10000 * draw(3);
    if (paired && k % 7 == 0)
      transfers.push_back(pending(static_cast<std::uint16_t>(source & ~1u), source_address,
                                  {{destination, destination_address}}, 2 * (1 + draw(60)),
                                  ExchangeItemWidth::Paired64));
    else
      transfers.push_back(pending(source, source_address, {{destination, destination_address}}, 1 + draw(120)));
  }
  for (std::uint16_t t = 1; t < tiles; ++t) transfers.push_back(pending(t, 0x30000, {{0, 0xB0000 + 0x40u * t}}, 8));
  return transfers;
}

// Random phases with multicasts: as above, a few addresses per tile give
// dependency chains and a fan-in to tile 0 gives rebuilds; every fifth
// transfer is a multicast to up to eight tiles, every eleventh a paired one
// to up to three pairs, and every fourth repeats the tiles of the one
// before (groups of initially ready transfers whose later members enter
// the queue with their first work key). Placements consume remaining work,
// so heads also go stale on work alone.
std::vector<PendingTransfer> random_multicast_phase(unsigned seed) {
  std::mt19937 random(seed);
  const auto draw = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const auto address = [&] { return 0x10000 * draw(3); };
  std::vector<PendingTransfer> transfers;
  for (int k = 0; k < 600; ++k) {
    if (k % 4 == 1 && transfers.back().width == ExchangeItemWidth::Word32) {
      Destinations destinations = transfers.back().destinations;
      for (auto& [tile, at] : destinations) at = address();
      transfers.push_back(pending(transfers.back().source, address(), std::move(destinations), 1 + draw(120)));
      continue;
    }
    auto source = static_cast<std::uint16_t>(1 + draw(40));
    Destinations destinations;
    const auto taken = [&](std::uint16_t tile) {
      return tile == source || std::ranges::any_of(destinations, [&](const auto& d) { return d.first == tile; });
    };
    if (k % 11 == 0) {
      source = static_cast<std::uint16_t>(2 + (source & ~1u));
      for (std::uint32_t pairs = 1 + draw(3); destinations.size() < 2 * pairs;) {
        const auto tile = static_cast<std::uint16_t>(100 + 2 * draw(30));
        if (taken(tile)) continue;
        const std::uint32_t at = address();
        destinations.emplace_back(tile, at);
        destinations.emplace_back(static_cast<std::uint16_t>(tile + 1), at);
      }
      transfers.push_back(
          pending(source, address(), std::move(destinations), 256, ExchangeItemWidth::Paired64));
      continue;
    }
    for (std::uint32_t fan_out = k % 5 == 0 ? 2 + draw(7) : 1; destinations.size() < fan_out;) {
      const auto tile = static_cast<std::uint16_t>(1 + draw(60));
      if (!taken(tile)) destinations.emplace_back(tile, address());
    }
    transfers.push_back(pending(source, address(), std::move(destinations), 1 + draw(120)));
  }
  for (std::uint16_t t = 1; t < 150; ++t) transfers.push_back(pending(t, 0x30000, {{0, 0xB0000 + 0x40u * t}}, 8));
  return transfers;
}

// The packed entries against the full keys, each phase with deferred and
// with incremental validation: the same schedule, or the same error.
TEST(GreedyScheduler, PackedEntriesPlaceLikeFullKeys) {
  constexpr std::uint16_t tiles = 160;
  const Topology topology = Topology::c600_prefix(tiles);
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    // The fabric takes a paired transfer only to both tiles of a pair.
    bool fails = false;
  };
  const Case cases[] = {
      {"point-to-point, seed 1", random_point_to_point_phase(1, tiles, false)},
      {"point-to-point, seed 2", random_point_to_point_phase(2, tiles, false)},
      {"point-to-point with paired, seed 3", random_point_to_point_phase(3, tiles, true), true},
      {"point-to-point with paired, seed 4", random_point_to_point_phase(4, tiles, true), true},
      {"multicast, seed 1", random_multicast_phase(1)},
      {"multicast, seed 2", random_multicast_phase(2)},
      {"multicast, seed 3", random_multicast_phase(3)},
      {"multicast, seed 4", random_multicast_phase(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SchedulingProblem problem(c.transfers, tiles);
    std::size_t edges = 0;
    for (std::size_t i = 0; i < problem.successors.size(); ++i) edges += problem.successors[i].size();
    ASSERT_GT(edges, c.transfers.size() / 4);
    const auto configuration = receive_configuration(c.transfers, tiles);
    ASSERT_TRUE(configuration) << configuration.error().debug();
    for (const bool incremental : {false, true}) {
      SCOPED_TRACE(incremental ? "incremental" : "deferred");
      const auto run = [&](GreedyQueue queue) {
        return materialize_greedy_schedule_impl(topology, problem, configuration->incoming_bases,
                                                configuration->receiver_counts, incremental, queue);
      };
      const auto packed = run(GreedyQueue::Fitting);
      const auto general = run(GreedyQueue::General);
      ASSERT_EQ(general.has_value(), !c.fails);
      if (c.fails) {
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error().debug(), general.error().debug());
        continue;
      }
      ASSERT_TRUE(general) << general.error().debug();
      ASSERT_TRUE(packed) << packed.error().debug();
      EXPECT_EQ(packed->order, general->order);
      EXPECT_EQ(packed->placements, general->placements);
      EXPECT_EQ(packed->activities, general->activities);
      EXPECT_EQ(packed->horizon, general->horizon);
    }
  }
}

TEST(GreedyScheduler, RetriesOnceWithIncrementalValidationAfterAnAlignmentFailure) {
  namespace event = ipu_exchange::event;
  constexpr std::uint16_t tiles = 16;
  const Topology topology = Topology::c600_prefix(tiles);
  // The scheduler's own events; the fabric's debug events are left out.
  const auto schedule_with_events = [&](const std::vector<PendingTransfer>& transfers,
                                        std::vector<event::Recorder::Record>& records) {
    const SchedulingProblem problem(transfers, tiles);
    const auto configuration = *receive_configuration(transfers, tiles);
    event::Recorder recorder;
    const event::ScopedConsumer consumer(recorder);
    auto schedule = materialize_greedy_schedule(topology, problem, configuration.incoming_bases,
                                                configuration.receiver_counts);
    for (auto& r : recorder.records)
      if (r.target.starts_with("ipu_codegen")) records.push_back(std::move(r));
    return schedule;
  };

  // Placed without validating each offset, the paired send lands where the
  // encoder cannot align its SENDPICP pair.
  const std::vector<PendingTransfer> transfers = {
      pending(0, 0x8000, {{4, 0x40740}}, 56),
      pending(10, 0x90000, {{4, 0xA0000}, {5, 0xA0000}}, 234, ExchangeItemWidth::Paired64)};
  const auto deferred = greedy(transfers, tiles);
  ASSERT_TRUE(deferred);
  const auto trial = deferred->builder.finish();
  ASSERT_FALSE(trial);
  ASSERT_TRUE(trial.error().is_schedule(ipu_exchange::ScheduleRule::SendpicpInstructionAlignment));

  std::vector<event::Recorder::Record> records;
  const auto schedule = schedule_with_events(transfers, records);
  ASSERT_TRUE(schedule) << schedule.error().debug();
  EXPECT_TRUE(schedule->builder.finish());
  EXPECT_EQ(schedule->horizon, schedule->builder.event_cycles());
  ASSERT_EQ(records.size(), 2u);
  const auto& before = records[0];
  const auto& after = records[1];
  for (const auto* r : {&before, &after}) {
    EXPECT_EQ(r->level, event::Level::Info);
    EXPECT_EQ(r->target, "ipu_codegen::exchange");
    ASSERT_NE(r->field("transfers"), nullptr);
    EXPECT_EQ(*r->field("transfers"), "2");
  }
  EXPECT_EQ(before.message, "retrying exchange schedule with incremental instruction-alignment validation");
  EXPECT_EQ(before.fields.size(), 1u);
  EXPECT_EQ(after.message, "finished incremental instruction-alignment validation");
  EXPECT_NE(after.field("elapsed_ms"), nullptr);
  ASSERT_NE(after.field("success"), nullptr);
  EXPECT_EQ(*after.field("success"), "true");

  // Without the failure nothing is retried or announced.
  std::vector<event::Recorder::Record> quiet;
  ASSERT_TRUE(schedule_with_events({pending(0, 0x8000, {{4, 0x40740}}, 56)}, quiet));
  EXPECT_TRUE(quiet.empty());
}

// The validated run started beside the first one gives what the sequential
// retry gives: when the trial fails (its result is taken) and when it
// passes (it is stopped and dropped). Only a wait for a run beside lends
// the caller's time to its own work, once.
TEST(GreedyScheduler, ValidatedRunAheadGivesTheSequentialSchedule) {
  constexpr std::uint16_t tiles = 16;
  const Topology topology = Topology::c600_prefix(tiles);
  for (const auto& [transfers, trial_fails] :
       {std::pair{std::vector<PendingTransfer>{pending(0, 0x8000, {{4, 0x40740}}, 56),
                                               pending(10, 0x90000, {{4, 0xA0000}, {5, 0xA0000}}, 234,
                                                       ExchangeItemWidth::Paired64)},
                  true},
        std::pair{std::vector<PendingTransfer>{pending(0, 0x8000, {{4, 0x40740}}, 56),
                                               pending(3, 0x1000, {{9, 0x2000}}, 300)},
                  false}}) {
    const SchedulingProblem problem(transfers, tiles);
    const auto configuration = *receive_configuration(transfers, tiles);
    int waits = 0;
    const auto run = [&](unsigned spare) {
      WorkerPool workers(spare);
      ExecutionContext context{.workers = &workers};
      context.tuning.run_ahead_destinations = 0;
      return materialize_greedy_schedule(context, topology, problem, configuration.incoming_bases,
                                         configuration.receiver_counts, [&] { ++waits; });
    };
    const auto sequential = run(0);
    EXPECT_EQ(waits, 0);
    const auto ahead = run(1);
    EXPECT_LE(waits, trial_fails ? 1 : 0);
    ASSERT_TRUE(sequential) << sequential.error().debug();
    ASSERT_TRUE(ahead) << ahead.error().debug();
    EXPECT_EQ(ahead->order, sequential->order);
    EXPECT_EQ(ahead->placements, sequential->placements);
    EXPECT_EQ(ahead->horizon, sequential->horizon);
  }
}

// A phase of point-to-point, multicast and paired transfers over 160 tiles,
// with read-after-write chains between them.
std::vector<PendingTransfer> mixed_phase() {
  constexpr std::uint16_t n = 160;
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t t = 0; t < n; ++t) {
    const auto tile = [&](int k) { return static_cast<std::uint16_t>((t + k) % n); };
    const std::uint32_t words = 1 + (t * 37) % 300;
    // Each tile receives from t - 5 at 0x20000 and forwards part of it on.
    transfers.push_back(pending(t, 0x1000 * (t % 4), {{tile(5), 0x20000}}, words));
    transfers.push_back(pending(t, 0x20000, {{tile(11), 0x40000 + 0x400 * (t % 3)}}, 1 + t % 50));
    if (t % 3 == 0)
      transfers.push_back(pending(t, 0x8000, {{tile(17), 0x60000}, {tile(29), 0x60000}, {tile(41), 0x64000}}, 64 + t));
    if (t % 8 == 0) {
      // To the pairs of t + 20 and t + 50.
      const auto pair = [&](int k) { return static_cast<std::uint16_t>(tile(k) & ~1u); };
      transfers.push_back(pending(t, 0x90000,
                                  {{pair(20), 0xA0000}, {static_cast<std::uint16_t>(pair(20) + 1), 0xA0000},
                                   {pair(50), 0xA0000}, {static_cast<std::uint16_t>(pair(50) + 1), 0xA0000}},
                                  256, ExchangeItemWidth::Paired64));
    }
  }
  // A fan-in to tile 0: every placement leaves the other heads of this
  // fan-in stale, so pops meet long runs of stale heads in a queue of well
  // over 128 entries and rebuild it.
  for (std::uint16_t t = 1; t < 150; ++t) transfers.push_back(pending(t, 0x3000, {{0, 0xB0000 + 0x40u * t}}, 8));
  return transfers;
}

// The union of half-open intervals, merged where they touch.
std::vector<std::pair<std::uint32_t, std::uint32_t>> merged(std::vector<std::pair<std::uint32_t, std::uint32_t>> v) {
  std::sort(v.begin(), v.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& [a, b] : v) {
    if (!out.empty() && a <= out.back().second)
      out.back().second = std::max(out.back().second, b);
    else
      out.emplace_back(a, b);
  }
  return out;
}

TEST(GreedyScheduler, MixedPhaseFinishesIntoProgramsThatDecodeAndValidate) {
  constexpr std::uint16_t tiles = 160;
  const std::vector<PendingTransfer> transfers = mixed_phase();
  const SchedulingProblem problem(transfers, tiles);
  const auto configuration = *receive_configuration(transfers, tiles);
  const Topology topology = Topology::c600_prefix(tiles);
  const auto run = [&] {
    return materialize_greedy_schedule(topology, problem, configuration.incoming_bases,
                                       configuration.receiver_counts);
  };
  const auto schedule = run();
  ASSERT_TRUE(schedule) << schedule.error().debug();
  const MaterializedSchedule& s = *schedule;

  // Every transfer placed once, after all of its predecessors completed.
  Order sorted = s.order;
  std::sort(sorted.begin(), sorted.end());
  Order all(transfers.size());
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  ASSERT_EQ(sorted, all);
  std::map<std::uint32_t, std::uint32_t> send_start;
  for (const auto& list : s.activities)
    for (const ExchangeActivity& a : list)
      if (a.kind == ExchangeActivityKind::Send) send_start[a.transfer] = a.start;
  for (std::uint32_t j = 0; j < transfers.size(); ++j)
    for (std::uint32_t i : problem.predecessors[j]) EXPECT_GE(send_start[j], s.placements[i]->end) << i << " -> " << j;
  ASSERT_FALSE(problem.successors[0].empty());

  const auto programs = s.builder.finish();
  ASSERT_TRUE(programs) << programs.error().display();
  EXPECT_EQ(programs->event_cycles, s.horizon);
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    SCOPED_TRACE(tile);
    ASSERT_TRUE(programs->programs[tile]);
    const std::vector<std::uint32_t>& words = *programs->programs[tile];
    const auto decoded = ipu_exchange::diagnostic::diagnose_plan_program(words, std::nullopt);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->cycles, programs->horizons[tile]);
    EXPECT_TRUE(ipu_exchange::diagnostic::validate_tile_program(tile, s.builder.tiles()[tile], words));

    // The decoded sends are exactly the tile's Send activities. A send word
    // with send control 0 only times receive controls and moves nothing.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> decoded_sends, sends, receives;
    for (const auto& instruction : decoded->instructions)
      if (const auto* send = instruction.operation.get_if<ipu_exchange::diagnostic::op::Send>();
          send && send->send_control != 0)
        decoded_sends.emplace_back(instruction.start_cycle, instruction.end_cycle);
    for (const ExchangeActivity& a : s.activities[tile]) {
      if (a.kind == ExchangeActivityKind::Send) sends.emplace_back(a.start, a.end);
      if (a.kind == ExchangeActivityKind::Receive) receives.emplace_back(a.start, a.end);
    }
    EXPECT_EQ(merged(decoded_sends), merged(sends));
    // Receive streams never overlap on a tile.
    std::sort(receives.begin(), receives.end());
    for (std::size_t k = 1; k < receives.size(); ++k) EXPECT_LE(receives[k - 1].second, receives[k].first);

    // No send reads an element that a receive writes at the same time.
    for (const ExchangeActivity& send : s.activities[tile]) {
      if (send.kind != ExchangeActivityKind::Send) continue;
      const auto& source = transfers[send.transfer].source_elements;
      for (const ExchangeActivity& receive : s.activities[tile]) {
        if (receive.kind != ExchangeActivityKind::Receive || receive.transfer == send.transfer) continue;
        if (!(send.start < receive.memory_end && receive.start < send.memory_end)) continue;
        for (const ExchangeMemoryElement& e : span_memory_elements(receive.address, receive.words))
          EXPECT_FALSE(std::binary_search(source.begin(), source.end(), e))
              << "transfers " << send.transfer << " and " << receive.transfer;
      }
    }
  }

  // The same input gives the same schedule.
  const auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->order, s.order);
  EXPECT_EQ(again->placements, s.placements);
  EXPECT_EQ(again->activities, s.activities);
  EXPECT_EQ(again->horizon, s.horizon);
}

}  // namespace
}  // namespace ipu_codegen::exchange
