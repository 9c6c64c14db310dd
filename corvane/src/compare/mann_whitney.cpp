// The null distribution of U is the coefficient list of the Gaussian binomial
// [m+n choose k]_q, k = min(m, n): entry u counts the k-subsets of the m+n
// sorted positions whose U is u. It is built one factor at a time,
//   G_j = G_{j-1} * (1 - q^(r+j)) / (1 - q^j),  G_0 = 1,  r = max(m, n),
// and every G_j is again a list of subset counts (of [r+j choose j]), so
// both steps stay in whole numbers: the division by (1 - q^j) is the running
// sum c[s] += c[s-j]. Counts are whole numbers held in long double: exact
// up to 2^64 (about 33 samples a side), rounded to 64 bits beyond. Entry s
// of G_j reads only entries up to s of G_{j-1}, and the lists are symmetric
// (c[s] = c[degree-s]), so each step keeps its lower half and mirrors it:
// the upper half, where the subtractions cancel, never feeds a later step,
// and every entry stays within a few roundings of its true value.
#include "compare/mann_whitney.hpp"

#include <algorithm>

namespace corvane::compare {

namespace {

// 600 samples a side, about 1.5 s on one core; more is skipped, and said.
constexpr std::uint64_t kMaxSteps = 250'000'000;

}  // namespace

std::vector<long double> mann_whitney_counts(std::uint64_t m, std::uint64_t n, std::uint64_t max_steps) {
  const std::uint64_t k = std::min(m, n);
  const std::uint64_t r = std::max(m, n);
  if (k != 0 && r > max_steps / k / k) return {};
  // Room for the product before its division: degree k*r + k.
  std::vector<long double> counts(k * r + k + 1, 0.0L);
  counts[0] = 1.0L;
  std::uint64_t degree = 0;  // of G_{j-1}
  for (std::uint64_t j = 1; j <= k; ++j) {
    // Times (1 - q^(r+j)): from the top down, so each term reads the old list.
    const std::uint64_t shift = r + j;
    for (std::uint64_t s = degree + shift; s >= shift; --s) counts[s] -= counts[s - shift];
    // Divided by (1 - q^j).
    degree += r;
    for (std::uint64_t s = j; s <= degree; ++s) counts[s] += counts[s - j];
    // The division is exact: what lies above the new degree is zero. The
    // upper half, where the subtractions cancel, is copied from the lower.
    std::fill(counts.begin() + static_cast<std::ptrdiff_t>(degree + 1), counts.end(), 0.0L);
    for (std::uint64_t s = 0; s < degree - s; ++s) counts[degree - s] = counts[s];
  }
  counts.resize(k * r + 1);
  return counts;
}

std::uint64_t mann_whitney_u(std::span<const std::uint64_t> baseline, std::span<const std::uint64_t> candidate) {
  std::vector<std::uint64_t> sorted(baseline.begin(), baseline.end());
  std::sort(sorted.begin(), sorted.end());
  std::uint64_t u = 0;
  for (const std::uint64_t c : candidate)
    u += static_cast<std::uint64_t>(std::lower_bound(sorted.begin(), sorted.end(), c) - sorted.begin());
  return u;
}

std::optional<double> mann_whitney_slower_p(std::span<const std::uint64_t> baseline,
                                            std::span<const std::uint64_t> candidate) {
  const std::uint64_t m = baseline.size();
  const std::uint64_t n = candidate.size();
  if (m == 0 || n == 0) return std::nullopt;
  const std::vector<long double> counts = mann_whitney_counts(m, n, kMaxSteps);
  if (counts.empty()) return std::nullopt;
  // P(U >= u) = P(U <= m*n - u) by symmetry.
  const std::uint64_t limit = m * n - mann_whitney_u(baseline, candidate);
  long double tail = 0.0L;
  long double total = 0.0L;
  for (std::uint64_t s = 0; s < counts.size(); ++s) {
    total += counts[s];
    if (s <= limit) tail += counts[s];
  }
  return static_cast<double>(tail / total);
}

}  // namespace corvane::compare
