// The explained replay of a chosen order and what is read from it. The
// replay is the placement loop's own, with the explanation listening.
//
// Every limit is put on the offset's scale: a tile's free cycle minus the
// lead of the row that meets it (payload start − offset), so the dependency
// bound, the sender's, the partner's and each receiver's limit compare
// directly. The cause of a placement is the largest limit, ties in the order
// hazard, sender, partner, receiver; what the offset lies beyond it went to
// the memory-hazard rule when that pushed a candidate, else to the fabric
// (nothing beyond it is named the fabric's, even after a push).
#include "exchange/analysis/phase_explanation.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "exchange/materialize/materialized_schedule.hpp"
#include "exchange/materialize/placement_loop.hpp"
#include "exchange/model/pending_transfer.hpp"
#include "exchange/model/physical_exchange_phase.hpp"
#include "exchange/model/receive_configuration.hpp"
#include "exchange/phase_scheduling.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "lib/support/fatal.hpp"

namespace ipu_codegen::exchange {

std::string_view cause_name(WaitCause cause) {
  switch (cause) {
    case WaitCause::Hazard: return "hazard";
    case WaitCause::SenderBusy: return "sender-busy";
    case WaitCause::PartnerBusy: return "partner-busy";
    case WaitCause::ReceiverBusy: return "receiver-busy";
    case WaitCause::Start: return "start";
  }
  return "start";
}

std::string_view cause_name(BeyondCause cause) { return cause == BeyondCause::Memory ? "memory" : "fabric"; }

std::string_view side_name(TileSide side) { return side == TileSide::Send ? "send" : "receive"; }

HorizonAttribution& HorizonAttribution::operator+=(const HorizonAttribution& o) {
  latency += o.latency;
  payload += o.payload;
  hazard += o.hazard;
  sender_busy += o.sender_busy;
  receiver_busy += o.receiver_busy;
  partner_busy += o.partner_busy;
  memory += o.memory;
  fabric += o.fabric;
  tail += o.tail;
  return *this;
}

IdleAttribution& IdleAttribution::operator+=(const IdleAttribution& o) {
  hazard += o.hazard;
  sender_busy += o.sender_busy;
  receiver_busy += o.receiver_busy;
  partner_busy += o.partner_busy;
  memory += o.memory;
  fabric += o.fabric;
  start += o.start;
  tail += o.tail;
  return *this;
}

namespace {

// One placement as recorded.
struct Recorded {
  std::uint32_t offset = 0;
  std::uint32_t start = 0;
  std::uint32_t done = 0;
  // End of the last row.
  std::uint32_t row_end = 0;
  WaitCause cause = WaitCause::Start;
  std::optional<std::uint32_t> after;
  std::uint32_t release = 0;
  bool memory_pushed = false;
  std::optional<std::uint32_t> memory_after;
  std::optional<std::uint16_t> tile;
  TileSide side = TileSide::Send;
  std::optional<MemoryWait> memory;
};

std::uint32_t on_offset_scale(std::uint32_t free_cycle, std::uint32_t row_start, std::uint32_t offset) {
  const std::uint32_t lead = row_start > offset ? row_start - offset : 0;
  return free_cycle > lead ? free_cycle - lead : 0;
}

// The placed transfer whose access on `conflict.tile` ended at
// `conflict.access_end`: a receive into a source buffer, or a send from a
// receive span; the lowest position on a tie.
std::optional<std::uint32_t> memory_culprit(const MaterializedSchedule& schedule, const MemoryConflict& conflict) {
  if (conflict.tile >= schedule.activities.size()) return std::nullopt;
  const ExchangeActivityKind kind = conflict.on_source ? ExchangeActivityKind::Receive : ExchangeActivityKind::Send;
  std::optional<std::uint32_t> found;
  for (const ExchangeActivity& a : schedule.activities[conflict.tile])
    if (a.kind == kind && a.memory_end == conflict.access_end && (!found || a.transfer < *found)) found = a.transfer;
  return found;
}

ByteRange byte_range(std::uint32_t address, std::uint32_t words) { return {address, span_end(address, words)}; }

bool ranges_overlap(ByteRange a, ByteRange b) { return a.begin < b.end && b.begin < a.end; }

// Where the accesses of an earlier transfer `p` and a later `i` meet, which
// is what made `i` depend on `p`: `p` writes what `i` sends (the buffer `i`
// forwards, on i's source), or `i` writes what `p` sends or writes (on i's
// destination). The source's send side when nothing overlaps.
std::pair<std::uint16_t, TileSide> hazard_tile(std::span<const PendingTransfer> transfers, std::uint32_t p,
                                               std::uint32_t i) {
  const PendingTransfer& earlier = transfers[p];
  const PendingTransfer& later = transfers[i];
  for (const auto& [tile, address] : earlier.destinations) {
    if (tile != later.source) continue;
    for (const std::uint32_t source : later.source_addresses)
      if (ranges_overlap(byte_range(address, earlier.words), byte_range(source, later.words)))
        return {tile, TileSide::Send};
  }
  for (const auto& [tile, address] : later.destinations) {
    const ByteRange written = byte_range(address, later.words);
    if (earlier.source == tile)
      for (const std::uint32_t source : earlier.source_addresses)
        if (ranges_overlap(written, byte_range(source, earlier.words))) return {tile, TileSide::Receive};
    for (const auto& [other, at] : earlier.destinations)
      if (other == tile && ranges_overlap(written, byte_range(at, earlier.words))) return {tile, TileSide::Receive};
  }
  return {later.source, TileSide::Send};
}

// The two accesses behind a memory push on `conflict.tile`: the placement's
// own (its source buffers when on the source, else its receive span there)
// and the culprit's (its receive span there, else its source buffers), the
// first pair that shares an element. The element is the first they share:
// a span's elements run contiguously, so that is the later of the two first
// elements.
std::optional<MemoryWait> memory_wait(std::span<const PendingTransfer> transfers, std::uint32_t i,
                                      std::uint32_t culprit, const MemoryConflict& conflict) {
  const PendingTransfer& own = transfers[i];
  const PendingTransfer& other = transfers[culprit];
  std::vector<ByteRange> reads, writes;
  const auto spans_on = [&](const PendingTransfer& t, std::vector<ByteRange>& out) {
    for (const auto& [tile, address] : t.destinations)
      if (tile == conflict.tile) out.push_back(byte_range(address, t.words));
  };
  const auto sources_on = [&](const PendingTransfer& t, std::vector<ByteRange>& out) {
    if (t.source != conflict.tile) return;
    for (const std::uint32_t address : t.source_addresses) out.push_back(byte_range(address, t.words));
  };
  // `reads` are the placement's own accesses, `writes` the culprit's.
  if (conflict.on_source) {
    sources_on(own, reads);
    spans_on(other, writes);
  } else {
    spans_on(own, reads);
    sources_on(other, writes);
  }
  for (const ByteRange& a : reads) {
    const auto ea = span_element_range(a.begin, (a.end - a.begin) / 4);
    for (const ByteRange& b : writes) {
      const auto eb = span_element_range(b.begin, (b.end - b.begin) / 4);
      if (!ea || !eb || !ea->intersects(*eb)) continue;
      return MemoryWait{.tile = conflict.tile, .on_source = conflict.on_source,
                        .element = std::max(ea->first, eb->first), .range = a, .after_range = b, .after = culprit};
    }
  }
  return std::nullopt;
}

// The explanation's placement listener: for each placement, the dependency
// bound and the predecessor that set it (the lowest on a tie) and the
// limits of the tiles it meets, then the offset search's record; from them,
// the placement's cause and release.
class ExplainingListener {
public:
  explicit ExplainingListener(const SchedulingProblem& problem) : problem_(problem) {}
  ExplainingListener(const ExplainingListener&) = delete;

