// Column selection and outer (row and column) selection of a CSR matrix, in two passes sharing one
// table: pass 1 counts how often each column is chosen into col_offsets, derives the output row
// offsets Bp from those counts, and leaves col_offsets cumulative (col_offsets[j] = choices of columns
// <= j, so column j owns the slots [col_offsets[j - 1], col_offsets[j])). Between the passes the caller
// allocates Bj, Bx and builds col_order (the selection positions grouped by column, an argsort of the
// selection). Pass 2 expands every stored value of a chosen column into one entry per slot of its
// column, in slot order. Nothing is sorted or checked.
#pragma once
#include <cstdint>

namespace tamul::matrova {

// Writes: col_offsets[sel[k]] += 1 for k in [0, n); sel holds in-range positions (unsigned).
template <class S, class I>
inline void count_choices(const S* sel, uint64_t n, I* col_offsets) {
    for (uint64_t k = 0; k < n; ++k) col_offsets[sel[k]] = static_cast<I>(col_offsets[sel[k]] + 1);
}

// col_offsets[1 .. n - 1] made cumulative in place.
template <class I>
inline void cumulate_offsets(I* col_offsets, uint64_t n) {
    for (uint64_t j = 1; j < n; ++j) col_offsets[j] = static_cast<I>(col_offsets[j] + col_offsets[j - 1]);
}

// The number of output entries of input row r: the choice counts of its stored values' columns.
template <class I>
inline I chosen_entries(const I* Ap, const I* Aj, uint64_t r, const I* choice_counts) {
    I total = 0;
    for (I jj = Ap[r]; jj < Ap[r + 1]; ++jj) total = static_cast<I>(total + choice_counts[Aj[jj]]);
    return total;
}

// Expands stored value jj into the slots of its column from output position n on; returns the
// position after the last entry written (n when the column is not chosen).
template <class I, class V>
inline I expand_value(const I* Aj, const V* Ax, I jj, const I* col_offsets, const int64_t* col_order, I n,
                      I* Bj, V* Bx) {
    const I j = Aj[jj];
    const I offset = col_offsets[j];
    const I prev_offset = j > 0 ? col_offsets[j - 1] : 0;
    if (prev_offset >= offset) return n;
    const V v = Ax[jj];
    for (I k = prev_offset; k < offset; ++k, n = static_cast<I>(n + 1)) {
        Bj[n] = static_cast<I>(col_order[k]);
        Bx[n] = v;
    }
    return n;
}

// Expands the stored values of input row r from output position n on.
template <class I, class V>
inline I expand_row(const I* Ap, const I* Aj, const V* Ax, uint64_t r, const I* col_offsets,
                    const int64_t* col_order, I n, I* Bj, V* Bx) {
    for (I jj = Ap[r]; jj < Ap[r + 1]; ++jj) n = expand_value(Aj, Ax, jj, col_offsets, col_order, n, Bj, Bx);
    return n;
}

}  // namespace tamul::matrova
