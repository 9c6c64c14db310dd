// Decoding tile programs, checking them against their schedules, and the
// program listing.
#include <gtest/gtest.h>

#include <vector>

#include "diagnostic/plan_program.hpp"
#include "lib/program/tile_program_validation.hpp"
#include "lib/support/event.hpp"
#include "lib/fabric/instruction.hpp"
#include "tile_schedule_fixture.hpp"

namespace ipu_exchange::diagnostic {
namespace {

using Words = std::vector<std::uint32_t>;
using testing::schedule_of;

// Runs the decoder and reports a failure without stopping the test. On error it returns an empty
// diagnostic, so the caller's later size assertions fail rather than dereferencing a missing
// value.
PlanProgramDiagnostic decode(const Words& words, std::optional<std::uint32_t> base = std::nullopt) {
  auto d = diagnose_plan_program(words, base);
  EXPECT_TRUE(d.has_value()) << d.error().display();
  return d ? *d : PlanProgramDiagnostic{};
}

// Each case is a single encoded instruction of one or two words. The test checks its formatted
// operation, its end cycle, the program's total cycles and the number of words it consumed.
TEST(PlanProgram, DecodesEveryWordKind) {
  struct Case {
    Words words;
    const char* operation;
    std::uint32_t cycles;
  };
  // In this table, xpic(112, …) ends at 113 and pic(50, …) ends at 51, one cycle past their first
  // argument. Sends last one cycle per payload word, so 4096 words end at 4096. Return, Sync and
  // unknown words take zero cycles. The second pic_send argument decides the stream and value of
  // the resulting control, as the expected strings show.
  const Case cases[] = {
      {{word::kReturn}, "Return", 0},
      {{word::delay(5)}, "Delay", 5},
      {{word::xpic(112, 0x640)}, "IncomingControl(IncomingControl { stream: Xpic, value: 1600 })", 113},
      {{word::pic(50, 0x40002)}, "IncomingControl(IncomingControl { stream: Pic, value: 262146 })", 51},
      {{word::sendpicp(8, 0, 0, 0), 0},
       "Send { encoding: PicPair, words: 8, raw_operand: 0, send_control: Some(0), controls: "
       "[IncomingControl { stream: Xpic, value: 0 }, IncomingControl { stream: Pic, value: 0 }] }",
       8},
      {{word::sendpicp(3, 1, 26, 5), word::sendpicp_payload(2, 0x2640)},
       "Send { encoding: PicPair, words: 3, raw_operand: 26, send_control: Some(5), controls: "
       "[IncomingControl { stream: Xpic, value: 9792 }, IncomingControl { stream: Pic, value: 262146 }] }",
       3},
      {{word::pic_send(10, 0, 0x640)},
       "Send { encoding: Pic, words: 10, raw_operand: 1600, send_control: None, controls: "
       "[IncomingControl { stream: Xpic, value: 1600 }] }",
       10},
      {{word::pic_send(2, 1, 5)},
       "Send { encoding: Pic, words: 2, raw_operand: 5, send_control: None, controls: "
       "[IncomingControl { stream: Xpic, value: 8197 }] }",
       2},
      {{word::pic_send(64, 3, 1)},
       "Send { encoding: Pic, words: 64, raw_operand: 1, send_control: None, controls: "
       "[IncomingControl { stream: Pic, value: 262145 }] }",
       64},
      {{word::explicit_send(64, 0x3ffff, 1)},
       "Send { encoding: Explicit, words: 64, raw_operand: 262143, send_control: Some(1), controls: [] }", 64},
      {{word::offset_send(4096, 0x7ff, 7)},
       "Send { encoding: Offset, words: 4096, raw_operand: 2047, send_control: Some(7), controls: [] }", 4096},
      {{word::kSync3}, "Sync(3)", 0},
      {{word::kSyncBase + 0x100}, "Unknown(1098907904)", 0},
      {{0}, "Unknown(0)", 0},
  };
  // SCOPED_TRACE labels any failure with the expected operation string, so a broken row in the
  // table can be identified.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const PlanProgramDiagnostic d = decode(c.words);
    ASSERT_EQ(d.instructions.size(), 1u);
    EXPECT_EQ(fmt::format("{}", d.instructions[0].operation), c.operation);
    EXPECT_EQ(d.instructions[0].end_cycle, c.cycles);
    EXPECT_EQ(d.cycles, c.cycles);
    // The two-word SENDPICP cases must report a word_count of 2, which shows the payload word is
    // consumed with its header.
    EXPECT_EQ(d.word_count, c.words.size());
  }
}

TEST(PlanProgram, PositionsCyclesAndListing) {
  // An empty program decodes successfully to no instructions, zero cycles and an empty listing.
  const PlanProgramDiagnostic empty = decode({});
  EXPECT_TRUE(empty.instructions.empty());
  EXPECT_EQ(empty.cycles, 0u);
  EXPECT_EQ(empty.word_count, 0u);
  EXPECT_EQ(empty.render(), "");

  // Per the expected listing, the first word is a Delay spanning cycles 0..5. The Return starts
  // and ends at 5 because it takes no cycles.
  const Words program = {0x40a00004, 0x43a00000};
  const PlanProgramDiagnostic d = decode(program);
  EXPECT_EQ(d.cycles, 5u);
  // With no base address, each row is labelled by its word offset.
  EXPECT_EQ(d.render(), "word+0 cycles=0..5 Delay\nword+1 cycles=5..5 Return\n");
  // The debug form shows address None on every instruction when no base is given.
  EXPECT_EQ(fmt::format("{:?}", d),
            "PlanProgramDiagnostic { instructions: [DecodedPlanInstruction { operation: Delay, address: None, "
            "word_index: 0, start_cycle: 0, end_cycle: 5 }, DecodedPlanInstruction { operation: Return, address: "
            "None, word_index: 1, start_cycle: 5, end_cycle: 5 }], cycles: 5, word_count: 2 }");

  // Each word advances the address by 4 bytes, so with base 0x100 the second word sits at 0x104.
  EXPECT_EQ(decode({0x40a00000, 0x43a00000}, 0x100).instructions[1].address, 0x104u);
  // Addresses are padded to five hex digits, and wider values such as 0x123456 print in full
  // without truncation.
  EXPECT_EQ(decode(program, 0x2000).render(), "0x02000 cycles=0..5 Delay\n0x02004 cycles=5..5 Return\n");
  EXPECT_EQ(decode(program, 0x123456).render(), "0x123456 cycles=0..5 Delay\n0x12345a cycles=5..5 Return\n");

  // A SENDPICP takes two words; the next instruction starts after both.
  const PlanProgramDiagnostic pair = decode({word::delay(1), word::sendpicp(8, 0, 0, 0), 0, word::kReturn});
  // Four words yield three instructions, because the SENDPICP header and its payload word form one
  // instruction.
  ASSERT_EQ(pair.instructions.size(), 3u);
  EXPECT_EQ(pair.instructions[2].word_index, 3u);
  // The Send starts after the one-cycle Delay and runs for its 8 words, giving cycles 1..9.
  EXPECT_EQ(pair.render(),
            "word+0 cycles=0..1 Delay\n"
            "word+1 cycles=1..9 Send { encoding: PicPair, words: 8, raw_operand: 0, send_control: Some(0), controls: "
            "[IncomingControl { stream: Xpic, value: 0 }, IncomingControl { stream: Pic, value: 0 }] }\n"
            "word+3 cycles=9..9 Return\n");
}

TEST(PlanProgram, DecodingFailures) {
  struct Case {
    Words words;
    std::optional<std::uint32_t> base;
    const char* message;
  };
  // Each case fails as follows. A bare SENDPICP header has no payload word. 8192 maximum delays
  // pass the event horizon. From base 0xfffffffc, the second row's address would be 0x100000000,
  // which does not fit in 32 bits.
  const Case cases[] = {
      {{word::kSendPicpBase}, std::nullopt, "truncated SENDPICP payload"},
      {Words(8192, word::delay(word::kMaxDelay)), std::nullopt, "diagnostic event horizon overflow"},
      {{word::delay(1), word::kReturn}, 0xfffffffc, "diagnostic row address overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto d = diagnose_plan_program(c.words, c.base);
    ASSERT_FALSE(d.has_value());
    // Decoding errors surface as schedule errors whose debug form wraps the message.
    EXPECT_EQ(d.error().debug(), fmt::format("Schedule(\"{}\")", c.message));
  }
  // 8191 maximum delays still fit, which pins the horizon limit between the two counts.
  EXPECT_TRUE(diagnose_plan_program(Words(8191, word::delay(word::kMaxDelay)), std::nullopt).has_value());
}

// Builds a sender row whose program is sync, explicit send of `items` words, return, and whose
// scheduled interval runs from start to start + items.
ScheduledSenderRow row(std::uint32_t start, std::uint32_t items) {
  return {{word::kSync3, word::explicit_send(items, 0, 1), word::kReturn}, start, start + items};
}

TEST(TileProgramValidation, PointToPointProgramsPass) {
  // The sender and receiver of one word from logical tile 0 to 1 at offset 0.
  const auto sender = schedule_of({row(140, 1)}, {}, 141);
  // The delay places the one-word send at cycles 140..141, which matches row(140, 1) and the
  // 141-cycle horizon.
  auto s = validate_tile_program(0, sender, Words{word::delay(140), word::explicit_send(1, 0, 1), word::kReturn});
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->cycles, 141u);

  const auto receiver = schedule_of(
      {}, {{113, 0x641c0000, ReceiveEventKind::Source}, {114, 0x64000640, ReceiveEventKind::Teardown},
           {165, word::pic(50, 0), ReceiveEventKind::Pointer}},
      171);
  // After the events at 113 and 114, pic(50, 0) lands at 114 + 51 = 165 as scheduled. The final
  // delay(6) then reaches the 171-cycle horizon.
  auto r = validate_tile_program(1, receiver, Words{0x641c0000, 0x64000640, word::pic(50, 0), word::delay(6), word::kReturn});
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

TEST(TileProgramValidation, Mismatches) {
  const ReceiveEvent source10{10, word::xpic(0, 0), ReceiveEventKind::Source};
  struct Case {
    const char* name;
    TileProgramSchedule schedule;
    Words words;
    const char* message;
  };
  // Examples from the table: delay(5) ends at 5 against a horizon of 6. pic(9, 0) lands on cycle
  // 10 like the expected source, but on the Pic stream instead of Xpic. A one-word send covers
  // only 10..11 of a 10..12 row. In the gap case, a one-cycle delay splits the four-word payload.
  // In the last case, the second send runs past the row's end at 12.
  const Case cases[] = {
      {"ends early", schedule_of({}, {}, 6), {word::delay(5), word::kReturn}, "encoded tile horizon mismatch"},
      {"unknown word", schedule_of({}, {}, 5), {word::delay(5), 0, word::kReturn}, "unknown encoded exchange instruction"},
      {"missing control", schedule_of({}, {source10}, 20), {word::delay(20), word::kReturn},
       "encoded incoming-control mismatch"},
      {"control of the wrong stream", schedule_of({}, {source10}, 20),
       {word::pic(9, 0), word::delay(10), word::kReturn}, "encoded incoming-control mismatch"},
      {"send shorter than its row", schedule_of({row(10, 2)}, {}, 12),
       {word::delay(10), word::explicit_send(1, 0, 1), word::delay(1), word::kReturn},
       "encoded sender interval mismatch"},
      {"send late", schedule_of({row(10, 2)}, {}, 13),
       {word::delay(11), word::explicit_send(2, 0, 1), word::kReturn}, "encoded sender interval mismatch"},
      {"gap inside the payload", schedule_of({row(10, 4)}, {}, 14),
       {word::delay(10), word::explicit_send(1, 0, 1), word::delay(1), word::offset_send(2, 0, 1), word::kReturn},
       "encoded sender interval mismatch"},
      {"send without a row", schedule_of({}, {}, 12),
       {word::delay(10), word::explicit_send(2, 0, 1), word::kReturn}, "unexpected encoded outgoing interval"},
      {"send beyond its row", schedule_of({row(10, 2)}, {}, 14),
       {word::delay(10), word::explicit_send(2, 0, 1), word::offset_send(2, 0, 1), word::kReturn},
       "unexpected encoded outgoing interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_tile_program(3, c.schedule, c.words);
    ASSERT_FALSE(result.has_value());
    // The display form is streamed only as context when the debug comparison fails.
    EXPECT_EQ(result.error().debug(), fmt::format("Schedule(\"{}\")", c.message)) << result.error().display();
  }

  // A SENDPICP with send control 0 only performs controls: no row needed.
  const ReceiveEvent pointer3{3, word::pic(0, 0), ReceiveEventKind::Pointer};
  const ReceiveEvent source3{3, word::xpic(0, 0), ReceiveEventKind::Source};
  // Two one-cycle delays start the SENDPICP at cycle 2, and both of its zero-valued controls are
  // expected at cycle 3. The 8-word send then ends at the 10-cycle horizon.
  auto controls_only = validate_tile_program(
      0, schedule_of({}, {pointer3, source3}, 10),
      Words{word::delay(1), word::delay(1), word::sendpicp(8, 0, 0, 0), 0, word::kReturn});
  EXPECT_TRUE(controls_only.has_value()) << controls_only.error().display();
}

TEST(TileProgramValidation, LateControlIsReportedWithItsNeighbourhood) {
  event::Recorder recorder;
  // The guard routes emitted events into the recorder for the rest of the test, so exactly one
  // debug record can be checked.
  event::ScopedConsumer guard(recorder);
  const auto schedule = schedule_of({}, {{10, word::xpic(0, 0), ReceiveEventKind::Source}}, 20);
  // xpic(10, 0) lands at 11, one cycle after the expected 10. delay(9) still reaches the horizon
  // at 20, so the only difference is the control's timing.
  auto result = validate_tile_program(7, schedule, Words{word::xpic(10, 0), word::delay(9), word::kReturn});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ExchangeError::schedule(ScheduleRule::EncodedIncomingControlMismatch));
  ASSERT_EQ(recorder.records.size(), 1u);
  const auto& e = recorder.records[0];
  EXPECT_EQ(e.level, event::Level::Debug);
  EXPECT_EQ(e.target, "ipu_exchange::diagnostic");
  EXPECT_EQ(e.message, "encoded incoming controls differ from the phase schedule");
  // Both lists hold one control, so each window contains just that entry, and the first mismatch
  // is at index 0.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"tile", "7"},
      {"first_mismatch", "0"},
      {"actual_len", "1"},
      {"expected_len", "1"},
      {"actual", "Some((11, IncomingControl { stream: Xpic, value: 0 }))"},
      {"expected", "Some((10, IncomingControl { stream: Xpic, value: 0 }))"},
      {"actual_window", "Some([(11, IncomingControl { stream: Xpic, value: 0 })])"},
      {"expected_window", "Some([(10, IncomingControl { stream: Xpic, value: 0 })])"},
  };
  EXPECT_EQ(e.fields, fields);
}

TEST(TileProgramValidation, MismatchWindowsAroundTheFirstDifference) {
  // Eight controls expected, the program performs only the first six.
  std::vector<ReceiveEvent> events;
  Words words;
  for (std::uint32_t i = 0; i < 8; ++i) {
    // Controls are expected at cycles 10, 20, …, 80. Each xpic(9, i) takes 10 cycles, so the six
    // performed controls land exactly at 10 through 60.
    events.push_back({10 * (i + 1), word::xpic(0, i), ReceiveEventKind::Source});
    if (i < 6) words.push_back(word::xpic(9, i));
  }
  // delay(20) takes the program from 60 to the 80-cycle horizon, so only the two missing controls
  // differ.
  words.push_back(word::delay(20));
  words.push_back(word::kReturn);
  event::Recorder recorder;
  event::ScopedConsumer guard(recorder);
  ASSERT_FALSE(validate_tile_program(0, schedule_of({}, events, 80), words).has_value());
  ASSERT_EQ(recorder.records.size(), 1u);
  const auto& e = recorder.records[0];
  auto control = [](int cycle, int value) {
    return fmt::format("({}, IncomingControl {{ stream: Xpic, value: {} }})", cycle, value);
  };
  // Index 6 is the first entry without an actual control, hence actual None and expected (70, 6).
  EXPECT_EQ(*e.field("first_mismatch"), "6");
  EXPECT_EQ(*e.field("actual_len"), "6");
  EXPECT_EQ(*e.field("expected_len"), "8");
  EXPECT_EQ(*e.field("actual"), "None");
  EXPECT_EQ(*e.field("expected"), "Some(" + control(70, 6) + ")");
  // Here each window starts three entries before the first mismatch and runs to the end of its
  // list. The actual window therefore stops at index 5, while the expected window reaches index 7.
  EXPECT_EQ(*e.field("actual_window"), fmt::format("Some([{}, {}, {}])", control(40, 3), control(50, 4), control(60, 5)));
  EXPECT_EQ(*e.field("expected_window"), fmt::format("Some([{}, {}, {}, {}, {}])", control(40, 3), control(50, 4),
                                                     control(60, 5), control(70, 6), control(80, 7)));
}

}  // namespace
}  // namespace ipu_exchange::diagnostic
