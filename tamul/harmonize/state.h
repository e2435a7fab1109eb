// The working arrays that both forms of Harmony size alike, and the steps that use only them: batch
// counts and weights, the objective from its two sums, the ridge inverse and the corrected rows.
#pragma once
#include <cstdint>

#include "harmonize/formulas.h"
#include "harmonize/policy.h"
#include "harmonize/problem.h"

namespace tamul::harmonize {

struct BatchState {
    noinit_vector<uint32_t> N_b, cell_order;
    noinit_vector<float> Pr_b, theta_batch, O, E, diversity, cluster_diversity_penalty;
    noinit_vector<float> inv_cov_2, inv_cov_1, inv_cov, R_scaled_PCs, W;
    noinit_vector<uint8_t> excluded;

    // The element counts of the largest of these arrays, for require_allocatable().
    static uint64_t largest(const Problem& p) {
        const uint64_t B1 = static_cast<uint64_t>(p.B) + 1;
        return std::max({size_product({B1, B1}), size_product({p.K, B1, p.D}), size_product({p.D, B1}),
                         size_product({p.B, p.K})});
    }

    void allocate_for(const Problem& p) {
        const uint64_t B = p.B, K = p.K, D = p.D, B1 = B + 1;
        allocate(N_b, B);
        allocate(cell_order, p.N);
        allocate(Pr_b, B);
        allocate(theta_batch, B);
        allocate(O, size_product({B, K}));
        allocate(E, size_product({B, K}));
        allocate(diversity, size_product({B, K}));
        allocate(cluster_diversity_penalty, K);
        allocate(inv_cov_2, size_product({B1, B1}));
        allocate(inv_cov_1, size_product({B1, B1}));
        allocate(inv_cov, size_product({B1, B1}));
        allocate(excluded, B);
        allocate(R_scaled_PCs, size_product({D, B1}));
        allocate(W, size_product({K, B1, D}));
    }

    // Cells per batch (bemtor's bin count with num_threads) and the batch proportions and weights.
    // False when the bin count failed: its counts are then undefined.
    bool count_batches(const bemtor::Table& table, const Problem& p, uint32_t num_threads) {
        if (!bemtor::bin_count_checked(table, p.batch_labels, p.N, N_b.data(), p.B, num_threads)) return false;
        batch_weights(N_b.data(), p.B, p.N, static_cast<uint32_t>(p.K), p.theta, p.tau, Pr_b.data(),
                      theta_batch.data());
        return true;
    }

    Objective objective(const Problem& p, float kmeans_sum, float entropy_sum) {
        return objective_of(kmeans_sum, entropy_sum, O.data(), E.data(), theta_batch.data(), p.B,
                            static_cast<uint32_t>(p.K), p.sigma, diversity.data(), cluster_diversity_penalty.data());
    }

    // Cluster k's ridge inverse into inv_cov and its excluded batches into `excluded`.
    void ridge_inverse_of(const Problem& p, uint32_t k) {
        ridge_inverse(O.data(), E.data(), N_b.data(), p.B, static_cast<uint32_t>(p.K), k, p.alpha, inv_cov_2.data(),
                      inv_cov_1.data(), inv_cov.data(), excluded.data());
    }

    // Cluster k's coefficients from its weighted sums (D x (B + 1)) and inv_cov.
    void coefficients_of(const Problem& p, uint32_t k, const float* weighted_sums) {
        const uint64_t B1 = static_cast<uint64_t>(p.B) + 1;
        ridge_coefficients(inv_cov.data(), weighted_sums, p.B, static_cast<uint32_t>(p.D), W.data() + k * B1 * p.D);
    }

    // The corrected rows [begin, end) of Z.
    void correct_rows(const Problem& p, uint64_t begin, uint64_t end) const {
        for (uint64_t i = begin; i < end; ++i)
            correct_row(p.PCs + i * p.D, p.R + i * p.K, W.data(), p.batch_labels[i], p.B, static_cast<uint32_t>(p.K),
                        static_cast<uint32_t>(p.D), p.Z + i * p.D);
    }
};

// From the set-up objective on: the initialisation line and signal check, then the rounds, each
// round(objective) (clustering and correction, false on failure) followed by its line and test; an
// unconverged round checks for signals and scales Z's rows by normalize_Z() before the next. Returns
// false with the Python error set.
template <HarmonyPolicy P, class Round, class NormalizeZ>
bool run_rounds(P& policy, const Problem& p, Objective objective, Round&& round, NormalizeZ&& normalize_Z) {
    float prev_objective = objective.objective;
    if (!policy.initial_line(prev_objective) || !policy.check_signals()) return false;
    for (uint32_t iteration = 1; iteration != p.max_iterations + 1; ++iteration) {
        if (!round(objective)) return false;
        if (!policy.round_line(iteration, p.max_iterations, objective)) return false;
        if (round_converged(prev_objective, objective.objective, p.tolerance)) return policy.converged_line(iteration);
        if (!policy.check_signals()) return false;
        normalize_Z();
        prev_objective = objective.objective;
    }
    return policy.failed_line(p.max_iterations);
}

}  // namespace tamul::harmonize
