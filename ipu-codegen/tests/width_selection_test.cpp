// Paired alternatives of 32-bit transfers and the choice between the
// ordinary and the paired schedule of a phase.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "exchange/phase_scheduling.hpp"
#include "exchange/width_selection.hpp"
#include "lib/support/event.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {
namespace {

namespace event = ipu_exchange::event;
using Destinations = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// A checked 32-bit transfer, as pending_from_problem builds it.
PendingTransfer word_transfer(std::uint16_t source, std::vector<std::uint32_t> sources, Destinations destinations,
                              std::uint32_t words) {
  // refresh_source_elements() runs last, after the addresses and word count are set; the
  // eligibility test then expects each alternative to carry this same source_elements.
  PendingTransfer t;
  t.source = source;
  t.source_addresses = std::move(sources);
  t.destinations = std::move(destinations);
  t.words = words;
  t.refresh_source_elements();
  return t;
}

// On the C600 numbering logical tiles 2j and 2j + 1 form a pair.
TEST(PairedTransferAlternatives, Eligibility) {
  const auto topology = ipu_exchange::Topology::c600_prefix(8);
  struct Case {
    const char* name;
    PendingTransfer transfer;
    std::optional<Destinations> paired;  // the alternative's destinations, or none
  };
  // A transfer already marked Paired64 with paired set gets no alternative, even though its lists
  // would otherwise qualify.
  PendingTransfer already_paired = word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 128);
  already_paired.width = ExchangeItemWidth::Paired64;
  already_paired.paired = 1;
  // Read together, the cases give the rule: the destinations are whole pairs, each pair sharing
  // one 8-aligned address; every source buffer is 8-aligned; the source's own pair is not among
  // the destinations; and the word count is one the fabric accepts (126, 129 and 8300 fail, 128
  // and 200 pass). With two pairs the alternative lists them in ascending tile order (6,4,7,5
  // becomes 4,5,6,7), while a single pair keeps its given order (3 before 2).
  const Case cases[] = {
      {"one pair", word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 128), Destinations{{2, 0x2000}, {3, 0x2000}}},
      {"pair listed upper tile first", word_transfer(0, {0x1000}, {{3, 0x2000}, {2, 0x2000}}, 128),
       Destinations{{3, 0x2000}, {2, 0x2000}}},
      {"pairs reordered by physical identifier",
       word_transfer(0, {0x1000}, {{6, 0x80}, {4, 0x40}, {7, 0x80}, {5, 0x40}}, 200),
       Destinations{{4, 0x40}, {5, 0x40}, {6, 0x80}, {7, 0x80}}},
      {"every Repeat buffer 8-aligned", word_transfer(0, {0x1000, 0x9000}, {{2, 0x2000}, {3, 0x2000}}, 128),
       Destinations{{2, 0x2000}, {3, 0x2000}}},
      {"126 words", word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 126), std::nullopt},
      {"odd word count", word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 129), std::nullopt},
      {"already paired", already_paired, std::nullopt},
      {"different addresses in a pair", word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2008}}, 128), std::nullopt},
      {"4- but not 8-aligned destinations", word_transfer(0, {0x1000}, {{2, 0x2004}, {3, 0x2004}}, 128), std::nullopt},
      {"4- but not 8-aligned source", word_transfer(0, {0x1004}, {{2, 0x2000}, {3, 0x2000}}, 128), std::nullopt},
      {"one Repeat buffer not 8-aligned", word_transfer(0, {0x1000, 0x3004}, {{2, 0x2000}, {3, 0x2000}}, 128),
       std::nullopt},
      {"three destinations", word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}, {4, 0x2000}}, 128), std::nullopt},
      {"two tiles of different pairs", word_transfer(0, {0x1000}, {{2, 0x2000}, {4, 0x2000}}, 128), std::nullopt},
      {"the source's partner among the destinations",
       word_transfer(2, {0x1000}, {{4, 0x2000}, {5, 0x2000}, {2, 0x8000}, {3, 0x8000}}, 128), std::nullopt},
      {"rows the fabric refuses", word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 8300), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PendingTransfer> pending = {c.transfer};
    // One optional comes back per pending transfer, in the same order; the outer result fails only
    // when the whole computation does.
    const auto alternatives = paired_transfer_alternatives(pending, topology, 8);
    ASSERT_TRUE(alternatives.has_value()) << alternatives.error().display();
    ASSERT_EQ(alternatives->size(), 1u);
    const auto& alternative = alternatives->front();
    // Presence must match the case, and a present alternative differs from its input only in
    // width, the paired marker and possibly the order of its destinations.
    ASSERT_EQ(alternative.has_value(), c.paired.has_value());
    if (!alternative) continue;
    EXPECT_EQ(alternative->width, ExchangeItemWidth::Paired64);
    EXPECT_EQ(alternative->paired, std::optional<std::uint16_t>(1));
    EXPECT_EQ(alternative->destinations, *c.paired);
    EXPECT_EQ(alternative->source, c.transfer.source);
    EXPECT_EQ(alternative->source_addresses, c.transfer.source_addresses);
    EXPECT_EQ(alternative->source_elements, c.transfer.source_elements);
    EXPECT_EQ(alternative->words, c.transfer.words);
  }
}

