// The snapshot decoder: a handler that fills the records as the JSON
// parser reports values. A stack of frames says what the next value is for:
// a field of a record (object or array form), an element of a list, the
// one-key object form of a width, or a value being skipped.
#include "exchange/snapshot/snapshot_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "exchange/snapshot/snapshot_json.hpp"
#include "exchange/snapshot/snapshot_stream.hpp"

namespace ipu_codegen::exchange {

std::string SnapshotReadError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Deeper nesting is refused so that hostile input cannot grow the reader's
// stack without bound; real snapshots nest six levels.
constexpr std::uint64_t kMaxDepth = 128;

// What a value is expected to be.
enum class Slot : std::uint8_t {
  U16,
  U32,
  Width,
  Unit,  // the null value of a width written as a one-key object
  Snapshot,
  Problem,
  Transfer,
  Destination,
  ProblemList,
  TransferList,
  AddressList,
  DestinationList,
  Skip,
};

// One field of a record: its key, what its value is, and where a value is
// stored given the record's target (see `Frame::target`).
struct FieldSpec {
  std::string_view name;
  Slot slot;
  void* (*address)(void* target);
};

struct RecordLayout {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

template <class Record>
Record& as(void* target) {
  return *static_cast<Record*>(target);
}
// A transfer being read is the last one of its phase; its lists are appended
// through the phase's transfers, which are its target.
ExchangeScheduleTransfers::Record& last_transfer(void* target) {
  return as<ExchangeScheduleTransfers>(target).last_record();
}

// The schema: every record's fields in declared order, which is also the
// order of the array form. Key lookup, the stored field, missing-field and
// length messages all come from these tables.
constexpr std::array<FieldSpec, 3> kSnapshotFields{{
    {"schema_version", Slot::U32, [](void* t) -> void* { return &as<ExchangeScheduleSnapshot>(t).schema_version; }},
    {"tile_count", Slot::U16, [](void* t) -> void* { return &as<ExchangeScheduleSnapshot>(t).tile_count; }},
    {"phases", Slot::ProblemList, [](void* t) -> void* { return &as<ExchangeScheduleSnapshot>(t).phases; }},
}};
constexpr std::array<FieldSpec, 2> kProblemFields{{
    {"phase", Slot::U32, [](void* t) -> void* { return &as<ExchangeScheduleProblem>(t).phase; }},
    {"transfers", Slot::TransferList, [](void* t) -> void* { return &as<ExchangeScheduleProblem>(t).transfers; }},
}};
constexpr std::array<FieldSpec, 5> kTransferFields{{
    {"source", Slot::U16, [](void* t) -> void* { return &last_transfer(t).source; }},
    {"source_addresses", Slot::AddressList, [](void* t) { return t; }},
    {"destinations", Slot::DestinationList, [](void* t) { return t; }},
    {"words", Slot::U32, [](void* t) -> void* { return &last_transfer(t).words; }},
    {"width", Slot::Width, [](void* t) -> void* { return &last_transfer(t).width; }},
}};
constexpr std::array<FieldSpec, 2> kDestinationFields{{
    {"tile", Slot::U16, [](void* t) -> void* { return &as<ExchangeScheduleDestination>(t).tile; }},
    {"address", Slot::U32, [](void* t) -> void* { return &as<ExchangeScheduleDestination>(t).address; }},
}};

bool is_record(Slot slot) {
  return slot == Slot::Snapshot || slot == Slot::Problem || slot == Slot::Transfer || slot == Slot::Destination;
}

bool is_list(Slot slot) {
  return slot == Slot::ProblemList || slot == Slot::TransferList || slot == Slot::AddressList ||
         slot == Slot::DestinationList;
}

constexpr RecordLayout record_layout(Slot record) {
  switch (record) {
    case Slot::Snapshot:
      return {"ExchangeScheduleSnapshot", kSnapshotFields};
    case Slot::Problem:
      return {"ExchangeScheduleProblem", kProblemFields};
    case Slot::Transfer:
      return {"ExchangeScheduleTransfer", kTransferFields};
    default:
      return {"ExchangeScheduleDestination", kDestinationFields};
  }
}
// A frame marks the fields given in eight bits.
static_assert(kSnapshotFields.size() <= 8 && kProblemFields.size() <= 8 && kTransferFields.size() <= 8 &&
              kDestinationFields.size() <= 8);

// The lookups below run once per key and value of a snapshot. Each is
// instantiated per record from its table, so that the names and the
// address functions are constants: a name compares as a few loads and an
// address is computed in place, inlined into the parser's value handlers.

// The position of the field named `key` in `Fields`, -1 for an unknown key.
template <const auto& Fields>
[[gnu::always_inline]] inline int field_index_in(std::string_view key) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    int found = -1;
    (void)((key.size() == Fields[I].name.size() &&
            std::memcmp(key.data(), Fields[I].name.data(), Fields[I].name.size()) == 0 &&
            (found = static_cast<int>(I), true)) ||
           ...);
    return found;
  }(std::make_index_sequence<Fields.size()>{});
}

