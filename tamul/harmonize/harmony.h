// Harmony in chunked, multi-threaded form: soft k-means with a diversity penalty alternating with a
// per-cluster ridge correction of the embedding. Every floating-point sum over cells is formed per chunk
// of chunk_size cells and the chunk partials are added in increasing chunk order, so that for a given
// chunk_size the results are the same bits for every thread count.
//
// The run holds no interpreter lock; the module's policy takes it for the progress lines, the signal
// checks and the errors (harmonize/policy.h).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "harmonize/formulas.h"
#include "harmonize/normalize_parallel.h"
#include "harmonize/policy.h"
#include "harmonize/problem.h"
#include "harmonize/state.h"
#include "tamul/parallel.h"

namespace tamul::harmonize {

template <HarmonyPolicy P>
class ChunkedHarmony {
public:
    // Allocates every scratch buffer (bad_alloc when one cannot be had). `p` must have passed
    // refusal(false) and derive().
    ChunkedHarmony(const Problem& p, uint32_t num_threads, P& policy)
        : p_(p), policy_(policy), num_threads_(num_threads),
          chunk_team_(std::min<uint32_t>(num_threads, p.num_chunks)),
          max_chunks_per_block_(static_cast<uint32_t>(p.chunks_of(p.block_rows()))),
          cluster_group_(cluster_group(p)) {
        const uint64_t B = p.B, K = p.K, D = p.D, B1 = B + 1, C = p.num_chunks;
        // Sizes no memory can hold fail before anything is allocated.
        require_allocatable({BatchState::largest(p), size_product({C, B, K}), size_product({C, K, D}),
                             size_product({C, cluster_group_, D, B1}), size_product({chunk_team_, p.chunk_rows(), D + K})});
        s_.allocate_for(p);
        allocate(R_sums_, size_product({C, K}));
        allocate(delta_O_, size_product({C, B, K}));
        allocate(delta_E_, size_product({max_chunks_per_block_, B, K}));
        allocate(ratio_, size_product({max_chunks_per_block_, B, K}));
        allocate(Y_chunk_, size_product({C, K, D}));
        allocate(Z_chunk_, size_product({chunk_team_, p.chunk_rows(), D}));
        allocate(distances_, size_product({chunk_team_, p.chunk_rows(), K}));
        allocate(kmeans_partials_, C);
        allocate(entropy_partials_, C);
        allocate(R_scaled_PCs_chunk_, size_product({C, cluster_group_, D, B1}));
        allocate(R_scaled_PCs_group_, size_product({cluster_group_, D, B1}));
        allocate(excluded_group_, size_product({cluster_group_, B}));
    }

    // As many clusters as keep the per-chunk weighted sums within the size of R (at least one).
    static uint64_t cluster_group(const Problem& p) {
        const uint64_t per_cluster = size_product({p.num_chunks, p.D, static_cast<uint64_t>(p.B) + 1});
        return std::clamp<uint64_t>(size_product({p.N, p.K}) / per_cluster, 1, p.K);
    }

    // The whole call; false with the Python error set. Call with the interpreter lock released.
    bool run() {
        bemtor::rng_state state = policy_.bemtor().srand(p_.seed);
        if (!s_.count_batches(policy_.bemtor(), p_, num_threads_)) return policy_.raise(Failure::no_memory);
        initial_assignment_pass();
        const Objective objective = current_objective();
        normalize_rows_inplace_parallel(policy_, p_.Y, p_.K, p_.D, num_threads_);
        random_cell_order(policy_.bemtor(), state, s_.cell_order.data(), p_.N);
        return run_rounds(
            policy_, p_, objective,
            [&](Objective& round_objective) { return clustering_phase(round_objective) && correction_phase(); },
            [&] { normalize_rows_inplace_parallel(policy_, p_.Z, p_.N, p_.D, num_threads_); });
    }

private:
    uint64_t K() const { return p_.K; }
    uint64_t D() const { return p_.D; }
    uint64_t BK() const { return static_cast<uint64_t>(p_.B) * p_.K; }

    // Runs chunk(c, slot) for every chunk c < num_chunks, in one section of
    // min(chunk_team, num_chunks) threads, each taking one contiguous range of chunks; `slot` is the
    // thread's number, which indexes its Z_chunk and distances slices. A failure recorded by one thread
    // makes the others skip their remaining chunks.
    template <class Chunk>
    bool over_chunks(uint64_t num_chunks, Chunk&& chunk) {
        const uint32_t team = static_cast<uint32_t>(std::min<uint64_t>(chunk_team_, num_chunks));
        FirstFailure failure;
        run_blocks(team, failure, [&](uint32_t slot) {
            SingleThreadBlas single_threaded_blas;
            const Share range = equal_share(num_chunks, team, slot);
            for (uint64_t c = range.begin; c < range.end && !failure.failed(); ++c)
                if (!chunk(c, slot)) failure.record(Failure::other);
        });
        return !failure.failed() || policy_.raise(failure.get());
    }

