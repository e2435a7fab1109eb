// k-means kernels: squared norms and distances in one fixed order, the chunked nearest-centroid
// assignment with per-chunk sums, the chunk-ordered reduction, empty-cluster relocation, and the steps of
// the random and k-means|| initialisations. Every kernel works on a range of cells, chunks, clusters or
// candidates that the caller hands it, so the serial path and each block of a parallel section run the
// same code; results depend on the chunk size, never on how the ranges are split. bemtor's functions
// (draws, heaps, products) come through the caller's policy.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "bemtor_api.h"
#include "tamul/fused.h"
#include "tamul/policy.h"

namespace tamul::zentar {

inline constexpr float largest_float = std::numeric_limits<float>::max();
inline constexpr float lowest_float = std::numeric_limits<float>::lowest();

// The cells: num_cells row-major float32 rows of num_dimensions values, in chunks of chunk_size cells
// (the last chunk holds the rest).
struct Cells {
    const float* X;
    uint32_t num_cells, num_dimensions, chunk_size, num_chunks;

    const float* row(uint64_t i) const { return X + i * num_dimensions; }
    uint32_t chunk_start(uint32_t chunk) const { return chunk * chunk_size; }
    uint32_t chunk_cells(uint32_t chunk) const {
        return chunk + 1 == num_chunks ? num_cells - chunk * chunk_size : chunk_size;
    }
    // Rows of the largest chunk: all a per-chunk buffer ever needs, however large chunk_size is.
    uint32_t max_chunk_cells() const { return std::min(chunk_size, num_cells); }
};

inline uint32_t num_chunks_of(uint32_t num_cells, uint32_t chunk_size) {
    return static_cast<uint32_t>((static_cast<uint64_t>(num_cells) + chunk_size - 1) / chunk_size);
}

// ---- fixed-order arithmetic ------------------------------------------------------------------------

// Every multiply-add of zentar's own loops (norms, the distances of the relocation and of k-means||, the
// weighted draw) rounds once at every level, so that its results do not depend on the level.

// |v|^2: v0 v0, then one fused multiply-add per further coordinate, in increasing order.
inline float squared_norm(const float* v, uint32_t d) {
    float s = v[0] * v[0];
    for (uint32_t j = 1; j < d; ++j) s = std::fmaf(v[j], v[j], s);
    return s;
}

// |a - b|^2: (a0 - b0)^2, then one fused multiply-add per further coordinate.
inline float squared_distance(const float* a, const float* b, uint32_t d) {
    return tamul::squared_distance<MultiplyAdd::single_rounding>(a, b, d);
}

// start + v[0] + v[1] + ... in float32, one addition at a time.
inline float sum_in_order(float start, const float* v, uint64_t n) {
    float s = start;
    for (uint64_t i = 0; i < n; ++i) s += v[i];
    return s;
}

// Reads cells [begin, end) of X; writes their squared norms to norms. Cost: (end - begin) x D.
inline void squared_norms(const Cells& cells, uint64_t begin, uint64_t end, float* norms) {
    for (uint64_t i = begin; i < end; ++i) norms[i] = squared_norm(cells.row(i), cells.num_dimensions);
}

// ---- Lloyd iterations ------------------------------------------------------------------------------

// Clusters per distance tile: a tile of chunk_size x tile values stays within 1 MiB.
inline uint32_t cluster_tile_size(uint32_t chunk_size, uint32_t num_clusters) {
    const uint32_t tile = chunk_size > 262144 ? 1u : 1048576u / (4u * chunk_size);
    return std::min(tile, num_clusters);
}

struct Lloyd {
    Cells cells;
    uint32_t num_clusters;
    uint32_t cluster_tile_size;

