// Per-row counts and threshold tests over CSR row offsets and count arrays.
//
// Each kernel writes output[i] for the rows (entries) i in [begin, end) of its caller's share and only
// reads its inputs, so shares of one call never overlap and need no synchronisation. Cost O(end - begin),
// plus the stored values of those rows for the row sums. The callers split [0, n) into equal
// contiguous shares, or, for the row sums, into row blocks balanced by stored values.
#pragma once
#include <cstdint>
#include <type_traits>

#include "tamul/numeric.h"

namespace tamul::bemtor {

// output[i] = indptr[i + 1] - indptr[i], kept to its low 32 bits.
template <class I>
void row_lengths(const I* indptr, uint64_t begin, uint64_t end, uint32_t* output) {
    for (uint64_t i = begin; i < end; ++i) output[i] = low_bits<uint32_t>(indptr[i + 1]) - low_bits<uint32_t>(indptr[i]);
}

// output[i] = 1 when indptr[i + 1] - indptr[i] >= threshold (difference and comparison signed, in I).
template <class I>
void row_length_at_least(const I* indptr, I threshold, uint64_t begin, uint64_t end, uint8_t* output) {
    for (uint64_t i = begin; i < end; ++i) output[i] = wrapping_sub(indptr[i + 1], indptr[i]) >= threshold;
}

// output[i] = 1 when values[i] >= threshold (signed or unsigned as T is).
template <class T>
void at_least(const T* values, T threshold, uint64_t begin, uint64_t end, uint8_t* output) {
    for (uint64_t i = begin; i < end; ++i) output[i] = values[i] >= threshold;
}

// A uint32 threshold as data of type T compares it: int32 reads its bits as signed, 64-bit integers
// zero-extend it, float32 rounds it to nearest, float64 holds it exactly.
template <class T>
T threshold_as(uint32_t threshold) {
    if constexpr (std::is_same_v<T, int32_t>)
        return static_cast<int32_t>(threshold);
    else
        return static_cast<T>(threshold);
}

// output[r] = 1 when the sum of row r's stored values reaches threshold. Each row is summed in storage
// order in T (integers wrap, floats in their own precision), so a NaN sum gives 0 and the result does not
// depend on how rows are shared.
template <class T, class I>
void row_sum_at_least(const T* data, const I* indptr, T threshold, uint64_t begin, uint64_t end, uint8_t* output) {
    for (uint64_t r = begin; r < end; ++r) {
        T sum{};
        for (I j = indptr[r]; j < indptr[r + 1]; ++j) sum = add_in_type(sum, data[j]);
        output[r] = sum >= threshold;
    }
}

}  // namespace tamul::bemtor
