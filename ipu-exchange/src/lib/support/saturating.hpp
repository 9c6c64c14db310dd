// Saturating arithmetic on unsigned integers: the result sticks at the type's
// maximum (or at zero, for subtraction) instead of wrapping.
#pragma once

#include <concepts>
#include <limits>
#include <type_traits>

namespace ipu_exchange {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  constexpr T max = std::numeric_limits<T>::max();
  return a > max - b ? max : static_cast<T>(a + b);
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) {
  return a > b ? static_cast<T>(a - b) : T{0};
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, std::type_identity_t<T> b) {
  constexpr T max = std::numeric_limits<T>::max();
  if (a != 0 && b > max / a) return max;
  return static_cast<T>(a * b);
}

}  // namespace ipu_exchange
