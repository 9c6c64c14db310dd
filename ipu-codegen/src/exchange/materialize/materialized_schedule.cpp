// Placement of one transfer into the phase's tile programs, rule by rule:
// the critical predecessor, the rows (handed on, or assembled with their
// address patches), the offset search under memory hazards, and the record
// the schedulers read afterwards. The prefetches that keep a large phase's
// cache misses off this path sit apart, in WriteAhead.
#include "exchange/materialize/materialized_schedule.hpp"

#include <algorithm>
#include <limits>

#include "exchange/materialize/memory_safe_offset.hpp"
#include "exchange/materialize/receive_address_patch.hpp"
#include "lib/fabric/exchange_rows.hpp"
#include "lib/support/fatal.hpp"
#include "lib/support/saturating.hpp"

namespace ipu_codegen::exchange {

namespace {

using ipu_exchange::ExchangeError;
using ipu_exchange::MulticastExchange;

constexpr std::uint64_t kMinimumWorkBudget = std::uint64_t{1} << 29;
using ipu_exchange::saturating_add;
using ipu_exchange::saturating_mul;

template <class List>
auto& tile_entry(List& list, std::uint16_t tile) {
  if (tile >= list.size()) ipu_exchange::fatal_internal_error("schedule tile");
  return list[tile];
}

template <class T>
T tile_value(std::span<const T> list, std::uint16_t tile) {
  if (tile >= list.size()) ipu_exchange::fatal_internal_error("receive configuration tile");
  return list[tile];
}

std::unexpected<ExchangeLoweringError> exchange_error(const ExchangeError& e) {
  return std::unexpected(ExchangeLoweringError(e));
}

// True when the span (address, words) touches one of the sorted elements.
bool span_meets_elements(std::uint32_t address, std::uint32_t words,
                         std::span<const ExchangeMemoryElement> elements) {
  const auto range = span_element_range(address, words);
  if (!range) return false;
  const auto first = std::lower_bound(elements.begin(), elements.end(), range->first);
  return first != elements.end() && *first <= range->last;
}

// A tile's activities: one per transfer it sends, lends its path to or
// receives.
std::size_t activity_count(const TileRoles& roles, std::size_t tile) {
  return std::size_t{roles.sends[tile]} + roles.partnered[tile] + roles.receives[tile];
}

// The arena room of every tile's activity list.
std::size_t activity_bytes(const TileRoles& roles) {
  std::size_t bytes = 0;
  for (std::size_t tile = 0; tile < roles.tile_count(); ++tile)
    if (const std::size_t n = activity_count(roles, tile); n != 0)
      bytes += n * sizeof(ExchangeActivity) + ArenaTiles<std::pmr::vector<ExchangeActivity>>::kSlack;
  return bytes;
}

std::uint64_t work_budget(const TileRoles& roles) {
  std::uint64_t sum = 0;
  for (std::size_t tile = 0; tile < roles.tile_count(); ++tile) {
    const std::uint64_t s = roles.sends[tile];
    const std::uint64_t r = roles.receives[tile];
    // s and r count transfers of one phase, far below 2^62: only the product
    // and the sum can pass the 64-bit range.
    sum = saturating_add(sum, saturating_mul(s + r, s + 3 * r + 1));
  }
  return std::max(saturating_mul(sum, 4), kMinimumWorkBudget);
}

}  // namespace

std::uint64_t materialization_work_budget(std::uint16_t tile_count, std::span<const PendingTransfer> pending) {
  return work_budget(TransferTable(pending, tile_count).roles());
}

MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count, std::span<const PendingTransfer> pending)
    : MaterializedSchedule(tile_count, TransferTable(pending, tile_count)) {}

MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count, const TransferTable& pending)
    : MaterializedSchedule(tile_count, pending.size(), pending.roles()) {}

MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count, const TransferTable& pending,
                                           std::shared_ptr<const AssembledRows> rows)
    : MaterializedSchedule(tile_count, pending) {
  if (rows && rows->size() == pending.size()) known_rows_ = std::move(rows);
}

std::shared_ptr<const AssembledRows> MaterializedSchedule::assembled_rows() const {
  // Rows handed in are read only and so never complete themselves here.
  const std::shared_ptr<const AssembledRows> rows = known_rows_ ? known_rows_ : own_rows_.rows;
  return rows && rows->known() == rows->size() ? rows : nullptr;
}

MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count, std::size_t transfer_count,
                                           const TileRoles& roles)
    : builder(ipu_exchange::PhaseProgramBuilder(tile_count).with_validation_budget(work_budget(roles))),
      tile_ready(tile_count),
      tile_memory(roles.sends, roles.receives),
      activities(tile_count, activity_bytes(roles),
                 [&](std::size_t tile, std::pmr::vector<ExchangeActivity>& list) {
                   if (const std::size_t n = activity_count(roles, tile); n != 0) list.reserve(n);
                 }),
      placements(transfer_count) {
  // The lists are sized from the roles: a table of another tile count would
  // leave tiles without room, or name tiles the schedule lacks.
  if (roles.tile_count() != tile_count) ipu_exchange::fatal_internal_error("transfer table tile count");
  order.reserve(transfer_count);
}

// Placing a transfer writes its placement, its entry of the schedule's own
// rows and the ends of its tiles' lists, each last touched long before in a
// large phase. Asking for them before the work that precedes the writes
// overlaps the cache misses with it. Hints only: nothing here changes state.
struct MaterializedSchedule::WriteAhead {
  static void placement(const MaterializedSchedule& schedule, std::size_t index) {
    __builtin_prefetch(&schedule.placements[index], 1);
    if (schedule.own_rows_.rows) schedule.own_rows_.rows->prefetch_for_record(index);
  }

  // The ends of the lists `record` appends to on the transfer's tiles.
  static void tile_lists(const MaterializedSchedule& schedule, const TransferView& t) {
    const std::uint16_t s = t.record.source;
    if (s < schedule.tile_memory.size() && s < schedule.activities.size()) {
      end(schedule.tile_memory[s].sends);
      end(schedule.tile_memory[s].send_reach);
      end(schedule.activities[s]);
    }
    if (t.record.paired() && t.record.partner < schedule.activities.size())
      end(schedule.activities[t.record.partner]);
    for (const std::uint16_t tile : schedule.receivers_) {
      if (tile >= schedule.tile_memory.size() || tile >= schedule.activities.size()) continue;
      end(schedule.tile_memory[tile].receives);
      end(schedule.tile_memory[tile].receive_reach);
      end(schedule.activities[tile]);
    }
  }

  // The cache line where the next element of `list` goes. Past the capacity
  // the address is never dereferenced, and a prefetch cannot fault.
  template <class List>
  static void end(const List& list) {
    __builtin_prefetch(list.data() + list.size(), 1);
  }
};

LoweringResult<std::uint32_t> MaterializedSchedule::append(const ipu_exchange::Topology& topology,
                                                           const TransferTable& pending,
                                                           std::span<const std::uint32_t> incoming_bases,
                                                           std::span<const std::uint64_t> receiver_counts,
                                                           std::size_t index, std::uint32_t bound,
                                                           bool incremental_validation, LastPlaced& last_placed) {
  return append_impl<false>(topology, pending, incoming_bases, receiver_counts, index, bound, incremental_validation,
                            last_placed, nullptr);
}

LoweringResult<std::uint32_t> MaterializedSchedule::append_recorded(
    const ipu_exchange::Topology& topology, const TransferTable& pending, std::span<const std::uint32_t> incoming_bases,
    std::span<const std::uint64_t> receiver_counts, std::size_t index, std::uint32_t bound,
    bool incremental_validation, LastPlaced& last_placed, OffsetRecord& offset_record) {
  offset_record = OffsetRecord{};
  return append_impl<true>(topology, pending, incoming_bases, receiver_counts, index, bound, incremental_validation,
                           last_placed, &offset_record);
}

