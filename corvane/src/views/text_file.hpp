// Writing one whole output file (a timeline, an order) into a folder that is
// made on the way, with errors that name the file and say what it was for.
#pragma once

#include <string>
#include <string_view>

#include "report/command_error.hpp"

namespace corvane {

// Writes `text` as `dir`/`name`, making `dir` first. An error reads
// "write {what} {path}" caused by the system's message.
CommandResult<void> write_text_file(const std::string& dir, const std::string& name, std::string_view text,
                                    std::string_view what);

}  // namespace corvane
