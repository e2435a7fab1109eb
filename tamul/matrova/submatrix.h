// Sub-matrix extraction: rows [ir0, ir1) and, within them, the entries whose column lies in [ic0, ic1),
// columns shifted down by ic0. Two passes: pass 1 writes the row offsets Bp, the caller allocates Bj
// and Bx with Bp[new_n_row] entries, pass 2 fills them. The plain forms scan every entry of a row; the
// sorted forms find the row's run of selected columns with two bisections (rows with non-decreasing
// column indices only) and give the same result on such rows.
//
// Rows are relative: relative row i is input row ir0 + i, Ap below is already Ap + ir0.
#pragma once
#include <cstdint>

#include "tamul/row_order.h"

namespace tamul::matrova {

// The first position in [first, last) whose column is not less than `target`, or last.
template <class I>
inline I lower_bound_column(const I* Aj, I first, I last, I target) {
    I len = static_cast<I>(last - first);
    while (len > 0) {
        const I half = static_cast<I>(len / 2);
        if (Aj[first + half] < target) {
            first = static_cast<I>(first + half + 1);
            len = static_cast<I>(len - half - 1);
        } else {
            len = half;
        }
    }
    return first;
}

// The run [start, end) of a sorted row whose columns lie in [ic0, ic1); empty when the row is empty
// (or its offsets decrease) or ic1 <= ic0.
template <class I>
struct ColumnRun {
    I start, end;
};
template <class I>
inline ColumnRun<I> sorted_run(const I* Ap, const I* Aj, uint64_t i, I ic0, I ic1) {
    const I s = Ap[i], e = Ap[i + 1];
    if (s >= e || ic1 <= ic0) return {s, s};
    const I start = lower_bound_column(Aj, s, e, ic0);
    return {start, lower_bound_column(Aj, start, e, ic1)};
}

// Selected entries of relative row i by a scan; with `order`, the row's pairs also update the flags.
template <bool with_order, class I>
inline I count_in_range(const I* Ap, const I* Aj, uint64_t i, I ic0, I ic1, RowOrderFlags* order) {
    const I s = Ap[i], e = Ap[i + 1];
    I count = 0;
    for (I jj = s; jj < e; ++jj) count = static_cast<I>(count + (ic0 <= Aj[jj] && Aj[jj] < ic1));
    if constexpr (with_order) order->scan(Aj, s, e);
    return count;
}

// Copies the selected entries of relative row i (a scan, in stored order) to (Bj, Bx) from kk on;
// returns the position after the last one written.
template <class I, class V>
inline I copy_in_range(const I* Ap, const I* Aj, const V* Ax, uint64_t i, I ic0, I ic1, I kk, I* Bj, V* Bx) {
    for (I jj = Ap[i]; jj < Ap[i + 1]; ++jj) {
        if (ic0 <= Aj[jj] && Aj[jj] < ic1) {
            Bj[kk] = static_cast<I>(Aj[jj] - ic0);
            Bx[kk] = Ax[jj];
            kk = static_cast<I>(kk + 1);
        }
    }
    return kk;
}

// Copies the run of a sorted row, shifted by ic0, from kk on.
template <class I, class V>
inline I copy_sorted_run(const I* Ap, const I* Aj, const V* Ax, uint64_t i, I ic0, I ic1, I kk, I* Bj, V* Bx) {
    const ColumnRun<I> run = sorted_run(Ap, Aj, i, ic0, ic1);
    for (I jj = run.start; jj < run.end; ++jj, kk = static_cast<I>(kk + 1)) {
        Bj[kk] = static_cast<I>(Aj[jj] - ic0);
        Bx[kk] = Ax[jj];
    }
    return kk;
}

// Bp[2 .. n] made cumulative in place (Bp[1] holds row 0's count): the step after a parallel pass 1.
template <class I>
inline void cumulate_counts(I* Bp, uint64_t n) {
    for (uint64_t i = 2; i <= n; ++i) Bp[i] = static_cast<I>(Bp[i] + Bp[i - 1]);
}

}  // namespace tamul::matrova
