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
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "report/command_error.hpp"
#include "input/json_file.hpp"
#include "report/json_report.hpp"

namespace corvane::compare {

namespace {

using Allocator = rapidjson::Document::AllocatorType;

// Serializes a value to JSON text with no whitespace. Messages quote values with it, and
// option_differences compares option values by this text, so two values count as equal only when
// their compact texts match character for character.
std::string compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

// A value from a document quoted in a message, kept to one short line.
std::string clipped(std::string text) {
  // Texts of 40 characters or fewer pass unchanged. A 50-character text becomes its first 37
  // characters plus "...", which is exactly 40.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

rapidjson::Value text_value(std::string_view text, Allocator& allocator) {
  // The length is passed explicitly, so `text` need not be null-terminated. The characters are
  // copied into `allocator`, so the view may die after the call.
  return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Copies every member of `from` but "record" into `to`.
void copy_members(const rapidjson::Value& from, rapidjson::Value& to, Allocator& allocator) {
  // `from` must be an object. from_lines calls this only for records whose "record" member is a
  // string, and string_member yields empty for non-objects, so those records are objects.
  for (const auto& member : from.GetObject()) {
    if (std::string_view(member.name.GetString()) == "record") continue;
    // Name and value are deep-copied into `allocator` because the source record is a local
    // Document destroyed at the end of each loop pass. AddMember does not look for an existing
    // member of the same name.
    to.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator), allocator);
  }
}

std::string_view string_member(const rapidjson::Value& object, const char* key) {
  // Yields an empty view when `object` is not an object, the key is absent or its value is not a
  // string. Callers treat empty as absent, e.g. `string_member(d, "status") != "ok"` is true for a
  // missing status.
  if (!object.IsObject()) return {};
  const auto it = object.FindMember(key);
  return it != object.MemberEnd() && it->value.IsString() ? std::string_view(it->value.GetString()) : std::string_view();
}

void set_error_status(rapidjson::Document& document, std::string_view message) {
  auto& allocator = document.GetAllocator();
  // Any earlier status and error are removed first, so the document ends with exactly one of each.
  // The error object has the shape message, empty causes, null phase.
  document.RemoveMember("status");
  document.RemoveMember("error");
  rapidjson::Value error(rapidjson::kObjectType);
  error.AddMember("message", text_value(message, allocator), allocator);
  error.AddMember("causes", rapidjson::Value(rapidjson::kArrayType), allocator);
  error.AddMember("phase", rapidjson::Value(), allocator);
  document.AddMember("status", "error", allocator);
  document.AddMember("error", error, allocator);
}

// `message` is the bounded parser's, ending in " at line L column C".
std::string parse_refusal(const std::string& path, std::string_view text, const std::string& message,
                          std::string_view where) {
  // `where` follows the path directly; every caller here passes "".
  std::string out = fmt::format("parse {}{}: {}", path, where, message);
  // Tells what the text was from its first non-blank character; an all-blank text gives npos and
  // gets the "no JSON document" hint.
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  // A text report starts with a letter; JSON that is no object is named as such.
  if (start != std::string_view::npos && text[start] == '[')
    out += "; a run document is a JSON object: run corvane with --format json or --format jsonl";
  else if (start == std::string_view::npos || text[start] != '{')
    out += "; it is no JSON document (a text report?): run corvane with --format json or --format jsonl";
  else if (message.ends_with(text_position(text, text.size())))
    out += "; the document is cut off (was its run killed?): --format jsonl keeps every finished phase";
  // A parse error whose reported position is the text's very end means the parser ran out of
  // input, so the cut-off hint is added only then.
  return out;
}

// A line's parse error names the line in the file, not line 1 of the line.
std::string line_error(std::string message, std::size_t number) {
  const std::size_t at = message.rfind(" at line 1 column ");
  if (at != std::string::npos) message.replace(at, 10, fmt::format(" at line {}", number));
  return message;
}

// A lines file as the document a json run would have written.
std::expected<RunDocument, std::string> from_lines(const std::string& path, std::string_view text) {
  // Records are folded into one document: the run record's members and the total's become
  // top-level members, and each phase record becomes an element of "phases".
  RunDocument run{path, {}, {}};
  rapidjson::Document& document = run.json;
  auto& allocator = document.GetAllocator();
  document.SetObject();
  rapidjson::Value phases(rapidjson::kArrayType);
  bool ended = false;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // The trailing fragment after the last newline is dropped even if it would parse. Its number
    // is number + 1 because `number` counts only whole lines read so far.
    if (end == std::string_view::npos) {
      run.notes.push_back(fmt::format("{}: dropped its final line {}, which lacks its newline: the run was cut off "
                                      "while writing it",
                                      path, number + 1));
      break;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++number;
    // Lines holding only spaces, tabs or CR are skipped but still counted, so later error messages
    // keep the file's line numbers.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    rapidjson::Document record;
    if (auto parsed = parse_bounded_json(line, record); !parsed)
      return std::unexpected(parse_refusal(path, line, line_error(parsed.error(), number), ""));
    const std::string_view kind = string_member(record, "record");
    if (number == 1 && kind != "run")
      return std::unexpected(fmt::format("{} line 1 is not the run's record", path));
    // Checked after parsing and the blank-line skip, so blank lines after the total pass, but any
    // record after it is refused.
    if (ended) return std::unexpected(fmt::format("{} line {} follows the total", path, number));
    if (kind == "run" && number == 1) {
      copy_members(record, document, allocator);
    } else if (kind == "phase") {
      rapidjson::Value phase(rapidjson::kObjectType);
      copy_members(record, phase, allocator);
      phases.PushBack(phase, allocator);
    } else if (kind == "total") {
      // The total's members (and not a nested object) join the top level, just as the run record's
      // do.
      copy_members(record, document, allocator);
      ended = true;
    } else {
      return std::unexpected(fmt::format("{} line {} holds an unknown record", path, number));
    }
  }
  // Reached when the text holds no newline at all: the note about the dropped line was pushed, but
  // with nothing whole there is no run.
  if (number == 0) return std::unexpected(fmt::format("{} holds no whole line", path));
  // "phases" is added even when empty, so parse_run_document's shape check finds an array.
  document.AddMember("phases", phases, allocator);
  // Without a total line the run is marked as failed, replacing any status the run record carried.
  if (!ended) {
    run.notes.push_back(fmt::format("{}: the run has no total line: it was cut off before its end", path));
    set_error_status(document, "the run was cut off before its end");
  }
  return run;
}

// Schema 2 is the only numbered form; the form before it had no schema.
std::expected<void, std::string> check_schema(const std::string& path, const rapidjson::Value& document) {
  const auto schema = document.FindMember("schema");
  // An absent schema is accepted as the older, unnumbered form.
  if (schema == document.MemberEnd()) return {};
  // Larger whole numbers are refused as newer. Everything else that is not exactly kJsonSchema
  // falls to the next test: a smaller number, a negative, a fraction, a string or an object. That
  // test quotes the value clipped, since it may be long.
  if (schema->value.IsUint() && schema->value.GetUint() > kJsonSchema)
    return std::unexpected(fmt::format("{} has schema {}, newer than this corvane-compare reads ({})", path,
                                       compact(schema->value), kJsonSchema));
  if (!schema->value.IsUint() || schema->value.GetUint() != kJsonSchema)
    return std::unexpected(fmt::format("{} has schema {}, which is no schema corvane writes (it writes {})", path,
                                       clipped(compact(schema->value)), kJsonSchema));
  return {};
}

// A whole number written as plain decimal digits, as a shard's "I/N" is.
std::optional<std::uint64_t> plain_whole(std::string_view text) {
  // At most 19 digits keeps the value below 10^19, under the uint64 maximum of about 1.8 × 10^19,
  // so the loop cannot overflow. Signs, spaces and the empty text are refused; leading zeros are
  // accepted ("007" is 7).
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Returns a reference, so `fallback` must outlive its use. The callers pass a local `none`
// declared for the whole function.
const rapidjson::Value& member_or(const rapidjson::Value& object, const char* key, const rapidjson::Value& fallback) {
  if (!object.IsObject()) return fallback;
  const auto it = object.FindMember(key);
  return it == object.MemberEnd() ? fallback : it->value;
}

// The shards a run lacks: at most this many are listed, the count is always given.
constexpr std::size_t kListedMissingShards = 1000;

// Filled by check_shards and read by add_status to word the message and set missingShards and
// missingShardCount.
struct MissingShards {
  std::uint64_t count = 0;   // of the run's shards not given
  std::uint64_t shards = 0;  // N of the run
  std::vector<std::uint64_t> listed;
};

// Every document must be a shard of the same run: one snapshot, one shard
// count, one iteration count, the same results-changing options, each shard
// once. Gives the shards that are not there.
std::expected<MissingShards, std::string> check_shards(const std::vector<RunDocument>& documents) {
  // `documents` must be non-empty; merge_run_documents checks that before calling. Every document,
  // including the first, is compared against the first.
  const RunDocument& first = documents.front();
  const rapidjson::Value none;
  const std::string_view digest = string_member(member_or(first.json, "snapshot", none), "digest");
  std::map<std::uint64_t, std::string> given;
  MissingShards missing;
  for (const RunDocument& d : documents) {
    const std::string_view mine = string_member(member_or(d.json, "snapshot", none), "digest");
    // The first document passes this test too, so from here on `digest` is known non-empty.
    if (mine.empty())
      return std::unexpected(
          fmt::format("{} holds no snapshot digest: its run ended before the snapshot was read", d.path));
    if (mine != digest)
      return std::unexpected(fmt::format("{} and {} are runs of different snapshots (digest {} and {})", first.path,
                                         d.path, digest, mine));
    std::vector<std::string> differing;
    // Results-changing options must match, and so must "iterations" although option_kind calls it
    // Timing. Threads and warmup may differ between shards.
    for (const auto& difference : option_differences(member_or(first.json, "options", none),
                                                     member_or(d.json, "options", none)))
      if (difference.kind == OptionKind::Result || difference.name == "iterations")
        differing.push_back(difference.name);
    if (!differing.empty())
      return std::unexpected(fmt::format("{} and {} are not shards of one run: they differ in {}", first.path, d.path,
                                         fmt::join(differing, ", ")));
    const auto tag = shard_tag(d.json);
    // Every document must carry a valid --shard I/N, even when only one is given.
    if (!tag)
      return std::unexpected(fmt::format("{} is not a shard: its run was not given --shard I/N", d.path));
    // `missing.shards` stays 0 until the first shard is seen, so the first document sets N and
    // every later one must agree.
    if (missing.shards != 0 && tag->count != missing.shards)
      return std::unexpected(fmt::format("{} is a shard of {} and {} one of {}: the shards of one run share their count",
                                         first.path, missing.shards, d.path, tag->count));
    missing.shards = tag->count;
    // Shard indexes are unique; `given` maps each index to the first document holding it.
    if (const auto [at, fresh] = given.emplace(tag->index, d.path); !fresh)
      return std::unexpected(fmt::format("shard {}/{} appears twice, in {} and {}", tag->index, tag->count,
                                         at->second, d.path));
  }
  // shard_tag guarantees index < count, so `given` never holds more than N indexes and this cannot
  // underflow.
  missing.count = missing.shards - given.size();
  // Lists the absent indexes in ascending order, stopping at 1000. With N = 5000 and only shard 0
  // given, count is 4999 and listed holds 1 to 1000.
  for (std::uint64_t i = 0; i < missing.shards && missing.listed.size() < kListedMissingShards; ++i)
    if (!given.contains(i)) missing.listed.push_back(i);
  return missing;
}

using PlacedPhase = std::tuple<std::uint64_t, std::uint32_t, const rapidjson::Value*>;

// (position, phase, record) of every phase, in snapshot order.
std::expected<std::vector<PlacedPhase>, std::string> phases_in_order(const std::vector<RunDocument>& documents) {
  // The pointers point into `documents` and stay valid only while they live; merge_run_documents
  // deep-copies each record before returning.
  std::vector<PlacedPhase> phases;
  std::map<std::uint32_t, std::string> holder;
  for (const RunDocument& d : documents) {
    // parse_run_document has already checked that "phases" is an array.
    for (const auto& phase : d.json["phases"].GetArray()) {
      // Every phase record needs a 32-bit whole "phase"; add_selection relies on this check having
      // run first.
      if (!phase.IsObject() || !phase.HasMember("phase") || !phase["phase"].IsUint())
        return std::unexpected(fmt::format("{} holds a phase record without its figures", d.path));
      const std::uint32_t id = phase["phase"].GetUint();
      // A phase ID may appear in only one record across all shards.
      if (const auto [at, fresh] = holder.emplace(id, d.path); !fresh)
        return std::unexpected(fmt::format("phase {} appears twice, in {} and {}", id, at->second, d.path));
      const auto position = phase.FindMember("position");
      // A record without a valid "position" is placed at 0, so it sorts before every positioned
      // phase.
      phases.emplace_back(position != phase.MemberEnd() && position->value.IsUint64() ? position->value.GetUint64() : 0,
                          id, &phase);
    }
  }
  // Sorts by position, breaking ties by phase ID, so the order does not depend on the order the
  // files were given.
  std::sort(phases.begin(), phases.end(), [](const PlacedPhase& a, const PlacedPhase& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  return phases;
}

// selectedPhases and selectedPhaseIds of the joined run. A shard lists its
// IDs in snapshot order; an ID with a phase record has that record's
// position, one without (a phase the shard never finished) is placed at the
// smallest position the shard allows: N past its predecessor in the shard's
// list, or the shard's index for the first. When every phase of the
// snapshot is selected, that is its position.
std::expected<void, std::string> add_selection(const std::vector<RunDocument>& documents, rapidjson::Document& out) {
  auto& allocator = out.GetAllocator();
  // Each tuple is (position, document index, index in its list, phase ID). Sorting the whole tuple
  // breaks ties in position by file order, then by the shard's own list order.
  std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t, std::uint32_t>> ids;
  bool every_selection = true;
  std::uint64_t selected_count = 0;
  for (std::size_t k = 0; k < documents.size(); ++k) {
    const rapidjson::Value& json = documents[k].json;
    // check_shards has already required a tag, so the {0, 1} fallback does not come into play
    // after it.
    const ShardTag tag = shard_tag(json).value_or(ShardTag{0, 1});
    std::map<std::uint32_t, std::uint64_t> known;
    for (const auto& phase : json["phases"].GetArray())
      if (phase.HasMember("position") && phase["position"].IsUint64()) known[phase["phase"].GetUint()] = phase["position"].GetUint64();
    const auto list = json.FindMember("selectedPhaseIds");
    // When any shard lacks its ID list, the joined run gets only a count and no list. IDs already
    // collected from other shards are then not written.
    if (list == json.MemberEnd() || !list->value.IsArray()) {
      every_selection = false;
      const auto count = json.FindMember("selectedPhases");
      // Only the counts of shards without a list are summed here.
      if (count != json.MemberEnd() && count->value.IsUint64() &&
          __builtin_add_overflow(selected_count, count->value.GetUint64(), &selected_count))
        return std::unexpected(fmt::format("the shards' selectedPhases do not sum to a 64-bit count"));
      continue;
    }
    std::optional<std::uint64_t> previous;
    for (std::size_t i = 0; i < list->value.Size(); ++i) {
      const auto& id = list->value[static_cast<rapidjson::SizeType>(i)];
      if (!id.IsUint()) return std::unexpected(fmt::format("{} selects a phase ID that is not a 32-bit whole number", documents[k].path));
      const auto at = known.find(id.GetUint());
      std::uint64_t position = tag.index;
      // Before the override, each ID is placed N past the previous entry, or at the shard's index
      // for the first. For example, shard 1 of 4 lists IDs 10, 20, 30, and only 20 has a record,
      // at position 5: 10 goes to 1, 20 to 5, 30 to 9. The sum saturates at UINT64_MAX instead of
      // wrapping.
      if (previous && __builtin_add_overflow(*previous, tag.count, &position)) position = UINT64_MAX;
      if (at != known.end()) position = at->second;
      previous = position;
      ids.emplace_back(position, k, i, id.GetUint());
    }
  }
  std::sort(ids.begin(), ids.end());
  // With every list present the count is the number of IDs gathered; otherwise it is the summed
  // selectedPhases.
  out.AddMember("selectedPhases", every_selection ? static_cast<std::uint64_t>(ids.size()) : selected_count, allocator);
  if (!every_selection) return {};
  rapidjson::Value selected(rapidjson::kArrayType);
  for (const auto& entry : ids) selected.PushBack(std::get<3>(entry), allocator);
  out.AddMember("selectedPhaseIds", selected, allocator);
  return {};
}

// The joined run's end: "ok" with the summed time when every shard is there
// and finished; "error" naming each shard that failed or was cut off; else
// "incomplete" naming the shards that are missing.
std::expected<void, std::string> add_status(const std::vector<RunDocument>& documents, const MissingShards& missing,
                                            RunDocument& merged) {
  rapidjson::Document& out = merged.json;
  auto& allocator = out.GetAllocator();
  std::vector<std::string> failures;
  std::uint64_t total_ns = 0;
  const rapidjson::Value none;
  for (const RunDocument& d : documents) {
    // Shards without a whole totalNs add nothing. The sum is refused if it would exceed 64 bits.
    const auto total = d.json.FindMember("totalNs");
    if (total != d.json.MemberEnd() && total->value.IsUint64() &&
        __builtin_add_overflow(total_ns, total->value.GetUint64(), &total_ns))
      return std::unexpected(std::string("the shards' totalNs do not sum to a 64-bit count"));
    // Any status other than "ok", including a missing one, counts as a failure. Its message is the
    // shard's error message, or "the run failed" when that is empty.
    if (string_member(d.json, "status") != "ok") {
      const std::string_view message = string_member(member_or(d.json, "error", none), "message");
      failures.push_back(fmt::format("{}: {}", d.path, message.empty() ? "the run failed" : message));
    }
  }
  std::string missing_text;
  if (missing.count > 0) {
    // For example, 1 missing of 4 gives "shard 2 of 4 is missing". Three missing gives "shards 1,
    // 2, 3 of 4 are missing". More missing than listed appends ", ...".
    missing_text = fmt::format("shard{} {}{} of {} {} missing", missing.count == 1 ? "" : "s",
                               fmt::join(missing.listed, ", "), missing.count > missing.listed.size() ? ", ..." : "",
                               missing.shards, missing.count == 1 ? "is" : "are");
    merged.notes.push_back(fmt::format("{}: the joined run lacks their phases", missing_text));
    failures.push_back(missing_text);
  }
  // The merged document copied no status, error or totals from the first shard, so these AddMember
  // calls add no duplicates.
  if (failures.empty()) {
    // Rounds to whole microseconds, then divides: 1234567 ns gives round(1234.567) = 1235, i.e.
    // 1.235 ms.
    out.AddMember("totalMs", std::round(static_cast<double>(total_ns) / 1000.0) / 1000.0, allocator);
    out.AddMember("totalNs", total_ns, allocator);
    out.AddMember("status", "ok", allocator);
    return {};
  }
  // All failures are joined with "; " into one error message.
  set_error_status(out, fmt::format("{}", fmt::join(failures, "; ")));
  if (missing.count == 0) return {};
  // The status is "incomplete" only when the missing shards are the sole failure. If any shard
  // also failed, it stays "error", but the missing shard list and count are still added.
  if (failures.size() == 1) out["status"].SetString("incomplete");
  rapidjson::Value list(rapidjson::kArrayType);
  for (const std::uint64_t index : missing.listed) list.PushBack(index, allocator);
  out.AddMember("missingShards", list, allocator);
  out.AddMember("missingShardCount", missing.count, allocator);
  return {};
}

}  // namespace

OptionKind option_kind(const std::string& name) {
  // Any name not in either set counts as Result, so an option unknown here is treated as one that
  // changes results.
  static const std::set<std::string> timing = {"threads", "warmup", "iterations"};
  // What explains or explores a run adds records beside its phases and
  // changes none of their figures; a given order changes them, and is
  // matched by its content's digest, not by the path it was read from.
  static const std::set<std::string> view = {"format",  "timeline", "dumpTile",    "shard", "phases", "snapshot",
                                             "explain", "explore",  "exploreSeed", "order"};
  if (timing.contains(name)) return OptionKind::Timing;
  if (view.contains(name)) return OptionKind::View;
  return OptionKind::Result;
}

// Yields one entry per name whose value differs between the two sides, in name order since `names`
// is a std::set. A name present on only one side shows "absent" on the other.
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
    if (before_text == after_text) continue;
    OptionKind kind = option_kind(name);
    // A document written before orders carried their digest has only the
    // path; then the path is all there is to match.
    if (name == "order" && !(a.contains("orderDigest") && b.contains("orderDigest"))) kind = OptionKind::Result;
    out.push_back({name, before_text, after_text, kind});
  }
  return out;
}

// Yields the selected IDs that have no phase record, in selection order. It yields nothing when
// either list is missing or not an array.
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
  // read_bounded_file refuses files over kMaxRunDocumentBytes before any parsing.
  auto text = read_bounded_file(path, kMaxRunDocumentBytes);
  if (!text) return std::unexpected(text.error());
  return parse_run_document(path, *text);
}

std::expected<RunDocument, std::string> parse_run_document(const std::string& path, std::string_view text) {
  if (text.empty()) return std::unexpected(fmt::format("{} is empty: its run wrote nothing", path));
  // A BOM would make the text fail to parse as JSON, so it gets its own message.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(fmt::format("{} starts with a byte order mark (EF BB BF), which corvane never writes: "
                                       "the file was edited or converted; remove the mark",
                                       path));
  RunDocument run{path, {}, {}};
  rapidjson::Document first;
  // Only the first line is parsed, or the whole text if there is no newline. A pretty document's
  // lone "{" fails here and goes to the document branch. A one-line document without a "record"
  // member does too.
  const bool first_parsed = parse_bounded_json(text.substr(0, text.find('\n')), first).has_value();
  if (first_parsed && first.IsObject() && first.HasMember("record")) {
    auto lines = from_lines(path, text);
    if (!lines) return lines;
    // from_lines may have produced notes; moving the whole RunDocument keeps them.
    run = std::move(*lines);
  } else if (auto parsed = parse_bounded_json(text, run.json); !parsed) {
    return std::unexpected(parse_refusal(path, text, parsed.error(), ""));
  }
  rapidjson::Document& document = run.json;
  // Both forms must end as an object holding a "phases" array; later steps index it without
  // checking again.
  if (!document.IsObject() || !document.HasMember("phases") || !document["phases"].IsArray())
    return std::unexpected(fmt::format("{} is not a corvane JSON document", path));
  if (auto schema = check_schema(path, document); !schema) return std::unexpected(schema.error());
  // Only unfinished runs are checked for selected phases that lack a record, and only those
  // lacking phases produce a note.
  if (string_member(document, "status") != "ok") {
    const auto lacking = lacking_phases(document);
    if (!lacking.empty())
      run.notes.push_back(fmt::format("{}: the run did not finish phases {}", path, fmt::join(lacking, ", ")));
  }
  return run;
}

