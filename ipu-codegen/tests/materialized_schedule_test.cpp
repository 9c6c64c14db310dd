// Placing one transfer at a time: the critical tile behind each placement,
// the payload and loopback guards, the three exchange shapes with their
// address patches, the memory-hazard delay, the bookkeeping of a placement
// and the materialization of a given order.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "exchange/materialize/materialize_order.hpp"
#include "exchange/materialize/materialized_schedule.hpp"
#include "exchange/materialize/receive_address_patch.hpp"
#include "exchange/model/receive_configuration.hpp"
#include "lib/fabric/receive_event.hpp"

namespace ipu_codegen::exchange {
namespace {

using ipu_exchange::ExchangeError;
using ipu_exchange::Topology;
using Destinations = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

constexpr std::uint16_t kTiles = 32;

PendingTransfer pending(std::uint16_t source, std::vector<std::uint32_t> sources, Destinations destinations,
                        std::uint32_t words, ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer p;
  p.source = source;
  p.source_addresses = std::move(sources);
  p.destinations = std::move(destinations);
  p.words = words;
  p.width = width;
  // C600 numbering: logical tiles 2k and 2k + 1 form a pair.
  if (width == ExchangeItemWidth::Paired64) p.paired = static_cast<std::uint16_t>(source ^ 1);
  p.refresh_source_elements();
  return p;
}

// One phase being materialized step by step.
struct Phase {
  explicit Phase(std::vector<PendingTransfer> transfers)
      : pending(std::move(transfers)),
        table(pending, kTiles),
        configuration(*receive_configuration(pending, kTiles)),
        schedule(kTiles, pending),
        last_placed(kTiles) {}

  LoweringResult<std::uint32_t> append(std::size_t i, std::uint32_t bound = 0) {
    return schedule.append(topology, table, configuration.incoming_bases, configuration.receiver_counts, i, bound,
                           false, last_placed);
  }