  // A second attempt (with incremental validation) starts afresh.
  void begin(bool) { placed.assign(problem_.table.size(), Recorded{}); }

  void before(std::uint32_t i, std::uint32_t, const MaterializedSchedule& schedule, const LastPlaced& last_placed) {
    bound_ = 0;
    bound_by_.reset();
    for (const std::uint32_t p : problem_.predecessors[i])
      if (!bound_by_ || placed[p].done > bound_) {
        bound_ = placed[p].done;
        bound_by_ = p;
      }
    // The tiles' state before the placement changes it.
    const TransferRecord& t = problem_.table[i];
    sender_ = {schedule.tile_ready[t.source].send_free, last_placed[t.source].transmit, t.source};
    partner_ = t.paired()
                   ? Limit{schedule.tile_ready[t.partner].send_free, last_placed[t.partner].transmit, t.partner}
                   : Limit{};
    receivers_.clear();
    for (const auto& [tile, address] : problem_.table.destinations(t))
      receivers_.push_back({schedule.tile_ready[tile].receive_free, last_placed[tile].receive, tile});
  }

  void after(std::uint32_t i, std::uint32_t done, const MaterializedSchedule& schedule, const OffsetRecord& record) {
    Recorded& r = placed[i];
    const ipu_exchange::PhaseTransferTiming& timing = record.timing;
    r.offset = record.offset;
    r.start = timing.sender_payload_start;
    r.done = done;
    r.row_end = std::max(timing.horizon, done);
    // Candidates in the tie order: hazard, sender, partner, receiver.
    const auto consider = [&](std::uint32_t limit, WaitCause cause, std::optional<std::uint32_t> by,
                              std::uint16_t tile, TileSide side) {
      if (limit > r.release && by) {
        r.release = limit;
        r.cause = cause;
        r.after = by;
        r.tile = tile;
        r.side = side;
      }
    };
    if (bound_by_) {
      const auto [tile, side] = hazard_tile(problem_.transfers, *bound_by_, i);
      consider(bound_, WaitCause::Hazard, bound_by_, tile, side);
    }
    consider(on_offset_scale(sender_.free, timing.sender_payload_start, r.offset), WaitCause::SenderBusy,
             sender_.last, sender_.tile, TileSide::Send);
    if (problem_.table[i].paired())
      consider(on_offset_scale(partner_.free, timing.sender_payload_start, r.offset), WaitCause::PartnerBusy,
               partner_.last, partner_.tile, TileSide::Send);
    for (std::size_t k = 0; k < receivers_.size() && k < timing.receiver_payload_starts.size(); ++k)
      consider(on_offset_scale(receivers_[k].free, timing.receiver_payload_starts[k], r.offset),
               WaitCause::ReceiverBusy, receivers_[k].last, receivers_[k].tile, TileSide::Receive);
    // A limit is never beyond the offset the builder accepted; a rounding of
    // the scale must not make the offset look early.
    r.release = std::min(r.release, r.offset);
    // A push that ended at or below the largest limit cost nothing: the
    // memory rule is named only for cycles past it.
    if (record.memory_pushed && r.offset > r.release) {
      r.memory_pushed = true;
      r.memory_after = memory_culprit(schedule, record.conflict);
      if (r.memory_after) r.memory = memory_wait(problem_.transfers, i, *r.memory_after, record.conflict);
    }
  }

