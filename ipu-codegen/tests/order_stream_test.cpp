// The order stream: a reader on another thread takes every position in the
// order written and sees the close only after the last one; a full, closed
// or withdrawn stream refuses more, and a withdrawn one gives the reader
// nothing more; an abandon reaches the writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "exchange/support/order_stream.hpp"

namespace ipu_codegen::exchange {
namespace {

TEST(OrderStream, ReaderTakesEveryPositionInOrderAcrossThreads) {
  constexpr std::uint32_t n = 100000;
  OrderStream stream(n);
  std::jthread writer([&] {
    // Positions in an order of their own, so that an index read as a
    // position would show.
    for (std::uint32_t k = 0; k < n; ++k) EXPECT_TRUE(stream.push((k * 7919u) % n));
    stream.close();
  });
  std::vector<std::uint32_t> read;
  while (const auto position = stream.next()) read.push_back(*position);
  ASSERT_EQ(read.size(), n);
  for (std::uint32_t k = 0; k < n; ++k) ASSERT_EQ(read[k], (k * 7919u) % n) << "position " << k;
  EXPECT_EQ(stream.taken(), n);
  EXPECT_FALSE(stream.next());
}

TEST(OrderStream, FullClosedOrWithdrawnStreamRefusesAndAbandonReachesTheWriter) {
  OrderStream full(2);
  EXPECT_TRUE(full.push(5));
  EXPECT_TRUE(full.push(6));
  EXPECT_FALSE(full.push(7));
  full.close();
  EXPECT_EQ(full.next(), 5u);
  EXPECT_EQ(full.next(), 6u);
  EXPECT_FALSE(full.next());

  OrderStream closed(4);
  EXPECT_TRUE(closed.push(1));
  closed.close();
  EXPECT_FALSE(closed.push(2));
  EXPECT_EQ(closed.next(), 1u);
  EXPECT_FALSE(closed.next());

  // A withdrawn stream ends for the reader at once, positions left or not.
  OrderStream withdrawn(4);
  EXPECT_TRUE(withdrawn.push(1));
  EXPECT_TRUE(withdrawn.push(2));
  withdrawn.withdraw();
  EXPECT_FALSE(withdrawn.push(3));
  EXPECT_FALSE(withdrawn.next());
  EXPECT_EQ(withdrawn.taken(), 0u);

  OrderStream abandoned(4);
  EXPECT_FALSE(abandoned.abandoned());
  abandoned.abandon();
  EXPECT_TRUE(abandoned.abandoned());
}

}  // namespace
}  // namespace ipu_codegen::exchange
