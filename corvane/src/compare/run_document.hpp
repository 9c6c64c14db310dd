// Reading corvane's output documents, in either JSON form, into the one
// document form, and joining the shards of one run. A lines file (jsonl)
// becomes the document a json run would have written: the run record's
// members, the phase records under "phases", the total's members. What
// reading drops or finds missing (a final line cut off mid-write, phases a
// killed run never reached) becomes a note, never a silent loss.
#pragma once

#include <expected>
#include <string>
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

// Refuses an unreadable file, one that is neither form, a form newer than
// this command reads, and a lines file whose first record is not the run's.
std::expected<RunDocument, std::string> read_run_document(const std::string& path);

// The shards of one run as one document: the first one's context with no
// shard, every phase in snapshot order, and "error" status naming each
// shard that failed or was cut off. Refuses documents of different
// snapshots, a phase that two hold, and shards whose results-changing
// options differ. One document is returned as it is.
std::expected<RunDocument, std::string> merge_run_documents(std::vector<RunDocument> documents);

// The phases a run selected but never finished, in selection order.
std::vector<std::uint32_t> lacking_phases(const rapidjson::Value& document);

// The indented JSON text of a document, ending with a newline.
std::string document_text(const rapidjson::Value& document);

}  // namespace corvane::compare
