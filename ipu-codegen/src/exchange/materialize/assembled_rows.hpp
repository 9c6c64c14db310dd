// AssembledTransfer, one transfer's rows as placement uses them, and
// AssembledRows: the rows of each transfer of one phase, kept from one
// materialization for the next. A transfer's rows depend only on the
// topology, the transfer and the phase's receive configuration, never on
// the order transfers are placed in, so every order the search tries would
// assemble them anew; a schedule records them as it places transfers and a
// finished one hands them on.
//
// A schedule writes only its own list; a list handed on is complete and no
// longer written, so schedules on different threads may read it at once.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "lib/fabric/exchange_rows.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {

// One transfer assembled for placement: its rows, and the paired partner
// (Paired64 only, lending its transmit path), item count and source address
// the builder reads beside them.
struct AssembledTransfer {
  struct Sending {
    std::optional<std::uint16_t> partner;
    std::uint32_t items = 0;
    std::uint32_t source_address = 0;
  };
  ipu_exchange::MulticastExchange exchange;
  Sending sending;

  // The tiles whose transmit path the transfer holds beside its source.
  std::span<const std::uint16_t> reserved() const {
    return sending.partner ? std::span<const std::uint16_t>(&*sending.partner, 1) : std::span<const std::uint16_t>();
  }
};

class AssembledRows {
public:
  // Room for a receiver row per transfer, as point-to-point phases need;
  // multicast rows grow the list.
  explicit AssembledRows(std::size_t transfer_count) : entries_(transfer_count) { rows_.reserve(transfer_count); }

  std::size_t size() const { return entries_.size(); }
  std::size_t known() const { return known_; }

  // Copies transfer i's rows into `out`; false, leaving it alone, when they
  // were not recorded.
  bool load(std::size_t i, AssembledTransfer& out) const {
    if (i >= entries_.size() || !entries_[i].known) return false;
    const Entry& e = entries_[i];
    const auto receivers = std::span<const ipu_exchange::Row>(rows_).subspan(e.rows_at, e.row_count);
    out.exchange.sender = e.sender;
    out.exchange.receivers.assign(receivers.begin(), receivers.end());
    out.sending = e.sending;
    return true;
  }

  // Asks for transfer i's entry ahead of a load.
  void prefetch(std::size_t i) const {
    if (i < entries_.size()) __builtin_prefetch(&entries_[i]);
  }
  // The same ahead of a record, which writes it.
  void prefetch_for_record(std::size_t i) const {
    if (i < entries_.size()) __builtin_prefetch(&entries_[i], 1);
  }

  // Records transfer i's rows unless they are known.
  void record(std::size_t i, const AssembledTransfer& t) {
    if (i >= entries_.size() || entries_[i].known) return;
    const std::vector<ipu_exchange::Row>& receivers = t.exchange.receivers;
    if (rows_.size() + receivers.size() > std::numeric_limits<std::uint32_t>::max())
      ipu_exchange::fatal_internal_error("assembled rows");
    entries_[i] = Entry{t.exchange.sender, static_cast<std::uint32_t>(rows_.size()),
                        static_cast<std::uint32_t>(receivers.size()), t.sending, true};
    rows_.insert(rows_.end(), receivers.begin(), receivers.end());
    ++known_;
  }

private:
  // One cache line: a large phase's entries are read and written in
  // placement order, which is not their order. The receiver rows lie in
  // one shared list.
  struct alignas(64) Entry {
    ipu_exchange::Row sender{};
    std::uint32_t rows_at = 0;
    std::uint32_t row_count = 0;
    AssembledTransfer::Sending sending;
    bool known = false;
  };
  static_assert(sizeof(Entry) == 64);
  std::vector<Entry> entries_;
  std::vector<ipu_exchange::Row> rows_;
  std::size_t known_ = 0;
};

}  // namespace ipu_codegen::exchange
