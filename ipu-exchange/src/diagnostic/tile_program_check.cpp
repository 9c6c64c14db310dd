// Checks an encoded tile program against its schedule's values: horizon,
// receive controls and outgoing intervals.
#include "diagnostic/tile_program_check.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "diagnostic/plan_walk.hpp"
#include "lib/fabric/instruction.hpp"
#include "lib/support/event.hpp"

namespace ipu_exchange::diagnostic {

namespace {

using Error = std::unexpected<ExchangeError>;

// Target under which the mismatch report is filed, and whose debug level decides whether the
// report is built at all.
constexpr std::string_view kTarget = "ipu_exchange::diagnostic";

// Renders `Some(x)` for an index inside the list and `None` past its end, so the list that ran out
// at the first mismatch shows as `None`.
std::string debug_element(const std::vector<TimedControl>& list, std::size_t index) {
  return index < list.size() ? fmt::format("Some({})", list[index]) : std::string("None");
}

std::string debug_window(const std::vector<TimedControl>& list, std::size_t first_mismatch, std::size_t longest) {
  // The window runs from three elements before the first mismatch to three after it, clipped to
  // the list. Example: mismatch at 5 in a list of 6 gives elements 2..5.
  const std::size_t from = first_mismatch >= 3 ? first_mismatch - 3 : 0;
  const std::size_t to = std::min({list.size(), longest, first_mismatch + 4});
  // Happens when the list ends before the window starts. Example: a list of 2 with the mismatch at
  // 6 gives from 3, to 2, and so `None`.
  if (from >= to) return "None";
  std::string out = "Some([";
  for (std::size_t i = from; i < to; ++i) out += fmt::format("{}{}", i == from ? "" : ", ", list[i]);
  return out + "])";
}

void report_mismatch(std::uint64_t tile, const std::vector<TimedControl>& actual,
                     const std::vector<TimedControl>& expected) {
  // Skips the mismatch search and all formatting unless debug events for this target are enabled.
  if (!event::enabled(event::Level::Debug, kTarget)) return;
  // The two-range form stops at the shorter list's end, so when one list is a prefix of the other,
  // `first_mismatch` is the shorter length.
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const std::size_t first_mismatch = static_cast<std::size_t>(a - actual.begin());
  const std::size_t longest = std::max(actual.size(), expected.size());
  (void)e;
  event::debug(kTarget, "encoded incoming controls differ from the phase schedule", event::field("tile", tile),
               event::field("first_mismatch", first_mismatch), event::field("actual_len", actual.size()),
               event::field("expected_len", expected.size()),
               event::field("actual", debug_element(actual, first_mismatch)),
               event::field("expected", debug_element(expected, first_mismatch)),
               event::field("actual_window", debug_window(actual, first_mismatch, longest)),
               event::field("expected_window", debug_window(expected, first_mismatch, longest)));
}

// Files an instruction's controls and outgoing interval; false for an
// unknown word.
bool gather(const PlanWord& i, TileProgramCheckScratch& scratch) {
  // Control words file their one control at the end cycle. Unknown words return false. Kinds not
  // listed here file nothing and are accepted.
  switch (i.kind) {
    case PlanWord::Kind::Control:
      scratch.actual.emplace_back(i.end_cycle, i.controls[0]);
      break;
    case PlanWord::Kind::Send:
      // Controls carried by a send take effect one cycle after it starts.
      for (std::uint8_t c = 0; c < i.control_count; ++c) scratch.actual.emplace_back(i.start_cycle + 1, i.controls[c]);
      // A send counts as an outgoing interval when it has no send control or a nonzero one. With a
      // zero send control it contributes only its carried controls.
      if (!i.send_control || *i.send_control != 0) scratch.outgoing.push_back({i.start_cycle, i.end_cycle, i.encoding});
      break;
    case PlanWord::Kind::Unknown:
      return false;
    default:
      break;
  }
  return true;
}

// Every list of the scratch is emptied, since it still holds the previous tile's data.
void clear(TileProgramCheckScratch& scratch) {
  scratch.actual.clear();
  scratch.expected.clear();
  scratch.outgoing.clear();
}

// Sorts a list that is ordered by cycle already but for a few controls
// sharing one: the program issues its controls in cycle order and the
// schedule keeps its events so. Elements that compare equal are equal, so
// the result is the one std::sort gives; a list far from order falls back
// to it.
void sort_nearly_ordered(std::vector<TimedControl>& list) {
  // Insertion sort may shift at most four positions per element in total. Example: a list of 10
  // may shift 40 before std::sort takes over, which keeps a badly ordered list from costing
  // quadratic time.
  const std::size_t budget = 4 * list.size();
  std::size_t moves = 0;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (!(list[i] < list[i - 1])) continue;
    const TimedControl value = list[i];
    std::size_t j = i;
    // The strict comparison stops after elements that compare equal, so the shifted value lands
    // behind them.
    for (; j > 0 && value < list[j - 1]; --j) list[j] = list[j - 1];
    list[j] = value;
    moves += i - j;
    if (moves > budget) {
      std::sort(list.begin(), list.end());
      return;
    }
  }
}

// The gathered controls against the receive events, the gathered sends
// against the sender rows.
ExchangeResult<void> compare(std::uint64_t tile, std::span<const ReceiveEvent> events,
                             std::span<const ScheduledSenderRow> senders, TileProgramCheckScratch& scratch) {
  std::vector<TimedControl>& actual = scratch.actual;
  std::vector<TimedControl>& expected = scratch.expected;
  const std::vector<OutgoingSendInterval>& outgoing = scratch.outgoing;
  expected.reserve(events.size());
  for (const ReceiveEvent& e : events) {
    // Xpic kinds read the Xpic value of the word and all other kinds the Pic value. A control
    // matches only with the same cycle, value and stream.
    expected.emplace_back(e.cycle, is_xpic_kind(e.kind)
                                       ? IncomingControl{word::xpic_value(e.word), IncomingControlStream::Xpic}
                                       : IncomingControl{word::pic_value(e.word), IncomingControlStream::Pic});
  }
  // Sorting both sides makes controls that share a cycle compare regardless of the order they were
  // issued in.
  sort_nearly_ordered(actual);
  sort_nearly_ordered(expected);
  if (actual != expected) {
    report_mismatch(tile, actual, expected);
    return Error(ExchangeError::schedule(ScheduleRule::EncodedIncomingControlMismatch));
  }

  // Outgoing intervals come in program order, so they ascend and never overlap.
  for (const ScheduledSenderRow& row : senders) {
    // First interval ending after the payload start. The search relies on the intervals ascending
    // and being disjoint.
    auto it = std::partition_point(outgoing.begin(), outgoing.end(),
                                   [&](const OutgoingSendInterval& o) { return o.end <= row.payload_start; });
    // The row's payload must be covered exactly. Example: row [10,30) passes with [10,18),[18,30),
    // fails on the gap in [10,18),[19,30), and fails when the first interval starts at 12.
    if (it == outgoing.end() || it->start >= row.payload_end || it->start != row.payload_start)
      return Error(ExchangeError::schedule(ScheduleRule::EncodedSenderIntervalMismatch));
    std::uint32_t reached = it->end;
    for (++it; it != outgoing.end() && it->start < row.payload_end; ++it) {
      if (it->start != reached) return Error(ExchangeError::schedule(ScheduleRule::EncodedSenderIntervalMismatch));
      reached = it->end;
    }
    // An interval that runs past the payload end, or coverage that stops short of it, leaves
    // `reached` different from the end.
    if (reached != row.payload_end) return Error(ExchangeError::schedule(ScheduleRule::EncodedSenderIntervalMismatch));
  }
  for (const OutgoingSendInterval& o : outgoing) {
    // First row starting after the interval. The row before it is checked first; only if it does
    // not contain the interval is every row tried.
    auto row = std::partition_point(senders.begin(), senders.end(), [&](const ScheduledSenderRow& s) {
      return s.payload_start <= o.start;
    });
    auto inside = [&](const ScheduledSenderRow& s) { return o.start >= s.payload_start && o.end <= s.payload_end; };
    if (row != senders.begin() && inside(*std::prev(row))) continue;
    if (!std::any_of(senders.begin(), senders.end(), inside))
      return Error(ExchangeError::schedule(ScheduleRule::UnexpectedEncodedOutgoingInterval));
  }
  return {};
}

}  // namespace

