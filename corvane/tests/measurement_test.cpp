// The phase measurement as users see it: report lines, the tile dump, the
// loop's own errors, relocation with the recipe cache, and how many times the
// pipeline runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "bin/benchmark.hpp"
#include "command_runner.hpp"
#include "lib/support/event.hpp"

namespace corvane {
namespace {

// Millisecond fields vary from run to run; everything else must not.
std::string masked(const std::string& text) {
  return std::regex_replace(text, std::regex("(Ms=)[0-9]+\\.[0-9]{3}"), "$1X");
}

std::string field(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(" " + key + "=([^ \n]*)"))) return "";
  return m[1];
}

TEST(Measurement, ReportsEveryPhaseIdenticallyAcrossRuns) {
  const Outcome first = run({"tests/fixtures/mixed.json"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(masked(first.out),
            "snapshot=tests/fixtures/mixed.json tiles=8 phases=2 warmup=0 iterations=1 repeatAware=true\n"
            "phase=1 transfers=5 destinations=7 initialHorizonCycles=493 horizonCycles=493 "
            "endpointLowerBoundCycles=64 lowerBoundGapCycles=429 neighborhoodImprovements=0 rowWords=45 "
            "maximumRowWords=7 scheduleCodegenMinMs=X scheduleCodegenMedianMs=X scheduleCodegenP95Ms=X "
            "scheduleCodegenMaxMs=X validationMedianMs=X reused=false rowFingerprint=ec9d44b77c522a2c "
            "invariants=PASS\n"
            // A phase without transfers: every tile holds the idle program.
            "phase=2 transfers=0 destinations=0 initialHorizonCycles=0 horizonCycles=0 endpointLowerBoundCycles=0 "
            "lowerBoundGapCycles=0 neighborhoodImprovements=0 rowWords=8 maximumRowWords=1 scheduleCodegenMinMs=X "
            "scheduleCodegenMedianMs=X scheduleCodegenP95Ms=X scheduleCodegenMaxMs=X validationMedianMs=X "
            "reused=false rowFingerprint=76851c49d5f50150 invariants=PASS\n"
            "totalMs=X\n");
  const Outcome repeated = run({"--warmup", "2", "--iterations", "3", "tests/fixtures/mixed.json"});
  ASSERT_EQ(repeated.status, 0) << repeated.err;
  EXPECT_EQ(masked(repeated.out),
            std::regex_replace(masked(first.out), std::regex("warmup=0 iterations=1"), "warmup=2 iterations=3"));
}

// Phases that the improvement search shortens: a mixed phase through one
// accepted critical-neighbourhood repair, a point-to-point phase through the
// matching-wave order (no repair counted).
TEST(Measurement, ImprovedPhasesReportBothHorizons) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"improved",
       "phase=1 transfers=30 destinations=61 initialHorizonCycles=6259 horizonCycles=6084 "
       "endpointLowerBoundCycles=5439 lowerBoundGapCycles=645 neighborhoodImprovements=1 rowWords=289 "
       "maximumRowWords=41 reused=false rowFingerprint=9f3cebe3348d5e01 invariants=PASS\n"},
      {"matching_waves",
       "phase=1 transfers=24 destinations=24 initialHorizonCycles=4548 horizonCycles=4533 "
       "endpointLowerBoundCycles=4399 lowerBoundGapCycles=134 neighborhoodImprovements=0 rowWords=133 "
       "maximumRowWords=28 reused=false rowFingerprint=ad4ebf4d55c80fea invariants=PASS\n"},
  };
  for (const auto& [fixture, line] : cases) {
    const Outcome o = run({"tests/fixtures/" + fixture + ".json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string report =
        std::regex_replace(o.out, std::regex(" scheduleCodegenMinMs=.* validationMedianMs=[0-9.]+"), "");
    EXPECT_NE(report.find(line), std::string::npos) << report;
  }
}

TEST(Measurement, EmptyPhaseOnFourTiles) {
  const Outcome o = run({"tests/fixtures/two_phases.json", "--phase", "5"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("phase=5 transfers=0 destinations=0 initialHorizonCycles=0 horizonCycles=0 "
                       "endpointLowerBoundCycles=0 lowerBoundGapCycles=0 neighborhoodImprovements=0 rowWords=16 "
                       "maximumRowWords=1 "),
            std::string::npos)
      << o.out;
  const Outcome minimal_tiles = run({"tests/fixtures/empty_phase.json"});
  ASSERT_EQ(minimal_tiles.status, 0) << minimal_tiles.err;
  EXPECT_EQ(field(minimal_tiles.out, "rowFingerprint"), "01a344e5a8e89c03") << minimal_tiles.out;
  EXPECT_EQ(field(minimal_tiles.out, "rowWords"), "4");
  EXPECT_EQ(field(minimal_tiles.out, "maximumRowWords"), "1");
}

TEST(Measurement, DumpsOneTileBeforeItsReportLine) {
  const Outcome o = run({"tests/fixtures/mixed.json", "--phase", "1", "--dump-tile", "3"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string dump =
      "phase=1 logicalTile=3 transfer=1 PartnerBusy cycles=31..95 memoryEnd=95 address=0x0 words=128\n"
      "phase=1 logicalTile=3 transfer=3 Receive cycles=448..488 memoryEnd=493 address=0x200 words=40\n"
      "phase=1 logicalTile=3\n"
      "word+0 cycles=0..394 IncomingControl(IncomingControl { stream: Xpic, value: 192 })\n"
      "word+1 cycles=394..434 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"
      "word+2 cycles=434..448 IncomingControl(IncomingControl { stream: Pic, value: 0 })\n"
      "word+3 cycles=448..493 Delay\n"
      "word+4 cycles=493..493 Return\n"
      "\n"
      "phase=1 transfers=5 ";
  EXPECT_NE(o.out.find("repeatAware=true\n" + dump), std::string::npos) << o.out;
}

TEST(Measurement, LoopErrorsEndTheRun) {
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
    std::string out_prefix;
  };
  const std::string header = "snapshot=tests/fixtures/mixed.json tiles=8 phases=1 warmup=0 iterations=1 repeatAware=true\n";
  const std::vector<Case> cases = {
      // Tile 8 is the tile count: the first run is timed and checked, then the dump fails.
      {{"tests/fixtures/mixed.json", "--phase", "1", "--dump-tile", "8"},
       "Error: logical tile 8 is out of range\nnote: phase 1 at line 2 column 3\n", header},
      {{"tests/fixtures/mixed.json", "--phase", "1", "--relocate-by", "4294901760"},
       "Error: relocated address overflow\nnote: phase 1 at line 2 column 3\n", header},
      // The address the error names is not the snapshot's: a note says why.
      {{"tests/fixtures/mixed.json", "--phase", "1", "--relocate-by", "1"},
       "Error: invalid exchange-schedule snapshot: phase 1 transfer 0 has unaligned source address 0x1001\n"
       "note: phase 1, transfer 0 at line 3 column 5, tile 0\n"
       "note: --relocate-by 1 moved every source and destination address before this run\n",
       header},
      // A known limit: a loopback multicast whose own teardown falls one cycle after its send starts.
      {{"tests/fixtures/loopback_29_words.json"},
       "Error: exchange schedule is not encodable: unencodable initial send control\nnote: phase 4 at line 2 column 3\n",
       "snapshot=tests/fixtures/loopback_29_words.json tiles=4 phases=1 warmup=0 iterations=1 repeatAware=true\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.arguments);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, c.out_prefix);
  }
}

TEST(Measurement, RelocatedReplayReusesTheRecipe) {
  const std::vector<std::string> base = {"tests/fixtures/widths.json", "--select-widths"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> arguments = base;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const Outcome o = run(arguments);
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  };
  const std::string plain = with({});
  const std::string replayed = with({"--replay-cache", "--relocate-by", "16384", "--iterations", "3"});
  const std::string relocated = with({"--relocate-by", "16384", "--iterations", "3"});
  EXPECT_EQ(field(plain, "reused"), "false");
  EXPECT_EQ(field(replayed, "reused"), "true");
  EXPECT_EQ(field(relocated, "reused"), "false");
  // Programs carry addresses, so relocation changes the fingerprint but not the timing.
  EXPECT_NE(field(replayed, "rowFingerprint"), field(plain, "rowFingerprint"));
  EXPECT_EQ(field(replayed, "rowFingerprint"), field(relocated, "rowFingerprint"));
  EXPECT_EQ(field(replayed, "horizonCycles"), field(plain, "horizonCycles"));
  // The paired candidate wins here; without width selection the phase is longer.
  const Outcome ordinary = run({"tests/fixtures/widths.json"});
  EXPECT_LT(std::stoul(field(plain, "horizonCycles")), std::stoul(field(ordinary.out, "horizonCycles")));
}

// Counts the pipeline's runs through the events the width selection and the
// recipe replay emit once per scheduling run.
struct RunCounter : ipu_exchange::event::Consumer {
  void on_event(const ipu_exchange::event::Event& e) override {
    if (e.message == "compared ordinary and paired exchange schedules") ++selections;
    if (e.message == "reused exchange optimization after validating relocated rows") ++replays;
  }
  int selections = 0;
  int replays = 0;
};

RunCounter count_runs(std::vector<const char*> arguments) {
  RunCounter counter;
  ipu_exchange::event::ScopedConsumer guard(counter);
  arguments.insert(arguments.begin(), "corvane");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(run_command(static_cast<int>(arguments.size()), arguments.data(), out, err), 0);
  std::fclose(out);
  std::fclose(err);
  return counter;
}

TEST(Measurement, WarmupAndTimedRunsEachScheduleOnce) {
  const RunCounter fresh = count_runs({"tests/fixtures/widths.json", "--select-widths", "--warmup", "2", "--iterations", "3"});
  EXPECT_EQ(fresh.selections, 5);
  EXPECT_EQ(fresh.replays, 0);
  // Populating the cache selects once; every later run replays.
  const RunCounter replay =
      count_runs({"tests/fixtures/widths.json", "--select-widths", "--replay-cache", "--warmup", "2", "--iterations", "3"});
  EXPECT_EQ(replay.selections, 1);
  EXPECT_EQ(replay.replays, 5);
  // Without width selection the populated cache is not used by the timed runs.
  const RunCounter plain = count_runs({"tests/fixtures/widths.json", "--replay-cache", "--iterations", "3"});
  EXPECT_EQ(plain.selections, 1);
  EXPECT_EQ(plain.replays, 0);
}

}  // namespace
}  // namespace corvane
