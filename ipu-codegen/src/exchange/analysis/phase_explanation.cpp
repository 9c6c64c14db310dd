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

// The explanation's placement listener: for each placement, the dependency
// bound and the predecessor that set it (the lowest on a tie) and the
// limits of the tiles it meets, then the offset search's record; from them,
// the placement's cause and release.
class ExplainingListener {
public:
  explicit ExplainingListener(const SchedulingProblem& problem) : problem_(problem) {}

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
    sender_ = {schedule.tile_ready[t.source].send_free, last_placed[t.source].transmit};
    partner_ = t.paired() ? Limit{schedule.tile_ready[t.partner].send_free, last_placed[t.partner].transmit}
                          : Limit{};
    receivers_.clear();
    for (const auto& [tile, address] : problem_.table.destinations(t))
      receivers_.push_back({schedule.tile_ready[tile].receive_free, last_placed[tile].receive});
  }

  void after(std::uint32_t i, std::uint32_t done, const MaterializedSchedule& schedule, const OffsetRecord& record) {
    Recorded& r = placed[i];
    const ipu_exchange::PhaseTransferTiming& timing = record.timing;
    r.offset = record.offset;
    r.start = timing.sender_payload_start;
    r.done = done;
    r.row_end = std::max(timing.horizon, done);
    // Candidates in the tie order: hazard, sender, partner, receiver.
    const auto consider = [&](std::uint32_t limit, WaitCause cause, std::optional<std::uint32_t> by) {
      if (limit > r.release && by) {
        r.release = limit;
        r.cause = cause;
        r.after = by;
      }
    };
    consider(bound_, WaitCause::Hazard, bound_by_);
    consider(on_offset_scale(sender_.free, timing.sender_payload_start, r.offset), WaitCause::SenderBusy,
             sender_.last);
    if (problem_.table[i].paired())
      consider(on_offset_scale(partner_.free, timing.sender_payload_start, r.offset), WaitCause::PartnerBusy,
               partner_.last);
    for (std::size_t k = 0; k < receivers_.size() && k < timing.receiver_payload_starts.size(); ++k)
      consider(on_offset_scale(receivers_[k].free, timing.receiver_payload_starts[k], r.offset),
               WaitCause::ReceiverBusy, receivers_[k].last);
    // A limit is never beyond the offset the builder accepted; a rounding of
    // the scale must not make the offset look early.
    r.release = std::min(r.release, r.offset);
    // A push that ended at or below the largest limit cost nothing: the
    // memory rule is named only for cycles past it.
    if (record.memory_pushed && r.offset > r.release) {
      r.memory_pushed = true;
      r.memory_after = memory_culprit(schedule, record.conflict);
    }
  }

  // Per transfer, as placed.
  std::vector<Recorded> placed;

private:
  // A tile side's free cycle and the transfer last placed on it.
  struct Limit {
    std::uint32_t free = 0;
    std::optional<std::uint32_t> last;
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
                   .memory_after = r.memory_after};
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

ExplainedBounds bounds_of(const SchedulingProblem& problem, std::span<const std::uint32_t> order,
                          std::span<const Recorded> placed, std::uint32_t endpoint_bound) {
  const TransferTable& pending = problem.table;
  ExplainedBounds b{endpoint_bound, endpoint_bound, "endpoint"};
  const auto raise = [&b](std::uint64_t value, auto&& name) {
    if (value > b.chain) {
      b.chain = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
      b.set_by = name();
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
  for (std::uint16_t tile = 0; tile < problem.tile_count; ++tile) {
    raise(sends[tile], [&] { return fmt::format("tile {} send", tile); });
    raise(receives[tile], [&] { return fmt::format("tile {} receive", tile); });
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
  return out;
}

LoweringResult<PhaseExplanation> explain_phase(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                               const PhysicalExchangePhase& phase) {
  return explain_phase(tile_count, problem, phase.order, phase.incremental_validation, phase.endpoint_lower_bound);
}

}  // namespace ipu_codegen::exchange
