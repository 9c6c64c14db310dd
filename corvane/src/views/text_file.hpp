// Writing one whole output file (a timeline, an order) into a folder that is
// made on the way, with errors that name the file and say what it was for.
// The text goes to a new file beside the target, which is then renamed over
// it: a symlink at the target's name is replaced, never followed, and a
// reader never sees half a file.
#pragma once

#include <string>
#include <string_view>

#include "report/command_error.hpp"

namespace corvane {

// Writes `text` as `dir`/`name`, making `dir` first. An error reads
// "write {what} {path}" caused by the system's message.
CommandResult<void> write_text_file(const std::string& dir, const std::string& name, std::string_view text,
                                    std::string_view what);

// Makes `dir` and checks that a file can be made in it, so that a run finds
// a folder it cannot write before it starts, not after its first phase. The
// error is the one writing `dir`/`name` would give.
CommandResult<void> prepare_output_folder(const std::string& dir, const std::string& name, std::string_view what);

}  // namespace corvane
