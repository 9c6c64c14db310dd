// The hazard graph and endpoint work of a pending list.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "exchange/model/scheduling_problem.hpp"

namespace ipu_codegen::exchange {
namespace {

using Positions = std::vector<std::uint32_t>;

// Sets the source, its addresses, the destinations and the word count, then calls
// refresh_source_elements last, so that source_elements matches the fields just set, as the
// packed-table test further down relies on.
PendingTransfer pending(std::uint16_t source, std::vector<std::uint32_t> sources,
                        std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations, std::uint32_t words) {
  PendingTransfer p;
  p.source = source;
  p.source_addresses = std::move(sources);
  p.destinations = std::move(destinations);
  p.words = words;
  p.refresh_source_elements();
  return p;
}

// Copies each list of a TransferLists into a plain vector so EXPECT_EQ can compare whole graphs
// and print them on failure; the order inside each list is kept, so the comparisons also check
// that every list is ascending.
std::vector<Positions> lists(const TransferLists& lists) {
  std::vector<Positions> out;
  for (std::size_t i = 0; i < lists.size(); ++i) out.emplace_back(lists[i].begin(), lists[i].end());
  return out;
}

// Every edge (earlier, later) of the graph, checking that both directions agree.
std::vector<std::pair<std::uint32_t, std::uint32_t>> edges(const SchedulingProblem& problem) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t i = 0; i < problem.successors.size(); ++i)
    for (std::uint32_t j : problem.successors[i]) out.emplace_back(i, j);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reverse;
  for (std::uint32_t j = 0; j < problem.predecessors.size(); ++j)
    for (std::uint32_t i : problem.predecessors[j]) reverse.emplace_back(i, j);
  // Only the reverse pairs need sorting, because they are gathered by later transfer. The forward
  // pairs are gathered by earlier transfer, each in the order of its successor list. So the
  // equality below also demands that every successor list be ascending.
  std::sort(reverse.begin(), reverse.end());
  EXPECT_EQ(out, reverse);
  return out;
}

TEST(SchedulingProblem, HazardEdges) {
  using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    Edges expected;
  };
  // With 4-byte words, each 16-word transfer spans 64 bytes, so a write to tile 1 at 0x2000 covers
  // 0x2000 to 0x203F: a read at 0x2040 shares nothing, one at 0x203C shares one word. In the last
  // case, transfer 1 rewrites 0x2020 to 0x205F and transfer 2 reads 0x2010 to 0x204F; 0x2010 to
  // 0x201F is still last written by transfer 0, so both writers precede the reader.
  const Case cases[] = {
      {"two reads of one buffer", {pending(0, {0x1000}, {{1, 0x100}}, 16), pending(0, {0x1000}, {{2, 0x100}}, 16)}, {}},
      {"read after write", {pending(0, {0x100}, {{1, 0x2000}}, 16), pending(1, {0x2000}, {{2, 0x100}}, 16)}, {{0, 1}}},
      {"write after read", {pending(1, {0x2000}, {{2, 0x100}}, 16), pending(0, {0x100}, {{1, 0x2000}}, 16)}, {{0, 1}}},
      {"write after write", {pending(0, {0x100}, {{1, 0x2000}}, 16), pending(2, {0x100}, {{1, 0x2000}}, 16)}, {{0, 1}}},
      // The same tile and byte range on different tiles, or adjacent ranges, never order.
      {"other tile", {pending(0, {0x100}, {{1, 0x2000}}, 16), pending(2, {0x2000}, {{3, 0x100}}, 16)}, {}},
      {"adjacent ranges", {pending(0, {0x100}, {{1, 0x2000}}, 16), pending(1, {0x2040}, {{2, 0x100}}, 16)}, {}},
      {"one word of overlap",
       {pending(0, {0x100}, {{1, 0x2000}}, 16), pending(1, {0x203C}, {{2, 0x100}}, 16)},
       {{0, 1}}},
      // Same element, no byte overlap: the graph orders only overlapping bytes.
      {"same element, disjoint bytes", {pending(0, {0x100}, {{1, 0x2000}}, 16), pending(1, {0x2100}, {{2, 0x100}}, 16)}, {}},
      {"later source iteration", {pending(0, {0x100}, {{1, 0x2000}}, 16), pending(1, {0x5000, 0x2020}, {{2, 0x100}}, 16)}, {{0, 1}}},
      {"loopback onto its own source", {pending(3, {0x100}, {{1, 0x2000}, {3, 0x100}}, 16)}, {}},
      // A Repeat list naming its buffers again and out of order adds no edge.
      {"repeated source iterations",
       {pending(0, {0x100}, {{1, 0x2000}}, 16), pending(1, {0x5000, 0x2020, 0x5000, 0x2020, 0x5000}, {{2, 0x100}}, 16),
        pending(3, {0x100}, {{1, 0x5000}}, 16)},
       {{0, 1}, {1, 2}}},
      {"a chain of writes keeps only the last writer",
       {pending(0, {0x100}, {{1, 0x2000}}, 16), pending(2, {0x100}, {{1, 0x2000}}, 16),
        pending(1, {0x2000}, {{3, 0x100}}, 16)},
       {{0, 1}, {1, 2}}},
      {"a write clears the readers",
       {pending(1, {0x2000}, {{2, 0x100}}, 16), pending(0, {0x100}, {{1, 0x2000}}, 16),
        pending(3, {0x100}, {{1, 0x2000}}, 16)},
       {{0, 1}, {1, 2}}},
      {"partial overlaps on several intervals",
       {pending(0, {0x100}, {{1, 0x2000}}, 16), pending(2, {0x100}, {{1, 0x2020}}, 16),
        pending(1, {0x2010}, {{4, 0x100}}, 16)},
       {{0, 1}, {0, 2}, {1, 2}}},
  };
  // In the chain and clearing cases, a later access is ordered after the last writer of its bytes,
  // or after the readers since that write, and reaches earlier transfers through it; a loopback
  // onto its own source and repeated addresses add neither a self edge nor a duplicate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five tiles cover every tile the cases name, 0 to 4.
    const SchedulingProblem problem(c.transfers, 5);
    EXPECT_EQ(edges(problem), c.expected);
  }
}

