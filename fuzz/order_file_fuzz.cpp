// Fuzz harness of the order-file reader on arbitrary bytes: it gives an
// order file or an error, never a crash, and a file it accepts is written
// back one phase at a time by the writer of --explore-out and read again to
// the same orders, widths, flag, snapshot digest and counts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bin/order_file.hpp"

using corvane::OrderOrigin;
using corvane::parse_order_file;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_order_file(text);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  for (const auto& [id, given] : parsed->phases) {
    const auto count = parsed->transfer_counts.find(id);
    const OrderOrigin origin{.snapshot_digest = parsed->snapshot_digest.value_or(0),
                             .transfers = count != parsed->transfer_counts.end() ? count->second : given.order.size()};
    const auto again = parse_order_file(corvane::order_file_text(id, parsed->first_iteration_only, given, origin));
    if (!again || again->phases.size() != 1 || again->first_iteration_only != parsed->first_iteration_only) std::abort();
    const auto& read = again->phases.begin()->second;
    if (again->phases.begin()->first != id || read.order != given.order || read.widths != given.widths) std::abort();
    if (again->snapshot_digest != origin.snapshot_digest || again->transfer_counts.at(id) != origin.transfers)
      std::abort();
  }
  return 0;
}
