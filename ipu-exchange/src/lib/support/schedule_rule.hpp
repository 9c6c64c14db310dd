// ScheduleRule: the rules whose violation makes an exchange schedule
// unencodable, one enumerator each, with the fixed text that names it. The
// texts reach the user (in "exchange schedule is not encodable: {text}" and
// in the debug form Schedule("{text}")) and are part of the interface; code
// tells the rules apart by the enumerator, never by the text.
#pragma once

#include <cstdint>
#include <string_view>

namespace ipu_exchange {

enum class ScheduleRule : std::uint8_t {
  DiagnosticEventHorizonOverflow,
  DiagnosticRowAddressOverflow,
  EmptyReceiveControlContinuation,
  EmptySendpicpInterval,
  EncodedIncomingControlMismatch,
  EncodedSenderIntervalMismatch,
  EncodedTileHorizonMismatch,
  IncompatibleSimultaneousReceiveControls,
  IncompleteOrdinaryReceiveMux,
  IncompletePairedReceiveFormat,
  InitialSendSize,
  MulticastReceiveCycle,
  MulticastStartCycle,
  MultipleInitialSends,
  MultiplePairedFormatEnds,
  MultiplePairedFormatStarts,
  MultipleReceivePointers,
  MultipleReceiveSources,
  MultipleReceiveTeardowns,
  OverlappingOutgoingMessages,
  OverlappingReceiveStreams,
  PairedReceiveCoincidentControls,
  PairedReceiveFormatValue,
  PairedReceiveHorizonOverflow,
  PairedReceiveRowCapacity,
  PairedSourceTiming,
  PlanDelayOrder,
  PointReceiverPatchIndex,
  ReceiveAddressOverflow,
  ReceiveControlAtPhaseEntry,
  ReceiveControlIssueInterval,
  ReceiveControlOrder,
  ReceiveEventHorizonOverflow,
  ReceiveEventOrder,
  ReceiveOffsetOverflow,
  ReceivePayloadTimingOverflow,
  ReceivePointerEvent,
  ReceiveRowEntry,
  ReceiveRowReturn,
  ReceiveSourceTiming,
  ReceiveSourceTimingOverflow,
  ReceiveTimedEvent,
  ReceiverRowCount,
  SendControl,
  SendControlAtPhaseEntry,
  SendControlBeyondPayload,
  SendControlOrder,
  SendOffsetOrder,
  SendOffsetOverflow,
  SenderDelay,
  SenderEventHorizonOverflow,
  SenderPayload,
  SenderPayloadHorizon,
  SenderPayloadOverflow,
  SenderRowEntry,
  SenderRowReturn,
  SendpicpEventTime,
  SendpicpInstructionAlignment,
  SendpicpOperand,
  SendpicpPicControl,
  SendpicpSourceOverflow,
  SendpicpXpicControl,
  TruncatedSendpicpPayload,
  UnencodableInitialSendControl,
  UnexpectedEncodedOutgoingInterval,
  UnknownEncodedExchangeInstruction,
};

// The rule's text, as printed.
std::string_view schedule_rule_text(ScheduleRule rule);

}  // namespace ipu_exchange
