// PaCMAP's optimiser: the three-term pair forces, the phase weights and the Adam update of a 2-D
// layout, with LocalMAP's scaled neighbour term of phase 3.
//
// A pair (i, p) pulls (neighbour and mid-near pairs) or pushes (further pairs) with the coefficient
// kappa(d) of d = 1 + |y_i - y_p|^2, and contributes kappa * (y_i - y_p) to the gradient of i and its
// negation to that of p. The pair-matrix form walks each pair once and applies it to both cells; the
// pair-list form gathers, for one cell, over its segments of the symmetric pair lists, so any split of
// the cells among threads gives the same bits.
#pragma once
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "embed/pairs.h"

namespace tamul::embed {

// The weights of one iteration; further pairs always weigh 1.
struct PhaseWeights {
    float neighbor;
    float mid_near;
    bool phase_3;
};

// Phase 1 (itr < p1): neighbour weight 2, mid-near weight falling linearly from 1000 towards 3;
// phase 2 (itr < p1 + p2): 3 and 3; phase 3: 1 and 0. The bounds are 32-bit sums.
inline PhaseWeights phase_weights(uint32_t itr, uint32_t p1, uint32_t p2) {
    if (itr < p1) {
        const double tau = static_cast<double>(static_cast<float>(itr) * (1.0f / static_cast<float>(p1)));
        return {2.0f, static_cast<float>(1000.0 * (1.0 - tau) + 3.0 * tau), false};
    }
    if (itr < static_cast<uint32_t>(p1 + p2)) return {3.0f, 3.0f, false};
    return {1.0f, 0.0f, true};
}

enum class PairKind { neighbor, mid_near, further };

// y_i - y_p and d = 1 + its squared length (the squares float32, the sum in double, rounded).
struct PairOffset {
    float dx, dy, d;
};
inline PairOffset pair_offset(const float* y, uint64_t i, uint64_t p) {
    const float dx = y[2 * i] - y[2 * p];
    const float dy = y[2 * i + 1] - y[2 * p + 1];
    const float d = static_cast<float>((static_cast<double>(dx * dx) + 1.0) + static_cast<double>(dy * dy));
    return {dx, dy, d};
}

// The coefficient of a pair of kind K at distance term d, in double precision, rounded to float32.
template <PairKind K>
inline float pair_coefficient(float d, float weight) {
    const double dd = d;
    if constexpr (K == PairKind::neighbor) {
        const double s = dd + 10.0;
        return static_cast<float>(static_cast<double>(weight) * 20.0 / (s * s));
    } else if constexpr (K == PairKind::mid_near) {
        const double s = dd + 10000.0;
        return static_cast<float>(static_cast<double>(weight) * 20000.0 / (s * s));
    } else {
        const double s = dd + 1.0;
        return static_cast<float>(2.0 / (s * s));
    }
}

// LocalMAP's phase-3 factor h / sqrt(d): the processor's reciprocal square root estimate of d refined
// by one Newton-Raphson step, then (h x r) x kappa.
inline float scaled_coefficient(float kappa, float d, float h) {
    const float r0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(d)));
    const float dr = d * r0;
    const float refine = fused_multiply_add(dr, r0, -3.0f);
    const float r = (-0.5f * r0) * refine;
    return (h * r) * kappa;
}

// Adds (sign +1) or subtracts kappa * delta to the accumulator, fused where the level has FMA.
template <bool Add>
inline void accumulate(float& a, float kappa, float delta) {
    a = fused_multiply_add(Add ? kappa : -kappa, delta, a);
}

// The symmetric pair lists of the three kinds (see build_pair_list).
struct PairLists {
    const uint32_t* neighbor_indices;
    const uint32_t* neighbor_indptr;
    const uint32_t* mid_near_indices;
    const uint32_t* mid_near_indptr;
    const uint32_t* further_indices;
    const uint32_t* further_indptr;
};

// Reads:  the layout y (N x 2) and the three pair lists
// Writes: rows [begin, end) of gradients: the sum over cell i's neighbour and mid-near segments of
//         kappa * (y_i - y_p), minus the same over its further segment, in list order. With Scaled the
//         neighbour coefficients carry LocalMAP's factor h / sqrt(d).
// Cost:   one double-precision division per listed pair
template <bool Scaled>
inline void list_gradients(const float* y, const PairLists& lists, PhaseWeights w, float h, float* gradients,
                           uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        float ax = 0.0f, ay = 0.0f;
        for (uint32_t q = lists.neighbor_indptr[i]; q < lists.neighbor_indptr[i + 1]; ++q) {
            const PairOffset o = pair_offset(y, i, lists.neighbor_indices[q]);
            float kappa = pair_coefficient<PairKind::neighbor>(o.d, w.neighbor);
            if constexpr (Scaled) kappa = scaled_coefficient(kappa, o.d, h);
            accumulate<true>(ax, kappa, o.dx);
            accumulate<true>(ay, kappa, o.dy);
        }
        for (uint32_t q = lists.mid_near_indptr[i]; q < lists.mid_near_indptr[i + 1]; ++q) {
            const PairOffset o = pair_offset(y, i, lists.mid_near_indices[q]);
            const float kappa = pair_coefficient<PairKind::mid_near>(o.d, w.mid_near);
            accumulate<true>(ax, kappa, o.dx);
            accumulate<true>(ay, kappa, o.dy);
        }
        for (uint32_t q = lists.further_indptr[i]; q < lists.further_indptr[i + 1]; ++q) {
            const PairOffset o = pair_offset(y, i, lists.further_indices[q]);
            const float kappa = pair_coefficient<PairKind::further>(o.d, 1.0f);
            accumulate<false>(ax, kappa, o.dx);
            accumulate<false>(ay, kappa, o.dy);
        }
        gradients[2 * i] = ax;
        gradients[2 * i + 1] = ay;
    }
}