// "3/8" gives {3, 8}. "8/8", "3/0", "-1/8" and "3/ 8" give nothing. A null shard gives nothing as
// well, as a merged document has, so a merged run is not treated as a shard.
std::optional<ShardTag> shard_tag(const rapidjson::Value& document) {
  if (!document.IsObject()) return std::nullopt;
  const auto options = document.FindMember("options");
  if (options == document.MemberEnd()) return std::nullopt;
  const std::string_view text = string_member(options->value, "shard");
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto index = plain_whole(text.substr(0, slash));
  const auto count = plain_whole(text.substr(slash + 1));
  if (!index || !count || *index >= *count) return std::nullopt;
  return ShardTag{*index, *count};
}

std::expected<RunDocument, std::string> merge_run_documents(std::vector<RunDocument> documents) {
  if (documents.empty()) return std::unexpected(std::string("no documents to join"));
  // A single document that is no shard is passed through untouched. A single shard still goes
  // through the checks, so shard 0/2 alone joins as an incomplete run.
  if (documents.size() == 1 && !shard_tag(documents.front().json)) return std::move(documents.front());
  auto missing = check_shards(documents);
  if (!missing) return std::unexpected(missing.error());
  auto phases = phases_in_order(documents);
  if (!phases) return std::unexpected(phases.error());
  RunDocument merged;
  rapidjson::Document& out = merged.json;
  auto& allocator = out.GetAllocator();
  out.SetObject();
  // These members differ per shard and are rebuilt below by add_selection and add_status.
  // commandLine is not copied at all.
  static const std::set<std::string_view> per_shard = {"commandLine", "selectedPhases", "selectedPhaseIds", "phases",
                                                       "totalMs",     "totalNs",        "status",           "error"};
  // Every other member is taken from the first document only. check_shards has made the documents
  // agree on snapshot and results-changing options.
  for (const auto& member : documents.front().json.GetObject()) {
    if (per_shard.contains(member.name.GetString())) continue;
    out.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator), allocator);
  }
  if (out.HasMember("options") && out["options"].IsObject() && out["options"].HasMember("shard"))
    out["options"]["shard"].SetNull();
  rapidjson::Value sources(rapidjson::kArrayType);
  // Paths are recorded in the order given, and each shard's notes are carried into the joined
  // run's.
  for (const RunDocument& d : documents) {
    sources.PushBack(text_value(d.path, allocator), allocator);
    merged.notes.insert(merged.notes.end(), d.notes.begin(), d.notes.end());
  }
  out.AddMember("mergedFrom", sources, allocator);
  auto selected = add_selection(documents, out);
  if (!selected) return std::unexpected(selected.error());
  rapidjson::Value list(rapidjson::kArrayType);
  // Each phase is deep-copied from its shard, in snapshot order.
  for (const auto& [position, id, phase] : *phases) list.PushBack(rapidjson::Value(*phase, allocator), allocator);
  out.AddMember("phases", list, allocator);
  if (auto status = add_status(documents, *missing, merged); !status) return std::unexpected(status.error());
  return merged;
}

// Pretty-printed with two-space indents and ending in a newline.
std::string document_text(const rapidjson::Value& document) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 2);
  document.Accept(writer);
  return std::string(buffer.GetString()) + "\n";
}

}  // namespace corvane::compare
