// ExchangeLoweringError: the single error value of the exchange-lowering
// library. It wraps an ExchangeError of the fabric and program layer, a
// StorageError, or carries its own fixed or formatted message. It has no
// underlying cause: inner errors show only through the display text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "lib/support/exchange_error.hpp"

namespace ipu_codegen::exchange {

// The operand role an AmpBlock storage error names; amp_order_name gives its text.
enum class AmpOrder : std::uint8_t { Left, TransposedLeft, TransposedRight, Output, TransposedOutput };

// The block-major layout an error names, with its block extents; it defaults to Matrix with
// zero-sized blocks.
struct BlockMajorOrder {
  enum class Kind : std::uint8_t { Matrix, TransposedMatrix };
  Kind kind = Kind::Matrix;
  std::uint16_t row_block = 0;
  std::uint16_t column_block = 0;
  std::string debug() const;
};

// Built only through the static factories, as the Kind constructor is private; role_ is meaningful
// only for AmpBlock and order_ only for BlockMajorBlock, and both keep their defaults for the
// other kinds.
class StorageError {
public:
  enum class Kind : std::uint8_t { WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow };

  static StorageError wrong_shard() { return StorageError(Kind::WrongShard); }
  static StorageError invalid_view() { return StorageError(Kind::InvalidView); }
  static StorageError matrix_rank() { return StorageError(Kind::MatrixRank); }
  static StorageError amp_block(AmpOrder role) {
    StorageError e(Kind::AmpBlock);
    e.role_ = role;
    return e;
  }
  static StorageError block_major_block(BlockMajorOrder order) {
    StorageError e(Kind::BlockMajorBlock);
    e.order_ = order;
    return e;
  }
  static StorageError overflow() { return StorageError(Kind::Overflow); }

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;

private:
  explicit StorageError(Kind kind) : kind_(kind) {}
  Kind kind_;
  AmpOrder role_ = AmpOrder::Left;
  BlockMajorOrder order_{};
};

std::string_view amp_order_name(AmpOrder order);

// kind_ decides which payload_ alternative is set: ExchangeError for Exchange, StorageError for
// Storage, the tile for DiagnosticTile, a string for InvalidSnapshot and Invariant, and monostate
// for the rest.
class ExchangeLoweringError {
public:
  // Declaration order is the variant's value.
  enum class Kind : std::uint8_t {
    Exchange,
    Storage,
    UnplacedShard,
    InvalidDestination,
    UnalignedPayload,
    SizeMismatch,
    Overflow,
    IncompatibleRepeatRows,
    DiagnosticTile,
    InvalidSnapshot,
    Invariant,
  };

  // Neither constructor is explicit, so an ExchangeError or StorageError converts implicitly
  // wherever an ExchangeLoweringError is expected.
  ExchangeLoweringError(ipu_exchange::ExchangeError e) : kind_(Kind::Exchange), payload_(e) {}
  ExchangeLoweringError(StorageError e) : kind_(Kind::Storage), payload_(e) {}

  static ExchangeLoweringError unplaced_shard() { return ExchangeLoweringError(Kind::UnplacedShard); }
  static ExchangeLoweringError invalid_destination() { return ExchangeLoweringError(Kind::InvalidDestination); }
  static ExchangeLoweringError unaligned_payload() { return ExchangeLoweringError(Kind::UnalignedPayload); }
  static ExchangeLoweringError size_mismatch() { return ExchangeLoweringError(Kind::SizeMismatch); }
  static ExchangeLoweringError overflow() { return ExchangeLoweringError(Kind::Overflow); }
  static ExchangeLoweringError incompatible_repeat_rows() {
    return ExchangeLoweringError(Kind::IncompatibleRepeatRows);
  }
  // diagnostic_tile(17) displays as exchange diagnostic refers to missing tile 17 and debugs as
  // DiagnosticTile(17).
  static ExchangeLoweringError diagnostic_tile(std::uint16_t tile) {
    ExchangeLoweringError e(Kind::DiagnosticTile);
    e.payload_ = tile;
    return e;
  }
  // The text is moved in and read back through text(); display prefixes it with invalid
  // exchange-schedule snapshot.
  static ExchangeLoweringError invalid_snapshot(std::string text) {
    ExchangeLoweringError e(Kind::InvalidSnapshot);
    e.payload_ = std::move(text);
    return e;
  }
  static ExchangeLoweringError invariant(std::string text) {
    ExchangeLoweringError e(Kind::Invariant);
    e.payload_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  // The wrapped ExchangeError of the Exchange variant, else nullptr.
  const ipu_exchange::ExchangeError* exchange() const {
    return std::get_if<ipu_exchange::ExchangeError>(&payload_);
  }
  // The text of InvalidSnapshot and Invariant; empty otherwise.
  std::string_view text() const {
    // The view points into payload_, so it is valid only while this error lives and its payload is
    // not replaced.
    const auto* s = std::get_if<std::string>(&payload_);
    return s ? std::string_view(*s) : std::string_view();
  }

  std::string display() const;
  std::string debug() const;

private:
  // Leaves payload_ at monostate, its first alternative; the factories that carry data assign
  // payload_ after this.
  explicit ExchangeLoweringError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::variant<std::monostate, ipu_exchange::ExchangeError, StorageError, std::uint16_t, std::string>
      payload_;
};

// A T on success or the lowering error on failure; the width selection returns its results through
// it.
template <class T>
using LoweringResult = std::expected<T, ExchangeLoweringError>;

}  // namespace ipu_codegen::exchange

// "{}" gives the display text, "{:?}" the debug rendering.
template <>
struct fmt::formatter<ipu_codegen::exchange::ExchangeLoweringError> : ipu_exchange::DisplayDebugFormatter {};
// StorageError needs its own formatter too: the debug text of the Storage kind formats it with
// {:?}.
template <>
struct fmt::formatter<ipu_codegen::exchange::StorageError> : ipu_exchange::DisplayDebugFormatter {};
