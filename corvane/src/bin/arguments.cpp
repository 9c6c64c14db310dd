// Command-line parsing with CLI11. Numbers are taken as text and converted
// here: the library's own conversion accepts hexadecimal and octal forms,
// wraps negative values and saturates values beyond 64 bits.
#include "bin/arguments.hpp"

#include <limits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "report/version.hpp"

namespace corvane {

namespace {

// Phase identifiers, --relocate-by and --threads are capped at 32 bits; counts and seeds may use
// all 64.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Accepts exactly what parse_decimal accepts and otherwise tells overflow apart from bad text:
// with kU32Max, "4294967296" is all digits and gets the "above the largest allowed value" message,
// while "0x10" or "-1" gets "not a decimal number".
CLI::Validator decimal_up_to(std::uint64_t maximum) {
  return CLI::Validator(
      [maximum](std::string& text) -> std::string {
        if (parse_decimal(text, maximum)) return {};
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (digits) return fmt::format("{} is above the largest allowed value {}", text, maximum);
        return fmt::format("{} is not a decimal number", text.empty() ? "an empty value" : text);
      },
      "");
}

// Dereferences without a check: it is called only on texts that passed a decimal_up_to check or on
// the fixed defaults "0" and "1". The 64-bit bound here is wider than some checks, so convert
// narrows after the check has already applied the smaller one.
std::uint64_t number(const std::string& text) { return *parse_decimal(text, kU64Max); }

// Exit code 2, with the reason, the usage line and a pointer to --help as one message.
CommandLineExit rejected(const CLI::App& app, std::string_view why) {
  return {2, {},
          fmt::format("{}: {}\n{}Run with --help for more information.\n", kName, why,
                      CLI::Formatter().make_usage(&app, kName))};
}

}  // namespace

// Only plain ASCII digits: no sign, space or prefix; leading zeros are accepted and empty text is
// refused. The test before each step rejects overflow without computing it. With maximum
// 4294967295 and value 429496729, digit 5 passes ((4294967295 - 5) / 10 = 429496729), while digit
// 6 fails because the bound drops to 429496728.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t maximum) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (maximum - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Splits at the first slash. Any further slash makes the count part fail to parse, and index <
// count is required, so "0/0" and "3/2" are refused and a count of zero can never result.
std::optional<Shard> parse_shard(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto index = parse_decimal(text.substr(0, slash), kU64Max);
  const auto count = parse_decimal(text.substr(slash + 1), kU64Max);
  if (!index || !count || *index >= *count) return std::nullopt;
  return Shard{*index, *count};
}

// A single number N gives the range N..N. Either side of ".." may not be empty, and "5..3" is
// refused because first must not exceed last. Tile numbers are not bounded here.
std::optional<TileRange> parse_tile_range(std::string_view text) {
  const auto dots = text.find("..");
  if (dots == std::string_view::npos) {
    const auto tile = parse_decimal(text, kU64Max);
    if (!tile) return std::nullopt;
    return TileRange{*tile, *tile};
  }
  const auto first = parse_decimal(text.substr(0, dots), kU64Max);
  const auto last = parse_decimal(text.substr(dots + 2), kU64Max);
  if (!first || !last || *first > *last) return std::nullopt;
  return TileRange{*first, *last};
}

// Items are separated by commas. "critical" only sets the flag, so it may appear more than once;
// every other item must be a range. An empty text, a trailing comma or ",," gives an empty item,
// which parse_tile_range refuses.
std::optional<TileSelection> parse_tile_selection(std::string_view text) {
  TileSelection selection;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item == "critical") {
      selection.critical = true;
    } else {
      const auto range = parse_tile_range(item);
      if (!range) return std::nullopt;
      selection.ranges.push_back(*range);
    }
    if (comma == std::string_view::npos) return selection;
    text.remove_prefix(comma + 1);
  }
}

// Returns the 1-based position of the first empty item, or nothing when no item is empty; it
// serves only the error message. Example: "1,,3" gives 2, "1," gives 2 and "" gives 1.
std::optional<std::size_t> empty_tile_item(std::string_view text) {
  for (std::size_t item = 1;; ++item) {
    const auto comma = text.find(',');
    if (comma == 0 || text.empty()) return item;
    if (comma == std::string_view::npos) return std::nullopt;
    text.remove_prefix(comma + 1);
  }
}

namespace {

// An empty item is reported by its position. Any other refusal, including a reversed range, gets
// the generic range message.
CLI::Validator tile_selection_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_tile_selection(text)) return "";
        if (const auto item = empty_tile_item(text)) return fmt::format("item {} of {} is empty", *item, text);
        return fmt::format("{} is not a tile range A..B", text);
      },
      "");
}

