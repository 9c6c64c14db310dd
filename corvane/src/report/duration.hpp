// Durations of the benchmark: whole seconds and nanoseconds read from a
// monotonic clock, and their printing as milliseconds with three decimals.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace corvane {

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  static Duration from_nanos(std::uint64_t nanos) {
    return {nanos / 1'000'000'000u, static_cast<std::uint32_t>(nanos % 1'000'000'000u)};
  }

  // (seconds + nanoseconds / 1e9) * 1000, in that order.
  double millis() const {
    return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1'000'000'000.0) * 1000.0;
  }

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// Measures from its creation on the monotonic clock.
class Stopwatch {
public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  Duration elapsed() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    return Duration::from_nanos(static_cast<std::uint64_t>(ns.count()));
  }

private:
  std::chrono::steady_clock::time_point start_;
};

// Exactly three digits after the point, correctly rounded, never an exponent.
std::string format_millis(double millis);

}  // namespace corvane
