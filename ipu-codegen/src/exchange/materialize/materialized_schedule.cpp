// Placement of one transfer into the phase's tile programs: critical tile, row
// assembly and address patches, the offset search under memory hazards, and
// the bookkeeping the schedulers read afterwards.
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

// Asks for the cache line where the next element of `list` goes. Past the
// capacity the address is never dereferenced, and a prefetch cannot fault.
template <class List>
void prefetch_end(const List& list) {
  __builtin_prefetch(list.data() + list.size(), 1);
}

}  // namespace

// Per tile, how many transfers it sends, lends its transmit path to and
// receives.
struct MaterializedSchedule::TileRoles {
  std::vector<std::uint32_t> sends;
  std::vector<std::uint32_t> partnered;
  std::vector<std::uint32_t> receives;

  explicit TileRoles(std::uint16_t tile_count) : sends(tile_count, 0), partnered(tile_count, 0), receives(tile_count, 0) {}

  static TileRoles of(std::uint16_t tile_count, std::span<const PendingTransfer> pending) {
    TileRoles roles(tile_count);
    for (const PendingTransfer& t : pending) {
      ++tile_entry(roles.sends, t.source);
      if (t.paired) ++tile_entry(roles.partnered, *t.paired);
      for (const auto& [tile, address] : t.destinations) ++tile_entry(roles.receives, tile);
    }
    return roles;
  }

  // The table streams in list order, where the pending list would chase
  // each transfer's destination list.
  static TileRoles of(std::uint16_t tile_count, const TransferTable& pending) {
    TileRoles roles(tile_count);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const TransferRecord& t = pending[i];
      ++tile_entry(roles.sends, t.source);
      if (t.paired()) ++tile_entry(roles.partnered, t.partner);
      for (const auto& [tile, address] : pending.destinations(t)) ++tile_entry(roles.receives, tile);
    }
    return roles;
  }

  // A tile's activities: one per transfer it sends, lends its path to or
  // receives; and the arena room of every tile's list.
  std::size_t activity_count(std::size_t tile) const {
    return std::size_t{sends[tile]} + partnered[tile] + receives[tile];
  }
  std::size_t activity_bytes() const {
    std::size_t bytes = 0;
    for (std::size_t tile = 0; tile < sends.size(); ++tile)
      if (const std::size_t n = activity_count(tile); n != 0)
        bytes += n * sizeof(ExchangeActivity) + ArenaTiles<std::pmr::vector<ExchangeActivity>>::kSlack;
    return bytes;
  }

  std::uint64_t work_budget() const {
    std::uint64_t sum = 0;
    for (std::size_t tile = 0; tile < sends.size(); ++tile) {
      const std::uint64_t s = sends[tile];
      const std::uint64_t r = receives[tile];
      // s and r count transfers of one phase, far below 2^62: only the product
      // and the sum can pass the 64-bit range.
      sum = saturating_add(sum, saturating_mul(s + r, s + 3 * r + 1));
    }
    return std::max(saturating_mul(sum, 4), kMinimumWorkBudget);
  }
};

std::uint64_t materialization_work_budget(std::uint16_t tile_count, std::span<const PendingTransfer> pending) {
  return MaterializedSchedule::TileRoles::of(tile_count, pending).work_budget();
}

MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count, std::span<const PendingTransfer> pending)
    : MaterializedSchedule(tile_count, pending.size(), TileRoles::of(tile_count, pending)) {}

MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count, const TransferTable& pending)
    : MaterializedSchedule(tile_count, pending.size(), TileRoles::of(tile_count, pending)) {}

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
    : builder(ipu_exchange::PhaseProgramBuilder(tile_count).with_validation_budget(roles.work_budget())),
      tile_ready(tile_count),
      tile_memory(roles.sends, roles.receives),
      activities(tile_count, roles.activity_bytes(),
                 [&](std::size_t tile, std::pmr::vector<ExchangeActivity>& list) {
                   if (const std::size_t n = roles.activity_count(tile); n != 0) list.reserve(n);
                 }),
      placements(transfer_count) {
  order.reserve(transfer_count);
}

