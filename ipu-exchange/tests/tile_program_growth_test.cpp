// Tile schedules grown transfer by transfer through the phase program
// builder from real fabric rows: after a step, the incremental encoding of a
// touched tile must equal a fresh encoding word for word (or fail the same
// way), decode, and pass the program check. The builder places the
// transfers, so the test makes no placement rules of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "encoding/scheduled_program.hpp"
#include "lib/builder/phase_program_builder.hpp"
#include "lib/fabric/exchange_rows.hpp"
#include "lib/fabric/topology.hpp"
#include "lib/program/tile_program_validation.hpp"

namespace ipu_exchange {
namespace {

using encoding::Checkpoint;

struct Transfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> receivers;
  MulticastExchange exchange;
  std::uint32_t items = 0;
};

// Checkpoints with the bound of single groups and messages cleared: only a
// pair's bound is ever read back.
std::vector<Checkpoint> comparable(const encoding::CheckpointList& checkpoints) {
  std::vector<Checkpoint> out = checkpoints.to_vector();
  for (Checkpoint& c : out)
    if (!c.pair) c.bound = 0;
  return out;
}

// Encodes `tile` incrementally (from whatever prefix it holds; the
// encoding stays cached in it) and afresh; true when it encodes.
bool check_tile(std::uint16_t index, const TileProgramSchedule& tile) {
  auto incremental = tile.encoded();
  auto fresh = encoding::build_scheduled_program(tile.senders(), tile.receive_events(), tile.horizon(), std::nullopt);
  EXPECT_EQ(incremental.has_value(), fresh.has_value());
  if (!incremental || !fresh) {
    if (!incremental && !fresh) {
      EXPECT_EQ(incremental.error(), fresh.error());
    }
    return false;
  }
  const std::vector<std::uint32_t> words = (*incremental)->flatten_words();
  EXPECT_EQ(words, fresh->flatten_words()) << "tile " << index;
  EXPECT_EQ(comparable((*incremental)->checkpoints), comparable(fresh->checkpoints)) << "tile " << index;
  auto checked = diagnostic::validate_tile_program(index, tile, words);
  EXPECT_TRUE(checked.has_value()) << "tile " << index << ": " << checked.error().display();
  return !::testing::Test::HasFailure();
}

// Sets the value of a receiver row's ordinary pointer.
void set_pointer(Row& row, std::uint32_t value) {
  for (std::uint32_t& w : row)
    if (word::is_pic(w) && (w & word::kPicPairedFlag) == 0) w = (w & ~0x3ffffu) | value;
}

struct Growth {
  std::mt19937 rng;
  Topology topology;
  PhaseProgramBuilder builder;
  std::optional<Transfer> previous;
  int placed = 0;

