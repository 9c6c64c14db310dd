// Paired alternatives of ordinary transfers and the choice between the ordinary
// and the paired candidate schedule.
#include "exchange/width_selection.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "exchange/support/speculation.hpp"
#include "lib/support/event.hpp"

namespace ipu_codegen::exchange {
namespace {

constexpr std::string_view kTarget = "ipu_codegen::exchange";

// A destination with the key of its tile pair: the physical identifier with
// the pair bit cleared.
struct PairKeyed {
  // Physical identifiers 4 and 6 differ only in the cleared bit and share key 4, so the two tiles
  // of one pair sort next to each other.
  std::uint16_t key;
  // The destination's index in the transfer's list, used to look the destination back up after
  // sorting.
  std::uint32_t position;
  friend auto operator<=>(const PairKeyed&, const PairKeyed&) = default;
};

// Gives nullopt when the transfer has no paired form and an error only for a destination without a
// physical identifier; keyed is the caller's scratch buffer, refilled per transfer.
LoweringResult<std::optional<PendingTransfer>> paired_alternative(const PendingTransfer& transfer,
                                                                  const ipu_exchange::Topology& topology,
                                                                  std::uint16_t tile_count,
                                                                  std::vector<PairKeyed>& keyed) {
  // A Word32 transfer of 256 words qualifies; 126 or 129 words do not, and an already paired
  // transfer is left alone.
  if (transfer.width != ExchangeItemWidth::Word32 || transfer.words < 128 || transfer.words % 2 != 0)
    return std::nullopt;
  // Every source address must be a multiple of 8: 16 passes, 12 rules out the paired form.
  if (std::ranges::any_of(transfer.source_addresses, [](std::uint32_t a) { return a % 8 != 0; }))
    return std::nullopt;

  // The last tile of an odd tile count has no partner in the phase; such a
  // source simply cannot send paired, which is no reason to give up on the
  // other transfers of the phase.
  const auto partner = topology.paired_logical(transfer.source);
  if (!partner || *partner >= tile_count) return std::nullopt;

  const auto& destinations = transfer.destinations;
  keyed.clear();
  for (std::uint32_t k = 0; k < destinations.size(); ++k) {
    const auto physical = topology.physical(destinations[k].first);
    // The only error of this function; it ends paired_transfer_alternatives, and the width
    // selection with it.
    if (!physical) return std::unexpected(ExchangeLoweringError(physical.error()));
    keyed.push_back({static_cast<std::uint16_t>(*physical & ~2u), k});
  }
  // Within a pair the destinations keep their list order.
  std::ranges::sort(keyed);

  std::vector<std::pair<std::uint16_t, std::uint32_t>> paired_destinations;
  paired_destinations.reserve(destinations.size());
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t end = i;
    while (end < keyed.size() && keyed[end].key == keyed[i].key) ++end;
    // Each run of equal keys must hold exactly two destinations: one alone, or three sharing a
    // key, is not a complete pair.
    if (end - i != 2) return std::nullopt;
    const auto& [a, alpha] = destinations[keyed[i].position];
    const auto& [b, beta] = destinations[keyed[i + 1].position];
    const auto a_partner = topology.paired_logical(a);
    // Sharing a key is not enough: the first destination's logical partner must be the second.
    if (!a_partner || *a_partner != b) return std::nullopt;
    // The source's partner transmits beside the source, so it cannot be one of the receivers.
    if (a == *partner || b == *partner) return std::nullopt;
    // Both addresses must be the same multiple of 8: 64 and 64 pass, 64 and 72 fail.
    if (alpha % 8 != 0 || beta % 8 != 0 || alpha != beta) return std::nullopt;
    // Emitted in ascending key order, so the paired list may order its destinations differently
    // from the input.
    paired_destinations.emplace_back(a, alpha);
    paired_destinations.emplace_back(b, beta);
    i = end;
  }

  std::vector<std::uint16_t> receivers;
  receivers.reserve(paired_destinations.size());
  for (const auto& d : paired_destinations) receivers.push_back(d.first);
  // Each 64-bit item carries two words, so 256 words are asked of the fabric as 128 items.
  if (!topology.paired_multicast(transfer.source, receivers, transfer.words / 2)) return std::nullopt;

