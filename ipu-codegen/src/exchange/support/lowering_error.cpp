// Display and debug texts of the lowering errors.
#include "exchange/support/lowering_error.hpp"

namespace ipu_codegen::exchange {

// Gives each AmpOrder the spelling of its enumerator; the display and debug texts of the AmpBlock
// storage error both use it.
std::string_view amp_order_name(AmpOrder order) {
  switch (order) {
    case AmpOrder::Left: return "Left";
    case AmpOrder::TransposedLeft: return "TransposedLeft";
    case AmpOrder::TransposedRight: return "TransposedRight";
    case AmpOrder::Output: return "Output";
    case AmpOrder::TransposedOutput: return "TransposedOutput";
  }
  // Reached only for a value outside the five enumerators, since each of them returns inside the
  // switch.
  return "?";
}

// Doubled braces are literal, so a Matrix order with blocks 4 and 8 reads Matrix { row_block: 4,
// column_block: 8 }.
std::string BlockMajorOrder::debug() const {
  return fmt::format("{} {{ row_block: {}, column_block: {} }}",
                     kind == Kind::Matrix ? "Matrix" : "TransposedMatrix", row_block, column_block);
}

// Fixed sentences, except that AmpBlock names the role and BlockMajorBlock embeds the order's
// debug form.
std::string StorageError::display() const {
  switch (kind_) {
    case Kind::WrongShard: return "view does not refer to the supplied shard";
    case Kind::InvalidView: return "view extents are not a valid subset of the shard";
    case Kind::MatrixRank: return "matrix storage requires a tensor of rank at least two";
    case Kind::AmpBlock:
      return fmt::format("AMP {} storage dimensions are incompatible with its block shape",
                         amp_order_name(role_));
    case Kind::BlockMajorBlock:
      return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                         order_.debug());
    case Kind::Overflow: return "tensor storage size overflowed";
  }
  // As in the other switches, the empty fallback is reached only by a kind outside the
  // enumeration.
  return {};
}

// The kind's name, with the payload in braces for the two kinds that carry one, e.g. AmpBlock {
// role: TransposedLeft }.
std::string StorageError::debug() const {
  switch (kind_) {
    case Kind::WrongShard: return "WrongShard";
    case Kind::InvalidView: return "InvalidView";
    case Kind::MatrixRank: return "MatrixRank";
    case Kind::AmpBlock: return fmt::format("AmpBlock {{ role: {} }}", amp_order_name(role_));
    case Kind::BlockMajorBlock: return fmt::format("BlockMajorBlock {{ order: {} }}", order_.debug());
    case Kind::Overflow: return "Overflow";
  }
  return {};
}

// Wrapped errors give their own display text unchanged, with no prefix naming the layer;
// DiagnosticTile, InvalidSnapshot and Invariant format their payload into a fixed sentence.
std::string ExchangeLoweringError::display() const {
  switch (kind_) {
    // The Exchange-kind constructor stores the ExchangeError together with the kind, so this
    // std::get finds that alternative.
    case Kind::Exchange: return std::get<ipu_exchange::ExchangeError>(payload_).display();
    case Kind::Storage: return std::get<StorageError>(payload_).display();
    case Kind::UnplacedShard: return "exchange refers to an unplaced shard";
    case Kind::InvalidDestination: return "exchange destination is not writable";
    case Kind::UnalignedPayload: return "exchange payload is not a nonempty whole number of words";
    case Kind::SizeMismatch: return "exchange source and destination byte counts differ";
    case Kind::Overflow: return "exchange address arithmetic overflowed";
    case Kind::IncompatibleRepeatRows: return "structured-repeat exchange rows have incompatible shapes";
    case Kind::DiagnosticTile:
      // Tile 17 gives: exchange diagnostic refers to missing tile 17.
      return fmt::format("exchange diagnostic refers to missing tile {}", std::get<std::uint16_t>(payload_));
    case Kind::InvalidSnapshot: return fmt::format("invalid exchange-schedule snapshot: {}", text());
    case Kind::Invariant: return fmt::format("exchange-schedule invariant failed: {}", text());
  }
  return {};
}

namespace {
// Debug form of a text payload: a quoted string with quotes and backslashes escaped.
std::string quoted(std::string_view s) {
  // The text a"b\c becomes "a\"b\\c"; every other character, newlines included, passes unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
}  // namespace

// Renders as Kind(payload): wrapped errors through their own {:?} form, the tile as a number, and
// texts quoted so that quotes inside them stay unambiguous.
std::string ExchangeLoweringError::debug() const {
  switch (kind_) {
    case Kind::Exchange: return fmt::format("Exchange({:?})", std::get<ipu_exchange::ExchangeError>(payload_));
    case Kind::Storage: return fmt::format("Storage({:?})", std::get<StorageError>(payload_));
    case Kind::UnplacedShard: return "UnplacedShard";
    case Kind::InvalidDestination: return "InvalidDestination";
    case Kind::UnalignedPayload: return "UnalignedPayload";
    case Kind::SizeMismatch: return "SizeMismatch";
    case Kind::Overflow: return "Overflow";
    case Kind::IncompatibleRepeatRows: return "IncompatibleRepeatRows";
    case Kind::DiagnosticTile: return fmt::format("DiagnosticTile({})", std::get<std::uint16_t>(payload_));
    // An invariant text of bad "x" renders as Invariant("bad \"x\"").
    case Kind::InvalidSnapshot: return fmt::format("InvalidSnapshot({})", quoted(text()));
    case Kind::Invariant: return fmt::format("Invariant({})", quoted(text()));
  }
  return {};
}

}  // namespace ipu_codegen::exchange
