// corvane-gen: the command line of the synthetic snapshot generator. It
// reads the settings, refuses those no valid snapshot can satisfy, and
// writes the snapshot to a file or to standard output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "generator.hpp"

namespace {

using corvane_gen::Pattern;

// Joins the single-pattern names in table order with ", " for the --pattern help text and the
// unknown-pattern message; group names are left to group_names.
std::string pattern_names() {
  std::string names;
  for (const auto& p : corvane_gen::kPatternNames) {
    if (!names.empty()) names += ", ";
    names += p.name;
  }
  return names;
}

// Joins with " and ", so the two groups read "mixed and random-mixed" after the single names in
// the error message.
std::string group_names() {
  std::string names;
  for (const auto& g : corvane_gen::kPatternGroups) {
    if (!names.empty()) names += " and ";
    names += g.name;
  }
  return names;
}

// A group name stands for its patterns; a list repeats names to weight them.
bool parse_patterns(const std::vector<std::string>& names, std::vector<Pattern>& patterns) {
  // Each name is matched against both tables and appends to patterns: a group adds all six of its
  // patterns, a single name adds one. Repeats weight the rotation, so "hazard,hazard,broadcast"
  // gives three entries and draws hazard two times in three.
  for (const std::string& name : names) {
    bool found = false;
    for (const auto& g : corvane_gen::kPatternGroups) {
      if (g.name == name) {
        patterns.insert(patterns.end(), g.patterns.begin(), g.patterns.end());
        found = true;
      }
    }
    for (const auto& p : corvane_gen::kPatternNames) {
      if (p.name == name) {
        patterns.push_back(p.pattern);
        found = true;
      }
    }
    // The first unknown name ends the parse; entries already appended for earlier names stay in
    // patterns, and the caller exits without using them.
    if (!found) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Writes a deterministic synthetic exchange-schedule snapshot (schema 3) for corvane.\n"
      "Every snapshot it writes validates and schedules. Transfers of the chosen patterns are drawn in turn, so\n"
      "a list of patterns mixes them in one phase; phases are numbered from --first-phase.",
      "corvane-gen");
  // Options write straight into the Settings fields, so anything not given keeps the default from
  // generator.hpp.
  corvane_gen::Settings s;
  std::vector<std::string> patterns;
  // "-" stands for standard output, both here and in the failure message below.
  std::string output = "-";

  app.add_option("--seed", s.seed, "Seed of every random choice; the same seed and settings give the same bytes")
      ->capture_default_str();
  app.add_option("--tiles", s.tiles, "Tile count of the snapshot, 1 to 1472 (every pattern needs 2, paired 4)")
      ->capture_default_str();
  app.add_option("--phases", s.phases, "Number of phases")->capture_default_str();
  app.add_option("--first-phase", s.first_phase, "Identifier of the first phase; the others follow in order")
      ->capture_default_str();
  app.add_option("--transfers", s.transfers, "Transfers per phase")->capture_default_str();
  // With the comma delimiter, "--pattern a,b" and a repeated --pattern both add to the same list
  // of names.
  app.add_option("--pattern", patterns,
                 "Comma-separated patterns drawn in turn: " + pattern_names() +
                     ", or mixed (every pattern but random-p2p), or random-mixed (mixed with random-p2p in place\n"
                     "of point-to-point); repeat a name to weight it.\n"
                     "point-to-point: every tile sends to a neighbour at a fixed shift, one shift per round.\n"
                     "all-to-all: every ordered pair inside groups of --group-size consecutive tiles.\n"
                     "broadcast: one tile to --fan-out consecutive tiles.\n"
                     "paired: 32-bit transfers that --select-widths may pair (word counts multiple of 4, at least\n"
                     "128; 8-aligned addresses; 1 to --pairs complete destination pairs, each at one address).\n"
                     "repeat: one source buffer per Repeat iteration (--repeat-iterations addresses).\n"
                     "hazard: triples that forward a received buffer (read after write) and overwrite a sent\n"
                     "one (write after read) on the same memory elements.\n"
                     "random-p2p: a random source to another random tile, one per transfer")
      ->delimiter(',')
      ->default_str("point-to-point");
  app.add_option("--group-size", s.group_size, "Tiles per all-to-all group")->capture_default_str();
  app.add_option("--fan-out", s.fan_out, "Destinations of a broadcast (at most tiles - 1)")->capture_default_str();
  app.add_option("--pairs", s.pairs, "Largest number of destination pairs of a paired transfer")->capture_default_str();
  app.add_option("--repeat-iterations", s.repeat_iterations, "Source addresses of a repeat transfer")
      ->capture_default_str();
  app.add_option("--min-words", s.min_words, "Smallest payload in 32-bit words (at least 1)")->capture_default_str();
  app.add_option("--max-words", s.max_words,
                 "Largest payload in 32-bit words (at most 4148); payloads spread roughly log-uniformly between")
      ->capture_default_str();
  app.add_flag("--paired64", s.paired64,
               "Write paired transfers with width Paired64 instead of Word32 (such snapshots cannot be run with "
               "--select-widths or --replay-cache)");
  app.add_option("-o,--output", output, "Output file, - for standard output")->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  // The list of names is filled here when no --pattern was given, so parse_patterns always gets at
  // least one name.
  if (patterns.empty()) patterns.push_back("point-to-point");
  // Settings starts with PointToPoint in its list; clearing it keeps that default from being drawn
  // ahead of the parsed names.
  s.patterns.clear();
  if (!parse_patterns(patterns, s.patterns)) {
    std::fprintf(stderr, "corvane-gen: unknown pattern; the patterns are %s, %s\n", pattern_names().c_str(),
                 group_names().c_str());
    return 2;
  }
  // check_settings returns the first setting no valid snapshot can satisfy. This exits 2, like an
  // unknown pattern, before any file is created.
  if (const std::string problem = corvane_gen::check_settings(s); !problem.empty()) {
    std::fprintf(stderr, "corvane-gen: %s\n", problem.c_str());
    return 2;
  }

  std::FILE* out = stdout;
  if (output != "-") {
    // Binary mode keeps the C library from translating newlines, so a file holds the same bytes on
    // every platform.
    out = std::fopen(output.c_str(), "wb");
    if (out == nullptr) {
      std::fprintf(stderr, "corvane-gen: open %s: %s\n", output.c_str(), std::strerror(errno));
      return 1;
    }
  }
  const bool written = corvane_gen::write_snapshot(s, out);
  // Standard output is not closed here. A failing fclose on a named file still counts as a write
  // failure, since closing can report an error the earlier flush did not.
  const bool closed = out == stdout || std::fclose(out) == 0;
  // Exit 1 is kept for open and write failures; exit 2 means the settings themselves were refused.
  if (!written || !closed) {
    std::fprintf(stderr, "corvane-gen: write %s failed\n", output == "-" ? "standard output" : output.c_str());
    return 1;
  }
  return 0;
}