  // Per transfer, as placed.
  std::vector<Recorded> placed;

private:
  // A tile side's free cycle and the transfer last placed on it.
  struct Limit {
    std::uint32_t free = 0;
    std::optional<std::uint32_t> last;
    std::uint16_t tile = 0;
  };

  const SchedulingProblem& problem_;
  std::uint32_t bound_ = 0;
  std::optional<std::uint32_t> bound_by_;
  Limit sender_;
  Limit partner_;
  std::vector<Limit> receivers_;
};

// From the tile with the largest horizon (the lowest tile on a tie), at its
// activity with the largest memory end (the first on a tie), back through
// each link's `after` until a link that waited for nothing.
std::vector<ChainLink> critical_chain(const MaterializedSchedule& schedule, const TransferTable& pending,
                                      std::span<const Recorded> placed) {
  const auto& tiles = schedule.builder.tiles();
  std::optional<std::uint16_t> tile;
  for (std::size_t k = 0; k < tiles.size() && k < schedule.activities.size(); ++k)
    if (!schedule.activities[k].empty() && (!tile || tiles[k].horizon() > tiles[*tile].horizon()))
      tile = static_cast<std::uint16_t>(k);
  std::vector<ChainLink> chain;
  if (!tile) return chain;
  const ExchangeActivity* last = nullptr;
  for (const ExchangeActivity& a : schedule.activities[*tile])
    if (!last || a.memory_end > last->memory_end) last = &a;
  std::optional<std::uint32_t> at = last->transfer;
  std::vector<bool> seen(placed.size());
  while (at && *at < placed.size() && !seen[*at]) {
    seen[*at] = true;
    const Recorded& r = placed[*at];
    const TransferRecord& t = pending[*at];
    ChainLink link{.transfer = *at, .source = t.source, .destinations = {}, .offset = r.offset, .start = r.start,
                   .end = r.done, .cause = r.cause, .after = r.after, .release = r.release,
                   .beyond = r.memory_pushed ? BeyondCause::Memory : BeyondCause::Fabric,
                   .memory_after = r.memory_after, .tile = r.tile, .side = r.side, .memory = r.memory};
    for (const auto& [d, address] : pending.destinations(t)) link.destinations.push_back(d);
    chain.push_back(std::move(link));
    at = r.after;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void add_wait(HorizonAttribution& a, WaitCause cause, std::uint64_t cycles) {
  switch (cause) {
    case WaitCause::Hazard: a.hazard += cycles; break;
    case WaitCause::SenderBusy: a.sender_busy += cycles; break;
    case WaitCause::PartnerBusy: a.partner_busy += cycles; break;
    case WaitCause::ReceiverBusy: a.receiver_busy += cycles; break;
    case WaitCause::Start: a.fabric += cycles; break;
  }
}

// Walks back from τ = H: the tail [E, H) after the newest link's end; each
// link, newest first, owns [min(release, τ), τ): before its offset to memory
// or fabric, after it to latency and payload for the newest link and to the
// cause by which the next link waited for the older ones; then τ drops to
// min(release, τ). The spans tile [0, H), so the parts sum to H and none is
// negative.
HorizonAttribution attribute(std::span<const ChainLink> chain, std::uint32_t horizon) {
  HorizonAttribution a;
  if (chain.empty()) {
    a.tail = horizon;
    return a;
  }
  std::uint64_t tau = horizon;
  const std::uint64_t newest_end = std::min<std::uint64_t>(chain.back().end, tau);
  a.tail = tau - newest_end;
  tau = newest_end;
  for (std::size_t k = chain.size(); k-- > 0;) {
    const ChainLink& link = chain[k];
    const std::uint64_t from = k == 0 ? 0 : std::min<std::uint64_t>(link.release, tau);
    const std::uint64_t offset = std::clamp<std::uint64_t>(link.offset, from, tau);
    const std::uint64_t before = offset - from;
    if (link.beyond == BeyondCause::Memory)
      a.memory += before;
    else
      a.fabric += before;
    const std::uint64_t after = tau - offset;
    if (k + 1 == chain.size()) {
      const std::uint64_t latency = std::min<std::uint64_t>(after, link.start > link.offset ? link.start - link.offset : 0);
      a.latency += latency;
      a.payload += after - latency;
    } else {
      add_wait(a, chain[k + 1].cause, after);
    }
    tau = from;
  }
  return a;
}

void add_idle(IdleAttribution& a, WaitCause cause, std::uint64_t cycles) {
  switch (cause) {
    case WaitCause::Hazard: a.hazard += cycles; break;
    case WaitCause::SenderBusy: a.sender_busy += cycles; break;
    case WaitCause::PartnerBusy: a.partner_busy += cycles; break;
    case WaitCause::ReceiverBusy: a.receiver_busy += cycles; break;
    case WaitCause::Start: a.start += cycles; break;
  }
}

// [0, horizon) of one tile side, walked in the order its items start: a
// cursor at the end of the busy time so far; an item starting past it ends
// an idle span, whose last cycles (up to the item's offset beyond its
// release) go to memory or fabric and the rest to the item's cause; the
// item's cycles past the cursor are busy. After the last item, the tail.
// Every cycle is counted once, so busy plus idle is the horizon.
//
// Example: items [140, 540) released at offset 0 (start) and [700, 1100)
// of a transfer that waited on a sender (beyond 0), horizon 1137: start
// 140, busy 400, senderBusy 160, busy 400, tail 37.
GapSplit split_gap(const MaterializedSchedule& schedule, std::span<const Recorded> placed, std::uint16_t tile,
                   TileSide side, std::uint32_t horizon) {
  GapSplit g{.tile = tile, .side = side, .busy = 0, .idle = {}};
  std::vector<const ExchangeActivity*> items;
  if (tile < schedule.activities.size())
    for (const ExchangeActivity& a : schedule.activities[tile])
      if ((a.kind == ExchangeActivityKind::Receive) == (side == TileSide::Receive)) items.push_back(&a);
  std::sort(items.begin(), items.end(), [](const ExchangeActivity* a, const ExchangeActivity* b) {
    return a->start != b->start ? a->start < b->start : a->transfer < b->transfer;
  });
  std::uint64_t cursor = 0;
  for (const ExchangeActivity* a : items) {
    const std::uint64_t start = std::min<std::uint64_t>(a->start, horizon);
    const std::uint64_t end = std::min<std::uint64_t>(a->end, horizon);
    if (start > cursor && a->transfer < placed.size()) {
      const Recorded& r = placed[a->transfer];
      const std::uint64_t idle = start - cursor;
      const std::uint64_t beyond = std::min<std::uint64_t>(idle, r.offset - std::min(r.release, r.offset));
      (r.memory_pushed ? g.idle.memory : g.idle.fabric) += beyond;
      add_idle(g.idle, r.cause, idle - beyond);
      cursor = start;
    }
    if (end > cursor) {
      g.busy += end - cursor;
      cursor = end;
    }
  }
  g.idle.tail = horizon - std::min<std::uint64_t>(cursor, horizon);
  return g;
}

// The tile side with the most items (the lowest tile, send before receive,
// on a tie) sets the endpoint bound; when its items are the bound, it is
// also what sets the chain bound until something longer raises it.
void name_endpoint_side(ExplainedBounds& b, std::span<const std::uint64_t> sends,
                        std::span<const std::uint64_t> receives) {
  std::uint64_t most = 0;
  for (std::size_t tile = 0; tile < sends.size() && tile < receives.size(); ++tile) {
    for (const TileSide side : {TileSide::Send, TileSide::Receive}) {
      const std::uint64_t items = side == TileSide::Send ? sends[tile] : receives[tile];
      if (items <= most) continue;
      most = items;
      b.endpoint_tile = static_cast<std::uint16_t>(tile);
      b.endpoint_side = side;
    }
  }
  if (most != b.endpoint) return;
  b.set_by = fmt::format("tile {} {}", b.endpoint_tile, side_name(b.endpoint_side));
  b.set_by_tile = b.endpoint_tile;
  b.set_by_side = b.endpoint_side;
}

ExplainedBounds bounds_of(const SchedulingProblem& problem, std::span<const std::uint32_t> order,
                          std::span<const Recorded> placed, std::uint32_t endpoint_bound) {
  const TransferTable& pending = problem.table;
  ExplainedBounds b;
  b.endpoint = b.chain = endpoint_bound;
  b.set_by = "endpoint";
  const auto raise = [&b](std::uint64_t value, auto&& name, std::optional<std::uint16_t> tile = std::nullopt,
                          TileSide side = TileSide::Send) {
    if (value > b.chain) {
      b.chain = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
      b.set_by = name();
      b.set_by_tile = tile;
      b.set_by_side = side;
    }
  };
  // Per tile, the items it sends (as source or helping partner) and receives.
  std::vector<std::uint64_t> sends(problem.tile_count), receives(problem.tile_count);
  // The longest Σ D ending with each transfer, and its previous link.
  std::vector<std::uint64_t> through(pending.size());
  std::vector<std::optional<std::uint32_t>> via(pending.size());
  std::uint64_t best_path = 0;
  std::optional<std::uint32_t> best_end;
  for (const std::uint32_t i : order) {
    const TransferRecord& t = pending[i];
    sends[t.source] += t.items;
    if (t.paired()) sends[t.partner] += t.items;
    for (const auto& [tile, address] : pending.destinations(t)) receives[tile] += t.items;
    const Recorded& r = placed[i];
    std::uint64_t before = 0;
    for (const std::uint32_t p : problem.predecessors[i])
      if (!via[i] || through[p] > before) {
        before = through[p];
        via[i] = p;
      }
    through[i] = before + (r.done > r.offset ? r.done - r.offset : 0);
    const std::uint64_t path = before + (r.row_end > r.offset ? r.row_end - r.offset : 0);
    if (path > best_path) {
      best_path = path;
      best_end = i;
    }
  }
  name_endpoint_side(b, sends, receives);
  for (std::uint16_t tile = 0; tile < problem.tile_count; ++tile) {
    raise(sends[tile], [&] { return fmt::format("tile {} send", tile); }, tile, TileSide::Send);
    raise(receives[tile], [&] { return fmt::format("tile {} receive", tile); }, tile, TileSide::Receive);
  }
  if (best_end) {
    raise(best_path, [&] {
      std::vector<std::uint32_t> path;
      for (std::optional<std::uint32_t> at = best_end; at; at = via[*at]) path.push_back(*at);
      if (path.size() == 1) return fmt::format("transfer {}", path.front());
      std::reverse(path.begin(), path.end());
      return fmt::format("chain {}", fmt::join(path, ","));
    });
  }
  return b;
}

}  // namespace

LoweringResult<PhaseExplanation> explain_phase(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                               std::span<const std::uint32_t> order, bool incremental_validation,
                                               std::uint32_t endpoint_bound) {
  auto prepared = prepare_phase(tile_count, problem);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const SchedulingProblem scheduling(prepared->pending, tile_count);
  ExplainingListener listener(scheduling);
  auto placed = place_order(prepared->topology, scheduling, prepared->configuration.incoming_bases,
                            prepared->configuration.receiver_counts, order, incremental_validation, listener);
  if (!placed) return std::unexpected(placed.error());
  auto finished = placed->builder.finish();
  if (!finished) return std::unexpected(ExchangeLoweringError(finished.error()));

  PhaseExplanation out;
  out.horizon = placed->horizon;
  out.incremental_validation = placed->incremental_validation;
  for (auto& program : finished->programs)
    out.programs.push_back(program ? std::move(*program) : std::vector<std::uint32_t>{kIdleProgramWord});
  out.chain = critical_chain(*placed, scheduling.table, listener.placed);
  out.attribution = attribute(out.chain, out.horizon);
  out.bounds = bounds_of(scheduling, order, listener.placed, endpoint_bound);
  out.gap = split_gap(*placed, listener.placed, out.bounds.endpoint_tile, out.bounds.endpoint_side, out.horizon);
  return out;
}

LoweringResult<PhaseExplanation> explain_phase(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                               const PhysicalExchangePhase& phase) {
  return explain_phase(tile_count, problem, phase.order, phase.incremental_validation, phase.endpoint_lower_bound);
}

}  // namespace ipu_codegen::exchange