// Where field `index` of `Fields` is stored for `target`.
template <const auto& Fields>
[[gnu::always_inline]] inline void* field_address_in(void* target, std::size_t index) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    void* address = nullptr;
    (void)((index == I && (address = Fields[I].address(target), true)) || ...);
    return address;
  }(std::make_index_sequence<Fields.size()>{});
}

// Calls `f` with the field table of `record` as its template argument.
template <class F>
[[gnu::always_inline]] inline decltype(auto) with_fields(Slot record, F&& f) {
  switch (record) {
    case Slot::Snapshot:
      return f.template operator()<kSnapshotFields>();
    case Slot::Problem:
      return f.template operator()<kProblemFields>();
    case Slot::Transfer:
      return f.template operator()<kTransferFields>();
    default:
      return f.template operator()<kDestinationFields>();
  }
}

[[gnu::always_inline]] inline int field_index(Slot record, std::string_view key) {
  return with_fields(record, [&]<const auto& Fields>() { return field_index_in<Fields>(key); });
}

[[gnu::always_inline]] inline void* field_address(Slot record, void* target, std::size_t index) {
  return with_fields(record, [&]<const auto& Fields>() { return field_address_in<Fields>(target, index); });
}

Slot list_element(Slot list) {
  switch (list) {
    case Slot::ProblemList:
      return Slot::Problem;
    case Slot::TransferList:
      return Slot::Transfer;
    case Slot::AddressList:
      return Slot::U32;
    default:
      return Slot::Destination;
  }
}

std::string expected_text(Slot slot) {
  switch (slot) {
    case Slot::U16:
      return "u16";
    case Slot::U32:
      return "u32";
    case Slot::Width:
      return "enum ExchangeItemWidth";
    case Slot::Unit:
      return "null";
    default:
      if (is_list(slot)) return "a sequence";
      return fmt::format("struct {}", record_layout(slot).name);
  }
}

// Text shown between quotes or backticks in a message: control characters,
// quotes and backslashes are escaped so the message stays one clean line, and
// a value cut by the parser ends in an ellipsis after its head.
std::string quoted(ValueText value) {
  const std::string_view text = value.head();
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  if (value.cut) out += "\u2026";
  return out;
}

// Appends a default record to a list and gives the record's target: its
// address, or for a transfer the phase's transfers it was appended to.
void* append_record(Slot list, void* target) {
  switch (list) {
    case Slot::ProblemList:
      return &static_cast<std::vector<ExchangeScheduleProblem>*>(target)->emplace_back();
    case Slot::TransferList:
      static_cast<ExchangeScheduleTransfers*>(target)->open_transfer();
      return target;
    default:
      return &static_cast<ExchangeScheduleTransfers*>(target)->append_destination();
  }
}

enum class FrameKind : std::uint8_t { Record, List, Width, Skip };

struct Frame {
  FrameKind kind = FrameKind::Skip;
  Slot slot = Slot::Skip;   // the record or list slot
  bool array_form = false;  // a record written as an array
  std::uint8_t seen = 0;    // object form: fields already given, one bit each
  int field = -1;           // object form: field of the pending value, -1 for an unknown key
  std::uint64_t count = 0;  // array form: elements so far; width: keys so far; skip: open levels
  void* target = nullptr;   // the record, list or width being filled (a phase's transfers for their records and lists)
  std::uint64_t serial = 0;  // record: tells its unknown keys from those of other records
};

