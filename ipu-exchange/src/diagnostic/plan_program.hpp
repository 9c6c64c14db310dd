// Decoding of tile exchange programs: every word back into an operation with
// the cycle interval it occupies, counted from the phase-entry
// synchronisation. This is the reference reading of the instruction words,
// independent of the encoder, and `render` lists a decoded program one
// instruction per line.
//
// Example: [0x40a00004, 0x43a00000] decodes to Delay over cycles 0..5 and
// Return over 5..5 and renders as
//   word+0 cycles=0..5 Delay
//   word+1 cycles=5..5 Return
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diagnostic/plan_operation.hpp"
#include "lib/support/exchange_error.hpp"

namespace ipu_exchange::diagnostic {

struct DecodedPlanInstruction {
  PlanOperation operation;
  // Base address + 4 x word index; present only when decoding with a base.
  std::optional<std::uint32_t> address;
  // Index of the instruction's first word.
  std::uint32_t word_index = 0;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

struct PlanProgramDiagnostic {
  std::vector<DecodedPlanInstruction> instructions;
  // End cycle of the last instruction; 0 for an empty program.
  std::uint32_t cycles = 0;
  std::uint32_t word_count = 0;

  // One line per instruction: position, cycle interval, operation.
  std::string render() const;
};

ExchangeResult<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                            std::optional<std::uint32_t> base_address);

// One decoded instruction in fixed storage, as a walk hands it out: the
// fields of its operation without the operation's heap lists.
struct PlanWord {
  enum class Kind : std::uint8_t { Delay, Control, Send, Sync, Return, Unknown };
  Kind kind = Kind::Unknown;
  // A Control's control, or the controls a Send carries.
  std::array<IncomingControl, 2> controls{};
  std::uint8_t control_count = 0;
  // Send fields.
  SendEncoding encoding = SendEncoding::Explicit;
  std::uint32_t items = 0;
  std::uint32_t raw_operand = 0;
  std::optional<std::uint8_t> send_control;
  // Sync value, or an Unknown's word.
  std::uint32_t raw = 0;
  std::optional<std::uint32_t> address;
  std::uint32_t word_index = 0;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  PlanOperation operation() const;
};

// Receives the decoded instructions of a walk, in program order.
class PlanInstructionVisitor {
public:
  virtual void visit(const PlanWord& instruction) = 0;

protected:
  ~PlanInstructionVisitor() = default;
};

// The decoding of `diagnose_plan_program` without the list: each instruction
// goes to `visitor` as it is decoded, and the result is the program's end
// cycle. Stops at the first error, which is the one the diagnosis reports.
ExchangeResult<std::uint32_t> walk_plan_program(std::span<const std::uint32_t> words,
                                                std::optional<std::uint32_t> base_address,
                                                PlanInstructionVisitor& visitor);

}  // namespace ipu_exchange::diagnostic

template <>
struct fmt::formatter<ipu_exchange::diagnostic::DecodedPlanInstruction>
    : ipu_exchange::DebugSpecFormatter {
  fmt::format_context::iterator format(const ipu_exchange::diagnostic::DecodedPlanInstruction& i,
                                       fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<ipu_exchange::diagnostic::PlanProgramDiagnostic>
    : ipu_exchange::DebugSpecFormatter {
  fmt::format_context::iterator format(const ipu_exchange::diagnostic::PlanProgramDiagnostic& d,
                                       fmt::format_context& ctx) const;
};
