// Transfer width selection. A 32-bit transfer whose destinations come in
// complete tile pairs, each pair receiving at one address, can also go as a
// 64-bit paired transfer: the source and its partner transmit together and
// every item carries two words. The selection schedules the phase both ways
// and keeps the shorter schedule; the recipe cache also reuses the paired
// forms when it replays an earlier choice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "exchange/support/lowering_error.hpp"
#include "exchange/model/pending_transfer.hpp"
#include "exchange/phase_scheduling.hpp"
#include "exchange/snapshot/snapshot.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {

// Per pending transfer, its paired 64-bit form, or nothing when it has none:
// already paired, fewer than 128 or an odd number of words, a source
// address that is not 8-aligned, a source without a partner inside the
// phase, destinations that are not complete pairs at one 8-aligned address
// per pair, a pair holding the source's partner, or rows the fabric cannot
// assemble. The paired form lists its destinations pair by pair in
// ascending order of the pair's physical identifier. A destination outside
// the topology is Exchange(Tile).
LoweringResult<std::vector<std::optional<PendingTransfer>>> paired_transfer_alternatives(
    std::span<const PendingTransfer> pending, const ipu_exchange::Topology& topology, std::uint16_t tile_count);

// Schedules the phase as given (the ordinary candidate) and, when some
// transfer has a paired form, once more with every such transfer paired;
// the paired candidate wins only with a strictly shorter horizon. A paired
// candidate that cannot be scheduled leaves the ordinary one standing; the
// selection fails only with the ordinary candidate's error when no paired
// candidate stands in for it.
LoweringResult<ScheduledPending> select_transfer_widths(ExchangePhaseId phase, const ipu_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> pending,
                                                        std::uint16_t tile_count);
// The same with the workers, consumer and thresholds of `context`.
LoweringResult<ScheduledPending> select_transfer_widths(const ExecutionContext& context, ExchangePhaseId phase,
                                                        const ipu_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> pending,
                                                        std::uint16_t tile_count);

}  // namespace ipu_codegen::exchange