// An unknown key of a record still open, kept for the hint at a missing field.
struct UnknownKey {
  std::uint64_t serial = 0;
  std::string name;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

// A record keeps this many unknown keys for the hint; the rest are skipped unseen.
constexpr std::size_t kKeptUnknownKeys = 4;

// Edit distance between two short names (both at most 64 code points).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Where the value that starts now goes.
struct Target {
  Slot slot;
  void* address;       // the field, or the list to append to when `list` is set
  bool list = false;
};

class Decoder {
public:
  Decoder(SnapshotStream& stream, SnapshotLocations* locations) : stream_(stream), locations_(locations) {}

  ExchangeScheduleSnapshot& snapshot() { return snapshot_; }
  const SnapshotReadError& error() const { return error_; }

  bool null_value() {
    const Target t = begin_value();
    if (t.slot == Slot::Skip) return true;
    if (t.slot == Slot::Unit) return true;
    return invalid_type("null", t.slot);
  }

  bool boolean(bool b) {
    const Target t = begin_value();
    if (t.slot == Slot::Skip) return true;
    return invalid_type(b ? "boolean `true`" : "boolean `false`", t.slot);
  }

  // Numbers arrive as their text, so every integer is checked exactly. An
  // integer cut after its head has more digits than any field can hold.
  bool number(ValueText text, bool fractional) {
    const Target t = begin_value();
    if (t.slot == Slot::Skip) return true;
    if (t.slot != Slot::U16 && t.slot != Slot::U32) {
      return invalid_type(fmt::format("{} `{}`", fractional ? "floating point" : "integer", quoted(text)), t.slot);
    }
    if (fractional) return invalid_type(fmt::format("floating point `{}`", quoted(text)), t.slot);
    const std::uint64_t maximum = t.slot == Slot::U16 ? 0xFFFF : 0xFFFF'FFFF;
    const bool negative = text.head().front() == '-';
    std::uint64_t value = 0;
    for (const char c : text.head().substr(negative ? 1 : 0)) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > maximum) break;
    }
    if (text.cut || value > maximum || (negative && value != 0)) return out_of_range(text, t.slot);
    store(t, static_cast<std::uint32_t>(value));
    return true;
  }

  // A plain integer the parser has already converted.
  bool integer(std::uint32_t value, ValueText text) {
    const Target t = begin_value();
    if (t.slot == Slot::Skip) return true;
    if (t.slot != Slot::U16 && t.slot != Slot::U32)
      return invalid_type(fmt::format("integer `{}`", quoted(text)), t.slot);
    if (t.slot == Slot::U16 && value > 0xFFFF) return out_of_range(text, t.slot);
    store(t, value);
    return true;
  }

  bool string(ValueText text) {
    const Target t = begin_value();
    if (t.slot == Slot::Skip) return true;
    if (t.slot == Slot::Width) return set_width(text, static_cast<ExchangeItemWidth*>(t.address));
    return invalid_type(fmt::format("string \"{}\"", quoted(text)), t.slot);
  }

  bool key(ValueText text) {
    Frame& frame = stack_.back();
    if (frame.kind == FrameKind::Skip) return true;
    if (frame.kind == FrameKind::Width) {
      if (++frame.count > 1)
        return fail("invalid value: map with more than one key, expected enum ExchangeItemWidth");
      return set_width(text, static_cast<ExchangeItemWidth*>(frame.target));
    }
    // Only an object-form record reaches here: lists are arrays.
    frame.field = -1;
    // A cut key is longer than every field name.
    if (text.cut) return true;
    const int i = field_index(frame.slot, text.head());
    if (i < 0) {
      // Kept only for the hint, which goes to a caller that asked for places.
      if (locations_ != nullptr) keep_unknown_key(frame.serial, text.head());
      return true;
    }
    if (frame.seen & (1u << i)) return fail(fmt::format("duplicate field `{}`", text.head()));
    frame.seen |= static_cast<std::uint8_t>(1u << i);
    frame.field = i;
    return true;
  }

  bool start_object() {
    if (++depth_ > kMaxDepth) return fail_ahead("recursion limit exceeded");
    const Target t = begin_value();
    if (t.slot == Slot::Skip) return open_skip();
    if (is_record(t.slot)) {
      if (t.list && locations_ != nullptr && t.slot != Slot::Destination) note_record_start(stack_.back().slot);
      stack_.push_back({.kind = FrameKind::Record,
                        .slot = t.slot,
                        .target = t.list ? append_record(stack_.back().slot, t.address) : t.address,
                        .serial = ++records_});
      return true;
    }
    if (t.slot == Slot::Width) {
      stack_.push_back({.kind = FrameKind::Width, .slot = t.slot, .target = t.address});
      return true;
    }
    return invalid_type_ahead("map", t.slot);
  }

  bool start_array() {
    if (++depth_ > kMaxDepth) return fail_ahead("recursion limit exceeded");
    const Target t = begin_value();
    if (t.slot == Slot::Skip) return open_skip();
    if (is_record(t.slot)) {
      if (t.list && locations_ != nullptr && t.slot != Slot::Destination) note_record_start(stack_.back().slot);
      stack_.push_back({.kind = FrameKind::Record,
                        .slot = t.slot,
                        .array_form = true,
                        .target = t.list ? append_record(stack_.back().slot, t.address) : t.address,
                        .serial = ++records_});
      return true;
    }
    if (is_list(t.slot)) {
      stack_.push_back({.kind = FrameKind::List, .slot = t.slot, .target = t.address});
      return true;
    }
    return invalid_type_ahead("sequence", t.slot);
  }

  bool end_object() {
    --depth_;
    Frame& frame = stack_.back();
    if (frame.kind == FrameKind::Skip) return close_skip();
    if (frame.kind == FrameKind::Width) {
      if (frame.count == 0) return fail_ahead("invalid value: empty map, expected enum ExchangeItemWidth");
      stack_.pop_back();
      return true;
    }
    const RecordLayout layout = record_layout(frame.slot);
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      if (!(frame.seen & (1u << i))) return missing_field(frame.serial, layout.fields[i].name);
    }
    if (!unknown_keys_.empty()) [[unlikely]]
      drop_unknown_keys(frame.serial);
    stack_.pop_back();
    return true;
  }

  bool end_array() {
    --depth_;
    Frame& frame = stack_.back();
    if (frame.kind == FrameKind::Skip) return close_skip();
    if (frame.kind == FrameKind::Record) {
      const RecordLayout layout = record_layout(frame.slot);
      if (frame.count != layout.fields.size())
        return fail_ahead(fmt::format("invalid length {}, expected struct {} with {} elements", frame.count,
                                      layout.name, layout.fields.size()));
    }
    // A phase's arrays keep no growth slack once its last transfer is read.
    if (frame.kind == FrameKind::List && frame.slot == Slot::TransferList) end_transfers(frame.target);
    stack_.pop_back();
    return true;
  }

