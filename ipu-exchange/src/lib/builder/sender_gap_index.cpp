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
}

std::size_t SenderGapIndex::first_gap(const std::vector<ScheduledSenderRow>& rows, std::size_t from,
                                      std::uint32_t length) const {
  const std::size_t n = rows.size();
  std::size_t k = from;
  for (; k < n && k % kBlock != 0; ++k)
    if (gap(rows, k) >= length) return k;
  while (k < n && block_max_[k / kBlock] < length) k += kBlock;
  for (; k < n; ++k)
    if (gap(rows, k) >= length) return k;
  return n;
}

}  // namespace ipu_exchange