  Topology topology = Topology::c600_prefix(kTiles);
  std::vector<PendingTransfer> pending;
  TransferTable table;
  ReceiveConfiguration configuration;
  MaterializedSchedule schedule;
  LastPlaced last_placed;
};

const ExchangeActivity& only_activity(const MaterializedSchedule& schedule, std::uint16_t tile) {
  EXPECT_EQ(schedule.activities[tile].size(), 1u) << "tile " << tile;
  return schedule.activities[tile].front();
}

TEST(MaterializedSchedule, WorkBudgetIsQuadraticInPerTileCountsWithAFloor) {
  // Small phases get the floor of 2^29.
  const std::vector<PendingTransfer> small = {pending(0, {0x100}, {{1, 0x2000}}, 16)};
  EXPECT_EQ(materialization_work_budget(kTiles, small), std::uint64_t{1} << 29);
  EXPECT_EQ(materialization_work_budget(kTiles, {}), std::uint64_t{1} << 29);

  // 12000 transfers from tile 0 to tile 1: tile 0 has s = 12000, tile 1 has
  // r = 12000, giving 4 * (12000 * 12001 + 12000 * 36001).
  const std::vector<PendingTransfer> heavy(12000, pending(0, {0x100}, {{1, 0x2000}}, 16));
  const std::uint64_t expected = 4 * (12000ull * 12001 + 12000ull * 36001);
  EXPECT_EQ(materialization_work_budget(kTiles, heavy), expected);
  // A paired partner is not counted.
  const std::vector<PendingTransfer> paired(12000, pending(0, {0x100}, {{2, 0x2000}, {3, 0x2000}}, 128,
                                                           ExchangeItemWidth::Paired64));
  EXPECT_EQ(materialization_work_budget(kTiles, paired),
            4 * (12000ull * 12001 + 2 * 12000ull * 36001));

  // That the builder holds exactly this budget is the point, read through
  // validation_budget(), which only tests use.
  const MaterializedSchedule schedule(kTiles, heavy);
  ASSERT_NE(schedule.builder.validation_budget(), nullptr);
  EXPECT_EQ(schedule.builder.validation_budget()->load(), expected);
  EXPECT_EQ(schedule.placements.size(), heavy.size());
  EXPECT_EQ(schedule.tile_ready.size(), kTiles);
  EXPECT_EQ(schedule.horizon, 0u);
}

TEST(MaterializedSchedule, PredecessorComesFromTheCriticalSideOfTheCriticalTile) {
  // Transfer 0 goes from tile 8 (pair partner 9) to tiles 10 and 4, listed in
  // that order, and to their partners 11 and 5 in the paired variant. The
  // earlier transfers are faked through the ready cycles and the
  // last-placed entries: the transmit side of tile t names transfer 100 + t,
  // its receive side 200 + t.
  struct Case {
    const char* name;
    std::uint32_t source_free, partner_free, first_free, second_free, bound;
    bool paired;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"latest tile is the source", 30, 0, 10, 20, 0, false, 108},
      {"latest tile is a destination", 10, 0, 30, 20, 0, false, 210},
      {"bound beyond every tile makes the source critical", 10, 0, 30, 20, 50, false, 108},
      {"bound equal to the latest cycle keeps the destination", 10, 0, 30, 20, 30, false, 210},
      {"equal destinations: the lower tile, though listed second", 10, 0, 30, 30, 0, false, 204},
      {"source ties a higher destination: the source", 30, 0, 30, 10, 0, false, 108},
      {"source ties a lower destination: the destination", 30, 0, 10, 30, 0, false, 204},
      {"partner latest: its transmit side", 10, 40, 30, 20, 0, true, 109},
      {"partner ties the source: the lower tile", 40, 40, 30, 20, 0, true, 108},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto width = c.paired ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32;
    const Destinations destinations = c.paired ? Destinations{{10, 0x2000}, {11, 0x2000}, {4, 0x2000}, {5, 0x2000}}
                                               : Destinations{{10, 0x2000}, {4, 0x2000}};
    Phase phase({pending(8, {0x100}, destinations, 128, width)});
    auto& ready = phase.schedule.tile_ready;
    ready[8].send_free = c.source_free;
    ready[9].send_free = c.partner_free;
    ready[10].receive_free = c.first_free;
    ready[4].receive_free = c.second_free;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) phase.last_placed[tile] = {100u + tile, 200u + tile};
    ASSERT_TRUE(phase.append(0, c.bound));
    ASSERT_TRUE(phase.schedule.placements[0]);
    EXPECT_EQ(phase.schedule.placements[0]->predecessor, c.expected);
  }
}

TEST(MaterializedSchedule, PayloadAndLoopbackGuards) {
  const std::string loopback = "multicast loopback requires separate source and destination memory elements";
  struct Case {
    const char* name;
    PendingTransfer transfer;
    std::optional<ExchangeLoweringError::Kind> error;
  };
  PendingTransfer no_elements = pending(0, {0x100}, {{1, 0x2000}}, 16);
  no_elements.source_elements.clear();
  const Case cases[] = {
      {"zero words", pending(0, {0x100}, {{1, 0x2000}}, 0), ExchangeLoweringError::Kind::UnalignedPayload},
      {"no source elements", no_elements, ExchangeLoweringError::Kind::UnalignedPayload},
      {"odd paired payload", pending(0, {0x100}, {{4, 0x2000}, {5, 0x2000}}, 129, ExchangeItemWidth::Paired64),
       ExchangeLoweringError::Kind::UnalignedPayload},
      {"point-to-point loopback", pending(0, {0x100}, {{0, 0x8000}}, 16), ExchangeLoweringError::Kind::Invariant},
      {"paired loopback", pending(0, {0x100}, {{0, 0x8000}, {1, 0x8000}}, 128, ExchangeItemWidth::Paired64),
       ExchangeLoweringError::Kind::Invariant},
      // The loopback check comes before the odd-payload check.
      {"odd paired loopback", pending(0, {0x100}, {{0, 0x8000}, {1, 0x8000}}, 129, ExchangeItemWidth::Paired64),
       ExchangeLoweringError::Kind::Invariant},
      {"multicast loopback into a source element", pending(0, {0x100}, {{1, 0x2000}, {0, 0x3000}}, 16),
       ExchangeLoweringError::Kind::Invariant},
      {"multicast loopback into a later iteration's element", pending(0, {0x100, 0x8000}, {{1, 0x2000}, {0, 0x9000}}, 16),
       ExchangeLoweringError::Kind::Invariant},
      {"multicast loopback into another element", pending(0, {0x100}, {{1, 0x2000}, {0, 0x4000}}, 16), std::nullopt},
      {"multicast loopback listed first", pending(0, {0x100}, {{0, 0x4000}, {1, 0x2000}}, 16), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Phase phase({c.transfer});
    const auto placed = phase.append(0);
    if (!c.error) {
      ASSERT_TRUE(placed) << placed.error().debug();
      // The source tile both sends and receives.
      ASSERT_EQ(phase.schedule.activities[0].size(), 2u);
      EXPECT_EQ(phase.schedule.activities[0][0].kind, ExchangeActivityKind::Send);
      EXPECT_EQ(phase.schedule.activities[0][1].kind, ExchangeActivityKind::Receive);
      continue;
    }
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().kind(), *c.error);
    if (*c.error == ExchangeLoweringError::Kind::Invariant) {
      EXPECT_EQ(placed.error().text(), loopback);
    }
  }
}

