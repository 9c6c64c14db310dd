// The lines form is told from the document form by its first line: a lines
// file's first line is a whole record with a "record" member, a document's
// first line is a lone "{". A lines file may end in a line cut off mid-write
// (the run was killed while writing it); that line is dropped, the lines
// before it are whole records.
#include "compare/run_document.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "report/command_error.hpp"
#include "report/json_report.hpp"

namespace corvane::compare {

namespace {

using Allocator = rapidjson::Document::AllocatorType;

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(fmt::format("open {}: {}", path, system_message(errno)));
  std::string text;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) return std::unexpected(fmt::format("read {}: {}", path, system_message(error)));
  return text;
}

std::string compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

rapidjson::Value text_value(std::string_view text, Allocator& allocator) {
  return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Copies every member of `from` but "record" into `to`.
void copy_members(const rapidjson::Value& from, rapidjson::Value& to, Allocator& allocator) {
  for (const auto& member : from.GetObject()) {
    if (std::string_view(member.name.GetString()) == "record") continue;
    to.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator), allocator);
  }
}

std::string_view string_member(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) return {};
  const auto it = object.FindMember(key);
  return it != object.MemberEnd() && it->value.IsString() ? std::string_view(it->value.GetString()) : std::string_view();
}

void set_error_status(rapidjson::Document& document, std::string_view message) {
  auto& allocator = document.GetAllocator();
  document.RemoveMember("status");
  document.RemoveMember("error");
  rapidjson::Value error(rapidjson::kObjectType);
  error.AddMember("message", text_value(message, allocator), allocator);
  error.AddMember("causes", rapidjson::Value(rapidjson::kArrayType), allocator);
  error.AddMember("phase", rapidjson::Value(), allocator);
  document.AddMember("status", "error", allocator);
  document.AddMember("error", error, allocator);
}

std::string parse_refusal(const std::string& path, const rapidjson::Document& document, std::string_view text,
                          std::string_view where) {
  std::string message = fmt::format("parse {}{}: {} at byte {}", path, where,
                                    rapidjson::GetParseError_En(document.GetParseError()), document.GetErrorOffset());
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '{')
    message += "; it is no JSON document (a text report?): run corvane with --format json or --format jsonl";
  else if (document.GetErrorOffset() >= text.size())
    message += "; the document is cut off (was its run killed?): --format jsonl keeps every finished phase";
  return message;
}

// A lines file as the document a json run would have written.
std::expected<RunDocument, std::string> from_lines(const std::string& path, std::string_view text) {
  RunDocument run{path, {}, {}};
  rapidjson::Document& document = run.json;
  auto& allocator = document.GetAllocator();
  document.SetObject();
  rapidjson::Value phases(rapidjson::kArrayType);
  bool ended = false;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      run.notes.push_back(fmt::format("{}: dropped its final line {}, which lacks its newline: the run was cut off "
                                      "while writing it",
                                      path, number + 1));
      break;
    }
    const std::string line(text.substr(0, end));
    text.remove_prefix(end + 1);
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    rapidjson::Document record;
    record.Parse(line.c_str());
    if (record.HasParseError()) return std::unexpected(parse_refusal(path, record, line, fmt::format(" line {}", number)));
    const std::string_view kind = string_member(record, "record");
    if (number == 1 && kind != "run")
      return std::unexpected(fmt::format("{} line 1 is not the run's record", path));
    if (ended) return std::unexpected(fmt::format("{} line {} follows the total", path, number));
    if (kind == "run" && number == 1) {
      copy_members(record, document, allocator);
    } else if (kind == "phase") {
      rapidjson::Value phase(rapidjson::kObjectType);
      copy_members(record, phase, allocator);
      phases.PushBack(phase, allocator);
    } else if (kind == "total") {
      copy_members(record, document, allocator);
      ended = true;
    } else {
      return std::unexpected(fmt::format("{} line {} holds an unknown record", path, number));
    }
  }
  if (number == 0) return std::unexpected(fmt::format("{} holds no whole line", path));
  document.AddMember("phases", phases, allocator);
  if (!ended) {
    run.notes.push_back(fmt::format("{}: the run has no total line: it was cut off before its end", path));
    set_error_status(document, "the run was cut off before its end");
  }
  return run;
}

}  // namespace

