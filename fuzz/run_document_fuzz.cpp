// Fuzz harness of corvane-compare's reading of run documents on arbitrary
// bytes (either form): reading gives a document or a message; a document
// read is written back as text that reads as the same document; one joined
// on its own (as --merge does) reads back too; and a run compared with
// itself is refused or passes, never a regression.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "compare/run_comparison.hpp"
#include "compare/run_document.hpp"
#include "compare/run_side.hpp"

using namespace corvane::compare;

namespace {

// Equal values; a fraction read back from its shortest text may differ in
// its last bit, since the reader does not round every number exactly.
bool same(const rapidjson::Value& a, const rapidjson::Value& b) {
  if (a.IsDouble() || b.IsDouble()) {
    if (!a.IsNumber() || !b.IsNumber()) return false;
    const double x = a.GetDouble();
    const double y = b.GetDouble();
    return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.GetType() != b.GetType()) return false;
  if (a.IsObject()) {
    if (a.MemberCount() != b.MemberCount()) return false;
    for (auto x = a.MemberBegin(), y = b.MemberBegin(); x != a.MemberEnd(); ++x, ++y)
      if (x->name != y->name || !same(x->value, y->value)) return false;
    return true;
  }
  if (a.IsArray()) {
    if (a.Size() != b.Size()) return false;
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// The text of a document must read back as the same document.
void round_trip(const rapidjson::Value& document) {
  const std::string text = document_text(document);
  rapidjson::Document again;
  again.Parse(text.c_str(), text.size());
  if (again.HasParseError() || !same(again, document)) std::abort();
}

// The exact timing test costs the square of the runs; more than this many
// a phase would only slow the search.
constexpr std::size_t kMaxRunsCompared = 100;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = parse_run_document("input", text);
  if (!document) {
    if (document.error().empty()) std::abort();
    return 0;
  }
  round_trip(document->json);
  std::vector<RunDocument> one;
  one.push_back({"input", {}, {}});
  one.back().json.CopyFrom(document->json, one.back().json.GetAllocator());
  if (auto joined = merge_run_documents(std::move(one))) round_trip(joined->json);

  auto side = side_from_document(std::move(*document), "input");
  if (!side) return 0;
  for (const auto& [id, figures] : side->phases)
    if (figures.runs_ns.size() > kMaxRunsCompared) return 0;
  const Gates gates{5.0, true, 0.0};
  const Comparison self = compare_runs(*side, *side, gates);
  if (!self.refusal && self.regression()) std::abort();
  return 0;
}