template <bool Recorded>
LoweringResult<std::uint32_t> MaterializedSchedule::append_impl(const ipu_exchange::Topology& topology,
                                                                const TransferTable& pending,
                                                                std::span<const std::uint32_t> incoming_bases,
                                                                std::span<const std::uint64_t> receiver_counts,
                                                                std::size_t index, std::uint32_t bound,
                                                                bool incremental_validation, LastPlaced& last_placed,
                                                                OffsetRecord* offset_record) {
  if (index >= pending.size() || index >= placements.size()) ipu_exchange::fatal_internal_error("pending position");
  const TransferRecord& transfer = pending[index];
  const TransferView t{transfer, pending.destinations(transfer), pending.source_elements(transfer)};
  WriteAhead::placement(*this, index);
  const std::optional<std::uint32_t> predecessor = critical_predecessor(t, bound, last_placed);
  if (auto rows = settle_rows(topology, t, index, incoming_bases, receiver_counts); !rows)
    return std::unexpected(rows.error());
  // The offset search hides the misses of the lists `record` appends to.
  WriteAhead::tile_lists(*this, t);
  const auto offset = settle_offset<Recorded>(t, bound, incremental_validation, offset_record);
  if (!offset) return std::unexpected(offset.error());
  return record(index, t, *offset, predecessor, last_placed);
}

// The tile that held the transfer back the longest: the latest free cycle,
// then the lower tile, then the later candidate. A dependency bound beyond
// every tile makes the source critical. The transfer last placed on the
// critical tile's side is the predecessor.
std::optional<std::uint32_t> MaterializedSchedule::critical_predecessor(const TransferView& t, std::uint32_t bound,
                                                                        LastPlaced& last_placed) {
  const std::uint16_t s = t.record.source;
  const bool paired = t.record.paired();
  const std::uint16_t p = t.record.partner;
  std::uint16_t critical = s;
  std::uint32_t latest = tile_entry(tile_ready, s).send_free;
  const auto consider = [&](std::uint16_t tile, std::uint32_t cycle) {
    if (cycle > latest || (cycle == latest && tile <= critical)) {
      critical = tile;
      latest = cycle;
    }
  };
  if (paired) consider(p, tile_entry(tile_ready, p).send_free);
  for (const auto& [tile, address] : t.destinations) consider(tile, tile_entry(tile_ready, tile).receive_free);
  if (bound > latest) critical = s;
  const TileLastPlaced& critical_last = tile_entry(last_placed, critical);
  const bool transmit_side = critical == s || (paired && critical == p);
  return transmit_side ? critical_last.transmit : critical_last.receive;
}

// The transfer's rows into `assembled_` and its destination tiles into
// `receivers_`. Rows are a pure function of the transfer: what an earlier
// schedule assembled is what assembling would give, and what this one
// assembles is kept for the next.
LoweringResult<void> MaterializedSchedule::settle_rows(const ipu_exchange::Topology& topology, const TransferView& t,
                                                       std::size_t index,
                                                       std::span<const std::uint32_t> incoming_bases,
                                                       std::span<const std::uint64_t> receiver_counts) {
  receivers_.clear();
  for (const auto& [tile, address] : t.destinations) receivers_.push_back(tile);
  if (known_rows_ && known_rows_->load(index, assembled_)) return {};
  if (auto assembled = assemble_rows(topology, t, incoming_bases, receiver_counts); !assembled) return assembled;
  if (!known_rows_) {
    if (!own_rows_.rows) own_rows_.rows = std::make_shared<AssembledRows>(placements.size());
    own_rows_.rows->record(index, assembled_);
  }
  return {};
}

// The items the transfer's payload makes at its width, once the payload is
// known sound: not empty, whole items, and a loopback destination only
// where it can be.
LoweringResult<std::uint32_t> MaterializedSchedule::payload_items(const TransferView& t) {
  if (t.source_elements.empty() || t.record.words == 0)
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  // A loopback destination is only sound for an ordinary multicast whose
  // receive buffer lies in other memory elements than every source buffer:
  // the tile would otherwise read and write one element at once.
  for (const auto& [tile, address] : t.destinations) {
    if (tile != t.record.source) continue;
    if (t.destinations.size() == 1 || t.record.width == ExchangeItemWidth::Paired64 ||
        span_meets_elements(address, t.record.words, t.source_elements))
      return std::unexpected(ExchangeLoweringError::invariant(
          "multicast loopback requires separate source and destination memory elements"));
  }
  const auto width = static_cast<std::uint32_t>(t.record.width);
  if ((t.record.words & width) != 0) return std::unexpected(ExchangeLoweringError::unaligned_payload());
  return t.record.words >> width;
}

