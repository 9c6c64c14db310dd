// Written with RapidJSON's streaming writer. Millisecond figures are written
// as the very digits of the text line (three decimals), so the two forms never
// disagree by a rounding; the fingerprint and the digest are hexadecimal
// strings because many JSON readers lose bits of 64-bit numbers. Both forms
// share every field: the document nests the phase records in one object, the
// lines form gives each record a line of its own and a "record" member.
#include "report/json_report.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "report/lossy_text.hpp"
#include "report/run_context.hpp"
#include "report/version.hpp"
#include "exchange/support/execution_context.hpp"

namespace corvane {

namespace {

// Whole nanoseconds of a duration, e.g. 2 s and 5 ns give 2000000005, written beside the
// millisecond figure as its exact value.
std::uint64_t nanoseconds(Duration d) { return d.seconds * 1'000'000'000u + d.nanos; }

// `Lines`: one record per line (jsonl), else one indented document.
template <bool Lines>
class JsonReportWriter final : public ReportWriter {
  using Writer = std::conditional_t<Lines, rapidjson::Writer<rapidjson::StringBuffer>,
                                    rapidjson::PrettyWriter<rapidjson::StringBuffer>>;

public:
  // Opens the top-level object and writes the run's fields. In the document form this object stays
  // open until `total` or `failed` closes it; in the lines form it is the run record, which
  // `header` or `failed` ends.
  JsonReportWriter(const Arguments& args, std::FILE* out, std::optional<std::uint64_t> order_digest)
      : out_(out), json_(buffer_) {
    if constexpr (!Lines) json_.SetIndent(' ', 2);
    json_.StartObject();
    // The "record" member comes first, so a reader of the lines form learns each line's kind
    // before its other fields.
    if constexpr (Lines) record("run");
    // Tells `failed` that the run record of the lines form is still open and must be ended before
    // the error record starts.
    run_open_ = true;
    key("schema");
    json_.Uint(kJsonSchema);
    key("corvane");
    json_.StartObject();
    key("version");
    string(kVersion);
    key("compiler");
    string(compiler_description());
    key("cpu");
    string(cpu_model());
    json_.EndObject();
    key("commandLine");
    json_.StartArray();
    for (const std::string& argument : args.command_line) string(lossy_text(argument));
    json_.EndArray();
    options(args, order_digest);
    // Only the finished text leaves; the writer keeps its open object, so later calls go on
    // filling it.
    drain();
  }

  // Adds the snapshot's fields to the run object still open. The lines form then ends the run
  // line; the document form opens the phases array that each phase record joins as an element.
  void header(const RunHeader& h) override {
    key("snapshot");
    json_.StartObject();
    key("path");
    string(lossy_text(h.path));
    key("digest");
    // Sixteen zero-padded hexadecimal digits, e.g. a digest of 0xab prints as 00000000000000ab, so
    // no bits are lost to a reader's 64-bit limits.
    string(fmt::format("{:016x}", h.snapshot_digest));
    key("digestAlgorithm");
    string("siphash-1-3");
    key("bytes");
    json_.Uint64(h.snapshot_bytes);
    key("tiles");
    json_.Uint(h.tiles);
    json_.EndObject();
    key("selectedPhases");
    json_.Uint64(h.phases);
    key("warmup");
    json_.Uint64(h.warmup);
    key("iterations");
    json_.Uint64(h.iterations);
    key("repeatAware");
    json_.Bool(h.repeat_aware);
    key("selectedPhaseIds");
    json_.StartArray();
    for (const std::uint32_t id : h.phase_ids) json_.Uint(id);
    json_.EndArray();
    if constexpr (Lines)
      end_line();
    else
      open_phases();
    drain();
  }

  // Keeps the phase for the error record of `failed` and the position for the Position figure, and
  // drops a dump left over from an earlier phase.
  void phase_started(std::uint32_t phase, std::uint64_t position) override {
    current_ = phase;
    position_ = position;
    dump_.reset();
  }

  // Held until `phase` writes the record, which is where the dump appears.
  void tile_dump(const TileDump& dump) override { dump_ = dump; }

  void phase(const MeasuredPhase& m) override {
    // Each line of the lines form is a new top-level value, so the writer is reset before it; in
    // the document form the object becomes the next element of the open phases array.
    if constexpr (Lines) json_.Reset(buffer_);
    json_.StartObject();
    if constexpr (Lines) record("phase");
    for (const PhaseFigureKey& f : kPhaseFigureKeys) figure(f, m);
    if (dump_) {
      key("tileDump");
      json_.StartObject();
      key("logicalTile");
      json_.Uint64(dump_->tile);
      key("lines");
      json_.StartArray();
      std::string_view text = dump_->text;
      // Splits the dump at each newline: "a\n\nb\n" gives "a", "", "b", with no empty entry after
      // a final newline.
      while (!text.empty()) {
        const auto end = text.find('\n');
        string(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      }
      json_.EndArray();
      dumped_fields(*dump_);
      json_.EndObject();
    }
    if (m.explanation) explanation(*m.explanation);
    if (m.exploration) exploration(*m.exploration);
    if (m.exhaustive) exhaustive(*m.exhaustive);
    json_.EndObject();
    if constexpr (Lines) buffer_.Put('\n');
    // Cleared once the record is out, so an error after this phase is not credited to it by
    // `failed`.
    current_.reset();
    dump_.reset();
    drain();
  }

  // In the lines form a fresh "total" record is started; in the document form the phases array is
  // closed and the figures join the run object, which the last EndObject closes in either form.
  void total(const RunTotals& totals) override {
    if constexpr (Lines) {
      json_.Reset(buffer_);
      json_.StartObject();
      record("total");
    }
    // In the lines form `phases_open_` is never set, so this writes nothing there.
    close_phases();
    if (totals.attribution) {
      key("explain");
      json_.StartObject();
      attribution(*totals.attribution);
      key("gap");
      json_.StartObject();
      gap_cycles(totals.gap_busy, totals.gap_idle);
      json_.EndObject();
      json_.EndObject();
    }
    if (const auto& explored = totals.exploration) {
      key("explore");
      json_.StartObject();
      key("phases");
      json_.Uint64(explored->phases);
      key("productionHorizonCycles");
      json_.Uint64(explored->production);
      key("bestHorizonCycles");
      json_.Uint64(explored->best);
      key("chainLowerBoundCycles");
      json_.Uint64(explored->chain_bound);
      json_.EndObject();
    }
    millis("totalMs", totals.elapsed);
    key("totalNs");
    json_.Uint64(nanoseconds(totals.elapsed));
    key("status");
    string("ok");
    json_.EndObject();
    // Both forms end with a newline after the last object.
    buffer_.Put('\n');
    drain();
  }

  // May come before `header` has run. The lines form first ends a run record still open. The
  // document form opens an empty phases array when none is open, so "phases" is present before
  // "status" even when no phase was measured.
  void failed(const CommandError& error) override {
    if constexpr (Lines) {
      if (run_open_) end_line();
      json_.Reset(buffer_);
      json_.StartObject();
      record("total");
    } else {
      if (!phases_open_) open_phases();
      close_phases();
    }
    key("status");
    string("error");
    key("error");
    json_.StartObject();
    key("message");
    string(error.message());
    key("causes");
    json_.StartArray();
    for (const std::string& cause : error.causes()) string(cause);
    json_.EndArray();
    const ErrorLocation& at = error.location();
    key("phase");
    // The phase being measured wins over the one in the error's location; null when neither is
    // known.
    if (current_)
      json_.Uint(*current_);
    else if (at.phase)
      json_.Uint(*at.phase);
    else
      json_.Null();
    // These four keys are always present, null when unknown, so every error object has the same
    // shape.
    optional_uint("transfer", at.transfer);
    optional_uint("line", at.line);
    optional_uint("column", at.column);
    optional_uint("tile", at.tile);
    key("notes");
    json_.StartArray();
    for (const std::string& note : error.notes()) string(note);
    json_.EndArray();
    json_.EndObject();
    // Closes the error object, then the record or the whole document.
    json_.EndObject();
    buffer_.Put('\n');
    drain();
  }

private:
  template <class T>
  void optional_uint(std::string_view name, const std::optional<T>& value) {
    // The key is always written, with null standing for absent; contrast the instruction fields
    // further down, which are left out when absent.
    key(name);
    if (value)
      json_.Uint64(*value);
    else
      json_.Null();
  }
  void record(std::string_view kind) {
    key("record");
    string(kind);
  }
  // Ends the run record of the lines form.
  void end_line() {
    // Closes the object the constructor opened and clears `run_open_`, so `failed` does not close
    // it a second time.
    json_.EndObject();
    buffer_.Put('\n');
    run_open_ = false;
  }

  // Writes one member per named part that `attribution_parts` yields, in the order it yields them.
  void attribution(const ipu_codegen::exchange::HorizonAttribution& a) {
    key("attribution");
    json_.StartObject();
    for (const auto& [name, cycles] : attribution_parts(a)) {
      key(name);
      json_.Uint64(cycles);
    }
    json_.EndObject();
  }

  // The phase's `explore` object, with exactly these keys.
  void exploration(const PhaseExploration& e) {
    key("explore");
    json_.StartObject();
    key("productionHorizonCycles");
    json_.Uint(e.production_horizon);
    key("bestHorizonCycles");
    json_.Uint(e.best_horizon);
    key("bestRowFingerprint");
    string(fmt::format("{:016x}", e.best_row_fingerprint));
    key("candidates");
    json_.Uint64(e.candidates);
    key("bestKind");
    string(e.best_kind);
    key("improvementCycles");
    json_.Uint(e.improvement());
    key("improvementPercent");
    json_.Double(e.improvement_percent());
    key("endpointLowerBoundCycles");
    json_.Uint(e.endpoint_lower_bound);
    key("chainLowerBoundCycles");
    json_.Uint(e.chain_lower_bound);
    key("gapClosedPercent");
    if (const auto closed = e.gap_closed_percent())
      json_.Double(*closed);
    else
      json_.Null();
    // Only when they hold, so a plain exploration's object keeps its keys.
    if (e.shows_closeness()) candidate_horizons(e);
    // Written only for an exploration that began from a given order, keeping the keys of other
    // explorations unchanged.
    if (e.from_given_order) {
      key("start");
      string("order");
    }
    if (e.stopped_early) {
      key("stoppedEarly");
      json_.Bool(true);
    }
    json_.EndObject();
  }

  // How close the candidates came when none beat the start.
  void candidate_horizons(const PhaseExploration& e) {
    // Reads through `horizons` with no check, so it must only be called when `shows_closeness()`
    // holds, as at its one caller.
    key("candidateHorizonCycles");
    json_.StartObject();
    key("least");
    json_.Uint(e.horizons->least);
    key("median");
    json_.Uint(e.horizons->median);
    key("largest");
    json_.Uint(e.horizons->largest);
    json_.EndObject();
    optional_uint("closestRowWords", e.closest_row_words);
    key("productionRowWords");
    json_.Uint64(e.production_row_words);
  }

  // One link of the chain: where it waited and, past its release, why.
  void chain_link(const ipu_codegen::exchange::ChainLink& link) {
    using ipu_codegen::exchange::cause_name;
    using ipu_codegen::exchange::side_name;
    json_.StartObject();
    key("transfer");
    json_.Uint(link.transfer);
    key("source");
    json_.Uint(link.source);
    key("destinations");
    json_.StartArray();
    for (const std::uint16_t d : link.destinations) json_.Uint(d);
    json_.EndArray();
    key("offset");
    json_.Uint(link.offset);
    key("start");
    json_.Uint(link.start);
    key("end");
    json_.Uint(link.end);
    key("cause");
    string(cause_name(link.cause));
    key("after");
    if (link.after)
      json_.Uint(*link.after);
    else
      json_.Null();
    key("beyond");
    json_.StartObject();
    key("cause");
    string(cause_name(link.beyond));
    key("cycles");
    // Cycles waited past the release, never negative: offset 120 and release 100 give 20, while
    // release 130 gives 0 through the min.
    json_.Uint(link.offset - std::min(link.release, link.offset));
    key("after");
    if (link.memory_after)
      json_.Uint(*link.memory_after);
    else
      json_.Null();
    memory_wait(link.memory);
    json_.EndObject();
    optional_uint("tile", link.tile);
    key("side");
    // A side is written only when a tile is known; otherwise null, matching the tile key above it.
    if (link.tile)
      string(side_name(link.side));
    else
      json_.Null();
    json_.EndObject();
  }

  // The phase's `exhaustive` object.
  void exhaustive(const PhaseExhaustive& e) {
    key("exhaustive");
    json_.StartObject();
    key("orders");
    json_.Uint64(e.orders);
    key("optimalHorizonCycles");
    json_.Uint(e.optimal_horizon);
    key("productionHorizonCycles");
    json_.Uint(e.production_horizon);
    key("provenOptimal");
    json_.Bool(e.proven_optimal);
    json_.EndObject();
  }

  // The phase's `explain` object.
  void explanation(const ipu_codegen::exchange::PhaseExplanation& e) {
    using ipu_codegen::exchange::cause_name;
    using ipu_codegen::exchange::side_name;
    key("explain");
    json_.StartObject();
    key("chain");
    json_.StartArray();
    for (const auto& link : e.chain) chain_link(link);
    json_.EndArray();
    attribution(e.attribution);
    key("bounds");
    json_.StartObject();
    key("endpointLowerBoundCycles");
    json_.Uint(e.bounds.endpoint);
    key("chainLowerBoundCycles");
    json_.Uint(e.bounds.chain);
    key("setBy");
    string(e.bounds.set_by);
    // The same pairing as for a link: the side is null whenever the setting tile is unknown.
    optional_uint("setByTile", e.bounds.set_by_tile);
    key("setBySide");
    if (e.bounds.set_by_tile)
      string(side_name(e.bounds.set_by_side));
    else
      json_.Null();
    json_.EndObject();
    key("gap");
    json_.StartObject();
    key("tile");
    json_.Uint(e.gap.tile);
    key("side");
    string(side_name(e.gap.side));
    gap_cycles(e.gap.busy, e.gap.idle);
    json_.EndObject();
    json_.EndObject();
  }

  // Shared by a phase's gap and the run's totals, so both idle objects carry the same keys.
  void gap_cycles(std::uint64_t busy, const ipu_codegen::exchange::IdleAttribution& idle) {
    key("busyCycles");
    json_.Uint64(busy);
    key("idle");
    json_.StartObject();
    for (const auto& [name, cycles] : idle_parts(idle)) {
      key(name);
      json_.Uint64(cycles);
    }
    json_.EndObject();
  }

  // A memory beyond's place, inside the link's `beyond` object: all null
  // for a fabric beyond (or a culprit not found).
  void memory_wait(const std::optional<ipu_codegen::exchange::MemoryWait>& m) {
    // Writes null for a missing range; the comma expression lets the lambda return void in a
    // single line.
    const auto range = [this](std::string_view name, const ipu_codegen::exchange::ByteRange* r) {
      key(name);
      if (!r) return json_.Null(), void();
      json_.StartObject();
      key("begin");
      json_.Uint(r->begin);
      key("end");
      json_.Uint(r->end);
      json_.EndObject();
    };
    // When there is no memory wait, the tile, element and both ranges are all written as null
    // rather than left out.
    optional_uint("tile", m ? std::optional<std::uint16_t>(m->tile) : std::nullopt);
    key("element");
    if (m) {
      json_.StartObject();
      key("index");
      json_.Uint(m->element.index);
      key("upper");
      json_.Bool(m->element.upper);
      json_.EndObject();
    } else {
      json_.Null();
    }
    range("range", m ? &m->range : nullptr);
    range("afterRange", m ? &m->after_range : nullptr);
  }

  void dumped_fields(const TileDump& dump) {
    key("activities");
    json_.StartArray();
    for (const DumpedActivity& a : dump.activities) {
      json_.StartObject();
      key("transfer");
      json_.Uint64(a.transfer);
      key("kind");
      string(a.kind);
      key("startCycle");
      json_.Uint(a.start_cycle);
      key("endCycle");
      json_.Uint(a.end_cycle);
      key("memoryEnd");
      json_.Uint(a.memory_end);
      key("address");
      // The address is written as unpadded hexadecimal with a 0x prefix, e.g. 0x1f40.
      string(fmt::format("0x{:x}", a.address));
      key("words");
      json_.Uint(a.words);
      json_.EndObject();
    }
    json_.EndArray();
    key("instructions");
    json_.StartArray();
    for (const DumpedInstruction& i : dump.instructions) {
      json_.StartObject();
      key("word");
      json_.Uint(i.word);
      key("startCycle");
      json_.Uint(i.start_cycle);
      key("endCycle");
      json_.Uint(i.end_cycle);
      key("kind");
      string(i.kind);
      // Absent instruction fields are left out entirely rather than written as null.
      auto text = [&](const char* name, const std::optional<std::string>& v) {
        if (!v) return;
        key(name);
        string(*v);
      };
      auto number = [&](const char* name, const std::optional<std::uint32_t>& v) {
        if (!v) return;
        key(name);
        json_.Uint(*v);
      };
      text("stream", i.stream);
      number("value", i.value);
      text("encoding", i.encoding);
      number("words", i.words);
      number("rawOperand", i.raw_operand);
      number("sendControl", i.send_control);
      // Only Send instructions carry a controls array, written even when it holds no control.
      if (i.kind == "Send") {
        key("controls");
        json_.StartArray();
        for (const DumpedControl& c : i.controls) {
          json_.StartObject();
          key("stream");
          string(c.stream);
          key("value");
          json_.Uint(c.value);
          json_.EndObject();
        }
        json_.EndArray();
      }
      json_.EndObject();
    }
    json_.EndArray();
  }

  // One figure of the phase record, written as its kind says.
  void figure(const PhaseFigureKey& f, const MeasuredPhase& m) {
    // Millis and Nanos figures write their own keys and return here, so the switch below never
    // sees them; their cases are listed only so that every kind is covered.
    if (f.kind == FigureKind::Millis) return millis(f.key, figure_value(m.report, f.figure).duration);
    if (f.kind == FigureKind::Nanos)
      return durations(f.key, f.figure == PhaseFigure::ScheduleRuns ? m.schedule_runs : m.check_runs);
    key(f.key);
    // The position comes from `phase_started`, not from the report.
    if (f.figure == PhaseFigure::Position) return void(json_.Uint64(position_));
    const FigureValue v = figure_value(m.report, f.figure);
    switch (f.kind) {
      case FigureKind::Whole: json_.Uint64(v.whole); break;
      case FigureKind::Flag: json_.Bool(v.whole != 0); break;
      case FigureKind::Hex: string(fmt::format("{:016x}", v.whole)); break;
      case FigureKind::Text: string(v.text); break;
      case FigureKind::Millis:
      case FigureKind::Nanos: break;
    }
  }

  // The length is passed explicitly, so a view that is not null-terminated is written whole.
  void key(std::string_view name) { json_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size())); }
  void string(std::string_view text) { json_.String(text.data(), static_cast<rapidjson::SizeType>(text.size())); }

  void millis(std::string_view name, Duration d) {
    key(name);
    const std::string digits = format_millis(d.millis());
    // The digits go in unchanged as a number, so 1.5 ms appears as 1.500, exactly as on the text
    // line, where a Double write would not keep the three decimals.
    json_.RawValue(digits.data(), digits.size(), rapidjson::kNumberType);
  }

  void durations(std::string_view name, const std::vector<Duration>& list) {
    key(name);
    json_.StartArray();
    // Each run's duration is given in whole nanoseconds, unrounded.
    for (const Duration d : list) json_.Uint64(nanoseconds(d));
    json_.EndArray();
  }

  void options(const Arguments& a, std::optional<std::uint64_t> order_digest) {
    key("options");
    json_.StartObject();
    key("snapshot");
    string(lossy_text(a.snapshot));
    key("phases");
    json_.StartArray();
    for (const std::uint32_t phase : a.phases) json_.Uint(phase);
    json_.EndArray();
    key("warmup");
    json_.Uint64(a.warmup);
    key("iterations");
    json_.Uint64(a.iterations);
    key("threads");
    // When no thread count was given, records spare_workers() plus one.
    json_.Uint64(a.threads ? *a.threads : ipu_codegen::exchange::spare_workers() + 1u);
    key("format");
    string(Lines ? "jsonl" : "json");
    key("firstIterationOnly");
    json_.Bool(a.first_iteration_only);
    key("selectWidths");
    json_.Bool(a.select_widths);
    key("replayCache");
    json_.Bool(a.replay_cache);
    key("relocateBy");
    json_.Uint(a.relocate_by);
    key("dumpTile");
    if (a.dump_tile)
      json_.Uint64(*a.dump_tile);
    else
      json_.Null();
    key("timeline");
    if (a.timeline_dir)
      string(lossy_text(*a.timeline_dir));
    else
      json_.Null();
    key("shard");
    // A shard is written as "index/count", e.g. "2/8".
    if (a.shard)
      string(fmt::format("{}/{}", a.shard->index, a.shard->count));
    else
      json_.Null();
    // Written only when given, so that the documents of runs without them
    // keep their bytes; a comparison reads a missing one as absent.
    if (a.order_file) {
      key("order");
      string(lossy_text(*a.order_file));
      // The order by its content, so that runs of one order compare wherever its file lay.
      if (order_digest) {
        key("orderDigest");
        string(fmt::format("{:016x}", *order_digest));
      }
    }
    if (a.explain) {
      key("explain");
      json_.Bool(true);
    }
    // The seed is written only beside a nonzero exploration count.
    if (a.explore > 0) {
      key("explore");
      json_.Uint64(a.explore);
      key("exploreSeed");
      json_.Uint64(a.explore_seed);
    }
    json_.EndObject();
  }

  void open_phases() {
    key("phases");
    json_.StartArray();
    phases_open_ = true;
  }
  void close_phases() {
    // Safe to call twice; the array is closed at most once.
    if (phases_open_) json_.EndArray();
    phases_open_ = false;
  }

  // Hands what is formatted so far to the output, so a phase's record leaves
  // with the phase.
  void drain() {
    // Writes the buffered bytes to `out_` and empties the buffer, so what is written stays in step
    // with the calls made so far.
    std::fwrite(buffer_.GetString(), 1, buffer_.GetSize(), out_);
    buffer_.Clear();
  }

  std::FILE* out_;
  // Must be declared before `json_`, which is constructed with a reference to it and so needs it
  // built first.
  rapidjson::StringBuffer buffer_;
  Writer json_;
  bool run_open_ = false;
  bool phases_open_ = false;
  // Set between `phase_started` and the end of `phase`.
  std::optional<std::uint32_t> current_;
  std::uint64_t position_ = 0;
  std::optional<TileDump> dump_;
};

}  // namespace

std::unique_ptr<ReportWriter> make_json_report_writer(const Arguments& args, std::FILE* out,
                                                      std::optional<std::uint64_t> order_digest) {
  // JsonLines selects the one-record-per-line form; every other format gets the indented document.
  if (args.format == OutputFormat::JsonLines) return std::make_unique<JsonReportWriter<true>>(args, out, order_digest);
  return std::make_unique<JsonReportWriter<false>>(args, out, order_digest);
}

}  // namespace corvane
