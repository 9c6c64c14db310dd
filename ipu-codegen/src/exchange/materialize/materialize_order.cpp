// Materializes a given transfer order, which must respect every dependency,
// through the placement loop without a listener.
#include "exchange/materialize/materialize_order.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "exchange/materialize/placement_loop.hpp"

namespace ipu_codegen::exchange {
namespace {

// The loop's boolean result is what the callers below treat as failure when false; the order is
// wrapped as a source read from its start, with progress fresh from the problem.
LoweringResult<bool> append_in_order(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                     std::span<const std::uint32_t> incoming_bases,
                                     std::span<const std::uint64_t> receiver_counts,
                                     std::span<const std::uint32_t> order, bool incremental_validation,
                                     std::uint32_t give_up_at, const std::stop_token& stop,
                                     MaterializedSchedule& schedule) {
  // An order that does not name every transfer is reported as an overflow error before anything is
  // placed.
  if (order.size() != problem.table.size()) return std::unexpected(ExchangeLoweringError::overflow());
  SpanSource source(order);
  OrderProgress progress(problem);
  return append_in_order(topology, problem, incoming_bases, receiver_counts, source, incremental_validation,
                         give_up_at, stop, schedule, progress);
}

}  // namespace

// Places the whole order through place_order, with no horizon and no stop token.
LoweringResult<MaterializedSchedule> materialize_schedule_order(const ipu_exchange::Topology& topology,
                                                                const SchedulingProblem& problem,
                                                                std::span<const std::uint32_t> incoming_bases,
                                                                std::span<const std::uint64_t> receiver_counts,
                                                                std::span<const std::uint32_t> order,
                                                                bool incremental_validation) {
  return place_order(topology, problem, incoming_bases, receiver_counts, order, incremental_validation);
}

// Places into a new schedule that reuses the shared `rows`, without incremental validation, giving
// up at `horizon`. It returns nullopt on an error, a false result or a finished horizon not
// strictly below `horizon`; the builder is not verified here.
std::optional<MaterializedSchedule> materialize_order_below_untried(
    const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receiver_counts,
    std::span<const std::uint32_t> order, std::uint32_t horizon, std::stop_token stop,
    std::shared_ptr<const AssembledRows> rows) {
  MaterializedSchedule schedule(problem.tile_count, problem.table, std::move(rows));
  auto appended =
      append_in_order(topology, problem, incoming_bases, receiver_counts, order, false, horizon, stop, schedule);
  if (!appended || !*appended) return std::nullopt;
  // The horizon is the builder's event cycle count after the last placement, and matching the
  // bound is rejected: with horizon 1000, a schedule of 1000 cycles gives nullopt.
  schedule.horizon = schedule.builder.event_cycles();
  if (schedule.horizon >= horizon) return std::nullopt;
  return schedule;
}

// Like the order version, but transfers come from `stream` and no stop token is passed.
std::optional<MaterializedSchedule> materialize_stream_below_untried(
    const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receiver_counts,
    OrderStream& stream, std::uint32_t horizon, std::shared_ptr<const AssembledRows> rows) {
  MaterializedSchedule schedule(problem.tile_count, problem.table, std::move(rows));
  OrderProgress progress(problem);
  auto appended = append_in_order(topology, problem, incoming_bases, receiver_counts, stream, false, horizon, {},
                                  schedule, progress);
  // taken() differing from the table size catches a stream that yielded too few or too many
  // transfers; only these failures call abandon.
  if (!appended || !*appended || stream.taken() != problem.table.size()) {
    stream.abandon();
    return std::nullopt;
  }
  schedule.horizon = schedule.builder.event_cycles();
  if (schedule.horizon >= horizon) return std::nullopt;
  return schedule;
}

// Adds builder.verify() to the untried result, so a schedule is returned only when it beats
// `horizon` and verifies.
std::optional<MaterializedSchedule> materialize_order_below(const ipu_exchange::Topology& topology,
                                                            const SchedulingProblem& problem,
                                                            std::span<const std::uint32_t> incoming_bases,
                                                            std::span<const std::uint64_t> receiver_counts,
                                                            std::span<const std::uint32_t> order,
                                                            std::uint32_t horizon, std::stop_token stop,
                                                            std::shared_ptr<const AssembledRows> rows) {
  auto schedule = materialize_order_below_untried(topology, problem, incoming_bases, receiver_counts, order, horizon,
                                                  std::move(stop), std::move(rows));
  if (!schedule || !schedule->builder.verify()) return std::nullopt;
  return schedule;
}

// Progress starts empty: per-tile last placements, a done flag per transfer and every receive
// still unplaced.
OrderProgress::OrderProgress(const SchedulingProblem& problem)
    : last_placed(problem.tile_count), done(problem.table.size()), unplaced_receives(problem.receive_work) {}

// Grows one schedule by `stride` transfers per round and stores a copy after each round. Lengths
// stay below the full order: 10 transfers with stride 4 give prefixes of 4 and 8. The first failed
// round ends the search, keeping earlier prefixes; stride 0 or a wrong order size gives none.
std::vector<PlacedPrefix> place_prefixes(const ipu_exchange::Topology& topology, const SchedulingProblem& problem,
                                         std::span<const std::uint32_t> incoming_bases,
                                         std::span<const std::uint64_t> receiver_counts,
                                         std::span<const std::uint32_t> order, std::size_t stride,
                                         std::uint32_t horizon) {
  std::vector<PlacedPrefix> prefixes;
  if (stride == 0 || order.size() != problem.table.size()) return prefixes;
  PlacedPrefix current{MaterializedSchedule(problem.tile_count, problem.table), OrderProgress(problem)};
  for (std::size_t length = stride; length < order.size(); length += stride) {
    // The source starts at progress.placed, so each round places only the new slice, such as
    // positions 4 to 7 in the second round.
    SpanSource source(order.first(length), current.progress.placed);
    auto appended = append_in_order(topology, problem, incoming_bases, receiver_counts, source, false, horizon, {},
                                    current.schedule, current.progress);
    if (!appended || !*appended) break;
    // A copy, because `current` keeps growing in the next round.
    prefixes.push_back(current);
  }
  return prefixes;
}

// Finishes `order` from a stored prefix and applies the same strict horizon test and verification
// as materialize_order_below.
std::optional<MaterializedSchedule> materialize_order_below_from(const ipu_exchange::Topology& topology,
                                                                 const SchedulingProblem& problem,
                                                                 std::span<const std::uint32_t> incoming_bases,
                                                                 std::span<const std::uint64_t> receiver_counts,
                                                                 const PlacedPrefix& prefix,
                                                                 std::span<const std::uint32_t> order,
                                                                 std::uint32_t horizon) {
  // A prefix longer than the order could not be resumed from it.
  if (order.size() != problem.table.size() || prefix.progress.placed > order.size()) return std::nullopt;
  // Resumes a copy, so the same prefix can serve several orders.
  PlacedPrefix resumed = prefix;
  SpanSource source(order, resumed.progress.placed);
  auto appended = append_in_order(topology, problem, incoming_bases, receiver_counts, source, false, horizon, {},
                                  resumed.schedule, resumed.progress);
  if (!appended || !*appended) return std::nullopt;
  MaterializedSchedule& schedule = resumed.schedule;
  schedule.horizon = schedule.builder.event_cycles();
  if (schedule.horizon >= horizon || !schedule.builder.verify()) return std::nullopt;
  return std::move(schedule);
}

}  // namespace ipu_codegen::exchange