// The placed sender row of tile `source` and the PIC pointer value of the
// first Pointer event of tile `receiver`.
std::pair<ipu_exchange::Row, std::optional<std::uint32_t>> placed_rows(const MaterializedSchedule& schedule,
                                                                       std::uint16_t source,
                                                                       std::uint16_t receiver) {
  const auto& tiles = schedule.builder.tiles();
  EXPECT_EQ(tiles[source].senders().size(), 1u);
  std::optional<std::uint32_t> pointer;
  for (const ipu_exchange::ReceiveEvent& e : tiles[receiver].receive_events())
    if (e.kind == ipu_exchange::ReceiveEventKind::Pointer || e.kind == ipu_exchange::ReceiveEventKind::PairedPointer) {
      pointer = e.word & 0x7FFFF;
      break;
    }
  return {tiles[source].senders().front().row, pointer};
}

TEST(MaterializedSchedule, ExchangeShapeFollowsTheReceiveConfiguration) {
  const Topology topology = Topology::c600_prefix(kTiles);
  auto p2p = topology.point_to_point(0, 9, 16);
  auto multicast = topology.multicast(0, std::vector<std::uint16_t>{9}, 16, 0);
  ASSERT_TRUE(p2p && multicast);
  ASSERT_TRUE(ipu_exchange::patch_sender_address(p2p->sender, 0x100));
  ASSERT_TRUE(ipu_exchange::patch_sender_address(multicast->sender, 0x100));
  ASSERT_NE(p2p->sender, multicast->sender);

  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    bool point_to_point;
    std::optional<std::uint32_t> base_override = std::nullopt;
  };
  const Case cases[] = {
      {"the tile's only receive", {pending(0, {0x100}, {{9, 0x2000}}, 16)}, true},
      // Tile 9 receives twice in the phase: its incoming base stays 0.
      {"a tile with two receives",
       {pending(0, {0x100}, {{9, 0x2000}}, 16), pending(4, {0x100}, {{9, 0x6000}}, 16)},
       false},
      // The receive configuration is read as given, not recomputed.
      {"a base that differs from the address", {pending(0, {0x100}, {{9, 0x2000}}, 16)}, false, 0x2004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Phase phase(c.transfers);
    if (c.base_override) phase.configuration.incoming_bases[9] = *c.base_override;
    ASSERT_TRUE(phase.append(0));
    const auto [sender, pointer] = placed_rows(phase.schedule, 0, 9);
    EXPECT_EQ(sender, c.point_to_point ? p2p->sender : multicast->sender);
    // A point-to-point receive needs no pointer patch; a multicast receive
    // points at the buffer in words.
    EXPECT_EQ(pointer, c.point_to_point ? 0u : 0x2000u / 4);
  }
}