    uint64_t centroid_values() const { return static_cast<uint64_t>(num_clusters) * cells.num_dimensions; }
    uint64_t tile_values() const { return static_cast<uint64_t>(cells.max_chunk_cells()) * cluster_tile_size; }
};

// Reads centroids [begin, end) (rows of num_dimensions values); writes their squared norms.
inline void centroid_norms(const float* centroids, uint32_t num_dimensions, uint64_t begin, uint64_t end,
                           float* norms) {
    for (uint64_t c = begin; c < end; ++c) norms[c] = squared_norm(centroids + c * num_dimensions, num_dimensions);
}

// Assigns the cells of one chunk to their nearest centroid and counts them per cluster.
// Reads the chunk's rows of X, the centroids and their squared norms. Writes, for each cell i of the
// chunk, min_distances[i] = min over c of |c|^2 - 2 x.c and cluster_labels[i] = the first c reaching it
// (a NaN distance never wins: a cell with no comparable distance stays in cluster 0, whatever the array
// held); adds one to counts[label] per cell; when chunk_sums is not null, overwrites it (num_clusters x
// num_dimensions) with the coordinate sums of each cluster's cells, in cell order.
// Uses `tile` (max_chunk_cells x cluster_tile_size values) as scratch.
// Cost: one chunk x clusters x dimensions product per call (partial_distances, tile by tile) and one pass
// over the chunk's rows for the sums.
template <BemtorPolicy P>
inline void assign_chunk(const P& policy, const Lloyd& g, uint32_t chunk, const float* centroids,
                         const float* norms, uint32_t* cluster_labels, float* min_distances, float* tile,
                         uint32_t* counts, float* chunk_sums) {
    const Cells& cells = g.cells;
    const uint32_t start = cells.chunk_start(chunk), n = cells.chunk_cells(chunk);
    const uint32_t num_dimensions = cells.num_dimensions, stride = g.cluster_tile_size;
    uint32_t* labels = cluster_labels + start;
    float* best_distances = min_distances + start;
    std::fill_n(best_distances, n, largest_float);
    std::fill_n(labels, n, 0u);
    for (uint64_t tile_start = 0; tile_start < g.num_clusters; tile_start += stride) {
        const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(stride, g.num_clusters - tile_start));
        policy.bemtor().partial_distances(cells.row(start), centroids + tile_start * num_dimensions,
                                          norms + tile_start, tile, n, size, stride, num_dimensions);
        for (uint32_t k = 0; k < n; ++k) {
            const float* distances = tile + static_cast<uint64_t>(k) * stride;
            float best = best_distances[k];
            uint32_t best_cluster = labels[k];
            for (uint32_t c = 0; c < size; ++c) {
                if (distances[c] < best) {
                    best = distances[c];
                    best_cluster = static_cast<uint32_t>(tile_start) + c;
                }
            }
            best_distances[k] = best;
            labels[k] = best_cluster;
        }
    }
    if (chunk_sums == nullptr) {
        for (uint32_t k = 0; k < n; ++k) ++counts[labels[k]];
        return;
    }
    std::fill_n(chunk_sums, g.centroid_values(), 0.0f);
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t c = labels[k];
        ++counts[c];
        float* sums = chunk_sums + static_cast<uint64_t>(c) * num_dimensions;
        const float* x = cells.row(start + k);
        for (uint32_t j = 0; j < num_dimensions; ++j) sums[j] += x[j];
    }
}

// Reads the chunk sums of clusters [begin, end) of every chunk; writes centroids_new[c] = 0 + chunk 0's
// sums + chunk 1's + ... in increasing chunk order. Cost: chunks x (end - begin) x dimensions.
inline void add_chunk_sums(const Lloyd& g, const float* chunk_sums, uint64_t begin, uint64_t end,
                           float* centroids_new) {
    const uint32_t d = g.cells.num_dimensions;
    for (uint64_t c = begin; c < end; ++c) {
        float* out = centroids_new + c * d;
        std::fill_n(out, d, 0.0f);
        for (uint32_t chunk = 0; chunk < g.cells.num_chunks; ++chunk) {
            const float* in = chunk_sums + chunk * g.centroid_values() + c * d;
            for (uint32_t j = 0; j < d; ++j) out[j] += in[j];
        }
    }
}

