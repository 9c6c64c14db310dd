// The options of a run as one plain record, below every output form: the
// command line parses into it, and the report forms and views read it, so
// none of them depends on the parser.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

enum class OutputFormat { Text, Json, JsonLines };

// Logical tiles first..last, both included.
struct TileRange {
  std::uint64_t first = 0;
  std::uint64_t last = UINT64_MAX;
  bool contains(std::uint64_t tile) const { return first <= tile && tile <= last; }
};

// The lanes `--timeline-tiles` draws: tiles and ranges, and with `critical`
// the tiles of the critical chain. Nothing listed draws every tile.
struct TileSelection {
  std::vector<TileRange> ranges;
  bool critical = false;
  TileSelection() = default;
  // Implicit: a single range is a selection.
  TileSelection(TileRange range) : ranges{range} {}
  bool lists(std::uint64_t tile) const {
    return std::any_of(ranges.begin(), ranges.end(), [tile](const TileRange& r) { return r.contains(tile); });
  }
};

// The phases at snapshot positions p with p % count == index.
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
  bool selects(std::uint64_t position) const { return position % count == index; }
};

struct Arguments {
  std::string snapshot;
  std::vector<std::uint32_t> phases;
  std::uint64_t warmup = 0;
  std::uint64_t iterations = 1;
  bool first_iteration_only = false;
  bool select_widths = false;
  bool replay_cache = false;
  // --check: every phase is checked, faults are listed, nothing is timed.
  bool check = false;
  std::uint32_t relocate_by = 0;
  std::optional<std::uint64_t> dump_tile;
  // Threads that schedule a phase; unset uses every hardware thread. The
  // results are the same for every count.
  std::optional<std::uint64_t> threads;
  // Replay each phase's chosen schedule once more, after its timed runs,
  // to explain its horizon.
  bool explain = false;
  // --order: place the phases this file lists in its orders.
  std::optional<std::string> order_file;
  // --explore N: after the timed runs, try up to N other orders per phase
  // (seeded by explore_seed) and report the best; --explore-out writes it.
  std::uint64_t explore = 0;
  std::uint64_t explore_seed = 0;
  std::optional<std::string> explore_out;
  // --explore-exhaustive: after the timed runs, place every order of each
  // phase (at most 10 transfers) and report the shortest horizon.
  bool explore_exhaustive = false;

  // Views of the run; none of them changes what is scheduled or measured.
  OutputFormat format = OutputFormat::Text;
  std::optional<std::string> timeline_dir;
  std::optional<TileSelection> timeline_tiles;
  std::optional<Shard> shard;
  // The command line as typed, program name excluded, for the JSON document.
  std::vector<std::string> command_line;
};

}  // namespace corvane
