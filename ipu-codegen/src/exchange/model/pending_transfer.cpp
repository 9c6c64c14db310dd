// Checking and converting snapshot transfers into pending transfers, and back.
#include "exchange/model/pending_transfer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {

namespace {

// Largest word count a transfer may carry, and the smallest payload a Paired64 transfer may carry.
constexpr std::uint32_t kMaxWords = ipu_exchange::ExchangeError::kMaxCount;
constexpr std::uint32_t kMinPairedWords = 128;

// Paired partners always come from the built-in numbering, whatever the
// snapshot's tile count.
const ipu_exchange::Topology& c600_topology() {
  // Built once, on the first call, and shared by every check after that.
  static const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  return topology;
}

bool fits_span(std::uint32_t address, std::uint32_t words) {
  // The whole span must end at or below 0xFFFFFFFF: 0xFFFFFFF0 with 3 words ends at 0xFFFFFFFC and
  // fits, but with 4 words it reaches 0x100000000 and fails. Accepted spans therefore never reach
  // span_end's saturation.
  return std::uint64_t{address} + std::uint64_t{words} * 4 <= 0xFFFFFFFFull;
}

// Checks one transfer and gives its paired partner (none for Word32).
// `seen` holds, per tile, the stamp of the last transfer that named the tile
// as a destination.
// On a fault, `where` (when given) receives the transfer and the tile it names.
LoweringResult<std::optional<std::uint16_t>> check_transfer(ExchangePhaseId phase, std::size_t i,
                                                            const ExchangeScheduleTransferView& transfer,
                                                            std::uint16_t tile_count, std::vector<std::size_t>& seen,
                                                            FaultLocation* where = nullptr) {
  // The location is written only when a caller asked for it, and every failure path goes through
  // here, so the tile it records always matches the error returned.
  const auto fault = [&](std::uint16_t tile, ExchangeLoweringError error) {
    if (where != nullptr) {
      where->transfer = i;
      where->tile = tile;
    }
    return std::unexpected(std::move(error));
  };
  const auto invalid_at = [&](std::uint16_t tile, std::string text) {
    return fault(tile, ExchangeLoweringError::invalid_snapshot(std::move(text)));
  };
  // Faults about the transfer as a whole are charged to its source tile.
  const auto invalid = [&](std::string text) { return invalid_at(transfer.source, std::move(text)); };
  const bool paired = transfer.width == ExchangeItemWidth::Paired64;
  const std::uint32_t words = transfer.words;

  if (transfer.source >= tile_count)
    return invalid(fmt::format("phase {} transfer {} has source tile {} outside 0..{}", phase, i, transfer.source,
                               tile_count));
  // The checks run in a fixed order and the first failure is returned, so check_problem and
  // pending_from_problem report the same fault for the same input.
  if (words < 1 || words > kMaxWords)
    return invalid(fmt::format("phase {} transfer {} has invalid word count {}", phase, i, words));
  if (paired && (words < kMinPairedWords || words % 2 != 0))
    return invalid(fmt::format("phase {} transfer {} has invalid {}-word paired payload", phase, i, words));
  if (transfer.source_addresses.empty())
    return invalid(fmt::format("phase {} transfer {} has no source addresses", phase, i));

  // The mask is 4 * width + 3: 3 (4-byte alignment) for a width value of 0 and 7 (8-byte
  // alignment) for 1.
  const std::uint32_t alignment_mask = 4 * static_cast<std::uint32_t>(transfer.width) + 3;
  for (std::uint32_t a : transfer.source_addresses) {
    if ((a & alignment_mask) != 0)
      return invalid(fmt::format("phase {} transfer {} has unaligned source address {:#x}", phase, i, a));
    // A span that runs past 32 bits is an overflow error, not an invalid-snapshot text.
    if (!fits_span(a, words)) return fault(transfer.source, ExchangeLoweringError::overflow());
  }

  if (transfer.destinations.empty())
    return invalid(fmt::format("phase {} transfer {} has no destinations", phase, i));

  // Stamps start at 1, so the zero-filled `seen` never matches, and it need not be cleared between
  // transfers: transfer 0 stamps 1, transfer 1 stamps 2.
  const std::size_t stamp = i + 1;
  for (const ExchangeScheduleDestination& d : transfer.destinations) {
    const auto invalid_tile = [&] {
      return invalid_at(d.tile, fmt::format("phase {} transfer {} has invalid destination tile {}", phase, i, d.tile));
    };
    if (d.tile >= tile_count) return invalid_tile();
    // The source tile may appear among the destinations only as one branch of a Word32 multicast
    // with at least two destinations.
    if (d.tile == transfer.source) {
      // A loopback is only a multicast branch into memory elements that no
      // source buffer touches.
      if (paired || transfer.destinations.size() < 2) return invalid_tile();
      for (std::uint32_t a : transfer.source_addresses)
        if (spans_share_effective_memory_element(a, words, d.address, words)) return invalid_tile();
    }
    // The duplicate test comes before the alignment test, so a tile named twice is reported as an
    // invalid tile even when its address is also misaligned.
    if (seen[d.tile] == stamp) return invalid_tile();
    seen[d.tile] = stamp;
    if ((d.address & alignment_mask) != 0)
      return invalid_at(d.tile,
                        fmt::format("phase {} transfer {} has unaligned destination address {:#x}", phase, i, d.address));
    if (!fits_span(d.address, words)) return fault(d.tile, ExchangeLoweringError::overflow());
  }

  // A Word32 transfer succeeds with an empty partner, which is distinct from a failure.
  if (!paired) return std::nullopt;
  const auto partner = c600_topology().paired_logical(transfer.source);
  // The topology's own error becomes the lowering error, charged to the source tile.
  if (!partner) return fault(transfer.source, ExchangeLoweringError(partner.error()));
  // Every later stage indexes its per-tile lists with the partner.
  if (*partner >= tile_count)
    return invalid(fmt::format("phase {} transfer {} has source tile {} without a paired partner in 0..{}", phase, i,
                               transfer.source, tile_count));
  return *partner;
}

// Checks and converts one transfer.
LoweringResult<PendingTransfer> convert_transfer(ExchangePhaseId phase, std::size_t i,
                                                 const ExchangeScheduleTransferView& transfer,
                                                 std::uint16_t tile_count, std::vector<std::size_t>& seen) {
  // Nothing is copied until every check has passed.
  auto partner = check_transfer(phase, i, transfer, tile_count, seen);
  if (!partner) return std::unexpected(std::move(partner.error()));
  PendingTransfer pending;
  pending.destinations.reserve(transfer.destinations.size());
  for (const ExchangeScheduleDestination& d : transfer.destinations)
    pending.destinations.emplace_back(d.tile, d.address);
  pending.paired = *partner;
  pending.source_addresses.assign(transfer.source_addresses.begin(), transfer.source_addresses.end());
  pending.words = transfer.words;
  pending.source = transfer.source;
  pending.width = transfer.width;
  // This must run after source_addresses and words are set, because it reads both.
  pending.refresh_source_elements();
  return pending;
}

}  // namespace

