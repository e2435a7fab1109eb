// Horizontal stacking of CSR matrices that share their rows (equally, vertical stacking of CSC matrices):
// row r of the result holds row r of matrix 0, then row r of matrix 1 with its column indices shifted by
// that matrix's offset, and so on.
//
// Reads each matrix's indptr, indices and data (raw 4- or 8-byte value patterns); writes the result's
// indptr, indices and data, which the caller sized. O(rows x matrices + stored values). The serial form
// fills row after row; the parallel form first writes every row's length (rows shared in contiguous
// blocks), turns the lengths into offsets on one thread, then fills rows in contiguous blocks, each row's
// range [indptr[r], indptr[r + 1]) written by its own thread only. Both give the same result.
#pragma once
#include <cstdint>
#include <cstring>

#include "tamul/numeric.h"

namespace tamul::bemtor {

template <class I, class V>
struct CsrStack {
    const V* const* data;
    const I* const* indices;
    const I* const* indptr;
    const I* offsets;  // the column shift of every matrix; offsets[0] is never read
    std::size_t num_matrices;

    // A matrix's shift, held as a uint32 while it is added.
    I shift(std::size_t m) const { return static_cast<I>(low_bits<uint32_t>(offsets[m])); }

    // Stored values of row r over every matrix, wrapping in I.
    I row_length(uint64_t r) const {
        I total = 0;
        for (std::size_t m = 0; m < num_matrices; ++m)
            total = wrapping_add(total, wrapping_sub(indptr[m][r + 1], indptr[m][r]));
        return total;
    }

    // Copies row r of every matrix to the output from `position` on; returns the position after it.
    I copy_row(uint64_t r, I position, V* out_data, I* out_indices) const {
        for (std::size_t m = 0; m < num_matrices; ++m) {
            const I start = indptr[m][r];
            const I count = wrapping_sub(indptr[m][r + 1], start);
            if (count <= 0) continue;
            std::memcpy(out_data + position, data[m] + start, static_cast<std::size_t>(count) * sizeof(V));
            const I* from = indices[m] + start;
            I* to = out_indices + position;
            if (m == 0) {
                std::memcpy(to, from, static_cast<std::size_t>(count) * sizeof(I));
            } else {
                const I s = shift(m);
                for (I k = 0; k < count; ++k) to[k] = wrapping_add(from[k], s);
            }
            position = wrapping_add(position, count);
        }
        return position;
    }
};

// Serial form: indptr[0 .. num_major] and the rows, in order.
template <class I, class V>
void csr_hstack_serial(const CsrStack<I, V>& in, uint64_t num_major, V* out_data, I* out_indices, I* out_indptr) {
    out_indptr[0] = 0;
    I position = 0;
    for (uint64_t r = 0; r < num_major; ++r) {
        position = in.copy_row(r, position, out_data, out_indices);
        out_indptr[r + 1] = position;
    }
}

// Parallel form, step 1 for rows [begin, end): indptr[r + 1] = the row's length.
template <class I, class V>
void csr_hstack_lengths(const CsrStack<I, V>& in, uint64_t begin, uint64_t end, I* out_indptr) {
    for (uint64_t r = begin; r < end; ++r) out_indptr[r + 1] = in.row_length(r);
}

// Step 2, one thread: lengths to offsets (indptr[0] = 0 already).
template <class I>
void lengths_to_offsets(I* out_indptr, uint64_t num_major) {
    for (uint64_t r = 1; r < num_major; ++r) out_indptr[r + 1] = wrapping_add(out_indptr[r + 1], out_indptr[r]);
}

// Step 3 for rows [begin, end): each row at its offset.
template <class I, class V>
void csr_hstack_rows(const CsrStack<I, V>& in, uint64_t begin, uint64_t end, V* out_data, I* out_indices,
                     const I* out_indptr) {
    for (uint64_t r = begin; r < end; ++r) in.copy_row(r, out_indptr[r], out_data, out_indices);
}

}  // namespace tamul::bemtor
