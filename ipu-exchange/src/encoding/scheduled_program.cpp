// The tile program encoder, restarting from the last checkpoint that the
// latest change left intact.
#include "encoding/scheduled_program.hpp"

#include <algorithm>
#include <array>

#include "lib/support/fatal.hpp"
#include "lib/fabric/instruction.hpp"
#include "lib/fabric/timed_control.hpp"

namespace ipu_exchange::encoding {

namespace {

using Error = std::unexpected<ExchangeError>;

Error fail(ScheduleRule rule) { return Error(ExchangeError::schedule(rule)); }

constexpr std::uint32_t saturating_decrement(std::uint32_t x) { return x == 0 ? 0 : x - 1; }

// The two words of a SENDPICP carrying one XPIC and one PIC control.
ExchangeResult<std::array<std::uint32_t, 2>> sendpicp_words(const ReceiveEvent& a, const ReceiveEvent& b,
                                                            std::uint32_t items, std::uint32_t operand,
                                                            std::uint32_t control) {
  const bool a_xpic = is_xpic_kind(a.kind);
  const bool b_xpic = is_xpic_kind(b.kind);
  if (a_xpic && b_xpic) return fail(ScheduleRule::SendpicpPicControl);
  if (!a_xpic && !b_xpic) return fail(ScheduleRule::SendpicpXpicControl);
  if (a.cycle != b.cycle) return fail(ScheduleRule::SendpicpEventTime);
  const ReceiveEvent& xpic = a_xpic ? a : b;
  const ReceiveEvent& pic = a_xpic ? b : a;
  return std::array<std::uint32_t, 2>{word::sendpicp(items, word::pic_paired_bit(pic.word), operand, control),
                                      word::sendpicp_payload(pic.word, xpic.word)};
}

// Continuation send of `items` items carrying the event's control.
std::uint32_t pic_send_word(const ReceiveEvent& event, std::uint32_t items) {
  return is_xpic_kind(event.kind) ? word::pic_send_with_xpic(items, event.word)
                                  : word::pic_send_with_pic(items, event.word);
}

// One message being encoded: what is left of its payload and whether its
// initial (explicit) send has been emitted.
struct Message {
  std::uint32_t initial = 0;
  std::uint32_t control = 0;
  std::uint32_t remaining = 0;
  std::uint32_t sent = 0;
  bool initial_emitted = false;
};

class Encoder {
public:
  Encoder(std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> events)
      : senders_(senders), events_(events) {}

  // Lets the run stop where the schedule's remaining rows and events are
  // the unchanged end of `base.encoding` and the state matches its state
  // there: the rest of the words are then those of the old encoding.
  void join_end_of(const EncodingPrefix& base) {
    end_ = base;
    old_checkpoints_.emplace(base.encoding->checkpoints);
  }

  // Resumes after checkpoint `index` of `base`.
  void resume(const EncodedSchedule& base, std::uint64_t index) {
    const Checkpoint& q = base.checkpoints[index];
    words_ = base.words;
    words_.truncate(q.word_len);
    checkpoints_ = base.checkpoints;
    checkpoints_.truncate(index + 1);
    join_hint_ = index;
    cycle_ = q.cycle;
    pairs_ = q.pairs;
  }

  ExchangeResult<void> run(std::uint64_t row, std::uint64_t next_event, std::uint32_t horizon) {
    std::size_t l = next_event;
    for (std::size_t p = row; p < senders_.size(); ++p) {
      const ScheduledSenderRow& sender = senders_[p];
      std::size_t m = l;
      while (m < events_.size() && events_[m].cycle <= sender.payload_start) ++m;
      if (auto r = append_receive_events_record(l, m, sender.payload_start, p); !r || joined_) return r;
      std::size_t k = m;
      while (k < events_.size() && events_[k].cycle <= sender.payload_end) ++k;
      if (auto r = append_sender_message(sender, m, k); !r) return r;
      checkpoints_.push({false, 0, p + 1, k, words_.size(), cycle_, pairs_});
      l = k;
      if (joined_end(p + 1, k)) return {};
    }
    if (auto r = append_receive_events_record(l, events_.size(), horizon, senders_.size()); !r || joined_) return r;
    words_.push(word::kReturn);
    return {};
  }

