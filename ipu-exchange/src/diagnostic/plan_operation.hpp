// The decoded vocabulary of a tile exchange program: one operation per
// instruction, with the controls it performs and the sends it issues. The
// fmt formatters give the single-line debug forms used by the program
// listing and by the mismatch event of the program check ("{}" and "{:?}"
// print the same form).
//
// Example: the explicit send word 0x79e00001 decodes to
// Send { encoding: Explicit, words: 16, raw_operand: 0, send_control: Some(1), controls: [] }.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "lib/support/debug_format.hpp"

namespace ipu_exchange::diagnostic {

enum class SendEncoding : std::uint8_t { Explicit, Offset, Pic, PicPair };

enum class IncomingControlStream : std::uint8_t { Pic = 0, Xpic = 1 };

std::string_view name(SendEncoding encoding);
std::string_view name(IncomingControlStream stream);

// A receive control as the tile performs it. Ordered by stream, then value.
struct IncomingControl {
  std::uint32_t value = 0;
  IncomingControlStream stream = IncomingControlStream::Pic;

  friend bool operator==(const IncomingControl&, const IncomingControl&) = default;
  friend auto operator<=>(const IncomingControl& a, const IncomingControl& b) {
    return std::pair(a.stream, a.value) <=> std::pair(b.stream, b.value);
  }
};

// A control at the cycle it takes effect.
using TimedControl = std::pair<std::uint32_t, IncomingControl>;

namespace op {

struct Delay {
  friend bool operator==(const Delay&, const Delay&) = default;
};

struct Send {
  SendEncoding encoding = SendEncoding::Explicit;
  std::uint32_t words = 0;
  std::uint32_t raw_operand = 0;
  // Absent for a PIC send, which continues the message's control.
  std::optional<std::uint8_t> send_control;
  std::vector<IncomingControl> controls;
  friend bool operator==(const Send&, const Send&) = default;
};

struct Sync {
  std::uint8_t value = 0;
  friend bool operator==(const Sync&, const Sync&) = default;
};

struct Return {
  friend bool operator==(const Return&, const Return&) = default;
};

struct Unknown {
  std::uint32_t word = 0;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace op

// One decoded instruction.
struct PlanOperation {
  std::variant<op::Delay, IncomingControl, op::Send, op::Sync, op::Return, op::Unknown> value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const PlanOperation&, const PlanOperation&) = default;
};

}  // namespace ipu_exchange::diagnostic


template <>
struct fmt::formatter<ipu_exchange::diagnostic::SendEncoding> : ipu_exchange::DebugSpecFormatter {
  auto format(ipu_exchange::diagnostic::SendEncoding e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", ipu_exchange::diagnostic::name(e));
  }
};

template <>
struct fmt::formatter<ipu_exchange::diagnostic::IncomingControlStream>
    : ipu_exchange::DebugSpecFormatter {
  auto format(ipu_exchange::diagnostic::IncomingControlStream s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", ipu_exchange::diagnostic::name(s));
  }
};

template <>
struct fmt::formatter<ipu_exchange::diagnostic::IncomingControl> : ipu_exchange::DebugSpecFormatter {
  auto format(const ipu_exchange::diagnostic::IncomingControl& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "IncomingControl {{ stream: {}, value: {} }}", c.stream, c.value);
  }
};

template <>
struct fmt::formatter<ipu_exchange::diagnostic::TimedControl> : ipu_exchange::DebugSpecFormatter {
  auto format(const ipu_exchange::diagnostic::TimedControl& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", c.first, c.second);
  }
};

template <>
struct fmt::formatter<ipu_exchange::diagnostic::PlanOperation> : ipu_exchange::DebugSpecFormatter {
  fmt::format_context::iterator format(const ipu_exchange::diagnostic::PlanOperation& op,
                                       fmt::format_context& ctx) const;
};
