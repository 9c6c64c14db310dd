// The JSON grammar of the snapshot reader: a pull parser over the snapshot
// stream that reports values to a handler as they complete. It never holds a
// string or number whole: a handler sees at most the first 64 code points of
// one and whether more followed, so a value of any length (read or skipped)
// costs a fixed amount of memory. The grammar checks, the order in which
// bytes are consumed and so the place of every fault follow the RapidJSON
// reader the snapshot format was first read with, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exchange/snapshot/snapshot_stream.hpp"

namespace ipu_codegen::exchange {

// How much of a string or number a handler sees.
inline constexpr std::size_t kValueTextCodePoints = 64;

// The head of a string or number: its first code points, and whether the
// value went on past them.
struct ValueText {
  std::string_view head;
  bool cut = false;
};

// Receives the values in document order. A handler returns false to stop the
// parse (its own fault); containers are announced before their bracket is
// consumed, everything else after its last byte.
class JsonEvents {
public:
  virtual bool null_value() = 0;
  virtual bool boolean(bool value) = 0;
  // `fractional`: the number holds a fraction or an exponent (anywhere, also past the head).
  virtual bool number(ValueText text, bool fractional) = 0;
  virtual bool string(ValueText text) = 0;
  virtual bool key(ValueText text) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;

protected:
  ~JsonEvents() = default;
};

// A fault of the grammar. Where it lies is the stream's position when the
// parse stops: the next byte, except after an invalid byte sequence and a
// decoded lone surrogate, whose last byte has just been consumed.
enum class JsonFault : std::uint8_t {
  None,
  Handler,             // the handler refused a value
  ValueExpected,       // no value where one must start
  TrailingValue,       // something after the document's value
  KeyExpected,         // an object member that does not start with a string
  ColonExpected,
  ObjectCommaExpected,
  ArrayCommaExpected,
  InvalidHexEscape,
  InvalidSurrogatePair,
  InvalidEscape,        // also a control character inside a string
  UnterminatedString,   // the input (or a NUL byte) ends a string
  InvalidEncoding,
  LoneSurrogate,        // a \u escape of a lone low surrogate
  NumberOutOfRange,
  FractionExpected,
  ExponentExpected,
};

// Parses one JSON value followed by optional whitespace up to the stream's
// end or first NUL byte.
JsonFault parse_json(SnapshotStream& stream, JsonEvents& events);

}  // namespace ipu_codegen::exchange
