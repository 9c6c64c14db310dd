// The JSON grammar of the snapshot reader: a pull parser over the snapshot
// stream that reports values to a handler as they complete. It never holds a
// string or number whole: a handler sees at most the first 64 code points of
// one and whether more followed, so a value of any length (read or skipped)
// costs a fixed amount of memory. The grammar checks, the order in which
// bytes are consumed and so the place of every fault follow the RapidJSON
// reader the snapshot format was first read with, byte for byte.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "exchange/snapshot/snapshot_stream.hpp"

namespace ipu_codegen::exchange {

// How much of a string or number a handler sees.
inline constexpr std::size_t kValueTextCodePoints = 64;

// The head of a string or number: its first code points, and whether the
// value went on past them. Sixteen bytes, so that it is passed to a handler
// in registers rather than through memory.
struct ValueText {
  const char* data = nullptr;
  std::uint32_t size = 0;
  bool cut = false;

  ValueText() = default;
  ValueText(std::string_view head, bool was_cut)
      : data(head.data()), size(static_cast<std::uint32_t>(head.size())), cut(was_cut) {}
  std::string_view head() const { return {data, size}; }
};

// The parser reports values in document order to a handler of this shape
// (called directly, so the handler's code is inlined into the parse):
//   bool null_value();  bool boolean(bool);
//   bool number(ValueText, bool fractional);  // fractional: a fraction or an exponent anywhere
//   bool integer(std::uint32_t value, ValueText);  // a plain integer of at most nine digits
//   bool string(ValueText);  bool key(ValueText);
//   bool start_object();  bool end_object();  bool start_array();  bool end_array();
// A handler returns false to stop the parse (its own fault); containers are
// announced before their bracket is consumed, everything else after its last
// byte. A head may point into the stream's buffer: it is valid only during
// the call. An integer may arrive through either number() or integer(): the
// handler must treat both alike.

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

// The parser: a state machine over the stream with a stack of open
// containers on the heap (never the call stack), strings and numbers scanned
// byte by byte into a bounded head. Its states, the tests it makes and the
// number of bytes it consumes before each fault are those of the RapidJSON
// iterative reader the reader's messages were written against, so that
// every fault keeps its place. Short plain strings and integers that end
// inside the buffer are handed over as views of it, never copied.
namespace json_detail {

enum class State : std::uint8_t {
  Start,
  Finish,
  ObjectInitial,
  MemberKey,
  KeyValueDelimiter,
  MemberValue,
  MemberDelimiter,
  ArrayInitial,
  Element,
  ElementDelimiter,
};

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A string byte that stands for itself: ASCII, neither a control character,
// a quote nor a backslash.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();
inline bool is_plain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

// The length of the run of plain bytes that `bytes` starts with, eight bytes
// at a time where it can: a byte stops the run when it is a quote, a
// backslash, below 0x20 or above 0x7F. Each test flags the first such byte
// of a word exactly (a borrow only runs on past a flagged byte).
inline std::size_t plain_run(std::string_view bytes) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, bytes.data() + i, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      const std::uint64_t stops =
          (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w) | w) & kHighs;
      if (stops != 0) return i + static_cast<std::size_t>(std::countr_zero(stops) / 8);
    }
  }
  while (i < bytes.size() && is_plain(bytes[i])) ++i;
  return i;
}

// The fault of a byte that cannot follow in `state`.
inline JsonFault unexpected_in(State state) {
  switch (state) {
    case State::Finish:
      return JsonFault::TrailingValue;
    case State::ObjectInitial:
    case State::MemberDelimiter:
      return JsonFault::KeyExpected;
    case State::MemberKey:
      return JsonFault::ColonExpected;
    case State::MemberValue:
      return JsonFault::ObjectCommaExpected;
    case State::Element:
      return JsonFault::ArrayCommaExpected;
    default:
      return JsonFault::ValueExpected;
  }
}