  Growth(std::uint32_t seed, std::uint16_t tile_count)
      : rng(seed), topology(Topology::c600_prefix(tile_count)), builder(tile_count) {}

  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); }

  std::optional<Transfer> make_transfer() {
    const std::uint16_t n = topology.tile_count();
    Transfer t;
    t.sender = static_cast<std::uint16_t>(pick(0, n - 1));
    const std::uint32_t shape = pick(0, 7);
    if (shape < 4) {
      std::uint16_t r;
      do r = static_cast<std::uint16_t>(pick(0, n - 1)); while (r == t.sender);
      t.items = pick(0, 3) == 0 ? pick(52, 300) : pick(1, 60);
      auto p2p = topology.point_to_point(t.sender, r, t.items);
      if (!p2p) return std::nullopt;
      auto receiver = finalize_point_receiver(*p2p, topology.physical_unchecked(t.sender));
      if (!receiver) return std::nullopt;
      t.receivers = {r};
      t.exchange = {{*receiver}, p2p->sender};
    } else if (shape < 6) {
      std::vector<std::uint16_t> all(n);
      for (std::uint16_t i = 0; i < n; ++i) all[i] = i;
      std::shuffle(all.begin(), all.end(), rng);
      all.resize(pick(2, 3));
      t.items = pick(1, 120);
      auto m = topology.multicast(t.sender, all, t.items, 0);
      if (!m) return std::nullopt;
      t.receivers = all;
      t.exchange = *m;
    } else {
      // Whole pairs other than the sender's own.
      std::vector<std::uint16_t> pairs;
      for (std::uint16_t p = 0; p + 1 < n; p += 2)
        if (p / 2 != t.sender / 2) pairs.push_back(p);
      std::shuffle(pairs.begin(), pairs.end(), rng);
      pairs.resize(std::min<std::size_t>(pairs.size(), pick(1, 2)));
      for (std::uint16_t p : pairs) {
        t.receivers.push_back(p);
        t.receivers.push_back(static_cast<std::uint16_t>(p + 1));
      }
      t.items = pick(64, 130);
      auto m = topology.paired_multicast(t.sender, t.receivers, t.items);
      if (!m) return std::nullopt;
      t.exchange = *m;
    }
    if (pick(0, 3) == 0 && !patch_sender_address(t.exchange.sender, 8 * pick(0, 0x7000))) return std::nullopt;
    return t;
  }

  // One transfer placed by the builder at its earliest offset from a random
  // start; false when nothing was placed. The validating search encodes the
  // touched tiles as it goes, the deferred one does not, and the touched
  // tiles are encoded here only now and then, so that later steps meet both
  // a fresh prefix and one several changes old.
  bool step() {
    std::optional<Transfer> t;
    if (previous && pick(0, 2) == 0) {
      t = previous;
      // Continue writing where the previous receive stopped.
      for (std::size_t i = 0; i < t->receivers.size(); ++i)
        if (const auto& last = builder.tiles()[t->receivers[i]].last_receive();
            last && last->address_known && pick(0, 1))
          set_pointer(t->exchange.receivers[i], (last->next_address / 4) & 0x3ffff);
    } else {
      t = make_transfer();
    }
    if (!t) return false;
    const std::uint32_t spread[] = {0, 0, 60, 60, 200};
    const std::uint32_t start = pick(0, spread[pick(0, 4)]);
    auto offset =
        pick(0, 1) ? builder.earliest_transfer_offset(t->sender, {}, t->receivers, t->exchange, start, t->items)
                   : builder.earliest_transfer_offset_deferred(t->sender, {}, t->receivers, t->exchange, start, t->items);
    if (!offset) return false;
    auto appended = builder.append_transfer_at(t->sender, {}, t->receivers, t->exchange, *offset, t->items);
    EXPECT_TRUE(appended.has_value()) << appended.error().display();
    if (!appended) return false;
    std::vector<std::uint16_t> touched = t->receivers;
    touched.push_back(t->sender);
    for (const std::uint16_t tile : touched)
      if (pick(0, 2) != 0) check_tile(tile, builder.tiles()[tile]);
    previous = t;
    ++placed;
    return !::testing::Test::HasFailure();
  }
};

TEST(TileProgramGrowth, IncrementalEncodingMatchesFreshEncoding) {
  struct Run {
    std::uint16_t tiles;
    int steps;
  };
  // Few tiles make long programs (several word chunks), many tiles make
  // varied neighbours.
  const Run runs[] = {{4, 150}, {4, 150}, {6, 100}, {8, 80}, {12, 60}};
  std::uint32_t seed = 20240611;
  for (const Run& run : runs) {
    SCOPED_TRACE(fmt::format("seed {} tiles {}", seed, run.tiles));
    Growth growth(seed++, run.tiles);
    for (int s = 0; s < run.steps && !HasFailure(); ++s) growth.step();
    ASSERT_FALSE(HasFailure());
    // The runs must actually grow programs, not just reject placements.
    EXPECT_GT(growth.placed, run.steps / 2);
  }
}

}  // namespace
}  // namespace ipu_exchange
