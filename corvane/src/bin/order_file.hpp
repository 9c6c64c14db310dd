// The order file of --order and --explore-out: for each listed phase, the
// transfer order (and optionally the widths) to place it in, with the
// --first-iteration-only flag it was made under, since that flag changes the
// dependencies an order must respect. A file written by --explore-out also
// names the snapshot it was made from (its digest) and each phase's transfer
// count, so that it is refused on another snapshot whose phase IDs happen
// to match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "report/command_error.hpp"
#include "exchange/analysis/given_order.hpp"

namespace corvane {

// An order file is one position per transfer; a quarter of a gigabyte holds
// tens of millions of them, and anything larger is refused before it is read.
inline constexpr std::size_t kMaxOrderFileBytes = std::size_t{256} << 20;

struct OrderFile {
  bool first_iteration_only = false;
  // The digest of the snapshot the file was made from; none in a hand-written file.
  std::optional<std::uint64_t> snapshot_digest;
  // By phase id.
  std::map<std::uint32_t, ipu_codegen::exchange::GivenOrder> phases;
  // The transfer count of each phase that gives one, by phase id.
  std::map<std::uint32_t, std::uint64_t> transfer_counts;
  // The digest of the file's bytes, as read.
  std::uint64_t content_digest = 0;
};

// Parses the text of an order file; the error says what is wrong, without
// the path. Faults of the JSON itself end in " at line L column C".
std::expected<OrderFile, std::string> parse_order_file(std::string_view text);
// Reads and parses `path`; errors name it. Only a regular file of at most
// kMaxOrderFileBytes is read.
CommandResult<OrderFile> read_order_file(const std::string& path);

// What an order file records about the phase besides its order.
struct OrderOrigin {
  std::uint64_t snapshot_digest = 0;
  std::uint64_t transfers = 0;
};
// The file of one phase, as --order reads it.
std::string order_file_text(std::uint32_t phase, bool first_iteration_only,
                            const ipu_codegen::exchange::GivenOrder& given, const OrderOrigin& origin);

}  // namespace corvane