// counts[c] = the sum over the blocks' counts, in block order, for clusters [begin, end).
inline void add_block_counts(const std::vector<std::vector<uint32_t>>& block_counts, uint64_t begin, uint64_t end,
                             uint32_t* counts) {
    for (uint64_t c = begin; c < end; ++c) {
        uint32_t total = 0;
        for (const auto& block : block_counts) total += block[c];
        counts[c] = total;
    }
}

// Divides the sums of every non-empty cluster in [begin, end) by its count (the reciprocal formed in
// double precision, rounded to float32). Empty clusters keep their row of sums.
inline void scale_clusters(float* centroids_new, const uint32_t* counts, uint32_t num_dimensions, uint64_t begin,
                           uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) {
        if (counts[c] == 0) continue;
        const float scale = static_cast<float>(1.0 / static_cast<double>(counts[c]));
        float* row = centroids_new + c * num_dimensions;
        for (uint32_t j = 0; j < num_dimensions; ++j) row[j] *= scale;
    }
}

// The clusters with no cell, in increasing order.
inline std::vector<uint32_t> empty_clusters(const uint32_t* counts, uint32_t num_clusters) {
    std::vector<uint32_t> empty;
    for (uint32_t c = 0; c < num_clusters; ++c)
        if (counts[c] == 0) empty.push_back(c);
    return empty;
}

// Finds the empty.size() cells farthest from the centroid they were assigned to (a min-heap of the
// largest distances, then sorted farthest first) and moves them: the r-th farthest cell leaves its
// cluster's sums and count and becomes the only member of the r-th empty cluster. Returns false, moving
// nothing, when even the farthest cell lies on its centroid. Labels stay as they are: the next
// assignment recomputes them. Cost: one pass over X and log(empty) heap steps per cell at most.
template <BemtorPolicy P>
inline bool relocate_farthest_cells(const P& policy, const Lloyd& g, const std::vector<uint32_t>& empty,
                                    const float* centroids, float* centroids_new, const uint32_t* cluster_labels,
                                    uint32_t* counts) {
    const Cells& cells = g.cells;
    const uint32_t d = cells.num_dimensions;
    const uint32_t num_empty = static_cast<uint32_t>(empty.size());
    std::vector<uint32_t> heap_indices(num_empty, 0);
    std::vector<float> heap_keys(num_empty, lowest_float);
    for (uint32_t i = 0; i < cells.num_cells; ++i) {
        const float distance =
            squared_distance(cells.row(i), centroids + static_cast<uint64_t>(cluster_labels[i]) * d, d);
        if (distance > heap_keys[0])
            policy.bemtor().min_heap_replace_top(heap_indices.data(), heap_keys.data(), i, distance, num_empty);
    }
    policy.bemtor().min_heap_sort(heap_indices.data(), heap_keys.data(), num_empty);
    if (heap_keys[0] == 0.0f) return false;
    for (uint32_t r = 0; r < num_empty; ++r) {
        const uint32_t cell = heap_indices[r], source = cluster_labels[cell], target = empty[r];
        const float* x = cells.row(cell);
        float* from = centroids_new + static_cast<uint64_t>(source) * d;
        float* to = centroids_new + static_cast<uint64_t>(target) * d;
        for (uint32_t j = 0; j < d; ++j) {
            from[j] -= x[j];
            to[j] = x[j];
        }
        --counts[source];
        ++counts[target];
    }
    return true;
}

// ---- random initialisation -------------------------------------------------------------------------