// The last tile of an odd tile count has no partner: its transfer stays
// ordinary, and the other transfers of the phase keep their alternatives.
TEST(PairedTransferAlternatives, SourceWithoutPartnerGetsNone) {
  // On 7 tiles, tile 6 would pair with tile 7, which does not exist.
  const auto topology = ipu_exchange::Topology::c600_prefix(7);
  const std::vector<PendingTransfer> pending = {
      word_transfer(6, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 128),
      word_transfer(0, {0x1000}, {{4, 0x2000}, {5, 0x2000}}, 128),
  };
  const auto alternatives = paired_transfer_alternatives(pending, topology, 7);
  ASSERT_TRUE(alternatives.has_value()) << alternatives.error().display();
  // Transfer 0 (source tile 6) gets no alternative while transfer 1 keeps its own: one partnerless
  // source does not spoil the others.
  EXPECT_FALSE((*alternatives)[0].has_value());
  ASSERT_TRUE((*alternatives)[1].has_value());
  EXPECT_EQ((*alternatives)[1]->paired, std::optional<std::uint16_t>(1));

  // The selection of such a phase schedules it instead of failing.
  const auto selected = select_transfer_widths(3, topology, pending, 7);
  ASSERT_TRUE(selected.has_value()) << selected.error().display();
  EXPECT_EQ(selected->pending[0].width, ExchangeItemWidth::Word32);
}

TEST(PairedTransferAlternatives, DestinationOutsideTheTopologyEndsTheComputation) {
  const auto topology = ipu_exchange::Topology::c600_prefix(8);
  const std::vector<PendingTransfer> pending = {
      word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 128),
      word_transfer(4, {0x1000}, {{2, 0x4000}, {9, 0x4000}}, 128),
  };
  // Tile 9 lies past the 8-tile topology, so the computation fails as a whole, even though
  // transfer 0 alone would be eligible.
  const auto alternatives = paired_transfer_alternatives(pending, topology, 8);
  ASSERT_FALSE(alternatives.has_value());
  EXPECT_EQ(alternatives.error().display(), "logical tile 9 is out of range");
}

// Runs one selection for phase 5 with the recorder installed by ScopedConsumer for the length of
// the call; tests then look up the recorded events by message or count them by target.
struct Selection {
  event::Recorder recorder;
  LoweringResult<ScheduledPending> result = std::unexpected(ExchangeLoweringError::overflow());