private:
  // The helpers below stay out of line: the parser inlines the handlers
  // above, and when end_object and end_array grew past what it inlines,
  // reading a 64k-transfer snapshot took 6 % more instructions.

  // A record of a list starts at the bracket about to be consumed.
  [[gnu::noinline]] void note_record_start(Slot list) {
    const SnapshotLocations::LineColumn at{stream_.line(), stream_.column() + 1};
    if (list == Slot::TransferList) {
      locations_->start_transfer(at);
    } else if (list == Slot::ProblemList) {
      locations_->start_phase(at);
    }
  }

  // Once per phase.
  [[gnu::noinline]] void end_transfers(void* transfers) {
    static_cast<ExchangeScheduleTransfers*>(transfers)->shrink_to_fit();
    if (locations_ != nullptr) locations_->phases.back().steps.shrink_to_fit();
  }

  [[gnu::noinline, gnu::cold]] bool missing_field(std::uint64_t serial, std::string_view field) {
    if (locations_ != nullptr) hint_at_missing(serial, field);
    return fail_ahead(fmt::format("missing field `{}`", field), true);
  }

  [[gnu::noinline, gnu::cold]] void drop_unknown_keys(std::uint64_t serial) {
    while (!unknown_keys_.empty() && unknown_keys_.back().serial == serial) unknown_keys_.pop_back();
  }

  [[gnu::noinline, gnu::cold]] void keep_unknown_key(std::uint64_t serial, std::string_view name) {
    std::size_t kept = 0;
    for (auto it = unknown_keys_.rbegin(); it != unknown_keys_.rend() && it->serial == serial; ++it) ++kept;
    if (kept < kKeptUnknownKeys)
      unknown_keys_.push_back({serial, std::string(name), stream_.line(), stream_.column()});
  }

  // The unknown key of the record nearest to the missing field's name, when
  // one is near enough to be a misspelling of it.
  [[gnu::noinline, gnu::cold]] void hint_at_missing(std::uint64_t serial, std::string_view field) {
    const UnknownKey* nearest = nullptr;
    std::size_t best = 0;
    for (const UnknownKey& key : unknown_keys_) {
      if (key.serial != serial) continue;
      const std::size_t distance = edit_distance(key.name, field);
      if (nearest == nullptr || distance < best) {
        nearest = &key;
        best = distance;
      }
    }
    if (nearest == nullptr || best > std::max<std::size_t>(2, field.size() / 3)) return;
    hint_ = fmt::format("unknown key `{}` at line {} column {}; did you mean `{}`?", nearest->name, nearest->line,
                        nearest->column, field);
  }

  Target begin_value() {
    if (stack_.empty()) return {Slot::Snapshot, &snapshot_};
    Frame& frame = stack_.back();
    switch (frame.kind) {
      case FrameKind::Skip:
        return {Slot::Skip, nullptr};
      case FrameKind::Width:
        // The reader only delivers a value here after a key.
        return {Slot::Unit, nullptr};
      case FrameKind::List:
        return {list_element(frame.slot), frame.target, true};
      case FrameKind::Record:
        break;
    }
    const RecordLayout layout = record_layout(frame.slot);
    std::size_t index = 0;
    if (frame.array_form) {
      index = frame.count++;
      // Extra elements are counted and skipped; the length is reported at the end.
      if (index >= layout.fields.size()) return {Slot::Skip, nullptr};
    } else {
      if (frame.field < 0) return {Slot::Skip, nullptr};
      index = static_cast<std::size_t>(frame.field);
    }
    return {layout.fields[index].slot, field_address(frame.slot, frame.target, index)};
  }

  void store(const Target& t, std::uint32_t value) {
    if (t.list) {
      static_cast<ExchangeScheduleTransfers*>(t.address)->append_source_address(value);
    } else if (t.slot == Slot::U16) {
      *static_cast<std::uint16_t*>(t.address) = static_cast<std::uint16_t>(value);
    } else {
      *static_cast<std::uint32_t*>(t.address) = value;
    }
  }

  bool out_of_range(ValueText text, Slot slot) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", quoted(text), expected_text(slot)));
  }

  bool set_width(ValueText name, ExchangeItemWidth* width) {
    if (!name.cut && name.head() == "Word32") {
      *width = ExchangeItemWidth::Word32;
    } else if (!name.cut && name.head() == "Paired64") {
      *width = ExchangeItemWidth::Paired64;
    } else {
      return fail(fmt::format("unknown variant `{}`, expected `Word32` or `Paired64`", quoted(name)));
    }
    return true;
  }

  bool open_skip() {
    if (!stack_.empty() && stack_.back().kind == FrameKind::Skip) {
      ++stack_.back().count;
    } else {
      stack_.push_back({.kind = FrameKind::Skip, .count = 1});
    }
    return true;
  }

  bool close_skip() {
    if (--stack_.back().count == 0) stack_.pop_back();
    return true;
  }

  bool invalid_type(std::string_view unexpected, Slot slot) {
    return fail(fmt::format("invalid type: {}, expected {}", unexpected, expected_text(slot)));
  }
  bool invalid_type_ahead(std::string_view unexpected, Slot slot) {
    return fail_ahead(fmt::format("invalid type: {}, expected {}", unexpected, expected_text(slot)));
  }

  // A fault in the token just consumed.
  bool fail(std::string message) {
    error_ = {std::move(message), stream_.line(), stream_.column()};
    return false;
  }
  // A fault at the next byte: brackets are reported before they are consumed.
  bool fail_ahead(std::string message, bool with_hint = false) {
    error_ = {std::move(message), stream_.line(), stream_.column() + 1};
    if (with_hint && locations_ != nullptr) locations_->hint = std::move(hint_);
    return false;
  }

  SnapshotStream& stream_;
  SnapshotLocations* locations_;
  ExchangeScheduleSnapshot snapshot_;
  std::vector<Frame> stack_;
  std::vector<UnknownKey> unknown_keys_;
  std::uint64_t records_ = 0;
  std::string hint_;
  std::uint64_t depth_ = 0;
  SnapshotReadError error_;
};

