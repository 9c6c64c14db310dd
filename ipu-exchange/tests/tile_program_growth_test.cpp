// Tile schedules grown transfer by transfer from real fabric rows: after
// every step the incremental encoding of each touched tile must equal a
// fresh encoding word for word (or fail the same way), decode, and pass the
// program check. Placements follow the builder's rules: one message at a
// time per tile, receive streams in order, compatible simultaneous controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "diagnostic/tile_program_validation.hpp"
#include "encoding/scheduled_program.hpp"
#include "lib/fabric/exchange_rows.hpp"
#include "lib/fabric/row_timing.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_exchange {
namespace {

using encoding::Checkpoint;
using Updates = std::vector<std::pair<std::uint16_t, TileProgramSchedule>>;

struct Transfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> receivers;
  MulticastExchange exchange;
  std::uint32_t items = 0;
};

bool meeting_allowed(ReceiveEventKind a, ReceiveEventKind b) {
  auto mux = [](ReceiveEventKind k) { return k == ReceiveEventKind::Source || k == ReceiveEventKind::Teardown; };
  return (a == ReceiveEventKind::Pointer && mux(b)) || (b == ReceiveEventKind::Pointer && mux(a));
}

// Whether the receive would remove `existing` when appended.
bool made_redundant(const ReceiveEvent& existing, const ScheduledReceiverWindow& window,
                    const ReceiveRowTiming& timing, const ReceiveContinuation& previous) {
  if (window.continues_paired && previous.paired_end_seen && existing.kind == ReceiveEventKind::PairedFormat &&
      existing.cycle == previous.paired_end_cycle)
    return true;
  if (window.source_start != previous.source_end || existing.cycle != previous.source_end) return false;
  return previous.paired ? existing.kind == ReceiveEventKind::PairedTeardown && timing.paired && window.continues_paired
                         : existing.kind == ReceiveEventKind::Teardown && !timing.paired;
}

bool window_conflicts(const TileProgramSchedule& tile, const ScheduledReceiverWindow& window,
                      const ReceiveRowTiming& timing) {
  const auto& events = tile.receive_events();
  for (const ReceiveEvent& e : window.events) {
    auto first = std::partition_point(events.begin(), events.end(), [&](const ReceiveEvent& x) { return x.cycle < e.cycle; });
    for (auto it = first; it != events.end() && it->cycle == e.cycle; ++it) {
      if (meeting_allowed(e.kind, it->kind)) continue;
      if (tile.last_receive() && made_redundant(*it, window, timing, *tile.last_receive())) continue;
      return true;
    }
    for (const ScheduledSenderRow& s : tile.senders())
      if (s.payload_start == e.cycle || s.payload_start + 1 == e.cycle) return true;
  }
  return false;
}

// The tile updates of placing `t` at offset `o`, or none when a placement
// rule forbids it.
std::optional<Updates> place(const std::vector<TileProgramSchedule>& tiles, const Transfer& t, std::uint32_t o) {
  auto sender_timing = sender_row_timing(t.exchange.sender, o);
  if (!sender_timing) return std::nullopt;
  const auto [start, end, horizon] = *sender_timing;
  TileProgramSchedule sender = tiles[t.sender];
  const auto& rows = sender.senders();
  const auto next = std::partition_point(rows.begin(), rows.end(), [&](const auto& s) { return s.payload_start < start; });
  if ((next != rows.begin() && std::prev(next)->payload_end > start) || (next != rows.end() && next->payload_start < end))
    return std::nullopt;
  for (const ReceiveEvent& e : sender.receive_events())
    if (e.cycle == start || e.cycle == start + 1) return std::nullopt;
  sender.insert_sender_row({t.exchange.sender, start, end}, horizon);

  Updates updates;
  updates.emplace_back(t.sender, std::move(sender));
  for (std::size_t i = 0; i < t.receivers.size(); ++i) {
    const std::uint16_t r = t.receivers[i];
    if (r != t.sender) updates.emplace_back(r, tiles[r]);
    TileProgramSchedule& tile = r == t.sender ? updates.front().second : updates.back().second;
    auto timing = receive_row_timing(t.exchange.receivers[i], 0);
    EXPECT_TRUE(timing.has_value());
    if (!timing) return std::nullopt;
    auto window = scheduled_receive_window(*timing, o, t.items, tile.last_receive());
    if (!window) return std::nullopt;
    if (const auto& last = tile.last_receive();
        last && (window->source_start < last->source_end || window->payload_start < last->payload_end))
      return std::nullopt;
    if (window_conflicts(tile, *window, *timing)) return std::nullopt;
    tile.append_receiver_at(*window, *timing, t.items);
  }
  return updates;
}

