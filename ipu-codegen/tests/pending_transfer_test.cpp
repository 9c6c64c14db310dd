// Conversion of snapshot transfers into pending transfers: every check with
// its message, loopback rules, paired partners and the derived values.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exchange/model/pending_transfer.hpp"

namespace ipu_codegen::exchange {
namespace {

constexpr auto W32 = ExchangeItemWidth::Word32;
constexpr auto P64 = ExchangeItemWidth::Paired64;

// Builds a snapshot transfer in the order its fields are declared: source tile, source addresses,
// destinations as tile and address pairs, word count and item width, with Word32 as the default
// width.
ExchangeScheduleTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> sources,
                                  std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words,
                                  ExchangeItemWidth width = W32) {
  return {source, std::move(sources), std::move(destinations), words, width};
}

// The display text of the conversion's error, or "ok".
std::string outcome(const ExchangeScheduleProblem& problem, std::uint16_t tile_count) {
  // The result holds either the pending list or an error, so "ok" stands for every accepted
  // conversion and each refusal is compared by its full display text.
  const auto result = pending_from_problem(problem, tile_count);
  return result ? std::string("ok") : result.error().display();
}

std::string outcome(const ExchangeScheduleTransfer& t, std::uint16_t tile_count = 8) {
  // Phase 7 here is what makes the phase number in kPrefix match.
  return outcome(ExchangeScheduleProblem{7, {t}}, tile_count);
}

const std::string kPrefix = "invalid exchange-schedule snapshot: phase 7 transfer 0 ";
// The overflow message carries no prefix, so it names neither the phase nor the transfer.
const std::string kOverflow = "exchange address arithmetic overflowed";

TEST(PendingFromProblem, ChecksEachTransfer) {
  struct Case {
    const char* name;
    ExchangeScheduleTransfer transfer;
    std::string expected;
  };
  // The expected texts show the order of the checks: source tile range, word count, paired payload
  // size, source list, source alignment then overflow per address, then the destination list and
  // each destination in turn.
  const Case cases[] = {
      {"plain", transfer(0, {0x1000}, {{1, 0x8000}}, 16), "ok"},
      {"source tile at the tile count", transfer(8, {0x1000}, {{1, 0x8000}}, 16),
       kPrefix + "has source tile 8 outside 0..8"},
      {"zero words", transfer(0, {0x1000}, {{1, 0x8000}}, 0), kPrefix + "has invalid word count 0"},
      {"most words", transfer(0, {0x1000}, {{1, 0x8000}}, 4148), "ok"},
      {"too many words", transfer(0, {0x1000}, {{1, 0x8000}}, 4149), kPrefix + "has invalid word count 4149"},
      {"shortest paired payload", transfer(0, {0x1000}, {{2, 0x8000}}, 128, P64), "ok"},
      {"short paired payload", transfer(0, {0x1000}, {{2, 0x8000}}, 126, P64),
       kPrefix + "has invalid 126-word paired payload"},
      {"odd paired payload", transfer(0, {0x1000}, {{2, 0x8000}}, 129, P64),
       kPrefix + "has invalid 129-word paired payload"},
      {"no source addresses", transfer(0, {}, {{1, 0x8000}}, 16), kPrefix + "has no source addresses"},
      {"unaligned paired source", transfer(0, {0x1000, 0x1004}, {{2, 0x8000}}, 128, P64),
       kPrefix + "has unaligned source address 0x1004"},
      {"word-aligned ordinary source", transfer(0, {0x1004}, {{2, 0x8000}}, 128), "ok"},
      {"unaligned ordinary source", transfer(0, {0x1002}, {{2, 0x8000}}, 16),
       kPrefix + "has unaligned source address 0x1002"},
      {"source end at 2^32 - 4", transfer(0, {0xFFFFFFBC}, {{1, 0x8000}}, 16), "ok"},
      {"source end at 2^32", transfer(0, {0xFFFFFFC0}, {{1, 0x8000}}, 16), kOverflow},
      // Each source address is checked for alignment, then for overflow, in order.
      {"overflow before a later unaligned source", transfer(0, {0xFFFFFFC0, 0x1002}, {{1, 0x8000}}, 16), kOverflow},
      {"no destinations", transfer(0, {0x1000}, {}, 16), kPrefix + "has no destinations"},
      {"destination tile at the tile count", transfer(0, {0x1000}, {{1, 0x8000}, {8, 0x8000}}, 16),
       kPrefix + "has invalid destination tile 8"},
      {"destination tile twice", transfer(0, {0x1000}, {{1, 0x8000}, {2, 0x8000}, {1, 0x9000}}, 16),
       kPrefix + "has invalid destination tile 1"},
      {"unaligned paired destination", transfer(0, {0x1000}, {{2, 0x8004}}, 128, P64),
       kPrefix + "has unaligned destination address 0x8004"},
      {"destination end past 2^32", transfer(0, {0x1000}, {{1, 0xFFFFFFC0}}, 16), kOverflow},
      // Destination checks run per destination: tile, loopback, repetition, alignment, overflow.
      {"earlier destination's alignment before a later bad tile", transfer(0, {0x1000}, {{1, 0x8002}, {9, 0x8000}}, 16),
       kPrefix + "has unaligned destination address 0x8002"},
      {"repeated tile before its alignment", transfer(0, {0x1000}, {{1, 0x8000}, {1, 0x8002}}, 16),
       kPrefix + "has invalid destination tile 1"},
      // Earlier checks win over later ones.
      {"source range before word count", transfer(9, {}, {}, 0), kPrefix + "has source tile 9 outside 0..8"},
      {"word count before source list", transfer(0, {}, {}, 5000), kPrefix + "has invalid word count 5000"},
      {"paired payload before source list", transfer(0, {}, {}, 100, P64),
       kPrefix + "has invalid 100-word paired payload"},
      {"source list before destinations", transfer(0, {}, {}, 16), kPrefix + "has no source addresses"},
      {"unaligned source before destinations", transfer(0, {0x1001}, {}, 16),
       kPrefix + "has unaligned source address 0x1001"},
  };
  // SCOPED_TRACE attaches the case name to any failure inside the loop, since each case shares one
  // EXPECT_EQ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.transfer), c.expected);
  }
}

