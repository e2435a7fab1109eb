"""Sparse indexing against what a user would write with scipy.sparse / NumPy: row selection, tocsc, the
per-row sort, index validation (and, for the second half of the module, column and outer selection,
sub-matrices, zero elimination and casts).

The matrix is 100,000 x 20,000 at 5% density (100M stored values, float32 data, int32 indices): the
200,000-row size would need more than 4 GiB with SciPy's copies alongside ours on a machine shared
by several benchmarks; the per-row sort runs on its first 50,000 rows. Our times include what the
caller does around the kernels (Bp, col_order, allocation of the outputs)."""
from types import SimpleNamespace

import numpy as np
import scipy.sparse as sp

from common import CountMatrix, all_cores, bandwidth_line, median_time, mod, report

CELLS, GENES, DENSITY = 100_000, 20_000, 0.05


def same_csr(ours, theirs):
    Bp, Bj, Bx = ours
    return (np.array_equal(Bp, theirs.indptr) and np.array_equal(Bj, theirs.indices)
            and Bx.tobytes() == theirs.data.view(Bx.dtype).tobytes())


def bench_row_index(m, M, A, ok):
    rows = np.random.default_rng(1).permutation(M.cells)[:M.cells // 2].astype(np.int64)
    lengths = np.diff(M.indptr)
    data_bits = M.data.view(np.uint32)

    def ours(threads):
        Bp = np.empty(rows.size + 1, M.indptr.dtype)
        Bp[0] = 0
        np.cumsum(lengths[rows], out=Bp[1:])
        Bj = np.empty(int(Bp[-1]), M.indices.dtype)
        Bx = np.empty(int(Bp[-1]), np.uint32)
        m.csr_row_index(rows.size, rows, M.indptr, M.indices, data_bits, Bp, Bj, Bx, threads)
        return Bp, Bj, Bx

    reference = A[rows]
    theirs = median_time(lambda: A[rows], repeats=3)
    for threads in (1, all_cores()):
        t = median_time(lambda: ours(threads), repeats=5)
        agree = same_csr(ours(threads), reference)
        ok &= agree
        report("csr_row_index, random half", M.sizes, threads, t, theirs, agree, peer="scipy")
    moved = reference.data.nbytes + reference.indices.nbytes
    bandwidth_line("  read pass of the rows moved", moved, M.one_pass * moved / M.nbytes, t)
    return ok


def bench_tocsc(m, M, A, ok):
    data_bits = M.data.view(np.uint32)
    nnz = M.data.size

    def ours(threads):
        Bp = np.empty(M.genes + 1, M.indptr.dtype)
        Bi = np.empty(nnz, M.indices.dtype)
        Bx = np.empty(nnz, np.uint32)
        m.csr_tocsc(M.cells, M.genes, M.indptr, M.indices, data_bits, Bp, Bi, Bx, threads)
        return Bp, Bi, Bx

    theirs = median_time(lambda: A.tocsc(), repeats=3)
    reference = A.tocsc()
    for threads in (1, all_cores()):
        t = median_time(lambda: ours(threads), repeats=3)
        agree = same_csr(ours(threads), reference)
        ok &= agree
        report("csr_tocsc", M.sizes, threads, t, theirs, agree, peer="scipy")
    del reference
    bandwidth_line("  read pass of the matrix", M.nbytes, M.one_pass, t)
    return ok


def shuffled_rows(M, rows_per_chunk=5000):
    """The matrix's column indices (and values) shuffled inside every row, a chunk of rows at a time."""
    rng = np.random.default_rng(2)
    indices, data = np.empty_like(M.indices), np.empty_like(M.data)
    for r0 in range(0, M.cells, rows_per_chunk):
        r1 = min(M.cells, r0 + rows_per_chunk)
        lo, hi = M.indptr[r0], M.indptr[r1]
        row_of = np.repeat(np.arange(r1 - r0, dtype=np.float64), np.diff(M.indptr[r0:r1 + 1]))
        order = np.argsort(row_of + rng.random(row_of.size)) + lo
        indices[lo:hi], data[lo:hi] = M.indices[order], M.data[order]
    return indices, data


def timed_in_place(prepare, work, repeats=3):
    """Median time of work(state) over fresh states from prepare() (not timed)."""
    import statistics
    import time

    times = []
    for _ in range(repeats):
        state = prepare()
        start = time.perf_counter()
        work(state)
        times.append(time.perf_counter() - start)
    return statistics.median(times), state


def bench_sort(m, M, ok):
    """On the first half of the rows, to keep the shuffled copies of both sides within the memory budget."""
    rows = M.cells // 2
    half = SimpleNamespace(cells=rows, indptr=M.indptr[:rows + 1], indices=M.indices[:M.indptr[rows]],
                           data=M.data[:M.indptr[rows]])
    indices, data = shuffled_rows(half)
    indptr = half.indptr
    sizes = f"{rows}x{M.genes} nnz={indices.size / 1e6:.0f}M f32"
    results = {}
    for threads in (1, all_cores()):
        results[threads], state = timed_in_place(
            lambda: (indices.copy(), data.view(np.uint32).copy()),
            lambda s: m.csr_sort_indices(rows, indptr, s[0], s[1], threads))
    del state

    def scipy_prepare():
        return sp.csr_matrix((data.copy(), indices.copy(), indptr), shape=(rows, M.genes))

    theirs, sorted_matrix = timed_in_place(scipy_prepare, lambda S: S.sort_indices())
    for threads, t in results.items():
        Aj, Ax = indices.copy(), data.view(np.uint32).copy()
        m.csr_sort_indices(rows, indptr, Aj, Ax, threads)
        # The rows have no repeated columns, so the sort's result is unique.
        agree = np.array_equal(Aj, sorted_matrix.indices) and Ax.tobytes() == sorted_matrix.data.tobytes()
        del Aj, Ax
        ok &= agree
        report("csr_sort_indices, shuffled rows", sizes, threads, t, theirs, agree, peer="scipy")
    return ok


def bench_bounds(m, M, ok):
    n = M.genes
    x = M.indices.copy()
    x[::3] -= n  # a third of the entries count from the end

    def numpy_wrap(y):
        bad = bool(((y < -n) | (y >= n)).any())
        y[y < 0] += n
        return bad

    theirs, expected = timed_in_place(lambda: x.copy(), numpy_wrap)
    expected_array = np.where(x < 0, x + n, x)
    for threads in (1, all_cores()):
        t, y = timed_in_place(lambda: x.copy(), lambda y: m.check_bounds_and_wrap_around(y, n, threads))
        agree = np.array_equal(y, expected_array) and not m.check_bounds_and_wrap_around(y, n, threads)
        ok &= agree
        report("check_bounds_and_wrap_around", f"{x.size / 1e6:.0f}M int32", threads, t, theirs, agree, peer="numpy")
    bandwidth_line("  read pass of the indices", x.nbytes, M.one_pass * x.nbytes / M.nbytes, t)

    u = M.indices.view(np.uint32)
    theirs = median_time(lambda: bool((u >= n).any()), repeats=3)
    for threads in (1, all_cores()):
        t = median_time(lambda: m.check_bounds_only(u, n, threads), repeats=5)
        agree = m.check_bounds_only(u, n, threads) is False and m.check_bounds_only(u, n - 1, threads) is True
        ok &= agree
        report("check_bounds_only", f"{u.size / 1e6:.0f}M uint32", threads, t, theirs, agree, peer="numpy")
    bandwidth_line("  read pass of the indices", u.nbytes, M.one_pass * u.nbytes / M.nbytes, t)
    return ok


def same_csr_content(ours, theirs, shape):
    """Equal as matrices with equal row pointers, whatever the order of entries inside each row."""
    Bp, Bj, Bx = ours
    if not np.array_equal(Bp, theirs.indptr):
        return False
    B = sp.csr_matrix((Bx.view(theirs.dtype), Bj, Bp), shape=shape)
    B.sort_indices()
    T = theirs.copy()
    T.sort_indices()
    return np.array_equal(B.indices, T.indices) and B.data.tobytes() == T.data.tobytes()


def bench_column_index(m, M, A, ok):
    cols = np.random.default_rng(3).choice(M.genes, 2000, replace=False).astype(np.int64)
    data_bits = M.data.view(np.uint32)

    def ours(threads):
        col_offsets = np.empty(M.genes, M.indptr.dtype)
        Bp = np.empty(M.cells + 1, M.indptr.dtype)
        m.csr_column_index1(cols.size, cols, M.cells, M.genes, M.indptr, M.indices, col_offsets, Bp, threads)
        order = np.argsort(cols, kind="stable")
        Bj = np.empty(int(Bp[-1]), M.indices.dtype)
        Bx = np.empty(int(Bp[-1]), np.uint32)
        m.csr_column_index2(order, col_offsets, M.indptr[-1], M.indptr, M.indices, data_bits, Bp, Bj, Bx, threads)
        return Bp, Bj, Bx

    reference = A[:, cols]
    theirs = median_time(lambda: A[:, cols], repeats=3)
    for threads in (1, all_cores()):
        t = median_time(lambda: ours(threads), repeats=5)
        agree = same_csr_content(ours(threads), reference, reference.shape)
        ok &= agree
        report("csr_column_index, 2000 random columns", M.sizes, threads, t, theirs, agree, peer="scipy")
    bandwidth_line("  read pass of the matrix", M.nbytes, M.one_pass, t)
    return ok


def bench_outer_index(m, M, A, ok):
    rng = np.random.default_rng(4)
    rows = rng.permutation(M.cells)[:M.cells // 2].astype(np.int64)
    cols = rng.choice(M.genes, 2000, replace=False).astype(np.int64)
    data_bits = M.data.view(np.uint32)

    def ours(threads):
        col_offsets = np.empty(M.genes, M.indptr.dtype)
        Bp = np.empty(rows.size + 1, M.indptr.dtype)
        m.csr_outer_index1(rows, cols, M.genes, M.indptr, M.indices, col_offsets, Bp, threads)
        order = np.argsort(cols, kind="stable")
        Bj = np.empty(int(Bp[-1]), M.indices.dtype)
        Bx = np.empty(int(Bp[-1]), np.uint32)
        m.csr_outer_index2(rows, order, col_offsets, M.indptr[-1], M.indptr, M.indices, data_bits, Bp, Bj, Bx,
                           threads)
        return Bp, Bj, Bx

    reference = A[rows][:, cols]
    theirs = median_time(lambda: A[rows][:, cols], repeats=3)
    for threads in (1, all_cores()):
        t = median_time(lambda: ours(threads), repeats=5)
        agree = same_csr_content(ours(threads), reference, reference.shape)
        ok &= agree
        report("csr_outer_index, half the rows x 2000", M.sizes, threads, t, theirs, agree, peer="scipy")
    return ok


def bench_submatrix(m, M, A, ok):
    ir0, ir1, ic0, ic1 = M.cells // 5, 4 * M.cells // 5, M.genes // 4, 3 * M.genes // 4
    data_bits = M.data.view(np.uint32)
    I = M.indptr.dtype.type

    def ours(threads):
        Bp = np.empty(ir1 - ir0 + 1, M.indptr.dtype)
        m.get_csr_submatrix1(M.cells, M.genes, M.indptr, M.indices, I(ir0), I(ir1), I(ic0), I(ic1), Bp, threads)
        Bj = np.empty(int(Bp[-1]), M.indices.dtype)
        Bx = np.empty(int(Bp[-1]), np.uint32)
        m.get_csr_submatrix2(M.cells, M.genes, M.indptr, M.indices, data_bits, I(ir0), I(ir1), I(ic0), I(ic1), Bp,
                             Bj, Bx, threads)
        return Bp, Bj, Bx

    reference = A[ir0:ir1, ic0:ic1]
    theirs = median_time(lambda: A[ir0:ir1, ic0:ic1], repeats=3)
    for threads in (1, all_cores()):
        t = median_time(lambda: ours(threads), repeats=5)
        agree = same_csr(ours(threads), reference)
        ok &= agree
        report("get_csr_submatrix, 60% rows x 50% cols", M.sizes, threads, t, theirs, agree, peer="scipy")
    return ok


def bench_eliminate_zeros(m, M, ok):
    data = M.data.copy()
    data[::7] = 0  # one stored value in seven is an explicit zero

    def scipy_prepare():
        return sp.csr_matrix((data.copy(), M.indices.copy(), M.indptr.copy()), shape=(M.cells, M.genes))

    theirs, reference = timed_in_place(scipy_prepare, lambda S: S.eliminate_zeros())
    t, (Ap, Aj, Ax) = timed_in_place(lambda: (M.indptr.copy(), M.indices.copy(), data.copy()),
                                     lambda s: m.csr_eliminate_zeros(M.cells, M.genes, *s))
    nnz = int(Ap[-1])
    agree = (np.array_equal(Ap, reference.indptr) and np.array_equal(Aj[:nnz], reference.indices)
             and np.array_equal(Ax[:nnz], reference.data))
    ok &= agree
    report("csr_eliminate_zeros (single-threaded)", M.sizes, 1, t, theirs, agree, peer="scipy")
    return ok


def bench_cast(m, M, ok):
    x = M.data
    theirs = median_time(lambda: x.astype(np.float64), repeats=3)
    expected = x.astype(np.float64)
    for threads in (1, all_cores()):
        def ours():
            out = np.empty(x.size, np.float64)
            m.cast(x, out, threads)
            return out
        t = median_time(ours, repeats=5)
        agree = np.array_equal(ours(), expected)
        ok &= agree
        report("cast float32 -> float64", f"{x.size / 1e6:.0f}M values", threads, t, theirs, agree, peer="numpy")
    bandwidth_line("  read pass of the input", x.nbytes, M.one_pass * x.nbytes / M.nbytes, t)
    return ok


def run():
    m = mod("matrova")
    M = CountMatrix(CELLS, GENES, DENSITY)
    A = M.csr()
    ok = True
    ok = bench_row_index(m, M, A, ok)
    ok = bench_tocsc(m, M, A, ok)
    ok = bench_bounds(m, M, ok)
    ok = bench_sort(m, M, ok)
    ok = bench_column_index(m, M, A, ok)
    ok = bench_outer_index(m, M, A, ok)
    ok = bench_submatrix(m, M, A, ok)
    ok = bench_eliminate_zeros(m, M, ok)
    ok = bench_cast(m, M, ok)
    return ok


if __name__ == "__main__":
    run()