  EncodedSchedule finish(std::uint32_t horizon) && {
    return {std::move(checkpoints_), std::move(words_), senders_.size(), events_.size(), horizon};
  }

private:
  // At a checkpoint, with row `row` and event `event` next: whether the old
  // encoding's end was taken over (and the run is done). The rest of a run depends only on
  // the cycle, the parity of the word count (read only around receive
  // controls), the remaining rows and events and the horizon, so when those
  // match a checkpoint of the old encoding, its later words follow here too,
  // and its later checkpoints shifted to this schedule's positions.
  bool joined_end(std::uint64_t row, std::uint64_t event) {
    if (end_.encoding == nullptr) return false;
    const std::uint64_t rows_left = senders_.size() - row;
    const std::uint64_t events_left = events_.size() - event;
    // A short rest is encoded faster than it is looked up.
    if (rows_left + events_left < kJoinMinimum) return false;
    if (rows_left > end_.tail_senders || events_left > end_.tail_events) return false;
    const EncodedSchedule& old = *end_.encoding;
    if (rows_left > old.sender_count || events_left > old.event_count) return false;
    const std::uint64_t old_row = old.sender_count - rows_left;
    const std::uint64_t old_event = old.event_count - events_left;
    // Checkpoints are ordered by (row, event), and each attempt looks further
    // on than the last: gallop from there to the one at exactly this pair.
    const auto before = [&](const Checkpoint& c) {
      return c.sender_index < old_row || (c.sender_index == old_row && c.event_index < old_event);
    };
    CheckpointList::Reader& checkpoints = *old_checkpoints_;
    const std::uint64_t n = old.checkpoints.size();
    std::uint64_t lo = join_from_;
    // The restart point is usually before the match, and close to it.
    if (lo < join_hint_) {
      if (join_hint_ < n && checkpoints.with(join_hint_, before))
        lo = join_hint_;
      else
        join_hint_ = 0;
    }
    std::uint64_t step = 1;
    while (lo < n && checkpoints.with(lo, before)) {
      const std::uint64_t probe = lo + step;
      if (probe >= n || !checkpoints.with(probe, before)) {
        std::uint64_t hi = std::min(probe, n);
        ++lo;
        while (lo < hi) {
          const std::uint64_t mid = lo + (hi - lo) / 2;
          if (checkpoints.with(mid, before))
            lo = mid + 1;
          else
            hi = mid;
        }
        break;
      }
      lo = probe;
      step *= 2;
    }
    join_from_ = lo;
    if (lo == old.checkpoints.size()) return false;
    const Checkpoint q = checkpoints[lo];
    if (q.sender_index != old_row || q.event_index != old_event || q.cycle != cycle_) return false;
    // Without a pair ahead the parity is never read again.
    if (q.word_len % 2 != words_.size() % 2 && q.pairs != old.checkpoints.back().pairs) return false;

    const std::uint64_t word_base = words_.size();
    words_.append(old.words, q.word_len, old.words.size(), Unshifted{});
    checkpoints_.append(old.checkpoints, lo + 1, old.checkpoints.size(),
                        {row - old_row, event - old_event, word_base - q.word_len, pairs_ - q.pairs});
    joined_ = true;
    return true;
  }


  void push(std::uint32_t w) { words_.push(w); }
  bool odd_words() const { return words_.size() % 2 == 1; }

  std::size_t group_end(std::size_t i, std::size_t limit) const {
    std::size_t j = i + 1;
    while (j < limit && events_[j].cycle == events_[i].cycle) ++j;
    return j;
  }

