// Display texts and debug renderings of the lowering errors.
#include <gtest/gtest.h>

#include "exchange/support/lowering_error.hpp"

namespace ipu_codegen::exchange {
namespace {

// Every lowering error has two renderings: "{}" gives the user-facing sentence, and "{:?}" gives a
// debug form that names the variant and quotes its payload.
TEST(ExchangeLoweringError, DisplayAndDebug) {
  const auto snapshot = ExchangeLoweringError::invalid_snapshot("duplicate phase 3");
  EXPECT_EQ(fmt::format("{}", snapshot), "invalid exchange-schedule snapshot: duplicate phase 3");
  EXPECT_EQ(fmt::format("{:?}", snapshot), "InvalidSnapshot(\"duplicate phase 3\")");

  // An ExchangeError converts implicitly into an ExchangeLoweringError. Its display gains a
  // schedule prefix, and its debug form nests as Exchange(Schedule(...)).
  const ExchangeLoweringError wrapped = ipu_exchange::ExchangeError::schedule(ipu_exchange::ScheduleRule::SenderDelay);
  EXPECT_EQ(fmt::format("{}", wrapped), "exchange schedule is not encodable: sender delay");
  EXPECT_EQ(fmt::format("{:?}", wrapped), "Exchange(Schedule(\"sender delay\"))");

  // The tile number is carried verbatim into both renderings: 12 becomes "missing tile 12" and
  // DiagnosticTile(12).
  EXPECT_EQ(fmt::format("{}", ExchangeLoweringError::diagnostic_tile(12)),
            "exchange diagnostic refers to missing tile 12");
  EXPECT_EQ(fmt::format("{:?}", ExchangeLoweringError::diagnostic_tile(12)), "DiagnosticTile(12)");
  EXPECT_EQ(fmt::format("{}", ExchangeLoweringError::invariant("x")), "exchange-schedule invariant failed: x");
  EXPECT_EQ(fmt::format("{}", ExchangeLoweringError::overflow()), "exchange address arithmetic overflowed");
  EXPECT_EQ(fmt::format("{}", ExchangeLoweringError::invalid_destination()), "exchange destination is not writable");
}

TEST(StorageError, Texts) {
  // The block-major order {TransposedMatrix, 2, 3} is printed in struct form, naming its row_block
  // and column_block values.
  const StorageError block = StorageError::block_major_block({BlockMajorOrder::Kind::TransposedMatrix, 2, 3});
  EXPECT_EQ(fmt::format("{}", block),
            "block-major TransposedMatrix { row_block: 2, column_block: 3 } storage dimensions are "
            "incompatible with its block shape");
  EXPECT_EQ(fmt::format("{}", StorageError::amp_block(AmpOrder::TransposedLeft)),
            "AMP TransposedLeft storage dimensions are incompatible with its block shape");
  // A StorageError wrapped in an ExchangeLoweringError displays as the storage overflow sentence.
  EXPECT_EQ(fmt::format("{}", ExchangeLoweringError(StorageError::overflow())), "tensor storage size overflowed");
}

}  // namespace
}  // namespace ipu_codegen::exchange