// UTF-8 byte classes: a lead byte's class says how many continuation bytes
// follow and (through the mask tested on the first of them) which ranges
// keep out overlong forms, surrogates and code points past U+10FFFF.
inline unsigned char utf8_class(unsigned char c) {
  if (c < 0x80) return 0;
  if (c < 0x90) return 0x10;
  if (c < 0xA0) return 0x40;
  if (c < 0xC0) return 0x20;
  if (c < 0xC2) return 8;
  if (c < 0xE0) return 2;
  if (c == 0xE0) return 10;
  if (c == 0xED) return 4;
  if (c < 0xF0) return 3;
  if (c == 0xF0) return 11;
  if (c < 0xF4) return 6;
  if (c == 0xF4) return 5;
  return 8;
}

// The first code points of a value; the rest is only noticed.
class TextHead {
public:
  void clear() {
    size_ = 0;
    points_ = 0;
    cut_ = false;
  }
  void put(char c) {
    if (cut_) return;
    const bool starts_point = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if ((starts_point && points_ == kValueTextCodePoints) || size_ == bytes_.size()) {
      cut_ = true;
      return;
    }
    if (starts_point) ++points_;
    bytes_[size_++] = c;
  }
  // A run of ASCII bytes, one code point each.
  void put_ascii(std::string_view run) {
    if (cut_) return;
    const std::size_t room = std::min(kValueTextCodePoints - points_, bytes_.size() - size_);
    const std::size_t kept = std::min(run.size(), room);
    std::copy_n(run.data(), kept, bytes_.data() + size_);
    size_ += kept;
    points_ += kept;
    if (run.size() > kept) cut_ = true;
  }
  void put_code_point(unsigned point) {
    if (point <= 0x7F) {
      put(static_cast<char>(point));
    } else if (point <= 0x7FF) {
      put(static_cast<char>(0xC0 | (point >> 6)));
      put(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point <= 0xFFFF) {
      put(static_cast<char>(0xE0 | (point >> 12)));
      put(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      put(static_cast<char>(0xF0 | (point >> 18)));
      put(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
      put(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
  ValueText text() const { return {std::string_view(bytes_.data(), size_), cut_}; }

private:
  // Room for the code points at four bytes each; a stray continuation byte
  // of an invalid sequence (refused right after) cannot overrun it.
  std::array<char, kValueTextCodePoints * 4 + 4> bytes_{};
  std::size_t size_ = 0;
  std::size_t points_ = 0;
  bool cut_ = false;
};

template <class Events>
class Parser {
public:
  Parser(SnapshotStream& stream, Events& events) : stream_(stream), events_(events) {}

  // One value at `state`, which must expect a value. A NUL byte or the end
  // of the input gives ValueExpected here just as at the top of run().
  JsonFault value(State& state) {
    const char c = stream_.Peek();
    if (c == '{' || c == '[') return open(c, state);
    if (c == ']' && state == State::ArrayInitial) return close(c, state);
    if (c == ']' || c == '}' || c == ',' || c == ':') return unexpected_in(state);
    const JsonFault fault = scalar();
    state = after_value(state);
    return fault;
  }

  // A member from its key's opening quote through its value: the steps
  // run() would take through MemberKey and KeyValueDelimiter, with the
  // faults those states give (their own at the end of the input too).
  JsonFault member(State& state) {
    if (const JsonFault fault = string(true); fault != JsonFault::None) return fault;
    skip_space();
    if (stream_.Peek() != ':') return JsonFault::ColonExpected;
    stream_.Take();
    skip_space();
    state = State::KeyValueDelimiter;
    return value(state);
  }

  JsonFault run() {
    State state = State::Start;
    skip_space();
    while (stream_.Peek() != '\0') {
      const char c = stream_.Peek();
      JsonFault fault = JsonFault::None;
      switch (state) {
        case State::Start:
        case State::KeyValueDelimiter:
        case State::ArrayInitial:
        case State::ElementDelimiter:
          fault = value(state);
          break;
        case State::ObjectInitial:
        case State::MemberDelimiter:
          if (c == '}' && state == State::ObjectInitial) {
            fault = close(c, state);
          } else if (c == '"') {
            fault = member(state);
          } else {
            return unexpected_in(state);
          }
          break;
        case State::MemberKey:
          if (c != ':') return unexpected_in(state);
          stream_.Take();
          state = State::KeyValueDelimiter;
          break;
        case State::MemberValue:
          // After a comma the next member or element follows at once; what
          // else may come there is refused as the state's own fault.
          if (c == ',') {
            stream_.Take();
            skip_space();
            if (stream_.Peek() != '"') return unexpected_in(State::MemberDelimiter);
            fault = member(state);
          } else if (c == '}') {
            fault = close(c, state);
          } else {
            return unexpected_in(state);
          }
          break;
        case State::Element:
          if (c == ',') {
            stream_.Take();
            skip_space();
            state = State::ElementDelimiter;
            fault = value(state);
          } else if (c == ']') {
            fault = close(c, state);
          } else {
            return unexpected_in(state);
          }
          break;
        case State::Finish:
          return JsonFault::TrailingValue;
      }
      if (fault != JsonFault::None) return fault;
      skip_space();
    }
    return state == State::Finish ? JsonFault::None : unexpected_in(state);
  }

private:
  static State after_value(State state) {
    switch (state) {
      case State::Start:
        return State::Finish;
      case State::KeyValueDelimiter:
        return State::MemberValue;
      default:
        return State::Element;
    }
  }

  // The handler hears of a container before its bracket is consumed.
  JsonFault open(char bracket, State& state) {
    const bool accepted = bracket == '{' ? events_.start_object() : events_.start_array();
    if (!accepted) return JsonFault::Handler;
    stream_.Take();
    open_.push_back(after_value(state));
    state = bracket == '{' ? State::ObjectInitial : State::ArrayInitial;
    return JsonFault::None;
  }

  JsonFault close(char bracket, State& state) {
    const bool accepted = bracket == '}' ? events_.end_object() : events_.end_array();
    if (!accepted) return JsonFault::Handler;
    stream_.Take();
    state = open_.back();
    open_.pop_back();
    return JsonFault::None;
  }

  JsonFault scalar() {
    switch (stream_.Peek()) {
      case 'n':
        return literal("null") ? accepted(events_.null_value()) : JsonFault::ValueExpected;
      case 't':
        return literal("true") ? accepted(events_.boolean(true)) : JsonFault::ValueExpected;
      case 'f':
        return literal("false") ? accepted(events_.boolean(false)) : JsonFault::ValueExpected;
      case '"':
        return string(false);
      default:
        return number();
    }
  }

  static JsonFault accepted(bool ok) { return ok ? JsonFault::None : JsonFault::Handler; }

  bool literal(std::string_view word) {
    stream_.Take();
    for (const char c : word.substr(1)) {
      if (!consume(c)) return false;
    }
    return true;
  }

  JsonFault string(bool is_key) {
    stream_.Take();
    // A plain string whose closing quote lies inside the buffer (not on its
    // last byte, so consuming it leaves the buffer in place) is handed over
    // as a view of the buffer.
    {
      const std::string_view buffered = stream_.buffered();
      const std::size_t run = plain_run(buffered);
      if (run + 1 < buffered.size() && buffered[run] == '"') {
        const ValueText text{buffered.substr(0, std::min(run, kValueTextCodePoints)), run > kValueTextCodePoints};
        stream_.skip_in_line(run + 1);
        return accepted(is_key ? events_.key(text) : events_.string(text));
      }
    }
    head_.clear();
    bool lone_surrogate = false;
    for (;;) {
      // Plain bytes are taken a buffered run at a time; the byte after a run
      // goes through the checks below.
      const std::string_view buffered = stream_.buffered();
      const std::size_t run = plain_run(buffered);
      if (run > 0) {
        head_.put_ascii(buffered.substr(0, run));
        stream_.skip_in_line(run);
        continue;
      }
      const char c = stream_.Peek();
      if (c == '\\') {
        stream_.Take();
        const char e = stream_.Peek();
        if (const char decoded = unescaped(e); decoded != 0) {
          stream_.Take();
          head_.put(decoded);
        } else if (e == 'u') {
          stream_.Take();
          unsigned point = 0;
          if (!hex4(point)) return JsonFault::InvalidHexEscape;
          if (point >= 0xD800 && point <= 0xDBFF) {
            if (!consume('\\') || !consume('u')) return JsonFault::InvalidSurrogatePair;
            unsigned low = 0;
            if (!hex4(low)) return JsonFault::InvalidHexEscape;
            if (low < 0xDC00 || low > 0xDFFF) return JsonFault::InvalidSurrogatePair;
            point = (((point - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
          } else if (point >= 0xDC00 && point <= 0xDFFF) {
            // Refused once the string is complete: a fault inside it comes first.
            lone_surrogate = true;
          }
          head_.put_code_point(point);
        } else {
          return JsonFault::InvalidEscape;
        }
      } else if (c == '"') {
        stream_.Take();
        break;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return c == '\0' ? JsonFault::UnterminatedString : JsonFault::InvalidEscape;
      } else if (!utf8_sequence()) {
        return JsonFault::InvalidEncoding;
      }
    }
    if (lone_surrogate) return JsonFault::LoneSurrogate;
    return accepted(is_key ? events_.key(head_.text()) : events_.string(head_.text()));
  }

  static char unescaped(char e) {
    switch (e) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '/':
        return '/';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return 0;
    }
  }

  bool hex4(unsigned& point) {
    for (int i = 0; i < 4; ++i) {
      const char c = stream_.Peek();
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else {
        return false;
      }
      point = (point << 4) + digit;
      stream_.Take();
    }
    return true;
  }

  // One code point's bytes; a sequence is consumed to its expected length
  // before it is judged, so the fault lies on its last byte.
  bool utf8_sequence() {
    char c = take_kept();
    if (!(static_cast<unsigned char>(c) & 0x80)) return true;
    bool valid = true;
    auto tail = [&](unsigned char mask) {
      c = take_kept();
      valid &= (utf8_class(static_cast<unsigned char>(c)) & mask) != 0;
    };
    switch (utf8_class(static_cast<unsigned char>(c))) {
      case 2:
        tail(0x70);
        return valid;
      case 3:
        tail(0x70);
        tail(0x70);
        return valid;
      case 4:
        tail(0x50);
        tail(0x70);
        return valid;
      case 5:
        tail(0x10);
        tail(0x70);
        tail(0x70);
        return valid;
      case 6:
        tail(0x70);
        tail(0x70);
        tail(0x70);
        return valid;
      case 10:
        tail(0x20);
        tail(0x70);
        return valid;
      case 11:
        tail(0x60);
        tail(0x70);
        tail(0x70);
        return valid;
      default:
        return false;
    }
  }

  // Integers are followed exactly as far as 64-bit and then double
  // arithmetic would take them, because that decides where an integer or an
  // exponent becomes "out of range".
  JsonFault number() {
    // Most numbers are short non-negative integers that end inside the
    // buffer: up to nine digits never leave 32-bit arithmetic, so they are
    // taken at once, with their value, when no fraction or exponent follows.
    // A leading zero ends the number after it, as below.
    const std::string_view buffered = stream_.buffered();
    if (!buffered.empty() && is_digit(buffered[0])) {
      std::uint32_t value = static_cast<std::uint32_t>(buffered[0] - '0');
      std::size_t digits = 1;
      if (value != 0) {
        while (digits < buffered.size() && digits <= 9 && is_digit(buffered[digits])) {
          value = value * 10 + static_cast<std::uint32_t>(buffered[digits] - '0');
          ++digits;
        }
      }
      if (digits <= 9 && digits < buffered.size() && buffered[digits] != '.' && buffered[digits] != 'e' &&
          buffered[digits] != 'E') {
        const ValueText text{buffered.substr(0, digits), false};
        stream_.skip_in_line(digits);
        return accepted(events_.integer(value, text));
      }
    }
    head_.clear();
    bool fractional = false;
    const bool minus = consume_kept('-');
    unsigned i = 0;
    std::uint64_t i64 = 0;
    bool use64 = false;
    int significant = 0;
    if (stream_.Peek() == '0') {
      take_kept();
    } else if (stream_.Peek() >= '1' && stream_.Peek() <= '9') {
      i = static_cast<unsigned>(take_kept() - '0');
      const unsigned limit = minus ? 214748364u : 429496729u;
      const char last = minus ? '8' : '5';
      while (is_digit(stream_.Peek())) {
        if (i >= limit && (i != limit || stream_.Peek() > last)) {
          i64 = i;
          use64 = true;
          break;
        }
        i = i * 10 + static_cast<unsigned>(take_kept() - '0');
        ++significant;
      }
    } else {
      return JsonFault::ValueExpected;
    }

    bool use_double = false;
    double d = 0.0;
    if (use64) {
      const std::uint64_t limit = minus ? 0x0CCCCCCCCCCCCCCCull : 0x1999999999999999ull;
      const char last = minus ? '8' : '5';
      while (is_digit(stream_.Peek())) {
        if (i64 >= limit && (i64 != limit || stream_.Peek() > last)) {
          d = static_cast<double>(i64);
          use_double = true;
          break;
        }
        i64 = i64 * 10 + static_cast<unsigned>(take_kept() - '0');
        ++significant;
      }
    }
    if (use_double) {
      while (is_digit(stream_.Peek())) {
        if (d >= 1.7976931348623157e307) return JsonFault::NumberOutOfRange;
        d = d * 10 + (take_kept() - '0');
      }
    }

    std::int64_t exponent_of_fraction = 0;
    if (consume_kept('.')) {
      fractional = true;
      if (!is_digit(stream_.Peek())) return JsonFault::FractionExpected;
      if (!use_double) {
        if (!use64) i64 = i;
        while (is_digit(stream_.Peek())) {
          if (i64 > 0x1FFFFFFFFFFFFFull) break;
          i64 = i64 * 10 + static_cast<unsigned>(take_kept() - '0');
          --exponent_of_fraction;
          if (i64 != 0) ++significant;
        }
        d = static_cast<double>(i64);
        use_double = true;
      }
      while (is_digit(stream_.Peek())) {
        if (significant < 17) {
          d = d * 10.0 + (take_kept() - '0');
          --exponent_of_fraction;
          if (d > 0.0) ++significant;
        } else {
          take_kept();
        }
      }
    }

    if (consume_kept('e') || consume_kept('E')) {
      fractional = true;
      bool negative_exponent = false;
      if (consume_kept('+')) {
      } else if (consume_kept('-')) {
        negative_exponent = true;
      }
      if (!is_digit(stream_.Peek())) return JsonFault::ExponentExpected;
      std::int64_t exponent = take_kept() - '0';
      if (negative_exponent) {
        while (is_digit(stream_.Peek())) {
          exponent = exponent * 10 + (take_kept() - '0');
          if (exponent >= 214748364) {
            while (is_digit(stream_.Peek())) take_kept();
          }
        }
      } else {
        const std::int64_t largest = 308 - exponent_of_fraction;
        while (is_digit(stream_.Peek())) {
          exponent = exponent * 10 + (take_kept() - '0');
          if (exponent > largest) return JsonFault::NumberOutOfRange;
        }
      }
    }
    return accepted(events_.number(head_.text(), fractional));
  }

  bool consume(char expected) {
    if (stream_.Peek() != expected) return false;
    stream_.Take();
    return true;
  }
  bool consume_kept(char expected) {
    if (stream_.Peek() != expected) return false;
    take_kept();
    return true;
  }
  char take_kept() {
    const char c = stream_.Take();
    head_.put(c);
    return c;
  }
  void skip_space() {
    while (is_space(stream_.Peek())) stream_.Take();
  }

  SnapshotStream& stream_;
  Events& events_;
  std::vector<State> open_;  // the state to return to when each open container closes
  TextHead head_;
};

}  // namespace json_detail

// Parses one JSON value followed by optional whitespace up to the stream's
// end or first NUL byte.
template <class Events>
JsonFault parse_json(SnapshotStream& stream, Events& events) {
  return json_detail::Parser<Events>(stream, events).run();
}

}  // namespace ipu_codegen::exchange
