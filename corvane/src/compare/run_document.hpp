// Reading corvane's output documents, in either JSON form, into the one
// document form, and joining the shards of one run. A lines file (jsonl)
// becomes the document a json run would have written: the run record's
// members, the phase records under "phases", the total's members. What
// reading drops or finds missing (a final line cut off mid-write, phases a
// killed run never reached) becomes a note, never a silent loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

namespace corvane::compare {

struct RunDocument {
  // The file read; empty for documents joined from several files.
  std::string path;
  rapidjson::Document json;
  std::vector<std::string> notes;
};

// An option's effect on a comparison: timing options change only the
// timings, view options only what is written; any other changes results.
enum class OptionKind { Timing, View, Result };
OptionKind option_kind(const std::string& name);

// One option whose value differs between two documents.
struct OptionDifference {
  std::string name;
  std::string before;  // as JSON text; "absent" when the document lacks it
  std::string after;
  OptionKind kind;
};
std::vector<OptionDifference> option_differences(const rapidjson::Value& before, const rapidjson::Value& after);

// The largest run document read: a run of a million phases, with tile dumps,
// stays well below it; a path that names something larger is refused before
// a byte is read.
inline constexpr std::size_t kMaxRunDocumentBytes = std::size_t{512} << 20;

// Refuses an unreadable file, anything but a regular file, one larger than
// kMaxRunDocumentBytes, one that is neither form (nested too deep, starting
// with a byte order mark, ...), a schema this command does not know, and a
// lines file whose first record is not the run's.
std::expected<RunDocument, std::string> read_run_document(const std::string& path);

// The same for a text already in memory; `path` only names it in messages.
std::expected<RunDocument, std::string> parse_run_document(const std::string& path, std::string_view text);

// A shard's place as its run's options give it ("I/N").
struct ShardTag {
  std::uint64_t index = 0;
  std::uint64_t count = 0;
};
std::optional<ShardTag> shard_tag(const rapidjson::Value& document);

// The shards of one run as one document: the first one's context with no
// shard, every phase and every selected ID in snapshot order, and a status
// that is "error" naming each shard that failed or was cut off, else
// "incomplete" when shards of the run are missing (listed in
// "missingShards"). Refuses documents of different snapshots, documents
// that are not shards, shards of different counts or iteration counts, a
// shard or a phase given twice, and shards whose results-changing options
// differ. One document that is not a shard is returned as it is.
std::expected<RunDocument, std::string> merge_run_documents(std::vector<RunDocument> documents);

// The phases a run selected but never finished, in selection order.
std::vector<std::uint32_t> lacking_phases(const rapidjson::Value& document);

// The indented JSON text of a document, ending with a newline.
std::string document_text(const rapidjson::Value& document);

}  // namespace corvane::compare
