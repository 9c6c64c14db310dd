// The flat transfer storage of a phase: adding, rewriting and comparing
// transfers.
#include "exchange/snapshot/snapshot.hpp"

#include <algorithm>

namespace ipu_codegen::exchange {

// Compares lists element by element through the spans, so views over different storage arrays or
// phases are equal whenever their contents match.
bool operator==(const ExchangeScheduleTransferView& a, const ExchangeScheduleTransferView& b) {
  return a.source == b.source && a.words == b.words && a.width == b.width &&
         std::ranges::equal(a.source_addresses, b.source_addresses) &&
         std::ranges::equal(a.destinations, b.destinations);
}

bool operator==(const ExchangeScheduleTransferView& a, const ExchangeScheduleTransfer& b) {
  // Views the owning transfer's vectors without copying them, so both overloads share one
  // comparison.
  return a == ExchangeScheduleTransferView{b.source, b.source_addresses, b.destinations, b.words, b.width};
}

ExchangeScheduleTransfers::ExchangeScheduleTransfers(std::initializer_list<ExchangeScheduleTransfer> transfers) {
  for (const ExchangeScheduleTransfer& t : transfers) push_back(t);
}

ExchangeScheduleTransfers::ExchangeScheduleTransfers(const std::vector<ExchangeScheduleTransfer>& transfers) {
  for (const ExchangeScheduleTransfer& t : transfers) push_back(t);
}

void ExchangeScheduleTransfers::push_back(const ExchangeScheduleTransfer& transfer) {
  push_back(ExchangeScheduleTransferView{transfer.source, transfer.source_addresses, transfer.destinations,
                                         transfer.words, transfer.width});
}

// open_transfer records the current ends of both arrays as the new record's first indices, so the
// lists inserted next belong to it; this holds because the new record is the last one.
void ExchangeScheduleTransfers::push_back(const ExchangeScheduleTransferView& transfer) {
  Record& r = open_transfer();
  r.source = transfer.source;
  r.words = transfer.words;
  r.width = transfer.width;
  addresses_.insert(addresses_.end(), transfer.source_addresses.begin(), transfer.source_addresses.end());
  destinations_.insert(destinations_.end(), transfer.destinations.begin(), transfer.destinations.end());
}

// The lists of transfer i are spliced in place; every later record's first
// indices move by the change in length.
void ExchangeScheduleTransfers::replace(std::size_t i, const ExchangeScheduleTransfer& transfer) {
  // The old lengths are read through the view before anything changes, because the view's spans no
  // longer describe the arrays once they are erased or inserted into.
  const ExchangeScheduleTransferView old = (*this)[i];
  const std::size_t old_addresses = old.source_addresses.size();
  const std::size_t old_destinations = old.destinations.size();
  Record& r = records_[i];
  r.source = transfer.source;
  r.words = transfer.words;
  r.width = transfer.width;
  const auto address_at = addresses_.begin() + static_cast<std::ptrdiff_t>(r.first_address);
  // erase returns the position of the removed range, so the new list is inserted exactly where the
  // old one was; record i's own first index stays valid.
  addresses_.insert(addresses_.erase(address_at, address_at + static_cast<std::ptrdiff_t>(old_addresses)),
                    transfer.source_addresses.begin(), transfer.source_addresses.end());
  const auto destination_at = destinations_.begin() + static_cast<std::ptrdiff_t>(r.first_destination);
  destinations_.insert(
      destinations_.erase(destination_at, destination_at + static_cast<std::ptrdiff_t>(old_destinations)),
      transfer.destinations.begin(), transfer.destinations.end());
  // Later records shift by the change in length: with 2 old addresses and 3 new, a later
  // first_address of 10 becomes 10 - 2 + 3 = 11.
  for (std::size_t j = i + 1; j < records_.size(); ++j) {
    records_[j].first_address = records_[j].first_address - old_addresses + transfer.source_addresses.size();
    records_[j].first_destination =
        records_[j].first_destination - old_destinations + transfer.destinations.size();
  }
}

void ExchangeScheduleTransfers::reserve(std::size_t transfers, std::size_t addresses, std::size_t destinations) {
  records_.reserve(transfers);
  addresses_.reserve(addresses);
  destinations_.reserve(destinations);
}

// All three arrays are cleared together so that no record is left indexing lists that no longer
// exist.
void ExchangeScheduleTransfers::clear() {
  records_.clear();
  addresses_.clear();
  destinations_.clear();
}

void ExchangeScheduleTransfers::shrink_to_fit() {
  records_.shrink_to_fit();
  addresses_.shrink_to_fit();
  destinations_.shrink_to_fit();
}

}  // namespace ipu_codegen::exchange
