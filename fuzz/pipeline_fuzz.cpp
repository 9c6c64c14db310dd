// Fuzz harness of the whole phase pipeline: a small snapshot built from the
// fuzzer's bytes that passes validation is scheduled (plainly, or with width
// selection when it holds ordinary transfers only). Scheduling either fails
// with an error value or gives a result the independent checker accepts;
// anything else aborts. Plain scheduling also runs with the lowest
// concurrency thresholds on a worker, which must change nothing: the
// fuzzer's small phases then reach every threaded path. Every scheduled
// phase is also explained: the replay must give the same programs, the
// chain bound must lie between the endpoint bound and the horizon, and the
// attribution must sum to the horizon.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "exchange/check/schedule_validation.hpp"
#include "exchange/analysis/phase_explanation.hpp"
#include "exchange/phase_scheduling.hpp"
#include "exchange/reuse/exchange_schedule_cache.hpp"
#include "exchange/snapshot/snapshot.hpp"

#include "fuzz_bytes.hpp"

namespace {

using namespace ipu_codegen::exchange;

void explain_check(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                   const PhysicalExchangePhase& phase);

void check(std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase) {
  if (auto valid = validate_exchange_schedule(tile_count, problem, phase); !valid) {
    std::fprintf(stderr, "schedule fails its check: %s\n", fmt::format("{}", valid.error()).c_str());
    std::abort();
  }
  explain_check(tile_count, problem, phase);
}

void explain_check(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                   const PhysicalExchangePhase& phase) {
  auto e = explain_phase(tile_count, problem, phase);
  if (!e || e->horizon != phase.horizon || e->programs != phase.programs) {
    std::fprintf(stderr, "the explained replay differs from the schedule\n");
    std::abort();
  }
  if (e->bounds.endpoint > e->bounds.chain || e->bounds.chain > phase.horizon ||
      e->attribution.total() != phase.horizon) {
    std::fprintf(stderr, "explanation does not add up: bounds %u %u, attribution %llu, horizon %u\n",
                 e->bounds.endpoint, e->bounds.chain, static_cast<unsigned long long>(e->attribution.total()),
                 phase.horizon);
    std::abort();
  }
}

// The phase scheduled with every threaded path open, on one worker beside
// the caller, must be the phase scheduled on one thread.
void check_threaded(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                    const LoweringResult<PhysicalExchangePhase>& alone) {
  static WorkerPool worker(1);
  const ExecutionContext context{.workers = &worker, .consumer = nullptr, .tuning = ConcurrencyTuning::lowest()};
  const auto threaded = schedule_exchange_problem(context, tile_count, problem);
  const bool same = threaded.has_value() == alone.has_value() &&
                    (alone ? threaded->programs == alone->programs && threaded->horizon == alone->horizon &&
                                 threaded->activities == alone->activities
                           : threaded.error().display() == alone.error().display());
  if (!same) {
    std::fprintf(stderr, "the threaded schedule differs from the one-thread schedule\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzBytes in(data, size);
  const std::uint8_t mode = in.u8();
  ExchangeScheduleSnapshot snapshot;
  snapshot.schema_version = 3;
  snapshot.tile_count = static_cast<std::uint16_t>(2 + in.u8() % 15);
  ExchangeScheduleProblem& problem = snapshot.phases.emplace_back();
  problem.phase = in.u8();
  const int transfers = 1 + in.u8() % 6;
  for (int t = 0; t < transfers; ++t) {
    ExchangeScheduleTransfer transfer;
    const std::uint8_t shape = in.u8();
    transfer.source = static_cast<std::uint16_t>(in.u8() % snapshot.tile_count);
    transfer.width = (shape & 1) != 0 ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32;
    // Mostly short payloads, now and then a long one.
    transfer.words = (shape & 2) != 0 ? 1 + in.u16() % 4148 : 1 + in.u8() % 64;
    const int addresses = 1 + (shape >> 2) % 3;
    for (int a = 0; a < addresses; ++a) transfer.source_addresses.push_back(in.u16() * 8);
    const int destinations = 1 + (shape >> 4) % 3;
    for (int d = 0; d < destinations; ++d)
      transfer.destinations.push_back({static_cast<std::uint16_t>(in.u8() % snapshot.tile_count), in.u16() * 8});
    problem.transfers.push_back(transfer);
  }
  if (!snapshot.validate()) return 0;

  if ((mode & 1) != 0) {
    reuse::ExchangeScheduleCache cache;
    auto scheduled = cache.schedule_problem(snapshot.tile_count, problem);
    if (scheduled) check(snapshot.tile_count, scheduled->first, scheduled->second);
    return 0;
  }
  const ExecutionContext alone{.workers = nullptr, .consumer = nullptr, .tuning = ConcurrencyTuning::lowest()};
  auto scheduled = schedule_exchange_problem(alone, snapshot.tile_count, problem);
  if (scheduled) check(snapshot.tile_count, problem, *scheduled);
  check_threaded(snapshot.tile_count, problem, scheduled);
  return 0;
}
