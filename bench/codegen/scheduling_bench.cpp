// Micro-benchmarks of the scheduling library's hot paths on phases of 1472
// tiles built in memory: the hazard graph, the greedy list scheduler, the
// matching-wave order and the ready repair. Point-to-point phases shift every tile to a neighbour;
// hazard phases forward each received buffer and overwrite each sent one,
// so their graphs have edges. Inputs are built outside the timed loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "exchange/greedy/greedy_scheduler.hpp"
#include "exchange/model/pending_transfer.hpp"
#include "exchange/model/receive_configuration.hpp"
#include "exchange/model/scheduling_problem.hpp"
#include "exchange/order/matching_waves.hpp"
#include "exchange/order/ready_repair.hpp"
#include "exchange/snapshot/snapshot.hpp"
#include "lib/fabric/topology.hpp"

namespace {

using namespace ipu_codegen::exchange;

constexpr std::uint16_t kTiles = 1472;

std::uint32_t words_of(std::uint32_t i) { return 1 + (i * 2654435761u >> 7) % 600; }

// Every tile sends to its neighbour at a shift that changes each round.
ExchangeScheduleProblem point_to_point(std::uint32_t count) {
  ExchangeScheduleProblem problem;
  const std::uint32_t shifts[] = {1, kTiles - 1, 2, kTiles - 2, 46, kTiles - 46};
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto source = static_cast<std::uint16_t>(i % kTiles);
    const std::uint32_t round = i / kTiles;
    const auto destination = static_cast<std::uint16_t>((source + shifts[round % 6]) % kTiles);
    problem.transfers.push_back({source, {0x4000 + 0x2800 * (round % 24)}, {{destination, 0x80000 + 0x2800 * (round % 24)}},
                                 words_of(i), ExchangeItemWidth::Word32});
  }
  return problem;
}

// Triples: a to b, b forwards the same buffer to c, d overwrites a's buffer.
ExchangeScheduleProblem hazards(std::uint32_t count) {
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::uint32_t i = 0; transfers.size() < count; ++i) {
    const auto a = static_cast<std::uint16_t>((i * 7) % kTiles);
    const auto b = static_cast<std::uint16_t>((a + 1 + i % 13) % kTiles);
    const auto c = static_cast<std::uint16_t>((b + 5) % kTiles);
    const auto d = static_cast<std::uint16_t>((a + 3) % kTiles);
    const std::uint32_t slot = 0x2800 * (i / kTiles % 24);
    const std::uint32_t w = words_of(i);
    transfers.push_back({a, {0x4000 + slot}, {{b, 0x80000 + slot}}, w, ExchangeItemWidth::Word32});
    transfers.push_back({b, {0x80000 + slot}, {{c, 0xc0000 + slot}}, w, ExchangeItemWidth::Word32});
    transfers.push_back({d, {0x40000 + slot}, {{a, 0x4000 + slot}}, w, ExchangeItemWidth::Word32});
  }
  transfers.resize(count);
  return ExchangeScheduleProblem{.phase = 0, .transfers = transfers};
}

struct Phase {
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration configuration;
  ipu_exchange::Topology topology = ipu_exchange::Topology::c600_prefix(kTiles);
};

Phase prepare(const ExchangeScheduleProblem& problem) {
  auto pending = pending_from_problem(problem, kTiles);
  if (!pending) std::abort();
  auto configuration = receive_configuration(*pending, kTiles);
  if (!configuration) std::abort();
  return Phase{std::move(*pending), std::move(*configuration)};
}

ExchangeScheduleProblem make(bool hazard, std::uint32_t count) { return hazard ? hazards(count) : point_to_point(count); }

void BM_HazardGraph(benchmark::State& state, bool hazard) {
  const Phase phase = prepare(make(hazard, static_cast<std::uint32_t>(state.range(0))));
  for (auto _ : state) {
    SchedulingProblem problem(phase.pending, kTiles);
    benchmark::DoNotOptimize(problem);
  }
}

void BM_GreedySchedule(benchmark::State& state, bool hazard) {
  const Phase phase = prepare(make(hazard, static_cast<std::uint32_t>(state.range(0))));
  const SchedulingProblem problem(phase.pending, kTiles);
  for (auto _ : state) {
    auto schedule = materialize_greedy_schedule(phase.topology, problem, phase.configuration.incoming_bases,
                                                phase.configuration.receiver_counts);
    if (!schedule) std::abort();
    benchmark::DoNotOptimize(schedule->horizon);
  }
}

// The matching-wave order of a complete greedy point-to-point order: the
// hazard phases here load some tiles too much for waves.
void BM_MatchingWaves(benchmark::State& state) {
  const Phase phase = prepare(point_to_point(static_cast<std::uint32_t>(state.range(0))));
  const SchedulingProblem problem(phase.pending, kTiles);
  auto schedule = materialize_greedy_schedule(phase.topology, problem, phase.configuration.incoming_bases,
                                              phase.configuration.receiver_counts);
  if (!schedule) std::abort();
  for (auto _ : state) {
    auto order = order::point_to_point_matching_wave_order(problem, schedule->order);
    if (!order) {
      state.SkipWithError("not a matching-wave phase");
      break;
    }
    benchmark::DoNotOptimize(order->data());
  }
}

// The repair of a complete greedy order, with a neighbourhood of 64
// transfers in the middle of it.
void BM_ReadyRepair(benchmark::State& state, bool hazard) {
  const Phase phase = prepare(make(hazard, static_cast<std::uint32_t>(state.range(0))));
  const SchedulingProblem problem(phase.pending, kTiles);
  auto schedule = materialize_greedy_schedule(phase.topology, problem, phase.configuration.incoming_bases,
                                              phase.configuration.receiver_counts);
  if (!schedule) std::abort();
  std::vector<bool> window(phase.pending.size(), false);
  for (std::size_t i = 0; i < 64 && i < window.size(); ++i) window[schedule->order[(window.size() / 2 + i) % window.size()]] = true;
  for (auto _ : state) {
    auto order = order::repair_order(problem, schedule->order, window);
    benchmark::DoNotOptimize(order.data());
  }
}

BENCHMARK_CAPTURE(BM_HazardGraph, point_to_point, false)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HazardGraph, hazards, true)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GreedySchedule, point_to_point, false)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GreedySchedule, hazards, true)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchingWaves)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadyRepair, point_to_point, false)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadyRepair, hazards, true)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