    // Runs items(begin, end) over equal contiguous shares of n items among min(num_threads, n) threads.
    template <class Items>
    void over_items(uint64_t n, Items&& items) {
        const uint32_t team = static_cast<uint32_t>(std::min<uint64_t>(num_threads_, n));
        FirstFailure failure;  // the item loops neither allocate nor throw
        run_blocks(team, failure, [&](uint32_t b) {
            const Share share = equal_share(n, team, b);
            items(share.begin, share.end);
        });
    }

    float* distances_of(uint32_t slot) { return distances_.data() + slot * p_.chunk_rows() * K(); }
    float* Z_chunk_of(uint32_t slot) { return Z_chunk_.data() + slot * p_.chunk_rows() * D(); }

    // Initial soft assignment from the caller's centroids, with per-chunk sums of R, of O's partials and
    // of the objective's two sums; then E and O as chunk-ordered totals.
    void initial_assignment_pass() {
        over_chunks(p_.num_chunks, [&](uint64_t c, uint32_t slot) {
            const uint64_t begin = p_.chunk_start(c), end = p_.chunk_end(c, p_.N);
            float* dots = distances_of(slot);
            dot_products(p_.Y, p_.Z + begin * D(), end - begin, p_.K, p_.D, 1.0f, dots);
            float* R_sums = R_sums_.data() + c * K();
            float* dO = delta_O_.data() + c * BK();
            std::fill_n(R_sums, K(), 0.0f);
            std::fill_n(dO, BK(), 0.0f);
            float km = 0.0f, ent = 0.0f;
            for (uint64_t i = begin; i < end; ++i)
                initial_assignment(dots + (i - begin) * K(), p_.R + i * K(), p_.K, p_.two_over_sigma, R_sums,
                                   dO + p_.batch_labels[i] * K(), km, ent);
            kmeans_partials_[c] = km;
            entropy_partials_[c] = ent;
            return true;
        });
        for (uint32_t b = 0; b < p_.B; ++b) {
            for (uint64_t k = 0; k < K(); ++k) {
                float total = 0.0f, observed = 0.0f;
                for (uint64_t c = 0; c < p_.num_chunks; ++c) {
                    total = total + R_sums_[c * K() + k];
                    observed = observed + delta_O_[c * BK() + b * K() + k];
                }
                s_.E[b * K() + k] = total * s_.Pr_b[b];
                s_.O[b * K() + k] = observed;
            }
        }
    }

    // The objective from the chunk partials (added in chunk order) and the current O and E.
    Objective current_objective() {
        float km = 0.0f, ent = 0.0f;
        for (uint64_t c = 0; c < p_.num_chunks; ++c) {
            km = km + kmeans_partials_[c];
            ent = ent + entropy_partials_[c];
        }
        return s_.objective(p_, km, ent);
    }

    // One round's clustering iterations; `objective` receives the objective last computed.
    bool clustering_phase(Objective& objective) {
        ClusteringWindow window;
        for (uint32_t iteration = 1; iteration != p_.max_clustering_iterations + 1; ++iteration) {
            update_centroids();
            for (uint64_t block = 0; block < p_.num_blocks; ++block)
                if (!update_block(block)) return false;
            const bool evaluate = p_.early_stopping || iteration == p_.max_clustering_iterations;
            if (evaluate) {
                objective_partials();
                objective = current_objective();
            }
            if (!policy_.check_signals()) return false;
            if (!p_.early_stopping) continue;
            if (!policy_.clustering_line(iteration, objective)) return false;
            if (window.stop(iteration, objective.objective, p_.clustering_tolerance)) break;
        }
        return true;
    }

