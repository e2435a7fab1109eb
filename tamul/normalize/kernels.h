// Library-size normalisation with log transform: each cell's stored counts are scaled by
// target / (the cell's total) and passed through log(1 + x).
//
// Arithmetic, fixed for every path and thread count: cell totals are wrapping uint64 sums of
// count_as<uint64_t>; the per-cell factor is one float32 division; the log step is a float32 product and
// log1pf (float64 data: a float64 product and log1p, rounded to float32). Sums whose result depends on
// order are formed on one thread in cell or storage order.
//
// A cell whose total is 0 is treated as a cell without stored values: its factor would be a division
// by zero, so its results are +0.0, it adds 0.0 to the second fitting and is not rescaled.
#pragma once
#include <math.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tamul/numeric.h"

namespace tamul::normalize {

// The targets: 0 the fixed total 10000, 2 the mean total followed by a second proportional fitting of
// the log values, every other number the mean total.
enum class Method { fixed_total, mean_total, mean_total_refit };
inline Method method_of(uint32_t method_number) {
    return method_number == 0 ? Method::fixed_total
                              : method_number == 2 ? Method::mean_total_refit : Method::mean_total;
}
inline constexpr float fixed_target = 10000.0f;

// ---- one stored value ---------------------------------------------------------------------------

template <class T>
inline float log_value(T value, float inverse_size_factor) {
    if constexpr (std::is_same_v<T, double>)
        return static_cast<float>(::log1p(static_cast<double>(inverse_size_factor) * value));
    else if constexpr (std::is_same_v<T, float>)
        return ::log1pf(value * inverse_size_factor);
    else
        return ::log1pf(static_cast<float>(value) * inverse_size_factor);
}

// Counts are mostly small whole numbers, and a value and a factor determine the result's bits, so a
// cell computes the result of each whole value 0 .. memo_size - 1 it holds once. memo_slot(value) is
// that whole value (0 for any other value) and memo_exact(value) tells whether the value is exactly
// one (false for fractions, -0.0, NaN, negative or large counts). For floats both read the bit
// pattern with integer operations only, so the scans over a cell vectorise (kept as two plain
// functions: the vectoriser gives up on the scans when they share a helper or a returned pair).
inline constexpr uint32_t memo_size = 32;
inline constexpr uint32_t memo_exponents = 5;  // whole values 1 .. 31 have binary exponents 0 .. 4

template <class T>
struct FloatLayout {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    static constexpr int mantissa_bits = std::numeric_limits<T>::digits - 1;
    static constexpr Bits bias = static_cast<Bits>(std::numeric_limits<T>::max_exponent - 1);
    static constexpr Bits mantissa_mask = (Bits(1) << mantissa_bits) - 1;
    // The exponent of a positive normal value, unbiased; negative values, zeros and exponents below 0
    // wrap to large numbers.
    static Bits exponent(Bits b) { return (b >> mantissa_bits) - bias; }
};

template <class T>
inline uint32_t memo_slot(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        using L = FloatLayout<T>;
        const typename L::Bits b = std::bit_cast<typename L::Bits>(value);
        const typename L::Bits e = L::exponent(b);
        const bool whole_range = e < memo_exponents;
        const int shift = L::mantissa_bits - static_cast<int>(whole_range ? e : 0);
        const typename L::Bits whole = ((b & L::mantissa_mask) | (L::mantissa_mask + 1)) >> shift;
        return whole_range ? static_cast<uint32_t>(whole) : 0u;
    } else {
        return static_cast<uint32_t>(value) & (memo_size - 1);
    }
}
template <class T>
inline bool memo_exact(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        using L = FloatLayout<T>;
        const typename L::Bits b = std::bit_cast<typename L::Bits>(value);
        const typename L::Bits e = L::exponent(b);
        const bool whole_range = e < memo_exponents;
        const int shift = L::mantissa_bits - static_cast<int>(whole_range ? e : 0);
        const typename L::Bits fraction = b & ((typename L::Bits(1) << shift) - 1);
        return (b == 0) | (whole_range & (fraction == 0));
    } else {
        return value >= T(0) && value < T(memo_size);
    }
}

// ---- CSR: one cell at a time ---------------------------------------------------------------------

template <class T>
inline uint64_t cell_total(const T* data, uint64_t begin, uint64_t end) {
    uint64_t total = 0;
    if (counts_fit_uint32(data + begin, end - begin)) {
        for (uint64_t j = begin; j < end; ++j) total += narrow_count(data[j]);
    } else {
        for (uint64_t j = begin; j < end; ++j) total += count_as<uint64_t>(data[j]);
    }
    return total;
}