  // Encodes events [l, m) and pads with Delays to `target`. The Delays before
  // a SENDPICP leave it on an even word.
  ExchangeResult<void> append_receive_events_record(std::size_t l, std::size_t m, std::uint32_t target,
                                                    std::uint64_t sender_index) {
    auto emit = [this](std::uint32_t w) { push(w); };
    std::size_t i = l;
    while (i < m) {
      const std::size_t j = group_end(i, m);
      if (j - i > 2) return fail(ScheduleRule::IncompatibleSimultaneousReceiveControls);
      const bool pair = j - i == 2;
      const std::uint32_t z = events_[i].cycle;
      const std::uint32_t bound = j < m ? saturating_decrement(events_[j].cycle) : target;
      if (!pair) {
        if (auto r = encode_timed_control(events_[i], cycle_, emit); !r) return r;
      } else {
        if (z == 0) return fail(ScheduleRule::ReceiveControlAtPhaseEntry);
        if (z - 1 < cycle_) return fail(ScheduleRule::PlanDelayOrder);
        // The SENDPICP issues one cycle before its controls take effect.
        const std::uint32_t gap = z - cycle_ - 1;
        if (gap > 0) {
          if (auto r = emit_aligned_delays(gap); !r) return r;
        } else if (odd_words()) {
          return fail(ScheduleRule::SendpicpInstructionAlignment);
        }
        cycle_ = z - 1;
        if (bound < cycle_) return fail(ScheduleRule::ReceiveControlOrder);
        if (bound == cycle_) return fail(ScheduleRule::EmptySendpicpInterval);
        const std::uint32_t items = std::min(bound - cycle_, word::kMaxShortSendItems);
        auto pair_words = sendpicp_words(events_[i], events_[i + 1], items, 0, 0);
        if (!pair_words) return std::unexpected(pair_words.error());
        push((*pair_words)[0]);
        push((*pair_words)[1]);
        cycle_ += items;
      }
      if (pair) ++pairs_;
      checkpoints_.push({pair, bound, sender_index, j, words_.size(), cycle_, pairs_});
      if (joined_end(sender_index, j)) return {};
      i = j;
    }
    if (target < cycle_) return fail(ScheduleRule::PlanDelayOrder);
    emit_delays(target - cycle_, emit);
    cycle_ = target;
    return {};
  }

  // Exactly as many Delay words as needed to cover `gap` cycles and leave the
  // word count even, each taking as much as the words after it allow.
  ExchangeResult<void> emit_aligned_delays(std::uint32_t gap) {
    std::uint64_t count = (gap + word::kMaxDelay - 1) / word::kMaxDelay;
    if ((words_.size() + count) % 2 == 1) ++count;
    if (gap < count) return fail(ScheduleRule::SendpicpInstructionAlignment);
    std::uint64_t remaining = gap;
    for (std::uint64_t i = 1; i <= count; ++i) {
      const std::uint64_t take = std::min<std::uint64_t>(word::kMaxDelay, remaining - (count - i));
      push(word::delay(static_cast<std::uint32_t>(take)));
      remaining -= take;
    }
    return {};
  }