  Selection(std::vector<PendingTransfer> pending, std::uint16_t tile_count = 8,
            std::uint16_t topology_tiles = 8) {
    event::ScopedConsumer scope(recorder);
    result = select_transfer_widths(5, ipu_exchange::Topology::c600_prefix(topology_tiles), std::move(pending),
                                    tile_count);
  }
  // Returns the first record whose message matches exactly, or null when none does.
  const event::Recorder::Record* find(std::string_view message) const {
    for (const auto& r : recorder.records)
      if (r.message == message) return &r;
    return nullptr;
  }
  // Counts the records from one target; the tests use it to check how many exchange events a
  // single selection produced.
  std::size_t count(std::string_view target) const {
    std::size_t n = 0;
    for (const auto& r : recorder.records) n += r.target == target;
    return n;
  }
};

constexpr std::string_view kTarget = "ipu_codegen::exchange";

TEST(SelectTransferWidths, WithoutCandidatesIsTheOrdinaryOptimization) {
  // The destinations 0x2000 and 0x2008 differ within the pair, so neither transfer has a paired
  // form; the selection must then emit no event and match optimize_owned_pending field for field.
  const std::vector<PendingTransfer> pending = {
      word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2008}}, 128),
      word_transfer(4, {0x1000}, {{6, 0x3000}}, 64),
  };
  const Selection selection(pending);
  ASSERT_TRUE(selection.result.has_value()) << selection.result.error().display();
  EXPECT_EQ(selection.count(kTarget), 0u);

  const auto plain = optimize_owned_pending(ipu_exchange::Topology::c600_prefix(8), pending, 8);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(selection.result->pending, pending);
  EXPECT_EQ(selection.result->optimized.schedule.horizon, plain->optimized.schedule.horizon);
  EXPECT_EQ(selection.result->optimized.schedule.order, plain->optimized.schedule.order);
  EXPECT_EQ(selection.result->optimized.strategy, plain->optimized.strategy);
}

TEST(SelectTransferWidths, ComparesBothCandidates) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> pending;
    bool use_paired;
  };
  const Case cases[] = {
      // Half the items make the paired form clearly shorter.
      {"paired is shorter",
       {word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 256), word_transfer(4, {0x1000}, {{6, 0x3000}}, 64)},
       true},
      // A long independent transfer sets the horizon of both candidates.
      {"equal horizons keep the ordinary candidate",
       {word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 128), word_transfer(4, {0x1000}, {{6, 0x3000}}, 4000)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Selection selection(c.pending);
    ASSERT_TRUE(selection.result.has_value()) << selection.result.error().display();
    // When both candidates schedule, the comparison is the one exchange event; its fields record
    // the phase, the single candidate, the choice and both horizons as strings.
    ASSERT_EQ(selection.count(kTarget), 1u);
    const auto* compared = selection.find("compared ordinary and paired exchange schedules");
    ASSERT_NE(compared, nullptr);
    EXPECT_EQ(compared->level, event::Level::Info);
    EXPECT_EQ(*compared->field("phase"), "5");
    EXPECT_EQ(*compared->field("candidates"), "1");
    EXPECT_EQ(*compared->field("use_paired"), c.use_paired ? "true" : "false");
    const std::string& ordinary = *compared->field("ordinary_horizon");
    const std::string& paired = *compared->field("paired_horizon");
    // Paired wins only when it is strictly shorter; when the 4000-word transfer sets both
    // horizons, the tie keeps the ordinary schedule.
    if (c.use_paired)
      EXPECT_LT(std::stoul(paired), std::stoul(ordinary));
    else
      EXPECT_EQ(paired, ordinary);

    const ScheduledPending& chosen = *selection.result;
    // Only the candidate transfer changes width; the unrelated second transfer comes back
    // unchanged.
    EXPECT_EQ(chosen.pending[0].width, c.use_paired ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32);
    EXPECT_EQ(chosen.pending[1], c.pending[1]);
    // The chosen schedule's horizon, printed, equals the horizon the event reported for the
    // winner.
    EXPECT_EQ(std::to_string(chosen.optimized.schedule.horizon), c.use_paired ? paired : ordinary);
  }
}

