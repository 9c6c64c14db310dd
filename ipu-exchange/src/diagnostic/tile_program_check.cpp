// Checks an encoded tile program against its schedule's values: horizon,
// receive controls and outgoing intervals.
#include "diagnostic/tile_program_check.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lib/fabric/instruction.hpp"
#include "lib/support/event.hpp"

namespace ipu_exchange::diagnostic {

namespace {

using Error = std::unexpected<ExchangeError>;

constexpr std::string_view kTarget = "ipu_exchange::diagnostic";

struct OutgoingInterval {
  std::uint32_t start;
  std::uint32_t end;
  SendEncoding encoding;
};

std::string debug_element(const std::vector<TimedControl>& list, std::size_t index) {
  return index < list.size() ? fmt::format("Some({})", list[index]) : std::string("None");
}

std::string debug_window(const std::vector<TimedControl>& list, std::size_t first_mismatch, std::size_t longest) {
  const std::size_t from = first_mismatch >= 3 ? first_mismatch - 3 : 0;
  const std::size_t to = std::min({list.size(), longest, first_mismatch + 4});
  if (from >= to) return "None";
  std::string out = "Some([";
  for (std::size_t i = from; i < to; ++i) out += fmt::format("{}{}", i == from ? "" : ", ", list[i]);
  return out + "])";
}

void report_mismatch(std::uint64_t tile, const std::vector<TimedControl>& actual,
                     const std::vector<TimedControl>& expected) {
  if (!event::enabled(event::Level::Debug, kTarget)) return;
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

}  // namespace

ExchangeResult<PlanProgramDiagnostic> check_tile_program(std::uint64_t tile, std::uint32_t horizon,
                                                         std::span<const ReceiveEvent> events,
                                                         std::span<const ScheduledSenderRow> senders,
                                                         std::span<const std::uint32_t> words) {
  auto decoded = diagnose_plan_program(words, std::nullopt);
  if (!decoded) return decoded;
  if (decoded->cycles != horizon) return Error(ExchangeError::schedule(ScheduleRule::EncodedTileHorizonMismatch));
  for (const DecodedPlanInstruction& i : decoded->instructions)
    if (i.operation.get_if<op::Unknown>())
      return Error(ExchangeError::schedule(ScheduleRule::UnknownEncodedExchangeInstruction));

  std::vector<TimedControl> actual;
  std::vector<OutgoingInterval> outgoing;
  for (const DecodedPlanInstruction& i : decoded->instructions) {
    if (const auto* control = i.operation.get_if<IncomingControl>()) {
      actual.emplace_back(i.end_cycle, *control);
    } else if (const auto* send = i.operation.get_if<op::Send>()) {
      // Controls carried by a send take effect one cycle after it starts.
      for (const IncomingControl& c : send->controls) actual.emplace_back(i.start_cycle + 1, c);
      if (!send->send_control || *send->send_control != 0)
        outgoing.push_back({i.start_cycle, i.end_cycle, send->encoding});
    }
  }

  std::vector<TimedControl> expected;
  expected.reserve(events.size());
  for (const ReceiveEvent& e : events) {
    expected.emplace_back(e.cycle, is_xpic_kind(e.kind)
                                       ? IncomingControl{word::xpic_value(e.word), IncomingControlStream::Xpic}
                                       : IncomingControl{word::pic_value(e.word), IncomingControlStream::Pic});
  }
  std::sort(actual.begin(), actual.end());
  std::sort(expected.begin(), expected.end());
  if (actual != expected) {
    report_mismatch(tile, actual, expected);
    return Error(ExchangeError::schedule(ScheduleRule::EncodedIncomingControlMismatch));
  }

  // Outgoing intervals come in program order, so they ascend and never overlap.
  for (const ScheduledSenderRow& row : senders) {
    auto it = std::partition_point(outgoing.begin(), outgoing.end(),
                                   [&](const OutgoingInterval& o) { return o.end <= row.payload_start; });
    if (it == outgoing.end() || it->start >= row.payload_end || it->start != row.payload_start)
      return Error(ExchangeError::schedule(ScheduleRule::EncodedSenderIntervalMismatch));
    std::uint32_t reached = it->end;
    for (++it; it != outgoing.end() && it->start < row.payload_end; ++it) {
      if (it->start != reached) return Error(ExchangeError::schedule(ScheduleRule::EncodedSenderIntervalMismatch));
      reached = it->end;
    }
    if (reached != row.payload_end) return Error(ExchangeError::schedule(ScheduleRule::EncodedSenderIntervalMismatch));
  }
  for (const OutgoingInterval& o : outgoing) {
    auto row = std::partition_point(senders.begin(), senders.end(), [&](const ScheduledSenderRow& s) {
      return s.payload_start <= o.start;
    });
    auto inside = [&](const ScheduledSenderRow& s) { return o.start >= s.payload_start && o.end <= s.payload_end; };
    if (row != senders.begin() && inside(*std::prev(row))) continue;
    if (!std::any_of(senders.begin(), senders.end(), inside))
      return Error(ExchangeError::schedule(ScheduleRule::UnexpectedEncodedOutgoingInterval));
  }
  return decoded;
}

}  // namespace ipu_exchange::diagnostic
