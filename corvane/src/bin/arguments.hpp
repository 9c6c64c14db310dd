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

#include "report/run_options.hpp"

namespace corvane {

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
// Comma-separated tiles "A", ranges "A..B" (B included) and the word
// `critical`, each at most once in any order.
std::optional<TileSelection> parse_tile_selection(std::string_view text);
// The number (from 1) of the first empty item of a comma-separated list,
// if one is empty.
std::optional<std::size_t> empty_tile_item(std::string_view text);

}  // namespace corvane
