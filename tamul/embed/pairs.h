// PaCMAP's pair selection and its symmetric pair lists.
//
// Every cell gets three rows of partners: neighbour pairs (its k-nearest-neighbour table re-ranked by
// a locally scaled distance), mid-near pairs (the second closest of six random cells in PC space) and
// further pairs (random cells outside its neighbour pairs). Each cell draws from its own PCG32 stream,
// seeded from the call's seed plus the cell number, so the pairs do not depend on how the cells are
// split among threads. The kernels work on a range of cells; the callers split the cells. The draws and
// the heaps are bemtor's, reached through the caller's policy.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

#include "bemtor_api.h"
#include "tamul/fused.h"
#include "tamul/policy.h"

namespace tamul::embed {

using bemtor::rng_state;

inline constexpr float largest_float = std::numeric_limits<float>::max();

// True when `value` is one of row[0 .. n).
inline bool listed(const uint32_t* row, uint64_t n, uint32_t value) {
    for (uint64_t j = 0; j < n; ++j)
        if (row[j] == value) return true;
    return false;
}

// ---- neighbour pairs ------------------------------------------------------------------------------

// Reads:  distances (N x K squared distances), columns 3, 4 and 5 of rows [begin, end); K >= 6
// Writes: sigma[begin .. end): the mean distance to the fourth to sixth neighbours, at least 1e-10
// Cost:   three square roots per cell
inline void distance_scales(const float* distances, uint64_t K, float* sigma, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        const float* d = distances + i * K;
        const float s = (std::sqrt(d[3]) + std::sqrt(d[4])) + std::sqrt(d[5]);
        float scale = static_cast<float>(static_cast<double>(s) * (1.0 / 3.0));
        if (static_cast<double>(scale) < 1e-10) scale = static_cast<float>(1e-10);
        sigma[i] = scale;
    }
}

// What a row of the neighbour table held that makes it unusable.
struct TableFlags {
    bool too_large = false;      // an index >= N
    bool self_neighbor = false;  // the row lists its own cell
    uint64_t first_short = std::numeric_limits<uint64_t>::max();  // first row with < n_NB finite keys
};

// Reads:  neighbors and distances (N x K), sigma of every cell
// Writes: rows [begin, end) of neighbor_pairs (N x n_NB), in ascending order of distances[i, j] /
//         sigma[neighbors[i, j]]; `keys` is n_NB floats of scratch
// Returns false at the first bad entry (flag set in `flags`), leaving that row and later ones unwritten.
//         A row with fewer than n_NB finite keys is recorded in flags.first_short (its unfilled slots are
//         not valid cells) and the scan goes on.
// Cost:   K comparisons per row plus a heap update per admitted candidate; n_NB log n_NB for the sort
template <BemtorPolicy P>
inline bool select_neighbor_pairs(const P& policy, uint64_t N, const uint32_t* neighbors,
                                  const float* distances, uint64_t K, const float* sigma, uint32_t* neighbor_pairs,
                                  uint32_t n_NB, float* keys, uint64_t begin, uint64_t end, TableFlags& flags) {
    for (uint64_t i = begin; i < end; ++i) {
        const uint32_t* candidates = neighbors + i * K;
        const float* d = distances + i * K;
        uint32_t* row = neighbor_pairs + i * n_NB;
        for (uint32_t j = 0; j < n_NB; ++j) keys[j] = largest_float;
        float bound = largest_float;
        for (uint64_t j = 0; j < K; ++j) {
            const uint32_t c = candidates[j];
            if (c >= N) {
                flags.too_large = true;
                return false;
            }
            if (c == i) {
                flags.self_neighbor = true;
                return false;
            }
            const float key = d[j] / sigma[c];
            if (key < bound) {
                policy.bemtor().max_heap_replace_top(row, keys, c, key, n_NB);
                bound = keys[0];
            }
        }
        // Admitted keys are below the largest float: a root still at it is a slot nothing filled.
        if (bound == largest_float && i < flags.first_short) flags.first_short = i;
        policy.bemtor().max_heap_sort(row, keys, n_NB);
    }
    return true;
}

// Reads:  neighbors, rows [begin, end)
// Returns whether any index is >= N: the full-table scan that decides the message once a bad entry
//         was met, so that it does not depend on which entry a thread met first.
inline bool any_too_large(const uint32_t* neighbors, uint64_t N, uint64_t K, uint64_t begin, uint64_t end) {
    bool found = false;
    for (uint64_t p = begin * K; p < end * K; ++p) found |= neighbors[p] >= N;
    return found;
}

// ---- mid-near pairs -------------------------------------------------------------------------------