// Transfer 3 reads 8 words, 0x1FF0 to 0x200F, and transfer 2 reads 0x2010 to 0x201F; both meet the
// 0x2000 to 0x203F range that transfer 4 writes on tile 1, so its predecessors are 0, 2 and 3 in
// ascending order, while transfer 1 gets no edge.
TEST(SchedulingProblem, ThreeReadersBeforeAWriteAreAscendingPredecessors) {
  const std::vector<PendingTransfer> transfers = {
      pending(1, {0x2000}, {{2, 0x100}}, 16),   // 0 reads tile 1
      pending(3, {0x100}, {{4, 0x100}}, 16),    // 1 unrelated
      pending(1, {0x2010}, {{3, 0x800}}, 4),    // 2 reads tile 1 inside the range
      pending(1, {0x1FF0}, {{4, 0x900}}, 8),    // 3 reads tile 1 across the start
      pending(0, {0x100}, {{1, 0x2000}}, 16),   // 4 writes the range on tile 1
  };
  const SchedulingProblem problem(transfers, 5);
  EXPECT_EQ(lists(problem.predecessors), (std::vector<Positions>{{}, {}, {}, {}, {0, 2, 3}}));
  EXPECT_EQ(lists(problem.successors), (std::vector<Positions>{{4}, {}, {4}, {4}, {}}));
}

// Transfer 1 meets transfer 0 three ways: it reads tile 1 at 0x2000 twice, which 0 writes; it
// writes tile 2 at 0x2000 as 0 does; and it writes tile 0 at 0x100, which 0 reads. All of these
// collapse into a single edge.
TEST(SchedulingProblem, DependenciesOfOneTransferOnSeveralTilesAppearOnce) {
  const std::vector<PendingTransfer> transfers = {
      pending(0, {0x100}, {{1, 0x2000}, {2, 0x2000}}, 16),
      pending(1, {0x2000, 0x2000}, {{0, 0x100}, {2, 0x2000}}, 16),
  };
  const SchedulingProblem problem(transfers, 3);
  EXPECT_EQ(lists(problem.predecessors), (std::vector<Positions>{{}, {0}}));
  EXPECT_EQ(lists(problem.successors), (std::vector<Positions>{{1}, {}}));
}

