// What both forms of Harmony share before their first round: the call's inputs and derived sizes, the
// checks that refuse a call before any work, scratch allocation, and the random cell order.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "bemtor_api.h"
#include "tamul/noinit.h"

namespace tamul::harmonize {

// The arrays and parameters of one call, and the sizes derived from them once.
struct Problem {
    const float* PCs;
    float* Z;
    float* Y;
    float* R;
    const uint32_t* batch_labels;
    uint64_t N;  // cells: rows of Z
    uint64_t D;  // dimensions: columns of Z
    uint64_t K;  // clusters: rows of Y
    uint32_t B;  // num_batches
    uint32_t max_iterations;
    uint32_t max_clustering_iterations;
    float block_proportion;
    float tolerance;
    bool early_stopping;
    float clustering_tolerance;
    float theta;
    float tau;
    float alpha;
    float sigma;
    uint32_t chunk_size;
    uint64_t seed;
    bool verbose;

    // Derived (set by derive()).
    uint32_t num_chunks = 0;
    uint32_t block_size = 0;
    uint64_t num_blocks = 0;
    float two_over_sigma = 0;
    float exp_neg_two_over_sigma = 0;

    // Rows that one chunk or one block can hold at most.
    uint64_t chunk_rows() const { return std::min<uint64_t>(chunk_size, N); }
    uint64_t block_rows() const { return std::min<uint64_t>(block_size, N); }

    // Chunk c of the cells (or of a block's positions): [start, end) within [0, n).
    uint64_t chunk_start(uint64_t c) const { return c * chunk_size; }
    uint64_t chunk_end(uint64_t c, uint64_t n) const { return std::min<uint64_t>(n, chunk_start(c) + chunk_size); }
    uint64_t chunks_of(uint64_t n) const { return (n + chunk_size - 1) / chunk_size; }

    uint64_t block_start(uint64_t block) const { return block * block_size; }
    uint64_t block_end(uint64_t block) const { return std::min<uint64_t>(N, block_start(block) + block_size); }

    // The reason a call is refused before any work (ValueError), or null. Every size is formed in 64
    // bits; what the BLAS routines' 32-bit dimensions cannot take is refused here.
    // `products_over_all_cells`: the form multiplies matrices of all N cells in one BLAS call.
    const char* refusal(bool products_over_all_cells) const {
        constexpr uint64_t blas_max = std::numeric_limits<int32_t>::max();
        if (N == 0 || D == 0) return "Z must have at least one row and one column";
        if (K == 0) return "Y must have at least one row";
        if (B == 0) return "num_batches must be at least 1";
        if (chunk_size == 0) return "chunk_size must be at least 1";
        if (N > std::numeric_limits<uint32_t>::max()) return "Z has more rows than 32-bit cell positions can index";
        // 4294967295 has no float32 form (it rounds to 2^32), so the bound is the exclusive 2^32: a
        // rounded product of exactly 2^32 would give a block of 0 cells, a divisor.
        const float rows = std::ceil(static_cast<float>(N) * block_proportion);
        if (!(rows >= 1.0f && rows < 4294967296.0f))
            return "block_proportion must give a block of at least 1 and below 2^32 cells";
        if (max_clustering_iterations == 0) return "max_clustering_iterations must be at least 1";
        if (max_iterations == std::numeric_limits<uint32_t>::max() ||
            max_clustering_iterations == std::numeric_limits<uint32_t>::max())
            return "max_iterations and max_clustering_iterations must be below 4294967295";
        if (D > blas_max || K > blas_max || static_cast<uint64_t>(B) + 1 > blas_max)
            return "num_PCs, the number of clusters and num_batches + 1 must be below 2^31 for BLAS";
        if (chunk_rows() > blas_max || (products_over_all_cells && N > blas_max))
            return "chunks of cells must hold fewer than 2^31 cells for BLAS";
        return nullptr;
    }

    // The derived sizes; call after refusal() returned null.
    void derive() {
        num_chunks = static_cast<uint32_t>((N + chunk_size - 1) / chunk_size);
        block_size = static_cast<uint32_t>(std::ceil(static_cast<float>(N) * block_proportion));
        num_blocks = (N - 1 + block_size) / block_size;
        two_over_sigma = 2.0f / sigma;
        exp_neg_two_over_sigma = std::exp(-two_over_sigma);
    }
};

// a x b x ... in 64 bits, saturating at the largest value (which no allocation can satisfy).
inline uint64_t size_product(std::initializer_list<uint64_t> factors) {
    uint64_t p = 1;
    for (uint64_t f : factors)
        if (__builtin_mul_overflow(p, f, &p)) return std::numeric_limits<uint64_t>::max();
    return p;
}

// Throws bad_alloc when the float32 buffers of these element counts cannot all exist in one address
// space, before any of them is allocated.
inline void require_allocatable(std::initializer_list<uint64_t> element_counts) {
    uint64_t total = 0;
    for (uint64_t n : element_counts)
        if (n > (uint64_t{1} << 60) || __builtin_add_overflow(total, n, &total)) throw std::bad_alloc();
    if (total > (uint64_t{1} << 60)) throw std::bad_alloc();
}

// Sizes a scratch vector without zero-filling it; a size no allocation can satisfy is bad_alloc
// (MemoryError for the caller) rather than length_error.
template <class T>
void allocate(noinit_vector<T>& v, uint64_t n) {
    if (n > v.max_size()) throw std::bad_alloc();
    v.resize(n);
}

// The random order in which the block updates visit the cells: the inside-out shuffle of 0 .. N - 1,
// drawing randint(i + 1) for i = 0 .. N - 1 from `state`.
inline void random_cell_order(const bemtor::Table& table, bemtor::rng_state& state, uint32_t* order, uint64_t N) {
    for (uint32_t i = 0; i < N; ++i) {
        const uint32_t j = table.randint(i + 1, &state);
        if (j != i) order[i] = order[j];
        order[j] = i;
    }
}

}  // namespace tamul::harmonize