// The earliest offset the receivers' previous streams allow.
std::uint32_t receive_lower_bound(const std::vector<TileProgramSchedule>& tiles, const Transfer& t) {
  std::uint32_t bound = 0;
  auto raise = [&](std::uint32_t a, std::uint32_t b) { bound = std::max(bound, a > b ? a - b : 0); };
  for (std::size_t i = 0; i < t.receivers.size(); ++i) {
    const auto& last = tiles[t.receivers[i]].last_receive();
    if (!last) continue;
    auto timing = receive_row_timing(t.exchange.receivers[i], 0);
    if (!timing) continue;
    raise(last->source_end, timing->source ? *timing->source : timing->paired_start.value_or(0));
    if (!last->paired && timing->paired_start) raise(last->payload_end, *timing->paired_start);
    if (timing->pointer) raise(last->payload_end, *timing->pointer);
  }
  return bound;
}

// Checkpoints with the bound of single groups and messages cleared: only a
// pair's bound is ever read back.
std::vector<Checkpoint> comparable(const encoding::Chunks<Checkpoint>& checkpoints) {
  std::vector<Checkpoint> out = checkpoints.to_vector();
  for (Checkpoint& c : out)
    if (!c.pair) c.bound = 0;
  return out;
}

// Encodes `tile` incrementally and afresh; true when it encodes.
bool check_tile(std::uint16_t index, const TileProgramSchedule& tile, TileProgramSchedule& encoded_copy) {
  encoded_copy = tile;
  auto incremental = encoded_copy.encoded();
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
  std::vector<TileProgramSchedule> tiles;
  std::optional<Transfer> previous;
  int placed = 0;

  Growth(std::uint32_t seed, std::uint16_t tile_count)
      : rng(seed), topology(Topology::c600_prefix(tile_count)), tiles(tile_count) {}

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

  // One transfer placed at the first workable offset from a random start;
  // false when nothing was placed.
  bool step() {
    std::optional<Transfer> t;
    if (previous && pick(0, 2) == 0) {
      t = previous;
      // Continue writing where the previous receive stopped.
      for (std::size_t i = 0; i < t->receivers.size(); ++i)
        if (const auto& last = tiles[t->receivers[i]].last_receive(); last && last->address_known && pick(0, 1))
          set_pointer(t->exchange.receivers[i], (last->next_address / 4) & 0x3ffff);
    } else {
      t = make_transfer();
    }
    if (!t) return false;
    // Receive streams on a tile never go back in time; starting right at
    // the bound makes streams that continue one another.
    const std::uint32_t spread[] = {0, 0, 60, 60, 200};
    std::uint32_t o = receive_lower_bound(tiles, *t) + pick(0, spread[pick(0, 4)]);
    for (std::uint32_t tries = 0; tries < 400; ++tries, ++o) {
      auto updates = place(tiles, *t, o);
      if (!updates) continue;
      bool encodable = true;
      std::vector<TileProgramSchedule> encoded(updates->size());
      for (std::size_t i = 0; i < updates->size(); ++i)
        encodable &= check_tile((*updates)[i].first, (*updates)[i].second, encoded[i]);
      if (::testing::Test::HasFailure()) return false;
      if (!encodable) continue;
      // Keep the encoded copy or the bare schedule, so that later steps
      // meet both a fresh prefix and one several changes old.
      for (std::size_t i = 0; i < updates->size(); ++i)
        tiles[(*updates)[i].first] = pick(0, 2) ? std::move(encoded[i]) : std::move((*updates)[i].second);
      previous = t;
      ++placed;
      return true;
    }
    return false;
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
