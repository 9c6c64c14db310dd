// The timing gate's statistics through the library: Holm's adjustment and
// the signed-rank test against values worked out by hand and against a
// plain enumeration of every sign, then whole runs of synthetic timings
// drawn from a fixed-seed generator: many phases from one distribution raise
// no alarm, a slowdown spread over every phase and one slow phase among many
// are caught, and what cannot be judged is refused or named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "compare/run_comparison.hpp"
#include "compare/run_statistics.hpp"

namespace corvane::compare {
namespace {

TEST(Holm, AdjustsInPlaceOfTheGivenOrder) {
  struct Case {
    std::vector<double> p, adjusted;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{0.03}, {0.03}},
      // Sorted 0.005, 0.01, 0.03, 0.04 times 4, 3, 2, 1; never below the one before.
      {{0.01, 0.04, 0.03, 0.005}, {0.03, 0.06, 0.06, 0.02}},
      {{0.5, 0.9}, {1.0, 1.0}},
      {{0.02, 0.02}, {0.04, 0.04}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = holm_adjusted(c.p);
    ASSERT_EQ(got.size(), c.adjusted.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.adjusted[i], 1e-12) << i;
  }
}

// P(W+ >= observed) by trying all 2^n signs, with mean ranks for ties.
double enumerated_p(const std::vector<double>& differences) {
  std::vector<double> d;
  for (const double x : differences)
    if (x != 0.0) d.push_back(x);
  const std::size_t n = d.size();
  std::vector<double> rank(n);
  for (std::size_t i = 0; i < n; ++i) {
    double below = 0, equal = 0;
    for (std::size_t j = 0; j < n; ++j) {
      below += std::fabs(d[j]) < std::fabs(d[i]);
      equal += std::fabs(d[j]) == std::fabs(d[i]);
    }
    rank[i] = below + (equal + 1) / 2;
  }
  double observed = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (d[i] > 0) observed += rank[i];
  std::uint64_t at_least = 0;
  for (std::uint64_t signs = 0; signs < (std::uint64_t{1} << n); ++signs) {
    double w = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (signs >> i & 1) w += rank[i];
    at_least += w >= observed - 1e-9;
  }
  return static_cast<double>(at_least) / static_cast<double>(std::uint64_t{1} << n);
}

TEST(SignedRank, ExactAgainstEveryAssignmentOfSigns) {
  const std::vector<std::vector<double>> cases = {
      {1, 2, 3, 4, 5},                        // all positive: 1/32
      {-1, -2, -3, -4, -5},                   // all negative: 1
      {0.5, -0.25, 0.75, 1, -2, 3, 0.1},      // mixed
      {1, 1, -1, 2, 2, 2, -3, 0, 0, 4},       // ties and zeros
      {0.1, 0.1, 0.1, 0.1, -0.1, 0.1, 0.1},   // one tie group
      {3, -1, 4, -1, 5, -9, 2, 6, -5, 3, 5},  // pi's digits, some ties
  };
  for (const auto& c : cases) EXPECT_NEAR(signed_rank_greater_p(c), enumerated_p(c), 1e-12);
  EXPECT_NEAR(signed_rank_greater_p(cases[0]), 1.0 / 32, 1e-15);
  EXPECT_EQ(signed_rank_greater_p(std::vector<double>{0, 0, 0}), 1.0);
  EXPECT_EQ(signed_rank_greater_p(std::vector<double>{}), 1.0);
}

// P(W+ >= observed) for distinct magnitudes with ranks 1..n, by the plain
// recursion over ranks (whole ranks, no ties), for any n the test needs.
double counted_p(const std::vector<double>& d) {
  const std::size_t n = d.size();
  std::size_t observed = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (d[i] > 0) observed += static_cast<std::size_t>(std::fabs(d[i]));  // |d| is its rank here
  const std::size_t total = n * (n + 1) / 2;
  std::vector<double> chance(total + 1, 0.0);
  chance[0] = 1.0;
  for (std::size_t k = 1; k <= n; ++k) {
    std::vector<double> next(total + 1, 0.0);
    for (std::size_t s = 0; s <= total; ++s) next[s] = 0.5 * chance[s] + (s >= k ? 0.5 * chance[s - k] : 0.0);
    chance = next;
  }
  double tail = 0.0;
  for (std::size_t s = observed; s <= total; ++s) tail += chance[s];
  return tail;
}

// Up to the exact limit the count is exact; past it the approximation
// stays close to the exact value, far out in the tail as well.
TEST(SignedRank, ExactUpToTheLimitAndCloseBeyondIt) {
  for (const std::size_t n : {kExactSignedRankLimit, kExactSignedRankLimit + 1, std::size_t{60}, std::size_t{200}}) {
    for (const unsigned every : {2u, 3u, 5u}) {
      std::vector<double> d;
      for (std::size_t i = 1; i <= n; ++i) d.push_back((i % every == 0 ? -1.0 : 1.0) * static_cast<double>(i));
      const double tolerance = n <= kExactSignedRankLimit ? 1e-12 : 0.005;
      EXPECT_NEAR(signed_rank_greater_p(d), counted_p(d), tolerance) << n << " " << every;
    }
  }
  // Sixty phases all slower: far below any level.
  EXPECT_LT(signed_rank_greater_p(std::vector<double>(60, 0.1)), 1e-9);
}

// Timings in ns: `scale` times a base of 1 ms, times noise of +-5 %, uniform,
// from the top 53 bits of the generator (no std::*_distribution, whose
// output differs between library versions).
std::vector<std::uint64_t> timings(std::mt19937_64& rng, std::size_t runs, double scale) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < runs; ++i) {
    const double u = static_cast<double>(rng() >> 11) * 0x1.0p-53;
    out.push_back(static_cast<std::uint64_t>(std::llround(1e6 * scale * (0.95 + 0.1 * u))));
  }
  std::sort(out.begin(), out.end());
  return out;
}

