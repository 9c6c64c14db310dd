// The phase program builder: offset search, placement, the validation
// budget, finish, and a randomized search-then-append run over point-to-point,
// multicast and paired transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "diagnostic/plan_program.hpp"
#include "lib/fabric/exchange_rows.hpp"
#include "lib/fabric/instruction.hpp"
#include "lib/builder/phase_program_builder.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_exchange {
namespace {

using Tiles = std::vector<std::uint16_t>;

template <class T>
T take(ExchangeResult<T> result) {
  if (!result) throw std::runtime_error(fmt::format("unexpected error: {}", result.error()));
  return std::move(*result);
}

void take(ExchangeResult<void> result) {
  if (!result) throw std::runtime_error(fmt::format("unexpected error: {}", result.error()));
}

const Topology& c600() {
  static const Topology topology = Topology::c600_prefix(32);
  return topology;
}

// A point-to-point transfer in the shape the builder takes.
MulticastExchange point(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count,
                        std::uint32_t address = 0) {
  PointToPointExchange p = take(c600().point_to_point(sender, receiver, count));
  take(patch_sender_address(p.sender, address));
  return MulticastExchange{{take(finalize_point_receiver(p, c600().physical_unchecked(sender)))}, p.sender};
}

// The receive pointer of a multicast or paired receiver row, set to `address`.
void patch_receive_address(Row& row, std::uint32_t address) {
  for (std::uint32_t& w : row) {
    if (word::is_pic(w) && (w & word::kPicPairedFlag) == 0) {
      w = (w & 0x63f80000) | (address / 4);
      return;
    }
  }
  throw std::runtime_error("receiver row without pointer");
}

MulticastExchange multicast(std::uint16_t sender, const Tiles& receivers, std::uint32_t count) {
  MulticastExchange m = take(c600().multicast(sender, receivers, count, 0));
  take(patch_sender_address(m.sender, 0));
  return m;
}

MulticastExchange paired(std::uint16_t sender, const Tiles& receivers, std::uint32_t count) {
  MulticastExchange m = take(c600().paired_multicast(sender, receivers, count));
  take(patch_sender_address(m.sender, 0));
  return m;
}

// What a test can observe of a builder's tiles.
struct TileState {
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> events;
  std::uint32_t busy_until;
  std::uint32_t horizon;
  bool operator==(const TileState&) const = default;
};

std::vector<TileState> state_of(const PhaseProgramBuilder& builder) {
  std::vector<TileState> state;
  for (const TileProgramSchedule& t : builder.tiles())
    state.push_back({t.senders(), t.receive_events(), t.busy_until(), t.horizon()});
  return state;
}

bool is_error(const auto& result, const ExchangeError& expected) {
  return !result.has_value() && result.error() == expected;
}

TEST(PhaseProgramBuilder, EmptyBuilderFinishesEmpty) {
  PhaseProgramBuilder none(0);
  EXPECT_EQ(none.event_cycles(), 0u);
  EXPECT_EQ(take(none.finish()), PhasePrograms{});

  PhaseProgramBuilder idle(3);
  EXPECT_EQ(idle.event_cycles(), 0u);
  const PhasePrograms programs = take(idle.finish());
  EXPECT_EQ(programs.programs, (std::vector<std::optional<std::vector<std::uint32_t>>>(3)));
  EXPECT_EQ(programs.horizons, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(programs.event_cycles, 0u);
}

TEST(PhaseProgramBuilder, PointToPointOneWordFinishesIntoItsTwoPrograms) {
  PhaseProgramBuilder builder = PhaseProgramBuilder(4).with_validation_budget(1000);
  const MulticastExchange rows = point(0, 1, 1);
  const Tiles receivers{1};

  EXPECT_EQ(take(builder.earliest_transfer_offset_deferred(0, {}, receivers, rows, 0, 1)), 0u);
  EXPECT_EQ(take(builder.earliest_transfer_offset(0, {}, receivers, rows, 0, 1)), 0u);
  const PhaseTransferTiming expected{{165}, {166}, {171}, 140, 141, 141, 171};
  EXPECT_EQ(take(builder.transfer_timing_at(0, receivers, rows, 0, 1)), expected);
  EXPECT_EQ(take(builder.append_transfer_at(0, {}, receivers, rows, 0, 1)), expected);
  EXPECT_EQ(builder.event_cycles(), 171u);

  const PhasePrograms programs = take(builder.finish());
  ASSERT_EQ(programs.programs.size(), 4u);
  EXPECT_EQ(programs.programs[0], (std::vector<std::uint32_t>{0x40a0008b, 0x78000001, 0x43a00000}));
  EXPECT_EQ(programs.programs[1],
            (std::vector<std::uint32_t>{0x641c0000, 0x64000640, 0x61900000, 0x40a00005, 0x43a00000}));
  EXPECT_FALSE(programs.programs[2]);
  EXPECT_FALSE(programs.programs[3]);
  EXPECT_EQ(programs.horizons, (std::vector<std::uint32_t>{141, 171, 0, 0}));
  EXPECT_EQ(programs.event_cycles, 171u);
}

TEST(PhaseProgramBuilder, AppendReusesStagedUpdatesOnlyForTheSearchedTransfer) {
  // The reuse of staged work is the point here, so the test reads staged()
  // and the tile's cache, which only tests use.
  const MulticastExchange rows = point(0, 1, 20);
  const Tiles receivers{1};
  MulticastExchange other_address = rows;
  take(patch_sender_address(other_address.sender, 64));

  struct Case {
    const char* name;
    const MulticastExchange& appended;
    std::uint32_t offset;
    std::uint32_t items;
    bool reused;
  };
  const Case cases[] = {
      {"exact", rows, 0, 20, true},
      {"later offset", rows, 7, 20, false},
      {"other row word", other_address, 0, 20, false},
      {"other count", rows, 0, 21, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseProgramBuilder builder(2);
    ASSERT_EQ(take(builder.earliest_transfer_offset(0, {}, receivers, rows, 0, 20)), 0u);
    ASSERT_TRUE(builder.staged());
    const PhaseTransferTiming timing =
        take(builder.append_transfer_at(0, {}, receivers, c.appended, c.offset, c.items));
    EXPECT_FALSE(builder.staged());
    // A staged placement was encoded while searching; a fresh one is not.
    EXPECT_EQ(builder.tiles()[0].cached_encoding() != nullptr, c.reused);
    ASSERT_EQ(builder.tiles()[0].senders().size(), 1u);
    EXPECT_EQ(builder.tiles()[0].senders()[0].row, c.appended.sender);
    EXPECT_EQ(builder.tiles()[0].senders()[0].payload_start, timing.sender_payload_start);
    EXPECT_EQ(builder.tiles()[1].last_receive()->payload_end, timing.receiver_payload_ends[0]);
  }
}

TEST(PhaseProgramBuilder, WindowsOfASearchOrTimingAreNotReusedOnceTheTilesChange) {
  // The builder keeps the windows of its last search or timing for the
  // append at that offset. Here a transfer is searched and timed, then
  // another one to the same receiver is searched, staged and appended, and
  // only then the first is appended where its search put it; a builder that
  // only appends must agree on every outcome. The receives continue each
  // other's buffers, so a window depends on the receive before it.
  struct Transfer {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t items;
    MulticastExchange rows;
  };
  std::vector<Transfer> transfers;
  std::vector<std::uint32_t> next_address(5, 0);
  // In pairs: the second goes first on the tile, and the first continues
  // its buffer.
  for (std::uint32_t k = 0; k < 32; ++k) {
    const std::uint32_t j = k ^ 1;
    const auto sender = static_cast<std::uint16_t>(j % 3);
    const auto receiver = static_cast<std::uint16_t>(3 + (j / 2) % 2);
    const std::uint32_t items = 1 + (j * 7) % 40;
    MulticastExchange rows = point(sender, receiver, items);
    patch_receive_address(rows.receivers[0], next_address[receiver]);
    next_address[receiver] += 4 * items;
    transfers.push_back({sender, receiver, items, std::move(rows)});
  }
  for (std::size_t k = 0; k + 1 < transfers.size(); k += 2) std::swap(transfers[k], transfers[k + 1]);

  PhaseProgramBuilder searched(5);
  PhaseProgramBuilder plain(5);
  const auto append_both = [&](const Transfer& t, std::uint32_t offset) {
    const Tiles receivers{t.receiver};
    const auto a = searched.append_transfer_at(t.sender, {}, receivers, t.rows, offset, t.items);
    const auto b = plain.append_transfer_at(t.sender, {}, receivers, t.rows, offset, t.items);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) EXPECT_EQ(*a, *b);
    else EXPECT_EQ(a.error(), b.error());
    ASSERT_EQ(state_of(searched), state_of(plain));
  };
  for (std::size_t k = 0; k + 1 < transfers.size(); k += 2) {
    SCOPED_TRACE(k);
    const Transfer& first = transfers[k];
    const Transfer& second = transfers[k + 1];
    // Late enough for the second to fit before it.
    const std::uint32_t late = searched.event_cycles() + 400;
    const std::uint32_t first_offset =
        take(searched.earliest_transfer_offset_deferred(first.sender, {}, Tiles{first.receiver}, first.rows, late,
                                                        first.items));
    const PhaseTransferTiming timed =
        take(searched.transfer_timing_at(first.sender, Tiles{first.receiver}, first.rows, first_offset, first.items));
    EXPECT_EQ(timed,
              take(plain.transfer_timing_at(first.sender, Tiles{first.receiver}, first.rows, first_offset, first.items)));
    const std::uint32_t second_offset = take(
        searched.earliest_transfer_offset(second.sender, {}, Tiles{second.receiver}, second.rows, 0, second.items));
    append_both(second, second_offset);
    append_both(first, first_offset);
  }
}

TEST(PhaseProgramBuilder, AppendRejectsOverlapsAndDuplicatesWithoutChangingTiles) {
  PhaseProgramBuilder builder(32);
  take(builder.append_transfer_at(0, {}, Tiles{1}, point(0, 1, 8), 0, 8));
  // Tile 2 receives a long stream that starts later than tile 0's next send.
  take(builder.append_transfer_at(3, {}, Tiles{2}, point(3, 2, 200), 100, 200));

  MulticastExchange twice = multicast(4, {1, 5}, 8);
  twice.receivers[1] = twice.receivers[0];

  struct Case {
    const char* name;
    std::uint16_t sender;
    Tiles reserved;
    Tiles receivers;
    MulticastExchange rows;
    std::uint32_t offset;
    std::uint32_t items;
    ExchangeError error;
  };
  const Case cases[] = {
      {"same transfer twice", 0, {}, {1}, point(0, 1, 8), 0, 8,
       ExchangeError::schedule(ScheduleRule::OverlappingOutgoingMessages)},
      {"receive stream overlap on the last receiver", 6, {}, {5, 2}, multicast(6, {5, 2}, 8), 0, 8,
       ExchangeError::schedule(ScheduleRule::OverlappingReceiveStreams)},
      {"receiver listed twice", 4, {}, {5, 5}, twice, 400, 8, ExchangeError::duplicate_tile()},
      {"reserved sender", 4, {4}, {5}, point(4, 5, 8), 400, 8, ExchangeError::duplicate_tile()},
      {"reserved receiver", 4, {5}, {5}, point(4, 5, 8), 400, 8, ExchangeError::duplicate_tile()},
      {"reserved twice", 4, {7, 7}, {5}, point(4, 5, 8), 400, 8, ExchangeError::duplicate_tile()},
      {"reserved out of range", 4, {40}, {5}, point(4, 5, 8), 400, 8, ExchangeError::tile(40)},
      {"receiver out of range", 4, {}, {5, 40}, multicast(4, {5, 6}, 8), 400, 8, ExchangeError::tile(40)},
      {"sender out of range", 40, {}, {5}, point(4, 5, 8), 400, 8, ExchangeError::tile(40)},
      {"row count", 4, {}, {5, 6}, point(4, 5, 8), 400, 8, ExchangeError::schedule(ScheduleRule::ReceiverRowCount)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = state_of(builder);
    EXPECT_TRUE(is_error(builder.append_transfer_at(c.sender, c.reserved, c.receivers, c.rows, c.offset, c.items),
                         c.error));
    EXPECT_EQ(state_of(builder), before);
  }
}

TEST(PhaseProgramBuilder, SearchErrorsComeInOrder) {
  PhaseProgramBuilder builder(32);
  MulticastExchange twice = multicast(4, {1, 5}, 8);
  twice.receivers[1] = twice.receivers[0];
  struct Case {
    const char* name;
    std::uint16_t sender;
    Tiles reserved;
    Tiles receivers;
    MulticastExchange rows;
    ExchangeError deferred;
    ExchangeError validating;
  };
  const ExchangeError row_count = ExchangeError::schedule(ScheduleRule::ReceiverRowCount);
  const Case cases[] = {
      {"row count before sender range", 40, {}, {5, 6}, point(4, 5, 8), row_count, row_count},
      {"sender out of range", 40, {}, {5}, point(4, 5, 8), ExchangeError::tile(40), ExchangeError::tile(40)},
      {"reserved out of range", 4, {41}, {5, 40}, multicast(4, {5, 6}, 8), ExchangeError::tile(41),
       ExchangeError::tile(41)},
      {"receiver out of range", 4, {}, {5, 40}, multicast(4, {5, 6}, 8), ExchangeError::tile(40),
       ExchangeError::tile(40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_error(builder.earliest_transfer_offset_deferred(c.sender, c.reserved, c.receivers, c.rows, 0, 8),
                         c.deferred));
    EXPECT_TRUE(is_error(builder.earliest_transfer_offset(c.sender, c.reserved, c.receivers, c.rows, 0, 8),
                         c.validating));
  }
  // Only the validating search prepares the placement, which catches a
  // repeated receiver.
  EXPECT_TRUE(builder.earliest_transfer_offset_deferred(4, {}, Tiles{5, 5}, twice, 0, 8).has_value());
  EXPECT_TRUE(is_error(builder.earliest_transfer_offset(4, {}, Tiles{5, 5}, twice, 0, 8),
                       ExchangeError::duplicate_tile()));
  EXPECT_FALSE(builder.staged());
}

TEST(PhaseProgramBuilder, ReceiverEqualToSenderSendsAndReceives) {
  PhaseProgramBuilder builder(4);
  const Tiles receivers{0, 1};
  const MulticastExchange rows = multicast(0, receivers, 40);
  const std::uint32_t offset = take(builder.earliest_transfer_offset(0, {}, receivers, rows, 0, 40));
  take(builder.append_transfer_at(0, {}, receivers, rows, offset, 40));
  EXPECT_EQ(builder.tiles()[0].senders().size(), 1u);
  EXPECT_TRUE(builder.tiles()[0].last_receive());
  const PhasePrograms programs = take(builder.finish());
  EXPECT_TRUE(programs.programs[0]);
  EXPECT_TRUE(programs.programs[1]);
}

TEST(PhaseProgramBuilder, SearchFromTheStagedOffsetFindsItAgainAndChargesAgain) {
  // Tile 3 sends first, so reserving it holds a search back; the counter is
  // read to see that the shortcut charges what a full search would.
  const MulticastExchange busy = point(3, 2, 40);
  const MulticastExchange rows = point(0, 1, 8);
  const Tiles receivers{1};
  const Tiles none;
  const Tiles partner{3};
  struct Case {
    const char* name;
    const Tiles& reserved_again;
  };
  for (const Case c : {Case{"same transfer", none}, Case{"other reserved tiles", partner}}) {
    SCOPED_TRACE(c.name);
    PhaseProgramBuilder builder = PhaseProgramBuilder(4).with_validation_budget(1000);
    take(builder.append_transfer_at(3, {}, Tiles{2}, busy, 0, 40));
    PhaseProgramBuilder fresh = builder;
    fresh = std::move(fresh).with_validation_budget(1000);

    const std::uint32_t first = take(builder.earliest_transfer_offset(0, {}, receivers, rows, 0, 8));
    const std::uint64_t after_first = builder.validation_budget()->load();
    const std::uint32_t again =
        take(builder.earliest_transfer_offset(0, c.reserved_again, receivers, rows, first, 8));
    const std::uint32_t expected =
        take(fresh.earliest_transfer_offset(0, c.reserved_again, receivers, rows, first, 8));
    EXPECT_EQ(again, expected);
    EXPECT_EQ(after_first - builder.validation_budget()->load(), 1000 - fresh.validation_budget()->load());
    take(builder.append_transfer_at(0, c.reserved_again, receivers, rows, again, 8));
    take(fresh.append_transfer_at(0, c.reserved_again, receivers, rows, expected, 8));
    EXPECT_EQ(take(builder.finish()).programs, take(fresh.finish()).programs);
  }
}

TEST(PhaseProgramBuilder, ValidationBudgetIsChargedPerCandidateAndNeverOverdrawn) {
  // The counter's value is the point here: validation_budget() is read only by tests.
  const MulticastExchange rows = point(0, 1, 8);
  const Tiles receivers{1};

  PhaseProgramBuilder empty = PhaseProgramBuilder(2).with_validation_budget(0);
  EXPECT_TRUE(is_error(empty.earliest_transfer_offset(0, {}, receivers, rows, 0, 8),
                       ExchangeError::validation_budget_exceeded()));
  EXPECT_EQ(empty.validation_budget()->load(), 0u);
  EXPECT_EQ(take(empty.earliest_transfer_offset_deferred(0, {}, receivers, rows, 0, 8)), 0u);

  // One candidate on two empty tiles costs (0 + 0 + 1) twice; after the
  // append it costs (1 row + 1) + (3 events + 1).
  PhaseProgramBuilder builder = PhaseProgramBuilder(2).with_validation_budget(8);
  const std::uint32_t first = take(builder.earliest_transfer_offset(0, {}, receivers, rows, 0, 8));
  EXPECT_EQ(builder.validation_budget()->load(), 6u);
  take(builder.append_transfer_at(0, {}, receivers, rows, first, 8));
  take(builder.earliest_transfer_offset(0, {}, receivers, rows, 0, 8));
  EXPECT_EQ(builder.validation_budget()->load(), 0u);
  EXPECT_TRUE(is_error(builder.earliest_transfer_offset(0, {}, receivers, rows, 0, 8),
                       ExchangeError::validation_budget_exceeded()));
  EXPECT_EQ(builder.validation_budget()->load(), 0u);

  // A later budget replaces the counter; copies share it.
  builder = std::move(builder).with_validation_budget(100);
  PhaseProgramBuilder copy = builder;
  take(copy.earliest_transfer_offset(0, {}, receivers, rows, 0, 8));
  EXPECT_EQ(builder.validation_budget()->load(), 94u);
}

TEST(PhaseProgramBuilder, SharedBudgetIsNotOverdrawnByConcurrentSearches) {
  const MulticastExchange rows = point(0, 1, 8);
  const Tiles receivers{1};
  // Each candidate costs 2; 1001 units pay for exactly 500 searches.
  const PhaseProgramBuilder shared = PhaseProgramBuilder(2).with_validation_budget(1001);
  std::atomic<int> paid = 0;
  auto search = [&] {
    PhaseProgramBuilder builder = shared;
    for (int attempt = 0; attempt < 1000 && builder.earliest_transfer_offset(0, {}, receivers, rows, 0, 8); ++attempt)
      ++paid;
  };
  std::thread a(search);
  std::thread b(search);
  a.join();
  b.join();
  EXPECT_EQ(paid.load(), 500);
  EXPECT_EQ(shared.validation_budget()->load(), 1u);
}

// Several threads may verify and finish one const builder at once: one
// fills the set-once caches (the finish and each tile's encoding), the
// others see them filled, and every one gets the programs of a lone finish.
TEST(PhaseProgramBuilder, ConcurrentVerifyAndFinishSeeOneResult) {
  PhaseProgramBuilder grown(8);
  for (std::uint16_t k = 0; k < 6; ++k) {
    const Tiles receivers{static_cast<std::uint16_t>(k + 2)};
    const MulticastExchange rows = point(k, receivers[0], 8 + k);
    const std::uint32_t offset = take(grown.earliest_transfer_offset(k, {}, receivers, rows, 0, 8 + k));
    take(grown.append_transfer_at(k, {}, receivers, rows, offset, 8 + k));
  }
  const PhasePrograms alone = take(PhaseProgramBuilder(grown).finish());
  for (int round = 0; round < 20; ++round) {
    // A copy made after the append but before any finish owes every cache.
    const PhaseProgramBuilder shared = grown;
    std::vector<std::vector<std::optional<std::vector<std::uint32_t>>>> seen(4);
    std::atomic<int> failed = 0;
    {
      std::vector<std::jthread> readers;
      for (std::size_t r = 0; r < seen.size(); ++r)
        readers.emplace_back([&, r] {
          if (r % 2 == 0 && !shared.verify()) ++failed;
          auto finished = shared.finish();
          if (finished) seen[r] = finished->programs;
          else ++failed;
        });
    }
    EXPECT_EQ(failed.load(), 0);
    for (const auto& programs : seen) EXPECT_EQ(programs, alone.programs);
  }
}

// The offsets at which the sender's payload would start on one of its own
// receive controls, or one cycle before it, are skipped, and nothing else.
TEST(PhaseProgramBuilder, SearchSkipsPayloadStartsOnOrJustBeforeReceiveControls) {
  PhaseProgramBuilder builder(4);
  // Tile 0 receives from tile 2 (controls near cycles 113..170) and later
  // from tile 3, so its controls lie both before and after a receive.
  take(builder.append_transfer_at(2, {}, Tiles{0}, point(2, 0, 3), 0, 3));
  take(builder.append_transfer_at(3, {}, Tiles{0}, point(3, 0, 1), 30, 1));
  const auto& events = builder.tiles()[0].receive_events();
  ASSERT_FALSE(events.empty());

  const MulticastExchange rows = point(0, 1, 4);
  const Tiles receivers{1};
  const std::uint32_t v = take(builder.transfer_timing_at(0, receivers, rows, 0, 4)).sender_payload_start;
  auto blocked = [&](std::uint32_t o) {
    return std::ranges::any_of(events, [&](const ReceiveEvent& e) { return e.cycle == o + v || e.cycle == o + v + 1; });
  };
  for (std::uint32_t start = 0; start + v <= events.back().cycle + 2; ++start) {
    std::uint32_t expected = start;
    while (blocked(expected)) ++expected;
    EXPECT_EQ(take(builder.earliest_transfer_offset_deferred(0, {}, receivers, rows, start, 4)), expected)
        << "start " << start;
    PhaseProgramBuilder copy = builder;
    const std::uint32_t validated = take(copy.earliest_transfer_offset(0, {}, receivers, rows, start, 4));
    EXPECT_FALSE(blocked(validated)) << "start " << start;
    EXPECT_TRUE(copy.append_transfer_at(0, {}, receivers, rows, validated, 4).has_value());
  }
}

// A receive that starts its source exactly where the previous one ended
// replaces the previous teardown; the search accepts the shared cycle.
TEST(PhaseProgramBuilder, BackToBackStreamSharesTheTeardownCycle) {
  PhaseProgramBuilder builder(2);
  const MulticastExchange rows = point(0, 1, 60);
  const Tiles receivers{1};
  take(builder.append_transfer_at(0, {}, receivers, rows, 0, 60));
  const std::uint32_t source_end = builder.tiles()[1].last_receive()->source_end;
  for (const bool validate : {false, true}) {
    PhaseProgramBuilder copy = builder;
    const std::uint32_t offset = validate ? take(copy.earliest_transfer_offset(0, {}, receivers, rows, 0, 60))
                                          : take(copy.earliest_transfer_offset_deferred(0, {}, receivers, rows, 0, 60));
    EXPECT_EQ(offset, 60u);
    take(copy.append_transfer_at(0, {}, receivers, rows, offset, 60));
    EXPECT_EQ(std::ranges::count(copy.tiles()[1].receive_events(), source_end, &ReceiveEvent::cycle), 1);
    EXPECT_TRUE(copy.finish().has_value());
  }
}

// The reserved tiles can push the candidate onto one of the sender's own
// messages; the search must then run the sender pass again.
TEST(PhaseProgramBuilder, ReservedTileMoveIsCheckedAgainstTheSendersMessages) {
  PhaseProgramBuilder builder(32);
  // Tile 4's last message ends at cycle `lent_end`.
  const PhaseTransferTiming lent = take(builder.append_transfer_at(4, {}, Tiles{5}, point(4, 5, 10), 0, 10));
  const std::uint32_t lent_end = lent.sender_payload_end;
  // Tile 0 sends around cycle lent_end + 140.
  const PhaseTransferTiming blocking =
      take(builder.append_transfer_at(0, {}, Tiles{1}, point(0, 1, 10), lent_end - 5, 10));

  const MulticastExchange rows = point(0, 2, 1);
  const Tiles receivers{2};
  const Tiles reserved{4};
  for (const bool validate : {false, true}) {
    PhaseProgramBuilder copy = builder;
    const std::uint32_t offset =
        validate ? take(copy.earliest_transfer_offset(0, reserved, receivers, rows, 0, 1))
                 : take(copy.earliest_transfer_offset_deferred(0, reserved, receivers, rows, 0, 1));
    const PhaseTransferTiming placed = take(copy.append_transfer_at(0, reserved, receivers, rows, offset, 1));
    EXPECT_EQ(placed.sender_payload_start, blocking.sender_payload_end);
  }
}

// A paired send borrows the partner's transmit path: the partner may not
// start a message until the send's row ends, and its program runs that long.
TEST(PhaseProgramBuilder, LendingTileRunsUntilTheBorrowedSendEnds) {
  PhaseProgramBuilder builder = PhaseProgramBuilder(8).with_validation_budget(1 << 20);
  const Tiles receivers{2, 3};
  const Tiles reserved{1};
  // Long enough that the borrowed row outlasts the lead-in of the partner's
  // own point-to-point send.
  const MulticastExchange rows = paired(0, receivers, 300);
  const std::uint32_t offset = take(builder.earliest_transfer_offset(0, reserved, receivers, rows, 0, 300));
  const PhaseTransferTiming timing = take(builder.append_transfer_at(0, reserved, receivers, rows, offset, 300));

  const TileProgramSchedule& partner = builder.tiles()[1];
  EXPECT_EQ(partner.busy_until(), timing.sender_horizon);
  EXPECT_EQ(partner.horizon(), timing.sender_horizon);
  const PhasePrograms programs = take(builder.finish());
  EXPECT_EQ(programs.programs[1], (std::vector<std::uint32_t>{word::delay(timing.sender_horizon), word::kReturn}));

  // The partner's own next send waits for the borrowed one.
  const MulticastExchange own = point(1, 4, 1);
  const std::uint32_t next = take(builder.earliest_transfer_offset_deferred(1, {}, Tiles{4}, own, 0, 1));
  EXPECT_GE(take(builder.transfer_timing_at(1, Tiles{4}, own, next, 1)).sender_payload_start,
            timing.sender_horizon);
}

// The earliest offset from `start` at which a payload of the sender row
// fits between the tile's messages and off its receive controls, by the
// plain walk: move past the message in the way, step over controls.
std::uint32_t first_free_send_offset(const TileProgramSchedule& tile, std::uint32_t v, std::uint32_t e,
                                     std::uint32_t start) {
  const auto& rows = tile.senders();
  std::uint32_t o = std::max(start, tile.busy_until() > v ? tile.busy_until() - v : 0);
  std::size_t j = 0;
  for (;;) {
    while (j < rows.size() && rows[j].payload_end <= o + v) ++j;
    if (j < rows.size() && rows[j].payload_start < o + e) {
      o = rows[j].payload_end - v;
    } else if (std::ranges::any_of(tile.receive_events(), [&](const ReceiveEvent& x) {
                 return x.cycle == o + v || x.cycle == o + v + 1;
               })) {
      ++o;
    } else {
      return o;
    }
  }
}

// A sender with hundreds of messages separated by short, uneven gaps and a
// few receive controls in between: every search lands on the first room
// large enough for the payload.
TEST(PhaseProgramBuilder, SearchFindsTheFirstGapThatFitsAmongManyMessages) {
  std::mt19937 rng(99);
  PhaseProgramBuilder builder(12);
  std::uint32_t last_end = 0;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::uint32_t items = 1 + rng() % 40;
    const auto receiver = static_cast<std::uint16_t>(1 + i % 8);
    const MulticastExchange rows = point(0, receiver, items);
    const std::uint32_t v = take(builder.transfer_timing_at(0, Tiles{receiver}, rows, 0, items)).sender_payload_start;
    const std::uint32_t offset = (last_end > v ? last_end - v : 0) + rng() % 13;
    last_end = take(builder.append_transfer_at(0, {}, Tiles{receiver}, rows, offset, items)).sender_payload_end;
  }
  const MulticastExchange receive = point(9, 0, 2);
  for (std::uint32_t from = 0; from < last_end; from += 500) {
    const std::uint32_t o = take(builder.earliest_transfer_offset_deferred(9, {}, Tiles{0}, receive, from, 2));
    take(builder.append_transfer_at(9, {}, Tiles{0}, receive, o, 2));
  }
  const TileProgramSchedule& sender = builder.tiles()[0];
  for (std::uint32_t items = 1; items <= 15; ++items) {
    const MulticastExchange probe = point(0, 11, items);
    const PhaseTransferTiming at_zero = take(builder.transfer_timing_at(0, Tiles{11}, probe, 0, items));
    for (std::uint32_t start = 0; start < sender.senders().back().payload_end; start += 11) {
      EXPECT_EQ(take(builder.earliest_transfer_offset_deferred(0, {}, Tiles{11}, probe, start, items)),
                first_free_send_offset(sender, at_zero.sender_payload_start, at_zero.sender_payload_end, start))
          << items << " items from " << start;
    }
  }
}

// Random transfers placed through search-then-append, as the scheduler does.
// What a tile's program is made of, for every tile.
auto observable_tiles(const PhaseProgramBuilder& builder) {
  std::vector<std::tuple<std::vector<ScheduledSenderRow>, std::vector<ReceiveEvent>,
                         std::optional<ReceiveContinuation>, std::uint32_t, std::uint32_t>>
      tiles;
  for (const TileProgramSchedule& t : builder.tiles())
    tiles.emplace_back(t.senders(), t.receive_events(), t.last_receive(), t.busy_until(), t.horizon());
  return tiles;
}

TEST(PhaseProgramBuilder, RandomSearchThenAppendAlwaysFinishes) {
  std::mt19937 rng(20240611);
  std::mt19937 probe_rng(7);
  auto below = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  constexpr std::uint16_t kTiles = 16;
  // One more tile that never receives: a send to it is placed by the
  // sender's timeline alone.
  constexpr std::uint16_t kIdle = kTiles;
  PhaseProgramBuilder builder = PhaseProgramBuilder(kTiles + 1).with_validation_budget(std::uint64_t{1} << 40);
  std::vector<std::uint32_t> next_address(kTiles, 0);
  bool alignment_seen = false;

  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    std::uint16_t sender = static_cast<std::uint16_t>(below(kTiles));
    Tiles receivers;
    Tiles reserved;
    MulticastExchange rows;
    std::uint32_t items = 0;
    const std::uint32_t shape = below(10);
    if (shape < 5) {
      std::uint16_t r = static_cast<std::uint16_t>(below(kTiles - 1));
      if (r >= sender) ++r;
      receivers = {r};
      items = 1 + below(shape < 3 ? 60 : 300);
      rows = point(sender, r, items, 4 * below(1000));
    } else if (shape < 8) {
      const std::uint32_t fanout = 1 + below(4);
      while (receivers.size() < fanout) {
        const auto r = static_cast<std::uint16_t>(below(kTiles));
        if (std::ranges::find(receivers, r) == receivers.end() && (r != sender || fanout > 1)) receivers.push_back(r);
      }
      items = 1 + below(120);
      // A loopback's own teardown would land on its payload start for 27..29 items.
      if (std::ranges::find(receivers, sender) != receivers.end() && items >= 27 && items <= 29) items = 30;
      rows = multicast(sender, receivers, items);
    } else {
      sender &= ~1;
      reserved = {static_cast<std::uint16_t>(sender + 1)};
      const std::uint32_t pairs = 1 + below(2);
      while (receivers.size() < 2 * pairs) {
        const auto r = static_cast<std::uint16_t>(below(kTiles) & ~1u);
        if (r != sender && std::ranges::find(receivers, r) == receivers.end()) {
          receivers.push_back(r);
          receivers.push_back(static_cast<std::uint16_t>(r + 1));
        }
      }
      if (below(2) == 0) std::ranges::reverse(receivers);
      // Some counts put a pair's teardown on its pointer; the fabric refuses those.
      do items = 64 + below(100);
      while (!c600().paired_multicast(sender, receivers, items));
      rows = paired(sender, receivers, items);
    }
    if (shape >= 5) {
      // Continue the tile's buffer half of the time, so pointers are shared.
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        const std::uint32_t address = below(2) == 0 ? next_address[receivers[i]] : 8 * below(4096);
        patch_receive_address(rows.receivers[i], address);
      }
    }
    const std::uint32_t start = below(4) == 0 ? below(builder.event_cycles() + 1) : 0;

    {
      const std::uint32_t probe_items = 1 + probe_rng() % 200;
      const MulticastExchange probe = point(sender, kIdle, probe_items);
      const PhaseTransferTiming at_zero = take(builder.transfer_timing_at(sender, Tiles{kIdle}, probe, 0, probe_items));
      EXPECT_EQ(take(builder.earliest_transfer_offset_deferred(sender, {}, Tiles{kIdle}, probe, start, probe_items)),
                first_free_send_offset(builder.tiles()[sender], at_zero.sender_payload_start,
                                       at_zero.sender_payload_end, start));
    }

    const std::uint32_t deferred =
        take(builder.earliest_transfer_offset_deferred(sender, reserved, receivers, rows, start, items));
    {
      PhaseProgramBuilder copy = builder;
      take(copy.append_transfer_at(sender, reserved, receivers, rows, deferred, items));
    }
    // The validating search tries its candidates on the builder's own tiles:
    // it must leave them as it found them, and the append of its staged
    // placement must give the tiles a fresh append gives.
    PhaseProgramBuilder unstaged = builder;
    const auto before = observable_tiles(builder);
    const std::uint32_t offset = take(builder.earliest_transfer_offset(sender, reserved, receivers, rows, start, items));
    EXPECT_EQ(observable_tiles(builder), before);
    take(unstaged.append_transfer_at(sender, reserved, receivers, rows, offset, items));
    if (offset != deferred) {
      // The validating search moves on only for instruction alignment.
      EXPECT_GT(offset, deferred);
      PhaseProgramBuilder copy = builder;
      take(copy.append_transfer_at(sender, reserved, receivers, rows, deferred, items));
      const auto finished = copy.finish();
      EXPECT_TRUE(is_error(finished, ExchangeError::schedule(ScheduleRule::SendpicpInstructionAlignment)));
      alignment_seen = true;
    }
    take(builder.append_transfer_at(sender, reserved, receivers, rows, offset, items));
    EXPECT_EQ(observable_tiles(builder), observable_tiles(unstaged));
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const auto& last = builder.tiles()[receivers[i]].last_receive();
      if (last->address_known) next_address[receivers[i]] = last->next_address;
    }
  }

  const PhasePrograms programs = take(builder.finish());
  EXPECT_EQ(programs.event_cycles, builder.event_cycles());
  EXPECT_FALSE(programs.programs[kIdle]);
  for (std::size_t t = 0; t < kTiles; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(programs.programs[t]);
    const auto decoded = take(diagnostic::diagnose_plan_program(*programs.programs[t], std::nullopt));
    EXPECT_EQ(decoded.cycles, programs.horizons[t]);
  }
  EXPECT_TRUE(alignment_seen);
}

}  // namespace
}  // namespace ipu_exchange
