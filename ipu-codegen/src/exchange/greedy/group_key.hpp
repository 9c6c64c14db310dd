// The key that groups initially ready transfers: transfers on the same
// tiles differ only in items and position, so a greedy queue holds one entry
// per tile set and its members wait behind it, best first.
#pragma once

#include "exchange/model/pending_transfer.hpp"

namespace ipu_codegen::exchange {

// Orders group keys: source, then partner (none first), then the
// destination tiles in list order.
inline int compare_group_keys(const PendingTransfer& a, const PendingTransfer& b) {
  if (a.source != b.source) return a.source < b.source ? -1 : 1;
  if (a.paired != b.paired) return a.paired < b.paired ? -1 : 1;
  const std::size_t n = std::min(a.destinations.size(), b.destinations.size());
  for (std::size_t k = 0; k < n; ++k)
    if (a.destinations[k].first != b.destinations[k].first)
      return a.destinations[k].first < b.destinations[k].first ? -1 : 1;
  if (a.destinations.size() != b.destinations.size()) return a.destinations.size() < b.destinations.size() ? -1 : 1;
  return 0;
}

}  // namespace ipu_codegen::exchange