TEST(PendingFromProblem, Loopback) {
  struct Case {
    const char* name;
    ExchangeScheduleTransfer transfer;
    bool accepted;
  };
  // These expectations fit 0x4000-byte elements below 0x80000: in the later-iteration case the
  // source span 0x24000..0x28000 and the destination 0x26000 both fall in element 9, so it is
  // refused, while 0x20000 falls in element 8 and is accepted.
  const Case cases[] = {
      {"only destination on the source tile, separate elements", transfer(3, {0x1000}, {{3, 0x20000}}, 16), false},
      {"multicast branch into another element", transfer(3, {0x1000}, {{1, 0x8000}, {3, 0x20000}}, 16), true},
      {"multicast branch into a source element", transfer(3, {0x1000}, {{1, 0x8000}, {3, 0x3000}}, 16), false},
      {"multicast branch into a later iteration's element",
       transfer(3, {0x1000, 0x24000}, {{1, 0x8000}, {3, 0x26000}}, 0x1000), false},
      {"multicast branch next to both iterations' elements",
       transfer(3, {0x1000, 0x24000}, {{1, 0x8000}, {3, 0x20000}}, 0x1000), true},
      {"paired multicast branch", transfer(2, {0x1000}, {{1, 0x8000}, {2, 0x20000}}, 128, P64), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused loopback is reported with the same message as a bad destination tile, naming the
    // source tile itself.
    EXPECT_EQ(outcome(c.transfer), c.accepted ? "ok"
                                              : kPrefix + "has invalid destination tile " +
                                                    std::to_string(c.transfer.source));
  }
}

TEST(PendingFromProblem, PairedPartnerMustBeInsideThePhase) {
  // The partner of the last tile of an odd tile count lies outside the phase.
  EXPECT_EQ(outcome(transfer(6, {0x1000}, {{0, 0x8000}}, 128, P64), 7),
            kPrefix + "has source tile 6 without a paired partner in 0..7");
  // The partner check comes after every destination check.
  EXPECT_EQ(outcome(transfer(6, {0x1000}, {{0, 0x8004}}, 128, P64), 7),
            kPrefix + "has unaligned destination address 0x8004");
  // Word32 transfers have no partner.
  EXPECT_EQ(outcome(transfer(6, {0x1000}, {{0, 0x8000}}, 128), 7), "ok");

  // Tiles 4 and 5 name each other as partners, so the partner is the tile's neighbour within its
  // even-odd pair, and the Word32 transfer on tile 4 gets none.
  const auto pending = pending_from_problem({7, {transfer(5, {0x1000}, {{0, 0x8000}}, 128, P64),
                                                 transfer(4, {0x1000}, {{0, 0x9000}}, 128, P64),
                                                 transfer(4, {0x1000}, {{0, 0xA000}}, 128)}},
                                            7);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ((*pending)[0].paired, std::optional<std::uint16_t>(4));
  EXPECT_EQ((*pending)[1].paired, std::optional<std::uint16_t>(5));
  EXPECT_EQ((*pending)[2].paired, std::nullopt);
}

// Transfers 2 and 3 both fail, tile 0 sending only to itself and an empty destination list, but
// conversion stops at the first, so only transfer 2 is reported.
TEST(PendingFromProblem, ReportsTheFirstFailingTransferByNumber) {
  const ExchangeScheduleProblem problem{
      42,
      {transfer(0, {0x1000}, {{1, 0x8000}}, 16), transfer(0, {0x1000}, {{1, 0x8000}}, 16),
       transfer(0, {0x1000}, {{0, 0x8000}}, 16), transfer(0, {0x1000}, {}, 16)}};
  // Destination tiles are tracked per transfer: transfers 0 and 1 may both name tile 1.
  EXPECT_EQ(outcome(problem, 4), "invalid exchange-schedule snapshot: phase 42 transfer 2 has invalid destination tile 0");
}

// The place of a fault: the transfer the checks refuse and the tile they
// name, or for an error of the fabric the first transfer that holds it.
TEST(LocateFault, NamesTheTransferAndTheTile) {
  struct Case {
    const char* name;
    ExchangeScheduleProblem problem;
    ExchangeLoweringError error;
    std::optional<std::size_t> transfer;
    std::optional<std::uint16_t> tile;
  };
  const auto good = transfer(0, {0x1000}, {{1, 0x8000}}, 16);
  // Built with an empty message, since locate_fault is expected to find the fault from the problem
  // and not from the text.
  const auto invalid = ExchangeLoweringError::invalid_snapshot("");
  // For snapshot errors the located tile is the one the failing check names, such as source tile 2
  // or destination tile 9; for fabric errors it is the first transfer holding the address or
  // receiver; when no transfer matches, both fields stay empty.
  const std::vector<Case> cases = {
      {"unaligned source", {7, {good, transfer(2, {0x1001}, {{3, 0x8000}}, 16)}}, invalid, 1, 2},
      {"bad destination tile", {7, {good, good, transfer(0, {0x1000}, {{1, 0x8000}, {9, 0x8000}}, 16)}}, invalid, 2, 9},
      {"destination overflow", {7, {transfer(0, {0x1000}, {{1, 0xFFFFFFF0}}, 16)}}, invalid, 0, 1},
      {"unencodable address", {7, {good, transfer(4, {0x1000}, {{5, 0x8000}, {6, 2000000}}, 16)}},
       ipu_exchange::ExchangeError::address(2000000), 1, 6},
      {"paired receivers without their partners", {7, {good, transfer(0, {0x1000}, {{2, 0x8000}}, 128, P64)}},
       ipu_exchange::ExchangeError::receiver_set(), 1, 2},
      {"nothing points at one transfer", {7, {good}}, ipu_exchange::ExchangeError::duplicate_tile(), std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const FaultLocation where = locate_fault(c.problem, 8, c.error);
    EXPECT_EQ(where.transfer, c.transfer) << c.name;
    EXPECT_EQ(where.tile, c.tile) << c.name;
  }
}

TEST(SnapshotValidation, PlacesTheFaultInItsPhase) {
  ExchangeScheduleSnapshot snapshot;
  snapshot.schema_version = 3;
  snapshot.tile_count = 8;
  const auto good = transfer(0, {0x1000}, {{1, 0x8000}}, 16);
  snapshot.phases = {{3, {good}}, {4, {good, transfer(0, {0x1000}, {{8, 0x8000}}, 16)}}};
  FaultLocation where;
  ASSERT_FALSE(snapshot.validate(&where));
  // phase_position is the index in snapshot.phases, 1 here, not the phase ID 4.
  EXPECT_EQ(where.phase_position, 1u);
  EXPECT_EQ(where.transfer, 1u);
  EXPECT_EQ(where.tile, 8u);
  // A repeated phase ID is the phase's fault, not a transfer's.
  snapshot.phases = {{3, {good}}, {3, {good}}};
  where = {};
  ASSERT_FALSE(snapshot.validate(&where));
  EXPECT_EQ(where.phase_position, 1u);
  // A repeated phase ID sets only the phase position and leaves the transfer empty.
  EXPECT_FALSE(where.transfer);
}

TEST(PendingFromProblem, ConvertedFields) {
  // 64 words is 0x100 bytes, so the span from 0x7FFC0 runs to 0x800C0 and crosses 0x80000, giving
  // both {false, 31} and {true, 0}; 0x3000 adds {false, 0}.
  const auto pending = pending_from_problem(
      {7, {transfer(3, {0x7FFC0, 0x3000}, {{1, 0x8000}, {3, 0x40000}, {0, 0x10}}, 64)}}, 8);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  const PendingTransfer& p = pending->front();
  EXPECT_EQ(p.source, 3);
  EXPECT_EQ(p.words, 64u);
  EXPECT_EQ(p.width, W32);
  EXPECT_EQ(p.source_addresses, (std::vector<std::uint32_t>{0x7FFC0, 0x3000}));
  EXPECT_EQ(p.destinations,
            (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 0x8000}, {3, 0x40000}, {0, 0x10}}));
  // Both iterations' elements, sorted, without the shared repetition.
  EXPECT_EQ(p.source_elements, (std::vector<ExchangeMemoryElement>{{false, 0}, {false, 31}, {true, 0}}));
  // tiles() lists the source, then each destination as given, keeping tile 3 twice.
  EXPECT_EQ(p.tiles(), (std::vector<std::uint16_t>{3, 1, 3, 0}));
  EXPECT_EQ(p.item_count(), 64u);
}

