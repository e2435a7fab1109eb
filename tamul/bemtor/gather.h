// Gathers by an index array, and the all-zero-column test of a dense matrix.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tamul/numeric.h"

namespace tamul::bemtor {

// An index as the gathers read it: its low 32 bits, so an int32 -1 is 4294967295.
template <class I>
inline uint32_t gather_index(I index) {
    return low_bits<uint32_t>(index);
}

// output[i] = input[index i] for i in [begin, end). Values are raw bit patterns. O(end - begin); the
// caller shares [0, n) among threads in contiguous blocks, each output element having one writer.
template <class V, class I>
void gather(const V* input, const I* indices, uint64_t begin, uint64_t end, V* output) {
    for (uint64_t i = begin; i < end; ++i) output[i] = input[gather_index(indices[i])];
}

// Row i of output (at i x output_stride) receives the first `width` values of row (index i) of input
// (at index x input_stride), for i in [begin, end); output columns past `width` are not touched.
// O((end - begin) x width), one memory copy per row.
template <class V, class I>
void gather_rows(const V* input, uint64_t input_stride, const I* indices, uint32_t width, uint64_t begin,
                 uint64_t end, V* output, uint64_t output_stride) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * sizeof(V);
    for (uint64_t i = begin; i < end; ++i)
        std::memcpy(output + i * output_stride, input + gather_index(indices[i]) * input_stride, row_bytes);
}

// Zero for the column test: 0 for integers; 0.0, -0.0 and NaN for floats.
template <class T>
inline bool counts_as_zero(T value) {
    if constexpr (std::is_floating_point_v<T>)
        return value == 0 || std::isnan(value);
    else
        return value == 0;
}

// True when some column of the rows x cols matrix X (rows `stride` elements apart) is zero in every row.
// Scans one column at a time from row 0 and leaves it at its first non-zero element, returning at the
// first all-zero column: a matrix with no such column is usually decided after a few rows per column.
// O(rows x cols) at worst; single-threaded.
template <class T>
bool has_all_zero_columns(const T* X, uint32_t rows, uint32_t cols, uint64_t stride) {
    if (cols == 0) return false;
    for (uint32_t j = 0; j < cols; ++j) {
        uint32_t r = 0;
        while (r < rows && counts_as_zero(X[r * stride + j])) ++r;
        if (r == rows) return true;
    }
    return false;
}

}  // namespace tamul::bemtor
