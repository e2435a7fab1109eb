// The formulas that both forms of Harmony share: batch weights, the per-cell soft assignments, the
// objective's terms, the penalty ratio, the window test, the closed-form ridge inverse and the per-cell
// correction. Each is written once here; the two forms differ only in how they order and split the
// sums over cells around these steps.
//
// Layouts (row-major, float32): O, E, diversity, ratio are B x K; R is N x K; the ridge matrices are
// (B + 1) x (B + 1) with the intercept last; W is K x (B + 1) x D.
#pragma once
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "bemtor/linalg.h"
#include "tamul/blas_threads.h"

namespace tamul::harmonize {

using bemtor::sgemm;
using bemtor::sgemv;

// Batch proportions and per-batch diversity weights. With tau > 0 a batch of n cells gets
// theta (1 - exp(-n / (K tau))^2), the square applied to the exponential and theta - theta e^2 fused in
// double; otherwise (tau <= 0 or NaN) every batch gets theta.
inline void batch_weights(const uint32_t* N_b, uint32_t B, uint64_t N, uint32_t K, float theta, float tau,
                          float* Pr_b, float* theta_batch) {
    const float inv_N = 1.0f / static_cast<float>(N);
    if (tau > 0.0f) {
        const float r = 1.0f / (static_cast<float>(K) * tau);
        for (uint32_t b = 0; b < B; ++b) {
            const float n = static_cast<float>(N_b[b]);
            Pr_b[b] = n * inv_N;
            const float e = std::exp(-n * r);
            const float e2 = e * e;
            theta_batch[b] = static_cast<float>(std::fma(-static_cast<double>(theta), static_cast<double>(e2),
                                                         static_cast<double>(theta)));
        }
    } else {
        for (uint32_t b = 0; b < B; ++b) {
            Pr_b[b] = inv_N * static_cast<float>(N_b[b]);
            theta_batch[b] = theta;
        }
    }
}

// r ln r of the entropy, added by one fused multiply-add; an assignment of exactly 0 adds nothing (the
// limit of r ln r), where 0 x ln 0 would make the objective NaN.
inline float add_entropy(float r, float sum) { return r == 0.0f ? sum : std::fmaf(std::log(r), r, sum); }

// (1 - d) r of the k-means error, fused in double and rounded to float32.
inline float add_kmeans_error(float dot, float r, float sum) {
    return static_cast<float>(std::fma(1.0 - static_cast<double>(dot), static_cast<double>(r), static_cast<double>(sum)));
}

// The k-means error and entropy sums of the cells [begin, end) of R, whose dot products with the
// centroids are the rows of `dots` (K a row, first row for `begin`).
inline void objective_sums(const float* dots, const float* R, uint32_t K, uint64_t begin, uint64_t end, float& km,
                           float& ent) {
    for (uint64_t i = begin; i < end; ++i) {
        const float* d = dots + (i - begin) * K;
        const float* r = R + i * K;
        for (uint32_t k = 0; k < K; ++k) {
            km = add_kmeans_error(d[k], r[k], km);
            ent = add_entropy(r[k], ent);
        }
    }
}

// dots (n x K) = alpha x rows (n x D) . Y^T (Y is K x D): one BLAS product.
inline void dot_products(const float* Y, const float* rows, uint64_t n, uint32_t K, uint32_t D, float alpha,
                         float* dots) {
    sgemm('T', 'N', static_cast<int32_t>(K), static_cast<int32_t>(n), static_cast<int32_t>(D), alpha, Y,
          static_cast<int32_t>(D), rows, static_cast<int32_t>(D), 0.0f, dots, static_cast<int32_t>(K));
}

// Initial soft assignment of one cell from its dot products d (K values) with the caller's centroids:
// v_k = exp(d_k (2 / sigma) - 2 / sigma) (argument fused in double, result rounded to float32), then
// R_k = v_k / sum v. Each R_k is added to R_sums[k] and O_row[k] and to the objective's two sums.
inline void initial_assignment(const float* d, float* R_row, uint32_t K, float two_over_sigma, float* R_sums,
                               float* O_row, float& km, float& ent) {
    const double s = two_over_sigma;
    float sum = 0.0f;
    for (uint32_t k = 0; k < K; ++k) {
        const float v = static_cast<float>(std::exp(std::fma(static_cast<double>(d[k]), s, -s)));
        R_row[k] = v;
        sum = sum + v;
    }
    const float inv = 1.0f / sum;
    for (uint32_t k = 0; k < K; ++k) {
        const float r = inv * R_row[k];
        R_row[k] = r;
        R_sums[k] += r;
        O_row[k] += r;
        km = add_kmeans_error(d[k], r, km);
        ent = add_entropy(r, ent);
    }
}

// New soft assignment of one cell in a block update from its scaled dot products d (K values) and its
// batch's penalty ratios: v_k = exp(d_k) ratio_k, R_k = v_k / sum v, each R_k added to R_sums[k] and
// O_row[k].
inline void new_assignment(const float* d, const float* ratio_row, float* R_row, uint32_t K, float* R_sums,
                           float* O_row) {
    float sum = 0.0f;
    for (uint32_t k = 0; k < K; ++k) {
        const float v = std::exp(d[k]) * ratio_row[k];
        R_row[k] = v;
        sum = v + sum;
    }
    const float inv = 1.0f / sum;
    for (uint32_t k = 0; k < K; ++k) {
        const float r = inv * R_row[k];
        R_row[k] = r;
        R_sums[k] = r + R_sums[k];
        O_row[k] = r + O_row[k];
    }
}

// The diversity penalty's ratio of one batch and cluster, q^theta x exp(-2 / sigma) with
// q = (E + 1) / (E + O + 1), in double (E + O rounded to float32 first). The power is exp(theta ln q); a
// negative q is taken as a complex power of a real base, and a result with a non-zero imaginary part
// sets `complex_result` (the caller refuses it).
inline float penalty_ratio(float E, float O, float theta, float exp_neg_two_over_sigma, bool& complex_result) {
    const double q = (static_cast<double>(E) + 1.0) / (static_cast<double>(E + O) + 1.0);
    const double t = theta;
    double power;
    if (q < 0.0) {
        const double modulus = std::exp(t * std::log(-q));
        const double angle = t * std::numbers::pi;
        if (modulus * std::sin(angle) != 0.0) complex_result = true;
        power = modulus * std::cos(angle);
    } else {
        power = std::exp(t * std::log(q));
    }
    return static_cast<float>(power * static_cast<double>(exp_neg_two_over_sigma));
}

// The objective and its three printed terms.
struct Objective {
    float objective = 0.0f;
    float kmeans_error = 0.0f;
    float entropy_term = 0.0f;
    float diversity_penalty = 0.0f;
};

// The objective from the k-means error and entropy sums over all cells and the current O and E:
// diversity[b, k] = ln((O + E + 1) / (E + 1)) O (log and quotient in double), weighted by theta_batch
// per cluster in one BLAS product, summed over the clusters and scaled by sigma.
inline Objective objective_of(float kmeans_sum, float entropy_sum, const float* O, const float* E,
                              const float* theta_batch, uint32_t B, uint32_t K, float sigma, float* diversity,
                              float* cluster_diversity_penalty) {
    Objective o;
    o.kmeans_error = kmeans_sum + kmeans_sum;
    o.entropy_term = sigma * entropy_sum;
    const uint64_t BK = static_cast<uint64_t>(B) * K;
    for (uint64_t j = 0; j < BK; ++j) {
        const double q = (static_cast<double>(O[j] + E[j]) + 1.0) / (static_cast<double>(E[j]) + 1.0);
        diversity[j] = static_cast<float>(std::log(q)) * O[j];
    }
    sgemv('N', static_cast<int32_t>(K), static_cast<int32_t>(B), 1.0f, diversity, static_cast<int32_t>(K),
          theta_batch, 1, 0.0f, cluster_diversity_penalty, 1);
    float penalty = 0.0f;
    for (uint32_t k = 0; k < K; ++k) penalty = penalty + cluster_diversity_penalty[k];
    o.diversity_penalty = sigma * penalty;
    o.objective = o.diversity_penalty + (o.kmeans_error + o.entropy_term);
    return o;
}

// The early-stopping window over the objectives of the last three clustering iterations of a round.
class ClusteringWindow {
public:
    // Records the objective of iteration `iteration` (from 1); returns true when the clustering stops:
    // from the fourth iteration on, when the three-iteration sum improved by less than
    // tolerance x |old sum| (or a NaN makes the comparison unordered).
    bool stop(uint32_t iteration, float objective, float tolerance) {
        if (iteration <= 3) {
            past_[iteration - 1] = objective;
            return false;
        }
        const float last_two = past_[1] + past_[2];
        const float old_sum = last_two + past_[0];
        const float new_sum = last_two + objective;
        if (!(old_sum - new_sum >= tolerance * std::fabs(old_sum))) return true;
        past_[0] = past_[1];
        past_[1] = past_[2];
        past_[2] = objective;
        return false;
    }

private:
    float past_[3] = {0.0f, 0.0f, 0.0f};
};

// A round has converged unless the objective fell by at least tolerance x |previous|; a NaN counts as
// converged.
inline bool round_converged(float prev_objective, float objective, float tolerance) {
    return !(prev_objective - objective >= tolerance * std::fabs(prev_objective));
}

// Batch b takes no part in cluster k's regression when it has no cells, or when its soft count there is
// below 1e-5 of its cells (a NaN count keeps it). A batch without cells has O = E = 0 everywhere and
// would make every cluster's inverse infinite; leaving it out gives the result of the run without
// that label.
inline bool batch_excluded(uint32_t cells_of_batch, float O) {
    return cells_of_batch == 0 || static_cast<double>(cells_of_batch) * 1e-5 > static_cast<double>(O);
}

// The inverse of cluster k's ridge matrix (batch block diagonal with O + alpha E, intercept row and
// column O, intercept entry the total of the kept O) in closed form: P is the identity with last row
// u_b = -O_b / (O_b + alpha E_b), Delta the diagonal of 1 / (O_b + alpha E_b) and 1 / c (c the Schur
// complement), and inv_cov = P^T Delta P by one BLAS product. Rows and columns of excluded batches are 0.
// inv_cov_2 (P) must hold the identity on entry; its last row is overwritten. O_col and E_col are
// column k of O and E (stride K). Cost O(B) plus one (B + 1)^3 product.
inline void ridge_inverse(const float* O, const float* E, const uint32_t* N_b, uint32_t B, uint32_t K, uint32_t k,
                          float alpha, float* inv_cov_2, float* inv_cov_1, float* inv_cov, uint8_t* excluded) {
    const uint64_t B1 = static_cast<uint64_t>(B) + 1;
    std::fill_n(inv_cov_1, B1 * B1, 0.0f);
    float* last_P = inv_cov_2 + B * B1;
    float* last_Delta_P = inv_cov_1 + B * B1;
    float c = 0.0f;
    for (uint32_t b = 0; b < B; ++b) {
        const float o = O[static_cast<uint64_t>(b) * K + k];
        const float e = E[static_cast<uint64_t>(b) * K + k];
        excluded[b] = batch_excluded(N_b[b], o);
        if (excluded[b]) {
            last_P[b] = 0.0f;
            continue;
        }
        const float f = 1.0f / std::fmaf(alpha, e, o);
        inv_cov_1[b * B1 + b] = f;
        const float u = f * -o;
        last_P[b] = u;
        c = static_cast<float>(std::fma(static_cast<double>(u) + 1.0, static_cast<double>(o), static_cast<double>(c)));
    }
    const float c_inv = 1.0f / c;
    last_Delta_P[B] = c_inv;
    for (uint32_t b = 0; b < B; ++b) last_Delta_P[b] = excluded[b] ? 0.0f : last_P[b] * c_inv;
    const int32_t n = static_cast<int32_t>(B1);
    sgemm('N', 'T', n, n, n, 1.0f, inv_cov_2, n, inv_cov_1, n, 0.0f, inv_cov, n);
}

// The n x n identity, where the ridge inverse's factor P starts every round.
inline void set_identity(float* m, uint64_t n) {
    std::fill_n(m, n * n, 0.0f);
    for (uint64_t j = 0; j < n; ++j) m[j * n + j] = 1.0f;
}

// Completes one row of R_scaled_PCs (column b the R-weighted sum of batch b, B + 1 columns): excluded
// batches become 0, and the intercept column B receives the total of the kept ones, b ascending.
inline void intercept_column(float* row, const uint8_t* excluded, uint32_t B) {
    float total = 0.0f;
    for (uint32_t b = 0; b < B; ++b) {
        if (excluded[b])
            row[b] = 0.0f;
        else
            total = total + row[b];
    }
    row[B] = total;
}

// W_k ((B + 1) x D) = inv_cov . R_scaled_PCs^T, one BLAS product; R_scaled_PCs is D x (B + 1).
inline void ridge_coefficients(const float* inv_cov, const float* R_scaled_PCs, uint32_t B, uint32_t D, float* W_k) {
    const int32_t n = static_cast<int32_t>(static_cast<uint64_t>(B) + 1);
    sgemm('T', 'N', static_cast<int32_t>(D), n, n, 1.0f, R_scaled_PCs, n, inv_cov, n, 0.0f, W_k,
          static_cast<int32_t>(D));
}

// Corrected row of cell i: Z_i = PCs_i - sum over k of R[i, k] W[k][b] (b the cell's batch), one fused
// multiply-add per cluster and element; the intercept row is never subtracted.
inline void correct_row(const float* PCs_row, const float* R_row, const float* W, uint32_t b, uint32_t B, uint32_t K,
                        uint32_t D, float* Z_row) {
    const uint64_t cluster_stride = (static_cast<uint64_t>(B) + 1) * D;
    for (uint32_t j = 0; j < D; ++j) Z_row[j] = PCs_row[j];
    for (uint32_t k = 0; k < K; ++k) {
        const float minus_r = -R_row[k];
        const float* w = W + k * cluster_stride + static_cast<uint64_t>(b) * D;
        for (uint32_t j = 0; j < D; ++j) Z_row[j] = std::fmaf(minus_r, w[j], Z_row[j]);
    }
}

}  // namespace tamul::harmonize
