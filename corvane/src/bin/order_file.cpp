// Order files are small (one position per transfer), so they are read whole
// and parsed with RapidJSON; every fault names what it found and where.
#include "bin/order_file.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace corvane {

namespace {

using ipu_codegen::exchange::ExchangeItemWidth;
using ipu_codegen::exchange::GivenOrder;

std::expected<GivenOrder, std::string> parse_phase(const rapidjson::Value& entry, std::size_t index,
                                                   std::uint32_t& id) {
  if (!entry.IsObject()) return std::unexpected(fmt::format("phases[{}] is not an object", index));
  const auto phase = entry.FindMember("phase");
  if (phase == entry.MemberEnd() || !phase->value.IsUint())
    return std::unexpected(fmt::format("phases[{}] has no phase id (a number below 2^32)", index));
  id = phase->value.GetUint();
  const auto order = entry.FindMember("order");
  if (order == entry.MemberEnd() || !order->value.IsArray())
    return std::unexpected(fmt::format("phase {} has no order array", id));
  GivenOrder given;
  given.order.reserve(order->value.Size());
  for (const auto& position : order->value.GetArray()) {
    if (!position.IsUint()) return std::unexpected(fmt::format("phase {} order holds a value that is not a position", id));
    given.order.push_back(position.GetUint());
  }
  const auto widths = entry.FindMember("widths");
  if (widths != entry.MemberEnd()) {
    if (!widths->value.IsArray()) return std::unexpected(fmt::format("phase {} widths is not an array", id));
    given.widths.emplace();
    for (const auto& width : widths->value.GetArray()) {
      const std::string_view name = width.IsString() ? std::string_view(width.GetString(), width.GetStringLength())
                                                     : std::string_view();
      if (name == "Word32")
        given.widths->push_back(ExchangeItemWidth::Word32);
      else if (name == "Paired64")
        given.widths->push_back(ExchangeItemWidth::Paired64);
      else
        return std::unexpected(fmt::format("phase {} widths holds a value other than \"Word32\" or \"Paired64\"", id));
    }
  }
  for (const auto& member : entry.GetObject()) {
    const std::string_view key(member.name.GetString(), member.name.GetStringLength());
    if (key != "phase" && key != "order" && key != "widths")
      return std::unexpected(fmt::format("phase {} has an unknown key `{}`", id, key));
  }
  return given;
}

}  // namespace

std::expected<OrderFile, std::string> parse_order_file(std::string_view text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (document.HasParseError())
    return std::unexpected(fmt::format("{} at byte {}", rapidjson::GetParseError_En(document.GetParseError()),
                                       document.GetErrorOffset()));
  if (!document.IsObject()) return std::unexpected("the file is not a JSON object");
  OrderFile file;
  const auto flag = document.FindMember("firstIterationOnly");
  if (flag == document.MemberEnd() || !flag->value.IsBool())
    return std::unexpected("firstIterationOnly (true or false) is missing");
  file.first_iteration_only = flag->value.GetBool();
  const auto phases = document.FindMember("phases");
  if (phases == document.MemberEnd() || !phases->value.IsArray()) return std::unexpected("phases (an array) is missing");
  std::size_t index = 0;
  for (const auto& entry : phases->value.GetArray()) {
    std::uint32_t id = 0;
    auto given = parse_phase(entry, index++, id);
    if (!given) return std::unexpected(std::move(given.error()));
    if (!file.phases.emplace(id, std::move(*given)).second)
      return std::unexpected(fmt::format("phase {} is listed twice", id));
  }
  return file;
}

CommandResult<OrderFile> read_order_file(const std::string& path) {
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) return std::unexpected(CommandError::caused_by(fmt::format("open order file {}", path),
                                                                        system_message(errno)));
  std::string text;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  const bool failed = std::ferror(stream) != 0;
  const int error = errno;
  std::fclose(stream);
  if (failed)
    return std::unexpected(CommandError::caused_by(fmt::format("read order file {}", path), system_message(error)));
  auto parsed = parse_order_file(text);
  if (!parsed) return std::unexpected(CommandError(fmt::format("order file {}: {}", path, parsed.error())));
  return std::move(*parsed);
}

std::string order_file_text(std::uint32_t phase, bool first_iteration_only, const GivenOrder& given) {
  std::string text = fmt::format("{{\"firstIterationOnly\":{},\"phases\":[{{\"phase\":{},\"order\":[{}]",
                                 first_iteration_only, phase, fmt::join(given.order, ","));
  if (given.widths) {
    text += ",\"widths\":[";
    for (std::size_t i = 0; i < given.widths->size(); ++i)
      text += fmt::format("{}\"{}\"", i == 0 ? "" : ",",
                          (*given.widths)[i] == ExchangeItemWidth::Paired64 ? "Paired64" : "Word32");
    text += "]";
  }
  text += "}]}\n";
  return text;
}

}  // namespace corvane
