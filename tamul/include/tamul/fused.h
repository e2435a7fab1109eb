// Multiply-adds that the design fuses: one rounding at the levels with FMA instructions (v3, v4),
// the separately rounded product and sum at v2, which has none. The only level-dependent arithmetic.
#pragma once
#include <cmath>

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

}  // namespace tamul