// A word-unit send operand reaches 0xffffc; the paired send counts in
// 8-byte units and reaches further.
TEST(SelectTransferWidths, UnencodableOrdinaryCandidateLeavesThePairedOne) {
  // Source address 0x100000 lies past the 0xffffc reach of the word-unit operand, so only the
  // paired candidate encodes; the failure is logged at debug level and no comparison event
  // follows.
  const Selection selection({word_transfer(0, {0x100000}, {{2, 0x2000}, {3, 0x2000}}, 128)});
  ASSERT_TRUE(selection.result.has_value()) << selection.result.error().display();
  EXPECT_EQ(selection.result->pending[0].width, ExchangeItemWidth::Paired64);
  const auto* failed = selection.find("ordinary exchange candidate is not encodable");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, event::Level::Debug);
  EXPECT_EQ(failed->target, kTarget);
  EXPECT_EQ(*failed->field("phase"), "5");
  EXPECT_EQ(*failed->field("error"), "tile address 0x100000 is not encodable");
  EXPECT_EQ(selection.find("compared ordinary and paired exchange schedules"), nullptr);
}

TEST(SelectTransferWidths, FailingPairedCandidateLeavesTheOrdinaryResult) {
  // Tile 9 lies on the topology but outside the phase: both candidates
  // fail, and the ordinary candidate's error is the selection's.
  const Selection both_fail(
      {word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 128), word_transfer(4, {0x1000}, {{9, 0x3000}}, 64)},
      8, 16);
  // When both candidates fail, the ordinary candidate's InvalidDestination error is returned, and
  // the paired failure is logged as the one exchange event.
  ASSERT_FALSE(both_fail.result.has_value());
  EXPECT_EQ(both_fail.result.error().kind(), ExchangeLoweringError::Kind::InvalidDestination);
  const auto* failed = both_fail.find("paired exchange candidate is not encodable");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, event::Level::Debug);
  EXPECT_EQ(*failed->field("phase"), "5");
  EXPECT_EQ(*failed->field("error"), "exchange destination is not writable");
  EXPECT_EQ(both_fail.count(kTarget), 1u);
}

// A consumer is single-threaded: a context's consumer hears the events of
// its entry point on the caller's thread only, even when the context has
// workers, and a thread nobody routed hears nothing.
TEST(SelectTransferWidths, EventsReachTheContextsConsumerOnTheCallersThread) {
  struct ThreadRecorder : event::Recorder {
    std::vector<std::thread::id> threads;
    // Notes the thread of each event before handing it to the base recorder, so the test can check
    // where events were delivered.
    void on_event(const event::Event& e) override {
      threads.push_back(std::this_thread::get_id());
      Recorder::on_event(e);
    }
  } recorder;
  WorkerPool workers(2);
  const ExecutionContext context{.workers = &workers, .consumer = &recorder};
  const std::vector<PendingTransfer> pending = {word_transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 128),
                                                word_transfer(4, {0x1000}, {{6, 0x4000}}, 64)};
  ASSERT_TRUE(select_transfer_widths(context, 5, ipu_exchange::Topology::c600_prefix(8), pending, 8));
  ASSERT_FALSE(recorder.records.empty());
  // Even with two workers, every event reached the consumer on the calling thread.
  for (const auto& id : recorder.threads) EXPECT_EQ(id, std::this_thread::get_id());
  // The route ends with the entry point; another thread was never routed.
  const std::size_t heard = recorder.records.size();
  event::info(kTarget, "after the entry point");
  std::thread([] { event::info(kTarget, "from an unrouted thread"); }).join();
  // Neither event sent after the call reached the recorder, from this thread or from another,
  // because the routing lasts only for the call.
  EXPECT_EQ(recorder.records.size(), heard);
}

}  // namespace
}  // namespace ipu_codegen::exchange
