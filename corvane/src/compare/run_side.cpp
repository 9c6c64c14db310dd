// Every number is checked for the type corvane writes it as: a count that
// is negative, fractional, quoted or past its width would otherwise be read
// as 0 or cut to its low bits and compared as if it were the run's.
#include "compare/run_side.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "report/duration.hpp"
#include "report/phase_report.hpp"

namespace corvane::compare {

namespace {

// Renders any JSON value as its compact JSON text, strings keeping their quotes, so a refusal
// shows exactly what the document held. Text longer than 40 characters is cut to 37 plus "...", so
// a refusal stays short even for a large object or array.
std::string quoted(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  std::string text = buffer.GetString();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// Reads one phase record's figures under the keys and bounds the report's
// list of figures gives, naming the phase and the field in refusals.
class PhaseReader {
public:
  // The reader holds only a reference to the phase record, so the record must outlive it. `where_`
  // names the phase and begins every refusal this reader makes.
  PhaseReader(const rapidjson::Value& phase, std::string where) : phase_(phase), where_(std::move(where)) {}

  // A required figure: a missing key is refused, and a present one must be a whole number no
  // larger than the maximum that figure_key gives for that figure.
  std::expected<std::uint64_t, std::string> whole(PhaseFigure figure) const {
    const PhaseFigureKey& f = figure_key(figure);
    const auto it = find(f.key);
    if (it == end()) return std::unexpected(fmt::format("{} has no {}", where_, f.key));
    return whole_value(f.key, it->value, f.maximum);
  }

  // A missing key and a JSON null both give an empty optional. A value that is present but not a
  // whole number in range is still refused rather than treated as absent.
  std::expected<std::optional<std::uint64_t>, std::string> optional_whole(PhaseFigure figure) const {
    const PhaseFigureKey& f = figure_key(figure);
    const auto it = find(f.key);
    if (it == end() || it->value.IsNull()) return std::optional<std::uint64_t>();
    auto value = whole_value(f.key, it->value, f.maximum);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::uint64_t>(*value);
  }

  std::expected<std::uint64_t, std::string> whole_value(std::string_view key, const rapidjson::Value& value,
                                                        std::uint64_t maximum) const {
    // IsUint64 is false for negative numbers, fractions (even 3.0, which is read as a double),
    // strings and numbers past 2^64 - 1, so all of these are refused. For example, with a maximum
    // of 4294967295, 42 passes and 4294967296 is refused.
    if (value.IsUint64() && value.GetUint64() <= maximum) return value.GetUint64();
    return std::unexpected(
        fmt::format("{}: {} is {}, not a whole number from 0 to {}", where_, key, quoted(value), maximum));
  }

  // A Text or Hex figure, as the string it is written as.
  std::expected<std::string, std::string> text(PhaseFigure figure) const {
    const std::string_view key = figure_key(figure).key;
    const auto it = find(key);
    if (it == end()) return std::unexpected(fmt::format("{} has no {}", where_, key));
    if (!it->value.IsString()) return std::unexpected(fmt::format("{}: {} is {}, not a string", where_, key, quoted(it->value)));
    return std::string(it->value.GetString(), it->value.GetStringLength());
  }

  rapidjson::Value::ConstMemberIterator find(std::string_view key) const {
    // StringRef wraps the key with its explicit length and does not copy it, so a string_view that
    // is not null-terminated still matches.
    return phase_.FindMember(rapidjson::Value(rapidjson::StringRef(key.data(), key.size())));
  }

  rapidjson::Value::ConstMemberIterator end() const { return phase_.MemberEnd(); }
  const std::string& where() const { return where_; }

private:
  const rapidjson::Value& phase_;
  std::string where_;
};

// The timed runs, ascending, and their median, which must agree with the
// median the record states (to the 0.001 ms it is written with).
std::expected<void, std::string> read_runs(const PhaseReader& r, PhaseFigures& f) {
  const std::string_view key = figure_key(PhaseFigure::ScheduleRuns).key;
  const auto runs = r.find(key);
  // An empty list is refused along with a missing one, because a median of no samples has no
  // index.
  if (runs == r.end() || !runs->value.IsArray() || runs->value.Empty())
    return std::unexpected(fmt::format("{} has no {} list of timed runs", r.where(), key));
  for (const auto& run : runs->value.GetArray()) {
    // A single timed run may be any 64-bit count; only the sums that check_sums forms later are
    // bounded more tightly.
    auto ns = r.whole_value(key, run, std::numeric_limits<std::uint64_t>::max());
    if (!ns) return std::unexpected(ns.error());
    f.runs_ns.push_back(*ns);
  }
  // Sorting must come before the median is taken, because percentile_index points into the
  // ascending list; it also gives runs_ns the ascending order that PhaseFigures promises.
  std::sort(f.runs_ns.begin(), f.runs_ns.end());
  f.median_ns = f.runs_ns[percentile_index(f.runs_ns.size(), 50)];
  const std::string_view median_key = figure_key(PhaseFigure::ScheduleMedian).key;
  const auto stated = r.find(median_key);
  // A record without a stated median is accepted, and the median computed from the runs is used.
  if (stated == r.end()) return {};
  const double ms = Duration::from_nanos(f.median_ns).millis();
  // The tolerance is half of the 0.001 ms resolution the median is written with, plus a tiny
  // relative term for rounding in doubles. For example, a median of 1234567 ns is 1.234567 ms: a
  // stated 1.235 is off by 0.000433 and passes, while 1.236 is off by 0.001433 and is refused.
  if (!stated->value.IsNumber() || !(std::fabs(stated->value.GetDouble() - ms) <= 0.0005 + ms * 1e-12))
    return std::unexpected(fmt::format("{}: {} is {}, but the median of its {} is {} ms", r.where(), median_key,
                                       quoted(stated->value), key, format_millis(ms)));
  return {};
}

// Optional parts: an explanation's causes, the best horizon explored. A part
// that is not a count leaves the part out; it decides nothing.
void read_optional_parts(const rapidjson::Value& phase, PhaseFigures& f) {
  // If any cause is not a count, the whole list is cleared and reading stops, so the attribution
  // is either complete or empty, never partial.
  if (const auto e = phase.FindMember("explain"); e != phase.MemberEnd() && e->value.IsObject()) {
    if (const auto a = e->value.FindMember("attribution"); a != e->value.MemberEnd() && a->value.IsObject()) {
      for (const auto& part : a->value.GetObject()) {
        if (!part.value.IsUint64()) {
          f.attribution.clear();
          break;
        }
        f.attribution.emplace_back(part.name.GetString(), part.value.GetUint64());
      }
    }
  }
  if (const auto x = phase.FindMember("explore"); x != phase.MemberEnd() && x->value.IsObject()) {
    // IsUint requires the value to fit in 32 bits, the width of best_horizon; any other value
    // leaves the horizon absent.
    if (const auto b = x->value.FindMember("bestHorizonCycles"); b != x->value.MemberEnd() && b->value.IsUint())
      f.best_horizon = b->value.GetUint();
  }
}

// Every figure is read and checked before any of them is stored in `f`, so the first refusal in
// the order written here is the one reported.
std::expected<PhaseFigures, std::string> phase_figures(const rapidjson::Value& phase, const std::string& where) {
  const PhaseReader r(phase, where);
  PhaseFigures f;
  auto horizon = r.whole(PhaseFigure::Horizon);
  if (!horizon) return std::unexpected(horizon.error());
  auto bound = r.whole(PhaseFigure::EndpointLowerBound);
  if (!bound) return std::unexpected(bound.error());
  auto gap = r.whole(PhaseFigure::LowerBoundGap);
  if (!gap) return std::unexpected(gap.error());
  auto words = r.optional_whole(PhaseFigure::RowWords);
  if (!words) return std::unexpected(words.error());
  auto widest = r.optional_whole(PhaseFigure::MaximumRowWords);
  if (!widest) return std::unexpected(widest.error());
  auto fingerprint = r.text(PhaseFigure::RowFingerprint);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto invariants = r.text(PhaseFigure::Invariants);
  if (!invariants) return std::unexpected(invariants.error());
  // Only the exact string "PASS" is accepted. The value echoed back in the refusal is cut to 40
  // characters.
  if (*invariants != "PASS")
    return std::unexpected(fmt::format("{}: invariants is \"{}\", not PASS: the run's checker refused the phase",
                                       where, invariants->substr(0, 40)));
  if (auto runs = read_runs(r, f); !runs) return std::unexpected(runs.error());
  f.horizon = static_cast<std::uint32_t>(*horizon);
  f.lower_bound = static_cast<std::uint32_t>(*bound);
  f.lower_bound_gap = static_cast<std::uint32_t>(*gap);
  f.row_words = *words;
  f.maximum_row_words = *widest;
  f.fingerprint = std::move(*fingerprint);
  f.invariants = std::move(*invariants);
  // Read last, because the optional parts can never refuse a phase.
  read_optional_parts(phase, f);
  return f;
}

// The totals a comparison prints are sums over phases; each must fit in a
// signed 64-bit count, so that no sum or difference of sums can wrap.
std::expected<void, std::string> check_sums(const RunSide& side, const std::string& label) {
  // The sums run in uint64. The builtins catch a wrap past 2^64 - 1, and the `<= limit` tests
  // catch sums between 2^63 and 2^64 - 1. For example, two phases with a median of 2^62 ns each
  // sum to 2^63 and are refused. A phase without row words adds 0.
  constexpr std::uint64_t limit = std::numeric_limits<std::int64_t>::max();
  std::uint64_t words = 0, widest = 0, median = 0;
  for (const auto& [id, f] : side.phases) {
    const bool fits = !__builtin_add_overflow(words, f.row_words.value_or(0), &words) &&
                      !__builtin_add_overflow(widest, f.maximum_row_words.value_or(0), &widest) &&
                      !__builtin_add_overflow(median, f.median_ns, &median) && words <= limit && widest <= limit &&
                      median <= limit;
    if (!fits)
      return std::unexpected(fmt::format("{}: the sums of rowWords, maximumRowWords or the median scheduling times "
                                         "over its phases pass 2^63 - 1",
                                         label));
  }
  return {};
}

// A failed run that wrote an error object gives its message. Otherwise, for instance a run that
// was killed before writing an error, the generic text is used.
std::string failure_message(const rapidjson::Value& json) {
  const auto error = json.FindMember("error");
  const bool has_message = error != json.MemberEnd() && error->value.IsObject() &&
                           error->value.HasMember("message") && error->value["message"].IsString();
  return has_message ? error->value["message"].GetString() : "the run did not end";
}

}  // namespace

// All paths are read before anything is joined, and the first document that fails to read ends the
// call with its refusal.
std::expected<RunDocument, std::string> read_documents(const std::vector<std::string>& paths, bool join_one) {
  std::vector<RunDocument> documents;
  for (const std::string& path : paths) {
    auto document = read_run_document(path);
    if (!document) return std::unexpected(document.error());
    documents.push_back(std::move(*document));
  }
  // With join_one set, even a single document goes through merge_run_documents, which gives a lone
  // shard the merged form (no shard, missing shards listed) instead of returning it unchanged.
  if (documents.size() == 1 && !join_one) return std::move(documents.front());
  return merge_run_documents(std::move(documents));
}

std::expected<RunSide, std::string> side_from_document(RunDocument document, const std::string& label) {
  const rapidjson::Value& json = document.json;
  RunSide side;
  side.notes = std::move(document.notes);
  const auto snapshot = json.FindMember("snapshot");
  // The digest is required because a comparison needs to know which snapshot each side ran on.
  if (snapshot == json.MemberEnd() || !snapshot->value.IsObject() || !snapshot->value.HasMember("digest") ||
      !snapshot->value["digest"].IsString())
    return std::unexpected(
        fmt::format("{} holds no snapshot digest: its run ended before the snapshot was read", label));
  side.digest = snapshot->value["digest"].GetString();
  const auto options = json.FindMember("options");
  // Setting an empty object first means a document without options compares as {} rather than
  // null. CopyFrom copies deeply into the side's own allocator, since `document` is destroyed when
  // this function returns.
  side.options.SetObject();
  if (options != json.MemberEnd()) side.options.CopyFrom(options->value, side.options.GetAllocator());
  for (const auto& phase : json["phases"].GetArray()) {
    if (!phase.IsObject() || !phase.HasMember("phase") || !phase["phase"].IsUint())
      return std::unexpected(fmt::format("{} holds a phase record without its figures", label));
    const std::uint32_t id = phase["phase"].GetUint();
    auto figures = phase_figures(phase, fmt::format("{} phase {}", label, id));
    if (!figures) return std::unexpected(figures.error());
    // emplace leaves an existing entry in place and reports false, which is how a phase id that
    // appears twice is detected.
    if (!side.phases.emplace(id, std::move(*figures)).second)
      return std::unexpected(fmt::format("phase {} appears twice in {}", id, label));
  }
  // Checked once all phases are in, so the limits apply to the whole side.
  if (auto sums = check_sums(side, label); !sums) return std::unexpected(sums.error());
  const auto status = json.FindMember("status");
  // Any status but the string "ok" marks the side incomplete, whether it is missing, not a string,
  // "error" or "incomplete". Its phases are still kept for comparison.
  if (status == json.MemberEnd() || !status->value.IsString() || std::string(status->value.GetString()) != "ok") {
    const std::string message = failure_message(json);
    // A joined document has an empty path, so its message is recorded without a path prefix.
    side.failures.push_back(document.path.empty() ? message : fmt::format("{}: {}", document.path, message));
    side.complete = false;
  }
  return side;
}

std::optional<RunSide> read_side(const std::vector<std::string>& paths, std::string& refusal) {
  // Called with join_one false, so a single path is compared as written, while several paths are
  // joined.
  auto document = read_documents(paths, false);
  if (!document) {
    refusal = document.error();
    return std::nullopt;
  }
  // A joined document has no path of its own, so it is labelled by every path given, separated by
  // commas.
  const std::string label = document->path.empty() ? fmt::format("{}", fmt::join(paths, ", ")) : document->path;
  auto side = side_from_document(std::move(*document), label);
  if (!side) {
    refusal = side.error();
    return std::nullopt;
  }
  return std::move(*side);
}

}  // namespace corvane::compare
