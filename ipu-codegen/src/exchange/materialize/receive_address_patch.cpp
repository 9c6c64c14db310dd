// Writes a destination address into the receive pointer of a receiver row.
#include "exchange/materialize/receive_address_patch.hpp"

namespace ipu_codegen::exchange {

namespace {

constexpr std::uint32_t kSendPicpFirst = 0xF0000000;
// Bits 26..31 of a PIC control.
constexpr std::uint32_t kPicTag = 0x18;
constexpr std::uint32_t kPicPairedFormat = 1u << 18;
// The PIC opcode bits and its delay field survive the patch.
constexpr std::uint32_t kPicKeep = 0x63F80000;
// The XPIC half of a SENDPICP payload survives the patch.
constexpr std::uint32_t kPayloadKeep = 0xFFFC0000;
constexpr std::uint32_t kSendPicpPicFlag = 1u << 27;
constexpr std::uint32_t kMaxAddress = 0xFFFFC;

}  // namespace

ipu_exchange::ExchangeResult<void> patch_receive_address(ipu_exchange::Row& row, std::uint32_t address) {
  using ipu_exchange::ExchangeError;
  if (address % 4 != 0 || address > kMaxAddress) return std::unexpected(ExchangeError::address(address));
  const std::uint32_t pointer = address / 4;
  for (std::size_t k = 0; k < row.size(); ++k) {
    const std::uint32_t w = row[k];
    if (w < kSendPicpFirst) {
      if ((w >> 26) == kPicTag && (w & kPicPairedFormat) == 0) {
        row[k] = (w & kPicKeep) | pointer;
        return {};
      }
      continue;
    }
    if (k + 1 == row.size())
      return std::unexpected(ExchangeError::schedule(ipu_exchange::ScheduleRule::TruncatedSendpicpPayload));
    if ((w & kSendPicpPicFlag) == 0) {
      row[k + 1] = (row[k + 1] & kPayloadKeep) | pointer;
      return {};
    }
    ++k;  // a paired-format PIC rides in this payload; skip it
  }
  return std::unexpected(ExchangeError::address(address));
}

}  // namespace ipu_codegen::exchange
