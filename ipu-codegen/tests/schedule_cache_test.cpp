// The schedule recipe cache: recording a full width selection, replaying it
// for the same or a relocated phase, and every way a replay gives way to the
// full selection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exchange/model/pending_transfer.hpp"
#include "exchange/reuse/exchange_schedule_cache.hpp"
#include "exchange/reuse/shape_hash.hpp"
#include "lib/support/event.hpp"
#include "lib/fabric/row_timing.hpp"
#include "lib/support/siphash.hpp"

namespace ipu_codegen::exchange::reuse {
namespace {

namespace event = ipu_exchange::event;
// Every cache call uses this tile count unless a case overrides it, and each recorded recipe keeps
// one normalized row per tile, so `rows.size()` equals it.
constexpr std::uint16_t kTiles = 8;
// The Info event a successful replay emits; `quiet()` looks for this text and for `kReoptimized`,
// so the strings must match the cache's messages exactly.
constexpr std::string_view kReused = "reused exchange optimization after validating relocated rows";
// The Debug event emitted when a replay runs but fails with an error, before the cache falls back
// to a full selection; it carries the phase and the error text as fields.
constexpr std::string_view kReoptimized = "exchange choices require reoptimization after placement";

// Builds an ordinary Word32 transfer with a single source address; the cache itself picks any
// paired width, and a pre-set paired width is refused (see RefusedInputs).
ExchangeScheduleTransfer transfer(std::uint16_t source, std::uint32_t address,
                                  std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words) {
  return {source, {address}, std::move(destinations), words, ExchangeItemWidth::Word32};
}

// Transfer 0 is paired-eligible and shorter in its paired form.
ExchangeScheduleProblem pairs_phase(ExchangePhaseId phase = 7) {
  // Transfer 0 sends 256 words from tile 0 to tiles 2 and 3 at 0x2000; transfer 1 sends 64 words
  // from tile 4 to tile 6. Phase 7 is the default key that the tests pass to `cache.recipe(7)`.
  return {phase,
          {transfer(0, 0x1000, {{2, 0x2000}, {3, 0x2000}}, 256), transfer(4, 0x1000, {{6, 0x3000}}, 64)}};
}

// Shifts every source and destination address by `by` and leaves tiles, word counts and widths
// alone, so the shape hash is unchanged; e.g. `by` = 0x4000 moves source 0x1000 to 0x5000.
ExchangeScheduleProblem relocated(ExchangeScheduleProblem problem, std::uint32_t by) {
  for (auto& a : problem.transfers.all_source_addresses()) a += by;
  for (auto& d : problem.transfers.all_destinations()) d.address += by;
  return problem;
}

// One call of the cache with every event recorded.
struct CacheCall {
  // Collects every event emitted while the scoped consumer in the constructor is active.
  event::Recorder recorder;
  // Starts as an error only so the member has a value before the constructor body; the cache's
  // result always replaces it.
  LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>> result =
      std::unexpected(ExchangeLoweringError::overflow());

