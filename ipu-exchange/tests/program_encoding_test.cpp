// The tile program encoder: worked programs, folding controls into messages,
// SENDPICP alignment, its error texts in order, and the incremental restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "diagnostic/plan_program.hpp"
#include "lib/program/tile_program_validation.hpp"
#include "encoding/block_pool.hpp"
#include "encoding/chunks.hpp"
#include "encoding/scheduled_program.hpp"
#include "lib/fabric/instruction.hpp"
#include "tile_schedule_fixture.hpp"

namespace ipu_exchange::encoding {
namespace {

using Words = std::vector<std::uint32_t>;
using K = ReceiveEventKind;

ReceiveEvent source(std::uint32_t cycle, std::uint32_t value = 0) { return {cycle, word::xpic(0, value), K::Source}; }
ReceiveEvent teardown(std::uint32_t cycle) { return {cycle, word::xpic(0, word::kTeardownCode), K::Teardown}; }
ReceiveEvent pointer(std::uint32_t cycle, std::uint32_t value = 0) { return {cycle, word::pic(0, value), K::Pointer}; }

// A sender row whose payload is one explicit send of `first` items and,
// when `rest` > 0, an offset send of `rest` items.
ScheduledSenderRow message(std::uint32_t start, std::uint32_t first, std::uint32_t rest = 0,
                           std::uint32_t operand = 0, std::uint32_t control = 1) {
  ScheduledSenderRow s;
  s.row = {word::kSync3, word::explicit_send(first, operand, control), word::kReturn};
  if (rest > 0) s.row = {word::kSync3, word::explicit_send(first, operand, control),
                         word::offset_send(rest, 0, control), word::kReturn};
  s.payload_start = start;
  s.payload_end = start + first + rest;
  return s;
}

ExchangeResult<Words> encode(const std::vector<ScheduledSenderRow>& senders, const std::vector<ReceiveEvent>& events,
                             std::uint32_t horizon) {
  auto built = build_scheduled_program(senders, events, horizon, std::nullopt);
  if (!built) return std::unexpected(built.error());
  return built->flatten_words();
}

// Decodes the program and checks it against a schedule holding the same rows
// and events.
void expect_valid(const std::vector<ScheduledSenderRow>& senders, const std::vector<ReceiveEvent>& events,
                  std::uint32_t horizon, const Words& words) {
  const TileProgramSchedule schedule = testing::schedule_of(senders, events, horizon);
  auto checked = diagnostic::validate_tile_program(0, schedule, words);
  EXPECT_TRUE(checked.has_value()) << checked.error().display();
}

TEST(ProgramEncoding, WorkedPrograms) {
  const std::uint32_t pair18 = word::sendpicp(8, 0, 0, 0);
  struct Case {
    const char* name;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> events;
    std::uint32_t horizon;
    Words words;
  };
  const Case cases[] = {
      {"idle horizon 5", {}, {}, 5, {0x40a00004, word::kReturn}},
      {"no program", {}, {}, 0, {word::kReturn}},
      {"one source", {}, {source(10, 7)}, 20, {word::xpic(9, 7), word::delay(10), word::kReturn}},
      {"pair at cycle 3",
       {},
       {pointer(3, 0x10), source(3, 5)},
       10,
       {0x40a00000, 0x40a00000, pair18, word::sendpicp_payload(0x10, 5), word::kReturn}},
      {"pair at cycle 1 opens the program",
       {},
       {source(1, 5), pointer(1, 0x10)},
       10,
       {word::sendpicp(10, 0, 0, 0), word::sendpicp_payload(0x10, 5), word::kReturn}},
      {"point-to-point sender", {message(140, 1)}, {}, 141,
       {word::delay(140), word::explicit_send(1, 0, 1), word::kReturn}},
      {"point-to-point receiver",
       {},
       {{113, 0x641c0000, K::Source}, {114, 0x64000640, K::Teardown}, {165, word::pic(50, 0), K::Pointer}},
       171,
       {0x641c0000, 0x64000640, word::pic(50, 0), word::delay(6), word::kReturn}},
      {"far control waits with Delays",
       {},
       {source(5000, 2)},
       5000,
       {word::delay(5000 - 4096), word::xpic(4095, 2), word::kReturn}},
      {"offset send beyond 64 items", {message(10, 64, 100)}, {}, 180,
       {word::delay(10), word::explicit_send(64, 0, 1), word::offset_send(100, 0, 1), word::delay(6), word::kReturn}},
      // The Delays before a SENDPICP: as few words as cover the gap and leave
      // the SENDPICP on an even word; each takes as much as the words after
      // it allow (at most 0x80000, leaving one cycle for each later word).
      // An even split (5 + 5, 0x40005 + 0x40005, ...) fails these.
      {"gap of 10 before a pair on word 0 splits 9 + 1",
       {},
       {pointer(11, 0x10), teardown(11)},
       20,
       {word::delay(9), word::delay(1), word::sendpicp(10, 0, 0, 0), word::sendpicp_payload(0x10, word::kTeardownCode),
        word::kReturn}},
      {"gap beyond one Delay splits 0x80000 + 10",
       {},
       {pointer(0x8000b, 0x10), teardown(0x8000b)},
       0x8000b + 9,
       {word::delay(0x80000), word::delay(10), word::sendpicp(10, 0, 0, 0),
        word::sendpicp_payload(0x10, word::kTeardownCode), word::kReturn}},
      {"gap beyond one Delay after one word splits 0x80000 + 9 + 1",
       {},
       {source(1, 7), pointer(0x8000c, 0x10), teardown(0x8000c)},
       0x8000c + 9,
       {word::xpic(0, 7), word::delay(0x80000), word::delay(9), word::delay(1), word::sendpicp(10, 0, 0, 0),
        word::sendpicp_payload(0x10, word::kTeardownCode), word::kReturn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto words = encode(c.senders, c.events, c.horizon);
    ASSERT_TRUE(words.has_value()) << words.error().display();
    EXPECT_EQ(*words, c.words);
    expect_valid(c.senders, c.events, c.horizon, *words);
  }
}

TEST(ProgramEncoding, ControlsInsideAMessageRideOnItsSends) {
  struct Case {
    const char* name;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> events;
    std::uint32_t horizon;
    Words words;
  };
  const Case cases[] = {
      // 49 items, then the pointer rides on a continuation of the last 51.
      {"pointer",
       {message(200, 64, 36, 9)},
       {pointer(250, 0x20)},
       300,
       {word::delay(200), word::explicit_send(49, 9, 1), word::pic_send(51, 2, 0x20), word::kReturn}},
      // The continuation stops before the next control; the teardown goes on
      // the XPIC selector.
      {"teardown then pointer",
       {message(200, 64, 36)},
       {teardown(220), pointer(230, 0x20)},
       300,
       {word::delay(200), word::explicit_send(19, 0, 1), word::pic_send(10, 0, 0x640), word::pic_send(64, 2, 0x20),
        word::offset_send(7, 0, 1), word::kReturn}},
      // A pair inside the payload is a SENDPICP that keeps the send control
      // and continues at the next source unit.
      {"pair",
       {message(100, 64, 0, 16, 2)},
       {source(111, 3), pointer(111, 0x40)},
       164,
       {word::delay(100), word::explicit_send(10, 16, 2), word::sendpicp(54, 0, 26, 2),
        word::sendpicp_payload(0x40, 3), word::kReturn}},
      // Without the leading Delay the SENDPICP would start on an odd word, so
      // the payload before it is split in two sends.
      {"pair after a split payload",
       {message(0, 64, 0, 16, 2)},
       {source(11, 3), pointer(11, 0x40)},
       64,
       {word::explicit_send(1, 16, 2), word::offset_send(9, 0, 2), word::sendpicp(54, 0, 26, 2),
        word::sendpicp_payload(0x40, 3), word::kReturn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto words = encode(c.senders, c.events, c.horizon);
    ASSERT_TRUE(words.has_value()) << words.error().display();
    EXPECT_EQ(*words, c.words);
    expect_valid(c.senders, c.events, c.horizon, *words);
  }
}

TEST(ProgramEncoding, FailuresNameTheirRule) {
  struct Case {
    const char* name;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> events;
    std::uint32_t horizon;
    const char* message;
  };
  ScheduledSenderRow no_send = message(10, 4);
  no_send.row = {word::kSync3, word::delay(4), word::kReturn};
  ScheduledSenderRow two_sends = message(10, 4);
  two_sends.row = {word::kSync3, word::explicit_send(2, 0, 1), word::explicit_send(2, 0, 1), word::kReturn};
  ScheduledSenderRow short_row = message(10, 4);
  short_row.payload_end = 20;
  const Case cases[] = {
      {"pair at cycle 2 needs two Delay words for one cycle", {}, {pointer(2), source(2)}, 10,
       "SENDPICP instruction alignment"},
      {"two XPIC controls at one cycle", {}, {source(5), teardown(5)}, 10, "incompatible simultaneous receive controls"},
      {"three controls at one cycle", {}, {source(5), teardown(5), pointer(5)}, 10,
       "incompatible simultaneous receive controls"},
      {"paired pointer cannot pair", {}, {source(5), {5, word::pic(0, 0), K::PairedPointer}}, 10,
       "incompatible simultaneous receive controls"},
      {"pair at phase entry", {}, {pointer(0), source(0)}, 10, "receive control at phase entry"},
      {"pair after the horizon", {}, {pointer(5), source(5)}, 3, "receive control order"},
      {"pair at the horizon", {}, {pointer(5), source(5)}, 4, "empty SENDPICP interval"},
      {"events out of order", {}, {source(10), teardown(5)}, 20, "receive event order"},
      {"two controls without a cycle between", {}, {source(0)}, 20, "receive control issue interval"},
      {"not a control", {}, {{5, word::delay(1), K::Pointer}}, 20, "receive timed event"},
      {"event after the horizon", {}, {source(10)}, 5, "plan delay order"},
      {"overlapping messages", {message(10, 4), message(12, 4)}, {}, 20, "plan delay order"},
      {"control on the payload's first item", {message(10, 4)}, {pointer(11)}, 20, "unencodable initial send control"},
      {"row without explicit send", {no_send}, {}, 20, "sender payload"},
      {"two explicit sends", {two_sends}, {}, 20, "multiple initial sends"},
      {"payload shorter than its interval", {short_row}, {}, 20, "sender payload horizon"},
      {"pair on the payload's second item at an odd word", {message(0, 4)}, {pointer(2), source(2)}, 20,
       "SENDPICP instruction alignment"},
      {"source operand beyond 18 bits", {message(10, 64, 0, 0x3ffff)}, {pointer(20), source(20)}, 80,
       "SENDPICP operand"},
      {"horizon before the end of a message", {message(10, 4)}, {}, 12, "plan delay order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto words = encode(c.senders, c.events, c.horizon);
    ASSERT_FALSE(words.has_value()) << fmt::format("{:#x}", fmt::join(*words, ", "));
    EXPECT_EQ(words.error().debug(), fmt::format("Schedule(\"{}\")", c.message)) << words.error().display();
  }
}

TEST(ProgramEncoding, AlignedDelaysBeforeAPairAddUpExactly) {
  // Gaps beyond one Delay word: the count covers the gap and keeps the
  // SENDPICP on an even word, and no Delay exceeds the longest one.
  for (const std::uint32_t lead : {0u, 1u}) {
    for (const std::uint32_t gap : {1u, 2u, 0x80000u, 0x80001u, 0x80002u, 0x100000u, 0x100001u, 0x180005u}) {
      SCOPED_TRACE(fmt::format("lead {} gap {:#x}", lead, gap));
      std::vector<ReceiveEvent> events;
      if (lead) events.push_back(source(1));
      const std::uint32_t z = lead + gap + 1;
      events.push_back(pointer(z));
      events.push_back(teardown(z));
      auto words = encode({}, events, z + 3);
      if (!words) {
        // One cycle of gap after an even prefix cannot be split over two words.
        EXPECT_EQ(words.error(), ExchangeError::schedule(ScheduleRule::SendpicpInstructionAlignment));
        EXPECT_TRUE(gap == 1 && !lead);
        continue;
      }
      std::uint32_t delayed = 0;
      std::size_t at = lead;
      while (word::is_delay((*words)[at])) delayed += word::delay_cycles((*words)[at++]);
      EXPECT_EQ(delayed, gap);
      EXPECT_EQ(at % 2, 0u);
      EXPECT_TRUE(word::is_sendpicp((*words)[at]));
      expect_valid({}, events, z + 3, *words);
    }
  }
}

// Flattened words of an encoding, and the schedule's words encoded afresh.
Words from_scratch(const TileProgramSchedule& s) {
  auto built = build_scheduled_program(s.senders(), s.receive_events(), s.horizon(), std::nullopt);
  EXPECT_TRUE(built.has_value());
  return built ? built->flatten_words() : Words{};
}

TEST(ProgramEncoding, AppendingAtTheEndReusesThePrefix) {
  // Many short messages make a long program; a row appended at the end
  // restarts from the last checkpoint and shares every full chunk.
  TileProgramSchedule schedule;
  std::uint32_t start = 10;
  for (int i = 0; i < 200; ++i, start += 20) schedule.insert_sender_row(message(start, 4), start + 4);
  auto first = schedule.encoded();
  ASSERT_TRUE(first.has_value());
  const auto& base = **first;
  ASSERT_GT(base.words.size(), 3 * Chunks<std::uint32_t>::kChunkSize);

  schedule.insert_sender_row(message(start, 4), start + 4);
  EXPECT_EQ(schedule.base().get(), &base);
  auto second = schedule.encoded();
  ASSERT_TRUE(second.has_value());
  const auto& next = **second;
  EXPECT_EQ(next.flatten_words(), from_scratch(schedule));

  const Checkpoint& last = base.checkpoints.back();
  const std::uint64_t shared = last.word_len / Chunks<std::uint32_t>::kChunkSize;
  for (std::uint64_t c = 0; c < shared; ++c) EXPECT_EQ(next.words.chunk_identity(c), base.words.chunk_identity(c));
  for (std::uint64_t i = 0; i < last.word_len; ++i) ASSERT_EQ(next.words[i], base.words[i]);
  const std::uint64_t kept = base.checkpoints.size() / CheckpointList::kChunkSize;
  for (std::uint64_t c = 0; c < kept; ++c)
    EXPECT_EQ(next.checkpoints.chunk_identity(c), base.checkpoints.chunk_identity(c));
  // The old encoding is untouched by the new one.
  EXPECT_EQ(base.words.back(), word::kReturn);
  EXPECT_EQ(base.words.size(), next.words.size() - 2);
}

TEST(ProgramEncoding, RestartHonoursChangesBeforeTheEnd) {
  // Changes that reach into the encoded part: an event inside the last
  // message, a row in front, and a pair whose SENDPICP length depended on the
  // old horizon. Each incremental result equals the fresh encoding.
  struct Step {
    const char* name;
    void (*change)(TileProgramSchedule&);
  };
  auto window = [](std::vector<ReceiveEvent> events, std::uint32_t horizon) {
    ScheduledReceiverWindow w;
    w.events = std::move(events);
    w.horizon = horizon;
    w.source_start = 1;
    return w;
  };
  static const ReceiveRowTiming timing = [] {
    ReceiveRowTiming t;
    t.source = 1;
    return t;
  }();
  static auto add = [window](TileProgramSchedule& s, std::vector<ReceiveEvent> events, std::uint32_t horizon) {
    s.append_receiver_at(window(std::move(events), horizon), timing, 1);
  };
  const Step steps[] = {
      {"rows", [](TileProgramSchedule& s) {
         s.insert_sender_row(message(100, 20), 120);
         s.insert_sender_row(message(300, 30), 330);
       }},
      {"control inside the last message", [](TileProgramSchedule& s) { add(s, {pointer(310)}, 330); }},
      {"row in front", [](TileProgramSchedule& s) { s.insert_sender_row(message(20, 10), 30); }},
      {"pair bounded by the horizon", [](TileProgramSchedule& s) { add(s, {pointer(340), source(340)}, 360); }},
      {"horizon moves on", [](TileProgramSchedule& s) { add(s, {teardown(380)}, 390); }},
      {"control at the end of the last message", [](TileProgramSchedule& s) { add(s, {teardown(330)}, 390); }},
  };
  TileProgramSchedule schedule;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(schedule);
    auto encoding = schedule.encoded();
    ASSERT_TRUE(encoding.has_value()) << encoding.error().display();
    const Words words = (*encoding)->flatten_words();
    EXPECT_EQ(words, from_scratch(schedule));
    auto checked = diagnostic::validate_tile_program(0, schedule, words);
    EXPECT_TRUE(checked.has_value()) << checked.error().display();
  }
}

TEST(ProgramEncoding, ChangesBeforeAnUnchangedEndKeepItsEncoding) {
  // A change far from the end of a long program: the encoding restarts
  // before it and takes over the old encoding's end once its state matches
  // there. The words and checkpoints (shifted to the new positions) must be
  // those of a fresh encoding, whatever the word parity does.
  static auto add = [](TileProgramSchedule& s, std::vector<ReceiveEvent> events, std::uint32_t horizon) {
    ScheduledReceiverWindow w;
    w.events = std::move(events);
    w.horizon = horizon;
    w.source_start = 1;
    ReceiveRowTiming t;
    t.source = 1;
    s.append_receiver_at(w, t, 1);
  };
  static auto rows_from = [](TileProgramSchedule& s, std::uint32_t start, int count) {
    for (int i = 0; i < count; ++i, start += 20) s.insert_sender_row(message(start, 4), start + 6);
  };
  static auto controls_from = [](TileProgramSchedule& s, std::uint32_t cycle, int count) {
    for (int i = 0; i < count; ++i, cycle += 10) add(s, {i % 2 == 0 ? teardown(cycle) : pointer(cycle)}, cycle + 2);
  };
  struct Case {
    const char* name;
    void (*build)(TileProgramSchedule&);
    void (*change)(TileProgramSchedule&, std::uint32_t);
  };
  const Case cases[] = {
      {"controls before a run of messages", [](TileProgramSchedule& s) { rows_from(s, 1000, 300); },
       [](TileProgramSchedule& s, std::uint32_t d) { add(s, {teardown(300 + d)}, 310 + d); }},
      {"a pair before a run of messages", [](TileProgramSchedule& s) { rows_from(s, 1000, 300); },
       [](TileProgramSchedule& s, std::uint32_t d) { add(s, {pointer(300 + d), source(300 + d)}, 310 + d); }},
      {"a message before a run of controls", [](TileProgramSchedule& s) { controls_from(s, 1000, 300); },
       [](TileProgramSchedule& s, std::uint32_t d) { s.insert_sender_row(message(500 + d, 3), 505 + d); }},
      {"a message in a run of controls with a pair ahead",
       [](TileProgramSchedule& s) {
         controls_from(s, 1000, 300);
         add(s, {pointer(5000), source(5000)}, 5010);
       },
       [](TileProgramSchedule& s, std::uint32_t d) { s.insert_sender_row(message(1503 + d, 2), 1505 + d); }},
      {"messages and controls after the change",
       [](TileProgramSchedule& s) {
         rows_from(s, 1000, 100);
         controls_from(s, 1008, 150);
       },
       [](TileProgramSchedule& s, std::uint32_t d) { s.insert_sender_row(message(600 + d, 1, 2), 605 + d); }},
  };
  const auto comparable = [](const CheckpointList& checkpoints) {
    std::vector<Checkpoint> out = checkpoints.to_vector();
    for (Checkpoint& c : out)
      if (!c.pair) c.bound = 0;
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileProgramSchedule schedule;
    c.build(schedule);
    ASSERT_TRUE(schedule.encoded().has_value());
    // Twice: the second change starts from an encoding that took an end over.
    for (std::uint32_t round = 0; round < 2; ++round) {
      c.change(schedule, 40 * round);
      auto incremental = schedule.encoded();
      auto fresh = build_scheduled_program(schedule.senders(), schedule.receive_events(), schedule.horizon(),
                                           std::nullopt);
      ASSERT_EQ(incremental.has_value(), fresh.has_value());
      if (!fresh) {
        EXPECT_EQ(incremental.error(), fresh.error());
        break;
      }
      EXPECT_EQ((*incremental)->flatten_words(), fresh->flatten_words());
      EXPECT_EQ(comparable((*incremental)->checkpoints), comparable(fresh->checkpoints));
    }
  }
}

TEST(Chunks, CopiesShareChunksUntilChanged) {
  Chunks<int> a;
  for (int i = 0; i < 300; ++i) a.push(i);
  ASSERT_EQ(a.chunk_count(), 3u);
  Chunks<int> b = a;
  b.truncate(150);  // a short rest of the second chunk is copied
  EXPECT_EQ(b.size(), 150u);
  EXPECT_EQ(b.chunk_identity(0), a.chunk_identity(0));
  EXPECT_NE(b.chunk_identity(1), a.chunk_identity(1));
  b.push(-1);
  EXPECT_EQ(b[150], -1);
  EXPECT_EQ(a[150], 150);
  EXPECT_EQ(a.size(), 300u);

  Chunks<int> e = a;
  e.truncate(200);  // a long one stays shared, cut short
  EXPECT_EQ(e.chunk_count(), 2u);
  EXPECT_EQ(e.chunk_identity(1), a.chunk_identity(1));
  e.push(-3);
  EXPECT_EQ(e.chunk_count(), 3u);
  EXPECT_EQ(e[199], 199);
  EXPECT_EQ(e[200], -3);
  EXPECT_EQ(a[200], 200);

  Chunks<int> c = a;
  c.push(-2);  // the shared partial chunk is copied, the full ones stay shared
  EXPECT_EQ(c.chunk_identity(1), a.chunk_identity(1));
  EXPECT_NE(c.chunk_identity(2), a.chunk_identity(2));
  EXPECT_EQ(a.size(), 300u);

  Chunks<int> d = a;
  d.truncate(256);  // a whole number of chunks: nothing is copied
  EXPECT_EQ(d.chunk_count(), 2u);
  d.push(7);
  EXPECT_EQ(d.chunk_count(), 3u);
  EXPECT_EQ(d.to_vector().back(), 7);
  d.truncate(0);
  EXPECT_TRUE(d.empty());

  std::vector<int> seen(a.begin(), a.end());
  EXPECT_EQ(seen, a.to_vector());
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_EQ(seen[299], 299);
}

// Adds `by` to the elements taken over.
struct Plus {
  int by = 0;
  int operator()(int v) const { return v + by; }
  Plus then(const Plus& next) const { return {by + next.by}; }
};
using Ints = Chunks<int, Plus>;

TEST(Chunks, CopiesKeepTheirElementsWhateverTheOriginalDoes) {
  // Long enough for a tree of three levels. Every copy taken along the way
  // must keep exactly what it held and what it was given, while it and the
  // original grow apart, the original is truncated (into the tree and into
  // the tail) and has ranges of other sequences appended, shifted again
  // where those had taken ranges over themselves; a vector is the model.
  std::mt19937 random(7);
  Ints grown;
  std::vector<int> model;
  std::vector<std::pair<Ints, std::vector<int>>> copies;
  int next = 0;
  for (int step = 0; step < 600; ++step) {
    const std::uint32_t choice = random() % 10;
    if (choice < 6) {
      const int count = static_cast<int>(random() % 3000);
      for (int i = 0; i < count; ++i, ++next) {
        grown.push(next);
        model.push_back(next);
      }
    } else if (choice < 8 && !model.empty()) {
      // Mostly near the end, as restarts are; now and then far back.
      const std::uint64_t cut = random() % (step % 50 == 0 ? model.size() + 1 : std::min<std::size_t>(model.size() + 1, 5000));
      const std::uint64_t keep = model.size() - cut;
      grown.truncate(keep);
      model.resize(keep);
    } else if (choice == 8 && !copies.empty()) {
      // A copy goes its own way from where it was taken.
      auto& [copy, copy_model] = copies[random() % copies.size()];
      const int count = static_cast<int>(random() % 3000);
      for (int i = 0; i < count; ++i, ++next) {
        copy.push(-next);
        copy_model.push_back(-next);
      }
    } else if (!copies.empty()) {
      const auto& [source, source_model] = copies[random() % copies.size()];
      const std::uint64_t from = source_model.empty() ? 0 : random() % source_model.size();
      const std::uint64_t to = from + (source_model.size() == from ? 0 : random() % (source_model.size() - from + 1));
      const int by = static_cast<int>(random() % 5) - 2;
      grown.append(source, from, to, Plus{by});
      for (std::uint64_t i = from; i < to; ++i) model.push_back(source_model[i] + by);
    }
    ASSERT_EQ(grown.size(), model.size());
    if (step % 40 == 0) copies.emplace_back(grown, model);
  }
  // The tree had to grow a third level.
  EXPECT_GT(model.size(), 32 * 32 * Chunks<int>::kChunkSize);
  EXPECT_EQ(grown.to_vector(), model);
  for (std::uint64_t i = 0; i < model.size(); i += 97) ASSERT_EQ(grown[i], model[i]);
  for (const auto& [copy, copy_model] : copies) {
    ASSERT_EQ(copy.to_vector(), copy_model);
    for (std::uint64_t i = 0; i < copy_model.size(); i += 89) ASSERT_EQ(copy[i], copy_model[i]);
  }
}

TEST(Chunks, RangesTakenOverShareTheirChunks) {
  // 1000 elements: seven full chunks and a tail of 104. Ranges that start
  // and end on chunk boundaries, inside chunks, in the tail or across it
  // are taken over behind a short tail; each whole chunk of the range is
  // shared, not copied, and the elements read back shifted.
  Ints source;
  for (int i = 0; i < 1000; ++i) source.push(i);
  const std::uint64_t k = Ints::kChunkSize;
  struct Case {
    std::uint64_t from;
    std::uint64_t to;
  };
  const Case cases[] = {{0, 1000}, {k, 4 * k}, {k + 2, 5 * k + 70}, {7 * k + 3, 1000},
                        {k - 1, k + 1}, {3 * k, 3 * k}, {500, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << ".." << c.to);
    Ints out;
    out.push(-7);
    out.append(source, c.from, c.to, Plus{1000});
    std::vector<int> model{-7};
    for (std::uint64_t i = c.from; i < c.to; ++i) model.push_back(static_cast<int>(i) + 1000);
    ASSERT_EQ(out.to_vector(), model);
    for (std::uint64_t i = 0; i < model.size(); ++i) ASSERT_EQ(out[i], model[i]);
    std::vector<const void*> held;
    for (std::size_t i = 0; i < out.chunk_count(); ++i) held.push_back(out.chunk_identity(i));
    for (std::uint64_t chunk = 0; chunk < 7; ++chunk) {
      if (c.from <= chunk * k && (chunk + 1) * k <= c.to) {
        EXPECT_NE(std::ranges::find(held, source.chunk_identity(chunk)), held.end()) << "chunk " << chunk;
      }
    }
  }
  // The source is left as it was.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(source[static_cast<std::uint64_t>(i)], i);
}

TEST(Chunks, RepeatedTakeOversKeepTheirValues) {
  // What successive encodings do: copy the last sequence, truncate it
  // (often inside a slice taken over, shifted, from the one before), push
  // some elements and take the rest of the last one over with a new shift.
  // Values must follow the model however the shifts composed.
  std::mt19937 random(11);
  Ints last;
  std::vector<int> model;
  for (int i = 0; i < 3000; ++i) {
    last.push(i);
    model.push_back(i);
  }
  for (int round = 0; round < 1000; ++round) {
    // Mostly around one place, as when many placements land in one gap.
    const std::uint64_t cut =
        round % 10 == 0 ? random() % (model.size() + 1) : std::min<std::uint64_t>(model.size(), 1400 + random() % 200);
    const std::uint64_t resume = cut - std::min<std::uint64_t>(cut, random() % 100);
    const int by = static_cast<int>(random() % 7) - 3;
    Ints next = last;
    next.truncate(resume);
    std::vector<int> next_model(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(resume));
    for (std::uint32_t i = random() % 110; i > 0; --i) {
      next.push(-round);
      next_model.push_back(-round);
    }
    next.append(last, cut, last.size(), Plus{by});
    for (std::uint64_t i = cut; i < model.size(); ++i) next_model.push_back(model[i] + by);
    ASSERT_EQ(next.size(), next_model.size());
    for (std::uint64_t i = 0; i < next_model.size(); i += 61) ASSERT_EQ(next[i], next_model[i]) << round;
    last = std::move(next);
    model = std::move(next_model);
  }
  EXPECT_GT(model.size(), 5000u);
  EXPECT_EQ(last.to_vector(), model);
}

TEST(Chunks, ShortSlicesDoNotPileUp) {
  // A short tail goes into the tree ahead of a long slice taken over. Cut
  // back to just after it, time and again, and extended the same way, the
  // short pieces must be merged rather than lined up one after another.
  Ints source;
  for (int i = 0; i < 300; ++i) source.push(i);
  Ints grown;
  std::vector<int> model;
  for (int i = 0; i < 10; ++i) {
    grown.push(-i);
    model.push_back(-i);
  }
  for (int round = 0; round < 100; ++round) {
    grown.append(source, 0, 300, Plus{round});
    for (int i = 0; i < 300; ++i) model.push_back(i + round);
    // Keep a few elements of the first long slice: they are copied back
    // into the tail, behind the short slice before them.
    const std::uint64_t keep = model.size() - 300 + 5;
    grown.truncate(keep);
    model.resize(keep);
    grown.push(1000 + round);
    model.push_back(1000 + round);
    ASSERT_LE(grown.chunk_count(), 2 * grown.size() / Ints::kMinShared + 2) << round;
  }
  EXPECT_EQ(grown.to_vector(), model);
}

// A block size no encoding uses, so the lists start empty here.
struct PoolBlock {
  std::uint64_t words[13];
};

TEST(BlockPool, ReleasedBlocksServeTheNextRequests) {
  // Which storage comes back is the point here; no result depends on it.
  BlockPool<PoolBlock> pool;
  PoolBlock* a = pool.allocate(1);
  PoolBlock* b = pool.allocate(1);
  ASSERT_NE(a, b);
  pool.deallocate(a, 1);
  pool.deallocate(b, 1);
  PoolBlock* again_b = pool.allocate(1);
  PoolBlock* again_a = pool.allocate(1);
  EXPECT_EQ(again_b, b);
  EXPECT_EQ(again_a, a);
  // Arrays go to the heap and back.
  PoolBlock* array = pool.allocate(3);
  pool.deallocate(array, 3);
  pool.deallocate(again_a, 1);
  pool.deallocate(again_b, 1);

  // Shared objects made through the pool release into it too.
  auto shared = std::allocate_shared<PoolBlock>(BlockPool<PoolBlock>{});
  shared->words[12] = 5;
  EXPECT_EQ(shared->words[12], 5u);
}

TEST(BlockPool, EncodingsCrossThreadsAndEndedThreadsGiveTheirBlocksBack) {
  // Work runs on short-lived threads: what a finished thread kept must go
  // back to the heap (the leak checker of a sanitizer build sees it), and an
  // encoding made there stays whole wherever it is released.
  Chunks<std::uint32_t> made_there;
  std::thread worker([&made_there] {
    Chunks<std::uint32_t> scratch;
    for (std::uint32_t i = 0; i < 1000; ++i) scratch.push(i);
    made_there = scratch;
    made_there.truncate(300);
    for (int round = 0; round < 4; ++round) {
      Chunks<std::uint32_t> copy = scratch;
      copy.truncate(500 - 100 * static_cast<std::uint64_t>(round));
      copy.push(7);
    }
  });
  worker.join();
  ASSERT_EQ(made_there.size(), 300u);
  for (std::uint32_t i = 0; i < 300; ++i) ASSERT_EQ(made_there[i], i);
  made_there.push(1);
  EXPECT_EQ(made_there.back(), 1u);
}

}  // namespace
}  // namespace ipu_exchange::encoding