OptionKind option_kind(const std::string& name) {
  static const std::set<std::string> timing = {"threads", "warmup", "iterations"};
  // What explains or explores a run adds records beside its phases and
  // changes none of their figures; a given order changes them.
  static const std::set<std::string> view = {"format",   "timeline", "dumpTile", "shard",      "phases",
                                             "snapshot", "explain",  "explore",  "exploreSeed"};
  if (timing.contains(name)) return OptionKind::Timing;
  if (view.contains(name)) return OptionKind::View;
  return OptionKind::Result;
}

std::vector<OptionDifference> option_differences(const rapidjson::Value& before, const rapidjson::Value& after) {
  auto values = [](const rapidjson::Value& options) {
    std::map<std::string, std::string> out;
    if (options.IsObject())
      for (const auto& member : options.GetObject()) out[member.name.GetString()] = compact(member.value);
    return out;
  };
  const auto a = values(before);
  const auto b = values(after);
  std::set<std::string> names;
  for (const auto& [name, value] : a) names.insert(name);
  for (const auto& [name, value] : b) names.insert(name);
  std::vector<OptionDifference> out;
  for (const std::string& name : names) {
    const auto x = a.find(name);
    const auto y = b.find(name);
    const std::string before_text = x == a.end() ? "absent" : x->second;
    const std::string after_text = y == b.end() ? "absent" : y->second;
    if (before_text != after_text) out.push_back({name, before_text, after_text, option_kind(name)});
  }
  return out;
}

std::vector<std::uint32_t> lacking_phases(const rapidjson::Value& document) {
  const auto selected = document.FindMember("selectedPhaseIds");
  const auto phases = document.FindMember("phases");
  if (selected == document.MemberEnd() || !selected->value.IsArray() || phases == document.MemberEnd() ||
      !phases->value.IsArray())
    return {};
  std::set<std::uint32_t> present;
  for (const auto& phase : phases->value.GetArray())
    if (phase.IsObject() && phase.HasMember("phase") && phase["phase"].IsUint()) present.insert(phase["phase"].GetUint());
  std::vector<std::uint32_t> out;
  for (const auto& id : selected->value.GetArray())
    if (id.IsUint() && !present.contains(id.GetUint())) out.push_back(id.GetUint());
  return out;
}

std::expected<RunDocument, std::string> read_run_document(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(fmt::format("{} is empty: its run wrote nothing", path));
  RunDocument run{path, {}, {}};
  const std::string first_line = text->substr(0, text->find('\n'));
  rapidjson::Document first;
  first.Parse(first_line.c_str());
  if (!first.HasParseError() && first.IsObject() && first.HasMember("record")) {
    auto lines = from_lines(path, *text);
    if (!lines) return lines;
    run = std::move(*lines);
  } else {
    run.json.Parse(text->c_str());
    if (run.json.HasParseError()) return std::unexpected(parse_refusal(path, run.json, *text, ""));
  }
  rapidjson::Document& document = run.json;
  if (!document.IsObject() || !document.HasMember("phases") || !document["phases"].IsArray())
    return std::unexpected(fmt::format("{} is not a corvane JSON document", path));
  const auto schema = document.FindMember("schema");
  if (schema != document.MemberEnd() && (!schema->value.IsUint() || schema->value.GetUint() > kJsonSchema))
    return std::unexpected(fmt::format("{} has schema {}, newer than this corvane-compare reads ({})", path,
                                       compact(schema->value), kJsonSchema));
  if (string_member(document, "status") != "ok") {
    const auto lacking = lacking_phases(document);
    if (!lacking.empty())
      run.notes.push_back(fmt::format("{}: the run did not finish phases {}", path, fmt::join(lacking, ", ")));
  }
  return run;
}