// Copies the rows of num_clusters distinct cells, drawn uniformly from one stream seeded by `seed`, into
// centroids. A bit per cell marks the cells taken; num_clusters <= num_cells (else no draw could end).
template <BemtorPolicy P>
inline void random_init(const P& policy, const Cells& cells, uint32_t num_clusters, uint64_t seed,
                        float* centroids) {
    uint64_t state = policy.bemtor().srand(seed);
    std::vector<uint64_t> taken((static_cast<uint64_t>(cells.num_cells) + 63) / 64, 0);
    const uint64_t row_bytes = static_cast<uint64_t>(cells.num_dimensions) * sizeof(float);
    for (uint32_t k = 0; k < num_clusters; ++k) {
        uint32_t c;
        do {
            c = policy.bemtor().randint(cells.num_cells, &state);
        } while ((taken[c / 64] >> (c % 64)) & 1u);
        taken[c / 64] |= uint64_t{1} << (c % 64);
        std::memcpy(centroids + static_cast<uint64_t>(k) * cells.num_dimensions, cells.row(c), row_bytes);
    }
}

// ---- k-means|| -------------------------------------------------------------------------------------

// Cells [begin, end): min_distances[i] = |x_i - x_first|^2 and squared_norms[i] = |x_i|^2.
inline void distances_to_first(const Cells& cells, uint32_t first, uint64_t begin, uint64_t end,
                               float* min_distances, float* squared_norms) {
    const float* f = cells.row(first);
    for (uint64_t i = begin; i < end; ++i) {
        min_distances[i] = squared_distance(cells.row(i), f, cells.num_dimensions);
        squared_norms[i] = squared_norm(cells.row(i), cells.num_dimensions);
    }
}

// The stream offset of cell i in round r: i in rounds 0 and 1, (uint32)(r x i) afterwards.
inline uint64_t sampling_offset(uint32_t round, uint32_t i) {
    return round == 0 ? i : static_cast<uint32_t>(round * i);
}

// Distance-squared sampling of cells [begin, end) in round `round`: a cell not taken yet is sampled when
// its uniform draw u <= min_distances[i] x ratio (a NaN product never samples). A sampled cell is
// appended to `sampled` in cell order, marked taken and its distance set to 0. Each cell draws from its
// own stream, so any split of the cells draws the same numbers.
template <BemtorPolicy P>
inline void sample_cells(const P& policy, uint64_t seed, uint32_t round, float ratio, uint64_t begin,
                         uint64_t end, float* min_distances, uint8_t* taken, std::vector<uint32_t>& sampled) {
    for (uint64_t i = begin; i < end; ++i) {
        if (taken[i]) continue;
        uint64_t state = policy.bemtor().srand(seed + sampling_offset(round, static_cast<uint32_t>(i)));
        const float u = policy.bemtor().random_uniform(&state);
        if (u <= min_distances[i] * ratio) {
            sampled.push_back(static_cast<uint32_t>(i));
            taken[i] = 1;
            min_distances[i] = 0.0f;
        }
    }
}

// The smallest non-zero uniform draw (one PCG32 output of 1, times 2^-32): a cell whose sampling bound
// min_distances[i] x ratio lies below it is taken only by a draw of exactly 0.
inline constexpr float smallest_nonzero_draw = 0x1p-32f;

// After a round that took nothing, with `ratio` that round's: the farthest cell not taken (the lowest
// on ties) when no later round could take any cell by a non-zero draw, else num_cells. Every later round
// then repeats this one: no cell but 0 has a bound within reach of a non-zero draw, and cell 0, whose
// draw is the same in every round, has just failed it. num_cells too when every cell left lies on a
// candidate (nothing to take).
inline uint32_t unreachable_farthest_cell(const uint8_t* taken, const float* min_distances, float ratio,
                                          uint32_t num_cells) {
    uint32_t farthest = num_cells;
    float largest = 0.0f;
    for (uint32_t i = 0; i < num_cells; ++i) {
        if (taken[i]) continue;
        if (i != 0 && min_distances[i] * ratio >= smallest_nonzero_draw) return num_cells;
        if (min_distances[i] > largest) {
            largest = min_distances[i];
            farthest = i;
        }
    }
    return farthest;
}

// The candidates a distance update measures against: rows `first` .. first + count - 1 of `candidates`,
// gathered into one contiguous matrix.
struct NewCandidates {
    const uint32_t* candidates;  // the whole list
    uint32_t first, count;
    const float* rows;  // count x num_dimensions
};