  // The consumer scope ends with the constructor, so the recorder holds only the events of this
  // one `schedule_problem` call.
  CacheCall(ExchangeScheduleCache& cache, const ExchangeScheduleProblem& problem, std::uint16_t tile_count = kTiles) {
    event::ScopedConsumer scope(recorder);
    result = cache.schedule_problem(tile_count, problem);
  }
  // Dereferences the result; callers check `has_value()` first, as every test does before using
  // it.
  const PhysicalExchangePhase& phase() const { return result->second; }
  // Returns the first record whose message matches exactly, or nullptr; the pointer points into
  // `recorder` and is valid only while this CacheCall lives.
  const event::Recorder::Record* find(std::string_view message) const {
    for (const auto& r : recorder.records)
      if (r.message == message) return &r;
    return nullptr;
  }
  // True when neither cache event fired, which is how full selections and silent fallbacks are
  // told apart from reported replays.
  bool quiet() const { return find(kReused) == nullptr && find(kReoptimized) == nullptr; }
};

TEST(ExchangeScheduleCache, RecordsThenReplays) {
  ExchangeScheduleCache cache;
  const ExchangeScheduleProblem problem = pairs_phase();
  // The first call on an empty cache runs the full selection and records a recipe for phase 7.
  const CacheCall first(cache, problem);
  ASSERT_TRUE(first.result.has_value()) << first.result.error().display();
  EXPECT_FALSE(first.phase().reused);
  EXPECT_TRUE(first.quiet());

  // The scheduled problem carries the chosen widths, the paired transfer in
  // its paired form.
  const ExchangeScheduleProblem& scheduled = first.result->first;
  EXPECT_EQ(scheduled.phase, 7u);
  ASSERT_EQ(scheduled.transfers.size(), 2u);
  // Transfer 0 takes its paired form because it is eligible and shorter that way; transfer 1 comes
  // back unchanged.
  EXPECT_EQ(scheduled.transfers[0].width, ExchangeItemWidth::Paired64);
  EXPECT_EQ(scheduled.transfers[1], problem.transfers[1]);

  // Recipes are keyed by phase id; the returned handle is compared by identity later, to show that
  // a replay keeps it and a fallback replaces it.
  const auto recipe = cache.recipe(7);
  ASSERT_NE(recipe, nullptr);
  // One chosen width per transfer, in the problem's transfer order.
  EXPECT_EQ(recipe->widths, (std::vector{ExchangeItemWidth::Paired64, ExchangeItemWidth::Word32}));
  EXPECT_EQ(recipe->transfer_order.size(), 2u);
  EXPECT_EQ(recipe->rows.size(), kTiles);
  const auto pending = pending_from_problem(problem, kTiles);
  ASSERT_TRUE(pending.has_value());
  // Widths do not enter the shape hash (see ShapeHash), so hashing the unscheduled pending form
  // gives the recorded value.
  EXPECT_EQ(recipe->shape_hash, pending_shape_hash(*pending, kTiles));

  // The identical problem now replays the recipe instead of selecting again.
  const CacheCall second(cache, problem);
  ASSERT_TRUE(second.result.has_value()) << second.result.error().display();
  EXPECT_TRUE(second.phase().reused);
  // A replay runs no neighbourhood search, so it reports no improvements and its horizon stays at
  // the initial one.
  EXPECT_EQ(second.phase().neighborhood_improvements, 0u);
  EXPECT_EQ(second.phase().initial_horizon, second.phase().horizon);
  EXPECT_EQ(second.phase().endpoint_lower_bound, first.phase().endpoint_lower_bound);
  EXPECT_EQ(second.phase().horizon, first.phase().horizon);
  EXPECT_EQ(second.phase().programs, first.phase().programs);
  EXPECT_EQ(second.phase().activities, first.phase().activities);
  EXPECT_EQ(second.result->first, scheduled);
  const auto* reused = second.find(kReused);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->level, event::Level::Info);
  EXPECT_EQ(reused->target, "ipu_codegen::exchange::reuse");
  // The phase field holds the id in decimal.
  EXPECT_EQ(*reused->field("phase"), "7");
  // A replay leaves the recipe as it was.
  EXPECT_EQ(cache.recipe(7), recipe);

