// The exchange instruction words: one vocabulary of constructors, predicates
// and field readers shared by the fabric model, the encoder and the decoder.
//
// Worked example: an explicit send of 16 items with operand 1024 and send
// control 1 is 0x78000000 + (15 << 21) + (1024 << 3) + 1 = 0x79e02001; it
// occupies 16 cycles. A Delay of 140 cycles is 0x40a00000 + 139 = 0x40a0008b.
#pragma once

#include <array>
#include <cstdint>

namespace ipu_exchange {

// A row: Sync 3 first, Return after the last instruction, zeros after it.
using Row = std::array<std::uint32_t, 9>;

namespace word {

inline constexpr std::uint32_t kReturn = 0x43a00000;
inline constexpr std::uint32_t kSyncBase = 0x41800000;
inline constexpr std::uint32_t kSync3 = 0x41800003;
inline constexpr std::uint32_t kDelayBase = 0x40a00000;
inline constexpr std::uint32_t kMaxDelay = 0x80000;
inline constexpr std::uint32_t kPicBase = 0x60000000;
inline constexpr std::uint32_t kXpicBase = 0x64000000;
inline constexpr std::uint32_t kExplicitSendBase = 0x78000000;
inline constexpr std::uint32_t kOffsetSendBase = 0x70000000;
inline constexpr std::uint32_t kPicSendBase = 0x70100000;
inline constexpr std::uint32_t kSendPicpBase = 0xf0000000;
// XPIC value of a teardown (low 13 bits) and the paired flag (bit 13).
inline constexpr std::uint32_t kTeardownCode = 0x640;
inline constexpr std::uint32_t kXpicPairedFlag = 0x2000;
// PIC paired-format flag (bit 18 of the value).
inline constexpr std::uint32_t kPicPairedFlag = 0x40000;
// Longest reach of a timed control's delay field, in cycles.
inline constexpr std::uint32_t kPicReach = 128;
inline constexpr std::uint32_t kXpicReach = 4096;
// Most items one send word carries: an explicit send, PIC send or SENDPICP
// (the short form), and an offset send.
inline constexpr std::uint32_t kMaxShortSendItems = 64;
inline constexpr std::uint32_t kMaxOffsetSendItems = 4096;
// Largest 18-bit operand of an explicit send or SENDPICP.
inline constexpr std::uint32_t kMaxSendOperand = 0x3ffff;

constexpr std::uint32_t sync(std::uint8_t k) { return kSyncBase + k; }
// n in 1..kMaxDelay cycles.
constexpr std::uint32_t delay(std::uint32_t n) { return kDelayBase + (n - 1); }
// d: 7-bit delay field, v: 19-bit value (bit 18 the paired-format flag).
constexpr std::uint32_t pic(std::uint32_t d, std::uint32_t v) { return kPicBase + (d << 19) + v; }
// d: 12-bit delay field, v: 14-bit value.
constexpr std::uint32_t xpic(std::uint32_t d, std::uint32_t v) { return kXpicBase + (d << 14) + v; }
// n in 1..64 items, 18-bit operand, send control k.
constexpr std::uint32_t explicit_send(std::uint32_t n, std::uint32_t operand, std::uint32_t k) {
  return kExplicitSendBase + ((n - 1) << 21) + (operand << 3) + k;
}
// n in 1..4096 items, 11-bit operand, send control k; bit 20 stays clear.
constexpr std::uint32_t offset_send(std::uint32_t n, std::uint32_t operand, std::uint32_t k) {
  return kOffsetSendBase + (((n - 1) % 64) << 21) + (((n - 1) / 64) << 14) + (operand << 3) + k;
}
// Continuation send of n in 1..64 items carrying one control selector s and value v.
constexpr std::uint32_t pic_send(std::uint32_t n, std::uint32_t s, std::uint32_t v) {
  return kPicSendBase + ((n - 1) << 21) + (s << 18) + v;
}
// First word of a SENDPICP: n in 1..64, p18 = bit 18 of the PIC value.
constexpr std::uint32_t sendpicp(std::uint32_t n, std::uint32_t p18, std::uint32_t operand,
                                 std::uint32_t k) {
  return kSendPicpBase + ((n - 1) << 21) + (p18 << 27) + (operand << 3) + k;
}
// Second word of a SENDPICP: the low 18 bits of the PIC value and the 14-bit XPIC value.
constexpr std::uint32_t sendpicp_payload(std::uint32_t pic_value, std::uint32_t xpic_value) {
  return (pic_value & 0x3ffff) + (xpic_value << 18);
}
// The explicit send `w` with its item count replaced by n in 1..64.
constexpr std::uint32_t explicit_send_resized(std::uint32_t w, std::uint32_t n) {
  return (w & 0x781fffff) + ((n - 1) << 21);
}

// A control value split into its paired flag and the rest: bit 13 and the
// low 13 bits of an XPIC value, bit 18 and the low 18 bits of a PIC value.
constexpr std::uint32_t xpic_paired_bit(std::uint32_t v) { return (v >> 13) & 1; }
constexpr std::uint32_t xpic_code(std::uint32_t v) { return v & 0x1fff; }
constexpr std::uint32_t pic_paired_bit(std::uint32_t v) { return (v >> 18) & 1; }
constexpr std::uint32_t pic_code(std::uint32_t v) { return v & 0x3ffff; }

// Continuation send of n in 1..64 items carrying one XPIC control (selector
// 0 or 1 by its paired flag) or one PIC control (selector 2 or 3).
constexpr std::uint32_t pic_send_with_xpic(std::uint32_t n, std::uint32_t xpic_value) {
  return pic_send(n, xpic_paired_bit(xpic_value), xpic_code(xpic_value));
}
constexpr std::uint32_t pic_send_with_pic(std::uint32_t n, std::uint32_t pic_value) {
  return pic_send(n, 2 + pic_paired_bit(pic_value), pic_code(pic_value));
}

constexpr bool is_sync(std::uint32_t w) { return w >= kSyncBase && w <= kSyncBase + 0xff; }
constexpr bool is_delay(std::uint32_t w) { return w >= kDelayBase && w <= kDelayBase + 0x7ffff; }
constexpr bool is_pic(std::uint32_t w) { return (w & 0xfc000000) == kPicBase; }
constexpr bool is_xpic(std::uint32_t w) { return (w & 0xfc000000) == kXpicBase; }
constexpr bool is_sendpicp(std::uint32_t w) { return w >= kSendPicpBase; }
constexpr bool is_explicit_send(std::uint32_t w) { return (w & 0xf8000000) == kExplicitSendBase; }
constexpr bool is_offset_send(std::uint32_t w) { return (w & 0xf8100000) == kOffsetSendBase; }
constexpr bool is_pic_send(std::uint32_t w) { return (w & 0xf8100000) == kPicSendBase; }

constexpr std::uint32_t delay_cycles(std::uint32_t w) { return (w & 0x7ffff) + 1; }
constexpr std::uint32_t pic_delay(std::uint32_t w) { return (w >> 19) & 0x7f; }
constexpr std::uint32_t pic_value(std::uint32_t w) { return w & 0x7ffff; }
constexpr std::uint32_t xpic_delay(std::uint32_t w) { return (w >> 14) & 0xfff; }
constexpr std::uint32_t xpic_value(std::uint32_t w) { return w & 0x3fff; }
// Items of an explicit send, PIC send or SENDPICP first word.
constexpr std::uint32_t short_send_items(std::uint32_t w) { return ((w >> 21) & 0x3f) + 1; }
constexpr std::uint32_t offset_send_items(std::uint32_t w) {
  return ((w >> 21) & 0x3f) + ((w >> 8) & 0xfc0) + 1;
}
constexpr std::uint32_t send_control(std::uint32_t w) { return w & 7; }
// 18-bit operand of an explicit send or SENDPICP first word.
constexpr std::uint32_t send_operand(std::uint32_t w) { return (w >> 3) & 0x3ffff; }
// Bit 18 of the PIC value a SENDPICP first word carries.
constexpr std::uint32_t sendpicp_pic_paired_bit(std::uint32_t w) { return (w >> 27) & 1; }
// The XPIC value in a SENDPICP payload word.
constexpr std::uint32_t sendpicp_payload_xpic(std::uint32_t p) { return p >> 18; }

// Cycles a word occupies in a row: the time between its start and the start
// of the next word.
constexpr std::uint32_t cycles(std::uint32_t w) {
  if (is_delay(w)) return delay_cycles(w);
  if (is_pic(w)) return pic_delay(w) + 1;
  if (is_xpic(w)) return xpic_delay(w) + 1;
  if (is_sendpicp(w) || is_explicit_send(w) || is_pic_send(w)) return short_send_items(w);
  if (is_offset_send(w)) return offset_send_items(w);
  return 0;
}

}  // namespace word
}  // namespace ipu_exchange
