// PhaseProgramBuilder: the exchange programs of all tiles of one phase, grown
// one assembled transfer at a time. It finds the earliest offset at which a
// transfer fits every touched tile's timeline (one message at a time per
// tile, no overlapping receive streams, no colliding controls), places it,
// and finally encodes and checks every tile's program.
//
// The offset search is the scheduler's inner loop: it bisects the ordered
// sender rows and receive events, copies only the tiles a candidate touches,
// and re-encodes them from their last reusable checkpoint. A shared budget
// bounds the encoding work of the validating search across builders.
//
// Example: with nothing placed, the point-to-point transfer of one word from
// logical 0 to 1 fits at offset 0; its sender payload runs over cycles
// 140..141 and the receiver's pointer takes effect at cycle 165.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lib/support/exchange_error.hpp"
#include "lib/fabric/exchange_rows.hpp"
#include "lib/builder/phase_programs.hpp"
#include "lib/builder/receive_row_memo.hpp"
#include "lib/fabric/receive_window.hpp"
#include "lib/builder/sender_gap_index.hpp"
#include "lib/builder/staged_transfer.hpp"
#include "lib/program/tile_program_schedule.hpp"

namespace ipu_exchange {

class PhaseProgramBuilder {
public:
  // Remaining encoding work units, shared by every builder that holds it.
  using ValidationBudget = std::shared_ptr<std::atomic<std::uint64_t>>;

  // `tile_count` empty schedules, nothing staged, unlimited budget.
  explicit PhaseProgramBuilder(std::uint16_t tile_count);

  // Installs a new shared counter holding `budget`, replacing any earlier one.
  PhaseProgramBuilder with_validation_budget(std::uint64_t budget) &&;

  // The largest tile horizon, 0 without tiles.
  std::uint32_t event_cycles() const;

  // Where the transfer's payloads and rows would lie at `offset`; pure.
  ExchangeResult<PhaseTransferTiming> transfer_timing_at(std::uint16_t sender,
                                                          std::span<const std::uint16_t> receivers,
                                                          const MulticastExchange& exchange,
                                                          std::uint32_t offset,
                                                          std::uint32_t item_count) const;
  // The same timing written into `timing`, whose lists keep their storage.
  ExchangeResult<void> transfer_timing_at(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                          const MulticastExchange& exchange, std::uint32_t offset,
                                          std::uint32_t item_count, PhaseTransferTiming& timing) const;

  // The earliest offset >= `start_offset` at which the transfer fits and
  // every touched tile still encodes; stages the prepared updates for the
  // append that follows. Charges the validation budget per candidate.
  ExchangeResult<std::uint32_t> earliest_transfer_offset(std::uint16_t sender,
                                                         std::span<const std::uint16_t> reserved,
                                                         std::span<const std::uint16_t> receivers,
                                                         const MulticastExchange& exchange,
                                                         std::uint32_t start_offset,
                                                         std::uint32_t item_count);

  // The same search without the encoding check, the budget or staging.
  ExchangeResult<std::uint32_t> earliest_transfer_offset_deferred(
      std::uint16_t sender, std::span<const std::uint16_t> reserved,
      std::span<const std::uint16_t> receivers, const MulticastExchange& exchange,
      std::uint32_t start_offset, std::uint32_t item_count) const;

  // Places the transfer at `offset`. The reserved tiles may not start a
  // message before the sender row ends. On error the tiles are unchanged.
  ExchangeResult<PhaseTransferTiming> append_transfer_at(std::uint16_t sender,
                                                          std::span<const std::uint16_t> reserved,
                                                          std::span<const std::uint16_t> receivers,
                                                          const MulticastExchange& exchange,
                                                          std::uint32_t offset,
                                                          std::uint32_t item_count);
  // The same, the timing written into `timing`, whose lists keep their
  // storage; on error `timing` is unspecified.
  ExchangeResult<void> append_transfer_at(std::uint16_t sender, std::span<const std::uint16_t> reserved,
                                          std::span<const std::uint16_t> receivers,
                                          const MulticastExchange& exchange, std::uint32_t offset,
                                          std::uint32_t item_count, PhaseTransferTiming& timing);

  // Encodes every tile with work, checks each program against its schedule
  // and returns the words. The tiles keep the encodings it builds, and the
  // builder the result until its tiles change: a schedule that passed a
  // trial finish is finished again for its result.
  ExchangeResult<PhasePrograms> finish() const;
  // The work of `finish` without the copy of its result, for trials that
  // only need to know the programs are sound. finish() and verify() may be
  // called on one builder from several threads at once; every other member
  // keeps scratch and serves one thread at a time. The tiles are encoded
  // only here or when a search asks, never ahead of need.
  ExchangeResult<void> verify() const;

  std::uint16_t tile_count() const { return static_cast<std::uint16_t>(tiles_.size()); }
  const std::vector<TileProgramSchedule>& tiles() const { return tiles_; }
  const std::optional<StagedTransfer>& staged() const { return staged_; }
  const ValidationBudget& validation_budget() const { return validation_budget_; }

private:
  using TileChanges = StagedTileChanges;

  struct Search;