    // Y = R^T Z from per-chunk products added in chunk order, each row scaled to unit length.
    void update_centroids() {
        const uint64_t KD = K() * D();
        over_chunks(p_.num_chunks, [&](uint64_t c, uint32_t) {
            const uint64_t begin = p_.chunk_start(c), n = p_.chunk_end(c, p_.N) - begin;
            sgemm('N', 'T', static_cast<int32_t>(p_.D), static_cast<int32_t>(p_.K), static_cast<int32_t>(n), 1.0f,
                  p_.Z + begin * D(), static_cast<int32_t>(p_.D), p_.R + begin * K(), static_cast<int32_t>(p_.K),
                  0.0f, Y_chunk_.data() + c * KD, static_cast<int32_t>(p_.D));
            return true;
        });
        over_items(K(), [&](uint64_t k_begin, uint64_t k_end) {
            for (uint64_t k = k_begin; k < k_end; ++k) {
                // Each element's chunk partials in chunk order, a row at a time.
                float* y = p_.Y + k * D();
                std::fill_n(y, D(), 0.0f);
                for (uint64_t c = 0; c < p_.num_chunks; ++c) {
                    const float* partial = Y_chunk_.data() + c * KD + k * D();
                    for (uint64_t d = 0; d < D(); ++d) y[d] = y[d] + partial[d];
                }
                scale_row(y, reciprocal_norm(sum_of_squares(y, D())), y, D());
            }
        });
    }

    // One block of the cell order: each chunk of the block removes its own cells from the block-start O
    // and E, computes its own penalty ratios and new assignments, and collects its changes of O and E;
    // after the section the changes are added in chunk order.
    bool update_block(uint64_t block) {
        const uint64_t start = p_.block_start(block), length = p_.block_end(block) - start;
        const uint64_t chunks = p_.chunks_of(length);
        const bool ok = over_chunks(chunks, [&](uint64_t c, uint32_t slot) {
            return update_chunk_of_block(start + p_.chunk_start(c), start + p_.chunk_end(c, length), c, slot);
        });
        if (!ok) return false;
        for (uint64_t c = 0; c < chunks; ++c) {
            const float* dE = delta_E_.data() + c * BK();
            const float* dO = delta_O_.data() + c * BK();
            for (uint64_t j = 0; j < BK(); ++j) {
                s_.E[j] = dE[j] + s_.E[j];
                s_.O[j] = dO[j] + s_.O[j];
            }
        }
        return true;
    }

    // Positions [begin, end) of cell_order as chunk c of its block; false for a complex penalty ratio.
    bool update_chunk_of_block(uint64_t begin, uint64_t end, uint64_t c, uint32_t slot) {
        const uint64_t n = end - begin;
        float* R_sums = R_sums_.data() + c * K();
        float* dO = delta_O_.data() + c * BK();
        float* dE = delta_E_.data() + c * BK();
        float* ratio = ratio_.data() + c * BK();
        float* Z_rows = Z_chunk_of(slot);
        float* dots = distances_of(slot);
        // Removal of the chunk's own cells.
        std::fill_n(R_sums, K(), 0.0f);
        std::fill_n(dO, BK(), 0.0f);
        for (uint64_t j = 0; j < n; ++j) {
            const uint32_t cell = s_.cell_order[begin + j];
            const float* r = p_.R + static_cast<uint64_t>(cell) * K();
            float* o = dO + p_.batch_labels[cell] * K();
            std::memcpy(Z_rows + j * D(), p_.Z + static_cast<uint64_t>(cell) * D(), D() * sizeof(float));
            for (uint64_t k = 0; k < K(); ++k) {
                R_sums[k] = R_sums[k] + r[k];
                o[k] = o[k] - r[k];
            }
        }
        // Penalty ratios from the block-start O and E less this chunk's cells.
        bool complex_result = false;
        for (uint32_t b = 0; b < p_.B; ++b) {
            const float minus_Pr = -s_.Pr_b[b];
            for (uint64_t k = 0; k < K(); ++k) {
                const uint64_t j = b * K() + k;
                const float change = minus_Pr * R_sums[k];
                const float E_without = change + s_.E[j];
                const float O_without = dO[j] + s_.O[j];
                ratio[j] = penalty_ratio(E_without, O_without, s_.theta_batch[b], p_.exp_neg_two_over_sigma,
                                         complex_result);
                dE[j] = change;
            }
        }
        if (complex_result) return false;
        // New assignments.
        dot_products(p_.Y, Z_rows, n, p_.K, p_.D, p_.two_over_sigma, dots);
        std::fill_n(R_sums, K(), 0.0f);
        for (uint64_t j = 0; j < n; ++j) {
            const uint32_t cell = s_.cell_order[begin + j];
            const uint64_t b = p_.batch_labels[cell];
            new_assignment(dots + j * K(), ratio + b * K(), p_.R + static_cast<uint64_t>(cell) * K(), p_.K, R_sums,
                           dO + b * K());
        }
        for (uint32_t b = 0; b < p_.B; ++b)
            for (uint64_t k = 0; k < K(); ++k) dE[b * K() + k] = std::fmaf(R_sums[k], s_.Pr_b[b], dE[b * K() + k]);
        return true;
    }

