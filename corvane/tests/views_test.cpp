// The views of a run: the JSON document against the text line it mirrors,
// the timeline picture of a small known phase, shards, and the progress line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <rapidjson/document.h>

#include "bin/arguments.hpp"
#include "report/json_report.hpp"
#include "report/report_writer.hpp"
#include "views/progress_line.hpp"
#include "views/timeline_svg.hpp"
#include "command_runner.hpp"
#include "lib/support/siphash.hpp"

namespace corvane {
namespace {

using ipu_codegen::exchange::ExchangeActivity;
using ipu_codegen::exchange::ExchangeActivityKind;
using ipu_codegen::exchange::PhysicalExchangePhase;

// Everything a writer wrote to a temporary file.
template <class Write>
std::string captured(Write write) {
  // std::tmpfile gives a real FILE* so writers that take one can be captured; the flush and rewind
  // make the reads below start at the first byte written.
  std::FILE* file = std::tmpfile();
  write(file);
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Numbers kept as their text, so that "0.007" compares as written.
rapidjson::Document parse(const std::string& text) {
  rapidjson::Document document;
  // With this flag every JSON number is kept as a string, so the tests use GetString on numbers
  // and compare the exact digits: a total written as 5.000 reads back as "5.000", not 5.
  document.Parse<rapidjson::kParseNumbersAsStringsFlag>(text.c_str());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void; the failing text is printed alongside.
  EXPECT_FALSE(document.HasParseError()) << text;
  return document;
}

// Puts a parsed value into text-line form: bools as true/false, strings (and so every number)
// unchanged. Anything else, such as null or an object, becomes "?", which matches no text value
// and so fails the comparison visibly.
std::string as_text(const rapidjson::Value& v) {
  if (v.IsBool()) return v.GetBool() ? "true" : "false";
  if (v.IsString()) return v.GetString();
  return "?";
}

// Every key=value of a report line.
std::vector<std::pair<std::string, std::string>> fields(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  // A key is letters and digits, and its value runs to the next space or newline, so "phase=7
  // transfers=3" gives (phase, 7) and (transfers, 3).
  const std::regex pair("([A-Za-z0-9]+)=([^ \n]+)");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), pair); it != std::sregex_iterator(); ++it)
    out.emplace_back((*it)[1], (*it)[2]);
  return out;
}