  // Encodes row `sender` with the events [m, k) that fall inside its payload.
  ExchangeResult<void> append_sender_message(const ScheduledSenderRow& sender, std::size_t m, std::size_t k) {
    if (sender.payload_start < cycle_) return fail(ScheduleRule::PlanDelayOrder);
    emit_delays(sender.payload_start - cycle_, [this](std::uint32_t w) { push(w); });
    cycle_ = sender.payload_start;

    Message message;
    bool have_initial = false;
    for (const std::uint32_t w : sender.row) {
      if (w == word::kReturn) break;
      std::uint32_t items = 0;
      if (word::is_explicit_send(w)) {
        if (have_initial) return fail(ScheduleRule::MultipleInitialSends);
        have_initial = true;
        message.initial = w;
        items = word::short_send_items(w);
      } else if (word::is_offset_send(w)) {
        items = word::offset_send_items(w);
      } else {
        continue;
      }
      if (message.remaining > UINT32_MAX - items) return fail(ScheduleRule::SenderPayloadOverflow);
      message.remaining += items;
    }
    if (!have_initial) return fail(ScheduleRule::SenderPayload);
    message.control = word::send_control(message.initial);

    std::size_t i = m;
    while (i < k) {
      const std::size_t j = group_end(i, k);
      if (j - i > 2) return fail(ScheduleRule::IncompatibleSimultaneousReceiveControls);
      const bool pair = j - i == 2;
      if (pair) ++pairs_;
      const std::uint32_t u = events_[i].cycle;
      if (u == 0) return fail(ScheduleRule::SendControlAtPhaseEntry);
      if (u - 1 < cycle_) return fail(ScheduleRule::SendControlOrder);
      if (u - cycle_ - 1 >= message.remaining) return fail(ScheduleRule::SendControlBeyondPayload);
      if (auto r = emit_sender_words(message, u - cycle_ - 1, pair); !r) return r;

      const std::uint32_t limit = j < k ? saturating_decrement(events_[j].cycle) : sender.payload_end;
      if (limit < cycle_) return fail(ScheduleRule::SendControlOrder);
      std::uint32_t length = limit - cycle_;
      // Leave one item before a following SENDPICP when it would start on an
      // odd word.
      const bool next_pair = j < k && group_end(j, k) - j == 2;
      if (next_pair && length > 1 && (words_.size() + (j - i)) % 2 == 1) --length;
      std::uint32_t items = std::min(length, message.remaining);
      if (items == 0) return fail(ScheduleRule::EmptyReceiveControlContinuation);
      items = std::min(items, word::kMaxShortSendItems);

      if (!pair) {
        push(pic_send_word(events_[i], items));
      } else {
        const std::uint32_t operand = word::send_operand(message.initial);
        if (operand > UINT32_MAX - message.sent) return fail(ScheduleRule::SendpicpSourceOverflow);
        const std::uint32_t source = operand + message.sent;
        if (source > word::kMaxSendOperand) return fail(ScheduleRule::SendpicpOperand);
        auto pair_words = sendpicp_words(events_[i], events_[i + 1], items, source, message.control);
        if (!pair_words) return std::unexpected(pair_words.error());
        push((*pair_words)[0]);
        push((*pair_words)[1]);
      }
      cycle_ += items;
      message.remaining -= items;
      message.sent += items;
      i = j;
    }

    if (!message.initial_emitted) {
      if (message.remaining == 0) return fail(ScheduleRule::InitialSendSize);
      const std::uint32_t items = std::min(message.remaining, word::kMaxShortSendItems);
      push(word::explicit_send_resized(message.initial, items));
      message.initial_emitted = true;
      advance(message, items);
    }
    while (message.remaining > 0) {
      const std::uint32_t items = std::min(message.remaining, word::kMaxOffsetSendItems);
      push(word::offset_send(items, 0, message.control));
      advance(message, items);
    }
    if (cycle_ != sender.payload_end) return fail(ScheduleRule::SenderPayloadHorizon);
    return {};
  }

  void advance(Message& message, std::uint32_t items) {
    cycle_ += items;
    message.remaining -= items;
    message.sent += items;
  }