// The transfer's rows in the form its width and destinations call for, the
// source address and the receive addresses patched in, into `assembled_`.
// Reads the destination tiles from `receivers_`.
LoweringResult<void> MaterializedSchedule::assemble_rows(
    const ipu_exchange::Topology& topology, const TransferView& t, std::span<const std::uint32_t> incoming_bases,
    std::span<const std::uint64_t> receiver_counts) {
  const std::uint16_t s = t.record.source;
  if (!t.record.has_source_address) ipu_exchange::fatal_internal_error("first source address");
  const auto items = payload_items(t);
  if (!items) return std::unexpected(items.error());
  AssembledTransfer::Sending& sending = assembled_.sending;
  sending = {.partner = std::nullopt, .items = *items, .source_address = t.record.source_address};

  const std::span<const std::uint16_t> receivers(receivers_);
  MulticastExchange& exchange = assembled_.exchange;
  bool patch_receivers = true;
  if (t.record.width == ExchangeItemWidth::Paired64) {
    auto paired = topology.paired_logical(s);
    if (!paired) return exchange_error(paired.error());
    sending.partner = *paired;
    auto rows = topology.paired_multicast(s, receivers, sending.items);
    if (!rows) return exchange_error(rows.error());
    exchange = std::move(*rows);
  } else if (t.destinations.size() == 1 && tile_value(receiver_counts, t.destinations.front().first) == 1 &&
             tile_value(incoming_bases, t.destinations.front().first) == t.destinations.front().second) {
    // The tile's only receive: it receives at its incoming base, so the
    // receiver row needs no address, only the sending tile.
    const std::uint16_t d = t.destinations.front().first;
    auto rows = topology.point_to_point(s, d, sending.items);
    if (!rows) return exchange_error(rows.error());
    auto sender_physical = topology.physical(s);
    if (!sender_physical) return exchange_error(sender_physical.error());
    auto receiver = ipu_exchange::finalize_point_receiver(*rows, *sender_physical);
    if (!receiver) return exchange_error(receiver.error());
    exchange.receivers.clear();
    exchange.receivers.push_back(*receiver);
    exchange.sender = rows->sender;
    patch_receivers = false;
  } else {
    if (auto made = topology.multicast_into(s, receivers, sending.items, 0, exchange); !made)
      return exchange_error(made.error());
  }

  if (auto patched = ipu_exchange::patch_sender_address(exchange.sender, sending.source_address); !patched)
    return exchange_error(patched.error());
  if (patch_receivers) {
    const std::size_t rows = std::min(exchange.receivers.size(), t.destinations.size());
    for (std::size_t k = 0; k < rows; ++k)
      if (auto patched = patch_receive_address(exchange.receivers[k], t.destinations[k].second); !patched)
        return exchange_error(patched.error());
  }
  return {};
}

// The offset the transfer is placed at: the builder's earliest offset and
// the memory-hazard delay push each other later until they agree.
template <bool Recorded>
LoweringResult<std::uint32_t> MaterializedSchedule::settle_offset(const TransferView& t, std::uint32_t bound,
                                                                  bool incremental_validation,
                                                                  [[maybe_unused]] OffsetRecord* offset_record) {
  const std::uint16_t s = t.record.source;
  const AssembledTransfer& assembled = assembled_;
  const std::uint32_t items = assembled.sending.items;
  const std::span<const std::uint16_t> receivers(receivers_);
  std::uint32_t minimum = bound;
  std::uint32_t offset = 0;
  for (;;) {
    auto found = incremental_validation
                     ? builder.earliest_transfer_offset(s, assembled.reserved(), receivers, assembled.exchange,
                                                        minimum, items)
                     : builder.earliest_transfer_offset_deferred(s, assembled.reserved(), receivers,
                                                                 assembled.exchange, minimum, items);
    if (!found) return exchange_error(found.error());
    offset = *found;
    if (auto made = builder.transfer_timing_at(s, receivers, assembled.exchange, offset, items, timing_); !made)
      return exchange_error(made.error());
    const CandidateMemoryAccess access{
        .sender_start = timing_.sender_payload_start,
        .sender_end = timing_.sender_horizon,
        .receiver_starts = timing_.receiver_payload_starts,
        .receiver_ends = timing_.receiver_horizons,
        .source = s,
        .source_elements = t.source_elements,
        .destinations = t.destinations,
        .words = t.record.words,
    };
    MemoryConflict conflict;
    auto safe = memory_safe_transfer_offset(offset, access, tile_memory.tiles(), Recorded ? &conflict : nullptr);
    if (!safe) return std::unexpected(safe.error());
    if constexpr (Recorded) {
      if (*safe != offset) {
        offset_record->memory_pushed = true;
        offset_record->conflict = conflict;
      }
    }
    if (*safe == minimum) break;
    // A deferred search is a pure function of the builder, and a search that
    // starts at an offset it found returns that offset again: a candidate
    // free of hazards is final.
    if (!incremental_validation && *safe == offset) break;
    minimum = *safe;
  }
  if constexpr (Recorded) {
    offset_record->offset = offset;
    offset_record->timing = timing_;
  }
  return offset;
}

