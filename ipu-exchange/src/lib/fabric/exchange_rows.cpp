// Patches of assembled rows: send control, sender address, point receiver source.
#include "lib/fabric/exchange_rows.hpp"

namespace ipu_exchange {

// Send words here are explicit sends, offset sends, and SENDPICP first words whose low two bits
// are not both zero; every one found gets the same control, and a row with none is an error.
ExchangeResult<void> set_sender_control(Row& row, std::uint8_t control) {
  if (control < 1 || control > 7) return std::unexpected(ExchangeError::schedule(ScheduleRule::SendControl));
  bool patched = false;
  for (std::uint32_t& w : row) {
    const bool send = word::is_explicit_send(w) || word::is_offset_send(w) ||
                      (word::is_sendpicp(w) && (w & 3) != 0);
    if (!send) continue;
    // Only the low three bits change: 0x79e02001 given control 5 becomes 0x79e02005.
    w = (w & ~7u) | control;
    patched = true;
  }
  if (!patched) return std::unexpected(ExchangeError::schedule(ScheduleRule::SenderPayload));
  return {};
}

ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t address) {
  for (std::uint32_t& w : row) {
    if (!word::is_explicit_send(w)) continue;
    // Bit 2 of the send control marks a paired send: address 4096 gives operand 1024 under control
    // 1 and 512 under control 5.
    const std::uint32_t unit = (w & 4) != 0 ? 8 : 4;
    const std::uint32_t quotient = address / unit;
    if (address % unit != 0 || quotient > 0x3ffff) return std::unexpected(ExchangeError::address(address));
    // The mask keeps the opcode, item count and control and clears operand bits 3..20, so the add
    // acts as an OR.
    w = (w & 0xffe00007) + (quotient << 3);
    return {};
  }
  return std::unexpected(ExchangeError::address(address));
}

ExchangeResult<Row> finalize_point_receiver(const PointReceiverWords& receiver, std::uint32_t patch_index,
                                            std::uint16_t value) {
  // patch_index must name one of the eight given words and value must fit in 13 bits.
  if (patch_index >= receiver.size() || value >= 8192)
    return std::unexpected(ExchangeError::schedule(ScheduleRule::PointReceiverPatchIndex));
  // Value-initialized, so the ninth word stays zero.
  Row row{};
  for (std::size_t i = 0; i < receiver.size(); ++i) row[i] = receiver[i];
  row[patch_index] = (row[patch_index] & ~0x1fffu) | value;
  return row;
}

}  // namespace ipu_exchange