// out[j] = log_value(data[j], inverse_size_factor) for j in [begin, end); returns the float32 sum of
// the results as stored, in order from 0.0 (when Sum). data may be out itself: each value is read
// before its result is written. A first pass finds the whole values the cell holds; when every value
// is one, each distinct result is computed once and the values become table look-ups.
template <bool Sum, class T>
inline float log_cell(const T* data, float* out, uint64_t begin, uint64_t end, float inverse_size_factor) {
    uint32_t present = 0, inexact = 0;
    for (uint64_t j = begin; j < end; ++j) {
        const uint32_t slot = memo_slot(data[j]);
        inexact |= static_cast<uint32_t>(!memo_exact(data[j]));
        present |= 1u << slot;
    }
    float memo[memo_size];
    float sum = 0.0f;
    if (inexact == 0) {
        for (uint32_t k = 0; k < memo_size; ++k)
            if ((present >> k) & 1u) memo[k] = log_value(static_cast<T>(k), inverse_size_factor);
        for (uint64_t j = begin; j < end; ++j) {
            const float result = memo[memo_slot(data[j])];
            out[j] = result;
            if constexpr (Sum) sum += result;
        }
        return sum;
    }
    uint32_t known = 0;
    for (uint64_t j = begin; j < end; ++j) {
        const T value = data[j];
        const uint32_t k = memo_slot(value);
        float result;
        if (memo_exact(value)) {
            if (!((known >> k) & 1u)) {
                memo[k] = log_value(value, inverse_size_factor);
                known |= 1u << k;
            }
            result = memo[k];
        } else {
            result = log_value(value, inverse_size_factor);
        }
        out[j] = result;
        if constexpr (Sum) sum += result;
    }
    return sum;
}

template <class I>
inline uint64_t offset(const I* indptr, uint64_t i) {
    return static_cast<uint64_t>(static_cast<int64_t>(indptr[i]));
}

// Totals over the counted cells of a range (all cells without a mask, else those with a non-zero byte).
struct CountedTotals {
    uint64_t total_sum = 0;
    uint64_t num_counted = 0;
};

// Cells [first, last): writes row_sums[i], the wrapping total of cell i, and returns the totals of the
// counted cells. Reads data once. O(stored values + cells).
template <class T, class I>
inline CountedTotals cell_totals(const T* data, const I* indptr, const uint8_t* mask, uint64_t first, uint64_t last,
                                 uint64_t* row_sums) {
    CountedTotals counted;
    for (uint64_t i = first; i < last; ++i) {
        const uint64_t total = cell_total(data, offset(indptr, i), offset(indptr, i + 1));
        row_sums[i] = total;
        if (mask == nullptr || mask[i] != 0) {
            counted.total_sum += total;
            counted.num_counted += 1;
        }
    }
    return counted;
}

// Cells [first, last): the log values of every cell with stored values, with inverse_size_factor =
// target / float32(row_sums[i]). With WriteTotals the cell totals are formed here first (one pass over
// the data when the target is fixed); with Sum, new_row_sums[i] receives the cell's sum of results
// (0.0 for cells without stored values). O(stored values), cells independent.
template <bool WriteTotals, bool Sum, class T, class I>
inline void log_cells(const T* data, const I* indptr, uint64_t first, uint64_t last, uint64_t* row_sums, float target,
                      float* out, float* new_row_sums) {
    for (uint64_t i = first; i < last; ++i) {
        const uint64_t begin = offset(indptr, i), end = offset(indptr, i + 1);
        if constexpr (WriteTotals) row_sums[i] = cell_total(data, begin, end);
        float sum = 0.0f;
        if (begin < end) {
            const uint64_t total = row_sums[i];
            if (total == 0) {
                for (uint64_t j = begin; j < end; ++j) out[j] = 0.0f;
            } else {
                sum = log_cell<Sum>(data, out, begin, end, target / static_cast<float>(total));
            }
        }
        if constexpr (Sum) new_row_sums[i] = sum;
    }
}

// Cells [first, last) of the second fitting: out[j] = (new_target / new_row_sums[i]) * out[j], the
// quotient formed once per cell; cells without stored values or with a zero total are left alone.
template <class I>
inline void rescale_cells(const I* indptr, uint64_t first, uint64_t last, const uint64_t* row_sums, float new_target,
                          const float* new_row_sums, float* out) {
    for (uint64_t i = first; i < last; ++i) {
        const uint64_t begin = offset(indptr, i), end = offset(indptr, i + 1);
        if (begin >= end || row_sums[i] == 0) continue;
        const float factor = new_target / new_row_sums[i];
        for (uint64_t j = begin; j < end; ++j) out[j] = factor * out[j];
    }
}

// Totals of the counted cells among [first, last) from cell totals already formed. O(cells).
inline CountedTotals cell_totals_of(const uint64_t* row_sums, const uint8_t* mask, uint64_t first, uint64_t last) {
    CountedTotals counted;
    for (uint64_t i = first; i < last; ++i) {
        if (mask == nullptr || mask[i] != 0) {
            counted.total_sum += row_sums[i];
            counted.num_counted += 1;
        }
    }
    return counted;
}

