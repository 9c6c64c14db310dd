// The independent checker of a finished phase. Overlap rules are evaluated with
// sorted sweeps that give the same verdicts as the pairwise rules.
#include "exchange/check/schedule_validation.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "diagnostic/plan_program.hpp"
#include "exchange/model/memory_element.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {

namespace {

template <class... Args>
std::unexpected<ExchangeLoweringError> invariant(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(ExchangeLoweringError::invariant(fmt::format(format, std::forward<Args>(args)...)));
}

std::unexpected<ExchangeLoweringError> exchange_error(const ipu_exchange::ExchangeError& e) {
  return std::unexpected(ExchangeLoweringError(e));
}

constexpr std::uint32_t kNoPartner = 0xffffffffu;

struct BusInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

bool by_start_then_end(const BusInterval& a, const BusInterval& b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

// Sorted by start and then end, each interval must begin no earlier than
// the previous one ends; touching intervals are fine.
bool has_bus_overlap(std::vector<BusInterval>& intervals) {
  std::sort(intervals.begin(), intervals.end(), by_start_then_end);
  for (std::size_t i = 1; i < intervals.size(); ++i)
    if (intervals[i].start < intervals[i - 1].end) return true;
  return false;
}

struct SendAccess {
  std::uint32_t start = 0;
  std::uint32_t memory_end = 0;
  std::uint32_t words = 0;
  std::uint32_t transfer = 0;
};

struct ReceiveAccess {
  std::uint32_t start = 0;
  std::uint32_t memory_end = 0;
  std::optional<ElementRange> elements;
};

// Whether some send reads an element that some receive writes while both
// access intervals overlap. Receives are sorted by start; a receive can only
// reach a send that starts less than the longest receive access after it, so
// each send looks at a window of receives instead of all of them.
bool has_sram_overlap(const std::vector<SendAccess>& sends, std::vector<ReceiveAccess>& receives,
                      const ExchangeScheduleTransfers& transfers,
                      std::vector<ElementRange>& source_elements) {
  if (sends.empty() || receives.empty()) return false;
  std::sort(receives.begin(), receives.end(),
            [](const ReceiveAccess& a, const ReceiveAccess& b) { return a.start < b.start; });
  std::uint64_t longest = 0;
  for (const ReceiveAccess& r : receives) longest = std::max<std::uint64_t>(longest, r.memory_end - r.start);

  for (const SendAccess& s : sends) {
    source_elements.clear();
    for (const std::uint32_t address : transfers[s.transfer].source_addresses)
      if (const auto range = span_element_range(address, s.words)) source_elements.push_back(*range);
    if (source_elements.empty()) continue;

    const auto first = std::partition_point(receives.begin(), receives.end(), [&](const ReceiveAccess& r) {
      return std::uint64_t{r.start} + longest <= s.start;
    });
    const auto last = std::partition_point(receives.begin(), receives.end(),
                                           [&](const ReceiveAccess& r) { return r.start < s.memory_end; });
    for (auto r = first; r < last; ++r) {
      if (!(s.start < r->memory_end && r->start < s.memory_end) || !r->elements) continue;
      for (const ElementRange& source : source_elements)
        if (source.intersects(*r->elements)) return true;
    }
  }
  return false;
}

struct TransmitInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t transfer = 0;
  bool borrowed = false;
};

// The two latest ends among intervals seen so far, kept for two different
// transfers, so the latest end of any transfer other than a given one is
// known at once.
class LatestEnds {
public:
  void add(std::uint32_t end, std::uint32_t transfer) {
    const std::int64_t e = end;
    if (end_[0] >= 0 && transfer_[0] == transfer) {
      end_[0] = std::max(end_[0], e);
    } else if (e > end_[0]) {
      end_[1] = end_[0];
      transfer_[1] = transfer_[0];
      end_[0] = e;
      transfer_[0] = transfer;
    } else if (end_[1] >= 0 && transfer_[1] == transfer) {
      end_[1] = std::max(end_[1], e);
    } else if (e > end_[1]) {
      end_[1] = e;
      transfer_[1] = transfer;
    }
  }