// Options that parse one by one but do not go together.
std::optional<std::string> combination_fault(const CLI::App& app, bool check, const std::string& timeline_tiles) {
  // A check measures and draws nothing, and writes only its own lines. Not
  // CLI11's excludes(), which would mark the other options in the help.
  if (check) {
    // app.count counts occurrences on the command line, so options that only carry defaults never
    // trip this.
    for (const char* excluded : {"--format", "--timeline", "--dump-tile", "--warmup", "--iterations", "--explain",
                                 "--order", "--explore", "--explore-exhaustive"})
      if (app.count(excluded) > 0) return fmt::format("--check excludes {}", excluded);
  }
  // The chain's tiles are known only from an explanation.
  if (app.count("--explain") == 0 && parse_tile_selection(timeline_tiles).value_or(TileSelection{}).critical)
    return "--timeline-tiles critical needs --explain";
  // Orders from a file are placed as given, so they are refused together with width selection and
  // the replay cache.
  if (app.count("--order") > 0) {
    for (const char* excluded : {"--select-widths", "--replay-cache"})
      if (app.count(excluded) > 0) return fmt::format("--order excludes {}", excluded);
  }
  return std::nullopt;
}

// The options taken as text, converted once the whole line has parsed.
struct OptionTexts {
  // One text per --phase occurrence, each converted in convert.
  std::vector<std::string> phases;
  // Options that are always converted get text defaults that parse, so number() never sees empty
  // text for them.
  std::string warmup = "0";
  std::string iterations = "1";
  std::string relocate_by = "0";
  // Empty means the option was not given; convert then leaves the matching field unset. The same
  // holds for the other texts without a default.
  std::string dump_tile;
  std::string format = "text";
  std::string timeline_dir;
  std::string timeline_tiles;
  std::string shard;
  std::string threads;
  std::string order_file;
  std::string explore = "0";
  std::string explore_seed = "0";
  std::string explore_out;
};

// The four groups below are added in the order the help lists the options.
void add_measurement_options(CLI::App& app, Arguments& args, OptionTexts& t) {
  // Required positional argument; parsing fails when it is missing.
  app.add_option("SNAPSHOT", args.snapshot, "JSON snapshot written by marrowick --export-exchange-schedule")
      ->required()
      ->type_name("");
  app.add_option("--phase", t.phases, "Restrict the benchmark to these physical exchange phase IDs")
      ->type_name("<PHASES>")
      ->allow_extra_args(false)  // one value per occurrence; repeat the option for more
      ->check(decimal_up_to(kU32Max));
  app.add_option("--warmup", t.warmup, "Untimed scheduler/codegen runs before measurement")
      ->type_name("<WARMUP>")
      ->default_str("0")
      ->check(decimal_up_to(kU64Max));
  app.add_option("--iterations", t.iterations, "Timed scheduler/codegen runs per selected phase")
      ->type_name("<ITERATIONS>")
      ->default_str("1")
      ->check(decimal_up_to(kU64Max));
  app.add_flag("--first-iteration-only", args.first_iteration_only,
               "Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe scheduler "
               "behavior used before Repeat-aware memory-element hazard checking");
  app.add_flag("--select-widths", args.select_widths,
               "Include the production comparison of ordinary and paired transfers");
  app.add_flag("--replay-cache", args.replay_cache,
               "Populate the production recipe cache before timing, then measure replay");
}

void add_analysis_options(CLI::App& app, Arguments& args, OptionTexts& t) {
  app.add_flag("--explain", args.explain,
               "Explain each phase's horizon: critical chain, cycles by cause and a tighter lower bound");
  app.add_option("--order", t.order_file,
                 "Place the phases this JSON file lists in the transfer orders it gives, under the production "
                 "rules")
      ->type_name("<FILE>");
  // Kept so that --explore-seed and --explore-out can require --explore through needs().
  CLI::Option* explore_option =
      app.add_option("--explore", t.explore,
                     "After the timed runs, try up to this many other orders of each phase under the same rules "
                     "and report the best")
          ->type_name("<N>")
          ->check(decimal_up_to(kU64Max));
  app.add_option("--explore-seed", t.explore_seed, "Seed of the orders --explore draws")
      ->type_name("<SEED>")
      ->default_str("0")
      ->check(decimal_up_to(kU64Max))
      ->needs(explore_option);
  app.add_option("--explore-out", t.explore_out,
                 "Write each explored phase's best order into this folder as phase-<id>.order.json, for --order")
      ->type_name("<DIR>")
      ->needs(explore_option);
  app.add_flag("--explore-exhaustive", args.explore_exhaustive,
               "After the timed runs, try every order of each phase (at most 10 transfers) and report the "
               "shortest horizon");
}

