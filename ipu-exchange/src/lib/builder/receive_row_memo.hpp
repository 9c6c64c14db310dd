// The receive-row timings of the transfer the builder is placing. A transfer
// is searched, timed, checked and appended in turn, and each step reads the
// same receiver rows; their timing is a pure function of the row, so it is
// worked out once per transfer and kept until rows of another transfer come.
#pragma once

#include <span>
#include <vector>

#include "lib/fabric/exchange_rows.hpp"
#include "lib/fabric/receive_window.hpp"
#include "lib/fabric/row_timing.hpp"

namespace ipu_exchange {

class ReceiveRowMemo {
public:
  // The timing of every receiver row of `exchange` at base 0, in row order;
  // a row that has no timing holds its error, for the caller to report when
  // its turn comes.
  std::span<const ExchangeResult<ReceiveRowTiming>> timings(const MulticastExchange& exchange) {
    if (!same_rows(rows_, exchange.receivers)) {
      rows_.assign(exchange.receivers.begin(), exchange.receivers.end());
      // Transfers take turns at the builder, so the timings are rewritten in
      // place: the entries beyond the current rows keep their event storage.
      if (timings_.size() < rows_.size()) timings_.resize(rows_.size());
      for (std::size_t i = 0; i < rows_.size(); ++i) {
        ExchangeResult<ReceiveRowTiming>& entry = timings_[i];
        if (!entry) entry.emplace();
        if (auto read = receive_row_timing_into(rows_[i], 0, *entry); !read) entry = std::unexpected(read.error());
      }
    }
    return std::span<const ExchangeResult<ReceiveRowTiming>>(timings_).first(rows_.size());
  }

private:
  std::vector<Row> rows_;
  std::vector<ExchangeResult<ReceiveRowTiming>> timings_;
};

}  // namespace ipu_exchange
