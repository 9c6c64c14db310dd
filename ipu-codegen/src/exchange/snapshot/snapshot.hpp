// The snapshot records: the exchange problems of a compilation, one per
// physical exchange phase. They are the input vocabulary of every scheduler,
// the recipe cache and the checker. Field order is the declared order that
// the JSON reader also uses for the array form of a record.
//
// A phase keeps its transfers flat: one array of fixed-size records and one
// array each of source addresses and destinations that the records index, so
// a snapshot of a million transfers costs a few tens of bytes per transfer and
// no heap block of its own per list. Consumers read a transfer through a view
// whose lists are spans; ExchangeScheduleTransfer is the owning form used to
// add or rewrite one.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include "exchange/support/fault_location.hpp"
#include "exchange/support/lowering_error.hpp"

namespace ipu_codegen::exchange {

using ExchangePhaseId = std::uint32_t;

enum class ExchangeItemWidth : std::uint8_t { Word32 = 0, Paired64 = 1 };

struct ExchangeScheduleDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  friend bool operator==(const ExchangeScheduleDestination&, const ExchangeScheduleDestination&) = default;
};

// One transfer owning its lists: how records are added and edited.
struct ExchangeScheduleTransfer {
  std::uint16_t source = 0;
  // One source buffer per Repeat iteration, first iteration first.
  std::vector<std::uint32_t> source_addresses;
  std::vector<ExchangeScheduleDestination> destinations;
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  friend bool operator==(const ExchangeScheduleTransfer&, const ExchangeScheduleTransfer&) = default;
};

// One stored transfer as consumers read it; valid until its phase's
// transfers are changed.
struct ExchangeScheduleTransferView {
  std::uint16_t source = 0;
  std::span<const std::uint32_t> source_addresses;
  std::span<const ExchangeScheduleDestination> destinations;
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  ExchangeScheduleTransfer owned() const {
    return {source, {source_addresses.begin(), source_addresses.end()}, {destinations.begin(), destinations.end()},
            words, width};
  }

  friend bool operator==(const ExchangeScheduleTransferView& a, const ExchangeScheduleTransferView& b);
  friend bool operator==(const ExchangeScheduleTransferView& a, const ExchangeScheduleTransfer& b);
};

// The transfers of one phase in program order: a transfer's position is its
// transfer number. Record i's lists run from its first indices to those of
// record i + 1 (the array ends for the last record), so lists are only ever
// appended to the last record; equal contents always mean equal arrays.
class ExchangeScheduleTransfers {
public:
  struct Record {
    std::uint64_t first_address = 0;
    std::uint64_t first_destination = 0;
    std::uint32_t words = 0;
    std::uint16_t source = 0;
    ExchangeItemWidth width = ExchangeItemWidth::Word32;
    friend bool operator==(const Record&, const Record&) = default;
  };

  class const_iterator {
  public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = ExchangeScheduleTransferView;
    using reference = ExchangeScheduleTransferView;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    const_iterator(const ExchangeScheduleTransfers* owner, std::size_t index) : owner_(owner), index_(index) {}

    ExchangeScheduleTransferView operator*() const { return (*owner_)[index_]; }
    ExchangeScheduleTransferView operator[](difference_type n) const {
      return (*owner_)[index_ + static_cast<std::size_t>(n)];
    }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --index_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      index_ += static_cast<std::size_t>(n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      index_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

  private:
    const ExchangeScheduleTransfers* owner_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = ExchangeScheduleTransferView;
  using size_type = std::size_t;

  ExchangeScheduleTransfers() = default;
  ExchangeScheduleTransfers(std::initializer_list<ExchangeScheduleTransfer> transfers);
  ExchangeScheduleTransfers(const std::vector<ExchangeScheduleTransfer>& transfers);

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  ExchangeScheduleTransferView operator[](std::size_t i) const {
    const Record& r = records_[i];
    const bool last = i + 1 == records_.size();
    const std::size_t address_end = last ? addresses_.size() : records_[i + 1].first_address;
    const std::size_t destination_end = last ? destinations_.size() : records_[i + 1].first_destination;
    return {r.source,
            std::span<const std::uint32_t>(addresses_.data() + r.first_address, address_end - r.first_address),
            std::span<const ExchangeScheduleDestination>(destinations_.data() + r.first_destination,
                                                         destination_end - r.first_destination),
            r.words, r.width};
  }
  ExchangeScheduleTransferView front() const { return (*this)[0]; }
  ExchangeScheduleTransferView back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Every source address and destination of the phase, transfer after
  // transfer; values may be rewritten in place (relocation), lengths not.
  std::span<const std::uint32_t> all_source_addresses() const { return addresses_; }
  std::span<std::uint32_t> all_source_addresses() { return addresses_; }
  std::span<const ExchangeScheduleDestination> all_destinations() const { return destinations_; }
  std::span<ExchangeScheduleDestination> all_destinations() { return destinations_; }

  void push_back(const ExchangeScheduleTransfer& transfer);
  void push_back(const ExchangeScheduleTransferView& transfer);
  // Rewrites transfer i; its lists may change length.
  void replace(std::size_t i, const ExchangeScheduleTransfer& transfer);
  // Rewrites transfer i through `change`, which edits its owning form.
  template <class F>
  void edit(std::size_t i, F&& change) {
    ExchangeScheduleTransfer transfer = (*this)[i].owned();
    change(transfer);
    replace(i, transfer);
  }
  void reserve(std::size_t transfers, std::size_t addresses, std::size_t destinations);
  void clear();
  // Gives back the spare capacity of all three arrays.
  void shrink_to_fit();

  // Filling in place, as a decoder does: open_transfer() appends a transfer
  // with empty lists and gives its record for the scalar fields; the append
  // calls extend the lists of the last transfer.
  Record& open_transfer() {
    records_.push_back({.first_address = addresses_.size(), .first_destination = destinations_.size()});
    return records_.back();
  }
  Record& last_record() { return records_.back(); }
  void append_source_address(std::uint32_t address) { addresses_.push_back(address); }
  ExchangeScheduleDestination& append_destination() { return destinations_.emplace_back(); }

  friend bool operator==(const ExchangeScheduleTransfers&, const ExchangeScheduleTransfers&) = default;

private:
  std::vector<Record> records_;
  std::vector<std::uint32_t> addresses_;
  std::vector<ExchangeScheduleDestination> destinations_;
};

struct ExchangeScheduleProblem {
  ExchangePhaseId phase = 0;
  ExchangeScheduleTransfers transfers;
  friend bool operator==(const ExchangeScheduleProblem&, const ExchangeScheduleProblem&) = default;
};

class ExchangeScheduleSnapshot {
public:
  std::uint32_t schema_version = 0;
  std::uint16_t tile_count = 0;
  std::vector<ExchangeScheduleProblem> phases;

  // Checks the format version, the tile count against the C600 topology,
  // the uniqueness of phase identifiers and every transfer of every phase;
  // the first violation is returned. On a violation inside a phase, `where`
  // (when given) receives the phase's position and, when one transfer is at
  // fault, the transfer and the tile.
  LoweringResult<void> validate(FaultLocation* where = nullptr) const;

  friend bool operator==(const ExchangeScheduleSnapshot&, const ExchangeScheduleSnapshot&) = default;
};

}  // namespace ipu_codegen::exchange
