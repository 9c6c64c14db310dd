// The exact Mann-Whitney test against counts and p-values worked out by hand
// and against the plain recursion over pairs, which shares no step with the
// product the test builds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "compare/mann_whitney.hpp"

namespace corvane::compare {
namespace {

// P(U = u) for sizes m, n by f(m,n,u) = m/(m+n) f(m-1,n,u-n) + n/(m+n) f(m,n-1,u).
std::vector<double> recursion(int m, int n) {
  std::vector<std::vector<std::vector<double>>> f(m + 1, std::vector<std::vector<double>>(n + 1));
  for (int i = 0; i <= m; ++i)
    for (int j = 0; j <= n; ++j) {
      f[i][j].assign(i * j + 1, 0.0);
      if (i == 0 || j == 0) {
        f[i][j][0] = 1.0;
        continue;
      }
      for (int u = 0; u <= i * j; ++u) {
        const double a = u >= j && u - j <= (i - 1) * j ? f[i - 1][j][u - j] : 0.0;
        const double b = u <= i * (j - 1) ? f[i][j - 1][u] : 0.0;
        f[i][j][u] = (i * a + j * b) / (i + j);
      }
    }
  return f[m][n];
}

TEST(MannWhitney, CountsAreTheSubsetCountsOfEachU) {
  const std::vector<long double> five = {1, 1, 2, 3, 5, 7, 9, 11, 14, 16, 18, 19, 20,
                                         20, 19, 18, 16, 14, 11, 9, 7, 5, 3, 2, 1, 1};
  EXPECT_EQ(mann_whitney_counts(5, 5, 1'000'000), five);
  EXPECT_EQ(mann_whitney_counts(2, 3, 1'000'000), mann_whitney_counts(3, 2, 1'000'000));
  EXPECT_EQ(mann_whitney_counts(3, 2, 1'000'000), (std::vector<long double>{1, 1, 2, 2, 2, 1, 1}));
  EXPECT_TRUE(mann_whitney_counts(1000, 1000, 1'000'000).empty()) << "too costly is said, not guessed";

  // Sizes whose counts pass 2^64, where cancellation would show first.
  for (const auto& [m, n] : {std::pair{40, 40}, std::pair{23, 61}}) {
    const std::vector<long double> counts = mann_whitney_counts(m, n, 1'000'000'000);
    const std::vector<double> expected = recursion(m, n);
    ASSERT_EQ(counts.size(), expected.size());
    long double total = 0;
    for (const long double c : counts) total += c;
    for (std::size_t u = 0; u < counts.size(); ++u)
      EXPECT_NEAR(static_cast<double>(counts[u] / total) / expected[u], 1.0, 1e-9) << m << "x" << n << " u=" << u;
  }
}

TEST(MannWhitney, OneSidedPValues) {
  struct Case {
    std::vector<std::uint64_t> baseline, candidate;
    std::uint64_t u;
    double p;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, 25, 1.0 / 252},  // every candidate run slower
      {{6, 7, 8, 9, 10}, {1, 2, 3, 4, 5}, 0, 1.0},          // every one faster
      {{1, 2, 3, 4, 6}, {5, 7, 8, 9, 10}, 24, 2.0 / 252},   // one pair crosses
      {{1, 3, 5}, {2, 4, 6}, 6, 7.0 / 20},                  // U >= 6 of 9: 1+1+2+3 of C(6,3)
      // Ties count against the change: all tied is U = 0, p = 1.
      {{5, 5, 5, 5, 5}, {5, 5, 5, 5, 5}, 0, 1.0},
      {{1, 2, 3, 4, 5}, {5, 6, 7, 8, 9}, 24, 2.0 / 252},    // the tie 5 = 5 scores 0, not 1/2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mann_whitney_u(c.baseline, c.candidate), c.u);
    const auto p = mann_whitney_slower_p(c.baseline, c.candidate);
    ASSERT_TRUE(p.has_value());
    EXPECT_NEAR(*p, c.p, 1e-12) << c.u;
  }
}

}  // namespace
}  // namespace corvane::compare