  // Emits `length` payload items ahead of a control; before a SENDPICP the
  // pieces are arranged so that it starts on an even word.
  ExchangeResult<void> emit_sender_words(Message& message, std::uint32_t length, bool pair) {
    if (message.remaining < length) return fail(ScheduleRule::SenderPayloadOverflow);
    if (length == 0) {
      if (!message.initial_emitted) return fail(ScheduleRule::UnencodableInitialSendControl);
      if (pair && odd_words()) return fail(ScheduleRule::SendpicpInstructionAlignment);
      return {};
    }
    // A payload is at most one short send and six offset sends, so a handful
    // of pieces.
    std::array<std::uint32_t, 16> pieces{};
    std::size_t count = 0;
    std::uint32_t left = length;
    std::uint32_t first_limit = message.initial_emitted ? word::kMaxOffsetSendItems : word::kMaxShortSendItems;
    while (left > 0) {
      if (count + 1 >= pieces.size()) fatal_internal_error("sender payload pieces");
      const std::uint32_t piece = std::min(left, first_limit);
      pieces[count++] = piece;
      left -= piece;
      first_limit = word::kMaxOffsetSendItems;
    }
    if (pair && (words_.size() + count) % 2 == 1) {
      std::size_t split = count;
      while (split > 0 && pieces[split - 1] <= 1) --split;
      if (split == 0) return fail(ScheduleRule::SendpicpInstructionAlignment);
      const std::size_t at = split - 1;
      std::copy_backward(pieces.begin() + at + 1, pieces.begin() + count, pieces.begin() + count + 1);
      pieces[at + 1] = pieces[at] - 1;
      pieces[at] = 1;
      ++count;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t piece = pieces[i];
      if (!message.initial_emitted) {
        if (piece == 0 || piece > word::kMaxShortSendItems) return fail(ScheduleRule::InitialSendSize);
        push(word::explicit_send_resized(message.initial, piece));
        message.initial_emitted = true;
      } else {
        push(word::offset_send(piece, 0, message.control));
      }
      advance(message, piece);
    }
    if (pair && odd_words()) return fail(ScheduleRule::SendpicpInstructionAlignment);
    return {};
  }