TEST(MaterializedSchedule, PairedTransferLendsThePartnersTransmitPath) {
  // Tile 2 and its partner 3 send 128 words (64 items) to the pairs (6, 7).
  Phase phase({pending(2, {0x100}, {{6, 0x2000}, {7, 0x2000}}, 128, ExchangeItemWidth::Paired64)});
  const auto done = phase.append(0);
  ASSERT_TRUE(done) << done.error().debug();

  const ExchangeActivity& send = only_activity(phase.schedule, 2);
  const ExchangeActivity& busy = only_activity(phase.schedule, 3);
  EXPECT_EQ(send.kind, ExchangeActivityKind::Send);
  EXPECT_EQ(busy.kind, ExchangeActivityKind::PartnerBusy);
  EXPECT_EQ(busy.start, send.start);
  EXPECT_EQ(busy.end, send.memory_end);
  EXPECT_EQ(busy.memory_end, send.memory_end);
  EXPECT_EQ(busy.address, 0x100u);
  EXPECT_EQ(busy.width, ExchangeItemWidth::Paired64);
  EXPECT_EQ(send.end - send.start, 64u);

  // The partner may start nothing before the lent send ends.
  EXPECT_EQ(phase.schedule.tile_ready[3].send_free, send.memory_end);
  EXPECT_EQ(phase.schedule.tile_ready[2].send_free, send.end);
  EXPECT_EQ(phase.schedule.builder.tiles()[3].busy_until(), send.memory_end);
  EXPECT_EQ(phase.last_placed[3].transmit, 0u);
  EXPECT_EQ(phase.last_placed[2].transmit, 0u);
  EXPECT_EQ(phase.last_placed[6].receive, 0u);
  EXPECT_FALSE(phase.last_placed[3].receive);

  // Both receivers of the pair point at the buffer.
  for (std::uint16_t tile : {6, 7}) {
    const auto [sender, pointer] = placed_rows(phase.schedule, 2, tile);
    EXPECT_EQ(pointer, 0x2000u / 4) << "tile " << tile;
  }
}

TEST(MaterializedSchedule, ReceiveAddressMustBeEncodable) {
  struct Case {
    std::uint32_t address;
    bool accepted;
  };
  for (const Case& c : {Case{0x2002, false}, Case{0x100000, false}, Case{0xFFFFC, true}}) {
    SCOPED_TRACE(c.address);
    Phase phase({pending(0, {0x100}, {{1, 0x4000}, {4, c.address}}, 16)});
    const auto placed = phase.append(0);
    if (c.accepted) {
      EXPECT_TRUE(placed);
      continue;
    }
    ASSERT_FALSE(placed);
    ASSERT_NE(placed.error().exchange(), nullptr);
    EXPECT_EQ(*placed.error().exchange(), ExchangeError::address(c.address));
  }
}

