// The command's error value: a message with an optional chain of causes,
// rendered on standard error as "Error: " + message and, for causes, a
// "Caused by:" section. Errors of the scheduling libraries become the
// message itself, with no cause.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "exchange/support/lowering_error.hpp"
#include "lib/support/exchange_error.hpp"

namespace corvane {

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
  // An error in how the command was called: the command exits with 2.
  static CommandError usage(std::string message) {
    CommandError e(std::move(message));
    e.usage_ = true;
    return e;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const std::vector<std::string>& notes() const { return notes_; }
  bool is_usage() const { return usage_; }

  // The whole text for standard error, ending with a newline; the notes come last.
  std::string render() const;

private:
  std::string message_;
  std::vector<std::string> causes_;
  std::vector<std::string> notes_;
  bool usage_ = false;
};

template <class T>
using CommandResult = std::expected<T, CommandError>;

// A system error number as text, e.g. "No such file or directory (os error 2)".
std::string system_message(int error);

}  // namespace corvane
