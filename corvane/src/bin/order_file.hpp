// The order file of --order and --explore-out: for each listed phase, the
// transfer order (and optionally the widths) to place it in, with the
// --first-iteration-only flag it was made under, since that flag changes the
// dependencies an order must respect.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "report/command_error.hpp"
#include "exchange/analysis/given_order.hpp"

namespace corvane {

struct OrderFile {
  bool first_iteration_only = false;
  // By phase id.
  std::map<std::uint32_t, ipu_codegen::exchange::GivenOrder> phases;
};

// Parses the text of an order file; the error says what is wrong, without the path.
std::expected<OrderFile, std::string> parse_order_file(std::string_view text);
// Reads and parses `path`; errors name it.
CommandResult<OrderFile> read_order_file(const std::string& path);
// The file of one phase, as --order reads it.
std::string order_file_text(std::uint32_t phase, bool first_iteration_only,
                            const ipu_codegen::exchange::GivenOrder& given);

}  // namespace corvane
