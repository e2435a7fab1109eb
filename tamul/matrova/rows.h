// Row selection (by an index array or by a slice) of a CSR matrix: the filling pass, whose Bp the
// caller has computed from the lengths of the selected rows.
#pragma once
#include <cstdint>
#include <cstring>

#include "tamul/row_order.h"

namespace tamul::matrova {

// Copies input row `row` of (Aj, Ax) to (Bj, Bx) at `dest`; returns the end of the copy. Two block
// copies of raw elements; an empty row copies nothing.
template <class I, class V>
inline I copy_row(const I* Ap, const I* Aj, const V* Ax, uint64_t row, I dest, I* Bj, V* Bx) {
    const I s = Ap[row], e = Ap[row + 1];
    const I n = static_cast<I>(e - s);
    if (n > 0) {
        std::memcpy(Bj + dest, Aj + s, static_cast<std::size_t>(n) * sizeof(I));
        std::memcpy(Bx + dest, Ax + s, static_cast<std::size_t>(n) * sizeof(V));
    }
    return static_cast<I>(dest + n);
}

// Reads:  for each position i of [begin, end), input row row_of(i) (Ap, Aj, Ax) and, when `from_bp`,
//         Bp[i]; with `Order`, the pairs inside each copied row (flags added to *order)
// Writes: Bj, Bx at [Bp[i], Bp[i + 1]) for each position: from Bp[i] (`from_bp`, a parallel block) or
//         from a running destination that starts at `dest` (the serial path, Bp unread)
// Cost:   O(entries copied). `before(i)` runs before each position and `after(i, row)` after its copy
//         (stop status, interrupt checks); either returning false ends the loop.
template <bool with_order, class I, class V, class RowOf, class Before, class After>
bool copy_rows(const I* Ap, const I* Aj, const V* Ax, const I* Bp, I* Bj, V* Bx, uint64_t begin, uint64_t end,
               bool from_bp, RowOf&& row_of, Before&& before, After&& after, RowOrderFlags* order) {
    I dest = 0;
    for (uint64_t i = begin; i < end; ++i) {
        if (!before(i)) return true;
        const uint64_t row = row_of(i);
        if constexpr (with_order) order->scan(Aj, Ap[row], Ap[row + 1]);
        dest = copy_row(Ap, Aj, Ax, row, from_bp ? Bp[i] : dest, Bj, Bx);
        if (!after(i, row)) return false;
    }
    return true;
}

// The number of rows that range(start, stop, step) yields, in 64-bit arithmetic (0 for step 0).
inline uint64_t slice_length(int32_t start, int32_t stop, int32_t step) {
    const int64_t a = start, b = stop, s = step;
    if (s > 0 && a < b) return static_cast<uint64_t>((b - a - 1) / s + 1);
    if (s < 0 && a > b) return static_cast<uint64_t>((a - b - 1) / -s + 1);
    return 0;
}

// Row of position i of the slice, in 64-bit arithmetic.
inline int64_t slice_row(int32_t start, int32_t step, uint64_t i) {
    return static_cast<int64_t>(start) + static_cast<int64_t>(i) * step;
}

}  // namespace tamul::matrova