  // An emptied cache always selects afresh.
  cache.clear();
  // After `clear()` the same problem selects afresh, so no event fires and `reused` is false.
  const CacheCall third(cache, problem);
  ASSERT_TRUE(third.result.has_value());
  EXPECT_FALSE(third.phase().reused);
  EXPECT_TRUE(third.quiet());
}

TEST(ExchangeScheduleCache, RelocatedCopyReplays) {
  ExchangeScheduleCache cache;
  const CacheCall recorded(cache, pairs_phase());
  ASSERT_TRUE(recorded.result.has_value());
  // Same shape at addresses 0x4000 higher: the hash and the rebuilt normalized rows match, so the
  // recipe replays.
  const CacheCall moved(cache, relocated(pairs_phase(), 0x4000));
  ASSERT_TRUE(moved.result.has_value()) << moved.result.error().display();
  EXPECT_TRUE(moved.phase().reused);
  EXPECT_NE(moved.find(kReused), nullptr);
  // Timing depends only on the replayed order and widths, so the horizon is unchanged even though
  // every address moved.
  EXPECT_EQ(moved.phase().horizon, recorded.phase().horizon);
  // The programs carry the new addresses.
  EXPECT_NE(moved.phase().programs, recorded.phase().programs);
  EXPECT_EQ(moved.result->first.transfers[0].width, ExchangeItemWidth::Paired64);
  // 0x1000 + 0x4000 = 0x5000, and the replayed paired width is kept.
  EXPECT_EQ(moved.result->first.transfers[0].owned().source_addresses, std::vector<std::uint32_t>{0x5000});
}

// Each of these gives way to the full selection without an event and
// records a new recipe; a recipe handed out earlier stays intact.
TEST(ExchangeScheduleCache, UnfitRecipeFallsBackSilently) {
  struct Case {
    const char* name;
    ExchangeScheduleProblem changed;
    std::vector<ExchangeItemWidth> widths;
  };
  ExchangeScheduleProblem added_destination = pairs_phase();
  // A third destination tile changes the shape hash, so the recipe no longer fits.
  added_destination.transfers.edit(1, [](ExchangeScheduleTransfer& t) { t.destinations.push_back({7, 0x3000}); });
  ExchangeScheduleProblem other_words = pairs_phase();
  // 64 to 65 words also changes the hash.
  other_words.transfers.edit(1, [](ExchangeScheduleTransfer& t) { t.words = 65; });
  // `widths` is what the fresh selection must choose; in the last case the shape is unchanged, yet
  // the 4-byte offset makes transfer 0 fall back to Word32.
  const Case cases[] = {
      {"added destination", added_destination, {ExchangeItemWidth::Paired64, ExchangeItemWidth::Word32}},
      {"changed word count", other_words, {ExchangeItemWidth::Paired64, ExchangeItemWidth::Word32}},
      // Same shape, but a source 4 bytes off loses the paired form.
      {"paired form lost", relocated(pairs_phase(), 4), {ExchangeItemWidth::Word32, ExchangeItemWidth::Word32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeScheduleCache cache;
    // Each case gets a fresh cache holding the recipe of the base phase.
    ASSERT_TRUE(CacheCall(cache, pairs_phase()).result.has_value());
    const auto before = cache.recipe(7);
    // Copies of the old contents, so the later checks can detect whether the handed-out recipe was
    // changed in place.
    const auto before_widths = before->widths;
    const auto before_hash = before->shape_hash;

    const CacheCall changed(cache, c.changed);
    ASSERT_TRUE(changed.result.has_value()) << changed.result.error().display();
    EXPECT_FALSE(changed.phase().reused);
    EXPECT_TRUE(changed.quiet());
    const auto after = cache.recipe(7);
    ASSERT_NE(after, nullptr);
    // The fallback installs a new recipe object rather than editing the old one.
    EXPECT_NE(after, before);
    EXPECT_EQ(after->widths, c.widths);
    EXPECT_EQ(before->widths, before_widths);
    EXPECT_EQ(before->shape_hash, before_hash);
    // Recipes are keyed by phase, so the new one replaces the old and the count stays 1.
    EXPECT_EQ(cache.size(), 1u);

    // The new recipe is the one that replays now.
    const CacheCall again(cache, c.changed);
    ASSERT_TRUE(again.result.has_value());
    // The recipe recorded for the changed problem fits it and replays.
    EXPECT_TRUE(again.phase().reused);
  }
}

// Moving both buffers on tile 2 by 0x200 puts the receive into A and the
// send from B into one 16 KiB memory element: the two may no longer overlap
// in time, so the recorded order gives other programs.
TEST(ExchangeScheduleCache, DifferentReplayedRowsFallBackSilently) {
  // Tile 2 receives 64 words at 0x3e00 (ending at 0x3f00) and sends from 0x4000; before relocation
  // the two lie in different 16 KiB elements.
  const ExchangeScheduleProblem problem{
      9, {transfer(0, 0x1000, {{2, 0x3e00}}, 64), transfer(2, 0x4000, {{4, 0x1000}}, 64)}};
  ExchangeScheduleCache cache;
  const CacheCall recorded(cache, problem);
  ASSERT_TRUE(recorded.result.has_value()) << recorded.result.error().display();
  const auto before = cache.recipe(9);
  // After 0x200 the receive lands at 0x4000 and the send at 0x4200, both in one element. The rows
  // rebuilt from the recorded order no longer match, so the cache selects afresh without an event.
  const CacheCall moved(cache, relocated(problem, 0x200));
  ASSERT_TRUE(moved.result.has_value()) << moved.result.error().display();
  EXPECT_FALSE(moved.phase().reused);
  EXPECT_TRUE(moved.quiet());
  // Keeping the receive and the send apart in time lengthens the schedule.
  EXPECT_NE(moved.phase().horizon, recorded.phase().horizon);
  EXPECT_NE(cache.recipe(9), before);
}

// New addresses can order transfers that were independent: a recorded
// order that places the reader first is no longer topological.
TEST(ExchangeScheduleCache, ReplayErrorIsReportedAndFallsBack) {
  // Transfer 0 carries 16 words to tile 2 at 0x2000; transfer 1 carries 1000 words from tile 2 at
  // 0x8000. At first they are independent, and the selection records transfer 1 first.
  ExchangeScheduleProblem problem{
      11, {transfer(0, 0x1000, {{2, 0x2000}}, 16), transfer(2, 0x8000, {{4, 0x1000}}, 1000)}};
  ExchangeScheduleCache cache;
  ASSERT_TRUE(CacheCall(cache, problem).result.has_value());
  ASSERT_EQ(cache.recipe(11)->transfer_order, (std::vector<std::uint32_t>{1, 0}));

  // Transfer 1 now reads tile 2's 0x2000, which transfer 0 writes, so transfer 1 must follow
  // transfer 0 and the recorded order {1, 0} fails.
  problem.transfers.edit(1, [](ExchangeScheduleTransfer& t) { t.source_addresses = {0x2000}; });
  const CacheCall reordered(cache, problem);
  ASSERT_TRUE(reordered.result.has_value()) << reordered.result.error().display();
  EXPECT_FALSE(reordered.phase().reused);
  // Unlike a silent misfit, a replay that errors emits the Debug event with the error text.
  const auto* failed = reordered.find(kReoptimized);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, event::Level::Debug);
  EXPECT_EQ(failed->target, "ipu_codegen::exchange::reuse");
  EXPECT_EQ(*failed->field("phase"), "11");
  EXPECT_EQ(*failed->field("error"),
            "exchange-schedule invariant failed: exchange order is not a topological permutation");
  // The fallback records the order that respects the new dependency.
  EXPECT_EQ(cache.recipe(11)->transfer_order, (std::vector<std::uint32_t>{0, 1}));
}

// Phases 1 and 2 have the same shape, but recipes are looked up only by phase id.
TEST(ExchangeScheduleCache, PhasesNeverShareARecipe) {
  ExchangeScheduleCache cache;
  ASSERT_TRUE(CacheCall(cache, pairs_phase(1)).result.has_value());
  const CacheCall other(cache, pairs_phase(2));
  ASSERT_TRUE(other.result.has_value());
  EXPECT_FALSE(other.phase().reused);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.recipe(1), cache.recipe(2));
  // The phase id does not enter the hash, so both recipes carry the same value.
  EXPECT_EQ(cache.recipe(1)->shape_hash, cache.recipe(2)->shape_hash);
  // Recording phase 2 left phase 1's recipe in place, so phase 1 still replays.
  const CacheCall first_again(cache, pairs_phase(1));
  ASSERT_TRUE(first_again.result.has_value());
  EXPECT_TRUE(first_again.phase().reused);
}

TEST(ExchangeScheduleCache, RefusedInputs) {
  ExchangeScheduleProblem paired_capture = pairs_phase();
  // An input that already has a paired width is refused; selection starts only from ordinary
  // transfers.
  paired_capture.transfers.edit(0, [](ExchangeScheduleTransfer& t) { t.width = ExchangeItemWidth::Paired64; });
  struct Case {
    const char* name;
    ExchangeScheduleProblem problem;
    std::uint16_t tile_count;
    std::string message;
  };
  // The tile count must lie in 1..1472 for the topology, and every source tile must be below the
  // tile count.
  const Case cases[] = {
      {"paired capture", paired_capture, kTiles,
       "invalid exchange-schedule snapshot: width selection requires an ordinary-transfer capture"},
      {"no tiles", pairs_phase(), 0, "invalid exchange-schedule snapshot: tile count 0 is outside the C600 topology"},
      {"too many tiles", pairs_phase(), 1473,
       "invalid exchange-schedule snapshot: tile count 1473 is outside the C600 topology"},
      {"invalid transfer", {7, {transfer(9, 0x1000, {{2, 0x2000}}, 16)}}, kTiles,
       "invalid exchange-schedule snapshot: phase 7 transfer 0 has source tile 9 outside 0..8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeScheduleCache cache;
    const CacheCall run(cache, c.problem, c.tile_count);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().display(), c.message);
    // A refused input records no recipe.
    EXPECT_TRUE(cache.empty());
  }
}

// A selection that fails keeps the recipe recorded before it.
TEST(ExchangeScheduleCache, FailedSelectionKeepsTheRecipe) {
  ExchangeScheduleCache cache;
  ASSERT_TRUE(CacheCall(cache, pairs_phase()).result.has_value());
  const auto recorded = cache.recipe(7);
  // A source beyond the word-unit send operand: no paired form stands in.
  ExchangeScheduleProblem unencodable = pairs_phase();
  // Moves transfer 1's source beyond what the send operand can encode; being an ordinary transfer,
  // it has no paired form to fall back on, so selection fails.
  unencodable.transfers.edit(1, [](ExchangeScheduleTransfer& t) { t.source_addresses = {0x100000}; });
  const CacheCall failed(cache, unencodable);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error().display(), "tile address 0x100000 is not encodable");
  // The error is returned, and the recipe recorded before the failure stays in the cache
  // untouched.
  EXPECT_EQ(cache.recipe(7), recorded);
}

