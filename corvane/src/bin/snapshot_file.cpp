// Reading the snapshot file, selecting its phases and placing errors in it.
#include "bin/snapshot_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "bin/snapshot_digest.hpp"
#include "report/lossy_text.hpp"

namespace corvane {

namespace {

using ipu_codegen::exchange::ExchangeScheduleSnapshot;
using ipu_codegen::exchange::SnapshotLocations;

// Builds the "parse PATH" error with the reader's own message as its cause. The note with the
// reader's guess at a misspelt key is added only when the caller asked for hints and the reader
// left one in `locations`.
CommandError parse_error(const std::string& shown, const ipu_codegen::exchange::SnapshotReadError& error,
                         const SnapshotLocations& locations, bool hint) {
  CommandError out = CommandError::caused_by(fmt::format("parse {}", shown), error.display());
  if (hint && !locations.hint.empty()) out.with_note(locations.hint);
  return out;
}

}  // namespace

// Every failure to reach the file's bytes is worded "open PATH". run_check tells an unreadable
// file from a faulty snapshot by that prefix, so a new error here without it would be counted as a
// fault of the snapshot.
CommandResult<SnapshotFile> read_snapshot_file(const std::string& path, bool with_digest, bool hint) {
  const std::string shown = lossy_text(path);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(CommandError::caused_by(fmt::format("open {}", shown), system_message(errno)));
  struct stat status {};
  // Opening a directory for reading can succeed, so it is caught here and reported as EISDIR under
  // the same "open" wording. If fstat itself fails, the check is skipped and reading goes on.
  if (fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fclose(file);
    return std::unexpected(CommandError::caused_by(fmt::format("open {}", shown), system_message(EISDIR)));
  }
  // The reader keeps its own 8 KiB buffer; a second one in stdio would only copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  SnapshotFile out;
  if (!with_digest) {
    auto snapshot = ipu_codegen::exchange::read_snapshot(file, &out.locations);
    std::fclose(file);
    if (!snapshot) return std::unexpected(parse_error(shown, snapshot.error(), out.locations, hint));
    out.snapshot = std::move(*snapshot);
    return out;
  }
  // The digesting stream sits between the reader and the unbuffered file. The stream's own buffer
  // asks the file for whole blocks and hashes each block on its way through.
  DigestingFile digesting(file);
  if (digesting.stream() == nullptr) {
    // errno is taken before fclose, which could overwrite it.
    const int error = errno;
    std::fclose(file);
    return std::unexpected(CommandError::caused_by(fmt::format("open {}", shown), system_message(error)));
  }
  auto snapshot = ipu_codegen::exchange::read_snapshot(digesting.stream(), &out.locations);
  // Trailing bytes after the document are read only after a successful parse, so the digest covers
  // the whole file. On a failed parse the digest is computed but dropped with `out`.
  if (snapshot) digesting.drain();
  out.digest = digesting.digest();
  out.bytes = digesting.bytes();
  // The cookie stream's close function leaves the file open, so the caller-owned file is closed
  // here. DigestingFile's destructor closes only its own stream.
  std::fclose(file);
  if (!snapshot) return std::unexpected(parse_error(shown, snapshot.error(), out.locations, hint));
  out.snapshot = std::move(*snapshot);
  return out;
}

// A named transfer is looked up by its ID within the phase at `position`; otherwise the phase's
// own place is used. A line or column of 0 counts as unknown and leaves the location's value as it
// was.
void add_position(const SnapshotFile& file, std::size_t position, ErrorLocation& location) {
  const auto at = location.transfer ? file.locations.transfer(position, *location.transfer)
                                    : file.locations.phase(position);
  if (!at) return;
  if (at->line != 0) location.line = at->line;
  if (at->column != 0) location.column = at->column;
}

ErrorLocation locate(const SnapshotFile& file, const ipu_codegen::exchange::FaultLocation& fault) {
  ErrorLocation out;
  // A fault with no phase position, or one past the last phase, gives an empty location: no phase,
  // no transfer, no line.
  if (!fault.phase_position || *fault.phase_position >= file.snapshot.phases.size()) return out;
  out.phase = file.snapshot.phases[*fault.phase_position].phase;
  out.transfer = fault.transfer;
  out.tile = fault.tile;
  add_position(file, *fault.phase_position, out);
  return out;
}

CommandResult<std::vector<std::size_t>> selected_positions(const Arguments& args, const ExchangeScheduleSnapshot& snapshot) {
  const std::set<std::uint32_t> wanted(args.phases.begin(), args.phases.end());
  // A repeated ID makes the set smaller than the list. For example, --phase 4 4 gives a set of one
  // against a list of two.
  if (wanted.size() < args.phases.size())
    return std::unexpected(CommandError("--phase contains a duplicate phase ID"));
  std::set<std::uint32_t> present;
  for (const auto& phase : snapshot.phases) present.insert(phase.phase);
  for (const std::uint32_t id : wanted) {
    // Every wanted ID must exist, but this is checked before sharding. An ID present in the
    // snapshot but left to another shard is no error, and the result may then be empty.
    if (!present.contains(id)) return std::unexpected(CommandError(fmt::format("snapshot does not contain phase {}", id)));
  }
  std::vector<std::size_t> selected;
  for (std::size_t position = 0; position < snapshot.phases.size(); ++position) {
    // An empty --phase selects every phase. For phases [3, 5, 9] and --phase 9 3, the positions
    // are [0, 2]: snapshot order, not the order the flags were given.
    if (!wanted.empty() && !wanted.contains(snapshot.phases[position].phase)) continue;
    if (args.shard && !args.shard->selects(position)) continue;
    selected.push_back(position);
  }
  return selected;
}

}  // namespace corvane
