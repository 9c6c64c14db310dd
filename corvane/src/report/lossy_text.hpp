// Bytes shown as text: well-formed UTF-8 passes unchanged and every maximal
// ill-formed subsequence becomes one replacement character (U+FFFD), so
// paths typed by the user print as clean text.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

std::string lossy_text(std::string_view bytes);

}  // namespace corvane
