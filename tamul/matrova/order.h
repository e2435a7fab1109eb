// Column order inside CSR rows: the canonical and sorted tests, and the per-row sort.
#pragma once
#include <algorithm>
#include <cstdint>

#include "tamul/iter_tuple.h"

namespace tamul::matrova {

// Row r is canonical when its offsets do not decrease and its column indices strictly increase.
template <class I>
bool row_is_canonical(const I* Ap, const I* Aj, uint64_t r) {
    const I s = Ap[r], e = Ap[r + 1];
    if (s > e) return false;
    bool ok = true;
    for (I jj = s + 1; jj < e; ++jj) ok &= Aj[jj - 1] < Aj[jj];
    return ok;
}

// Row r is sorted when its column indices do not decrease; a row with Ap[r] >= Ap[r + 1] has no pairs.
template <class I>
bool row_is_sorted(const I* Ap, const I* Aj, uint64_t r) {
    const I s = Ap[r], e = Ap[r + 1];
    bool ok = true;
    for (I jj = s + 1; jj < e; ++jj) ok &= Aj[jj - 1] <= Aj[jj];
    return ok;
}

// Reads:  Ap[begin .. end], and Aj of rows [begin, end) until the first failing row
// Returns: the first row in [begin, end) that fails `row_ok`, or end. `stop()` is read before each row;
//          when it is set the scan gives up and returns end.
// Cost:   O(stored entries of the rows read)
template <class I, class RowOk, class Stop>
uint64_t first_failing_row(const I* Ap, const I* Aj, uint64_t begin, uint64_t end, RowOk&& row_ok, Stop&& stop) {
    for (uint64_t r = begin; r < end; ++r) {
        if (stop()) return end;
        if (!row_ok(Ap, Aj, r)) return r;
    }
    return end;
}

// Reads/writes: the entries of rows [begin, end) of (Aj, Ax), sorted within each row by column index
//         through IterTuple with the standard (unstable) sort; Ap is only read.
// Cost:   O(sum of len log len) over the rows; in place, no allocation.
template <class I, class V>
void sort_rows(const I* Ap, I* Aj, V* Ax, uint64_t begin, uint64_t end) {
    for (uint64_t r = begin; r < end; ++r) {
        const I s = Ap[r], e = Ap[r + 1];
        if (s == e) continue;
        std::sort(IterTuple<I, V>(Aj + s, Ax + s), IterTuple<I, V>(Aj + e, Ax + e));
    }
}

}  // namespace tamul::matrova