PhaseFigures figures(std::vector<std::uint64_t> runs) {
  PhaseFigures f;
  f.horizon = 100;
  f.lower_bound = 10;
  f.lower_bound_gap = 90;
  f.row_words = 50;
  f.maximum_row_words = 5;
  f.fingerprint = "0000000000000001";
  f.invariants = "PASS";
  f.runs_ns = std::move(runs);
  f.median_ns = f.runs_ns[(f.runs_ns.size() * 50 + 99) / 100 - 1];
  return f;
}

// Two sides of `phases` phases; phase i of the candidate is `slowdown(i)`
// times slower.
std::pair<RunSide, RunSide> sides(std::size_t phases, std::size_t runs, const std::function<double(std::size_t)>& slowdown) {
  std::mt19937_64 rng(20261214);
  RunSide baseline, candidate;
  for (RunSide* side : {&baseline, &candidate}) {
    side->digest = "00000000000000aa";
    side->options.SetObject();
  }
  for (std::size_t i = 0; i < phases; ++i) {
    baseline.phases.emplace(static_cast<std::uint32_t>(i), figures(timings(rng, runs, 1.0)));
    candidate.phases.emplace(static_cast<std::uint32_t>(i), figures(timings(rng, runs, slowdown(i))));
  }
  return {std::move(baseline), std::move(candidate)};
}

const Gates kTimingGate{5.0, false, std::nullopt};

TEST(TimingGate, ManyPhasesFromOneDistributionRaiseNoAlarm) {
  const auto [baseline, candidate] = sides(10000, 5, [](std::size_t) { return 1.0; });
  const Comparison c = compare_runs(baseline, candidate, kTimingGate);
  const std::string c_text = format_comparison(c);
  EXPECT_FALSE(c.refusal);
  EXPECT_TRUE(c.skipped_gates.empty());
  EXPECT_FALSE(c.regression()) << c_text.substr(c_text.rfind("total"));
  EXPECT_EQ(c_text.find("SLOWER"), std::string::npos);
  // Unadjusted, hundreds of phases would have looked slower.
  std::size_t raw = 0;
  for (std::size_t at = c_text.find(" p=0.0040 "); at != std::string::npos; at = c_text.find(" p=0.0040 ", at + 1)) ++raw;
  EXPECT_GT(raw, 10u);
}

