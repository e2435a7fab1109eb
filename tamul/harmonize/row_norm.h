// Scaling of float32 rows to unit Euclidean length, the one row arithmetic that the row-normalisation
// functions and both forms of Harmony use.
#pragma once
#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace tamul::harmonize {

// 1 / sqrt(s) from the processor's single-precision reciprocal-square-root estimate (relative error at
// most 1.5 x 2^-12) refined by one Newton-Raphson step: t = s y, u = t y - 3 (fused), r = (y -0.5) u.
// The estimate's last bits are the processor's. s = 0 gives y = +inf, t = NaN and so r = NaN.
inline float reciprocal_norm(float sum_of_squares) {
    const float y = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(sum_of_squares)));
    const float t = sum_of_squares * y;
    const float u = std::fmaf(t, y, -3.0f);
    return (y * -0.5f) * u;
}

// The sum of squares of x[0 .. n), one fused multiply-add per element in increasing order.
inline float sum_of_squares(const float* x, uint64_t n) {
    float s = 0.0f;
    for (uint64_t j = 0; j < n; ++j) s = std::fmaf(x[j], x[j], s);
    return s;
}

// out[j] = r x[j] for j < n: one product each (vectorised across the row).
inline void scale_row(const float* x, float r, float* out, uint64_t n) {
    for (uint64_t j = 0; j < n; ++j) out[j] = r * x[j];
}

// Reads rows [begin, end) of the row-major matrix x (num_columns values a row), writes them scaled to
// unit length into out (which may be x itself). A row of zeros becomes NaN; no columns, nothing.
// Cost: 2 x num_columns flops a row, one pass reading and one writing.
inline void normalize_rows_range(const float* x, float* out, uint64_t num_columns, uint64_t begin, uint64_t end) {
    if (num_columns == 0) return;
    for (uint64_t i = begin; i < end; ++i) {
        const float* row = x + i * num_columns;
        scale_row(row, reciprocal_norm(sum_of_squares(row, num_columns)), out + i * num_columns, num_columns);
    }
}

}  // namespace tamul::harmonize