// Copies the rows of new candidates [begin, end) into rows.
inline void gather_candidate_rows(const Cells& cells, const uint32_t* candidates, uint32_t first, uint64_t begin,
                                  uint64_t end, float* rows) {
    const uint64_t d = cells.num_dimensions;
    for (uint64_t k = begin; k < end; ++k)
        std::memcpy(rows + k * d, cells.row(candidates[first + k]), d * sizeof(float));
}

// Distance update of one chunk against the new candidates: entry (j, k) = |c_k|^2 - 2 x_j.c_k by one
// product; a cell moves to a new candidate only when strictly nearer (the earlier wins ties, a NaN never
// wins). Writes min_distances[i] = squared_norms[i] + best for every cell, clamped at 0 (rounding can
// drive a cell on a candidate's position slightly below it), and nearest_candidate[i]. Returns the chunk's
// potential: the sum of its new distances in cell order. `buffer` holds max_chunk_cells x count values.
template <BemtorPolicy P>
inline float update_chunk(const P& policy, const Cells& cells, uint32_t chunk, const NewCandidates& fresh,
                          const float* squared_norms, float* min_distances, uint32_t* nearest_candidate,
                          float* buffer) {
    const uint32_t start = cells.chunk_start(chunk), n = cells.chunk_cells(chunk), m = fresh.count;
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t k = 0; k < m; ++k)
            buffer[static_cast<uint64_t>(j) * m + k] = squared_norms[fresh.candidates[fresh.first + k]];
    const int32_t d = static_cast<int32_t>(cells.num_dimensions);
    policy.bemtor().sgemm('T', 'N', static_cast<int32_t>(m), static_cast<int32_t>(n), d, -2.0f, fresh.rows, d,
                          cells.row(start), d, 1.0f, buffer, static_cast<int32_t>(m));
    float potential = 0.0f;
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t i = start + j;
        const float* entries = buffer + static_cast<uint64_t>(j) * m;
        float best = min_distances[i] - squared_norms[i];
        uint32_t position = nearest_candidate[i];
        for (uint32_t k = 0; k < m; ++k) {
            if (best > entries[k]) {
                best = entries[k];
                position = fresh.first + k;
            }
        }
        min_distances[i] = std::max(0.0f, squared_norms[i] + best);
        nearest_candidate[i] = position;
        potential += min_distances[i];
    }
    return potential;
}

// weights[nearest_candidate[i]] += 1 for cells [begin, end).
inline void count_nearest(const uint32_t* nearest_candidate, uint64_t begin, uint64_t end, uint32_t* weights) {
    for (uint64_t i = begin; i < end; ++i) ++weights[nearest_candidate[i]];
}

// Candidates [begin, end): d[c] = |x_candidate - centroid|^2 x weight[c], or, when `keep_smaller`, that
// value only where it is below d[c] (a NaN on either side takes the new value).
inline void weighted_distances(const Cells& cells, const uint32_t* candidates, const uint32_t* weights,
                               const float* centroid, bool keep_smaller, uint64_t begin, uint64_t end, float* d) {
    for (uint64_t c = begin; c < end; ++c) {
        const float e = squared_distance(cells.row(candidates[c]), centroid, cells.num_dimensions) *
                        static_cast<float>(weights[c]);
        if (!keep_smaller || !(e >= d[c])) d[c] = e;
    }
}

// Weighted k-means++ draw: u runs down by d[c] / total (one fused step each); the first candidate after
// whose step u is no longer >= 0 is chosen, the last one if none. A zero total stops at position 0.
inline uint32_t draw_weighted(float u, float total, const float* d, uint32_t num_candidates) {
    const float inverse = 1.0f / total;
    for (uint32_t c = 0; c + 1 < num_candidates; ++c) {
        u = std::fmaf(-inverse, d[c], u);
        if (!(u >= 0.0f)) return c;
    }
    return num_candidates - 1;
}

}  // namespace tamul::zentar
