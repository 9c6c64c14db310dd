// The exact one-sided Mann-Whitney U test that decides whether a slower
// median is more than noise: with few timed runs a side, a normal
// approximation is far off, so the null distribution of U is counted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::compare {

// counts[u] = how many of the C(m+n, m) ways to interleave m baseline and
// n candidate samples (no ties) have U = u, for u = 0..m*n. Empty when the
// count would cost more than `max_steps` additions.
std::vector<long double> mann_whitney_counts(std::uint64_t m, std::uint64_t n, std::uint64_t max_steps);

// U: the pairs (baseline b, candidate c) with c > b. A tied pair counts 0,
// never 1/2: ties can only lower U and so raise p, so that equal timings
// never make a change look significant (the conservative choice).
std::uint64_t mann_whitney_u(std::span<const std::uint64_t> baseline, std::span<const std::uint64_t> candidate);

// p = P(U >= observed U) when both sides come from one distribution: small
// when the candidate's samples are larger (slower). Nothing when the count
// is too costly (hundreds of samples a side).
std::optional<double> mann_whitney_slower_p(std::span<const std::uint64_t> baseline,
                                            std::span<const std::uint64_t> candidate);

}  // namespace corvane::compare
