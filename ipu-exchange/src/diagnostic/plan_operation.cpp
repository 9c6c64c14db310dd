// Debug forms of the decoded instructions.
#include "diagnostic/plan_operation.hpp"

namespace ipu_exchange::diagnostic {

// Any value outside the four enumerators, for example one made by a cast, falls through the switch
// and prints as "?".
std::string_view name(SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit: return "Explicit";
    case SendEncoding::Offset: return "Offset";
    case SendEncoding::Pic: return "Pic";
    case SendEncoding::PicPair: return "PicPair";
  }
  return "?";
}

// Any stream other than Pic prints as "Xpic".
std::string_view name(IncomingControlStream stream) {
  return stream == IncomingControlStream::Pic ? "Pic" : "Xpic";
}

}  // namespace ipu_exchange::diagnostic

namespace {

using namespace ipu_exchange::diagnostic;

// A std::visit visitor: each overload writes one alternative's debug form at `out` and returns the
// advanced iterator, which becomes the formatter's result.
struct OperationPrinter {
  fmt::format_context::iterator out;

  auto operator()(const op::Delay&) { return fmt::format_to(out, "Delay"); }
  auto operator()(const IncomingControl& c) { return fmt::format_to(out, "IncomingControl({})", c); }
  auto operator()(const op::Send& s) {
    // Doubled braces print literal braces, so the output looks like "Send { encoding: Pic, ... }".
    out = fmt::format_to(out, "Send {{ encoding: {}, words: {}, raw_operand: {}, send_control: ", s.encoding,
                         s.words, s.raw_operand);
    // An absent send control prints as None, a present one as Some(value).
    out = s.send_control ? fmt::format_to(out, "Some({})", *s.send_control) : fmt::format_to(out, "None");
    out = fmt::format_to(out, ", controls: [");
    for (std::size_t i = 0; i < s.controls.size(); ++i)
      out = fmt::format_to(out, "{}{}", i == 0 ? "" : ", ", s.controls[i]);
    return fmt::format_to(out, "] }}");
  }
  auto operator()(const op::Sync& s) { return fmt::format_to(out, "Sync({})", s.value); }
  auto operator()(const op::Return&) { return fmt::format_to(out, "Return"); }
  auto operator()(const op::Unknown& u) { return fmt::format_to(out, "Unknown({})", u.word); }
};

}  // namespace

fmt::format_context::iterator fmt::formatter<ipu_exchange::diagnostic::PlanOperation>::format(
    const ipu_exchange::diagnostic::PlanOperation& op, fmt::format_context& ctx) const {
  return std::visit(OperationPrinter{ctx.out()}, op.value);
}