    // Per-chunk k-means error and entropy sums with the current Y and R.
    void objective_partials() {
        over_chunks(p_.num_chunks, [&](uint64_t c, uint32_t slot) {
            const uint64_t begin = p_.chunk_start(c), end = p_.chunk_end(c, p_.N);
            float* dots = distances_of(slot);
            dot_products(p_.Y, p_.Z + begin * D(), end - begin, p_.K, p_.D, 1.0f, dots);
            float km = 0.0f, ent = 0.0f;
            objective_sums(dots, p_.R, p_.K, begin, end, km, ent);
            kmeans_partials_[c] = km;
            entropy_partials_[c] = ent;
            return true;
        });
    }

    // Per cluster: the ridge inverse, the R-weighted sums of PCs (chunk partials added in chunk order)
    // and the coefficients; then every cell's corrected row.
    bool correction_phase() {
        const uint64_t B1 = static_cast<uint64_t>(p_.B) + 1, DB1 = D() * B1;
        set_identity(s_.inv_cov_2.data(), B1);
        // Clusters go in groups that share the sections: each cell's products are formed exactly as
        // cluster by cluster, so the group size changes only how many sections run.
        for (uint64_t k0 = 0; k0 < K(); k0 += cluster_group_) {
            const uint64_t group = std::min<uint64_t>(cluster_group_, K() - k0);
            for (uint64_t g = 0; g < group; ++g)
                for (uint32_t b = 0; b < p_.B; ++b)
                    excluded_group_[g * p_.B + b] = batch_excluded(s_.N_b[b], s_.O[b * K() + k0 + g]);
            over_chunks(p_.num_chunks, [&](uint64_t c, uint32_t) {
                float* partials = R_scaled_PCs_chunk_.data() + c * cluster_group_ * DB1;
                std::fill_n(partials, group * DB1, 0.0f);
                for (uint64_t i = p_.chunk_start(c), end = p_.chunk_end(c, p_.N); i < end; ++i) {
                    const float* r = p_.R + i * K() + k0;
                    const float* x = p_.PCs + i * D();
                    for (uint64_t g = 0; g < group; ++g) {
                        float* column = partials + g * DB1 + p_.batch_labels[i];
                        for (uint64_t d = 0; d < D(); ++d) column[d * B1] = std::fmaf(r[g], x[d], column[d * B1]);
                    }
                }
                return true;
            });
            over_items(group * D(), [&](uint64_t begin, uint64_t end) {
                for (uint64_t item = begin; item < end; ++item) {
                    // Each batch's chunk partials in chunk order, a row at a time.
                    const uint64_t g = item / D(), d = item % D();
                    float* row = R_scaled_PCs_group_.data() + g * DB1 + d * B1;
                    std::fill_n(row, p_.B, 0.0f);
                    for (uint64_t c = 0; c < p_.num_chunks; ++c) {
                        const float* partial = R_scaled_PCs_chunk_.data() + (c * cluster_group_ + g) * DB1 + d * B1;
                        for (uint32_t b = 0; b < p_.B; ++b) row[b] = row[b] + partial[b];
                    }
                    intercept_column(row, excluded_group_.data() + g * p_.B, p_.B);
                }
            });
            for (uint64_t g = 0; g < group; ++g) {
                const uint32_t k = static_cast<uint32_t>(k0 + g);
                s_.ridge_inverse_of(p_, k);
                s_.coefficients_of(p_, k, R_scaled_PCs_group_.data() + g * DB1);
            }
        }
        over_items(p_.N, [&](uint64_t begin, uint64_t end) {
            s_.correct_rows(p_, begin, end);
        });
        return true;
    }

    const Problem& p_;
    P& policy_;
    uint32_t num_threads_;
    uint32_t chunk_team_;
    uint32_t max_chunks_per_block_;
    uint64_t cluster_group_;  // clusters whose weighted sums are formed in one pair of sections

    BatchState s_;
    noinit_vector<float> R_sums_, delta_O_, delta_E_, ratio_;
    noinit_vector<float> Y_chunk_, Z_chunk_, distances_, kmeans_partials_, entropy_partials_;
    noinit_vector<float> R_scaled_PCs_chunk_, R_scaled_PCs_group_;
    noinit_vector<uint8_t> excluded_group_;
};

}  // namespace tamul::harmonize