LoweringResult<std::uint32_t> MaterializedSchedule::append(const ipu_exchange::Topology& topology,
                                                           const TransferTable& pending,
                                                           std::span<const std::uint32_t> incoming_bases,
                                                           std::span<const std::uint64_t> receiver_counts,
                                                           std::size_t index, std::uint32_t bound,
                                                           bool incremental_validation, LastPlaced& last_placed) {
  if (index >= pending.size() || index >= placements.size()) ipu_exchange::fatal_internal_error("pending position");
  const TransferRecord& record_of_index = pending[index];
  const TransferView t{record_of_index, pending.destinations(record_of_index),
                       pending.source_elements(record_of_index)};
  // The placement lies apart from the record in memory, and in a large phase
  // is a cache miss: asking for it now overlaps the misses.
  __builtin_prefetch(&placements[index], 1);
  if (!known_rows_) {
    if (!own_rows_.rows) own_rows_.rows = std::make_shared<AssembledRows>(pending.size());
    own_rows_.rows->prefetch_for_record(index);
  }
  const std::optional<std::uint32_t> predecessor = critical_predecessor(t, bound, last_placed);
  if (const auto known = known_rows_ ? known_rows_->find(index) : std::nullopt) {
    // The rows are a pure function of the transfer: what an earlier
    // schedule assembled is what assembling would give.
    assembled_.exchange.sender = known->sender;
    assembled_.exchange.receivers.assign(known->receivers.begin(), known->receivers.end());
    assembled_.partner = known->partner;
    assembled_.items = known->items;
    assembled_.source_address = known->source_address;
    receivers_.clear();
    for (const auto& [tile, address] : t.destinations) receivers_.push_back(tile);
  } else {
    if (auto assembled = assemble_rows(topology, t, incoming_bases, receiver_counts); !assembled)
      return std::unexpected(assembled.error());
    if (!known_rows_) {
      own_rows_.rows->record(index, assembled_.exchange, assembled_.partner, assembled_.items,
                             assembled_.source_address);
    }
  }
  // `record` appends to per-tile lists whose ends were last touched when the
  // tile was last used; the offset search hides their misses.
  const std::uint16_t s = t.record.source;
  if (s < tile_memory.size() && s < activities.size()) {
    prefetch_end(tile_memory[s].sends);
    prefetch_end(tile_memory[s].send_reach);
    prefetch_end(activities[s]);
  }
  if (t.record.paired() && t.record.partner < activities.size()) prefetch_end(activities[t.record.partner]);
  for (const std::uint16_t tile : receivers_) {
    if (tile >= tile_memory.size() || tile >= activities.size()) continue;
    prefetch_end(tile_memory[tile].receives);
    prefetch_end(tile_memory[tile].receive_reach);
    prefetch_end(activities[tile]);
  }
  auto offset = settle_offset(t, assembled_, bound, incremental_validation);
  if (!offset) return std::unexpected(offset.error());
  if (auto committed = builder.append_transfer_at(s, assembled_.reserved(), receivers_, assembled_.exchange,
                                                  *offset, assembled_.items, timing_);
      !committed)
    return exchange_error(committed.error());
  return record(index, t, assembled_.source_address, timing_, predecessor, last_placed);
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

// The transfer's rows in the form its width and destinations call for, the
// source address and the receive addresses patched in, into `assembled_`.
// Fills `receivers_`.
LoweringResult<void> MaterializedSchedule::assemble_rows(
    const ipu_exchange::Topology& topology, const TransferView& t, std::span<const std::uint32_t> incoming_bases,
    std::span<const std::uint64_t> receiver_counts) {
  const TransferRecord& r = t.record;
  const std::uint16_t s = r.source;
  if (!r.has_source_address) ipu_exchange::fatal_internal_error("first source address");
  AssembledTransfer& assembled = assembled_;
  assembled.partner.reset();
  assembled.items = 0;
  assembled.source_address = r.source_address;
  if (t.source_elements.empty() || r.words == 0) return std::unexpected(ExchangeLoweringError::unaligned_payload());

  // A loopback destination is only sound for an ordinary multicast whose
  // receive buffer lies in other memory elements than every source buffer:
  // the tile would otherwise read and write one element at once.
  for (const auto& [tile, address] : t.destinations) {
    if (tile != s) continue;
    if (t.destinations.size() == 1 || t.record.width == ExchangeItemWidth::Paired64 ||
        span_meets_elements(address, t.record.words, t.source_elements))
      return std::unexpected(ExchangeLoweringError::invariant(
          "multicast loopback requires separate source and destination memory elements"));
  }
  const auto width = static_cast<std::uint32_t>(t.record.width);
  if ((t.record.words & width) != 0) return std::unexpected(ExchangeLoweringError::unaligned_payload());
  assembled.items = t.record.words >> width;

  receivers_.clear();
  for (const auto& [tile, address] : t.destinations) receivers_.push_back(tile);
  const std::span<const std::uint16_t> receivers(receivers_);

  MulticastExchange& exchange = assembled.exchange;
  bool patch_receivers = true;
  if (t.record.width == ExchangeItemWidth::Paired64) {
    auto paired = topology.paired_logical(s);
    if (!paired) return exchange_error(paired.error());
    assembled.partner = *paired;
    auto rows = topology.paired_multicast(s, receivers, assembled.items);
    if (!rows) return exchange_error(rows.error());
    exchange = std::move(*rows);
  } else if (t.destinations.size() == 1 && tile_value(receiver_counts, t.destinations.front().first) == 1 &&
             tile_value(incoming_bases, t.destinations.front().first) == t.destinations.front().second) {
    // The tile's only receive: it receives at its incoming base, so the
    // receiver row needs no address, only the sending tile.
    const std::uint16_t d = t.destinations.front().first;
    auto rows = topology.point_to_point(s, d, assembled.items);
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
    if (auto made = topology.multicast_into(s, receivers, assembled.items, 0, exchange); !made)
      return exchange_error(made.error());
  }

  if (auto patched = ipu_exchange::patch_sender_address(exchange.sender, assembled.source_address); !patched)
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
LoweringResult<std::uint32_t> MaterializedSchedule::settle_offset(const TransferView& t,
                                                                  const AssembledTransfer& assembled,
                                                                  std::uint32_t bound, bool incremental_validation) {
  const std::uint16_t s = t.record.source;
  const std::span<const std::uint16_t> receivers(receivers_);
  std::uint32_t minimum = bound;
  std::uint32_t offset = 0;
  for (;;) {
    auto found = incremental_validation
                     ? builder.earliest_transfer_offset(s, assembled.reserved(), receivers, assembled.exchange,
                                                        minimum, assembled.items)
                     : builder.earliest_transfer_offset_deferred(s, assembled.reserved(), receivers,
                                                                 assembled.exchange, minimum, assembled.items);
    if (!found) return exchange_error(found.error());
    offset = *found;
    if (auto made = builder.transfer_timing_at(s, receivers, assembled.exchange, offset, assembled.items, timing_);
        !made)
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
    auto safe = memory_safe_transfer_offset(offset, access, tile_memory.tiles());
    if (!safe) return std::unexpected(safe.error());
    if (*safe == minimum) break;
    // A deferred search is a pure function of the builder, and a search that
    // starts at an offset it found returns that offset again: a candidate
    // free of hazards is final.
    if (!incremental_validation && *safe == offset) break;
    minimum = *safe;
  }
  return offset;
}

// The bookkeeping of a committed transfer: its timed memory accesses, its
// activities, the tiles' free cycles, the last placed per tile, the order
// and its placement. Returns the completion cycle. The transmit side is
// recorded first, so that a loopback destination's receive follows the send
// on its tile; then each destination in one pass.
LoweringResult<std::uint32_t> MaterializedSchedule::record(std::size_t index, const TransferView& t,
                                                           std::uint32_t source_address,
                                                           const ipu_exchange::PhaseTransferTiming& timing,
                                                           std::optional<std::uint32_t> predecessor,
                                                           LastPlaced& last_placed) {
  if (index > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ExchangeLoweringError::overflow());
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