TEST(PendingTransfer, DerivedValues) {
  PendingTransfer paired;
  paired.source = 0;
  paired.paired = 1;
  paired.destinations = {{9, 0x8000}};
  paired.width = P64;
  paired.words = 256;
  // The partner comes right after the source and before the destinations.
  EXPECT_EQ(paired.tiles(), (std::vector<std::uint16_t>{0, 1, 9}));
  // An even paired payload moves two words per item, so 256 words make 128 items.
  EXPECT_EQ(paired.item_count(), 128u);
  paired.words = 257;  // an odd paired payload moves one item per word
  EXPECT_EQ(paired.item_count(), 257u);
  paired.words = 0;
  // A zero word count gives zero items with either width.
  EXPECT_EQ(paired.item_count(), 0u);

  PendingTransfer ordinary;
  ordinary.words = 257;
  EXPECT_EQ(ordinary.item_count(), 257u);
}

TEST(PendingTransfer, RefreshFollowsTheSourceAddresses) {
  PendingTransfer p;
  p.words = 2;
  p.source_addresses = {0x8000 - 4, 0x80000};
  // The stale element here is discarded, so refresh_source_elements rebuilds the list rather than
  // merging into it.
  p.source_elements = {{false, 9}};
  p.refresh_source_elements();
  // Two words from 0x7FFC cover bytes 0x7FFC to 0x8003, so they touch elements 1 and 2, and
  // 0x80000 adds {true, 0}.
  EXPECT_EQ(p.source_elements, (std::vector<ExchangeMemoryElement>{{false, 1}, {false, 2}, {true, 0}}));
  p.source_addresses = {0x100};
  p.refresh_source_elements();
  EXPECT_EQ(p.source_elements, (std::vector<ExchangeMemoryElement>{{false, 0}}));
  // Repeated and unordered addresses whose spans share elements: each element once, in order.
  p.words = 0x2000;
  // 0x2000 words is 0x8000 bytes: from 0x0 this covers elements 0 and 1, from 0x4000 elements 1
  // and 2, and from 0x8000 elements 2 and 3, so the union is 0 to 3 with each element listed once.
  p.source_addresses = {0x8000, 0x0, 0x8000, 0x4000, 0x0};
  p.refresh_source_elements();
  EXPECT_EQ(p.source_elements, (std::vector<ExchangeMemoryElement>{{false, 0}, {false, 1}, {false, 2}, {false, 3}}));
}

TEST(ScheduleProblem, RebuildsTheSnapshotProblem) {
  const ExchangeScheduleProblem original{
      7,
      {transfer(0, {0x1000, 0x2000}, {{2, 0x8000}, {3, 0x9000}}, 128, P64), transfer(5, {0x40}, {{1, 0x80}}, 3)}};
  const auto pending = pending_from_problem(original, 8);
  ASSERT_TRUE(pending.has_value());
  // schedule_problem inverts pending_from_problem, giving back every field of the original
  // snapshot problem, the width included.
  EXPECT_EQ(schedule_problem(7, *pending), original);

  auto reordered = *pending;
  std::swap(reordered[0], reordered[1]);
  // The rebuilt problem takes the phase ID passed in, not the original's, and keeps the transfers
  // in the pending list's current order.
  const ExchangeScheduleProblem rebuilt = schedule_problem(11, reordered);
  EXPECT_EQ(rebuilt.phase, 11u);
  ASSERT_EQ(rebuilt.transfers.size(), 2u);
  EXPECT_EQ(rebuilt.transfers[0], original.transfers[1]);
  EXPECT_EQ(rebuilt.transfers[1], original.transfers[0]);
}

}  // namespace
}  // namespace ipu_codegen::exchange