// ---- targets -------------------------------------------------------------------------------------

inline float mean_target(const CountedTotals& counted) {
    return static_cast<float>(counted.total_sum) / static_cast<float>(counted.num_counted);
}

// The second fitting's target: the float32 mean of new_row_sums over the counted cells, summed in cell
// order from 0.0. Stored once as a float32 and read back, never folded into the per-cell division.
inline float second_target(const float* new_row_sums, uint64_t num_cells, const uint8_t* mask) {
    float sum = 0.0f;
    uint64_t count = 0;
    for (uint64_t i = 0; i < num_cells; ++i) {
        if (mask == nullptr || mask[i] != 0) {
            sum += new_row_sums[i];
            count += 1;
        }
    }
    volatile float target = sum / static_cast<float>(count);
    return target;
}

// ---- CSC: stored values scattered to their cells -------------------------------------------------

template <class I>
inline uint32_t cell_of(const I* indices, uint64_t k) {
    return static_cast<uint32_t>(indices[k]);
}

// row_sums[cell of k] += count of data[k] for k in [begin, end). O(end - begin); each thread gives its
// own row_sums.
template <class T, class I>
inline void scatter_totals(const T* data, const I* indices, uint64_t begin, uint64_t end, uint64_t* row_sums) {
    for (uint64_t k = begin; k < end; ++k) row_sums[cell_of(indices, k)] += count_as<uint64_t>(data[k]);
}

// Per-cell results of the whole values 0 .. cell_memo_size - 1 (CSC visits a cell's values in many
// places, so they are computed for every cell up front when cells hold enough values to repay it).
inline constexpr uint32_t cell_memo_size = 8;
inline bool worth_cell_memo(uint64_t num_elements, uint64_t num_cells) {
    return num_elements >= static_cast<uint64_t>(cell_memo_size) * num_cells;
}

// Cells [first, last): memo[i * cell_memo_size + k] = log_value(k, target / float32(row_sums[i])), +0.0
// for a cell of total 0. O(cells); cells independent.
template <class T>
inline void fill_cell_memo(const uint64_t* row_sums, uint64_t first, uint64_t last, float target, float* memo) {
    for (uint64_t i = first; i < last; ++i) {
        const uint64_t total = row_sums[i];
        const float inverse_size_factor = total == 0 ? 0.0f : target / static_cast<float>(total);
        for (uint32_t k = 0; k < cell_memo_size; ++k)
            memo[i * cell_memo_size + k] = total == 0 ? 0.0f : log_value(static_cast<T>(k), inverse_size_factor);
    }
}

// out[k] = log_value(data[k], target / float32(row_sums[i])) for k in [begin, end), i the cell of k;
// +0.0 where the total is 0. Small whole values are read from the cell memo when there is one. With
// Sum, new_row_sums[i] += out[k] in storage order (one thread only).
template <bool Sum, class T, class I>
inline void log_entries(const T* data, const I* indices, uint64_t begin, uint64_t end, const uint64_t* row_sums,
                        float target, const float* memo, float* out, float* new_row_sums) {
    for (uint64_t k = begin; k < end; ++k) {
        const uint32_t i = cell_of(indices, k);
        const T value = data[k];
        const uint32_t slot = memo_slot(value);
        float result;
        if (memo != nullptr && slot < cell_memo_size && memo_exact(value)) {
            result = memo[static_cast<uint64_t>(i) * cell_memo_size + slot];
        } else {
            const uint64_t total = row_sums[i];
            result = total == 0 ? 0.0f : log_value(value, target / static_cast<float>(total));
        }
        out[k] = result;
        if constexpr (Sum) new_row_sums[i] += result;
    }
}

// new_row_sums[cell of k] += out[k] for k in [begin, end), in storage order.
template <class I>
inline void gather_sums(const I* indices, const float* out, uint64_t begin, uint64_t end, float* new_row_sums) {
    for (uint64_t k = begin; k < end; ++k) new_row_sums[cell_of(indices, k)] += out[k];
}

// out[k] = (new_target / new_row_sums[i]) * out[k] for k in [begin, end), skipping cells of total 0.
template <class I>
inline void rescale_entries(const I* indices, uint64_t begin, uint64_t end, const uint64_t* row_sums,
                            float new_target, const float* new_row_sums, float* out) {
    for (uint64_t k = begin; k < end; ++k) {
        const uint32_t i = cell_of(indices, k);
        if (row_sums[i] == 0) continue;
        out[k] = (new_target / new_row_sums[i]) * out[k];
    }
}

}  // namespace tamul::normalize