std::string system_message(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The message for a fault found by the JSON grammar itself.
std::string syntax_message(JsonFault fault, const SnapshotStream& stream) {
  // The parser sees a NUL byte as the end of its input; only a real end is an EOF.
  const bool eof = stream.at_end();
  const bool control = !eof && static_cast<unsigned char>(stream.Peek()) < 0x20;
  switch (fault) {
    case JsonFault::ValueExpected:
      return eof ? "EOF while parsing a value" : "expected value";
    case JsonFault::TrailingValue:
      return "trailing characters";
    case JsonFault::KeyExpected:
      return eof ? "EOF while parsing an object" : "key must be a string";
    case JsonFault::ColonExpected:
      return eof ? "EOF while parsing an object" : "expected `:`";
    case JsonFault::ObjectCommaExpected:
      return eof ? "EOF while parsing an object" : "expected `,` or `}`";
    case JsonFault::ArrayCommaExpected:
      return eof ? "EOF while parsing a list" : "expected `,` or `]`";
    case JsonFault::InvalidHexEscape:
      return eof ? "EOF while parsing a string" : "invalid escape";
    case JsonFault::InvalidSurrogatePair:
      return eof ? "EOF while parsing a string" : "lone surrogate in hex escape";
    case JsonFault::InvalidEscape:
    case JsonFault::UnterminatedString:
      if (eof) return "EOF while parsing a string";
      if (fault == JsonFault::UnterminatedString || control)
        return "control character (\\u0000-\\u001F) found while parsing a string";
      return "invalid escape";
    case JsonFault::InvalidEncoding:
      return "invalid UTF-8 byte sequence";
    case JsonFault::LoneSurrogate:
      return "lone surrogate in hex escape";
    case JsonFault::NumberOutOfRange:
      return "number out of range";
    case JsonFault::FractionExpected:
    case JsonFault::ExponentExpected:
      return eof ? "EOF while parsing a value" : "invalid number";
    default:
      return "syntax error";
  }
}

SnapshotReadResult decode(SnapshotStream& stream, SnapshotLocations* locations) {
  if (locations != nullptr) *locations = {};
  Decoder decoder(stream, locations);
  const JsonFault fault = parse_json(stream, decoder);
  const std::uint64_t next_column = stream.column() + 1;
  // A failed read looks like an early end to the parser; report the real cause.
  if (stream.read_error() != 0)
    return std::unexpected(SnapshotReadError{system_message(stream.read_error()), stream.line(), next_column});
  if (fault == JsonFault::Handler) return std::unexpected(decoder.error());
  if (fault != JsonFault::None) {
    // An invalid byte sequence and a decoded lone surrogate have just been
    // consumed; other faults lie at the next byte.
    const bool on_last = fault == JsonFault::InvalidEncoding || fault == JsonFault::LoneSurrogate;
    return std::unexpected(
        SnapshotReadError{syntax_message(fault, stream), stream.line(), on_last ? stream.column() : next_column});
  }
  // A NUL byte after the value ends the parser's input early.
  if (!stream.at_end()) return std::unexpected(SnapshotReadError{"trailing characters", stream.line(), next_column});
  return std::move(decoder.snapshot());
}

}  // namespace

