// Millisecond printing.
#include "report/duration.hpp"

#include <fmt/format.h>

namespace corvane {

// fmt's fixed notation rounds the exact binary value correctly.
std::string format_millis(double millis) { return fmt::format("{:.3f}", millis); }

}  // namespace corvane