  // Whether an interval of another transfer ends after `start`.
  bool other_ends_after(std::uint32_t start, std::uint32_t transfer) const {
    const std::int64_t latest = end_[0] >= 0 && transfer_[0] != transfer ? end_[0] : end_[1];
    return latest > std::int64_t{start};
  }

private:
  std::int64_t end_[2] = {-1, -1};
  std::uint32_t transfer_[2] = {0, 0};
};

// Whether a borrowed transmit interval overlaps a transmit interval (a send
// or another borrowed one) of a different transfer. Sorted by start and then
// end, an earlier interval overlaps a later one exactly when it ends after
// the later one starts, so one sweep finds every such pair.
bool has_borrowed_overlap(std::vector<TransmitInterval>& intervals) {
  if (std::none_of(intervals.begin(), intervals.end(), [](const TransmitInterval& i) { return i.borrowed; }))
    return false;
  std::sort(intervals.begin(), intervals.end(), [](const TransmitInterval& a, const TransmitInterval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  LatestEnds any;
  LatestEnds borrowed;
  for (const TransmitInterval& i : intervals) {
    if (i.borrowed && any.other_ends_after(i.start, i.transfer)) return true;
    if (borrowed.other_ends_after(i.start, i.transfer)) return true;
    any.add(i.end, i.transfer);
    if (i.borrowed) borrowed.add(i.end, i.transfer);
  }
  return false;
}

// The rules in the order they are stated: the per-tile tables, the index of
// every destination and the partners of paired sources, each tile's program
// and activities, and the activity counts per transfer.
class ScheduleCheck {
public:
  ScheduleCheck(std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase)
      : tile_count_(tile_count), p_(problem.phase), phase_(phase), transfers_(problem.transfers) {}

  LoweringResult<void> run() {
    if (auto tables = check_tables(); !tables) return tables;
    index_destinations();
    if (auto partners = find_partners(); !partners) return partners;
    for (std::uint32_t t = 0; t < tile_count_; ++t)
      if (auto tile = check_tile(t); !tile) return tile;
    return check_counts();
  }

private:
  // One entry per tile in every table, no repeat patches, and a phase
  // horizon equal to the longest tile horizon.
  LoweringResult<void> check_tables() const {
    if (phase_.phase != p_) return invariant("phase id {} differs from snapshot phase {}", phase_.phase, p_);
    const std::pair<std::size_t, const char*> lengths[] = {
        {phase_.active.size(), "active"},
        {phase_.programs.size(), "programs"},
        {phase_.incoming_bases.size(), "incoming bases"},
        {phase_.tile_horizons.size(), "tile horizons"},
        {phase_.activities.size(), "activities"},
        {phase_.repeat_patches.size(), "repeat patches"},
    };
    for (const auto& [length, name] : lengths)
      if (length != tile_count_)
        return invariant("phase {} has {} {} entries for {} tiles", p_, length, name, tile_count_);

    for (const auto& patches : phase_.repeat_patches)
      if (!patches.empty()) return invariant("standalone phase {} unexpectedly contains repeat patches", p_);

    std::uint32_t longest = 0;
    for (const std::uint32_t h : phase_.tile_horizons) longest = std::max(longest, h);
    if (phase_.horizon != longest)
      return invariant("phase {} horizon {} differs from maximum tile horizon {}", p_, phase_.horizon, longest);
    return {};
  }

  // Receive counts of all destinations, transfer after transfer. Each
  // transfer's slice of `destination_order_` lists its destinations by tile,
  // address and position, so the first destination matching a receive is
  // found by bisection even for wide multicasts.
  void index_destinations() {
    const std::size_t transfer_count = transfers_.size();
    send_counts_.assign(transfer_count, 0);
    partner_busy_counts_.assign(transfer_count, 0);
    first_destination_.assign(transfer_count + 1, 0);
    for (std::size_t i = 0; i < transfer_count; ++i)
      first_destination_[i + 1] = first_destination_[i] + transfers_[i].destinations.size();
    receive_counts_.assign(first_destination_[transfer_count], 0);
    destination_order_.resize(receive_counts_.size());
    for (std::size_t i = 0; i < transfer_count; ++i) {
      const auto destinations = transfers_[i].destinations;
      const auto slice = destination_order_.begin() + static_cast<std::ptrdiff_t>(first_destination_[i]);
      std::iota(slice, slice + static_cast<std::ptrdiff_t>(destinations.size()), std::uint32_t{0});
      if (destinations.size() > 1)
        std::sort(slice, slice + static_cast<std::ptrdiff_t>(destinations.size()),
                  [&](std::uint32_t a, std::uint32_t b) {
                    const auto& da = destinations[a];
                    const auto& db = destinations[b];
                    if (da.tile != db.tile) return da.tile < db.tile;
                    if (da.address != db.address) return da.address < db.address;
                    return a < b;
                  });
    }
  }

  // Partner of every paired transfer's source; the topology is built only
  // when the phase has a paired transfer.
  LoweringResult<void> find_partners() {
    partners_.assign(transfers_.size(), kNoPartner);
    partner_tiles_.assign(tile_count_, false);
    std::optional<ipu_exchange::Topology> topology;
    for (std::size_t i = 0; i < transfers_.size(); ++i) {
      if (transfers_[i].width != ExchangeItemWidth::Paired64) continue;
      if (!topology) topology = ipu_exchange::Topology::c600();
      const auto partner = topology->paired_logical(transfers_[i].source);
      if (!partner) return exchange_error(partner.error());
      partners_[i] = *partner;
      if (*partner < tile_count_) partner_tiles_[*partner] = true;
    }
    return {};
  }

  // Tile `t`: its program decodes to its horizon, its active flag agrees,
  // every activity belongs to the problem, and nothing on it overlaps.
  LoweringResult<void> check_tile(std::uint32_t t) {
    const auto decoded = ipu_exchange::diagnostic::diagnose_plan_program(phase_.programs[t], std::nullopt);
    if (!decoded) return exchange_error(decoded.error());
    const std::uint32_t horizon = phase_.tile_horizons[t];
    if (decoded->cycles != horizon)
      return invariant("phase {} tile {} decoded horizon {} differs from {}", p_, t, decoded->cycles, horizon);

    const std::vector<ExchangeActivity>& activities = phase_.activities[t];
    const bool active = phase_.active[t];
    const bool expected_active = !activities.empty() || partner_tiles_[t];
    if (active != expected_active || active != (horizon != 0))
      return invariant("phase {} tile {} has inconsistent active state", p_, t);

    send_bus_.clear();
    receive_bus_.clear();
    send_access_.clear();
    receive_access_.clear();
    transmit_.clear();
    for (const ExchangeActivity& a : activities)
      if (auto recorded = record_activity(t, horizon, a); !recorded) return recorded;
    return check_overlaps(t);
  }

  // One activity of tile `t`: its interval, its transfer, and its kind's
  // match with the transfer; counted and added to the tile's intervals.
  LoweringResult<void> record_activity(std::uint32_t t, std::uint32_t horizon, const ExchangeActivity& a) {
    if (!(a.start <= a.end && a.end <= a.memory_end && a.memory_end <= horizon))
      return invariant("phase {} tile {} transfer {} has invalid cycle interval", p_, t, a.transfer);
    if (a.transfer >= transfers_.size())
      return invariant("phase {} tile {} references missing transfer {}", p_, t, a.transfer);
    const ExchangeScheduleTransferView x = transfers_[a.transfer];
    if (a.words != x.words) return invariant("phase {} tile {} transfer {} has wrong word count", p_, t, a.transfer);
    // A transfer without source addresses has no first address to match.
    const bool first_source = !x.source_addresses.empty() && a.address == x.source_addresses.front();

    switch (a.kind) {
      case ExchangeActivityKind::Send:
        if (t != x.source || !first_source)
          return invariant("phase {} transfer {} has a mismatched send activity", p_, a.transfer);
        ++send_counts_[a.transfer];
        send_bus_.push_back({a.start, a.end});
        send_access_.push_back({a.start, a.memory_end, a.words, a.transfer});
        transmit_.push_back({a.start, a.end, a.transfer, false});
        break;
      case ExchangeActivityKind::Receive: {
        const auto& destinations = x.destinations;
        const auto begin = destination_order_.begin() + static_cast<std::ptrdiff_t>(first_destination_[a.transfer]);
        const auto end = begin + static_cast<std::ptrdiff_t>(destinations.size());
        const auto found = std::partition_point(begin, end, [&](std::uint32_t d) {
          const auto& dest = destinations[d];
          return dest.tile != t ? dest.tile < t : dest.address < a.address;
        });
        if (found == end || destinations[*found].tile != t || destinations[*found].address != a.address)
          return invariant("phase {} transfer {} has an unexpected receive activity on tile {}", p_, a.transfer, t);
        ++receive_counts_[first_destination_[a.transfer] + *found];
        receive_bus_.push_back({a.start, a.end});
        receive_access_.push_back({a.start, a.memory_end, span_element_range(a.address, a.words)});
        break;
      }
      case ExchangeActivityKind::PartnerBusy:
        if (x.width != ExchangeItemWidth::Paired64 || partners_[a.transfer] != t || !first_source)
          return invariant("phase {} transfer {} has a mismatched partner-busy activity", p_, a.transfer);
        ++partner_busy_counts_[a.transfer];
        transmit_.push_back({a.start, a.end, a.transfer, true});
        break;
    }
    return {};
  }

  // The tile's buses, SRAM elements and transmit path, each used by one
  // transfer at a time.
  LoweringResult<void> check_overlaps(std::uint32_t t) {
    if (has_bus_overlap(send_bus_))
      return invariant("phase {} tile {} has overlapping {} bus intervals", p_, t, "Send");
    if (has_bus_overlap(receive_bus_))
      return invariant("phase {} tile {} has overlapping {} bus intervals", p_, t, "Receive");
    if (has_sram_overlap(send_access_, receive_access_, transfers_, source_elements_))
      return invariant("phase {} tile {} overlaps send/receive access to one SRAM element", p_, t);
    if (has_borrowed_overlap(transmit_))
      return invariant("phase {} tile {} overlaps borrowed and local transmit intervals", p_, t);
    return {};
  }

  // Every transfer sent once, lent its partner's path once when paired, and
  // received once per destination.
  LoweringResult<void> check_counts() const {
    const std::size_t transfer_count = transfers_.size();
    for (std::size_t i = 0; i < transfer_count; ++i)
      if (send_counts_[i] != 1)
        return invariant("phase {} transfer {} has {} send activities", p_, i, send_counts_[i]);

    for (std::size_t i = 0; i < transfer_count; ++i) {
      const std::uint64_t expected = transfers_[i].width == ExchangeItemWidth::Paired64 ? 1 : 0;
      if (partner_busy_counts_[i] != expected)
        return invariant("phase {} transfer {} has {} partner-busy activities, expected {}", p_, i,
                         partner_busy_counts_[i], expected);
    }

    for (std::size_t i = 0; i < transfer_count; ++i)
      for (std::size_t d = first_destination_[i]; d < first_destination_[i + 1]; ++d)
        if (receive_counts_[d] != 1)
          return invariant("phase {} transfer {} does not have exactly one activity per destination", p_, i);
    return {};
  }

  const std::uint16_t tile_count_;
  const ExchangePhaseId p_;
  const PhysicalExchangePhase& phase_;
  const ExchangeScheduleTransfers& transfers_;

  std::vector<std::uint64_t> send_counts_;
  std::vector<std::uint64_t> partner_busy_counts_;
  std::vector<std::size_t> first_destination_;
  std::vector<std::uint64_t> receive_counts_;
  std::vector<std::uint32_t> destination_order_;
  std::vector<std::uint32_t> partners_;
  std::vector<bool> partner_tiles_;

  // Per tile, cleared before each.
  std::vector<BusInterval> send_bus_;
  std::vector<BusInterval> receive_bus_;
  std::vector<SendAccess> send_access_;
  std::vector<ReceiveAccess> receive_access_;
  std::vector<TransmitInterval> transmit_;
  std::vector<ElementRange> source_elements_;
};

}  // namespace

LoweringResult<void> validate_exchange_schedule(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                                const PhysicalExchangePhase& phase) {
  return ScheduleCheck(tile_count, problem, phase).run();
}

}  // namespace ipu_codegen::exchange