SnapshotReadResult read_snapshot(std::FILE* file, SnapshotLocations* locations) {
  SnapshotStream stream(file);
  return decode(stream, locations);
}

SnapshotReadResult read_snapshot(std::string_view text, SnapshotLocations* locations) {
  SnapshotStream stream(text);
  return decode(stream, locations);
}

std::optional<SnapshotLocations::LineColumn> SnapshotLocations::phase(std::size_t position) const {
  if (position >= phases.size()) return std::nullopt;
  return phases[position].start;
}

std::optional<SnapshotLocations::LineColumn> SnapshotLocations::transfer(std::size_t position,
                                                                        std::size_t transfer) const {
  if (position >= phases.size() || transfer >= phases[position].transfers) return std::nullopt;
  const std::vector<std::uint8_t>& steps = phases[position].steps;
  std::size_t at = 0;
  const auto take = [&] {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t byte = steps[at++];
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) return value;
    }
  };
  LineColumn place = phases[position].start;
  for (std::size_t i = 0; i <= transfer; ++i) {
    const std::uint64_t lines = take();
    const std::uint64_t column = take();
    place = lines == 0 ? LineColumn{place.line, place.column + column} : LineColumn{place.line + lines, column};
  }
  return place;
}

}  // namespace ipu_codegen::exchange
