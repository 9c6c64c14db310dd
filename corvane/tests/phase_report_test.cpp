// Report statistics, the program fingerprint and the report line.
#include <gtest/gtest.h>

#include "report/phase_report.hpp"

namespace corvane {
namespace {

using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::PhysicalExchangePhase;

// Each expected index equals ceil(n·p/100) − 1: for 20 runs at 95, ceil(19) − 1 = 18; for 3 runs
// at 50, ceil(1.5) − 1 = 1.
TEST(PhaseReport, PercentileIndices) {
  struct Case {
    std::size_t n, median, p95;
  };
  for (const Case c : {Case{1, 0, 0}, Case{2, 0, 1}, Case{3, 1, 2}, Case{10, 4, 9}, Case{20, 9, 18}, Case{100, 49, 94}}) {
    EXPECT_EQ(percentile_index(c.n, 50), c.median) << c.n;
    EXPECT_EQ(percentile_index(c.n, 95), c.p95) << c.n;
  }
  // Percentile 0 gives index 0, not −1.
  EXPECT_EQ(percentile_index(5, 0), 0u);
}

// One tile holding one idle word, then four tiles each holding it; the four-tile value is the
// fingerprint the measurement test expects from the empty_phase fixture.
TEST(PhaseReport, FingerprintOfIdlePrograms) {
  EXPECT_EQ(row_fingerprint({{0x43a00000}}), 0x7f96a39d50763082ULL);
  EXPECT_EQ(row_fingerprint(std::vector<std::vector<std::uint32_t>>(4, {0x43a00000})), 0x01a344e5a8e89c03ULL);
}

TEST(PhaseReport, LineFromFigures) {
  ExchangeScheduleProblem problem;
  problem.phase = 9;
  // The two transfers' third members hold two and one entries, which the line reports as
  // destinations=3.
  problem.transfers = {{0, {}, {{}, {}}, 0, {}}, {0, {}, {{}}, 0, {}}};
  PhysicalExchangePhase result;
  // 1 + 2 + 1 + 1 words give rowWords=5; the second tile's 2 gives maximumRowWords=2.
  result.programs = {{0x43a00000}, {0x40a00004, 0x43a00000}, {0x43a00000}, {0x43a00000}};
  result.horizon = 900;
  result.initial_horizon = 950;
  // The bound of 1000 lies above the horizon of 900, so the gap is reported as 0 rather than a
  // wrapped difference.
  result.endpoint_lower_bound = 1000;
  result.neighborhood_improvements = 2;
  // Sorted, the times are 1 ms and 3 ms: percentile_index(2, 50) = 0 gives a median of 1.000, and
  // percentile_index(2, 95) = 1 gives a p95 of 3.000.
  std::vector<Duration> schedule{Duration::from_nanos(3'000'000), Duration::from_nanos(1'000'000)};
  // 1,234,567 ns is printed in milliseconds to three decimals as 1.235.
  std::vector<Duration> check{Duration::from_nanos(1'234'567)};

  const PhaseReport report = make_phase_report(problem, result, schedule, check);
  EXPECT_EQ(report.lower_bound_gap, 0u);  // bound above the horizon
  EXPECT_EQ(format_report_line(report),
            "phase=9 transfers=2 destinations=3 initialHorizonCycles=950 horizonCycles=900 "
            "endpointLowerBoundCycles=1000 lowerBoundGapCycles=0 neighborhoodImprovements=2 rowWords=5 "
            "maximumRowWords=2 scheduleCodegenMinMs=1.000 scheduleCodegenMedianMs=1.000 scheduleCodegenP95Ms=3.000 "
            "scheduleCodegenMaxMs=3.000 validationMedianMs=1.235 reused=false rowFingerprint=" +
                fmt::format("{:016x}", row_fingerprint(result.programs)) + " invariants=PASS\n");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A chain longer than the text shows: the newest 40 links, oldest first,
// after a line that counts the rest; every line starts with "explain ".
TEST(PhaseReport, ExplainLinesShowTheNewestLinksAndCountTheRest) {
  ipu_codegen::exchange::PhaseExplanation e;
  // 45 links, five more than the text shows.
  for (std::uint32_t k = 0; k < 45; ++k) {
    ipu_codegen::exchange::ChainLink link;
    link.transfer = 100 + k;
    link.destinations = {1, 2};
    link.offset = 10 * k;
    link.start = 10 * k + 2;
    link.end = 10 * k + 9;
    // Link 0 has no cause; each later link waits on the transfer before it (after = 99 + k).
    if (k > 0) {
      link.cause = ipu_codegen::exchange::WaitCause::ReceiverBusy;
      link.after = 99 + k;
      link.release = 10 * k - 1;
      link.tile = 2;
      link.side = ipu_codegen::exchange::TileSide::Receive;
    }
    e.chain.push_back(link);
  }
  e.bounds = {5, 449, "tile 2 receive"};
  e.attribution.payload = 449;
  e.attribution.tail = 1;
  e.gap = {.tile = 2, .side = ipu_codegen::exchange::TileSide::Receive, .busy = 90, .idle = {}};
  e.gap.idle.receiver_busy = 350;
  e.gap.idle.tail = 10;
  const std::string text = format_explain_lines(e);
  std::vector<std::string> lines;
  // The text is cut at each newline into lines.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // One bounds line, one omitted count, 40 links, one attribution line and one gap line.
  ASSERT_EQ(lines.size(), 1u + 1u + 40u + 1u + 1u);
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("explain ")) << line;
  EXPECT_EQ(lines[0], "explain endpointLowerBoundCycles=5 chainLowerBoundCycles=449 setBy=tile 2 receive");
  // 45 − 40 = 5 links omitted, so the first link shown is link 5.
  EXPECT_EQ(lines[1], "explain linksOmitted=5");
  EXPECT_EQ(lines[2],
            "explain link=5 transfer=105 source=0 destinations=1,2 offset=50 start=52 end=59 cause=receiver-busy "
            "after=104 beyond=fabric beyondCycles=1 tile=2 side=receive");
  // lines[41] is the last of the 40 links shown, the newest, link 44.
  EXPECT_TRUE(lines[41].starts_with("explain link=44 transfer=144 "));
  EXPECT_EQ(lines[42],
            "explain attribution latency=0 payload=449 hazard=0 senderBusy=0 receiverBusy=0 partnerBusy=0 memory=0 "
            "fabric=0 tail=1");
  EXPECT_EQ(lines[43],
            "explain gap tile=2 side=receive busyCycles=90 hazard=0 senderBusy=0 receiverBusy=350 partnerBusy=0 "
            "memory=0 fabric=0 start=0 tail=10");
}

}  // namespace
}  // namespace corvane