// The three pair matrices, N rows each.
struct PairMatrices {
    const uint32_t* neighbor;
    uint32_t n_nb;
    const uint32_t* mid_near;
    uint32_t n_mn;
    const uint32_t* further;
    uint32_t n_fp;
};

// Applies the pairs of one row of one kind: each rounded term g is added to the accumulator and taken
// from the partner's gradient (the reverse for further pairs).
template <PairKind K, bool Scaled>
inline void apply_row(const float* y, uint64_t i, const uint32_t* row, uint32_t n, float weight, float h,
                      float* gradients, float& ax, float& ay) {
    for (uint32_t j = 0; j < n; ++j) {
        const uint64_t p = row[j];
        const PairOffset o = pair_offset(y, i, p);
        float kappa = pair_coefficient<K>(o.d, weight);
        if constexpr (Scaled) kappa = scaled_coefficient(kappa, o.d, h);
        const float gx = kappa * o.dx, gy = kappa * o.dy;
        if constexpr (K == PairKind::further) {
            gradients[2 * p] += gx;
            gradients[2 * p + 1] += gy;
            ax -= gx;
            ay -= gy;
        } else {
            gradients[2 * p] -= gx;
            gradients[2 * p + 1] -= gy;
            ax += gx;
            ay += gy;
        }
    }
}

// Reads:  the layout y (N x 2) and the three pair matrices
// Writes: gradients (N x 2), cleared first: every pair's term applied to both of its cells
// Cost:   one double-precision division per pair, half of the list form's
template <bool Scaled>
inline void matrix_gradients(const float* y, const PairMatrices& m, PhaseWeights w, float h, float* gradients,
                             uint64_t N) {
    for (uint64_t e = 0; e < 2 * N; ++e) gradients[e] = 0.0f;
    for (uint64_t i = 0; i < N; ++i) {
        float ax = 0.0f, ay = 0.0f;
        apply_row<PairKind::neighbor, Scaled>(y, i, m.neighbor + i * m.n_nb, m.n_nb, w.neighbor, h, gradients, ax, ay);
        apply_row<PairKind::mid_near, false>(y, i, m.mid_near + i * m.n_mn, m.n_mn, w.mid_near, h, gradients, ax, ay);
        apply_row<PairKind::further, false>(y, i, m.further + i * m.n_fp, m.n_fp, 1.0f, h, gradients, ax, ay);
        gradients[2 * i] += ax;
        gradients[2 * i + 1] += ay;
    }
}

// ---- Adam -------------------------------------------------------------------------------------------

inline constexpr float beta1 = 0.9f;
inline constexpr float beta2 = 0.999f;

// The bias-corrected step size of iteration itr: sqrt(1 - beta2^s) x alpha / (1 - beta1^s), s = itr + 1,
// the powers taken as 2^(s log2 beta) in double precision.
inline float adam_step_size(uint32_t itr, float learning_rate) {
    const double s = static_cast<double>(itr) + 1.0;
    const double b1 = std::exp2(s * std::log2(static_cast<double>(beta1)));
    const double b2 = std::exp2(s * std::log2(static_cast<double>(beta2)));
    return static_cast<float>(std::sqrt(1.0 - b2) * static_cast<double>(learning_rate) / (1.0 - b1));
}

// Reads and writes: rows [begin, end) of the layout, momentum and velocity; reads gradients there.
// Each coordinate: m += (g - m)(1 - beta1), v += (g^2 - v)(1 - beta2) in double from float32 differences
// (fused where the level has FMA), then y -= lr_t m / (sqrt(v) + 1e-7) in double.
inline void adam_update(float* y, const float* gradients, float* momentum, float* velocity, float lr_t,
                        uint64_t begin, uint64_t end) {
    const double one_minus_b1 = 1.0 - static_cast<double>(beta1);
    const double one_minus_b2 = 1.0 - static_cast<double>(beta2);
    for (uint64_t e = 2 * begin; e < 2 * end; ++e) {
        const float g = gradients[e];
        const float m = momentum[e], v = velocity[e];
        const float gm = g - m;
        const float gv = fused_multiply_add(g, g, -v);
        const double m_new = fused_multiply_add(static_cast<double>(gm), one_minus_b1, static_cast<double>(m));
        const double v_new = fused_multiply_add(static_cast<double>(gv), one_minus_b2, static_cast<double>(v));
        const float mf = static_cast<float>(m_new), vf = static_cast<float>(v_new);
        momentum[e] = mf;
        velocity[e] = vf;
        const double step = static_cast<double>(lr_t * mf) / (static_cast<double>(std::sqrt(vf)) + 1e-7);
        y[e] = static_cast<float>(static_cast<double>(y[e]) - step);
    }
}

// Writes rows [begin, end) of the initial layout, 0.01 x the first two principal components (PCs is
// N x D, D >= 2), and zero moments.
inline void initial_layout(const float* PCs, uint64_t D, float* y, float* momentum, float* velocity, uint64_t begin,
                           uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        for (uint64_t k = 0; k < 2; ++k) {
            y[2 * i + k] = static_cast<float>(static_cast<double>(PCs[i * D + k]) * 0.01);
            momentum[2 * i + k] = 0.0f;
            velocity[2 * i + k] = 0.0f;
        }
    }
}

}  // namespace tamul::embed
