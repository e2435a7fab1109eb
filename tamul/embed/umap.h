// UMAP: the fuzzy membership weights of each cell's nearest neighbours, and the stochastic layout
// optimisation of a weighted graph in two dimensions.
#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "embed/pairs.h"

namespace tamul::embed {

// ---- edge weights -----------------------------------------------------------------------------------

// exp(-(d - rho) x inv) for a distance beyond rho, else 1.
inline float membership(float d, float rho, float inv) {
    const float beyond = d - rho;
    return beyond > 0.0f ? std::exp(-beyond * inv) : 1.0f;
}

// Reads:  distances (N x K, nearest first), rows [begin, end)
// Writes: data[i K + j] for those rows: exp(-(d_ij - rho_i) / sigma_i), rho_i the nearest distance and
//         sigma_i found by at most 64 bisection trials so that the row sums to target = log2 K (within
//         1e-5), floored at 0.001 x the row's mean distance
// Cost:   at most 64 x K float32 exponentials per row
inline void fuzzy_weight_rows(const float* distances, uint64_t K, float target, float* data, uint64_t begin,
                              uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        const float* d = distances + i * K;
        const float rho = d[0];
        float ith_sum = 0.0f;
        for (uint64_t j = 0; j < K; ++j) ith_sum += d[j];
        const float mean_ith = ith_sum / static_cast<float>(K);
        float lo = 0.0f, hi = largest_float, mid = 1.0f;
        for (int trial = 0; trial < 64; ++trial) {
            const float inv = 1.0f / mid;
            float psum = 0.0f;
            for (uint64_t j = 0; j < K; ++j) psum += membership(d[j], rho, inv);
            if (static_cast<double>(std::fabs(psum - target)) < 1e-5) break;
            if (psum > target) {
                hi = mid;
                mid = (lo + hi) * 0.5f;
            } else {
                lo = mid;
                mid = hi == largest_float ? mid + mid : (lo + hi) * 0.5f;
            }
        }
        float sigma = mid;
        const double floor = 0.001 * static_cast<double>(mean_ith);
        if (static_cast<double>(sigma) < floor) sigma = static_cast<float>(floor);
        const float inv = 1.0f / sigma;
        for (uint64_t j = 0; j < K; ++j) data[i * K + j] = membership(d[j], rho, inv);
    }
}

// ---- layout -----------------------------------------------------------------------------------------

// One vertex's position. Threads that share the layout read and write a row as one relaxed 64-bit
// access, so a row is never seen half-written (a concurrent update may be lost).
struct Point {
    float x, y;
};
using aliased_u64 = uint64_t __attribute__((may_alias));

template <bool Shared>
inline Point load_point(float* y, uint64_t v) {
    if constexpr (Shared)
        return std::bit_cast<Point>(__atomic_load_n(reinterpret_cast<aliased_u64*>(y + 2 * v), __ATOMIC_RELAXED));
    else
        return {y[2 * v], y[2 * v + 1]};
}

template <bool Shared>
inline void store_point(float* y, uint64_t v, Point p) {
    if constexpr (Shared) {
        __atomic_store_n(reinterpret_cast<aliased_u64*>(y + 2 * v), std::bit_cast<uint64_t>(p), __ATOMIC_RELAXED);
    } else {
        y[2 * v] = p.x;
        y[2 * v + 1] = p.y;
    }
}

inline float clamp4(float g) { return std::clamp(g, -4.0f, 4.0f); }

// The largest absolute coordinate of the layout (NaN is skipped; 0 when there is none).
inline float largest_coordinate(const float* y, uint64_t n_values) {
    float m = 0.0f;
    for (uint64_t e = 0; e < n_values; ++e) {
        const float a = std::fabs(y[e]);
        if (a > m) m = a;
    }
    return m;
}