TEST(ReceiveAddressPatch, PatchesTheFirstOrdinaryPointer) {
  using ipu_exchange::Row;
  struct Case {
    const char* name;
    Row row;
    Row expected;
  };
  const std::uint32_t pointer = 0x2000 / 4;
  const Case cases[] = {
      // The delay field and opcode stay; the value becomes the word address.
      {"pointer after a source control",
       {0x41800003, 0x641c0000, 0x60000000 + (50u << 19) + 7, 0x43a00000},
       {0x41800003, 0x641c0000, 0x60000000 + (50u << 19) + pointer, 0x43a00000}},
      {"paired-format control is skipped",
       {0x41800003, 0x60000000 + (3u << 19) + 0x40001, 0x60000000 + (1u << 19), 0x43a00000},
       {0x41800003, 0x60000000 + (3u << 19) + 0x40001, 0x60000000 + (1u << 19) + pointer, 0x43a00000}},
      {"only the first pointer",
       {0x41800003, 0x60000000, 0x60000000, 0x43a00000},
       {0x41800003, 0x60000000 + pointer, 0x60000000, 0x43a00000}},
      // A SENDPICP whose PIC half is a format control is skipped with its
      // payload; one that sets a pointer takes the address in its payload.
      {"SENDPICP pointer",
       {0x41800003, 0xF0000000, (5u << 18) + 3, 0x43a00000},
       {0x41800003, 0xF0000000, (5u << 18) + pointer, 0x43a00000}},
      {"SENDPICP format control skipped with its payload",
       {0x41800003, 0xF8000000, 0x60000000, 0x60000000, 0x43a00000},
       {0x41800003, 0xF8000000, 0x60000000, 0x60000000 + pointer, 0x43a00000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row = c.row;
    ASSERT_TRUE(patch_receive_address(row, 0x2000));
    EXPECT_EQ(row, c.expected);
  }

  Row unpatched{0x41800003, 0x641c0000, 0x43a00000};
  EXPECT_EQ(patch_receive_address(unpatched, 0x2000).error(), ExchangeError::address(0x2000));
  Row truncated{0x41800003, 0, 0, 0, 0, 0, 0, 0, 0xF0000000};
  EXPECT_EQ(patch_receive_address(truncated, 0x2000).error(),
            ExchangeError::schedule(ipu_exchange::ScheduleRule::TruncatedSendpicpPayload));
  Row pointer_row{0x41800003, 0x60000000, 0x43a00000};
  EXPECT_EQ(patch_receive_address(pointer_row, 0x2001).error(), ExchangeError::address(0x2001));
  EXPECT_EQ(patch_receive_address(pointer_row, 0x100000).error(), ExchangeError::address(0x100000));
  EXPECT_EQ(pointer_row, (Row{0x41800003, 0x60000000, 0x43a00000}));
}

TEST(MaterializedSchedule, ReceiveWaitsForAPlacedSendOfTheSameElement) {
  // Transfer 0: tile 5 sends a long payload from element 2 (0x8000) to tile
  // 6. Transfer 1: tile 7 sends to tile 5; its buffer is in element 2 too,
  // or in element 4 for the control case. The hazard graph orders neither.
  struct Case {
    const char* name;
    std::uint32_t buffer;
    bool delayed;
  };
  for (const Case& c : {Case{"same element", 0x8100, true}, Case{"other element", 0x10000, false}}) {
    SCOPED_TRACE(c.name);
    Phase phase({pending(5, {0x8000}, {{6, 0x2000}, {8, 0x2000}}, 400),
                 pending(7, {0x100}, {{5, c.buffer}, {9, 0x3000}}, 16)});
    ASSERT_TRUE(phase.append(0));
    ASSERT_TRUE(phase.append(1));
    ASSERT_EQ(phase.schedule.activities[5].size(), 2u);
    const ExchangeActivity& send = phase.schedule.activities[5][0];
    const ExchangeActivity& receive = phase.schedule.activities[5][1];
    ASSERT_EQ(receive.kind, ExchangeActivityKind::Receive);
    if (c.delayed) {
      // Moved by exactly the overlap: the receive starts where the send's
      // memory access ends.
      EXPECT_EQ(receive.start, send.memory_end);
    } else {
      EXPECT_LT(receive.start, send.memory_end);
    }
  }
}

TEST(MaterializedSchedule, PlacementRecordsActivitiesMemoryAndReadyCycles) {
  // A payload this short from tile 26 leaves a Delay after the send: the
  // sender row ends 1 cycle after the payload.
  Phase phase({pending(26, {0x100, 0x8000}, {{0, 0x2000}, {1, 0xA0000}}, 2)});
  const auto done = phase.append(0, 7);
  ASSERT_TRUE(done) << done.error().debug();
  const MaterializedSchedule& s = phase.schedule;

  const ExchangeActivity& send = only_activity(s, 26);
  const ExchangeActivity& first = only_activity(s, 0);
  const ExchangeActivity& second = only_activity(s, 1);
  EXPECT_EQ(send, (ExchangeActivity{0, send.start, send.start + 2, send.memory_end, 0x100, 2, 2,
                                    ExchangeActivityKind::Send, ExchangeItemWidth::Word32}));
  EXPECT_GE(send.start, 7u);
  // The send's memory access lasts until the sender row ends.
  EXPECT_EQ(send.memory_end, send.end + 1);
  for (const auto* r : {&first, &second}) {
    EXPECT_EQ(r->kind, ExchangeActivityKind::Receive);
    EXPECT_EQ(r->end - r->start, 2u);
    EXPECT_GE(r->memory_end, r->end);
    EXPECT_EQ(r->destination_count, 2);
  }
  EXPECT_EQ(first.address, 0x2000u);
  EXPECT_EQ(second.address, 0xA0000u);
  EXPECT_EQ(*done, std::max({send.end, first.end, second.end}));

  // Memory: the source elements of both iterations, each receive's span.
  ASSERT_EQ(s.tile_memory[26].sends.size(), 1u);
  EXPECT_EQ(s.tile_memory[26].sends[0],
            (MemoryAccess{{{false, 0}, {false, 2}}, send.start, send.memory_end}));
  EXPECT_EQ(s.tile_memory[0].receives, (std::pmr::vector<MemoryAccess>{{{{false, 0}}, first.start, first.memory_end}}));
  EXPECT_EQ(s.tile_memory[1].receives,
            (std::pmr::vector<MemoryAccess>{{{{true, 4}}, second.start, second.memory_end}}));
  EXPECT_TRUE(s.tile_memory[26].receives.empty());

  EXPECT_EQ(s.tile_ready[26], (TileReady{send.end, 0}));
  EXPECT_EQ(s.tile_ready[0], (TileReady{0, first.end}));
  EXPECT_EQ(s.tile_ready[1], (TileReady{0, second.end}));
  EXPECT_EQ(s.order, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(s.placements[0], (Placement{std::nullopt, *done}));
  EXPECT_EQ(s.horizon, 0u);
}

TEST(MaterializeScheduleOrder, RejectsOrdersThatAreNotTopologicalPermutations) {
  // Transfer 1 reads what transfer 0 writes on tile 1.
  const std::vector<PendingTransfer> transfers = {pending(0, {0x100}, {{1, 0x2000}}, 16),
                                                  pending(1, {0x2000}, {{2, 0x100}}, 16),
                                                  pending(3, {0x100}, {{4, 0x100}}, 16)};
  const SchedulingProblem problem(transfers, kTiles);
  ASSERT_TRUE(std::ranges::equal(problem.predecessors[1], std::vector<std::uint32_t>{0}));
  const auto configuration = *receive_configuration(transfers, kTiles);
  const Topology topology = Topology::c600_prefix(kTiles);
  const auto materialize = [&](std::vector<std::uint32_t> order) {
    return materialize_schedule_order(topology, problem, configuration.incoming_bases, configuration.receiver_counts,
                                      order, false);
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> order;
    ExchangeLoweringError::Kind kind;
  };
  const Case cases[] = {
      {"too short", {0, 1}, ExchangeLoweringError::Kind::Overflow},
      {"too long", {0, 1, 2, 2}, ExchangeLoweringError::Kind::Overflow},
      {"successor first", {1, 0, 2}, ExchangeLoweringError::Kind::Invariant},
      {"repeated", {0, 0, 2}, ExchangeLoweringError::Kind::Invariant},
      {"out of range", {0, 1, 3}, ExchangeLoweringError::Kind::Invariant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = materialize(c.order);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    if (c.kind == ExchangeLoweringError::Kind::Invariant) {
      EXPECT_EQ(result.error().text(), "exchange order is not a topological permutation");
    }
  }

  for (const std::vector<std::uint32_t>& order : {std::vector<std::uint32_t>{2, 0, 1}, {0, 2, 1}}) {
    const auto result = materialize(order);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->order, order);
    EXPECT_EQ(result->horizon, result->builder.event_cycles());
    EXPECT_GT(result->horizon, 0u);
    // The successor starts no earlier than its predecessor completes.
    EXPECT_GE(result->activities[1].back().start, result->placements[0]->end);
  }
}

// Two materializations of one order agree in every figure the search reads.
void expect_same_schedule(const MaterializedSchedule& a, const MaterializedSchedule& b) {
  EXPECT_EQ(a.horizon, b.horizon);
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.placements, b.placements);
  EXPECT_EQ(a.activities, b.activities);
}

// A chain of two transfers (the second sends what the first received) and
// two transfers on their own.
std::vector<PendingTransfer> chain_and_two_singles() {
  return {pending(0, {0x100}, {{1, 0x2000}}, 16), pending(1, {0x2000}, {{2, 0x100}}, 16),
          pending(3, {0x100}, {{4, 0x100}}, 64), pending(0, {0x400}, {{4, 0x800}}, 8)};
}

// A proposal is kept exactly when it finishes below the horizon to beat, and
// is then the schedule a full materialization gives; stopping early never
// drops a shorter one.
TEST(MaterializeScheduleOrder, BelowAHorizonKeepsOnlyShorterSchedules) {
  // Also a tile that receives one transfer after another: there a proposal
  // is given up once the items still to arrive cannot fit below the horizon.
  std::vector<PendingTransfer> transfers = chain_and_two_singles();
  for (const auto& [source, words] : {std::pair<std::uint16_t, std::uint32_t>{2, 40}, {5, 8}, {6, 24}, {1, 64}}) {
    const auto address = 0x4000 + 0x400 * static_cast<std::uint32_t>(transfers.size());
    transfers.push_back(pending(source, {0x1000}, {{4, address}}, words));
  }
  const SchedulingProblem problem(transfers, kTiles);
  const auto configuration = *receive_configuration(transfers, kTiles);
  const Topology topology = Topology::c600_prefix(kTiles);
  for (const std::vector<std::uint32_t>& order :
       {std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}, {2, 3, 0, 1, 7, 6, 5, 4}, {7, 3, 0, 2, 5, 1, 4, 6}}) {
    const auto full = materialize_schedule_order(topology, problem, configuration.incoming_bases,
                                                 configuration.receiver_counts, order, false);
    ASSERT_TRUE(full) << full.error().debug();
    const auto below = [&](std::uint32_t horizon) {
      return materialize_order_below(topology, problem, configuration.incoming_bases, configuration.receiver_counts,
                                     order, horizon);
    };
    EXPECT_FALSE(below(full->horizon));
    EXPECT_FALSE(below(1));
    const auto kept = below(full->horizon + 1);
    ASSERT_TRUE(kept);
    expect_same_schedule(*kept, *full);
  }
  // An order that cannot be materialized is never kept.
  EXPECT_FALSE(materialize_order_below(topology, problem, configuration.incoming_bases,
                                       configuration.receiver_counts,
                                       std::vector<std::uint32_t>{1, 0, 2, 3, 4, 5, 6, 7},
                                       std::numeric_limits<std::uint32_t>::max()));
}

// An order that arrives through a stream while it is written gives the
// schedule the whole order gives; one that ends short, repeats a transfer
// or cannot beat the horizon gives nothing and abandons the stream, and a
// withdrawn one gives nothing.
TEST(MaterializeScheduleOrder, StreamedOrderGivesTheScheduleOfTheWholeOrder) {
  const std::vector<PendingTransfer> transfers = chain_and_two_singles();
  const SchedulingProblem problem(transfers, kTiles);
  const auto configuration = *receive_configuration(transfers, kTiles);
  const Topology topology = Topology::c600_prefix(kTiles);
  const std::vector<std::uint32_t> order = {2, 3, 0, 1};
  const auto whole = materialize_order_below_untried(topology, problem, configuration.incoming_bases,
                                                     configuration.receiver_counts, order,
                                                     std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(whole);
  const auto streamed = [&](const std::vector<std::uint32_t>& written, std::uint32_t horizon, bool& abandoned,
                            bool withdraw = false) {
    OrderStream stream(transfers.size());
    std::jthread writer([&] {
      for (const std::uint32_t t : written) stream.push(t);
      if (withdraw)
        stream.withdraw();
      else
        stream.close();
    });
    auto result = materialize_stream_below_untried(topology, problem, configuration.incoming_bases,
                                                   configuration.receiver_counts, stream, horizon);
    writer.join();
    abandoned = stream.abandoned();
    return result;
  };

  bool abandoned = true;
  const auto kept = streamed(order, std::numeric_limits<std::uint32_t>::max(), abandoned);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(abandoned);
  expect_same_schedule(*kept, *whole);
  EXPECT_EQ(*kept->builder.finish(), *whole->builder.finish());

  const std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>> refused = {
      {{2, 3, 0}, std::numeric_limits<std::uint32_t>::max()},
      {{2, 3, 0, 0}, std::numeric_limits<std::uint32_t>::max()},
      {{2, 3, 1, 0}, std::numeric_limits<std::uint32_t>::max()},
      {order, whole->horizon},
  };
  for (const auto& [written, horizon] : refused) {
    EXPECT_FALSE(streamed(written, horizon, abandoned));
    EXPECT_TRUE(abandoned);
  }
  // A withdrawn order gives nothing, however far it was placed.
  EXPECT_FALSE(streamed(order, std::numeric_limits<std::uint32_t>::max(), abandoned, true));
}

// Rows a finished schedule hands on are the rows each placement would
// assemble: every order placed with them gives the schedule it gives without.
// Only a schedule with every transfer placed hands rows on.
TEST(MaterializeScheduleOrder, HandedOnRowsGiveTheSameSchedules) {
  const std::vector<PendingTransfer> transfers = {pending(0, {0x100}, {{1, 0x2000}}, 16),
                                                  pending(1, {0x2000}, {{2, 0x100}, {5, 0x300}}, 16),
                                                  pending(3, {0x100}, {{4, 0x100}}, 64),
                                                  pending(0, {0x400}, {{4, 0x800}, {6, 0x40}, {2, 0x900}}, 8)};
  const SchedulingProblem problem(transfers, kTiles);
  const auto configuration = *receive_configuration(transfers, kTiles);
  const Topology topology = Topology::c600_prefix(kTiles);
  const auto first = materialize_schedule_order(topology, problem, configuration.incoming_bases,
                                                configuration.receiver_counts, std::vector<std::uint32_t>{0, 1, 2, 3},
                                                false);
  ASSERT_TRUE(first) << first.error().debug();
  const std::shared_ptr<const AssembledRows> rows = first->assembled_rows();
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->known(), transfers.size());

  for (const std::vector<std::uint32_t>& order : {std::vector<std::uint32_t>{2, 3, 0, 1}, {3, 0, 2, 1}}) {
    const auto below = [&](std::shared_ptr<const AssembledRows> handed) {
      return materialize_order_below(topology, problem, configuration.incoming_bases, configuration.receiver_counts,
                                     order, std::numeric_limits<std::uint32_t>::max(), {}, std::move(handed));
    };
    const auto own = below(nullptr);
    const auto reused = below(rows);
    ASSERT_TRUE(own);
    ASSERT_TRUE(reused);
    expect_same_schedule(*reused, *own);
    EXPECT_EQ(*reused->builder.finish(), *own->builder.finish());
    EXPECT_EQ(reused->assembled_rows(), rows);
  }

  // Rows that lack transfers are assembled where missing and not handed on.
  const std::vector<std::uint32_t> order = {0, 1, 2, 3};
  const auto sparse = materialize_order_below(topology, problem, configuration.incoming_bases,
                                              configuration.receiver_counts, order,
                                              std::numeric_limits<std::uint32_t>::max(), {},
                                              std::make_shared<AssembledRows>(transfers.size()));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->placements, first->placements);
  EXPECT_EQ(sparse->activities, first->activities);
  EXPECT_EQ(sparse->assembled_rows(), nullptr);

  MaterializedSchedule partial(kTiles, problem.table);
  LastPlaced last_placed(kTiles);
  ASSERT_TRUE(partial.append(topology, problem.table, configuration.incoming_bases, configuration.receiver_counts, 2,
                             0, false, last_placed));
  EXPECT_EQ(partial.assembled_rows(), nullptr);
  // Rows of another phase's length are not taken.
  EXPECT_EQ(MaterializedSchedule(kTiles, problem.table, std::make_shared<AssembledRows>(1)).assembled_rows(),
            nullptr);
}

}  // namespace
}  // namespace ipu_codegen::exchange
