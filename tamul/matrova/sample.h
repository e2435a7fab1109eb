// Element sampling: Bx[n] = A[Bi[n], Bj[n]] for a list of (row, column) pairs, an element that A does
// not store reading as zero. Three forms by what they assume of the rows' column order: any (scan the
// row, sum every entry of the column), sorted (halving search, sum the run of the column) and
// canonical (halving search, copy the one entry's value pattern).
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

#include "matrova/submatrix.h"
#include "tamul/numeric.h"

namespace tamul::matrova {

// An any_index array (int32, uint32, int64, uint64, in that order of `type`) read through a switch on
// its element type, so that the sampling kernels need no instantiation per pair of selection types.
struct AnyIndexView {
    const void* data;
    std::size_t type;

    // Entry n as a position: the unsigned value of its width (rows must lie in range).
    uint64_t position(uint64_t n) const {
        switch (type) {
            case 0:
            case 1: return static_cast<const uint32_t*>(data)[n];
            default: return static_cast<const uint64_t*>(data)[n];
        }
    }

    // Entry n's value in the index type I; false when I cannot hold it (no stored column can match).
    template <class I>
    bool value_as(uint64_t n, I& out) const {
        constexpr int64_t low = std::numeric_limits<I>::min(), high = std::numeric_limits<I>::max();
        int64_t v;
        switch (type) {
            case 0: v = static_cast<const int32_t*>(data)[n]; break;
            case 1: v = static_cast<const uint32_t*>(data)[n]; break;
            case 2: v = static_cast<const int64_t*>(data)[n]; break;
            default: {
                const uint64_t u = static_cast<const uint64_t*>(data)[n];
                if (u > static_cast<uint64_t>(high)) return false;
                v = static_cast<int64_t>(u);
            }
        }
        if (v < low || v > high) return false;
        out = static_cast<I>(v);
        return true;
    }
};

enum class SampleForm { any_order, sorted, canonical };

// The value of A at (row, j): see the forms above. Sums start from +0 and add in stored order in the
// value type (integers wrap: they arrive as the unsigned type of their width).
template <SampleForm form, class I, class V>
inline V sample_one(const I* Ap, const I* Aj, const V* Ax, uint64_t row, I j) {
    const I s = Ap[row], e = Ap[row + 1];
    V x = 0;
    if constexpr (form == SampleForm::any_order) {
        for (I jj = s; jj < e; ++jj)
            if (Aj[jj] == j) x = add_in_type(x, Ax[jj]);
    } else {
        if (s >= e) return x;
        I offset = lower_bound_column(Aj, s, e, j);
        if constexpr (form == SampleForm::sorted) {
            for (; offset < e && Aj[offset] == j; ++offset) x = add_in_type(x, Ax[offset]);
        } else {
            if (offset < e && Aj[offset] == j) x = Ax[offset];
        }
    }
    return x;
}

// Writes: Bx[n] for n in [begin, end). `after(n)` runs after each sample (interrupt checks) and ends
// the loop when it returns false; `before(n)` returning false does the same (stop status).
template <SampleForm form, class I, class V, class Before, class After>
inline void sample_range(const I* Ap, const I* Aj, const V* Ax, AnyIndexView Bi, AnyIndexView Bj, V* Bx,
                         uint64_t begin, uint64_t end, Before&& before, After&& after) {
    for (uint64_t n = begin; n < end; ++n) {
        if (!before(n)) return;
        I j;
        Bx[n] = Bj.value_as(n, j) ? sample_one<form>(Ap, Aj, Ax, Bi.position(n), j) : V(0);
        if (!after(n)) return;
    }
}

}  // namespace tamul::matrova
