// Row assembly and program encoding. Assembly: the rows of one
// point-to-point, multicast (32 receivers) and paired multicast (16 pairs)
// transfer on the C600 topology. Encoding: the program of a tile holding N
// messages, encoded from scratch and re-encoded from the previous encoding
// when only its last sender row and receive events are new, as the
// builder does after each placement.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "encoding/scheduled_program.hpp"
#include "lib/builder/phase_program_builder.hpp"
#include "lib/fabric/exchange_rows.hpp"
#include "lib/fabric/topology.hpp"

namespace {

using namespace ipu_exchange;

// Each iteration builds the rows of one point-to-point transfer from tile 0, with state.range(0)
// as the item count, and aborts if the topology rejects it.
void BM_PointToPointRows(benchmark::State& state) {
  const Topology topology = Topology::c600();
  std::uint16_t receiver = 1;
  for (auto _ : state) {
    auto rows = topology.point_to_point(0, receiver, static_cast<std::uint32_t>(state.range(0)));
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows->sender);
    // Cycles the receiver through 1..1471 and never reaches 0, the sender: 1 becomes 2, 1470
    // becomes 1471, and 1471 wraps back to 1.
    receiver = static_cast<std::uint16_t>(receiver % 1471 + 1);
  }
}

void BM_MulticastRows(benchmark::State& state) {
  const Topology topology = Topology::c600();
  std::vector<std::uint16_t> receivers;
  // Thirty-two receivers spaced 37 apart, from 100 (t = 0) up to 1247 (t = 31).
  for (std::uint16_t t = 0; t < 32; ++t) receivers.push_back(static_cast<std::uint16_t>(100 + 37 * t));
  for (auto _ : state) {
    auto rows = topology.multicast(0, receivers, static_cast<std::uint32_t>(state.range(0)), 0);
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows->receivers.data());
  }
}

void BM_PairedMulticastRows(benchmark::State& state) {
  const Topology topology = Topology::c600();
  std::vector<std::uint16_t> receivers;
  // Sixteen pairs of adjacent receivers, 74 apart: (100, 101), (174, 175) and so on up to (1210,
  // 1211).
  for (std::uint16_t p = 0; p < 16; ++p) {
    receivers.push_back(static_cast<std::uint16_t>(100 + 74 * p));
    receivers.push_back(static_cast<std::uint16_t>(101 + 74 * p));
  }
  for (auto _ : state) {
    auto rows = topology.paired_multicast(0, receivers, static_cast<std::uint32_t>(state.range(0)));
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows->receivers.data());
  }
}

// A builder whose tiles 0 and 1 exchange `count` messages of mixed sizes in
// both directions.
PhaseProgramBuilder busy_pair(std::int64_t count) {
  // Only two tiles are needed because every message goes between tiles 0 and 1.
  const Topology topology = Topology::c600_prefix(2);
  PhaseProgramBuilder builder = PhaseProgramBuilder(2).with_validation_budget(std::uint64_t{1} << 62);
  const std::uint32_t sizes[] = {8, 60, 1, 200, 33};
  for (std::int64_t i = 0; i < count; ++i) {
    // Even i sends from tile 0 to tile 1, odd i from tile 1 to tile 0.
    const auto sender = static_cast<std::uint16_t>(i % 2);
    const auto receiver = static_cast<std::uint16_t>(1 - sender);
    // Each size is used by two consecutive messages, and tile 1 adds 3 items: i = 0 sends 8, i = 1
    // sends 11, i = 2 sends 60, i = 3 sends 63.
    const std::uint32_t items = sizes[(i / 2) % 5] + static_cast<std::uint32_t>(sender) * 3;
    auto p = topology.point_to_point(sender, receiver, items);
    if (!p || !patch_sender_address(p->sender, 0)) std::abort();
    auto row = finalize_point_receiver(*p, topology.physical_unchecked(sender));
    if (!row) std::abort();
    const MulticastExchange rows{{*row}, p->sender};
    const std::uint16_t receivers[] = {receiver};
    // The search starts at offset 0 with no predecessors and uses the deferred form; the transfer
    // is then appended at exactly the offset found.
    auto offset = builder.earliest_transfer_offset_deferred(sender, {}, receivers, rows, 0, items);
    if (!offset || !builder.append_transfer_at(sender, {}, receivers, rows, *offset, items)) std::abort();
  }
  return builder;
}

void BM_EncodeFresh(benchmark::State& state) {
  const PhaseProgramBuilder builder = busy_pair(state.range(0));
  const TileProgramSchedule& tile = builder.tiles()[0];
  for (auto _ : state) {
    // std::nullopt as the prefix forces a full encoding of every sender row and receive event of
    // tile 0 on each iteration.
    auto encoded = encoding::build_scheduled_program(tile.senders(), tile.receive_events(), tile.horizon(), std::nullopt);
    if (!encoded) std::abort();
    benchmark::DoNotOptimize(encoded->words);
  }
}

void BM_EncodeIncremental(benchmark::State& state) {
  const PhaseProgramBuilder builder = busy_pair(state.range(0));
  const TileProgramSchedule& tile = builder.tiles()[0];
  auto previous = encoding::build_scheduled_program(tile.senders(), tile.receive_events(), tile.horizon(), std::nullopt);
  if (!previous) std::abort();
  const std::size_t events = tile.receive_events().size();
  // The prefix keeps every sender row but the last and every receive event but the last four (none
  // when there are fewer than four; 10 events keep 6). It points into `previous`, which must
  // outlive the loop.
  const encoding::EncodingPrefix prefix{&*previous, tile.senders().size() - 1, events < 4 ? 0 : events - 4};
  for (auto _ : state) {
    auto encoded = encoding::build_scheduled_program(tile.senders(), tile.receive_events(), tile.horizon(), prefix);
    if (!encoded) std::abort();
    benchmark::DoNotOptimize(encoded->words);
  }
}

// The argument is the item count for the row benchmarks and the message count for the encoding
// benchmarks.
BENCHMARK(BM_PointToPointRows)->Arg(16)->Arg(4148);
BENCHMARK(BM_MulticastRows)->Arg(16)->Arg(4148);
BENCHMARK(BM_PairedMulticastRows)->Arg(64)->Arg(2074);
BENCHMARK(BM_EncodeFresh)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeIncremental)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
