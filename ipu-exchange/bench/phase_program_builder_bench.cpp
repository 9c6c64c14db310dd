// The scheduler's inner loop on one busy tile pair: search the earliest
// offset, then append there, with transfers alternating in direction between
// logical tiles 0 and 1 and every search starting at offset 0 (a transfer
// without predecessors). Reported per placement, averaged over filling an
// empty phase with N transfers, and for the next placements into a phase
// that already holds N.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "lib/fabric/exchange_rows.hpp"
#include "lib/builder/phase_program_builder.hpp"
#include "lib/fabric/topology.hpp"

namespace {

using namespace ipu_exchange;

struct Transfer {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  MulticastExchange rows;
  std::uint32_t items;
};

Transfer point(const Topology& topology, std::uint16_t sender, std::uint16_t receiver, std::uint32_t items) {
  auto p = topology.point_to_point(sender, receiver, items);
  if (!p || !patch_sender_address(p->sender, 0)) throw std::runtime_error("point-to-point rows");
  auto row = finalize_point_receiver(*p, topology.physical_unchecked(sender));
  if (!row) throw std::runtime_error("point-to-point receiver");
  return {sender, {receiver}, MulticastExchange{{*row}, p->sender}, items};
}

// A repeating mix of short and long messages in both directions.
const std::vector<Transfer>& transfers() {
  static const std::vector<Transfer> mix = [] {
    const Topology topology = Topology::c600_prefix(2);
    std::vector<Transfer> m;
    for (const std::uint32_t items : {8u, 60u, 1u, 200u, 33u}) {
      m.push_back(point(topology, 0, 1, items));
      m.push_back(point(topology, 1, 0, items + 3));
    }
    return m;
  }();
  return mix;
}

void place(PhaseProgramBuilder& builder, const Transfer& t, bool validate) {
  const auto offset = validate
                          ? builder.earliest_transfer_offset(t.sender, {}, t.receivers, t.rows, 0, t.items)
                          : builder.earliest_transfer_offset_deferred(t.sender, {}, t.receivers, t.rows, 0, t.items);
  if (!offset) throw std::runtime_error("search failed");
  if (!builder.append_transfer_at(t.sender, {}, t.receivers, t.rows, *offset, t.items))
    throw std::runtime_error("append failed");
}

PhaseProgramBuilder new_builder() {
  return PhaseProgramBuilder(2).with_validation_budget(std::uint64_t{1} << 62);
}

void fill(PhaseProgramBuilder& builder, std::int64_t count, bool validate) {
  const auto& mix = transfers();
  for (std::int64_t i = 0; i < count; ++i) place(builder, mix[static_cast<std::size_t>(i) % mix.size()], validate);
}

void per_placement(benchmark::State& state, std::int64_t placements) {
  state.counters["per_placement"] =
      benchmark::Counter(static_cast<double>(placements), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}

void BM_FillPhase(benchmark::State& state, bool validate) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    PhaseProgramBuilder builder = new_builder();
    fill(builder, n, validate);
    benchmark::DoNotOptimize(builder.event_cycles());
  }
  per_placement(state, n);
}

// The next `kNext` placements into a phase already holding N; filling it
// is not timed.
void BM_NextPlacements(benchmark::State& state, bool validate) {
  constexpr std::int64_t kNext = 100;
  const std::int64_t n = state.range(0);
  const auto& mix = transfers();
  for (auto _ : state) {
    state.PauseTiming();
    PhaseProgramBuilder builder = new_builder();
    fill(builder, n, validate);
    state.ResumeTiming();
    for (std::int64_t i = n; i < n + kNext; ++i) place(builder, mix[static_cast<std::size_t>(i) % mix.size()], validate);
    state.PauseTiming();
    builder = PhaseProgramBuilder(0);
    state.ResumeTiming();
  }
  per_placement(state, kNext);
}

BENCHMARK_CAPTURE(BM_FillPhase, validating, true)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FillPhase, deferred, false)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NextPlacements, validating, true)
    ->Arg(100)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NextPlacements, deferred, false)
    ->Arg(100)->Arg(1000)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