// Reads:  X (N x D), rows [begin, end) of mid_near_pairs as they are written
// Writes: rows [begin, end) of mid_near_pairs (N x M): for each pair, six distinct random cells other
//         than i and its earlier pairs are drawn from cell i's stream (seed + i) and the second closest
//         is kept. Requires N >= M + 6 when M > 0 (else the draws cannot end).
// Cost:   6 x M distances of D columns per cell, plus rejection scans of at most M + 5 entries per draw
template <BemtorPolicy P>
inline void sample_mid_near_rows(const P& policy, const float* X, uint32_t N, uint64_t D,
                                 uint32_t* mid_near_pairs, uint32_t M, uint64_t seed, uint64_t begin,
                                 uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        rng_state state = policy.bemtor().srand(seed + i);
        uint32_t* row = mid_near_pairs + i * M;
        for (uint32_t j = 0; j < M; ++j) {
            uint32_t sampled[6];
            for (uint32_t s = 0; s < 6; ++s) {
                uint32_t c;
                do {
                    c = policy.bemtor().randint(N, &state);
                } while (c == i || listed(sampled, s, c) || listed(row, j, c));
                sampled[s] = c;
            }
            // Both cells start as a drawn candidate, so that distances that are not finite still leave
            // a valid cell in the row.
            float closest = largest_float, second = largest_float;
            uint32_t closest_cell = sampled[0], second_cell = sampled[0];
            for (uint32_t s = 0; s < 6; ++s) {
                // Fused where the level has FMA instructions, separately rounded at v2.
                const float dist = squared_distance<MultiplyAdd::level_dependent>(
                    X + i * D, X + static_cast<uint64_t>(sampled[s]) * D, D);
                if (dist < closest) {
                    second = closest;
                    second_cell = closest_cell;
                    closest = dist;
                    closest_cell = sampled[s];
                } else if (dist < second) {
                    second = dist;
                    second_cell = sampled[s];
                }
            }
            row[j] = second_cell;
        }
    }
}

// ---- further pairs --------------------------------------------------------------------------------

// Reads:  neighbor_pairs (N x n_NB), rows [begin, end) of further_pairs as they are written
// Writes: rows [begin, end) of further_pairs (N x n_FP): distinct random cells other than i and its
//         neighbour pairs, from cell i's stream (seed + i). Requires N >= n_NB + n_FP + 1 when n_FP > 0.
// Cost:   one draw per pair plus rejections, each a scan of n_NB + j entries
template <BemtorPolicy P>
inline void sample_further_rows(const P& policy, uint32_t N, const uint32_t* neighbor_pairs, uint32_t n_NB,
                                uint32_t* further_pairs, uint32_t n_FP, uint64_t seed, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        rng_state state = policy.bemtor().srand(seed + i);
        const uint32_t* near = neighbor_pairs + i * n_NB;
        uint32_t* row = further_pairs + i * n_FP;
        for (uint32_t j = 0; j < n_FP; ++j) {
            uint32_t c;
            do {
                c = policy.bemtor().randint(N, &state);
            } while (c == i || listed(near, n_NB, c) || listed(row, j, c));
            row[j] = c;
        }
    }
}

// Reads:  embedding (N x 2, the current layout), neighbor_pairs, rows [begin, end) of further_pairs
// Writes: rows [begin, end) of further_pairs: each slot in turn takes the first of at most 100 draws
//         from cell i's stream (seed + i) that is not i, not a neighbour pair, not an earlier slot of the
//         row and lies within squared distance R of i in the layout; a slot with no such draw keeps
//         its partner. Never loops without end.
// Cost:   at most 100 draws per slot, each with scans of n_NB + j entries and one 2-D distance
template <BemtorPolicy P>
inline void resample_further_rows_nearby(const P& policy, const float* embedding, uint32_t N,
                                         const uint32_t* neighbor_pairs, uint32_t n_NB, uint32_t* further_pairs,
                                         uint32_t n_FP, uint64_t seed, float R, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        rng_state state = policy.bemtor().srand(seed + i);
        const uint32_t* near = neighbor_pairs + i * n_NB;
        uint32_t* row = further_pairs + i * n_FP;
        const float x = embedding[2 * i], y = embedding[2 * i + 1];
        for (uint32_t j = 0; j < n_FP; ++j) {
            for (int draw = 0; draw < 100; ++draw) {
                const uint32_t u = policy.bemtor().randint(N, &state);
                if (u == i || listed(near, n_NB, u) || listed(row, j, u)) continue;
                const float dx = x - embedding[2 * static_cast<uint64_t>(u)];
                const float dy = y - embedding[2 * static_cast<uint64_t>(u) + 1];
                const float dist = dx * dx + dy * dy;
                if (dist > R) continue;
                row[j] = u;
                break;
            }
        }
    }
}

// ---- symmetric pair lists -------------------------------------------------------------------------

// Reads:  pairs (N x K): row k lists K partners of cell k, each < N and != k
// Writes: indptr (N + 1) and indices (2 N K): the segment of cell i, indices[indptr[i] .. indptr[i + 1]),
//         lists the other cell of every pair that involves i, in scan order of the matrix (the owners
//         k < i of rows naming i, then i's own partners, then the owners k > i); 2 N K < 2^32.
//         `cursors` is N uint32 of scratch.
// Cost:   a counting pass and a scatter pass over the N K entries, sequential
inline void build_pair_list(const uint32_t* pairs, uint32_t N, uint32_t K, uint32_t* indices, uint32_t* indptr,
                            uint32_t* cursors) {
    indptr[0] = 0;
    for (uint64_t i = 1; i <= N; ++i) indptr[i] = K;
    const uint64_t entries = static_cast<uint64_t>(N) * K;
    for (uint64_t p = 0; p < entries; ++p) ++indptr[static_cast<uint64_t>(pairs[p]) + 1];
    for (uint64_t i = 2; i <= N; ++i) indptr[i] += indptr[i - 1];
    for (uint64_t i = 0; i < N; ++i) cursors[i] = indptr[i];
    for (uint64_t k = 0; k < N; ++k) {
        const uint32_t* row = pairs + k * K;
        for (uint32_t j = 0; j < K; ++j) {
            const uint32_t p = row[j];
            indices[cursors[k]++] = p;
            indices[cursors[p]++] = static_cast<uint32_t>(k);
        }
    }
}

}  // namespace tamul::embed
