#pragma once
// Saturating arithmetic on unsigned integers: results clamp at 0 and at the
// type's largest value instead of wrapping. The scheduler uses it for cycle
// bounds and work estimates, where a clamped value is still a correct bound.
//
// The result has the wider unsigned operand's type, so 64-bit work minus a
// 32-bit amount stays 64-bit; a plain integer literal (the 1 of
// saturating_add(cycle, 1)) takes the other operand's type.
#include <concepts>
#include <limits>
#include <type_traits>

namespace ipu_exchange {

namespace detail {

template <std::integral A, std::integral B>
using saturating_type =
    std::conditional_t<std::is_signed_v<A>, B,
                       std::conditional_t<std::is_signed_v<B>, A, std::conditional_t<(sizeof(A) >= sizeof(B)), A, B>>>;

}  // namespace detail

template <std::integral A, std::integral B, class T = detail::saturating_type<A, B>>
  requires std::unsigned_integral<T>
[[nodiscard]] constexpr T saturating_add(A a, B b) {
  const T sum = static_cast<T>(static_cast<T>(a) + static_cast<T>(b));
  return sum < static_cast<T>(a) ? std::numeric_limits<T>::max() : sum;
}

template <std::integral A, std::integral B, class T = detail::saturating_type<A, B>>
  requires std::unsigned_integral<T>
[[nodiscard]] constexpr T saturating_sub(A a, B b) {
  return static_cast<T>(a) > static_cast<T>(b) ? static_cast<T>(static_cast<T>(a) - static_cast<T>(b)) : T{0};
}

template <std::integral A, std::integral B, class T = detail::saturating_type<A, B>>
  requires std::unsigned_integral<T>
[[nodiscard]] constexpr T saturating_mul(A a, B b) {
  const T x = static_cast<T>(a);
  const T y = static_cast<T>(b);
  return x != 0 && y > std::numeric_limits<T>::max() / x ? std::numeric_limits<T>::max() : static_cast<T>(x * y);
}

}  // namespace ipu_exchange