  std::span<const ScheduledSenderRow> senders_;
  std::span<const ReceiveEvent> events_;
  Chunks<std::uint32_t> words_;
  CheckpointList checkpoints_;
  std::uint32_t cycle_ = 0;
  static constexpr std::uint64_t kJoinMinimum = 16;
  EncodingPrefix end_;
  std::optional<CheckpointList::Reader> old_checkpoints_;
  // No checkpoint of the old encoding before this one can match any more.
  std::uint64_t join_from_ = 0;
  // The checkpoint of the old encoding that the run resumed after.
  std::uint64_t join_hint_ = 0;
  bool joined_ = false;
  // SENDPICP pairs emitted so far.
  std::uint32_t pairs_ = 0;
};

// Every group of simultaneous events from `first` on must be a single event
// or a pair that may share a cycle.
ExchangeResult<void> check_simultaneous_groups(std::span<const ReceiveEvent> events, std::size_t first) {
  std::size_t i = first;
  while (i < events.size()) {
    std::size_t j = i + 1;
    while (j < events.size() && events[j].cycle == events[i].cycle) ++j;
    if (j - i > 2 || (j - i == 2 && !may_share_cycle(events[i].kind, events[i + 1].kind)))
      return fail(ScheduleRule::IncompatibleSimultaneousReceiveControls);
    i = j;
  }
  return {};
}

// The last checkpoint of `base` whose state a fresh encoding of the current
// schedule would also reach, or none. Kept inline in its one caller: on
// short programs the search is only a few probes.
[[gnu::always_inline]] inline std::optional<std::uint64_t> restart_point(std::span<const ScheduledSenderRow> senders,
                                                                         std::span<const ReceiveEvent> events,
                                                                         std::uint32_t horizon,
                                                                         const EncodingPrefix& base) {
  CheckpointList::Reader checkpoints(base.encoding->checkpoints);
  // The last index in [0, end) whose checkpoint `before` holds for, or
  // none, for a predicate that holds on a prefix. Gallops back from `end`:
  // the answer is usually the last checkpoint or close to it.
  const auto last_where = [&](std::uint64_t end, auto before) -> std::optional<std::uint64_t> {
    // Those from `hi` on fail, those before `lo` pass.
    std::uint64_t hi = end;
    std::uint64_t lo = 0;
    std::uint64_t step = 1;
    while (hi > 0) {
      const std::uint64_t probe = hi > step ? hi - step : 0;
      if (checkpoints.with(probe, before)) {
        lo = probe + 1;
        break;
      }
      hi = probe;
      step *= 2;
    }
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (checkpoints.with(mid, before))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo == 0 ? std::nullopt : std::optional<std::uint64_t>(lo - 1);
  };
  // Checkpoints are ordered by row and by event: those past the unchanged
  // prefix (or past the lists) form a suffix.
  const std::uint64_t row_limit = std::min<std::uint64_t>(base.senders, senders.size());
  const std::uint64_t event_limit = std::min<std::uint64_t>(base.events, events.size());
  const auto in_prefix = last_where(base.encoding->checkpoints.size(), [&](const Checkpoint& q) {
    return q.sender_index <= row_limit && q.event_index <= event_limit;
  });
  if (!in_prefix) return std::nullopt;
  for (std::uint64_t index = *in_prefix + 1; index-- > 0;) {
    const Checkpoint q = checkpoints[index];
    if (q.sender_index > base.senders || q.event_index > base.events) continue;
    if (q.sender_index > senders.size() || q.event_index > events.size()) continue;
    // Each of the next three tests fails as well for the checkpoints just
    // before that share the row or event it reads, up to a cycle: those are
    // skipped at once.
    const std::uint64_t row = q.sender_index;
    const std::uint64_t event = q.event_index;
    const auto skip_to = [&](auto passes) {
      const auto earlier = last_where(index, passes);
      index = earlier ? *earlier + 1 : 0;
    };
    const std::uint32_t next_start = row < senders.size() ? senders[row].payload_start : horizon;
    if (next_start < q.cycle) {
      skip_to([&](const Checkpoint& c) { return c.sender_index < row || c.cycle <= next_start; });
      continue;
    }
    const bool has_next = event < events.size();
    if (has_next && events[event].cycle <= q.cycle) {
      const std::uint32_t next_cycle = events[event].cycle;
      skip_to([&](const Checkpoint& c) { return c.event_index < event || c.cycle < next_cycle; });
      continue;
    }
    if (event > 0 && events[event - 1].cycle >= next_start) {
      skip_to([&](const Checkpoint& c) {
        return c.sender_index < row || c.event_index == 0 || events[c.event_index - 1].cycle < next_start;
      });
      continue;
    }
    if (q.pair) {
      const std::uint32_t bound = has_next && events[q.event_index].cycle < next_start
                                      ? saturating_decrement(events[q.event_index].cycle)
                                      : next_start;
      if (bound != q.bound) continue;
    }
    return index;
  }
  return std::nullopt;
}

}  // namespace

ExchangeResult<EncodedSchedule> build_scheduled_program(std::span<const ScheduledSenderRow> senders,
                                                        std::span<const ReceiveEvent> events,
                                                        std::uint32_t horizon,
                                                        std::optional<EncodingPrefix> base) {
  // Groups inside the unchanged prefix were checked when it was encoded.
  std::size_t checked = base ? std::min<std::uint64_t>(base->events, events.size()) : 0;
  while (checked > 0 && checked < events.size() && events[checked - 1].cycle == events[checked].cycle) --checked;
  if (auto r = check_simultaneous_groups(events, checked); !r) return std::unexpected(r.error());

  Encoder encoder(senders, events);
  std::uint64_t row = 0;
  std::uint64_t next_event = 0;
  if (base && base->encoding != nullptr) {
    if (base->encoding->horizon == horizon && (base->tail_senders > 0 || base->tail_events > 0))
      encoder.join_end_of(*base);
    if (auto q = restart_point(senders, events, horizon, *base)) {
      encoder.resume(*base->encoding, *q);
      row = base->encoding->checkpoints[*q].sender_index;
      next_event = base->encoding->checkpoints[*q].event_index;
    }
  }
  if (auto r = encoder.run(row, next_event, horizon); !r) return std::unexpected(r.error());
  return std::move(encoder).finish(horizon);
}

}  // namespace ipu_exchange::encoding
