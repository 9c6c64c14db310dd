// Ranks are counted doubled, so that the mean rank of a tie (a half when the
// tie is even) stays a whole number and the exact distribution is a plain
// count over sums of whole numbers: at most n(n + 1) for n differences.
#include "compare/run_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvane::compare {

std::vector<double> holm_adjusted(std::span<const double> p) {
  const std::size_t m = p.size();
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p[a] < p[b]; });
  std::vector<double> adjusted(m, 1.0);
  double running = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    running = std::max(running, std::min(1.0, static_cast<double>(m - i) * p[order[i]]));
    adjusted[order[i]] = running;
  }
  return adjusted;
}

namespace {

// Doubled mean ranks of the magnitudes: ranks 1..n doubled, ties sharing
// the mean of theirs. Also the tie correction term, the sum of t^3 - t.
std::vector<std::uint64_t> doubled_ranks(const std::vector<double>& magnitudes, double& tie_term) {
  const std::size_t n = magnitudes.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return magnitudes[a] < magnitudes[b]; });
  std::vector<std::uint64_t> ranks(n);
  tie_term = 0.0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j < n && magnitudes[order[j]] == magnitudes[order[i]]) ++j;
    // Ranks i+1..j; their doubled mean is i + 1 + j.
    for (std::size_t k = i; k < j; ++k) ranks[order[k]] = i + 1 + j;
    const double t = static_cast<double>(j - i);
    tie_term += t * t * t - t;
    i = j;
  }
  return ranks;
}

// P(W >= observed) where W sums the doubled ranks given a plus sign, each
// sign a fair coin: the distribution is built one rank at a time.
double exact_upper_tail(const std::vector<std::uint64_t>& ranks, std::uint64_t observed) {
  const std::uint64_t total = std::accumulate(ranks.begin(), ranks.end(), std::uint64_t{0});
  std::vector<double> chance(total + 1, 0.0);
  chance[0] = 1.0;
  std::uint64_t reach = 0;
  for (const std::uint64_t r : ranks) {
    for (std::uint64_t s = reach + r; s >= r; --s) chance[s] = 0.5 * chance[s] + 0.5 * chance[s - r];
    for (std::uint64_t s = std::min(r, reach + 1); s-- > 0;) chance[s] *= 0.5;
    reach += r;
  }
  double tail = 0.0;
  for (std::uint64_t s = observed; s <= total; ++s) tail += chance[s];
  return std::min(1.0, tail);
}

}  // namespace

double signed_rank_greater_p(std::span<const double> differences) {
  std::vector<double> magnitudes;
  std::vector<bool> positive;
  for (const double d : differences) {
    if (d == 0.0 || std::isnan(d)) continue;
    magnitudes.push_back(std::fabs(d));
    positive.push_back(d > 0.0);
  }
  const std::size_t n = magnitudes.size();
  if (n == 0) return 1.0;
  double tie_term = 0.0;
  const std::vector<std::uint64_t> ranks = doubled_ranks(magnitudes, tie_term);
  std::uint64_t observed = 0;  // doubled W+
  for (std::size_t i = 0; i < n; ++i)
    if (positive[i]) observed += ranks[i];
  if (n <= kExactSignedRankLimit) return exact_upper_tail(ranks, observed);
  const double nn = static_cast<double>(n);
  const double mean = nn * (nn + 1.0) / 4.0;
  const double variance = nn * (nn + 1.0) * (2.0 * nn + 1.0) / 24.0 - tie_term / 48.0;
  if (variance <= 0.0) return 1.0;
  const double w = static_cast<double>(observed) / 2.0;
  const double z = (w - mean - 0.5) / std::sqrt(variance);
  return 0.5 * std::erfc(z / std::sqrt(2.0));
}

}  // namespace corvane::compare