// The paired transfer's 256 words count as 128 on source tile 0, partner tile 1 and destination
// tile 4; the second transfer's 10 words count on tile 4 once as sender and once as receiver,
// giving it 128 + 20.
TEST(SchedulingProblem, EndpointWork) {
  PendingTransfer paired = pending(0, {0x1000}, {{4, 0x8000}}, 256);
  paired.width = ExchangeItemWidth::Paired64;
  paired.paired = 1;
  const std::vector<PendingTransfer> transfers = {
      paired,
      pending(4, {0x100}, {{2, 0x100}, {4, 0x9000}}, 10),  // a loopback counts twice
  };
  const SchedulingProblem problem(transfers, 6);
  EXPECT_EQ(problem.endpoint_work, (std::vector<std::uint64_t>{128, 128, 10, 0, 128 + 20, 0}));
  // The partner transmits; only destinations receive.
  EXPECT_EQ(problem.receive_work, (std::vector<std::uint64_t>{0, 0, 10, 0, 128 + 10, 0}));
  EXPECT_EQ(problem.tile_count, 6);
  // The problem refers to the caller's transfers rather than a copy, so that vector must outlive
  // it.
  EXPECT_EQ(problem.transfers.data(), transfers.data());
}

// With no transfers the graph is empty, but both work vectors still hold one zero per tile.
TEST(SchedulingProblem, EmptyPendingList) {
  const SchedulingProblem problem(std::span<const PendingTransfer>(), 3);
  EXPECT_TRUE(problem.predecessors.empty());
  EXPECT_EQ(problem.endpoint_work, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(problem.receive_work, (std::vector<std::uint64_t>{0, 0, 0}));
}

// The packed table must give back every list of every transfer, whether it
// sits in the record or in the shared arrays, and keep the tile order.
TEST(TransferTable, ListsMatchThePendingTransfers) {
  PendingTransfer paired = pending(2, {0x1000}, {{4, 0x8000}}, 256);
  paired.width = ExchangeItemWidth::Paired64;
  paired.paired = 3;
  const std::vector<PendingTransfer> transfers = {
      pending(0, {0x100}, {{1, 0x2000}}, 16),                            // one element
      pending(1, {0x3FF0}, {{2, 0x100}, {3, 0x200}, {0, 0x9000}}, 8),    // two elements, multicast
      paired,
      pending(4, {0x100, 0x4100, 0x8100, 0x80000}, {{5, 0x100}}, 16),    // many elements
      pending(5, {0x100, 0x4100, 0x8100}, {{0, 0x100}, {6, 0x100}}, 4),  // many elements, multicast
      pending(6, {0x200}, {{7, 0x300}}, 4),
  };
  // Eight tiles cover tiles 0 to 7 named in the list.
  const TransferTable table(transfers, 8);
  ASSERT_EQ(table.size(), transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    SCOPED_TRACE(i);
    const PendingTransfer& p = transfers[i];
    const TransferRecord& t = table[i];
    EXPECT_TRUE(std::ranges::equal(table.destinations(t), p.destinations));
    EXPECT_TRUE(std::ranges::equal(table.source_elements(t), p.source_elements));
    std::vector<std::uint16_t> tiles;
    // for_each_tile must visit tiles in the same order as PendingTransfer::tiles returns them.
    table.for_each_tile(t, [&](std::uint16_t tile) { tiles.push_back(tile); });
    EXPECT_EQ(tiles, p.tiles());
    EXPECT_EQ(t.source, p.source);
    // The record only tells whether the transfer is paired; the partner tile is not compared here.
    EXPECT_EQ(t.paired(), p.paired.has_value());
    EXPECT_EQ(t.words, p.words);
    EXPECT_EQ(t.items, p.item_count());
    EXPECT_EQ(t.width, p.width);
    // The record holds the first source address; the full list comes back through source_elements.
    EXPECT_EQ(t.source_address, p.source_addresses.front());
  }
  EXPECT_EQ(table.source_elements(table[3]).size(), 4u);
  // Each tile's roles, counted once with the table: a multicast counts a
  // receive per destination, the paired partner apart from the senders.
  EXPECT_EQ(table.roles().sends, (std::vector<std::uint32_t>{1, 1, 1, 0, 1, 1, 1, 0}));
  // Only tile 3, partner of the paired transfer, is partnered, and the sends count leaves it out.
  EXPECT_EQ(table.roles().partnered, (std::vector<std::uint32_t>{0, 0, 0, 1, 0, 0, 0, 0}));
  // Tile 0 receives twice, as a destination of transfers 1 and 4; every other tile receives once,
  // tile 3 through transfer 1 rather than as partner.
  EXPECT_EQ(table.roles().receives, (std::vector<std::uint32_t>{2, 1, 1, 1, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace ipu_codegen::exchange
