// Defined conversions and wrap-around arithmetic.
//
// Casting a float to an integer outside the integer's range is undefined in C++; each helper here is one
// conversion rule with a defined result for every input.
#pragma once
#include <bit>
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

// Truncates toward zero to an unsigned 32-bit integer; NaN, infinities and values outside (-1, 2^32)
// give `fallback`. Works on the bit pattern with integer operations only, so loops over it vectorise
// (a float-to-integer conversion the compiler must guard against traps would not).
template <class F>
inline uint32_t truncate_to_uint32(F value, uint32_t fallback = 0) {
    static_assert(std::is_floating_point_v<F> && (sizeof(F) == 4 || sizeof(F) == 8));
    if constexpr (sizeof(F) == 4) {
        const uint32_t bits = std::bit_cast<uint32_t>(value);
        // [1, 2^32) are the patterns [0x3f800000, 0x4f800000); (-1, 1) truncates to 0.
        const bool at_least_one = bits >= 0x3f800000u && bits < 0x4f800000u;
        const bool below_one = (bits & 0x7fffffffu) < 0x3f800000u;
        const uint32_t exponent = ((bits >> 23) - 127u) & 31u;                    // 0 .. 31 when at_least_one
        const uint32_t significand = ((bits & 0x7fffffu) | 0x800000u) << 8;        // value x 2^(31 - exponent)
        const uint32_t truncated = significand >> (31u - exponent);
        return at_least_one ? truncated : below_one ? 0u : fallback;
    } else {
        const uint64_t bits = std::bit_cast<uint64_t>(value);
        const bool at_least_one = bits >= 0x3ff0000000000000u && bits < 0x41f0000000000000u;
        const bool below_one = (bits & 0x7fffffffffffffffu) < 0x3ff0000000000000u;
        const uint64_t exponent = ((bits >> 52) - 1023u) & 31u;
        const uint64_t significand = (bits & 0xfffffffffffffu) | 0x10000000000000u;  // value x 2^(52 - exponent)
        const uint32_t truncated = static_cast<uint32_t>(significand >> (52u - exponent));
        return at_least_one ? truncated : below_one ? 0u : fallback;
    }
}

// A stored value as a count of the unsigned width U (uint32_t or uint64_t), for sums that wrap modulo
// 2^bits: integers by their two's-complement pattern, sign-extended or cut to U; floats truncated
// toward zero (2.9 counts 2, -0.5 counts 0), with NaN, infinities and values outside (-1, 2^bits)
// counting 0.
template <class U, class T>
inline U count_as(T value) {
    static_assert(std::is_same_v<U, uint32_t> || std::is_same_v<U, uint64_t>);
    if constexpr (!std::is_floating_point_v<T>)
        return low_bits<U>(value);
    else if constexpr (std::is_same_v<U, uint32_t>)
        return truncate_to_uint32(value, 0);
    else
        return truncate_to_uint64(value, 0);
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

// Float counts below 2^32 are their 32-bit counts, count_as<uint32_t>, which works with integer
// operations only and so vectorises: counts_fit_uint32 tells whether a run of values qualifies
// (integers always do), and narrow_count is then count_as<uint64_t> of each of them.
template <class T>
inline bool counts_fit_uint32(const T* data, uint64_t n) {
    if constexpr (std::is_floating_point_v<T>) {
        uint32_t large = 0;
        for (uint64_t j = 0; j < n; ++j) large |= static_cast<uint32_t>(data[j] >= T(4294967296.0));
        return large == 0;
    } else {
        return true;
    }
}
template <class T>
inline uint64_t narrow_count(T value) {
    if constexpr (std::is_floating_point_v<T>)
        return count_as<uint32_t>(value);
    else
        return count_as<uint64_t>(value);
}

}  // namespace tamul
