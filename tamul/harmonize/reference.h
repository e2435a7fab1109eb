// Harmony in its single-threaded reference form: the published block update (each block removed from
// the cluster statistics as a whole, one penalty ratio matrix per block, the new assignments added
// back in place), Y = R^T Z over all cells in one BLAS call, and every sum over cells in cell order.
// It shares every per-element formula, the objective, the tests, the cell order and the progress lines
// with the chunked form (formulas.h, problem.h, the module's policy).
//
// The run holds the interpreter lock except during the correction of each round, for which the policy
// releases it; the policy is the chunked form's (harmonize/policy.h), used with the lock held.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "harmonize/formulas.h"
#include "harmonize/policy.h"
#include "harmonize/problem.h"
#include "harmonize/state.h"
#include "harmonize/row_norm.h"
#include "tamul/parallel.h"

namespace tamul::harmonize {

template <HarmonyPolicy P>
class ReferenceHarmony {
public:
    // Allocates every working array (bad_alloc when one cannot be had). `p` must have passed
    // refusal(true) and derive().
    ReferenceHarmony(const Problem& p, P& policy)
        : p_(p), policy_(policy) {
        const uint64_t B = p.B, K = p.K, D = p.D;
        const uint64_t dot_rows = std::max(p.chunk_rows(), p.block_rows());
        // Sizes no memory can hold fail before anything is allocated.
        require_allocatable({BatchState::largest(p), size_product({dot_rows, K}), size_product({p.block_rows(), D})});
        s_.allocate_for(p);
        allocate(R_sums_, K);
        allocate(distances_, size_product({dot_rows, K}));
        allocate(Z_block_, size_product({p.block_rows(), D}));
        allocate(ratio_, size_product({B, K}));
    }

    // The whole call, with the interpreter lock held; false with the Python error set.
    bool run() {
        SingleThreadBlas single_threaded_blas;
        bemtor::rng_state state = policy_.bemtor().srand(p_.seed);
        if (!s_.count_batches(policy_.bemtor(), p_, 1)) return policy_.raise(Failure::no_memory);
        const Objective objective = initial_assignment_pass();
        normalize_rows_range(p_.Y, p_.Y, D(), 0, K());
        random_cell_order(policy_.bemtor(), state, s_.cell_order.data(), p_.N);
        return run_rounds(
            policy_, p_, objective,
            [&](Objective& round_objective) {
                if (!clustering_phase(round_objective)) return false;
                set_identity(s_.inv_cov_2.data(), static_cast<uint64_t>(p_.B) + 1);
                policy_.without_lock([&] { correction(); });
                return true;
            },
            [&] { normalize_rows_range(p_.Z, p_.Z, D(), 0, p_.N); });
    }

private:
    uint64_t K() const { return p_.K; }
    uint64_t D() const { return p_.D; }
    uint64_t BK() const { return static_cast<uint64_t>(p_.B) * p_.K; }

    // Initial soft assignment from the caller's centroids, chunk by chunk for the dot products, with
    // running sums over the cells in index order; returns the set-up objective.
    Objective initial_assignment_pass() {
        std::fill(R_sums_.begin(), R_sums_.end(), 0.0f);
        std::fill(s_.O.begin(), s_.O.end(), 0.0f);
        float km = 0.0f, ent = 0.0f;
        for (uint64_t c = 0; c < p_.num_chunks; ++c) {
            const uint64_t begin = p_.chunk_start(c), end = p_.chunk_end(c, p_.N);
            dot_products(p_.Y, p_.Z + begin * D(), end - begin, p_.K, p_.D, 1.0f, distances_.data());
            for (uint64_t i = begin; i < end; ++i)
                initial_assignment(distances_.data() + (i - begin) * K(), p_.R + i * K(), p_.K, p_.two_over_sigma,
                                   R_sums_.data(), s_.O.data() + p_.batch_labels[i] * K(), km, ent);
        }
        for (uint32_t b = 0; b < p_.B; ++b)
            for (uint64_t k = 0; k < K(); ++k) s_.E[b * K() + k] = s_.Pr_b[b] * R_sums_[k];
        return s_.objective(p_, km, ent);
    }

    // The objective with the current Y, R, O and E; the sums over cells run in cell order.
    Objective current_objective() {
        float km = 0.0f, ent = 0.0f;
        for (uint64_t c = 0; c < p_.num_chunks; ++c) {
            const uint64_t begin = p_.chunk_start(c), end = p_.chunk_end(c, p_.N);
            dot_products(p_.Y, p_.Z + begin * D(), end - begin, p_.K, p_.D, 1.0f, distances_.data());
            objective_sums(distances_.data(), p_.R, p_.K, begin, end, km, ent);
        }
        return s_.objective(p_, km, ent);
    }