std::vector<std::uint16_t> PendingTransfer::tiles() const {
  std::vector<std::uint16_t> out;
  // Two extra slots cover the source and the partner.
  out.reserve(destinations.size() + 2);
  for_each_tile([&out](std::uint16_t t) { out.push_back(t); });
  return out;
}

void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  // A single span already yields its elements in ascending order without repeats.
  if (source_addresses.size() == 1) {
    append_span_memory_elements(source_addresses.front(), words, source_elements);
    return;
  }
  // A Repeat list may hold millions of addresses in a few elements: walked in
  // address order, each span's run of elements starts at or after the last
  // run's start, so keeping only elements past the last one kept gives the
  // sorted set without ever holding one element per address.
  std::vector<std::uint32_t> ordered(source_addresses);
  // Sorting and removing duplicate addresses gives the address order that the filter below depends
  // on.
  std::sort(ordered.begin(), ordered.end());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  std::vector<ExchangeMemoryElement> run;
  for (const std::uint32_t a : ordered) {
    run.clear();
    append_span_memory_elements(a, words, run);
    for (const ExchangeMemoryElement& e : run)
      if (source_elements.empty() || source_elements.back() < e) source_elements.push_back(e);
  }
}

LoweringResult<std::vector<PendingTransfer>> pending_from_problem(const ExchangeScheduleProblem& problem,
                                                                  std::uint16_t tile_count) {
  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  // One stamp vector serves the whole phase; the per-transfer stamps keep the transfers apart.
  std::vector<std::size_t> seen(tile_count, 0);
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    auto converted = convert_transfer(problem.phase, i, problem.transfers[i], tile_count, seen);
    // On the first failure, the transfers already converted are dropped.
    if (!converted) return std::unexpected(std::move(converted.error()));
    pending.push_back(std::move(*converted));
  }
  return pending;
}

