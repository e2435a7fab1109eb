// Elimination of explicit zeros and element-type casts.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tamul::matrova {

// Zero for elimination: 0 for integers; for floats every value that is neither below nor above 0.0,
// so -0.0 and NaN as well. For floats that is "the magnitude is not above 0": one comparison (of
// the value with its sign bit cleared) in place of two.
template <class T>
inline bool eliminated(T value) {
    if constexpr (std::is_floating_point_v<T>)
        return !(std::fabs(value) > T(0));
    else
        return value == 0;
}

// Reads/writes: Ap[1 .. n_row], Aj, Ax in place: the kept entries of every row move forward in order
// and Ap[i + 1] becomes the number kept in rows 0 .. i. The old offset of a row's end is read before
// it is overwritten; the first row starts at 0 whatever Ap[0] holds. Cost: O(stored values).
template <class I, class T>
void eliminate_zeros(uint32_t n_row, I* Ap, I* Aj, T* Ax) {
    I w = 0, e = 0;
    for (uint32_t i = 0; i < n_row; ++i) {
        const I s = e;
        e = Ap[i + 1];
        for (I r = s; r < e; ++r) {
            if (!eliminated(Ax[r])) {
                Aj[w] = Aj[r];
                Ax[w] = Ax[r];
                w = static_cast<I>(w + 1);
            }
        }
        Ap[i + 1] = w;
    }
}

// One element converted by the cast rules. Integers to integers keep the low bits of the
// two's-complement value (sign- or zero-extended first when widening); integers and floats to floats
// round to nearest, ties to even; floats to integers truncate toward zero, and values the rule
// cannot hold go to fixed patterns (each comparison below is written so that NaN takes that branch):
//   int32 / int64:  outside the type, NaN -> the type's minimum
//   uint64:         [0, 2^64) as is, [-2^63, 0) modulo 2^64, else 2^63
//   uint32:         [0, 2^32) as is, [-2^31, 0) modulo 2^32, else 2^31
template <class Out, class In>
inline Out convert_value(In v) {
    if constexpr (std::is_integral_v<In> && std::is_integral_v<Out>) {
        using Wide = std::conditional_t<std::is_signed_v<In>, int64_t, uint64_t>;
        return static_cast<Out>(static_cast<uint64_t>(static_cast<Wide>(v)));
    } else if constexpr (std::is_floating_point_v<Out>) {
        return static_cast<Out>(v);
    } else {
        const double d = static_cast<double>(v);  // exact for float32
        if constexpr (std::is_same_v<Out, int32_t>) {
            return d > -2147483649.0 && d < 2147483648.0 ? static_cast<int32_t>(d)
                                                          : std::numeric_limits<int32_t>::min();
        } else if constexpr (std::is_same_v<Out, int64_t>) {
            return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<int64_t>(d)
                                                                             : std::numeric_limits<int64_t>::min();
        } else if constexpr (std::is_same_v<Out, uint64_t>) {
            if (d > -1.0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
            if (d >= -9223372036854775808.0 && d <= -1.0) return static_cast<uint64_t>(static_cast<int64_t>(d));
            return uint64_t{1} << 63;
        } else {
            static_assert(std::is_same_v<Out, uint32_t>);
            return d > -2147483649.0 && d < 4294967296.0 ? static_cast<uint32_t>(static_cast<int64_t>(d))
                                                         : uint32_t{1} << 31;
        }
    }
}

// Writes: output[i] = convert_value(input[i]) for i in [begin, end). Same-width integer pairs and same
// types are copies of the bytes.
template <class In, class Out>
void cast_range(const In* input, Out* output, uint64_t begin, uint64_t end) {
    constexpr bool same_bits = std::is_same_v<In, Out> ||
                               (std::is_integral_v<In> && std::is_integral_v<Out> && sizeof(In) == sizeof(Out));
    if constexpr (same_bits) {
        if (end > begin) std::memcpy(output + begin, input + begin, (end - begin) * sizeof(In));
    } else {
        for (uint64_t i = begin; i < end; ++i) output[i] = convert_value<Out>(input[i]);
    }
}

}  // namespace tamul::matrova