// A fixed record with distinct figures, so a field copied from the wrong source shows up as a
// mismatch.
MeasuredPhase sample_phase() {
  MeasuredPhase m;
  m.report = {.phase = 7, .transfers = 3, .destinations = 5, .initial_horizon = 990, .horizon = 900,
              .endpoint_lower_bound = 1000, .lower_bound_gap = 0, .neighborhood_improvements = 2, .row_words = 40,
              .maximum_row_words = 9, .schedule_min = Duration::from_nanos(1'000'000),
              .schedule_median = Duration::from_nanos(1'234'567), .schedule_p95 = Duration::from_nanos(3'000'000),
              .schedule_max = Duration::from_nanos(3'000'499), .validation_median = Duration::from_nanos(999'500),
              .reused = true, .row_fingerprint = 0x00ab'cdef'0123'4567, .strategy = "matching-waves"};
  // The runs are deliberately unsorted, with the largest first, so the JSON can show that it keeps
  // run order: 3000499, 1000000, then 1234567.
  m.schedule_runs = {Duration::from_nanos(3'000'499), Duration::from_nanos(1'000'000), Duration::from_nanos(1'234'567)};
  m.check_runs = {Duration::from_nanos(999'500)};
  return m;
}

// The text line and the JSON record are both made from one MeasuredPhase; every key=value in the
// line must appear in the record with the same text.
TEST(JsonReport, PhaseRecordCarriesTheTextLineFiguresFromTheSameRecord) {
  const MeasuredPhase m = sample_phase();
  // The text writer's line for the phase supplies the expected keys and values.
  const std::string line = captured([&](std::FILE* f) { TextReportWriter(f).phase(m); });
  Arguments args;
  const std::string json = captured([&](std::FILE* f) {
    auto writer = make_json_report_writer(args, f);
    // The JSON writer is driven through the same call order as a run: header, phase_started,
    // tile_dump, phase, then total.
    writer->header(RunHeader{.path = "x.json", .tiles = 4, .phases = 1, .phase_ids = {3}, .iterations = 3});
    writer->phase_started(7, 2);
    // The dump text is split into lines; the test reads back line index 1 as "second line".
    writer->tile_dump(TileDump{7, 1, "first line\nsecond line\n", {}, {}});
    writer->phase(m);
    RunTotals totals;
    // 5,000,000 ns is 5 ms, written with three decimals as "5.000".
    totals.elapsed = Duration::from_nanos(5'000'000);
    writer->total(totals);
  });
  const rapidjson::Document doc = parse(json);
  ASSERT_TRUE(doc.IsObject());
  const rapidjson::Value& phase = doc["phases"][0];
  const auto expected = fields(line);
  // Fixes the text line at 18 fields, so a field added to or dropped from that line fails here
  // until the JSON record is checked against it.
  ASSERT_EQ(expected.size(), 18u) << line;
  for (const auto& [key, value] : expected) {
    // ASSERT first, because indexing a missing member with rapidjson's operator[] hits its
    // assertion instead of failing the test cleanly.
    ASSERT_TRUE(phase.HasMember(key.c_str())) << key;
    EXPECT_EQ(as_text(phase[key.c_str()]), value) << key;
  }
  EXPECT_STREQ(phase["strategy"].GetString(), "matching-waves");
  // The position comes from phase_started(7, 2), not from the MeasuredPhase.
  EXPECT_STREQ(phase["position"].GetString(), "2");
  // Raw durations in the order they ran, not sorted.
  ASSERT_EQ(phase["scheduleCodegenNs"].Size(), 3u);
  // Index 0 holds the largest run, so a sorted array would fail this check.
  EXPECT_STREQ(phase["scheduleCodegenNs"][0].GetString(), "3000499");
  EXPECT_STREQ(phase["scheduleCodegenNs"][2].GetString(), "1234567");
  EXPECT_STREQ(phase["tileDump"]["lines"][1].GetString(), "second line");
  EXPECT_STREQ(doc["totalMs"].GetString(), "5.000");
  EXPECT_STREQ(doc["status"].GetString(), "ok");
}

// The same fixture is run once as text and once as JSON; each run gives an Outcome with exit
// status, standard output and standard error.
TEST(JsonReport, CommandDocumentMatchesTheTextRunAndDigestsTheFile) {
  const Outcome text = run({"--dump-tile", "1", "tests/fixtures/mixed.json"});
  const Outcome json = run({"--format", "json", "--dump-tile", "1", "tests/fixtures/mixed.json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const rapidjson::Document doc = parse(json.out);
  const std::string bytes = slurp("tests/fixtures/mixed.json");
  // The digest is siphash13 over the file's raw bytes, written as 16 lowercase hex digits with
  // leading zeros kept.
  EXPECT_EQ(std::string(doc["snapshot"]["digest"].GetString()),
            fmt::format("{:016x}", ipu_exchange::siphash13(std::span(
                                       reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))));
  EXPECT_EQ(std::string(doc["snapshot"]["bytes"].GetString()), std::to_string(bytes.size()));
  // The mixed fixture holds 8 tiles, which the tile-range error further down also reports.
  EXPECT_STREQ(doc["snapshot"]["tiles"].GetString(), "8");
  EXPECT_STREQ(doc["schema"].GetString(), "2");
  EXPECT_TRUE(doc["options"]["threads"].IsString()) << "the thread count in force, even when not given";
  EXPECT_STREQ(doc["selectedPhaseIds"][1].GetString(), "2");
  // Timings differ between the two runs; every other figure must not.
  std::vector<std::string> report_lines;
  std::string dump_lines;
  std::istringstream lines(text.out);
  for (std::string l; std::getline(lines, l);) {
    // A report line starts with "phase=" and also holds " transfers="; every line other than the
    // snapshot header and the totalMs trailer is taken to be dump text.
    if (l.starts_with("phase=") && l.find(" transfers=") != std::string::npos)
      report_lines.push_back(l);
    else if (!l.starts_with("snapshot=") && !l.starts_with("totalMs="))
      dump_lines += l + "\n";
  }
  // One JSON phase per report line, in the same order, so index i pairs them.
  ASSERT_EQ(doc["phases"].Size(), report_lines.size());
  for (std::size_t i = 0; i < report_lines.size(); ++i) {
    for (const auto& [key, value] : fields(report_lines[i])) {
      // Keys ending in Ms are timings, and these differ between the two runs.
      if (key.ends_with("Ms")) continue;
      EXPECT_EQ(as_text(doc["phases"][static_cast<rapidjson::SizeType>(i)][key.c_str()]), value) << key;
    }
  }
  std::string json_dump;
  for (const auto& phase : doc["phases"].GetArray())
    for (const auto& l : phase["tileDump"]["lines"].GetArray()) json_dump += std::string(l.GetString()) + "\n";
  // Joining every phase's dump lines, each followed by a newline, must give exactly the text run's
  // dump.
  EXPECT_EQ(json_dump, dump_lines);
  // The same dump by field: "transfer=2 Send cycles=216..256 memoryEnd=256 address=0x2000 words=40" and
  // "word+4 cycles=216..256 Send { encoding: Explicit, words: 40, raw_operand: 2048, send_control: Some(3), ... }".
  const rapidjson::Value& dump = doc["phases"][0]["tileDump"];
  // Tile 1 of the first phase has two activities; the second is the Send whose fields are quoted
  // above.
  ASSERT_EQ(dump["activities"].Size(), 2u);
  EXPECT_STREQ(dump["activities"][1]["kind"].GetString(), "Send");
  EXPECT_STREQ(dump["activities"][1]["address"].GetString(), "0x2000");
  EXPECT_STREQ(dump["activities"][1]["memoryEnd"].GetString(), "256");
  const rapidjson::Value& send = dump["instructions"][4];
  EXPECT_STREQ(send["kind"].GetString(), "Send");
  EXPECT_STREQ(send["startCycle"].GetString(), "216");
  EXPECT_STREQ(send["encoding"].GetString(), "Explicit");
  EXPECT_STREQ(send["words"].GetString(), "40");
  EXPECT_STREQ(send["sendControl"].GetString(), "3");
  EXPECT_STREQ(dump["instructions"][1]["stream"].GetString(), "Xpic");
  EXPECT_STREQ(dump["instructions"][1]["value"].GetString(), "1600");
  EXPECT_EQ(dump["instructions"].Size(), 6u);
}

// The lines form holds the document's records, one per line, each whole.
TEST(JsonReport, LinesFormWritesTheDocumentsRecordsOnePerLine) {
  // One thread and a fixture that fails in its second selected phase: exit status 1, with records
  // for the run, the one finished phase, and the total.
  const Outcome lines = run({"--format", "jsonl", "--threads", "1", "tests/fixtures/fails_in_second_phase.json"});
  EXPECT_EQ(lines.status, 1);
  std::vector<rapidjson::Document> records;
  std::istringstream in(lines.out);
  // Each line is parsed on its own, so a record broken over two lines fails to parse here.
  for (std::string l; std::getline(in, l);) records.push_back(parse(l));
  ASSERT_EQ(records.size(), 3u) << lines.out;
  // The last record also ends in a newline.
  EXPECT_TRUE(lines.out.ends_with("}\n"));
  EXPECT_STREQ(records[0]["record"].GetString(), "run");
  EXPECT_STREQ(records[0]["options"]["threads"].GetString(), "1");
  EXPECT_STREQ(records[0]["options"]["format"].GetString(), "jsonl");
  // The selection lists 7 then 4; only 7 finishes, and the total record names 4 as the failed
  // phase.
  EXPECT_STREQ(records[0]["selectedPhaseIds"][0].GetString(), "7");
  EXPECT_STREQ(records[0]["selectedPhaseIds"][1].GetString(), "4");
  EXPECT_STREQ(records[1]["record"].GetString(), "phase");
  EXPECT_STREQ(records[1]["phase"].GetString(), "7");
  EXPECT_STREQ(records[2]["record"].GetString(), "total");
  EXPECT_STREQ(records[2]["status"].GetString(), "error");
  EXPECT_STREQ(records[2]["error"]["phase"].GetString(), "4");

  // Failing before the snapshot is read still closes the run's line.
  const Outcome early = run({"--format", "jsonl", "tests/fixtures/absent.json"});
  // When the snapshot file is absent, the output is still exactly two complete lines.
  EXPECT_EQ(early.status, 1);
  // Counting newlines checks that the output holds two lines, each of them closed.
  EXPECT_EQ(std::count(early.out.begin(), early.out.end(), '\n'), 2) << early.out;
}

// Each fixture leads the run to keep one known strategy; with --select-widths and --replay-cache
// the kept strategy is reported as "reused".
TEST(JsonReport, PhaseRecordNamesTheStrategyThatWasKept) {
  struct Case {
    std::vector<std::string> arguments;
    std::string strategy;
  };
  const std::vector<Case> cases = {
      {{"tests/fixtures/two_phases.json", "--phase", "7"}, "full-duplex"},
      {{"tests/fixtures/matching_waves.json"}, "matching-waves"},
      {{"tests/fixtures/improved.json"}, "critical-neighborhood"},
      {{"tests/fixtures/widths.json", "--select-widths", "--replay-cache"}, "reused"},
  };
  for (Case c : cases) {
    // c is a copy, so inserting is allowed; after the two format words, arguments[2] is the
    // fixture path in every case and is used to label failures.
    c.arguments.insert(c.arguments.begin(), {"--format", "json"});
    const Outcome o = run(c.arguments);
    ASSERT_EQ(o.status, 0) << o.err;
    const rapidjson::Document doc = parse(o.out);
    // Each fixture gives exactly one phase record.
    ASSERT_EQ(doc["phases"].Size(), 1u) << c.arguments[2];
    EXPECT_EQ(std::string(doc["phases"][0]["strategy"].GetString()), c.strategy) << c.arguments[2];
  }
}

// Phase 7 finishes and phase 4 fails: the document keeps phase 7's record, and its error block
// repeats the message and position given on standard error.
TEST(JsonReport, FailingRunKeepsFinishedPhasesAndNamesTheFailedOne) {
  const Outcome o = run({"--format", "json", "tests/fixtures/fails_in_second_phase.json"});
  EXPECT_EQ(o.status, 1);
  // The note gives the failed phase's place in the snapshot file as line and column.
  EXPECT_EQ(o.err, "Error: exchange schedule is not encodable: unencodable initial send control\n"
                   "note: phase 4 at line 4 column 3\n");
  const rapidjson::Document doc = parse(o.out);
  ASSERT_EQ(doc["phases"].Size(), 1u);
  EXPECT_STREQ(doc["phases"][0]["phase"].GetString(), "7");
  EXPECT_STREQ(doc["status"].GetString(), "error");
  EXPECT_STREQ(doc["error"]["phase"].GetString(), "4");
  // The phase's place; no one transfer is at fault.
  EXPECT_TRUE(doc["error"]["transfer"].IsNull());
  EXPECT_STREQ(doc["error"]["line"].GetString(), "4");
  EXPECT_STREQ(doc["error"]["column"].GetString(), "3");
  EXPECT_TRUE(doc["error"]["tile"].IsNull());
  EXPECT_STREQ(doc["error"]["message"].GetString(),
               "exchange schedule is not encodable: unencodable initial send control");
  EXPECT_TRUE(o.out.ends_with("}\n")) << "a document that ends in an error ends its last line";

  // A run that ends before any phase still gives a whole document.
  const Outcome early = run({"--format", "json", "tests/fixtures/absent.json"});
  EXPECT_EQ(early.status, 1);
  const rapidjson::Document none = parse(early.out);
  EXPECT_EQ(none["phases"].Size(), 0u);
  // Failing before any phase is read leaves phase, line and column empty; the OS error text is
  // carried in causes.
  EXPECT_TRUE(none["error"]["phase"].IsNull());
  EXPECT_TRUE(none["error"]["line"].IsNull());
  // The cause text is compared in full, with the OS error number, so its format is part of the
  // contract.
  EXPECT_STREQ(none["error"]["causes"][0].GetString(), "No such file or directory (os error 2)");
  EXPECT_TRUE(early.out.ends_with("}\n"));
}

// Every activity gets the same address 0x1000, 16 words and one destination; only transfer, kind,
// cycles and memory end vary, which is why the tooltips checked below say "address 0x1000 words
// 16".
ExchangeActivity activity(std::uint32_t transfer, ExchangeActivityKind kind, std::uint32_t start, std::uint32_t end,
                          std::uint32_t memory_end) {
  return {.transfer = transfer, .start = start, .end = end, .memory_end = memory_end, .address = 0x1000, .words = 16,
          .destination_count = 1, .kind = kind};
}

// Four tiles: 0 sends twice, 1 receives and lends its path, 2 is idle, 3 receives.
PhysicalExchangePhase known_phase() {
  PhysicalExchangePhase p;
  p.phase = 7;
  // 400 is tile 3's own horizon and the largest in tile_horizons, so tile 3 is the one named as
  // setting the horizon.
  p.horizon = 400;
  p.endpoint_lower_bound = 300;
  // Tile 2 is inactive and has no activities, so it gets no lane.
  p.active = {true, true, false, true};
  p.tile_horizons = {250, 300, 0, 400};
  // A receive whose memory end lies past its end draws a tail: tile 1's receive runs 40..140 with
  // memoryEnd 150, giving a tail at 140 of width 10, and tile 3's runs 280..380 with memoryEnd
  // 400, giving a tail at 380 of width 20. Sends end where their memory ends, so they have no
  // tail.
  p.activities = {{activity(0, ExchangeActivityKind::Send, 10, 110, 110), activity(2, ExchangeActivityKind::Send, 150, 250, 250)},
                  {activity(0, ExchangeActivityKind::Receive, 40, 140, 150), activity(1, ExchangeActivityKind::PartnerBusy, 200, 300, 300)},
                  {},
                  {activity(2, ExchangeActivityKind::Receive, 280, 380, 400)}};
  return p;
}

// Fields are kept as the SVG text captured by the regexes, not parsed as numbers.
struct Bar {
  std::string tile, cls, x, width;
};

// Bars and tails with the lane they sit in, in document order.
std::vector<Bar> bars(const std::string& svg) {
  std::vector<Bar> out;
  // [^] matches any character, newlines included, and the lazy *? stops each lane at the first
  // </g>, so a lane body can hold no nested group.
  const std::regex lane("<g data-tile=\"([0-9]+)\" transform=\"translate\\(0,([0-9.]+)\\)\">([^]*?)</g>");
  // Attributes must come in the order class, x, width, with a lowercase class and integer values.
  const std::regex rect("<rect class=\"([a-z]+)\" x=\"([0-9]+)\" width=\"([0-9]+)\"");
  for (auto l = std::sregex_iterator(svg.begin(), svg.end(), lane); l != std::sregex_iterator(); ++l) {
    const std::string body = (*l)[3];
    for (auto r = std::sregex_iterator(body.begin(), body.end(), rect); r != std::sregex_iterator(); ++r)
      out.push_back({(*l)[1], (*r)[1], (*r)[2], (*r)[3]});
  }
  return out;
}

TEST(Timeline, OneBarPerActivityAtItsCycles) {
  const PhysicalExchangePhase p = known_phase();
  const std::string svg = timeline_svg(p, TileRange{});
  // Bars are listed in document order: within a lane a receive's tail comes before its bar. x is
  // the start cycle and width is end minus start, for example 10 and 110 - 10 = 100.
  const std::vector<Bar> expected = {
      {"0", "s", "10", "100"},  {"0", "s", "150", "100"},  {"1", "rt", "140", "10"}, {"1", "r", "40", "100"},
      {"1", "p", "200", "100"}, {"3", "rt", "380", "20"}, {"3", "r", "280", "100"}};
  const std::vector<Bar> got = bars(svg);
  ASSERT_EQ(got.size(), expected.size()) << svg;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].tile, expected[i].tile) << i;
    EXPECT_EQ(got[i].cls, expected[i].cls) << i;
    EXPECT_EQ(got[i].x, expected[i].x) << i;
    EXPECT_EQ(got[i].width, expected[i].width) << i;
  }
  // Lanes of the three working tiles, one after another; the idle tile has none.
  const TimelineLayout layout = timeline_layout(p, TileRange{});
  // The horizon of 400 cycles is spread over 1600 units, a scale of 4.
  EXPECT_EQ(layout.cycle_scale, 1600.0 / 400);
  // Lanes are counted over drawn tiles only: tile 3 takes lane 2, at top + 2 * lane_height,
  // because tile 2 is skipped.
  for (const auto& [tile, lane] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {3, 2}})
    EXPECT_NE(svg.find(fmt::format("<g data-tile=\"{}\" transform=\"translate(0,{})\">", tile,
                                   layout.top + lane * layout.lane_height)),
              std::string::npos)
        << tile;
  EXPECT_EQ(svg.find("data-tile=\"2\""), std::string::npos);
  // The tooltip of a bar, and the one tile that sets the horizon.
  EXPECT_NE(svg.find("<title>transfer 1 PartnerBusy cycles 200..300 memoryEnd 300 address 0x1000 words 16</title>"),
            std::string::npos);
  // The horizon label and the lane class both point to tile 3.
  EXPECT_NE(svg.find("set by tile 3<"), std::string::npos);
  EXPECT_EQ(std::regex_search(svg, std::regex("class=\"tile sets\"[^>]*>tile 3<")), true);
  // The picture is written over several lines, not as one line.
  EXPECT_EQ(std::count(svg.begin(), svg.end(), '\n') > 0, true);

  // Limiting the lanes drops the others' bars.
  const std::vector<Bar> limited = bars(timeline_svg(p, TileRange{1, 2}));
  ASSERT_EQ(limited.size(), 3u);
  for (const Bar& b : limited) EXPECT_EQ(b.tile, "1");
}

TEST(Timeline, CrowdedPhaseMergesNeighboursButLosesNoActivity) {
  // 1472 tiles with 60 back-to-back sends each: beyond the detail budget.
  PhysicalExchangePhase p;
  // 1472 tiles each send 60 times, 18 cycles apiece with a gap of 2, for 88,320 activities in all
  // and a horizon of 60 * 20 = 1200.
  p.phase = 1;
  p.activities.resize(1472);
  p.tile_horizons.assign(1472, 0);
  for (std::uint32_t tile = 0; tile < 1472; ++tile)
    for (std::uint32_t k = 0; k < 60; ++k)
      p.activities[tile].push_back(activity(tile * 60 + k, ExchangeActivityKind::Send, k * 20, k * 20 + 18, k * 20 + 19));
  p.horizon = p.tile_horizons[0] = 60 * 20;
  const std::string svg = timeline_svg(p, TileRange{});
  // The picture stays under 10 MB despite the number of activities.
  EXPECT_LT(svg.size(), 10'000'000u);
  // Each bar's tooltip names one activity or counts the ones it stands for.
  std::size_t drawn = 0;
  // A single bar's tooltip starts "transfer N Send"; a merged bar's starts "N Send:" with its
  // count in group 2. The sum must account for every activity, while the bar count below shows
  // that merging took place.
  const std::regex title("<title>(transfer [0-9]+ Send|([0-9]+) Send:)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), title); it != std::sregex_iterator(); ++it)
    drawn += (*it)[2].matched ? std::stoul((*it)[2]) : 1;
  EXPECT_EQ(drawn, 1472u * 60);
  EXPECT_LT(bars(svg).size(), 1472u * 60);
}

TEST(Timeline, CommandWritesOneFilePerPhaseAndNamesAFileItCannotWrite) {
  // The process id keeps the folder apart from that of another test process running at the same
  // time.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("corvane-timeline-{}", getpid());
  // Starts from an empty folder, so the files checked below come from this run.
  std::filesystem::remove_all(dir);
  const Outcome o = run({"--timeline", dir.string(), "tests/fixtures/two_phases.json"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "phase-7.svg"));
  EXPECT_TRUE(std::filesystem::exists(dir / "phase-5.svg"));
  EXPECT_NE(slurp((dir / "phase-7.svg").string()).find("<svg"), std::string::npos);

  // A folder that is a file: the first phase's picture cannot be written.
  std::ofstream(dir / "blocker") << "x";
  // The blocker is a regular file, so writing blocker/phase-7.svg fails with ENOTDIR (error 20),
  // reported with the path and a cause chain.
  const std::string blocked = (dir / "blocker").string();
  const Outcome failed = run({"--timeline", blocked, "tests/fixtures/two_phases.json"});
  EXPECT_EQ(failed.status, 1);
  // Phase 7 is the first picture attempted, so it is the path named in the error.
  EXPECT_EQ(failed.err, "Error: write timeline " + blocked + "/phase-7.svg\n\nCaused by:\n    Not a directory (os error 20)\n");

  // Tiles past the snapshot's last would draw an empty picture: a usage error, before any output.
  const Outcome beyond = run({"--timeline", dir.string(), "--timeline-tiles", "6..8", "tests/fixtures/mixed.json"});
  // A usage error exits with 2 and prints nothing on standard output; the mixed fixture's last
  // tile is 7, so 6..8 reaches past it.
  EXPECT_EQ(beyond.status, 2);
  EXPECT_EQ(beyond.out, "");
  EXPECT_EQ(beyond.err, "Error: --timeline-tiles 6..8 reaches past the snapshot's last tile 7 (8 tiles)\n");
  std::filesystem::remove_all(dir);
}

// For each shard count, running shards 0..n-1 must select the five phases exactly once between
// them; a multiset catches a phase picked twice. With 7 shards, some shards hold no phase.
TEST(Shards, TogetherSelectEveryPhaseOnce) {
  const std::vector<std::string> all = {"14", "3", "12", "1", "9"};
  for (const int n : {1, 2, 3, 5, 7}) {
    // Collected across all of one count's shards, then compared with the full list.
    std::multiset<std::string> seen;
    for (int i = 0; i < n; ++i) {
      const Outcome o = run({"--shard", fmt::format("{}/{}", i, n), "tests/fixtures/five_phases.json"});
      ASSERT_EQ(o.status, 0) << o.err;
      std::smatch header;
      // The header's phases= count must equal the number of phase lines this shard printed.
      ASSERT_TRUE(std::regex_search(o.out, header, std::regex("phases=([0-9]+)")));
      int lines = 0;
      // The leading newline ties each match to the start of a line, and the trailing space keeps
      // "phases=" from matching.
      const std::regex phase("\nphase=([0-9]+) ");
      for (auto it = std::sregex_iterator(o.out.begin(), o.out.end(), phase); it != std::sregex_iterator(); ++it) {
        seen.insert((*it)[1]);
        ++lines;
      }
      EXPECT_EQ(header[1], std::to_string(lines)) << "the header counts the shard's phases";
    }
    // The streamed message gives the shard count that failed.
    EXPECT_EQ(seen, std::multiset<std::string>(all.begin(), all.end())) << n << " shards";
  }
  // Positions count in the snapshot, not among the --phase selection: phase 9
  // sits at position 4, so shard 0/2 holds it.
  const Outcome picked = run({"--shard", "0/2", "--phase", "9", "--phase", "3", "tests/fixtures/five_phases.json"});
  // In the order 14, 3, 12, 1, 9, shard 0/2 keeps 9 (position 4) but not 3 (position 1), so it
  // holds one phase.
  EXPECT_NE(picked.out.find("phases=1 "), std::string::npos) << picked.out;
  EXPECT_NE(picked.out.find("\nphase=9 "), std::string::npos);
}

// A selection is a comma list of single tiles, inclusive a..b ranges and the lowercase word
// critical; a single tile t becomes the range t..t, and critical only sets the flag.
TEST(Timeline, TileSelectionsListTilesRangesAndTheChain) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    bool critical;
  };
  // "critical,2..4" shows the word and ranges can be mixed.
  const Case cases[] = {
      {"7", {{7, 7}}, false},
      {"0..3,10", {{0, 3}, {10, 10}}, false},
      {"118,148,219", {{118, 118}, {148, 148}, {219, 219}}, false},
      {"critical", {}, true},
      {"critical,2..4", {{2, 4}}, true},
  };
  for (const Case& c : cases) {
    const auto s = parse_tile_selection(c.text);
    ASSERT_TRUE(s) << c.text;
    ASSERT_EQ(s->ranges.size(), c.ranges.size()) << c.text;
    for (std::size_t k = 0; k < c.ranges.size(); ++k) {
      EXPECT_EQ(s->ranges[k].first, c.ranges[k].first) << c.text;
      EXPECT_EQ(s->ranges[k].last, c.ranges[k].second) << c.text;
    }
    EXPECT_EQ(s->critical, c.critical) << c.text;
  }
  // Rejected: an empty text, a lone comma, a descending range, an empty item, a trailing comma, a
  // non-number bound and a capitalised keyword.
  for (const char* bad : {"", ",", "3..1", "1,,2", "critical,", "0..x", "Critical"})
    EXPECT_FALSE(parse_tile_selection(bad)) << bad;

  // Tiles 0 and 3 by list; then only the chain's tiles (transfer 0 from 0 to 1).
  const PhysicalExchangePhase p = known_phase();
  std::set<std::string> lanes;
  // Listing tiles 0 and 3 draws their lanes only, and leaves out tile 1.
  for (const Bar& b : bars(timeline_svg(p, *parse_tile_selection("0,3")))) lanes.insert(b.tile);
  EXPECT_EQ(lanes, (std::set<std::string>{"0", "3"}));
  // A two-link chain: transfer 0 from tile 0 to tile 1 at cycles 10..110, then transfer 2 to tile
  // 3, waiting on its busy sender until release at 110.
  ipu_codegen::exchange::PhaseExplanation e;
  ipu_codegen::exchange::ChainLink first;
  first.transfer = 0;
  first.destinations = {1};
  first.start = 10;
  first.end = 110;
  ipu_codegen::exchange::ChainLink second;
  second.transfer = 2;
  second.destinations = {3};
  // The offset is set on the second link only.
  second.offset = 120;
  second.start = 150;
  second.end = 250;
  // The cause shows in the picture as the label "sender-busy".
  second.cause = ipu_codegen::exchange::WaitCause::SenderBusy;
  second.after = 0;
  second.release = 110;
  e.chain = {first, second};
  // The chain bound of 240 and its label appear in the heading checked below.
  e.bounds = {100, 240, "tile 0 send"};
  lanes.clear();
  // With critical, the lanes drawn are those of the chain's sources and destinations: tile 0,
  // which sends both transfers, and tiles 1 and 3.
  const std::string svg = timeline_svg(p, *parse_tile_selection("critical"), &e);
  for (const Bar& b : bars(svg)) lanes.insert(b.tile);
  EXPECT_EQ(lanes, (std::set<std::string>{"0", "1", "3"}));
  // The heading names the chain bound; the link waits are drawn as arrows
  // labelled with their cause, and the chain's bars are outlined.
  EXPECT_NE(svg.find("chain lower bound 240 cycles, set by tile 0 send"), std::string::npos);
  // The svg is printed on failure to show which labels were drawn.
  EXPECT_NE(svg.find(">sender-busy</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("marker-end=\"url(#arrow)\""), std::string::npos);
  EXPECT_NE(svg.find("<title>critical chain: transfer 2 Send</title>"), std::string::npos);
}

TEST(Views, MalformedOptionsAreCommandLineErrors) {
  // Each case must be refused as a usage error: a shard index not below the count, a zero count, a
  // missing or extra part, a non-number or negative index, an unknown format, or a malformed or
  // meaningless tile selection.
  const std::vector<std::vector<std::string>> cases = {
      {"--shard", "2/2"}, {"--shard", "0/0"}, {"--shard", "1"}, {"--shard", "a/2"}, {"--shard", "1/2/3"},
      {"--shard", "-1/2"}, {"--format", "xml"}, {"--timeline", "/tmp/t", "--timeline-tiles", "9..3"},
      {"--timeline", "/tmp/t", "--timeline-tiles", "1,,3"}, {"--timeline", "/tmp/t", "--timeline-tiles", "1,crit"},
      {"--timeline", "/tmp/t", "--timeline-tiles", "0..3,"},
      // The chain's tiles are only known from an explanation.
      {"--timeline", "/tmp/t", "--timeline-tiles", "critical"},
      // A lane limit means nothing without a timeline.
      {"--timeline-tiles", "0..3"}};
  // A copy, so the fixture can be appended to each case.
  for (std::vector<std::string> arguments : cases) {
    arguments.push_back("tests/fixtures/five_phases.json");
    const Outcome o = run(arguments);
    // arguments[1] is the value after the first option, used to tell the cases apart.
    EXPECT_EQ(o.status, 2) << arguments[1];
    EXPECT_EQ(o.out, "") << arguments[1];
  }
}

// The clock is a lambda reading now by reference, so the test moves time by assigning to now.
TEST(Progress, AppearsOnlyWhenEnabledAfterASecondAndIsErased) {
  std::chrono::nanoseconds now{0};
  // A disabled line writes nothing, even after 5 s and a run.
  auto clock = [&] { return now; };
  const std::string off = captured([&](std::FILE* f) {
    ProgressLine line(f, false, clock);
    now = std::chrono::seconds(5);
    line.run_started(1, 3);
    line.clear();
  });
  EXPECT_EQ(off, "");

  // The clock is reset for the enabled case.
  now = std::chrono::nanoseconds{0};
  const std::string on = captured([&](std::FILE* f) {
    ProgressLine line(f, true, clock);
    line.set_selected(4);
    line.phase_started(12);
    now = std::chrono::milliseconds(500);
    // At 0.5 s nothing is drawn, so "run 1/3" never appears in the output.
    line.run_started(1, 3);  // too early
    now = std::chrono::milliseconds(1500);
    line.phase_done();
    line.run_started(2, 3);
    line.clear();
    // The first clear erases the drawn line; the second writes nothing, so the output ends with a
    // single erase.
    line.clear();  // nothing left to erase
  });
  // \r\x1b[K returns to the start of the line and erases it. After phase_done the count reads 1/4,
  // and 1500 ms is shown as 1.5 s.
  EXPECT_EQ(on, "\r\x1b[Kphase 12 run 2/3 | phases 1/4 | 1.5 s\r\x1b[K");

  // After the runs, --explore counts its candidates; the next phase counts runs again.
  now = std::chrono::nanoseconds{0};
  const std::string exploring = captured([&](std::FILE* f) {
    ProgressLine line(f, true, clock);
    line.set_selected(2);
    line.phase_started(3);
    // 1.2 s is past the one-second threshold, so the explore count is drawn.
    now = std::chrono::milliseconds(1200);
    // Exploring shows candidates as 7/40 in place of runs, and no phase has been counted done, so
    // the total stays 0/2.
    line.explored(7, 40);
    line.phase_started(4);
    now = std::chrono::milliseconds(1400);
    line.run_started(1, 1);
  });
  // There is no clear at the end, so the output ends on the last drawn line.
  EXPECT_EQ(exploring, "\r\x1b[Kphase 3 explore 7/40 | phases 0/2 | 1.2 s\r\x1b[Kphase 4 run 1/1 | phases 0/2 | 1.4 s");
}

TEST(Progress, NeverWrittenWhenStandardErrorIsNotATerminal) {
  // The snapshot arrives through a pipe with a pause in the middle, so the run
  // lasts past the second after which a terminal would show the line; the
  // runner gives the command a file for standard error.
  const auto fifo = std::filesystem::temp_directory_path() / fmt::format("corvane-progress-{}", getpid());
  // Removes a leftover path so that mkfifo can create it.
  std::filesystem::remove(fifo);
  // mkfifo makes a named pipe readable only by its owner; the test stops if it cannot be created.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = slurp("tests/fixtures/mixed.json");
  std::thread writer([&] {
    // Opening a FIFO for writing blocks until the command opens it for reading, so the pause below
    // falls within the command's run.
    std::ofstream out(fifo, std::ios::binary);
    out << text.substr(0, text.size() / 2) << std::flush;
    // 1.3 s is past the one second after which a terminal would show the progress line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    out << text.substr(text.size() / 2);
  });
  // run is called on the main thread while the writer thread feeds the pipe.
  const Outcome o = run({"--iterations", "3", fifo.string()});
  writer.join();
  std::filesystem::remove(fifo);
  EXPECT_EQ(o.status, 0) << o.err;
  // Empty standard error shows that no progress line was written at any point.
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("totalMs="), std::string::npos);
}

}  // namespace
}  // namespace corvane