LoweringResult<void> check_problem(const ExchangeScheduleProblem& problem, std::uint16_t tile_count,
                                   FaultLocation* where) {
  // Same stamp scheme and same order as pending_from_problem, so the same transfer fails first.
  std::vector<std::size_t> seen(tile_count, 0);
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    if (auto checked = check_transfer(problem.phase, i, problem.transfers[i], tile_count, seen, where); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  return {};
}

namespace {

// The first transfer whose destinations a paired receiver set refuses: an odd
// count, the source or its partner among them, or a tile without its partner.
FaultLocation locate_receiver_set(const ExchangeScheduleProblem& problem) {
  // The source's partner and each destination's partner come from the built-in topology, as in
  // check_transfer.
  const ipu_exchange::Topology& topology = c600_topology();
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const ExchangeScheduleTransferView transfer = problem.transfers[i];
    if (transfer.width != ExchangeItemWidth::Paired64) continue;
    const auto named = [&](std::uint16_t tile) {
      return std::ranges::any_of(transfer.destinations, [&](const auto& d) { return d.tile == tile; });
    };
    const auto partner = topology.paired_logical(transfer.source);
    for (const ExchangeScheduleDestination& d : transfer.destinations) {
      const auto other = topology.paired_logical(d.tile);
      // A destination is blamed when it has no partner, when its partner is not also a
      // destination, or when it is the source or the source's partner.
      if (!other || !named(*other) || d.tile == transfer.source || (partner && d.tile == *partner))
        return FaultLocation::at(i, d.tile);
    }
    // When every destination passes but the count is odd, the source tile is blamed.
    if (transfer.destinations.size() % 2 != 0) return FaultLocation::at(i, transfer.source);
  }
  return {};
}

// The first transfer that holds `address` as a source or destination buffer.
FaultLocation locate_address(const ExchangeScheduleProblem& problem, std::uint32_t address) {
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const ExchangeScheduleTransferView transfer = problem.transfers[i];
    // Only an exact buffer start address matches, not an address inside a span; within a transfer,
    // source buffers are searched before destinations.
    if (std::ranges::find(transfer.source_addresses, address) != transfer.source_addresses.end())
      return FaultLocation::at(i, transfer.source);
    for (const ExchangeScheduleDestination& d : transfer.destinations)
      if (d.address == address) return FaultLocation::at(i, d.tile);
  }
  return {};
}

}  // namespace

FaultLocation locate_fault(const ExchangeScheduleProblem& problem, std::uint16_t tile_count,
                           const ExchangeLoweringError& error) {
  FaultLocation where;
  // A check failure comes first: its location is returned whatever `error` says.
  if (!check_problem(problem, tile_count, &where)) return where;
  const ipu_exchange::ExchangeError* exchange = error.exchange();
  // Errors that carry no exchange error point at no transfer.
  if (exchange == nullptr) return {};
  using Kind = ipu_exchange::ExchangeError::Kind;
  if (exchange->kind() == Kind::ReceiverSet) return locate_receiver_set(problem);
  if (exchange->kind() == Kind::Address) return locate_address(problem, exchange->value());
  // A tile number that does not fit in 16 bits gives an empty location; otherwise only the tile is
  // set and no transfer is named.
  if (exchange->kind() == Kind::Tile && exchange->value() <= UINT16_MAX) {
    where.tile = static_cast<std::uint16_t>(exchange->value());
    return where;
  }
  return {};
}

ExchangeScheduleProblem schedule_problem(ExchangePhaseId phase, const std::vector<PendingTransfer>& pending) {
  ExchangeScheduleProblem problem;
  problem.phase = phase;
  // The totals are counted first so the flat storage is reserved once.
  std::size_t addresses = 0;
  std::size_t destinations = 0;
  for (const PendingTransfer& p : pending) {
    addresses += p.source_addresses.size();
    destinations += p.destinations.size();
  }
  problem.transfers.reserve(pending.size(), addresses, destinations);
  for (const PendingTransfer& p : pending) {
    // Each transfer's source addresses and destinations are appended right after it is opened, in
    // the order pending holds them.
    ExchangeScheduleTransfers::Record& t = problem.transfers.open_transfer();
    t.source = p.source;
    t.words = p.words;
    t.width = p.width;
    for (const std::uint32_t a : p.source_addresses) problem.transfers.append_source_address(a);
    for (const auto& [tile, address] : p.destinations) problem.transfers.append_destination() = {tile, address};
  }
  return problem;
}

}  // namespace ipu_codegen::exchange
