// The hazard graph of a pending list, by a sweep over each tile's access
// boundaries, and the endpoint work of each tile.
#include "exchange/model/scheduling_problem.hpp"

#include <algorithm>
#include <optional>

#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {

namespace {

// One buffer access of a transfer on one tile: bytes [start, start + 4 x words).
// Kept small: a Repeat list adds one per distinct source address.
struct TransferAccess {
  std::uint32_t transfer = 0;
  std::uint32_t start = 0;
  std::uint32_t words = 0;
  bool write = false;

  std::uint64_t end() const { return std::uint64_t{start} + std::uint64_t{words} * 4; }
};

// The source addresses of `t` without repeats: reading one buffer twice in
// a transfer adds no hazard, and a Repeat list may name one buffer millions
// of times.
std::span<const std::uint32_t> distinct_sources(const PendingTransfer& t, std::vector<std::uint32_t>& scratch) {
  if (t.source_addresses.size() <= 1) return t.source_addresses;
  scratch.assign(t.source_addresses.begin(), t.source_addresses.end());
  std::sort(scratch.begin(), scratch.end());
  scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
  return scratch;
}

// The hazard state of one elementary byte interval of a tile.
struct AccessFrontier {
  std::optional<std::uint32_t> last_writer;
  // Readers since the last write.
  std::vector<std::uint32_t> readers;
};

void check_tile(std::uint16_t tile, std::uint16_t tile_count) {
  if (tile >= tile_count) ipu_exchange::fatal_internal_error("pending transfer tile out of range");
}

std::uint64_t edge(std::uint32_t earlier, std::uint32_t later) {
  return (std::uint64_t{earlier} << 32) | later;
}

// Edges (earlier, later) packed into 64 bits, so that sorting them orders by
// earlier and then later. Sweeping the boundaries of each tile's accesses
// keeps the work proportional to the elementary intervals each access spans
// instead of comparing every pair of transfers.
std::vector<std::uint64_t> memory_dependencies(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  // Per-tile access lists, stored back to back in list order.
  std::vector<std::size_t> offsets(std::size_t{tile_count} + 1, 0);
  std::vector<std::uint32_t> scratch;
  for (const PendingTransfer& t : transfers) {
    check_tile(t.source, tile_count);
    offsets[t.source + 1] += distinct_sources(t, scratch).size();
    for (const auto& d : t.destinations) {
      check_tile(d.first, tile_count);
      ++offsets[d.first + 1];
    }
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) offsets[tile + 1] += offsets[tile];
  std::vector<TransferAccess> accesses(offsets.back());
  {
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::uint32_t k = 0; k < transfers.size(); ++k) {
      const PendingTransfer& t = transfers[k];
      for (std::uint32_t a : distinct_sources(t, scratch)) accesses[fill[t.source]++] = {k, a, t.words, false};
      for (const auto& [tile, a] : t.destinations) accesses[fill[tile]++] = {k, a, t.words, true};
    }
  }

  std::vector<std::uint64_t> edges;
  std::vector<std::uint64_t> boundaries;
  std::vector<AccessFrontier> frontiers;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::span<const TransferAccess> list(accesses.data() + offsets[tile], offsets[tile + 1] - offsets[tile]);
    if (list.empty()) continue;
    boundaries.clear();
    boundaries.reserve(2 * list.size());
    for (const TransferAccess& a : list) {
      boundaries.push_back(a.start);
      boundaries.push_back(a.end());
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    const std::size_t intervals = boundaries.size() - 1;
    if (frontiers.size() < intervals) frontiers.resize(intervals);
    for (std::size_t i = 0; i < intervals; ++i) {
      frontiers[i].last_writer.reset();
      frontiers[i].readers.clear();
    }

    const auto boundary_index = [&](std::uint64_t value, const char* miss) {
      const auto it = std::lower_bound(boundaries.begin(), boundaries.end(), value);
      if (it == boundaries.end() || *it != value) ipu_exchange::fatal_internal_error(miss);
      return static_cast<std::size_t>(it - boundaries.begin());
    };
    for (const TransferAccess& a : list) {
      const std::size_t first = boundary_index(a.start, "access start is a boundary");
      const std::size_t last = boundary_index(a.end(), "access end is a boundary");
      const std::uint32_t k = a.transfer;
      for (std::size_t i = first; i < last; ++i) {
        AccessFrontier& f = frontiers[i];
        if (f.last_writer && *f.last_writer != k) edges.push_back(edge(*f.last_writer, k));
        if (a.write) {
          for (std::uint32_t r : f.readers)
            if (r != k) edges.push_back(edge(r, k));
          f.readers.clear();
          f.last_writer = k;
        } else if (f.readers.empty() || f.readers.back() != k) {
          f.readers.push_back(k);
        }
      }
    }
  }

  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

}  // namespace

TransferLists::TransferLists(std::size_t owners, std::span<const std::uint64_t> edges, bool of_later)
    : starts_(owners + 1, 0), members_(edges.size()) {
  const auto owner = [of_later](std::uint64_t e) {
    return of_later ? static_cast<std::uint32_t>(e) : static_cast<std::uint32_t>(e >> 32);
  };
  for (const std::uint64_t e : edges) {
    if (owner(e) >= owners) ipu_exchange::fatal_internal_error("transfer list owner");
    ++starts_[owner(e) + 1];
  }
  for (std::size_t i = 0; i < owners; ++i) starts_[i + 1] += starts_[i];
  // Filling in edge order keeps every list ascending.
  std::vector<std::size_t> fill(starts_.begin(), starts_.end() - 1);
  for (const std::uint64_t e : edges)
    members_[fill[owner(e)]++] = of_later ? static_cast<std::uint32_t>(e >> 32) : static_cast<std::uint32_t>(e);
}

SchedulingProblem::SchedulingProblem(std::span<const PendingTransfer> transfers, std::uint16_t tile_count)
    : endpoint_work(tile_count, 0),
      receive_work(tile_count, 0),
      transfers(transfers),
      table(transfers, tile_count),
      tile_count(tile_count) {
  if (transfers.size() > 0xFFFFFFFFull) ipu_exchange::fatal_internal_error("transfer position fits u32");

  const std::vector<std::uint64_t> edges = memory_dependencies(transfers, tile_count);
  predecessors = TransferLists(transfers.size(), edges, true);
  successors = TransferLists(transfers.size(), edges, false);

  for (const PendingTransfer& t : transfers) {
    const std::uint64_t items = t.item_count();
    t.for_each_tile([&](std::uint16_t tile) {
      check_tile(tile, tile_count);
      endpoint_work[tile] += items;
    });
    for (const auto& [tile, address] : t.destinations) receive_work[tile] += items;
  }
}

}  // namespace ipu_codegen::exchange