// Reads and writes: the layout y (N x 2, N >= 1) and the per-vertex streams.
// Scales the layout by 10 / m (m = largest_coordinate, not 0), adds 0.0001 x a standard normal draw of
// the vertex's stream to each coordinate, then maps each column onto [0, 10] (a constant column to 0).
template <BemtorPolicy P>
inline void umap_initial_layout(const P& policy, float* y, uint64_t N, rng_state* states, float m) {
    const float s = 10.0f / m;
    for (uint64_t v = 0; v < N; ++v) {
        for (uint64_t c = 0; c < 2; ++c) {
            const float scaled = y[2 * v + c] * s;
            const double jitter = static_cast<double>(policy.bemtor().random_normal(&states[v]));
            y[2 * v + c] = static_cast<float>(std::fma(jitter, 0.0001, static_cast<double>(scaled)));
        }
    }
    for (uint64_t c = 0; c < 2; ++c) {
        float lo = y[c], hi = y[c];
        for (uint64_t v = 0; v < N; ++v) {
            const float value = y[2 * v + c];
            if (value < lo)
                lo = value;
            else if (value > hi)
                hi = value;
        }
        const float f = lo < hi ? 10.0f / (hi - lo) : 0.0f;
        for (uint64_t v = 0; v < N; ++v) y[2 * v + c] = (y[2 * v + c] - lo) * f;
    }
}

// The constants of one epoch.
struct Epoch {
    float a, b;
    float attraction;  // -2 a b alpha
    float repulsion;   // 2 gamma b alpha
    uint32_t negative_sample_rate;
    uint32_t num_vertices;
};

inline Epoch epoch_constants(float a, float b, float gamma, float alpha, uint32_t negative_sample_rate,
                             uint32_t num_vertices) {
    const double wa = a, wb = b, walpha = alpha, wgamma = gamma;
    return {a,
            b,
            static_cast<float>(((wa * -2.0) * wb) * walpha),
            static_cast<float>(((wgamma + wgamma) * wb) * walpha),
            negative_sample_rate,
            num_vertices};
}

// The learning rate of epoch e: alpha0 x (1 - e / epochs), as alpha0 - (e x inv) x alpha0.
inline float epoch_alpha(uint32_t epoch, float inv, float initial_alpha) {
    const float share = static_cast<float>(epoch) * inv;
    return fused_multiply_add(-share, initial_alpha, initial_alpha);
}

// Reads and writes: rows u and v of the layout and of the negative samples drawn from stream S.
// The edge is sampled when a uniform draw is at most its weight; it then pulls u and v together and
// pushes u away from negative_sample_rate random vertices (u itself skipped), every move of a
// coordinate clamped to [-4, 4].
// Cost:   one pow in double precision, plus one powf per negative sample
template <bool Shared, BemtorPolicy P>
inline void edge_step(const P& policy, float* y, uint32_t u, uint32_t v, float w, rng_state* S,
                      const Epoch& e) {
    if (w < policy.bemtor().random_uniform(S)) return;
    Point pu = load_point<Shared>(y, u), pv = load_point<Shared>(y, v);
    float dx = pu.x - pv.x, dy = pu.y - pv.y;
    float d2 = dx * dx + dy * dy;
    if (d2 > 0.0f) {
        const float p = static_cast<float>(std::pow(static_cast<double>(d2), static_cast<double>(e.b) - 1.0));
        const float pd = p * d2;
        const float den = fused_multiply_add(e.a, pd, 1.0f);
        const float g = (p * e.attraction) / den;
        const float sx = clamp4(g * dx), sy = clamp4(g * dy);
        pu.x += sx;
        pu.y += sy;
        pv.x -= sx;
        pv.y -= sy;
    }
    store_point<Shared>(y, v, pv);
    for (uint32_t s = 0; s < e.negative_sample_rate; ++s) {
        const uint32_t k = policy.bemtor().randint(e.num_vertices, S);
        if (k == u) continue;
        const Point pk = load_point<Shared>(y, k);
        dx = pu.x - pk.x;
        dy = pu.y - pk.y;
        d2 = dx * dx + dy * dy;
        if (d2 > 0.0f) {
            const float q = ::powf(d2, e.b);
            const double h = static_cast<double>(d2) + 0.001;
            const float den = static_cast<float>(std::fma(static_cast<double>(q) * static_cast<double>(e.a), h, h));
            const float g = e.repulsion / den;
            pu.x += clamp4(g * dx);
            pu.y += clamp4(g * dy);
        }
    }
    store_point<Shared>(y, u, pu);
}

}  // namespace tamul::embed
