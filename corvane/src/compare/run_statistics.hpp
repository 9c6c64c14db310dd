// The tests that keep a timing gate's false alarms at 5 % for a whole run,
// however many phases it holds: Holm's step-down adjustment of the phases'
// p-values, and the Wilcoxon signed-rank test of whether the candidate is
// slower across the phases, on the log ratios of their medians.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::compare {

// Holm's adjusted p-values, in the order given: the i-th smallest p times
// (m - i + 1), never below the adjusted p before it, at most 1. Rejecting
// where the adjusted p is below alpha keeps the chance of any false alarm
// among the m tests at alpha or less.
std::vector<double> holm_adjusted(std::span<const double> p);

// One-sided p of the signed-rank test that the differences lean positive.
// Zero differences are dropped; tied magnitudes share their mean rank. The
// null distribution (each rank's sign a fair coin) is counted exactly up to
// kExactSignedRankLimit differences, over the ranks as given, ties included;
// above it, the normal approximation with continuity and tie correction.
// 1 when no difference is nonzero.
inline constexpr std::size_t kExactSignedRankLimit = 50;
double signed_rank_greater_p(std::span<const double> differences);

}  // namespace corvane::compare
