// Per-gene statistics of raw counts for highly-variable-gene selection: per-gene totals kept as exact
// wrapping 64-bit integers, turned into float outputs by one fixed formula per gene. Integer totals do
// not depend on the order in which entries are added, so every split of the work among threads gives
// the same bits.
//
// A gene or cell number is the low 32 bits of an index entry; a count is the stored value converted by
// count_as<uint64_t> (integers by their bit pattern, floats truncated toward zero).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tamul/numeric.h"

namespace tamul::tarm {

// ---- mean and sample variance -------------------------------------------------------------------

// The float32 constants of a call over N cells: 1/N and 1/(N(N - 1)), each quotient formed in double
// and rounded to float32, N(N - 1) wrapping modulo 2^64. N of 0 or 1 gives infinities, so genes
// without spread get NaN variances there.
struct VarianceScale {
    double num_cells;
    float inv_num_cells;
    float inv_num_pairs_of_cells;
};

inline VarianceScale variance_scale(uint64_t num_cells) {
    const uint64_t num_pairs = num_cells * (num_cells - 1);
    return {static_cast<double>(num_cells), static_cast<float>(1.0 / static_cast<double>(num_cells)),
            static_cast<float>(1.0 / static_cast<double>(num_pairs))};
}

// mean = float32(S) * (1/N) in float32. var = (N Q - S^2) * (1/(N(N - 1))) in double, rounded to
// float32; N Q - S^2 is one fused multiply-add (a single rounding), with S^2 rounded to double first.
inline void mean_and_variance(uint64_t sum, uint64_t sum_of_squares, const VarianceScale& scale, float& mean,
                              float& var) {
    mean = static_cast<float>(sum) * scale.inv_num_cells;
    const double s = static_cast<double>(sum);
    const double spread = std::fma(scale.num_cells, static_cast<double>(sum_of_squares), -(s * s));
    var = static_cast<float>(spread * static_cast<double>(scale.inv_num_pairs_of_cells));
}

// Calls add(j, x) for j in [begin, end), x the count of data[j], in order. Float data go by blocks:
// a block whose values all lie below 2^32 takes the vectorisable 32-bit truncation.
template <class T, class Add>
inline void for_each_count(const T* data, uint64_t begin, uint64_t end, Add&& add) {
    constexpr uint64_t block = 1024;
    for (uint64_t first = begin; first < end; first += block) {
        const uint64_t last = std::min(end, first + block);
        if (counts_fit_uint32(data + first, last - first)) {
            for (uint64_t j = first; j < last; ++j) add(j, narrow_count(data[j]));
        } else {
            for (uint64_t j = first; j < last; ++j) add(j, count_as<uint64_t>(data[j]));
        }
    }
}

// Per-gene totals of one accumulation target: counts, squares and stored entries, all wrapping.
struct MomentSums {
    uint64_t* sum;
    uint64_t* sum_of_squares;
    uint32_t* entries;
};

// Reads data[j] and indices[j] for j in [begin, end) and adds, for gene g = indices[j], the count x to
// sum[g], x*x to sum_of_squares[g] and 1 to entries[g]. O(end - begin); the caller gives each thread
// its own target.
template <class T, class I>
inline void add_moment_entries(const T* data, const I* indices, uint64_t begin, uint64_t end, MomentSums s) {
    auto add = [&](uint64_t j, uint64_t x) {
        const uint32_t g = static_cast<uint32_t>(indices[j]);
        s.sum[g] += x;
        s.sum_of_squares[g] += x * x;
        s.entries[g] += 1;
    };
    for_each_count(data, begin, end, add);
}

// Row `cell` of a CSR matrix as positions [indptr[cell], indptr[cell + 1]); the row after a cell is
// formed in 32-bit arithmetic.
struct Positions {
    uint64_t begin, end;
};
template <class I>
inline Positions row_positions(const I* indptr, uint32_t cell) {
    const uint32_t next = cell + 1u;
    return {static_cast<uint64_t>(static_cast<int64_t>(indptr[cell])),
            static_cast<uint64_t>(static_cast<int64_t>(indptr[next]))};
}

// Adds every entry of the rows cells[p], p in [begin, end), as add_moment_entries does; a row listed
// twice is added twice. O(stored values of the listed rows).
template <class T, class I>
inline void add_moment_cells(const T* data, const I* indices, const I* indptr, const int64_t* cells, uint64_t begin,
                             uint64_t end, MomentSums s) {
    for (uint64_t p = begin; p < end; ++p) {
        const Positions row = row_positions(indptr, static_cast<uint32_t>(cells[p]));
        add_moment_entries(data, indices, row.begin, row.end, s);
    }
}

// CSC columns g in [first, last): sums the counts, squares and entries of the column's cells (with
// `Masked`, only cells whose mask byte is non-zero) and stores them at g, zeros for empty columns.
// O(stored values of the columns); columns are independent, so threads take disjoint column ranges.
template <bool Masked, class T, class I>
inline void column_moments(const T* data, const I* indices, const I* indptr, const uint8_t* mask, uint32_t first,
                           uint32_t last, MomentSums s) {
    for (uint32_t g = first; g < last; ++g) {
        uint64_t sum = 0, sum_of_squares = 0;
        uint32_t entries = 0;
        const uint64_t end = static_cast<uint64_t>(static_cast<int64_t>(indptr[g + 1]));
        for (uint64_t j = static_cast<uint64_t>(static_cast<int64_t>(indptr[g])); j < end; ++j) {
            if constexpr (Masked)
                if (mask[static_cast<uint32_t>(indices[j])] == 0) continue;
            const uint64_t x = count_as<uint64_t>(data[j]);
            sum += x;
            sum_of_squares += x * x;
            entries += 1;
        }
        s.sum[g] = sum;
        s.sum_of_squares[g] = sum_of_squares;
        s.entries[g] = entries;
    }
}

// ---- clipped sums -------------------------------------------------------------------------------

// Per-gene totals of the counts at or below the gene's ceiling, their squares, and the number of
// counts above it.
struct ClipSums {
    uint64_t* sum;
    uint64_t* sum_of_squares;
    uint64_t* out_of_range;
};

// A count is above the ceiling when float32(x) > ceiling (ordered: a NaN ceiling clips nothing). For
// float32 data the truncated value itself is compared, which is float32(x) for every count.
template <class T>
inline bool above_ceiling(T value, uint64_t count, float ceiling) {
    if constexpr (std::is_same_v<T, float>)
        return std::trunc(value) > ceiling;
    else
        return static_cast<float>(count) > ceiling;
}

// Reads data[j], indices[j] for j in [begin, end) and the ceiling clip_val[g] of each entry's gene;
// adds the entry to the totals of its gene (without branching on the test, which is unpredictable
// where counts meet the ceiling). O(end - begin).
template <class T, class I>
inline void add_clipped_entries(const T* data, const I* indices, const float* clip_val, uint64_t begin, uint64_t end,
                                ClipSums s) {
    auto add = [&](uint64_t j, uint64_t x) {
        const uint32_t g = static_cast<uint32_t>(indices[j]);
        const uint64_t above = above_ceiling(data[j], x, clip_val[g]) ? 1 : 0;
        const uint64_t kept = x & (above - 1);  // x in range, 0 above the ceiling
        s.out_of_range[g] += above;
        s.sum[g] += kept;
        s.sum_of_squares[g] += kept * kept;
    };
    for_each_count(data, begin, end, add);
}

// Rows [first, last) of a CSR matrix, row by row.
template <class T, class I>
inline void add_clipped_rows(const T* data, const I* indices, const I* indptr, const float* clip_val, uint64_t first,
                             uint64_t last, ClipSums s) {
    for (uint64_t r = first; r < last; ++r) {
        const Positions row = row_positions(indptr, static_cast<uint32_t>(r));
        add_clipped_entries(data, indices, clip_val, row.begin, row.end, s);
    }
}

// The rows cells[p], p in [begin, end); a row listed twice is added twice.
template <class T, class I>
inline void add_clipped_cells(const T* data, const I* indices, const I* indptr, const int64_t* cells,
                              const float* clip_val, uint64_t begin, uint64_t end, ClipSums s) {
    for (uint64_t p = begin; p < end; ++p) {
        const Positions row = row_positions(indptr, static_cast<uint32_t>(cells[p]));
        add_clipped_entries(data, indices, clip_val, row.begin, row.end, s);
    }
}

// CSC columns g in [first, last) against the ceiling clip_val[g], storing each column's totals at g
// (zeros for empty columns). With `Masked`, cells whose mask byte is 0 are left out.
template <bool Masked, class T, class I>
inline void column_clipped(const T* data, const I* indices, const I* indptr, const uint8_t* mask,
                           const float* clip_val, uint32_t first, uint32_t last, ClipSums s) {
    for (uint32_t g = first; g < last; ++g) {
        const float ceiling = clip_val[g];
        uint64_t sum = 0, sum_of_squares = 0, out_of_range = 0;
        const uint64_t end = static_cast<uint64_t>(static_cast<int64_t>(indptr[g + 1]));
        for (uint64_t j = static_cast<uint64_t>(static_cast<int64_t>(indptr[g])); j < end; ++j) {
            if constexpr (Masked)
                if (mask[static_cast<uint32_t>(indices[j])] == 0) continue;
            const uint64_t x = count_as<uint64_t>(data[j]);
            if (above_ceiling(data[j], x, ceiling)) {
                out_of_range += 1;
            } else {
                sum += x;
                sum_of_squares += x * x;
            }
        }
        s.sum[g] = sum;
        s.sum_of_squares[g] = sum_of_squares;
        s.out_of_range[g] = out_of_range;
    }
}

// The outputs of one gene: sum of min(x, ceiling) = fmaf(n, ceiling, S) and sum of min(x, ceiling)^2 =
// fmaf(float32(ceiling * n), ceiling, Q), each fused by design. When nothing is clipped (n = 0) they
// are the plain sums float32(S) and float32(Q): the same bits as the fused forms for a finite ceiling,
// and no 0 x infinity = NaN for an infinite or NaN one.
inline void clipped_outputs(uint64_t sum, uint64_t sum_of_squares, uint64_t out_of_range, float ceiling,
                            float& clipped_sum, float& clipped_sum_of_squares) {
    if (out_of_range == 0) {
        clipped_sum = static_cast<float>(sum);
        clipped_sum_of_squares = static_cast<float>(sum_of_squares);
        return;
    }
    const float n = static_cast<float>(out_of_range);
    clipped_sum = std::fmaf(n, ceiling, static_cast<float>(sum));
    const float ceiling_times_n = ceiling * n;
    clipped_sum_of_squares = std::fmaf(ceiling_times_n, ceiling, static_cast<float>(sum_of_squares));
}

}  // namespace tamul::tarm
