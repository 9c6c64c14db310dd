// The command line of corvane: the `Arguments` record and its parsing.
// Numbers are plain decimal and checked against their type's range; help
// and version requests, and rejected command lines, come back as the text
// to print and the exit status to end with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class OutputFormat { Text, Json };

// Logical tiles first..last, both included.
struct TileRange {
  std::uint64_t first = 0;
  std::uint64_t last = UINT64_MAX;
  bool contains(std::uint64_t tile) const { return first <= tile && tile <= last; }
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
  std::uint32_t relocate_by = 0;
  std::optional<std::uint64_t> dump_tile;
  // Threads that schedule a phase; unset uses every hardware thread. The
  // results are the same for every count.
  std::optional<std::uint64_t> threads;

  // Views of the run; none of them changes what is scheduled or measured.
  OutputFormat format = OutputFormat::Text;
  std::optional<std::string> timeline_dir;
  TileRange timeline_tiles;
  std::optional<Shard> shard;
  // The command line as typed, program name excluded, for the JSON document.
  std::vector<std::string> command_line;
};

// The command ends without running: help or version (status 0, text for
// standard output) or a rejected command line (status 2, text for standard error).
struct CommandLineExit {
  int status = 0;
  std::string output;
  std::string error;
};

std::expected<Arguments, CommandLineExit> parse_arguments(int argc, const char* const* argv);

// A plain decimal number (digits only) of at most `maximum`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t maximum);

// "I/N" with 0 <= I < N.
std::optional<Shard> parse_shard(std::string_view text);
// "A..B" (A <= B) or a single tile "A".
std::optional<TileRange> parse_tile_range(std::string_view text);

}  // namespace corvane
