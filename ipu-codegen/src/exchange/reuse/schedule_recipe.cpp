// Replaying a recipe: recorded widths, the recorded order, and the comparison
// of the resulting programs with the recorded ones.
#include "exchange/reuse/schedule_recipe.hpp"

#include <utility>

#include "exchange/materialize/materialize_order.hpp"
#include "exchange/reuse/normalized_rows.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "exchange/width_selection.hpp"

namespace ipu_codegen::exchange::reuse {
namespace {

// Carries a real error for the cache to report; refuse_silently instead gives an empty refusal,
// which means only that the recipe does not fit.
std::unexpected<ReplayRefusal> refuse(ExchangeLoweringError error) {
  return std::unexpected(ReplayRefusal{std::move(error)});
}

std::unexpected<ReplayRefusal> refuse_silently() { return std::unexpected(ReplayRefusal{}); }

}  // namespace

std::expected<ReplayedSchedule, ReplayRefusal> ScheduleRecipe::replay(const ipu_exchange::Topology& topology,
                                                                      std::span<const PendingTransfer> pending,
                                                                      std::uint16_t tile_count) const {
  // A count mismatch means this list cannot be the one the recipe was recorded from, so it is
  // refused without an error and the caller falls back to the full selection.
  if (widths.size() != pending.size()) return refuse_silently();

  // Paired forms are worked out afresh against the current buffers; an empty entry i means
  // transfer i cannot take its paired form here.
  auto alternatives = paired_transfer_alternatives(pending, topology, tile_count);
  if (!alternatives) return refuse(std::move(alternatives.error()));

  std::vector<PendingTransfer> selected;
  selected.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (widths[i] == ExchangeItemWidth::Word32) {
      selected.push_back(pending[i]);
    } else {
      // The relocated buffers no longer allow the paired form.
      if (!(*alternatives)[i]) return refuse_silently();
      selected.push_back(std::move(*(*alternatives)[i]));
    }
  }

  // Built from `selected`, not from `pending`, so the configuration matches the widths that the
  // materialization below uses.
  auto configuration = receive_configuration(selected, tile_count);
  if (!configuration) return refuse(std::move(configuration.error()));

  LoweringResult<MaterializedSchedule> schedule = std::unexpected(ExchangeLoweringError::overflow());
  {
    // The problem lives only inside this block; the schedule is assigned to the outer variable so
    // that it outlives the problem and can be compared and returned.
    const SchedulingProblem problem(selected, tile_count);
    // Retried with incremental validation on the alignment rule.
    schedule = materialize_schedule_order(topology, problem, configuration->incoming_bases,
                                          configuration->receiver_counts, transfer_order, false);
    if (!schedule) return refuse(std::move(schedule.error()));
  }

  auto replayed_rows = normalized_rows(schedule->builder);
  if (!replayed_rows) return refuse(std::move(replayed_rows.error()));
  // Equal rows after address clearing mean the replay reproduced the recorded programs up to
  // relocation; any other difference is a silent refusal.
  if (*replayed_rows != rows) return refuse_silently();

  return ReplayedSchedule{std::move(selected), std::move(*configuration), std::move(*schedule)};
}

}  // namespace ipu_codegen::exchange::reuse
