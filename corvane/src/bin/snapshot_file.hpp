// The snapshot as the command reads it: the file decoded with the places of
// its phases and transfers, the phases the options select, and the place of
// an error in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bin/arguments.hpp"
#include "report/command_error.hpp"
#include "exchange/snapshot/snapshot.hpp"
#include "exchange/snapshot/snapshot_reader.hpp"
#include "exchange/support/fault_location.hpp"

namespace corvane {

struct SnapshotFile {
  ipu_codegen::exchange::ExchangeScheduleSnapshot snapshot;
  ipu_codegen::exchange::SnapshotLocations locations;
  std::uint64_t digest = 0;  // with_digest only
  std::uint64_t bytes = 0;   // with_digest only
};

// Reads and decodes the file. The digest costs a hash pass over every byte,
// so only a run that reports it asks for it. With `hint`, a missing field's
// error gets a note naming a misspelt key of its record, if there is one.
CommandResult<SnapshotFile> read_snapshot_file(const std::string& path, bool with_digest, bool hint = false);

// The location of a fault in `file`'s snapshot: the phase at the fault's
// position, the transfer's start (the phase's when no transfer is named).
ErrorLocation locate(const SnapshotFile& file, const ipu_codegen::exchange::FaultLocation& fault);

// Fills in the line and column of an error that names a phase (by ID, at
// snapshot position `position`) and perhaps a transfer.
void add_position(const SnapshotFile& file, std::size_t position, ErrorLocation& location);

// The snapshot positions of the phases --phase and --shard select, in
// snapshot order; an error for a repeated or absent --phase ID.
CommandResult<std::vector<std::size_t>> selected_positions(const Arguments& args,
                                                           const ipu_codegen::exchange::ExchangeScheduleSnapshot& snapshot);

}  // namespace corvane