void add_run_options(CLI::App& app, Arguments& args, OptionTexts& t) {
  app.add_option("--relocate-by", t.relocate_by,
                 "Relocate every source/destination by this many bytes after cache warmup")
      ->type_name("<RELOCATE_BY>")
      ->default_str("0")
      ->check(decimal_up_to(kU32Max));
  app.add_option("--dump-tile", t.dump_tile, "Decode the generated exchange program for this logical tile")
      ->type_name("<DUMP_TILE>")
      ->check(decimal_up_to(kU64Max));
  app.add_option("--threads", t.threads,
                 "Threads that schedule a phase (default: one per hardware thread it may use); the results are "
                 "the same for every count")
      ->type_name("<THREADS>")
      ->check(decimal_up_to(kU32Max));

  app.add_flag("--check", args.check,
                                    "Check every phase and list each faulty one with its place; no timing, no "
                                    "report lines");
}

void add_output_options(CLI::App& app, OptionTexts& t) {
  app.add_option("--format", t.format,
                 "Output form: the report lines (text), one JSON document (json) or one JSON record per line, "
                 "written as each phase finishes (jsonl)")
      ->type_name("<FORMAT>")
      ->default_str("text")
      ->check(CLI::IsMember({"text", "json", "jsonl"}));
  // Kept so that --timeline-tiles can require --timeline.
  CLI::Option* timeline =
      app.add_option("--timeline", t.timeline_dir, "Write an SVG timeline of every measured phase into this folder")
          ->type_name("<DIR>");
  app.add_option("--timeline-tiles", t.timeline_tiles, "Draw only these logical tiles in the timeline: A, A..B (B included), "
                 "and `critical` for the tiles of the critical chain (with --explain), separated by commas")
      ->type_name("<TILES>")
      ->check(tile_selection_check())
      ->needs(timeline);
  app.add_option("--shard", t.shard, "Measure only the phases at snapshot positions equal to I modulo N")
      ->type_name("<I/N>")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return parse_shard(text) ? "" : fmt::format("{} is not a shard I/N with 0 <= I < N", text);
          },
          ""));
}

// Runs only after a successful parse and the combination check. Every text then either holds its
// default or has passed its validator, so the casts to 32 bits cannot drop digits: those options
// were checked against kU32Max.
void convert(const CLI::App& app, const OptionTexts& t, Arguments& args) {
  for (const std::string& phase : t.phases) args.phases.push_back(static_cast<std::uint32_t>(number(phase)));
  args.warmup = number(t.warmup);
  args.iterations = number(t.iterations);
  args.relocate_by = static_cast<std::uint32_t>(number(t.relocate_by));
  if (!t.dump_tile.empty()) args.dump_tile = number(t.dump_tile);
  // Keyed on whether the option was given rather than on its text, so an explicitly empty path
  // still sets order_file.
  if (app.count("--order") > 0) args.order_file = t.order_file;
  args.explore = number(t.explore);
  args.explore_seed = number(t.explore_seed);
  if (app.count("--explore-out") > 0) args.explore_out = t.explore_out;
  if (!t.threads.empty()) args.threads = number(t.threads);
  // The format check admits only text, json and jsonl, so every other value here is text.
  args.format = t.format == "json"    ? OutputFormat::Json
                : t.format == "jsonl" ? OutputFormat::JsonLines
                                    : OutputFormat::Text;
  if (!t.timeline_dir.empty()) args.timeline_dir = t.timeline_dir;
  if (!t.timeline_tiles.empty()) args.timeline_tiles = *parse_tile_selection(t.timeline_tiles);
  // parse_shard cannot fail here because the --shard validator already accepted the same text.
  if (!t.shard.empty()) args.shard = parse_shard(t.shard);
}

}  // namespace

// Help and version come back as exit 0 with their text, parse errors and combination faults as
// exit 2 with the usage line. Only a command line that passes every check is converted and
// returned.
std::expected<Arguments, CommandLineExit> parse_arguments(int argc, const char* const* argv) {
  CLI::App app(kDescription, kName);
  app.set_version_flag("-V,--version", fmt::format("{} {}", kName, kVersion), "Print version");
  Arguments args;
  OptionTexts texts;
  add_measurement_options(app, args, texts);
  add_analysis_options(app, args, texts);
  add_run_options(app, args, texts);
  add_output_options(app, texts);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CommandLineExit{0, app.help(), {}});
  } catch (const CLI::CallForVersion& e) {
    return std::unexpected(CommandLineExit{0, std::string(e.what()) + "\n", {}});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(rejected(app, e.what()));
  }
  if (auto fault = combination_fault(app, args.check, texts.timeline_tiles)) return std::unexpected(rejected(app, *fault));
  convert(app, texts, args);
  // Keeps the arguments after the program name, in their given order.
  for (int i = 1; i < argc; ++i) args.command_line.emplace_back(argv[i]);
  return args;
}

}  // namespace corvane
