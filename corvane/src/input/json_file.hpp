// Reading the JSON documents corvane writes for itself (run documents, order
// files) from a path that may name anything: a FIFO, a device, a directory,
// a sparse file of a gigabyte, a document nested a million levels deep.
// Each is refused at once with a message, before it can take the memory or
// the stack: only regular files are read, their size is checked before the
// first byte is, and the parser is iterative with a bounded depth.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace corvane {

// Our documents nest five levels at most; 64 leaves room for hand-written ones.
inline constexpr unsigned kMaxJsonDepth = 64;

// The whole text of a regular file of at most `max_bytes`. The message names
// the path and what was wrong: not a regular file, too large, unreadable.
std::expected<std::string, std::string> read_bounded_file(const std::string& path, std::size_t max_bytes);

// Parses `text` into `document` without recursion, refusing nesting deeper
// than `max_depth`. The message ends in " at line L column C" (1-based,
// columns counted in bytes), like the snapshot reader's.
std::expected<void, std::string> parse_bounded_json(std::string_view text, rapidjson::Document& document,
                                                    unsigned max_depth = kMaxJsonDepth);

// The 1-based line and column of byte `offset` of `text`, as " at line L column C".
std::string text_position(std::string_view text, std::size_t offset);

}  // namespace corvane
