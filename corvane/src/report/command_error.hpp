// The command's error value: a message with an optional chain of causes,
// rendered on standard error as "Error: " + message and, for causes, a
// "Caused by:" section. Errors of the scheduling libraries become the
// message itself, with no cause.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exchange/support/lowering_error.hpp"
#include "lib/support/exchange_error.hpp"

namespace corvane {

// Where an error lies in the snapshot, as far as it is known. The error
// text never says it: it is shown after the text as a "note: " line and
// given by field in the JSON error object.
struct ErrorLocation {
  std::optional<std::uint32_t> phase;
  std::optional<std::uint64_t> transfer;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;
  std::optional<std::uint16_t> tile;

  bool empty() const { return !phase && !transfer && !line && !tile; }
  // "phase 7, transfer 912 at line 4310 column 9, tile 12", leaving out what is unknown.
  std::string describe() const;
};

class CommandError {
public:
  explicit CommandError(std::string message) : message_(std::move(message)) {}
  CommandError(const ipu_codegen::exchange::ExchangeLoweringError& e) : message_(e.display()) {}
  CommandError(const ipu_exchange::ExchangeError& e) : message_(e.display()) {}

  // `message` caused by `cause`, the outermost cause first.
  static CommandError caused_by(std::string message, std::string cause) {
    CommandError e(std::move(message));
    e.causes_.push_back(std::move(cause));
    return e;
  }
  CommandError& with_cause(std::string cause) {
    causes_.push_back(std::move(cause));
    return *this;
  }
  // A line after the error text, starting "note: ", that says what led to
  // it; the error text itself stays as it is.
  CommandError& with_note(std::string note) {
    notes_.push_back(std::move(note));
    return *this;
  }
  // Where the error lies; shown before the other notes.
  CommandError& with_location(const ErrorLocation& location) {
    location_ = location;
    return *this;
  }
  // An error in how the command was called: the command exits with 2.
  static CommandError usage(std::string message) {
    CommandError e(std::move(message));
    e.usage_ = true;
    return e;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const std::vector<std::string>& notes() const { return notes_; }
  const ErrorLocation& location() const { return location_; }
  ErrorLocation& location() { return location_; }
  bool is_usage() const { return usage_; }

  // The whole text for standard error, ending with a newline; the notes come last.
  std::string render() const;

private:
  std::string message_;
  std::vector<std::string> causes_;
  std::vector<std::string> notes_;
  ErrorLocation location_;
  bool usage_ = false;
};

template <class T>
using CommandResult = std::expected<T, CommandError>;

// A system error number as text, e.g. "No such file or directory (os error 2)".
std::string system_message(int error);

}  // namespace corvane