std::expected<RunDocument, std::string> merge_run_documents(std::vector<RunDocument> documents) {
  if (documents.size() == 1) return std::move(documents.front());
  RunDocument merged;
  rapidjson::Document& out = merged.json;
  auto& allocator = out.GetAllocator();
  const RunDocument& first = documents.front();
  const std::string_view digest = string_member(first.json.HasMember("snapshot") ? first.json["snapshot"] : first.json, "digest");

  // (position, phase, record) of every phase, to be put in snapshot order.
  std::vector<std::tuple<std::uint64_t, std::uint32_t, const rapidjson::Value*>> phases;
  std::map<std::uint32_t, std::string> holder;
  std::vector<std::string> failures;
  rapidjson::Value selected(rapidjson::kArrayType);
  bool every_selection = true;
  std::uint64_t selected_count = 0;
  std::uint64_t total_ns = 0;
  rapidjson::Value sources(rapidjson::kArrayType);
  for (const RunDocument& d : documents) {
    const rapidjson::Value& json = d.json;
    const std::string_view mine = string_member(json.HasMember("snapshot") ? json["snapshot"] : json, "digest");
    if (mine.empty())
      return std::unexpected(
          fmt::format("{} holds no snapshot digest: its run ended before the snapshot was read", d.path));
    if (mine != digest)
      return std::unexpected(fmt::format("{} and {} are runs of different snapshots (digest {} and {})", first.path,
                                         d.path, digest, mine));
    std::vector<std::string> differing;
    for (const auto& difference :
         option_differences(first.json.HasMember("options") ? first.json["options"] : first.json,
                            json.HasMember("options") ? json["options"] : json))
      if (difference.kind == OptionKind::Result) differing.push_back(difference.name);
    if (!differing.empty())
      return std::unexpected(fmt::format("{} and {} are not shards of one run: they differ in {}", first.path, d.path,
                                         fmt::join(differing, ", ")));
    for (const auto& phase : json["phases"].GetArray()) {
      if (!phase.IsObject() || !phase.HasMember("phase") || !phase["phase"].IsUint())
        return std::unexpected(fmt::format("{} holds a phase record without its figures", d.path));
      const std::uint32_t id = phase["phase"].GetUint();
      if (const auto [at, fresh] = holder.emplace(id, d.path); !fresh)
        return std::unexpected(fmt::format("phase {} appears twice, in {} and {}", id, at->second, d.path));
      const auto position = phase.FindMember("position");
      phases.emplace_back(position != phase.MemberEnd() && position->value.IsUint64() ? position->value.GetUint64() : 0,
                          id, &phase);
    }
    const auto ids = json.FindMember("selectedPhaseIds");
    if (ids != json.MemberEnd() && ids->value.IsArray())
      for (const auto& id : ids->value.GetArray()) selected.PushBack(rapidjson::Value(id, allocator), allocator);
    else
      every_selection = false;
    if (json.HasMember("selectedPhases") && json["selectedPhases"].IsUint64()) selected_count += json["selectedPhases"].GetUint64();
    if (json.HasMember("totalNs") && json["totalNs"].IsUint64()) total_ns += json["totalNs"].GetUint64();
    if (string_member(json, "status") != "ok") {
      const std::string_view message = string_member(json.HasMember("error") ? json["error"] : json, "message");
      failures.push_back(fmt::format("{}: {}", d.path, message.empty() ? "the run failed" : message));
    }
    sources.PushBack(text_value(d.path, allocator), allocator);
    merged.notes.insert(merged.notes.end(), d.notes.begin(), d.notes.end());
  }
  std::sort(phases.begin(), phases.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });

  out.SetObject();
  static const std::set<std::string_view> per_shard = {"commandLine", "selectedPhases", "selectedPhaseIds", "phases",
                                                       "totalMs",     "totalNs",        "status",           "error"};
  for (const auto& member : first.json.GetObject()) {
    if (per_shard.contains(member.name.GetString())) continue;
    out.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator), allocator);
  }
  if (out.HasMember("options") && out["options"].IsObject() && out["options"].HasMember("shard"))
    out["options"]["shard"].SetNull();
  out.AddMember("mergedFrom", sources, allocator);
  out.AddMember("selectedPhases", every_selection ? static_cast<std::uint64_t>(selected.Size()) : selected_count,
                allocator);
  if (every_selection) out.AddMember("selectedPhaseIds", selected, allocator);
  rapidjson::Value list(rapidjson::kArrayType);
  for (const auto& [position, id, phase] : phases) list.PushBack(rapidjson::Value(*phase, allocator), allocator);
  out.AddMember("phases", list, allocator);
  if (failures.empty()) {
    out.AddMember("totalMs", std::round(static_cast<double>(total_ns) / 1000.0) / 1000.0, allocator);
    out.AddMember("totalNs", total_ns, allocator);
    out.AddMember("status", "ok", allocator);
  } else {
    set_error_status(out, fmt::format("{}", fmt::join(failures, "; ")));
  }
  return merged;
}

std::string document_text(const rapidjson::Value& document) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 2);
  document.Accept(writer);
  return std::string(buffer.GetString()) + "\n";
}

}  // namespace corvane::compare
