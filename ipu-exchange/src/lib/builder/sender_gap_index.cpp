// Largest gaps between a tile's messages, per block of rows, so the offset
// search can skip packed messages in one step.
#include "lib/builder/sender_gap_index.hpp"

#include <algorithm>

namespace ipu_exchange {

void SenderGapIndex::inserted(const std::vector<ScheduledSenderRow>& rows, std::size_t index) {
  // The gaps before and after the new row changed, and every later row
  // moved up by one position.
  const std::size_t first_block = index / kBlock;
  block_max_.resize((rows.size() + kBlock - 1) / kBlock);
  for (std::size_t b = first_block; b < block_max_.size(); ++b) {
    const std::size_t end = std::min(rows.size(), (b + 1) * kBlock);
    std::uint32_t largest = 0;
    for (std::size_t k = b * kBlock; k < end; ++k) largest = std::max(largest, gap(rows, k));
    block_max_[b] = largest;
  }
  // Runs only pay off past one of them; they are made in full once there.
  if (block_max_.size() <= kRun) return;
  const std::size_t first_run = run_max_.empty() ? 0 : first_block / kRun;
  run_max_.resize((block_max_.size() + kRun - 1) / kRun);
  for (std::size_t r = first_run; r < run_max_.size(); ++r) {
    const auto first = block_max_.begin() + static_cast<std::ptrdiff_t>(r * kRun);
    const auto last = block_max_.begin() + static_cast<std::ptrdiff_t>(std::min(block_max_.size(), (r + 1) * kRun));
    run_max_[r] = *std::max_element(first, last);
  }
}

std::size_t SenderGapIndex::first_gap(const std::vector<ScheduledSenderRow>& rows, std::size_t from,
                                      std::uint32_t length) const {
  const std::size_t n = rows.size();
  std::size_t k = from;
  for (; k < n && k % kBlock != 0; ++k)
    if (gap(rows, k) >= length) return k;
  constexpr std::size_t kRunRows = kBlock * kRun;
  while (k < n && k % kRunRows != 0 && block_max_[k / kBlock] < length) k += kBlock;
  if (!run_max_.empty() && k % kRunRows == 0) {
    while (k < n && run_max_[k / kRunRows] < length) k += kRunRows;
    while (k < n && block_max_[k / kBlock] < length) k += kBlock;
  }
  for (; k < n; ++k)
    if (gap(rows, k) >= length) return k;
  return n;
}

}  // namespace ipu_exchange
