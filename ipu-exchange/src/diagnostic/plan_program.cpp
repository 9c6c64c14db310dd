// Decoding of tile program words into timed operations, and their listing.
#include "diagnostic/plan_program.hpp"

#include "diagnostic/plan_walk.hpp"

namespace ipu_exchange::diagnostic {

// Turns the fixed-storage fields back into the variant, reading only the fields that belong to
// `kind`; a kind outside the enumerators is reported as Unknown with the raw word.
PlanOperation PlanWord::operation() const {
  switch (kind) {
    case Kind::Delay:
      return {op::Delay{}};
    case Kind::Control:
      // A Control always carries exactly one control, in slot 0.
      return {controls[0]};
    case Kind::Send:
      return {op::Send{encoding, items, raw_operand, send_control,
                       std::vector<IncomingControl>(controls.begin(), controls.begin() + control_count)}};
    case Kind::Sync:
      // decode stores only the low 8 bits for a Sync, so this narrowing loses nothing.
      return {op::Sync{static_cast<std::uint8_t>(raw)}};
    case Kind::Return:
      return {op::Return{}};
    case Kind::Unknown:
      break;
  }
  return {op::Unknown{raw}};
}

ExchangeResult<std::uint32_t> walk_plan_program(std::span<const std::uint32_t> words,
                                                std::optional<std::uint32_t> base_address,
                                                PlanInstructionVisitor& visitor) {
  // Adapts the virtual visitor to the template walk, which takes any callable.
  return plan_walk::walk(words, base_address, [&](const PlanWord& instruction) { visitor.visit(instruction); });
}

ExchangeResult<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                            std::optional<std::uint32_t> base_address) {
  // Collect holds a reference into result, so it must not outlive this call; each visit converts
  // the reused PlanWord into an owned instruction.
  struct Collect final : PlanInstructionVisitor {
    std::vector<DecodedPlanInstruction>& list;
    explicit Collect(std::vector<DecodedPlanInstruction>& l) : list(l) {}
    void visit(const PlanWord& i) override {
      list.push_back({i.operation(), i.address, i.word_index, i.start_cycle, i.end_cycle});
    }
  };
  PlanProgramDiagnostic result;
  Collect collect(result.instructions);
  auto cycles = walk_plan_program(words, base_address, collect);
  // On any decoding error the instructions collected so far are dropped and only the error is
  // returned.
  if (!cycles) return std::unexpected(cycles.error());
  result.cycles = *cycles;
  // Counts input words, not instructions: a PicPair send spans two words, so word_count can exceed
  // instructions.size().
  result.word_count = static_cast<std::uint32_t>(words.size());
  return result;
}

std::string PlanProgramDiagnostic::render() const {
  fmt::memory_buffer out;
  for (const DecodedPlanInstruction& i : instructions) {
    // With a base the position prints as zero-padded hex of at least five digits, for example base
    // 0x100 prints as 0x00100.
    if (i.address)
      fmt::format_to(std::back_inserter(out), "0x{:05x}", *i.address);
    else
      fmt::format_to(std::back_inserter(out), "word+{}", i.word_index);
    fmt::format_to(std::back_inserter(out), " cycles={}..{} {}\n", i.start_cycle, i.end_cycle, i.operation);
  }
  return fmt::to_string(out);
}

}  // namespace ipu_exchange::diagnostic

fmt::format_context::iterator fmt::formatter<ipu_exchange::diagnostic::DecodedPlanInstruction>::format(
    const ipu_exchange::diagnostic::DecodedPlanInstruction& i, fmt::format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(), "DecodedPlanInstruction {{ operation: {}, address: ", i.operation);
  out = i.address ? fmt::format_to(out, "Some({})", *i.address) : fmt::format_to(out, "None");
  return fmt::format_to(out, ", word_index: {}, start_cycle: {}, end_cycle: {} }}", i.word_index, i.start_cycle,
                        i.end_cycle);
}

// Nests the debug form of each instruction inside the list, separated by commas.
fmt::format_context::iterator fmt::formatter<ipu_exchange::diagnostic::PlanProgramDiagnostic>::format(
    const ipu_exchange::diagnostic::PlanProgramDiagnostic& d, fmt::format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(), "PlanProgramDiagnostic {{ instructions: [");
  for (std::size_t i = 0; i < d.instructions.size(); ++i)
    out = fmt::format_to(out, "{}{}", i == 0 ? "" : ", ", d.instructions[i]);
  return fmt::format_to(out, "], cycles: {}, word_count: {} }}", d.cycles, d.word_count);
}