    bool clustering_phase(Objective& objective) {
        ClusteringWindow window;
        for (uint32_t iteration = 1; iteration != p_.max_clustering_iterations + 1; ++iteration) {
            sgemm('N', 'T', static_cast<int32_t>(p_.D), static_cast<int32_t>(p_.K), static_cast<int32_t>(p_.N), 1.0f,
                  p_.Z, static_cast<int32_t>(p_.D), p_.R, static_cast<int32_t>(p_.K), 0.0f, p_.Y,
                  static_cast<int32_t>(p_.D));
            normalize_rows_range(p_.Y, p_.Y, D(), 0, K());
            for (uint64_t block = 0; block < p_.num_blocks; ++block)
                if (!update_block(block)) return false;
            if (!policy_.check_signals()) return false;
            if (!p_.early_stopping && iteration != p_.max_clustering_iterations) continue;
            objective = current_objective();
            if (!p_.early_stopping) continue;
            if (!policy_.clustering_line(iteration, objective)) return false;
            if (window.stop(iteration, objective.objective, p_.clustering_tolerance)) break;
        }
        return true;
    }

    // The block is removed from O and E in place, one ratio matrix serves all its cells, and their new
    // assignments are added back in place.
    bool update_block(uint64_t block) {
        const uint64_t start = p_.block_start(block), length = p_.block_end(block) - start;
        const uint32_t* cells = s_.cell_order.data() + start;
        float* R_sums = R_sums_.data();
        std::fill(R_sums_.begin(), R_sums_.end(), 0.0f);
        for (uint64_t r = 0; r < length; ++r) {
            const float* assignment = p_.R + static_cast<uint64_t>(cells[r]) * K();
            float* o = s_.O.data() + p_.batch_labels[cells[r]] * K();
            for (uint64_t k = 0; k < K(); ++k) {
                o[k] = o[k] - assignment[k];
                R_sums[k] = R_sums[k] + assignment[k];
            }
            std::memcpy(Z_block_.data() + r * D(), p_.Z + static_cast<uint64_t>(cells[r]) * D(), D() * sizeof(float));
        }
        for (uint32_t b = 0; b < p_.B; ++b)
            for (uint64_t k = 0; k < K(); ++k) s_.E[b * K() + k] = std::fmaf(-s_.Pr_b[b], R_sums[k], s_.E[b * K() + k]);
        dot_products(p_.Y, Z_block_.data(), length, p_.K, p_.D, p_.two_over_sigma, distances_.data());
        bool complex_result = false;
        for (uint32_t b = 0; b < p_.B; ++b)
            for (uint64_t k = 0; k < K(); ++k) {
                const uint64_t j = b * K() + k;
                ratio_[j] = penalty_ratio(s_.E[j], s_.O[j], s_.theta_batch[b], p_.exp_neg_two_over_sigma, complex_result);
            }
        if (complex_result) return policy_.raise(Failure::other);
        std::fill(R_sums_.begin(), R_sums_.end(), 0.0f);
        for (uint64_t r = 0; r < length; ++r) {
            const uint64_t b = p_.batch_labels[cells[r]];
            new_assignment(distances_.data() + r * K(), ratio_.data() + b * K(),
                           p_.R + static_cast<uint64_t>(cells[r]) * K(), p_.K, R_sums, s_.O.data() + b * K());
        }
        for (uint32_t b = 0; b < p_.B; ++b)
            for (uint64_t k = 0; k < K(); ++k) s_.E[b * K() + k] = std::fmaf(s_.Pr_b[b], R_sums[k], s_.E[b * K() + k]);
        return true;
    }

    // Per cluster the ridge inverse, the R-weighted sums of PCs (one running fused sum per element over
    // the cells in index order) and the coefficients; then every cell's corrected row.
    void correction() {
        const uint64_t B1 = static_cast<uint64_t>(p_.B) + 1;
        for (uint32_t k = 0; k < p_.K; ++k) {
            s_.ridge_inverse_of(p_, k);
            std::fill(s_.R_scaled_PCs.begin(), s_.R_scaled_PCs.end(), 0.0f);
            for (uint64_t i = 0; i < p_.N; ++i) {
                const float r = p_.R[i * K() + k];
                const float* x = p_.PCs + i * D();
                float* column = s_.R_scaled_PCs.data() + p_.batch_labels[i];
                for (uint64_t j = 0; j < D(); ++j) column[j * B1] = std::fmaf(r, x[j], column[j * B1]);
            }
            for (uint64_t j = 0; j < D(); ++j) intercept_column(s_.R_scaled_PCs.data() + j * B1, s_.excluded.data(), p_.B);
            s_.coefficients_of(p_, k, s_.R_scaled_PCs.data());
        }
        s_.correct_rows(p_, 0, p_.N);
    }

    const Problem& p_;
    P& policy_;

    BatchState s_;
    noinit_vector<float> R_sums_, distances_, Z_block_, ratio_;
};

}  // namespace tamul::harmonize
