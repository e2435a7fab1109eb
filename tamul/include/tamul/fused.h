// Multiply-adds of the fixed-order loops. Two kinds, chosen by name at each use:
// - fused_multiply_add: one rounding at the levels with FMA instructions (v3, v4), the separately
//   rounded product and sum at v2, which has none. The only level-dependent arithmetic.
// - std::fmaf / std::fma directly: one rounding at every level (a library call at v2), where a result
//   must not depend on the level.
#pragma once
#include <cmath>
#include <cstdint>

namespace tamul {

inline float fused_multiply_add(float a, float b, float c) {
    if constexpr (TAMUL_LEVEL >= 3)
        return std::fmaf(a, b, c);
    else
        return a * b + c;
}

inline double fused_multiply_add(double a, double b, double c) {
    if constexpr (TAMUL_LEVEL >= 3)
        return std::fma(a, b, c);
    else
        return a * b + c;
}

// How the multiply-adds of squared_distance round.
enum class MultiplyAdd {
    single_rounding,   // std::fmaf at every level
    level_dependent,   // fused_multiply_add: separately rounded at v2
};

template <MultiplyAdd kind>
inline float multiply_add(float a, float b, float c) {
    if constexpr (kind == MultiplyAdd::single_rounding)
        return std::fmaf(a, b, c);
    else
        return fused_multiply_add(a, b, c);
}

// |a - b|^2 over d >= 1 values: each difference rounded first, the first square rounded on its own,
// every later one added by a multiply-add of the given kind.
template <MultiplyAdd kind>
inline float squared_distance(const float* a, const float* b, uint64_t d) {
    float t = a[0] - b[0];
    float s = t * t;
    for (uint64_t j = 1; j < d; ++j) {
        t = a[j] - b[j];
        s = multiply_add<kind>(t, t, s);
    }
    return s;
}

}  // namespace tamul
