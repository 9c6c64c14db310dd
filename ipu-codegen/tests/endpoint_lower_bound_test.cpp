// The endpoint work lower bound: per-tile send and receive totals, the
// paired partner charged as a sender, the 32-bit clamp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/order/endpoint_lower_bound.hpp"
#include "order_fixture.hpp"

namespace ipu_codegen::exchange::order {
namespace {

using testing::p2p;
using testing::paired_transfer;
using testing::word_transfer;

TEST(EndpointWorkLowerBound, BusiestSendOrReceiveSide) {
  struct Case {
    std::string name;
    std::vector<PendingTransfer> pending;
    std::uint16_t tile_count;
    std::uint32_t bound;
  };
  const std::vector<Case> cases = {
      {"no tiles, no transfers", {}, 0, 0},
      {"tiles without transfers", {}, 4, 0},
      {"multicast counts each receiver once", {word_transfer(0, {{1, 0}, {2, 0}}, 10)}, 3, 10},
      {"paired transfer moves half the words", {paired_transfer(0, 1, 2, 200)}, 3, 100},
      // Tile 1 sends 60 items itself and 100 as tile 0's partner.
      {"partner tile is charged as a sender", {paired_transfer(0, 1, 2, 200), p2p(1, 3, 60)}, 4, 160},
      {"receives from different sources add up", {p2p(0, 2, 6), p2p(1, 2, 4)}, 3, 10},
      // Tile 0 sends 5 and receives 7: the two sides work in parallel.
      {"send and receive sides are separate", {p2p(0, 1, 5), p2p(2, 0, 7)}, 3, 7},
      {"totals beyond 32 bits are clamped", {p2p(0, 1, 3'000'000'000u), p2p(2, 1, 3'000'000'000u)}, 3, 4'294'967'295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpoint_work_lower_bound(c.pending, c.tile_count), c.bound);
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange::order
