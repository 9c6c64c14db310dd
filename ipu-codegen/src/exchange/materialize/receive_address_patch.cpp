// Writes a destination address into the receive pointer of a receiver row.
#include "exchange/materialize/receive_address_patch.hpp"

namespace ipu_codegen::exchange {

namespace {

namespace word = ipu_exchange::word;

// The pointer is the buffer address in words, held in a PIC code.
constexpr std::uint32_t kMaxAddress = word::pic_code(~0u) * 4;

}  // namespace

ipu_exchange::ExchangeResult<void> patch_receive_address(ipu_exchange::Row& row, std::uint32_t address) {
  using ipu_exchange::ExchangeError;
  if (address % 4 != 0 || address > kMaxAddress) return std::unexpected(ExchangeError::address(address));
  const std::uint32_t pointer = address / 4;
  for (std::size_t k = 0; k < row.size(); ++k) {
    const std::uint32_t w = row[k];
    if (!word::is_sendpicp(w)) {
      // A paired-format PIC is no receive pointer; its delay survives.
      if (word::is_pic(w) && word::pic_paired_bit(word::pic_value(w)) == 0) {
        row[k] = word::pic(word::pic_delay(w), pointer);
        return {};
      }
      continue;
    }
    if (k + 1 == row.size())
      return std::unexpected(ExchangeError::schedule(ipu_exchange::ScheduleRule::TruncatedSendpicpPayload));
    if (word::sendpicp_pic_paired_bit(w) == 0) {
      row[k + 1] = word::sendpicp_payload(pointer, word::sendpicp_payload_xpic(row[k + 1]));
      return {};
    }
    ++k;  // a paired-format PIC rides in this payload; skip it
  }
  return std::unexpected(ExchangeError::address(address));
}

}  // namespace ipu_codegen::exchange
