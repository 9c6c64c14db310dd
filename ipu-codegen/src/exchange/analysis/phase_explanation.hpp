// Why a phase's horizon is what it is: the chosen order is placed once more
// with every placement's limits recorded, and from them come the critical
// chain (which transfer waited for which, and why), the horizon split into
// cycles by cause, and a lower bound that counts latency and dependency
// chains. This runs outside the timed runs and only when asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exchange/model/memory_element.hpp"
#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/snapshot/snapshot.hpp"
#include "exchange/support/lowering_error.hpp"

namespace ipu_codegen::exchange {

// What a placement waited for last: its dependency bound, the source's
// earlier send, the paired partner, a destination's earlier receive, or
// nothing.
enum class WaitCause : std::uint8_t { Hazard, SenderBusy, PartnerBusy, ReceiverBusy, Start };
// The part of an offset beyond the limit that released it.
enum class BeyondCause : std::uint8_t { Memory, Fabric };

// A tile's transmit side (source or paired partner) or its receive side.
enum class TileSide : std::uint8_t { Send, Receive };

std::string_view cause_name(WaitCause cause);
std::string_view cause_name(BeyondCause cause);
std::string_view side_name(TileSide side);

// Bytes [begin, end) of one tile's memory.
struct ByteRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// Where the memory-hazard rule held a placement back: on `tile`, the
// placement's own access (`range`: its source buffer when `on_source`, else
// its receive span) and the access of the placed transfer `after` (`after_range`)
// meet in `element` at overlapping cycles.
struct MemoryWait {
  std::uint16_t tile = 0;
  bool on_source = false;
  ExchangeMemoryElement element;
  ByteRange range;
  ByteRange after_range;
  std::uint32_t after = 0;
};

struct ChainLink {
  // Position in the phase as the scheduled list holds it.
  std::uint32_t transfer = 0;
  std::uint16_t source = 0;
  std::vector<std::uint16_t> destinations;
  std::uint32_t offset = 0;
  // The sender's payload start and the transfer's completion.
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  WaitCause cause = WaitCause::Start;
  // The transfer waited for; none for Start.
  std::optional<std::uint32_t> after;
  // The offset-side limit that released it (0 for Start).
  std::uint32_t release = 0;
  // offset - release, spent on the memory-hazard rule or the fabric's rules.
  BeyondCause beyond = BeyondCause::Fabric;
  std::optional<std::uint32_t> memory_after;
  // The tile side it waited on: the receiver for ReceiverBusy, the source
  // for SenderBusy, the partner for PartnerBusy, the tile where the two
  // transfers' buffers meet for Hazard; none for Start.
  std::optional<std::uint16_t> tile;
  TileSide side = TileSide::Send;
  // With a memory beyond, where the accesses met (when the culprit is known).
  std::optional<MemoryWait> memory;
};

// Cycles of the horizon by cause; the parts sum to the horizon.
struct HorizonAttribution {
  std::uint64_t latency = 0;
  std::uint64_t payload = 0;
  std::uint64_t hazard = 0;
  std::uint64_t sender_busy = 0;
  std::uint64_t receiver_busy = 0;
  std::uint64_t partner_busy = 0;
  std::uint64_t memory = 0;
  std::uint64_t fabric = 0;
  std::uint64_t tail = 0;

  std::uint64_t total() const {
    return latency + payload + hazard + sender_busy + receiver_busy + partner_busy + memory + fabric + tail;
  }
  HorizonAttribution& operator+=(const HorizonAttribution& other);
};

// One tile side's [0, horizon): its busy cycles (the union of its items'
// port intervals) and its idle cycles by the cause that delayed the item
// ending each idle span; the span after its last item is the tail.
struct IdleAttribution {
  std::uint64_t hazard = 0;
  std::uint64_t sender_busy = 0;
  std::uint64_t receiver_busy = 0;
  std::uint64_t partner_busy = 0;
  std::uint64_t memory = 0;
  std::uint64_t fabric = 0;
  std::uint64_t start = 0;
  std::uint64_t tail = 0;

  std::uint64_t total() const {
    return hazard + sender_busy + receiver_busy + partner_busy + memory + fabric + start + tail;
  }
  IdleAttribution& operator+=(const IdleAttribution& other);
};

struct GapSplit {
  std::uint16_t tile = 0;
  TileSide side = TileSide::Send;
  std::uint64_t busy = 0;
  IdleAttribution idle;
};

struct ExplainedBounds {
  std::uint32_t endpoint = 0;
  // The largest of the endpoint bound, the longest row, the longest
  // dependency path and each tile's send and receive sides.
  std::uint32_t chain = 0;
  // "tile N send", "tile N receive", "transfer N" or "chain A,B,C"
  // (positions, oldest first).
  std::string set_by;
  // The tile side that sets `chain`, when one does; none for a transfer or
  // a chain.
  std::optional<std::uint16_t> set_by_tile;
  TileSide set_by_side = TileSide::Send;
  // The tile side with the most items: the one that sets `endpoint` (the
  // lowest tile, send before receive, on a tie).
  std::uint16_t endpoint_tile = 0;
  TileSide endpoint_side = TileSide::Send;
};

struct PhaseExplanation {
  // Oldest first.
  std::vector<ChainLink> chain;
  HorizonAttribution attribution;
  ExplainedBounds bounds;
  // Of the tile side that sets the endpoint bound.
  GapSplit gap;
  // Of the replay, for the caller to hold against the chosen schedule.
  std::uint32_t horizon = 0;
  std::vector<std::vector<std::uint32_t>> programs;
  // Whether the replay placed with incremental validation.
  bool incremental_validation = false;
};

// Places `order` of `problem` once more through the placement loop with the
// explanation listening, and explains it. With `incremental_validation` the
// replay places with it from the start; without, it does so only when the
// programs fail on the SENDPICP alignment rule. `endpoint_bound` is the
// phase's endpoint bound.
LoweringResult<PhaseExplanation> explain_phase(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                               std::span<const std::uint32_t> order, bool incremental_validation,
                                               std::uint32_t endpoint_bound);

// The explanation of a scheduled phase: its order, placed as it was (with
// incremental validation exactly when the phase was), and its endpoint
// bound. The replay gives the phase's horizon and programs.
LoweringResult<PhaseExplanation> explain_phase(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                               const PhysicalExchangePhase& phase);

}  // namespace ipu_codegen::exchange