ExchangeResult<PlanProgramDiagnostic> check_tile_program(std::uint64_t tile, std::uint32_t horizon,
                                                         std::span<const ReceiveEvent> events,
                                                         std::span<const ScheduledSenderRow> senders,
                                                         std::span<const std::uint32_t> words) {
  // Fresh scratch for a one-off check. The decoded listing is produced only after verification
  // passes.
  TileProgramCheckScratch scratch;
  if (auto verified = verify_tile_program(tile, horizon, events, senders, words, scratch); !verified)
    return std::unexpected(verified.error());
  return diagnose_plan_program(words, std::nullopt);
}

ExchangeResult<void> verify_tile_program(std::uint64_t tile, std::uint32_t horizon,
                                         std::span<const ReceiveEvent> events,
                                         std::span<const ScheduledSenderRow> senders,
                                         std::span<const std::uint32_t> words, TileProgramCheckScratch& scratch) {
  clear(scratch);
  bool known = true;
  auto cycles = plan_walk::walk(words, std::nullopt,
                                [&](const PlanWord& instruction) { known = gather(instruction, scratch) && known; });
  // Errors are checked in a fixed order, which decides the first error reported: walk failure,
  // then horizon, then unknown words, then the comparison.
  if (!cycles) return std::unexpected(cycles.error());
  // The walk yields the cycle the program ends at, and it must equal the horizon exactly.
  if (*cycles != horizon) return Error(ExchangeError::schedule(ScheduleRule::EncodedTileHorizonMismatch));
  if (!known) return Error(ExchangeError::schedule(ScheduleRule::UnknownEncodedExchangeInstruction));
  return compare(tile, events, senders, scratch);
}

}  // namespace ipu_exchange::diagnostic
