// fmt support for the two renderings our values have: "{}" for the display
// text and "{:?}" for the debug form. Values whose two forms coincide (enum
// names, decoded instructions) accept both specifiers and print one text.
#pragma once

#include <fmt/format.h>

namespace ipu_exchange {

// Parses an optional '?' and remembers whether it was given.
struct DebugSpecFormatter {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
};

// For types with display() and debug() member functions.
struct DisplayDebugFormatter : DebugSpecFormatter {
  template <class T>
  auto format(const T& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? value.debug() : value.display());
  }
};

}  // namespace ipu_exchange
