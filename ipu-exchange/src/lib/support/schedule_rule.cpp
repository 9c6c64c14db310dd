// The texts of the schedule rules: the only place they are written.
#include "lib/support/schedule_rule.hpp"

namespace ipu_exchange {

// Maps a rule to its text with one case per enumerator; ExchangeError::message() calls it only for
// the Schedule variant, so a Schedule error's message is exactly one of these strings.
std::string_view schedule_rule_text(ScheduleRule rule) {
  // The switch has no default label: a rule added to the enum without a case here reaches the
  // empty return below instead of a text.
  switch (rule) {
    // Cases follow the enumerator order, which is ASCII order of the names (so ReceiveTimedEvent
    // precedes ReceiverRowCount); inserting a new rule in that order renumbers every later
    // enumerator's uint8_t value, so stored or compared numeric values shift while this text
    // mapping stays right.
    case ScheduleRule::DiagnosticEventHorizonOverflow: return "diagnostic event horizon overflow";
    case ScheduleRule::DiagnosticRowAddressOverflow: return "diagnostic row address overflow";
    // Most texts split the enumerator name into lower-case words, but this one and
    // EncodedIncomingControlMismatch join two words with a hyphen, which a text built from the
    // name would miss.
    case ScheduleRule::EmptyReceiveControlContinuation: return "empty receive-control continuation";
    // SENDPICP, PIC and XPIC keep their upper-case spelling in every text that names them,
    // wherever the word falls.
    case ScheduleRule::EmptySendpicpInterval: return "empty SENDPICP interval";
    // The tile-program check reports this text for a receiver program whose pointer delay field
    // disagrees with the schedule (delay 51 against a schedule wanting 50), so rewording it
    // changes what users and such checks see.
    case ScheduleRule::EncodedIncomingControlMismatch: return "encoded incoming-control mismatch";
    case ScheduleRule::EncodedSenderIntervalMismatch: return "encoded sender interval mismatch";
    case ScheduleRule::EncodedTileHorizonMismatch: return "encoded tile horizon mismatch";
    case ScheduleRule::IncompatibleSimultaneousReceiveControls: return "incompatible simultaneous receive controls";
    case ScheduleRule::IncompleteOrdinaryReceiveMux: return "incomplete ordinary receive mux";
    case ScheduleRule::IncompletePairedReceiveFormat: return "incomplete paired receive format";
    case ScheduleRule::InitialSendSize: return "initial send size";
    case ScheduleRule::MulticastReceiveCycle: return "multicast receive cycle";
    case ScheduleRule::MulticastStartCycle: return "multicast start cycle";
    case ScheduleRule::MultipleInitialSends: return "multiple initial sends";
    case ScheduleRule::MultiplePairedFormatEnds: return "multiple paired format ends";
    case ScheduleRule::MultiplePairedFormatStarts: return "multiple paired format starts";
    case ScheduleRule::MultipleReceivePointers: return "multiple receive pointers";
    case ScheduleRule::MultipleReceiveSources: return "multiple receive sources";
    case ScheduleRule::MultipleReceiveTeardowns: return "multiple receive teardowns";
    case ScheduleRule::OverlappingOutgoingMessages: return "overlapping outgoing messages";
    case ScheduleRule::OverlappingReceiveStreams: return "overlapping receive streams";
    case ScheduleRule::PairedReceiveCoincidentControls: return "paired receive coincident controls";
    case ScheduleRule::PairedReceiveFormatValue: return "paired receive format value";
    case ScheduleRule::PairedReceiveHorizonOverflow: return "paired receive horizon overflow";
    case ScheduleRule::PairedReceiveRowCapacity: return "paired receive row capacity";
    case ScheduleRule::PairedSourceTiming: return "paired source timing";
    case ScheduleRule::PlanDelayOrder: return "plan delay order";
    case ScheduleRule::PointReceiverPatchIndex: return "point receiver patch index";
    case ScheduleRule::ReceiveAddressOverflow: return "receive address overflow";
    case ScheduleRule::ReceiveControlAtPhaseEntry: return "receive control at phase entry";
    case ScheduleRule::ReceiveControlIssueInterval: return "receive control issue interval";
    case ScheduleRule::ReceiveControlOrder: return "receive control order";
    case ScheduleRule::ReceiveEventHorizonOverflow: return "receive event horizon overflow";
    case ScheduleRule::ReceiveEventOrder: return "receive event order";
    case ScheduleRule::ReceiveOffsetOverflow: return "receive offset overflow";
    case ScheduleRule::ReceivePayloadTimingOverflow: return "receive payload timing overflow";
    case ScheduleRule::ReceivePointerEvent: return "receive pointer event";
    case ScheduleRule::ReceiveRowEntry: return "receive row entry";
    case ScheduleRule::ReceiveRowReturn: return "receive row return";
    case ScheduleRule::ReceiveSourceTiming: return "receive source timing";
    case ScheduleRule::ReceiveSourceTimingOverflow: return "receive source timing overflow";
    case ScheduleRule::ReceiveTimedEvent: return "receive timed event";
    case ScheduleRule::ReceiverRowCount: return "receiver row count";
    case ScheduleRule::SendControl: return "send control";
    case ScheduleRule::SendControlAtPhaseEntry: return "send control at phase entry";
    case ScheduleRule::SendControlBeyondPayload: return "send control beyond payload";
    case ScheduleRule::SendControlOrder: return "send control order";
    case ScheduleRule::SendOffsetOrder: return "send offset order";
    case ScheduleRule::SendOffsetOverflow: return "send offset overflow";
    case ScheduleRule::SenderDelay: return "sender delay";
    case ScheduleRule::SenderEventHorizonOverflow: return "sender event horizon overflow";
    case ScheduleRule::SenderPayload: return "sender payload";
    case ScheduleRule::SenderPayloadHorizon: return "sender payload horizon";
    case ScheduleRule::SenderPayloadOverflow: return "sender payload overflow";
    case ScheduleRule::SenderRowEntry: return "sender row entry";
    case ScheduleRule::SenderRowReturn: return "sender row return";
    case ScheduleRule::SendpicpEventTime: return "SENDPICP event time";
    case ScheduleRule::SendpicpInstructionAlignment: return "SENDPICP instruction alignment";
    case ScheduleRule::SendpicpOperand: return "SENDPICP operand";
    case ScheduleRule::SendpicpPicControl: return "SENDPICP PIC control";
    case ScheduleRule::SendpicpSourceOverflow: return "SENDPICP source overflow";
    case ScheduleRule::SendpicpXpicControl: return "SENDPICP XPIC control";
    case ScheduleRule::TruncatedSendpicpPayload: return "truncated SENDPICP payload";
    case ScheduleRule::UnencodableInitialSendControl: return "unencodable initial send control";
    case ScheduleRule::UnexpectedEncodedOutgoingInterval: return "unexpected encoded outgoing interval";
    // Last enumerator; a rule declared after it still needs its own case above to get a text.
    case ScheduleRule::UnknownEncodedExchangeInstruction: return "unknown encoded exchange instruction";
  }
  // Reached only by a value outside the enumerators, such as an arbitrary uint8_t cast to
  // ScheduleRule; the empty view then makes message() return empty even for a Schedule error, just
  // as it does for the other variants.
  return {};
}

}  // namespace ipu_exchange