TEST(TimingGate, EveryPhaseSlowerIsCaughtAcrossThePhases) {
  const auto [baseline, candidate] = sides(50, 5, [](std::size_t) { return 1.10; });
  const Comparison c = compare_runs(baseline, candidate, kTimingGate);
  const std::string c_text = format_comparison(c);
  EXPECT_TRUE(c.regression());
  EXPECT_NE(c_text.find("timing run phases=50 geometricMeanChange=+"), std::string::npos) << c_text;
  EXPECT_NE(c_text.find("the median scheduling times grew by a geometric mean of +"), std::string::npos) << c_text;
  // The same 2 % slower stays under a 5 % threshold however sure the test is.
  const auto [b2, c2] = sides(50, 5, [](std::size_t) { return 1.02; });
  const Comparison small = compare_runs(b2, c2, kTimingGate);
  const std::string small_text = format_comparison(small);
  EXPECT_FALSE(small.regression()) << small_text.substr(small_text.rfind("total"));
}

TEST(TimingGate, OneSlowPhaseAmongAHundredIsCaught) {
  const auto [baseline, candidate] = sides(100, 20, [](std::size_t i) { return i == 37 ? 1.30 : 1.0; });
  const Comparison c = compare_runs(baseline, candidate, kTimingGate);
  const std::string c_text = format_comparison(c);
  EXPECT_TRUE(c.regression());
  EXPECT_NE(c_text.find("result=REGRESSION (phase 37 median scheduling time grew by +"), std::string::npos) << c_text;
  std::size_t slower = 0;
  for (std::size_t at = c_text.find(" SLOWER"); at != std::string::npos; at = c_text.find(" SLOWER", at + 1)) ++slower;
  EXPECT_EQ(slower, 1u);
}

TEST(TimingGate, WhatCannotBeJudgedIsRefusedOrNamed) {
  auto [baseline, candidate] = sides(3, 5, [](std::size_t) { return 1.0; });
  // Three timed runs of phase 1 on the candidate: the test cannot run there.
  candidate.phases.at(1) = figures({1000000, 1000001, 1000002});
  const Comparison few = compare_runs(baseline, candidate, kTimingGate);
  ASSERT_EQ(few.skipped_gates.size(), 1u);
  EXPECT_NE(few.skipped_gates[0].find("timing check skipped for phases 1: fewer than 5 timed runs"), std::string::npos);
  // A side without row words cannot be held to a row-word limit.
  candidate.phases.at(2).row_words.reset();
  const Comparison wordless = compare_runs(baseline, candidate, Gates{std::nullopt, false, 10.0});
  const std::string wordless_text = format_comparison(wordless);
  ASSERT_EQ(wordless.skipped_gates.size(), 1u);
  EXPECT_NE(wordless.skipped_gates[0].find("row-word check skipped for phases 2"), std::string::npos);
  EXPECT_NE(wordless_text.find("rowWords=50->none "), std::string::npos) << wordless_text;

  RunSide unfinished;
  unfinished.digest = baseline.digest;
  unfinished.options.SetObject();
  unfinished.complete = false;
  unfinished.failures = {"the run was cut off before its end"};
  const Comparison cut = compare_runs(unfinished, candidate, Gates{});
  ASSERT_TRUE(cut.refusal);
  EXPECT_NE(cut.refusal->find("the baseline run did not finish (the run was cut off"), std::string::npos);
  unfinished.complete = true;
  const Comparison empty = compare_runs(unfinished, candidate, Gates{});
  ASSERT_TRUE(empty.refusal);
  EXPECT_NE(empty.refusal->find("the baseline holds no phase"), std::string::npos);
}

}  // namespace
}  // namespace corvane::compare
