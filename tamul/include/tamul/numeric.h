// Defined conversions and wrap-around arithmetic.
//
// Casting a float to an integer outside the integer's range is undefined in C++; each helper here is one
// conversion rule with a defined result for every input.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tamul {

// Truncates toward zero to a signed 64-bit integer; NaN, infinities and magnitudes of 2^63 or more give
// `fallback`.
template <class F>
inline int64_t truncate_to_int64(F value, int64_t fallback = 0) {
    static_assert(std::is_floating_point_v<F>);
    // 2^63 is exact in both float and double.
    constexpr F limit = static_cast<F>(9223372036854775808.0);
    if (!(value > -limit && value < limit)) return fallback;
    return static_cast<int64_t>(value);
}

// Truncates toward zero to an unsigned 64-bit integer; NaN, negative values below -0.99..., infinities
// and values of 2^64 or more give `fallback`.
template <class F>
inline uint64_t truncate_to_uint64(F value, uint64_t fallback = 0) {
    static_assert(std::is_floating_point_v<F>);
    constexpr F limit = static_cast<F>(18446744073709551616.0);
    if (!(value > static_cast<F>(-1) && value < limit)) return fallback;
    return static_cast<uint64_t>(value);
}

// The low bits of an integer's two's-complement pattern in an unsigned width (sign-extended first).
template <class U, class I>
constexpr U low_bits(I value) {
    static_assert(std::is_unsigned_v<U> && std::is_integral_v<I>);
    using Wide = std::conditional_t<std::is_signed_v<I>, int64_t, uint64_t>;
    return static_cast<U>(static_cast<uint64_t>(static_cast<Wide>(value)));
}

// A stored value as a count of the unsigned width U, for sums that wrap modulo 2^bits of U: integers
// by their two's-complement pattern, sign-extended or cut to U; floats truncated toward zero and then
// taken the same way (2.9 counts 2, -2.5 counts 2^bits - 2). NaN, infinities and magnitudes of 2^63 or
// more count 0.
template <class U, class T>
inline U count_as(T value) {
    static_assert(std::is_unsigned_v<U>);
    if constexpr (std::is_floating_point_v<T>)
        return low_bits<U>(truncate_to_int64(value, 0));
    else
        return low_bits<U>(value);
}

// Addition that wraps modulo 2^bits of T, defined for signed T as well.
template <class T>
constexpr T wrapping_add(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}

// Subtraction that wraps modulo 2^bits of T, defined for signed T as well.
template <class T>
constexpr T wrapping_sub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}

// a + b in T: wrapping for integers, the type's own precision for floats.
template <class T>
constexpr T add_in_type(T a, T b) {
    if constexpr (std::is_floating_point_v<T>)
        return a + b;
    else
        return wrapping_add(a, b);
}

}  // namespace tamul