TEST(ShapeHash, CoversTheShapeOnly) {
  const auto base = pending_from_problem(pairs_phase(), kTiles);
  ASSERT_TRUE(base.has_value());
  // The byte sequence written out by hand for the base phase.
  ipu_exchange::SipHasher13 expected;
  // The hash starts with the tile count, then the transfer count as a u64.
  expected.write_u16(kTiles);
  expected.write_u64(2);
  using Shape = std::tuple<std::uint16_t, std::uint32_t, std::vector<std::uint16_t>>;
  for (const auto& [source, words, tiles] : {Shape{0, 256, {2, 3}}, Shape{4, 64, {6}}}) {
    // For each transfer it writes the source tile, the word count, the number of source addresses,
    // the destination count and the destination tiles in order; addresses, widths and the phase id
    // never enter it.
    expected.write_u16(source);
    expected.write_u32(words);
    expected.write_u64(1);
    expected.write_u64(tiles.size());
    for (const auto tile : tiles) expected.write_u16(tile);
  }
  const std::uint64_t hash = pending_shape_hash(*base, kTiles);
  EXPECT_EQ(hash, expected.finish());

  auto moved = pending_from_problem(relocated(pairs_phase(12), 0x4000), kTiles);
  ASSERT_TRUE(moved.has_value());
  (*moved)[0].width = ExchangeItemWidth::Paired64;
  EXPECT_EQ(pending_shape_hash(*moved, kTiles), hash);

  auto swapped = *base;
  // Destination order counts, and a second source address changes the address count from 1 to 2;
  // both alter the hash.
  std::swap(swapped[0].destinations[0], swapped[0].destinations[1]);
  auto repeated = *base;
  repeated[1].source_addresses.push_back(0x9000);
  for (const auto& changed : {swapped, repeated}) EXPECT_NE(pending_shape_hash(changed, kTiles), hash);
  // The tile count is hashed too.
  EXPECT_NE(pending_shape_hash(*base, kTiles + 1), hash);
}

TEST(NormalizedRows, ClearAddressesAndFillIdleTiles) {
  ExchangeScheduleCache cache;
  const CacheCall run(cache, pairs_phase());
  ASSERT_TRUE(run.result.has_value());
  const auto& rows = cache.recipe(7)->rows;
  const auto& programs = run.phase().programs;
  ASSERT_EQ(rows.size(), programs.size());
  for (std::size_t tile = 0; tile < rows.size(); ++tile) {
    SCOPED_TRACE(tile);
    // Each row is the tile's program with its address words normalized, which lets relocated
    // copies compare equal.
    EXPECT_EQ(rows[tile], ipu_exchange::normalized_exchange_address_words(programs[tile]));
    // Every inactive tile gets the same one-word row.
    if (!run.phase().active[tile]) {
      EXPECT_EQ(rows[tile], std::vector<std::uint32_t>{0x43a00000});
    }
  }
  // Tile 0 sends from 0x1000, so its own program differs from its row.
  EXPECT_NE(rows[0], programs[0]);
}

}  // namespace
}  // namespace ipu_codegen::exchange::reuse
