// Order files are small (one position per transfer), so they are read whole,
// through the bounded reader: a FIFO, a device, a directory or a file past
// the size limit is refused before a byte is read, and nesting is bounded
// before RapidJSON's document is built. Every fault names what it found and
// where.
#include "bin/order_file.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <rapidjson/document.h>

#include "input/json_file.hpp"
#include "lib/support/siphash.hpp"

namespace corvane {

namespace {

using ipu_codegen::exchange::ExchangeItemWidth;
using ipu_codegen::exchange::GivenOrder;

// Builds the view from the stored length rather than by scanning for a terminator; it points into
// the document's storage and is valid only while the document lives.
std::string_view name_of(const rapidjson::Value& key) { return {key.GetString(), key.GetStringLength()}; }

// RapidJSON keeps every member of a repeated key, and FindMember would take
// the first; a repeated key is refused wherever it is, named by its path
// (empty for the top level). Only containers are visited, so the positions
// of a long order cost no path.
std::optional<std::string> repeated_key(const rapidjson::Value& value, const std::string& where) {
  // Only arrays and objects can hold keys, so scalars, such as the many numbers of an order array,
  // are passed over with no recursion and no path built.
  const auto container = [](const rapidjson::Value& v) { return v.IsArray() || v.IsObject(); };
  if (value.IsArray()) {
    // The index counts every element, containers or not, so a path such as `[2]` names the
    // element's true position in its array.
    std::size_t index = 0;
    for (const auto& element : value.GetArray()) {
      if (container(element))
        if (auto found = repeated_key(element, fmt::format("{}[{}]", where, index))) return found;
      ++index;
    }
    return std::nullopt;
  }
  if (!value.IsObject()) return std::nullopt;
  // The names are views into the document, so sorting them copies no text; sorting puts equal keys
  // side by side. For example, keys phase, order, phase sort to order, phase, phase, and
  // adjacent_find stops at the first phase.
  std::vector<std::string_view> names;
  names.reserve(value.MemberCount());
  for (const auto& member : value.GetObject()) names.push_back(name_of(member.name));
  std::sort(names.begin(), names.end());
  if (const auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end())
    return fmt::format("the key `{}` appears twice {}", *twice, where.empty() ? "at the top level" : "in " + where);
  // Siblings are compared before any child is visited, so a repeat in this object is reported
  // ahead of one nested deeper.
  for (const auto& member : value.GetObject()) {
    if (!container(member.value)) continue;
    const std::string_view name = name_of(member.name);
    // Paths grow from the top down: a repeated key inside the first entry of `phases` is reported
    // as being in `phases[0]`.
    if (auto found = repeated_key(member.value, where.empty() ? std::string(name) : fmt::format("{}.{}", where, name)))
      return found;
  }
  return std::nullopt;
}

std::expected<std::optional<std::vector<ExchangeItemWidth>>, std::string> parse_widths(const rapidjson::Value& entry,
                                                                                       std::uint32_t id) {
  // An absent key gives nullopt, while an empty array gives an empty vector, so a present but
  // empty widths list stays distinct from no list.
  const auto widths = entry.FindMember("widths");
  if (widths == entry.MemberEnd()) return std::nullopt;
  if (!widths->value.IsArray()) return std::unexpected(fmt::format("phase {} widths is not an array", id));
  std::vector<ExchangeItemWidth> out;
  out.reserve(widths->value.Size());
  for (const auto& width : widths->value.GetArray()) {
    // A non-string entry becomes an empty view, which matches neither name and falls to the error,
    // so one message covers both a wrong type and an unknown name.
    const std::string_view name = width.IsString() ? name_of(width) : std::string_view();
    if (name == "Word32")
      out.push_back(ExchangeItemWidth::Word32);
    else if (name == "Paired64")
      out.push_back(ExchangeItemWidth::Paired64);
    else
      return std::unexpected(fmt::format("phase {} widths holds a value other than \"Word32\" or \"Paired64\"", id));
  }
  return out;
}

// Reads one entry of `phases` into `file`; `index` names the entry in messages until its phase id
// is known.
std::expected<void, std::string> parse_phase(const rapidjson::Value& entry, std::size_t index, OrderFile& file) {
  if (!entry.IsObject()) return std::unexpected(fmt::format("phases[{}] is not an object", index));
  const auto phase = entry.FindMember("phase");
  // IsUint holds only for non-negative integers that fit 32 bits, so negative, fractional or
  // larger ids are refused here.
  if (phase == entry.MemberEnd() || !phase->value.IsUint())
    return std::unexpected(fmt::format("phases[{}] has no phase id (a number below 2^32)", index));
  const std::uint32_t id = phase->value.GetUint();
  const auto order = entry.FindMember("order");
  if (order == entry.MemberEnd() || !order->value.IsArray())
    return std::unexpected(fmt::format("phase {} has no order array", id));
  GivenOrder given;
  given.order.reserve(order->value.Size());
  for (const auto& position : order->value.GetArray()) {
    // Each position only has to be an unsigned 32-bit integer here; whether it fits the phase's
    // transfers is left to the check against the snapshot.
    if (!position.IsUint()) return std::unexpected(fmt::format("phase {} order holds a value that is not a position", id));
    given.order.push_back(position.GetUint());
  }
  auto widths = parse_widths(entry, id);
  if (!widths) return std::unexpected(std::move(widths.error()));
  given.widths = std::move(*widths);
  // The count is optional and kept only when present, so only phases that carry one have their
  // transfer count compared with the snapshot.
  std::optional<std::uint64_t> transfers;
  if (const auto count = entry.FindMember("transfers"); count != entry.MemberEnd()) {
    if (!count->value.IsUint64())
      return std::unexpected(fmt::format("phase {} transfers is not a count (a number below 2^64)", id));
    transfers = count->value.GetUint64();
  }
  // Unknown keys are looked for after the known ones are read, so a bad value of a known key is
  // reported first.
  for (const auto& member : entry.GetObject()) {
    const std::string_view key = name_of(member.name);
    if (key != "phase" && key != "order" && key != "widths" && key != "transfers")
      return std::unexpected(fmt::format("phase {} has an unknown key `{}`", id, key));
  }
  // emplace keeps the first entry for an id and returns false for a second, so a repeated phase is
  // refused rather than overwritten; its count is stored only after this succeeds.
  if (!file.phases.emplace(id, std::move(given)).second)
    return std::unexpected(fmt::format("phase {} is listed twice", id));
  if (transfers) file.transfer_counts.emplace(id, *transfers);
  return {};
}

std::expected<std::optional<std::uint64_t>, std::string> parse_digest(const rapidjson::Value& document) {
  const auto digest = document.FindMember("snapshotDigest");
  if (digest == document.MemberEnd()) return std::nullopt;
  const std::string_view text = digest->value.IsString() ? name_of(digest->value) : std::string_view();
  // Uppercase digits are refused, which matches the zero-padded lowercase form the file is written
  // in.
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (text.size() != 16 || !std::all_of(text.begin(), text.end(), hex))
    return std::unexpected("snapshotDigest is not 16 lowercase hexadecimal digits");
  std::uint64_t value = 0;
  // Each digit shifts the value four bits left: "000000000000001f" gives 1, then 1·16+15 = 31.
  // Sixteen digits fill exactly 64 bits, so nothing overflows.
  for (const char c : text) value = value << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return value;
}

}  // namespace

std::expected<OrderFile, std::string> parse_order_file(std::string_view text) {
  // RapidJSON reads a NUL byte as the end of the text, which would hide
  // whatever follows it; no JSON text holds one.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("a NUL byte" + text_position(text, nul));
  rapidjson::Document document;
  if (auto parsed = parse_bounded_json(text, document); !parsed) return std::unexpected(std::move(parsed.error()));
  if (!document.IsObject()) return std::unexpected("the file is not a JSON object");
  // The scan runs before any FindMember, so no repeated key is quietly resolved to its first
  // occurrence.
  if (auto repeated = repeated_key(document, "")) return std::unexpected(std::move(*repeated));
  for (const auto& member : document.GetObject()) {
    const std::string_view key = name_of(member.name);
    if (key != "firstIterationOnly" && key != "snapshotDigest" && key != "phases")
      return std::unexpected(fmt::format("the file has an unknown key `{}`", key));
  }
  OrderFile file;
  // The digest covers the raw bytes, not the parsed document, so a change of whitespace or key
  // order gives another digest.
  file.content_digest =
      ipu_exchange::siphash13(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const auto flag = document.FindMember("firstIterationOnly");
  // firstIterationOnly is required, while snapshotDigest may be left out.
  if (flag == document.MemberEnd() || !flag->value.IsBool())
    return std::unexpected("firstIterationOnly (true or false) is missing");
  file.first_iteration_only = flag->value.GetBool();
  auto digest = parse_digest(document);
  if (!digest) return std::unexpected(std::move(digest.error()));
  file.snapshot_digest = *digest;
  const auto phases = document.FindMember("phases");
  if (phases == document.MemberEnd() || !phases->value.IsArray()) return std::unexpected("phases (an array) is missing");
  std::size_t index = 0;
  // The first entry that fails stops the parse; index++ gives each entry its array position for
  // the message.
  for (const auto& entry : phases->value.GetArray())
    if (auto parsed = parse_phase(entry, index++, file); !parsed) return std::unexpected(std::move(parsed.error()));
  return file;
}

CommandResult<OrderFile> read_order_file(const std::string& path) {
  auto text = read_bounded_file(path, kMaxOrderFileBytes);
  if (!text) {
    // A missing or unreadable file keeps the form it always had.
    const std::string opening = fmt::format("open {}: ", path);
    // A failure to open keeps its cause but is renamed as opening the order file; any other read
    // failure is named as reading it.
    if (text.error().starts_with(opening))
      return std::unexpected(CommandError::caused_by(fmt::format("open order file {}", path),
                                                     text.error().substr(opening.size())));
    return std::unexpected(CommandError::caused_by(fmt::format("read order file {}", path), std::move(text.error())));
  }
  auto parsed = parse_order_file(*text);
  if (!parsed) return std::unexpected(CommandError(fmt::format("order file {}: {}", path, parsed.error())));
  return std::move(*parsed);
}

std::string order_file_text(std::uint32_t phase, bool first_iteration_only, const GivenOrder& given,
                            const OrderOrigin& origin) {
  // A one-phase file in compact JSON, with keys the parser accepts; `{:016x}` pads the digest to
  // 16 lowercase digits as parse_digest requires, and an empty order is written as `[]`.
  std::string text = fmt::format(
      "{{\"firstIterationOnly\":{},\"snapshotDigest\":\"{:016x}\",\"phases\":[{{\"phase\":{},\"transfers\":{},"
      "\"order\":[{}]",
      first_iteration_only, origin.snapshot_digest, phase, origin.transfers, fmt::join(given.order, ","));
  // Widths are written only when present, so reading the file back gives nullopt again rather than
  // an empty list.
  if (given.widths) {
    text += ",\"widths\":[";
    for (std::size_t i = 0; i < given.widths->size(); ++i)
      text += fmt::format("{}\"{}\"", i == 0 ? "" : ",",
                          (*given.widths)[i] == ExchangeItemWidth::Paired64 ? "Paired64" : "Word32");
    text += "]";
  }
  // Closes the phase object, the phases array and the document, ending the text with a newline.
  text += "}]}\n";
  return text;
}

}  // namespace corvane
