// CSR to CSC conversion (the CSR form of the transpose), stable: within a column the entries stand in
// row order, and entries of one row that share a column keep their stored order.
#pragma once
#include <cstdint>
#include <vector>

namespace tamul::matrova {

// Reads:  Aj[0 .. nnz - 1]; Writes: Bp[0 .. n_col - 1] = the number of entries of each column
template <class I>
void count_columns(const I* Aj, uint64_t nnz, uint32_t n_col, I* Bp) {
    for (uint32_t c = 0; c < n_col; ++c) Bp[c] = 0;
    for (uint64_t jj = 0; jj < nnz; ++jj) Bp[Aj[jj]] = static_cast<I>(Bp[Aj[jj]] + 1);
}

// Writes: Bp[0 .. n_col - 1] replaced by its exclusive prefix sum, then Bp[n_col] = nnz
template <class I>
void exclusive_prefix_sum(I* Bp, uint32_t n_col, I nnz) {
    I running = 0;
    for (uint32_t c = 0; c < n_col; ++c) {
        const I count = Bp[c];
        Bp[c] = running;
        running = static_cast<I>(running + count);
    }
    Bp[n_col] = nnz;
}

// Reads:  rows [begin, end) of (Ap, Aj, Ax); Writes: Bi, Bx at the cursors next[column], advancing them
// Cost:   O(entries of the rows). `after_row(r)` runs after each row r and ends the walk when it
//         returns false (interrupt checks).
template <class I, class V, class AfterRow>
bool scatter_rows(const I* Ap, const I* Aj, const V* Ax, uint64_t begin, uint64_t end, I* next, I* Bi, V* Bx,
                  AfterRow&& after_row) {
    for (uint64_t r = begin; r < end; ++r) {
        const I row = static_cast<I>(r);
        for (I jj = Ap[r]; jj < Ap[r + 1]; ++jj) {
            const I d = next[Aj[jj]];
            Bi[d] = row;
            Bx[d] = Ax[jj];
            next[Aj[jj]] = static_cast<I>(d + 1);
        }
        if (!after_row(r)) return false;
    }
    return true;
}

// Reads:  Aj of rows [begin, end); Writes: counts[c] += entries of column c in these rows (uint32)
template <class I>
void count_block_columns(const I* Ap, const I* Aj, uint64_t begin, uint64_t end, uint32_t* counts) {
    for (I jj = Ap[begin]; jj < Ap[end]; ++jj) ++counts[Aj[jj]];
}

}  // namespace tamul::matrova
