// Receiver counts and incoming bases of a pending list, and the activity
// records.
#include <gtest/gtest.h>

#include <vector>

#include "exchange/model/exchange_activity.hpp"
#include "exchange/model/receive_configuration.hpp"

namespace ipu_codegen::exchange {
namespace {

// Builds a 4-word transfer from tile 0 at 0x100. Only its destinations vary between cases.
PendingTransfer to(std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations) {
  PendingTransfer p;
  p.source = 0;
  p.source_addresses = {0x100};
  p.words = 4;
  p.destinations = std::move(destinations);
  return p;
}

// Five tiles in every case. A tile's count is the number of transfers it receives. Its base is
// that transfer's address only when it receives a single point-to-point transfer; otherwise the
// base is 0.
TEST(ReceiveConfiguration, CountsAndBases) {
  using Counts = std::vector<std::uint64_t>;
  using Bases = std::vector<std::uint32_t>;
  struct Case {
    const char* name;
    std::vector<PendingTransfer> pending;
    Counts counts;
    Bases bases;
  };
  // In "several tiles", tiles 1 and 4 take their single addresses 16 and 32, while tiles 2 and 3,
  // reached only by the multicast, keep base 0 despite a count of 1.
  const Case cases[] = {
      {"empty", {}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
      {"single point-to-point", {to({{3, 8192}})}, {0, 0, 0, 1, 0}, {0, 0, 0, 8192, 0}},
      {"two point-to-point to one tile", {to({{3, 8192}}), to({{3, 4096}})}, {0, 0, 0, 2, 0}, {0, 0, 0, 0, 0}},
      {"multicast", {to({{3, 8192}, {4, 4096}})}, {0, 0, 0, 1, 1}, {0, 0, 0, 0, 0}},
      {"point-to-point and multicast on one tile", {to({{3, 8192}}), to({{3, 4096}, {4, 64}})},
       {0, 0, 0, 2, 1}, {0, 0, 0, 0, 0}},
      {"several tiles", {to({{1, 16}}), to({{4, 32}}), to({{2, 48}, {3, 64}})}, {0, 1, 1, 1, 1}, {0, 16, 0, 0, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = receive_configuration(c.pending, 5);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->receiver_counts, c.counts);
    EXPECT_EQ(config->incoming_bases, c.bases);
  }
}

// Tile 5 equals the tile count. The whole configuration fails, even though the first transfer
// alone is valid.
TEST(ReceiveConfiguration, DestinationAtTheTileCountIsNotWritable) {
  const std::vector<PendingTransfer> pending = {to({{1, 16}}), to({{2, 16}, {5, 16}})};
  const auto config = receive_configuration(pending, 5);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), ExchangeLoweringError::Kind::InvalidDestination);
  EXPECT_EQ(config.error().display(), "exchange destination is not writable");
}

// Checks the names produced by both the {} and {:?} format specs, and that equality compares
// fields, including memory_end, destination_count and width.
TEST(ExchangeActivity, KindNamesAndFieldEquality) {
  EXPECT_EQ(fmt::format("{}", ExchangeActivityKind::Send), "Send");
  EXPECT_EQ(fmt::format("{}", ExchangeActivityKind::Receive), "Receive");
  EXPECT_EQ(fmt::format("{}", ExchangeActivityKind::PartnerBusy), "PartnerBusy");
  EXPECT_EQ(fmt::format("{:?}", ExchangeActivityKind::PartnerBusy), "PartnerBusy");

  const ExchangeActivity a{3, 10, 20, 25, 0x1000, 16, 2, ExchangeActivityKind::Send, ExchangeItemWidth::Word32};
  EXPECT_EQ(a, a);
  ExchangeActivity b = a;
  // Changing any single field, here memory_end, must make the records unequal. b is reset from a
  // before each further change.
  b.memory_end = 26;
  EXPECT_NE(a, b);
  b = a;
  b.destination_count = 1;
  EXPECT_NE(a, b);
  b = a;
  b.width = ExchangeItemWidth::Paired64;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ipu_codegen::exchange