// Commits the transfer at `offset` and records what the schedulers read
// back: its timed memory accesses, its activities, the tiles' free cycles,
// the last placed per tile, the order and its placement. Returns the
// completion cycle. The transmit side is recorded first, so that a loopback
// destination's receive follows the send on its tile; then each destination
// in one pass.
LoweringResult<std::uint32_t> MaterializedSchedule::record(std::size_t index, const TransferView& t,
                                                           std::uint32_t offset,
                                                           std::optional<std::uint32_t> predecessor,
                                                           LastPlaced& last_placed) {
  const AssembledTransfer& assembled = assembled_;
  if (auto committed = builder.append_transfer_at(t.record.source, assembled.reserved(), receivers_,
                                                  assembled.exchange, offset, assembled.sending.items, timing_);
      !committed)
    return exchange_error(committed.error());
  if (index > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ExchangeLoweringError::overflow());
  const ipu_exchange::PhaseTransferTiming& timing = timing_;
  const std::uint32_t source_address = assembled.sending.source_address;
  const auto position = static_cast<std::uint32_t>(index);
  const std::uint16_t s = t.record.source;
  const std::uint16_t p = t.record.partner;
  std::uint32_t done = timing.sender_payload_end;
  for (std::uint32_t end : timing.receiver_payload_ends) done = std::max(done, end);

  const auto destination_count = static_cast<std::uint16_t>(t.destinations.size());
  const auto activity = [&](ExchangeActivityKind kind, std::uint32_t start, std::uint32_t end,
                            std::uint32_t memory_end, std::uint32_t address) {
    return ExchangeActivity{position, start, end, memory_end, address, t.record.words, destination_count, kind, t.record.width};
  };
  tile_entry(tile_memory, s).record_send(t.source_elements, timing.sender_payload_start, timing.sender_horizon);
  tile_entry(activities, s).push_back(activity(ExchangeActivityKind::Send, timing.sender_payload_start,
                                               timing.sender_payload_end, timing.sender_horizon, source_address));
  tile_entry(tile_ready, s).send_free = timing.sender_payload_end;
  if (t.record.paired()) {
    tile_entry(activities, p).push_back(activity(ExchangeActivityKind::PartnerBusy, timing.sender_payload_start,
                                                 timing.sender_horizon, timing.sender_horizon, source_address));
    tile_entry(tile_ready, p).send_free = timing.sender_horizon;
    tile_entry(last_placed, p).transmit = position;
  }
  tile_entry(last_placed, s).transmit = position;

  // Timings cover every destination; the bounds only keep a short timing
  // from being read past its end.
  const std::size_t started = std::min(timing.receiver_payload_starts.size(), timing.receiver_horizons.size());
  const std::size_t ended = timing.receiver_payload_ends.size();
  for (std::size_t k = 0; k < t.destinations.size(); ++k) {
    const auto& [tile, address] = t.destinations[k];
    if (k < started) {
      span_elements_.clear();
      append_span_memory_elements(address, t.record.words, span_elements_);
      tile_entry(tile_memory, tile).record_receive(span_elements_, timing.receiver_payload_starts[k],
                                                   timing.receiver_horizons[k]);
      if (k < ended)
        tile_entry(activities, tile).push_back(activity(ExchangeActivityKind::Receive,
                                                        timing.receiver_payload_starts[k],
                                                        timing.receiver_payload_ends[k], timing.receiver_horizons[k],
                                                        address));
    }
    if (k < ended) tile_entry(tile_ready, tile).receive_free = timing.receiver_payload_ends[k];
    tile_entry(last_placed, tile).receive = position;
  }

  order.push_back(position);
  placements[index] = Placement{predecessor, done};
  return done;
}

}  // namespace ipu_codegen::exchange
