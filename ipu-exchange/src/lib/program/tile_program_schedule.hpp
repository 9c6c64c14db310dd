// TileProgramSchedule: everything one tile's exchange program of a phase is
// encoded from (its outgoing sender rows, its timed receive controls and the
// cycle its program ends), plus the state that makes growing it cheap. The
// encoding is made on first request, cached, shared by every copy of the
// schedule, and kept as a reusable prefix when the schedule grows, so the
// next encoding restarts near the change instead of from the phase entry.
//
// Example: a receiver tile that got the window {Source 113, Teardown 114,
// Pointer 165, horizon 171} holds those three events and horizon 171; its
// encoding is the XPIC source, the teardown, the pointer, a 6-cycle Delay
// and Return. A copy reports the very same encoding object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "encoding/encoded_schedule.hpp"
#include "lib/support/exchange_error.hpp"
#include "lib/fabric/instruction.hpp"
#include "lib/fabric/receive_event.hpp"
#include "lib/fabric/receive_window.hpp"
#include "lib/fabric/scheduled_sender_row.hpp"

namespace ipu_exchange {

// Timing of one placed transfer.
struct PhaseTransferTiming {
  // Per receiver, in receiver order, from its receive window.
  std::vector<std::uint32_t> receiver_payload_starts;
  std::vector<std::uint32_t> receiver_payload_ends;
  std::vector<std::uint32_t> receiver_horizons;
  std::uint32_t sender_payload_start = 0;
  std::uint32_t sender_payload_end = 0;
  std::uint32_t sender_horizon = 0;
  // Maximum of the sender horizon and every receiver horizon.
  std::uint32_t horizon = 0;

  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

class TileProgramSchedule {
public:
  using Encoding = std::shared_ptr<const encoding::EncodedSchedule>;

  // Everything besides the lists and the cached encoding: a tail holds one
  // copy, so saving and restoring it is one assignment.
  struct State {
    // The reusable prefix and how many of its leading rows and events are
    // unchanged; and how many trailing ones are still those it ends with.
    // Dropped, through a const schedule too, as soon as the encoding it
    // served is made: only an encoding yet to be made reads it.
    mutable Encoding base;
    std::uint64_t base_senders = 0;
    std::uint64_t base_events = 0;
    std::uint64_t base_tail_senders = 0;
    std::uint64_t base_tail_events = 0;
    std::optional<ReceiveContinuation> last_receive;
    std::uint32_t busy_until = 0;
    std::uint32_t horizon = 0;
  };

  // Empty: no rows, no events, horizon 0 (no program).
  TileProgramSchedule() = default;

  // Copies share the cached encoding and the prefix; only the lists are copied.
  TileProgramSchedule(const TileProgramSchedule&) = default;
  TileProgramSchedule& operator=(const TileProgramSchedule&) = default;
  TileProgramSchedule(TileProgramSchedule&&) = default;
  TileProgramSchedule& operator=(TileProgramSchedule&&) = default;

  // Ordered by payload_start, payload intervals disjoint.
  const std::vector<ScheduledSenderRow>& senders() const { return senders_; }
  // Ordered by cycle; equal cycles keep their insertion order.
  const std::vector<ReceiveEvent>& receive_events() const { return receive_events_; }
  // The cached encoding, or null when none was made since the last change.
  const Encoding& cached_encoding() const { return encoded_; }
  const Encoding& base() const { return state_.base; }
  std::uint64_t base_senders() const { return state_.base_senders; }
  std::uint64_t base_events() const { return state_.base_events; }
  std::uint64_t base_tail_senders() const { return state_.base_tail_senders; }
  std::uint64_t base_tail_events() const { return state_.base_tail_events; }
  const std::optional<ReceiveContinuation>& last_receive() const { return state_.last_receive; }
  std::uint32_t busy_until() const { return state_.busy_until; }
  std::uint32_t horizon() const { return state_.horizon; }

  // The encoding of the current schedule, made (and cached) on first
  // request from the reusable prefix. A failure caches nothing.
  ExchangeResult<Encoding> encoded() const;
  // The same work for a caller that only needs the encoding made (and then
  // reads cached_encoding()): no count of shared owners changes, which on
  // a busy search costs a cache miss per call.
  ExchangeResult<void> encode() const;

  // Moves a cached encoding into the reusable prefix; called before every
  // change.
  void invalidate();

  // Inserts a sender row at the partition point by payload_start and raises
  // the horizon to `row_horizon` (the cycle of the row's Return). Returns the
  // insertion index. Overlap is the caller's check.
  std::size_t insert_sender_row(const ScheduledSenderRow& row, std::uint32_t row_horizon);

  // Merges a receive: drops the previous receive's controls that the new
  // one makes redundant, inserts the window's events after every event of
  // an equal or earlier cycle, raises the horizon and records the summary
  // the next receive continues from.
  void append_receiver_at(const ScheduledReceiverWindow& window, const ReceiveRowTiming& timing,
                          std::uint32_t item_count);

  // The program runs at least until `cycle` (a tile lending its transmit
  // path keeps a program until the borrowed send ends).
  void raise_horizon(std::uint32_t cycle) {
    if (cycle > state_.horizon) state_.horizon = cycle;
  }

  // No message of this tile may start its payload before `cycle`.
  void raise_busy_until(std::uint32_t cycle) {
    if (cycle > state_.busy_until) state_.busy_until = cycle;
  }

  // The schedule from given list positions on: enough to bring it back
  // exactly after changes made in place that left everything before those
  // positions alone. The offset search tries a placement on the builder's
  // own tiles this way instead of on copies of whole timelines.
  struct Tail {
    std::size_t senders_from = 0;
    std::size_t events_from = 0;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> events;
    Encoding encoded;
    State state;
  };
  void save_tail(std::size_t senders_from, std::size_t events_from, Tail& tail) const;
  // Widens a tail saved before a change that left the events alone so that
  // it covers the events from `events_from` on.
  void widen_tail_events(std::size_t events_from, Tail& tail) const;
  void restore_tail(const Tail& tail);
  // The same, taking the tail's encodings over.
  void restore_tail(Tail&& tail);
  // Saves the tail from the list positions of `earlier` into `tail` and
  // brings `earlier` back: save_tail and restore_tail in one, the encodings
  // handed over instead of shared.
  void swap_in_tail(const Tail& earlier, Tail& tail);

private:
  // The lists of restore_tail.
  void restore_lists(const Tail& tail);
  void lower_base_senders(std::uint64_t index) {
    if (index < state_.base_senders) state_.base_senders = index;
  }
  void lower_base_events(std::uint64_t index) {
    if (index < state_.base_events) state_.base_events = index;
  }
  // Before a change at list position `index`: what lies from there on is
  // the unchanged end.
  void lower_base_tail_senders(std::uint64_t index) {
    state_.base_tail_senders = std::min<std::uint64_t>(state_.base_tail_senders, senders_.size() - index);
  }
  void lower_base_tail_events(std::uint64_t index) {
    state_.base_tail_events = std::min<std::uint64_t>(state_.base_tail_events, receive_events_.size() - index);
  }

  std::vector<ScheduledSenderRow> senders_;
  std::vector<ReceiveEvent> receive_events_;
  // Set-once cell; the encoding of exactly the current fields when filled.
  mutable Encoding encoded_;
  State state_;
};

}  // namespace ipu_exchange
