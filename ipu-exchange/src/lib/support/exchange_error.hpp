// ExchangeError: the single error value of the exchange fabric model, the
// program builder, the encoder and the program checks. Rule violations share
// the Schedule variant, which carries the violated ScheduleRule; the rule's
// fixed text reaches the user and is part of the interface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/support/debug_format.hpp"
#include "lib/support/schedule_rule.hpp"

namespace ipu_exchange {

class ExchangeError {
public:
  // Declaration order is the tag value.
  enum class Kind : std::uint8_t {
    ValidationBudgetExceeded,
    Tile,
    DuplicateTile,
    Count,
    ReceiverSet,
    Schedule,
    PlanOffsetRange,
    Address,
    HostPacket,
  };

  // The most items one exchange carries, the bound a Count error names.
  // A snapshot's word counts share it: a Word32 payload is one item a word.
  static constexpr std::uint32_t kMaxCount = 4148;

  static ExchangeError validation_budget_exceeded() { return {Kind::ValidationBudgetExceeded}; }
  static ExchangeError tile(std::uint16_t logical) { return {Kind::Tile, logical}; }
  static ExchangeError duplicate_tile() { return {Kind::DuplicateTile}; }
  static ExchangeError count(std::uint32_t count) { return {Kind::Count, count}; }
  static ExchangeError receiver_set() { return {Kind::ReceiverSet}; }
  static ExchangeError schedule(ScheduleRule rule) { return {Kind::Schedule, 0, 0, rule}; }
  static ExchangeError plan_offset_range(std::uint32_t cycles, std::uint32_t maximum) {
    return {Kind::PlanOffsetRange, cycles, maximum};
  }
  static ExchangeError address(std::uint32_t address) { return {Kind::Address, address}; }
  static ExchangeError host_packet() { return {Kind::HostPacket}; }

  Kind kind() const { return kind_; }
  // Tile number, count, address or PlanOffsetRange cycles, by variant.
  std::uint32_t value() const { return value_; }
  std::uint32_t maximum() const { return maximum_; }
  // The Schedule rule's text; empty for the other variants.
  std::string_view message() const { return kind_ == Kind::Schedule ? schedule_rule_text(rule_) : std::string_view(); }

  bool is_schedule(ScheduleRule rule) const { return kind_ == Kind::Schedule && rule_ == rule; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const ExchangeError& a, const ExchangeError& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.maximum_ == b.maximum_ &&
           (a.kind_ != Kind::Schedule || a.rule_ == b.rule_);
  }

private:
  ExchangeError(Kind kind, std::uint32_t value = 0, std::uint32_t maximum = 0,
                ScheduleRule rule = {})
      : kind_(kind), value_(value), maximum_(maximum), rule_(rule) {}

  Kind kind_;
  std::uint32_t value_;
  std::uint32_t maximum_;
  ScheduleRule rule_;
};

template <class T>
using ExchangeResult = std::expected<T, ExchangeError>;

}  // namespace ipu_exchange

template <>
struct fmt::formatter<ipu_exchange::ExchangeError> : ipu_exchange::DisplayDebugFormatter {};
