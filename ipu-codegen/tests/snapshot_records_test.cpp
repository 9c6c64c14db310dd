// The flat transfer storage of a phase: views over the shared arrays, edits
// that change a list's length, and equality that only looks at contents.
#include <gtest/gtest.h>

#include <vector>

#include "exchange/snapshot/snapshot.hpp"

namespace ipu_codegen::exchange {
namespace {

// Four transfers whose list lengths differ (2+1+0+3 source addresses, 1+2+0+1 destinations), so
// each transfer's slice of the shared arrays starts at a different offset, and one transfer has
// empty slices.
std::vector<ExchangeScheduleTransfer> sample() {
  return {{0, {0x100, 0x200}, {{1, 0x1000}}, 4, ExchangeItemWidth::Word32},
          {1, {0x300}, {{2, 0x2000}, {3, 0x3000}}, 8, ExchangeItemWidth::Paired64},
          {2, {}, {}, 1, ExchangeItemWidth::Word32},
          {3, {0x400, 0x500, 0x600}, {{0, 0x4000}}, 2, ExchangeItemWidth::Word32}};
}

// Turns each view into a standalone transfer, so a whole collection can be compared element by
// element with a vector of transfers.
std::vector<ExchangeScheduleTransfer> owned(const ExchangeScheduleTransfers& transfers) {
  std::vector<ExchangeScheduleTransfer> out;
  for (const ExchangeScheduleTransferView t : transfers) out.push_back(t.owned());
  return out;
}

TEST(SnapshotRecords, ViewsGiveBackWhatWasAdded) {
  const std::vector<ExchangeScheduleTransfer> added = sample();
  const ExchangeScheduleTransfers transfers(added);
  ASSERT_EQ(transfers.size(), added.size());
  EXPECT_EQ(owned(transfers), added);
  for (std::size_t i = 0; i < added.size(); ++i) EXPECT_EQ(transfers[i], added[i]) << "transfer " << i;
  EXPECT_EQ(transfers.back(), added.back());
  // The totals, 6 and 4, are the sums of the list lengths in sample(), so every transfer's lists
  // sit in the same two arrays.
  EXPECT_EQ(transfers.all_source_addresses().size(), 6u);
  EXPECT_EQ(transfers.all_destinations().size(), 4u);

  // A view re-added elsewhere copies its lists, not its indices.
  ExchangeScheduleTransfers copy;
  // The reversed order gives both transfers different offsets in the copy than they had in the
  // original.
  copy.push_back(transfers[3]);
  copy.push_back(transfers[1]);
  EXPECT_EQ(owned(copy), (std::vector<ExchangeScheduleTransfer>{added[3], added[1]}));
}

// Rewriting a transfer shifts every later transfer's lists; the result must
// equal the problem built directly from the edited list.
TEST(SnapshotRecords, EditsThatChangeListLengthsKeepTheOtherTransfers) {
  // change is a plain function pointer, so each lambda must be captureless; the same function
  // edits both the expected vector and the flat storage.
  struct Case {
    const char* name;
    std::size_t index;
    void (*change)(ExchangeScheduleTransfer&);
  };
  const Case cases[] = {
      {"longer lists in the middle", 1,
       [](ExchangeScheduleTransfer& t) {
         t.source_addresses.push_back(0x700);
         t.destinations.push_back({0, 0x5000});
       }},
      {"emptied lists first", 0,
       [](ExchangeScheduleTransfer& t) {
         t.source_addresses.clear();
         t.destinations.clear();
       }},
      {"filled empty lists", 2,
       [](ExchangeScheduleTransfer& t) {
         t.source_addresses = {1, 2, 3, 4};
         t.destinations = {{1, 9}};
       }},
      {"shorter lists last", 3, [](ExchangeScheduleTransfer& t) { t.source_addresses.resize(1); }},
      {"scalars only", 1,
       [](ExchangeScheduleTransfer& t) {
         t.source = 7;
         t.words = 9;
         t.width = ExchangeItemWidth::Word32;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ExchangeScheduleTransfer> expected = sample();
    c.change(expected[c.index]);
    ExchangeScheduleTransfers edited(sample());
    // edit() must resize this transfer's slices and shift every later transfer's offsets; for
    // example, "emptied lists first" removes 2 sources and 1 destination, so transfer 3's sources
    // then start at offset 1 instead of 3.
    edited.edit(c.index, c.change);
    EXPECT_EQ(owned(edited), expected);
    // Comparing with storage built straight from the edited vector checks that equality ignores
    // how the arrays came to hold their contents.
    EXPECT_EQ(edited, ExchangeScheduleTransfers(expected));
  }
}

TEST(SnapshotRecords, EqualityComparesContents) {
  const ExchangeScheduleProblem a{3, sample()};
  ExchangeScheduleProblem b{3, {}};
  // Reserving extra room gives b different capacities from a, yet the two must still compare
  // equal.
  b.transfers.reserve(16, 16, 16);
  for (const ExchangeScheduleTransfer& t : sample()) b.transfers.push_back(t);
  EXPECT_EQ(a, b);

  // The same arrays split differently between transfers are different phases.
  ExchangeScheduleProblem moved = a;
  // Together with the next edit, this moves 0x200 from the end of transfer 0 to the start of
  // transfer 1: the flat source array stays 0x100, 0x200, 0x300, ... and only the split point
  // moves.
  moved.transfers.edit(0, [](ExchangeScheduleTransfer& t) { t.source_addresses.pop_back(); });
  moved.transfers.edit(1, [](ExchangeScheduleTransfer& t) {
    t.source_addresses.insert(t.source_addresses.begin(), 0x200);
  });
  EXPECT_EQ(moved.transfers.all_source_addresses().size(), a.transfers.all_source_addresses().size());
  EXPECT_NE(moved, a);
  EXPECT_NE(moved.transfers[0], a.transfers[0]);

  ExchangeScheduleProblem relocated = a;
  // all_source_addresses() yields mutable references, so this shifts every address in place;
  // transfer 3's third source goes from 0x600 to 0x608.
  for (auto& address : relocated.transfers.all_source_addresses()) address += 8;
  EXPECT_NE(relocated, a);
  EXPECT_EQ(relocated.transfers[3].source_addresses[2], 0x608u);
}

}  // namespace
}  // namespace ipu_codegen::exchange