  PendingTransfer alternative = transfer;
  alternative.width = ExchangeItemWidth::Paired64;
  alternative.paired = *partner;
  alternative.destinations = std::move(paired_destinations);
  return alternative;
}

}  // namespace

// One entry per pending transfer, in the same order; the first error returns at once, discarding
// the entries built so far.
LoweringResult<std::vector<std::optional<PendingTransfer>>> paired_transfer_alternatives(
    std::span<const PendingTransfer> pending, const ipu_exchange::Topology& topology, std::uint16_t tile_count) {
  std::vector<std::optional<PendingTransfer>> alternatives;
  alternatives.reserve(pending.size());
  std::vector<PairKeyed> keyed;
  for (const PendingTransfer& transfer : pending) {
    auto alternative = paired_alternative(transfer, topology, tile_count, keyed);
    if (!alternative) return std::unexpected(std::move(alternative.error()));
    alternatives.push_back(std::move(*alternative));
  }
  return alternatives;
}

LoweringResult<ScheduledPending> select_transfer_widths(ExchangePhaseId phase, const ipu_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> pending,
                                                        std::uint16_t tile_count) {
  return select_transfer_widths(default_context(), phase, topology, std::move(pending), tile_count);
}

LoweringResult<ScheduledPending> select_transfer_widths(const ExecutionContext& context, ExchangePhaseId phase,
                                                        const ipu_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> pending,
                                                        std::uint16_t tile_count) {
  const ipu_exchange::event::Route events(context.consumer);
  auto alternatives = paired_transfer_alternatives(pending, topology, tile_count);
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));
  const std::uint64_t candidates =
      static_cast<std::uint64_t>(std::ranges::count_if(*alternatives, [](const auto& a) { return a.has_value(); }));
  // With no paired form anywhere, only the ordinary candidate is scheduled, without comparison or
  // event.
  if (candidates == 0) return optimize_owned_pending(context, topology, std::move(pending), tile_count);

  std::vector<PendingTransfer> paired_list;
  paired_list.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i)
    paired_list.push_back((*alternatives)[i] ? std::move(*(*alternatives)[i]) : pending[i]);
  alternatives->clear();

  // The two candidates share nothing but the topology; the paired one may
  // run beside the ordinary one.
  Speculation<LoweringResult<ScheduledPending>> paired_task(
      context,
      [&context, &topology, tile_count, list = std::move(paired_list)](std::stop_token) mutable {
        return optimize_owned_pending(context, topology, std::move(list), tile_count);
      },
      context.worth_splitting(pending.size()));
  // pending.size() was read above, while building the step, before pending is moved here; a phase
  // too small to split leaves the paired candidate to run at take(), after this one.
  auto ordinary = optimize_owned_pending(context, topology, std::move(pending), tile_count);
  // Waits for the step beside, or runs it here; the result is the same either way.
  auto paired = paired_task.take();

  namespace event = ipu_exchange::event;
  // A paired failure is only logged; the ordinary result, success or error, is returned as it is.
  if (!paired) {
    event::debug(kTarget, "paired exchange candidate is not encodable", event::field("phase", phase),
                 event::field("error", paired.error()));
    return ordinary;
  }
  if (!ordinary) {
    event::debug(kTarget, "ordinary exchange candidate is not encodable", event::field("phase", phase),
                 event::field("error", ordinary.error()));
    return paired;
  }
  const std::uint32_t ordinary_horizon = ordinary->optimized.schedule.horizon;
  const std::uint32_t paired_horizon = paired->optimized.schedule.horizon;
  // Strictly shorter wins: horizons 100 and 100 keep the ordinary schedule, while 99 against 100
  // picks the paired one.
  const bool use_paired = paired_horizon < ordinary_horizon;
  event::info(kTarget, "compared ordinary and paired exchange schedules", event::field("phase", phase),
              event::field("candidates", candidates), event::field("ordinary_horizon", ordinary_horizon),
              event::field("paired_horizon", paired_horizon), event::field("use_paired", use_paired));
  return use_paired ? std::move(paired) : std::move(ordinary);
}

}  // namespace ipu_codegen::exchange