  // The checks every request starts with: one receiver row per receiver and
  // a sender in range.
  ExchangeResult<void> check_request(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                     const MulticastExchange& exchange) const;
  // The request's checks, and the sender row's payload at offset 0.
  ExchangeResult<Search> begin_search(std::uint16_t sender, std::span<const std::uint16_t> reserved,
                                      std::span<const std::uint16_t> receivers, const MulticastExchange& exchange,
                                      std::uint32_t item_count) const;
  ExchangeResult<std::uint32_t> next_candidate(Search& search, std::uint32_t offset) const;
  ExchangeResult<void> charge_budget(std::uint16_t sender, std::span<const std::uint16_t> receivers) const;
  ExchangeResult<void> prepare_validated(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                         const MulticastExchange& exchange, std::uint32_t offset,
                                         std::uint32_t item_count, StagedTransfer& staged);
  StagedTileChange& change_of(TileChanges& changes, std::uint16_t tile, std::size_t senders_from,
                              std::size_t events_from);
  void restore_before(const TileChanges& changes);
  // Hands the staged transfer's storage back to `spare_`.
  void discard_staged();
  void recycle(StagedTransfer& staged);
  // The timing of `transfer_timing_at` with receiver i's window left in
  // `window_for(i)`.
  template <class WindowFor>
  ExchangeResult<void> timing_into(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                   const MulticastExchange& exchange, std::uint32_t offset,
                                   std::uint32_t item_count, PhaseTransferTiming& timing,
                                   WindowFor window_for) const;
  // The timing of `transfer_timing_at`, its windows made afresh in
  // `placed_windows_` (which then name no request until remembered).
  ExchangeResult<void> timing_into_placed(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                          const MulticastExchange& exchange, std::uint32_t offset,
                                          std::uint32_t item_count, PhaseTransferTiming& timing) const;
  // Remembers the request whose windows `placed_windows_` now hold, with
  // its sender row's timing at `offset` where known.
  void remember_timed(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                      const MulticastExchange& exchange, std::uint32_t offset, std::uint32_t item_count,
                      std::optional<SenderRowTiming> sender_row) const;
  // The timing of the request `timed_` names, from its windows.
  ExchangeResult<void> timing_from_windows(const MulticastExchange& exchange, std::uint32_t offset,
                                           std::size_t receiver_count, PhaseTransferTiming& timing) const;
  // Whether `placed_windows_` holds the windows of exactly this request.
  bool timed(std::uint16_t sender, std::span<const std::uint16_t> receivers, const MulticastExchange& exchange,
             std::uint32_t offset, std::uint32_t item_count) const;
  // The checks of a placement whose timing (and receiver windows, in
  // `placed_windows_`) were just made without error.
  ExchangeResult<void> check_placement(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                       const MulticastExchange& exchange, const PhaseTransferTiming& timing) const;

  std::vector<TileProgramSchedule> tiles_;
  // Per tile, kept in step with its sender rows by every append.
  std::vector<SenderGapIndex> sender_gaps_;
  std::optional<StagedTransfer> staged_;
  ValidationBudget validation_budget_;
  // Storage of dropped candidates and staged transfers: a staged transfer
  // whose lists and tile changes keep their capacity. A copied builder
  // starts without it.
  struct Spare {
    Spare() = default;
    Spare(const Spare&) {}
    Spare& operator=(const Spare&) { return *this; }
    Spare(Spare&&) = default;
    Spare& operator=(Spare&&) = default;
    StagedTransfer staged;
  };
  Spare spare_;
  // The last successful finish of the current tiles; immutable, so copies
  // of the builder may share it. verify() sets it once, possibly from
  // several threads reading one builder at a time: the first takes the
  // lock and fills it (and the tiles' cached encodings), the others wait
  // and then see it through `ready`. Only a change clears it, and a change
  // has the builder to itself. A copy or move takes the result, not the lock.
  struct Finished {
    Finished() = default;
    Finished(const Finished& other)
        : programs(other.programs), ready(other.ready.load(std::memory_order_acquire)) {}
    Finished& operator=(const Finished& other) {
      programs = other.programs;
      ready.store(other.ready.load(std::memory_order_acquire), std::memory_order_release);
      return *this;
    }
    void clear() {
      programs.reset();
      ready.store(false, std::memory_order_relaxed);
    }
    std::shared_ptr<const PhasePrograms> programs;
    std::atomic<bool> ready{false};
    std::mutex filling;
  };
  mutable Finished finished_;
  mutable ReceiveRowMemo receive_rows_;
  // Scratch windows of the searches, timings and checks, kept for their
  // event storage.
  mutable ScheduledReceiverWindow window_scratch_;
  mutable std::vector<ScheduledReceiverWindow> placed_windows_;
  // Scratch of the offset search: per receiver, where its window last fit.
  static constexpr std::uint64_t kNotClear = UINT64_MAX;
  mutable std::vector<std::uint64_t> receiver_clear_at_;
  // The request whose windows `placed_windows_` holds, from the last
  // deferred search or timing made on the current tiles: the caller searches,
  // times and then appends a transfer at the same offset.
  struct TimedRequest {
    bool valid = false;
    std::uint16_t sender = 0;
    std::vector<std::uint16_t> receivers;
    MulticastExchange exchange;
    std::uint32_t offset = 0;
    std::uint32_t item_count = 0;
    std::optional<SenderRowTiming> sender_row;
  };
  mutable TimedRequest timed_;
};

}  // namespace ipu_exchange
