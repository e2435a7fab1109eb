// Per-cell detection of one gene in a CSR matrix (cells as rows): mask[r] = 1 when row r stores an
// entry in column `gene`. Only column indices are read, so a stored zero counts as detected.
//
// Each kernel handles the rows [begin, end) and writes mask[begin .. end - 1]; the callers split rows
// among threads (one contiguous range per thread), so no two threads write the same entry.
#pragma once
#include <cstdint>

#include "tamul/row_order.h"

namespace tamul::velk {

// Reads:  indices[indptr[begin] .. indptr[end]), indptr[begin .. end]
// Writes: mask[begin .. end - 1]
// Cost:   O(log(row length)) per row. Assumes each row's columns are non-decreasing; on an unsorted
//         row it may miss the gene (writes 0), never invents it.
template <class I>
void malat1_bisect_rows(const I* indices, const I* indptr, I gene, uint8_t* mask, uint32_t begin, uint32_t end) {
    for (uint32_t r = begin; r < end; ++r) {
        const int64_t s = indptr[r], e = indptr[r + 1];
        if (s >= e) {
            mask[r] = 0;
            continue;
        }
        // Lower bound: first position whose column is not below `gene`.
        int64_t lo = s, length = e - s;
        while (length > 0) {
            const int64_t half = length / 2;
            if (indices[lo + half] < gene) {
                lo += half + 1;
                length -= half + 1;
            } else {
                length = half;
            }
        }
        mask[r] = lo != e && indices[lo] == gene;
    }
}

// Reads:  each row of [begin, end) from its start up to the first match
// Writes: mask[begin .. end - 1]
// Cost:   O(row length) per row at most; any column order.
template <class I>
void malat1_scan_rows(const I* indices, const I* indptr, I gene, uint8_t* mask, uint32_t begin, uint32_t end) {
    for (uint32_t r = begin; r < end; ++r) {
        const int64_t s = indptr[r], e = indptr[r + 1];
        uint8_t found = 0;
        for (int64_t j = s; j < e; ++j) {
            if (indices[j] == gene) {
                found = 1;
                break;
            }
        }
        mask[r] = found;
    }
}

// Reads:  every stored column index of the rows [begin, end), each once
// Writes: mask[begin .. end - 1]; returns the order flags of these rows (pairs inside a row only: rows
//         are never compared with each other and indptr is not tested)
// Cost:   O(stored entries of the rows); any column order.
template <class I>
RowOrderFlags malat1_check_rows(const I* indices, const I* indptr, I gene, uint8_t* mask, uint32_t begin,
                           uint32_t end) {
    RowOrderFlags order;
    for (uint32_t r = begin; r < end; ++r) {
        const int64_t s = indptr[r], e = indptr[r + 1];
        uint8_t found = 0;
        if (s < e) {
            found = indices[s] == gene;
            for (int64_t j = s + 1; j < e; ++j) {
                const I prev = indices[j - 1], cur = indices[j];
                order.canonical &= prev < cur;
                order.sorted &= prev <= cur;
                found |= cur == gene;
            }
        }
        mask[r] = found;
    }
    return order;
}

}  // namespace tamul::velk
