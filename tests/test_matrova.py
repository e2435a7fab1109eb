"""matrova: sparse indexing of CSR matrices, checked against scipy.sparse / NumPy and hand-worked cases."""
import numpy as np
import pytest
import scipy.sparse as sp

from conftest import assert_same_bits, bits, load_test_module, mod, run_python, thread_counts, ADDRESS_CAP, skip_if_sanitized

INDEX_TYPES = [np.int32, np.int64]
SELECTION_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
BITS_TYPES = [np.uint32, np.uint64]
NUMERIC_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


@pytest.fixture
def matrova(level):
    return mod(level, "matrova")


def random_csr(seed, n_row, n_col, index_type=np.int32, value_bits=np.uint32, sort=False, density=0.3):
    """A CSR matrix with empty rows, unsorted rows, repeated columns in some rows and explicit zeros;
    its values are float bit patterns (NaN payloads and -0.0 among them) seen as `value_bits`."""
    rng = np.random.default_rng(seed)
    lengths = rng.binomial(n_col, density, n_row) if n_col else np.zeros(n_row, int)
    lengths[rng.random(n_row) < 0.15] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_type)
    nnz = int(indptr[-1])
    indices = rng.integers(0, max(n_col, 1), nnz).astype(index_type)
    if sort:
        for r in range(n_row):
            indices[indptr[r]:indptr[r + 1]].sort()
    float_type = np.float32 if value_bits == np.uint32 else np.float64
    values = rng.integers(-3, 9, nnz).astype(float_type)
    values[rng.random(nnz) < 0.05] = -0.0
    data = values.view(value_bits).copy()
    if nnz:
        data[rng.integers(0, nnz, max(1, nnz // 50))] = np.array([0x7FC00123], np.uint32).view(np.float32).astype(
            float_type).view(value_bits)  # a NaN with a payload
    return data, indices, indptr


def scipy_csr(data, indices, indptr, n_col):
    """The same matrix in SciPy, with 64-bit index arrays so SciPy never narrows or copies them."""
    return sp.csr_matrix((data, indices.astype(np.int64), indptr.astype(np.int64)),
                         shape=(len(indptr) - 1, n_col))


def same_rows(Bp, Bj, Bx, reference):
    np.testing.assert_array_equal(Bp.astype(np.int64), reference.indptr)
    np.testing.assert_array_equal(Bj.astype(np.int64), reference.indices)
    assert_same_bits(Bx, reference.data)


# ---- index validation and wrap-around ----------------------------------------------------------------

BOUNDS_CASES = [
    # x, length, check_bounds_and_negative_indices, wrap_around_check result and array, wrap_around array
    ([], 3, (False, False), False, [], []),
    ([0, 1], 0, (True, False), True, [0, 1], [0, 1]),
    ([3], 3, (True, False), True, [3], [3]),
    ([-3], 3, (False, True), False, [0], [0]),
    ([-1, 0], 3, (False, True), False, [2, 0], [2, 0]),
    ([-1, 5, -2], 3, (True, True), True, [2, 5, -2], [2, 5, 1]),
    ([-4], 3, (True, False), True, [-4], [-1]),
    ([2, 1, 0], 3, (False, False), False, [2, 1, 0], [2, 1, 0]),
    ([0], -5, (True, False), True, [0], [0]),
]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("x, length, negatives, wrapped_result, wrapped, wrap_only", BOUNDS_CASES)
def test_signed_bounds_hand_cases(matrova, index_type, x, length, negatives, wrapped_result, wrapped, wrap_only):
    x = np.array(x, index_type)
    assert matrova.check_bounds_and_negative_indices(x, length, 1) == negatives
    y = x.copy()
    assert matrova.check_bounds_and_wrap_around(y, length, 1) is wrapped_result
    np.testing.assert_array_equal(y, wrapped)
    z = x.copy()
    assert matrova.wrap_around(z, length, 1) is None
    np.testing.assert_array_equal(z, wrap_only)


@pytest.mark.parametrize("x, length, negatives, wrapped_result, wrapped, wrap_only", BOUNDS_CASES)
def test_signed_bounds_hand_cases_in_parallel(matrova, x, length, negatives, wrapped_result, wrapped, wrap_only):
    """The same cases with a team of up to one thread per entry (a length of 0 or below, -length wrapping
    to 0). With an out-of-bounds entry the negative flag and the wrapped entries are not fixed."""
    x = np.array(x, np.int64)
    unsigned = np.where(x < 0, 2**40, x).astype(np.uint64)
    for t in thread_counts(len(x)):
        found = matrova.check_bounds_and_negative_indices(x, length, t)
        assert found[0] is negatives[0]
        y = x.copy()
        assert matrova.check_bounds_and_wrap_around(y, length, t) is wrapped_result
        if not wrapped_result:
            assert found == negatives
            np.testing.assert_array_equal(y, wrapped)
        z = x.copy()
        matrova.wrap_around(z, length, t)
        np.testing.assert_array_equal(z, wrap_only)
        assert matrova.check_bounds_only(unsigned, max(length, 0), t) is bool((unsigned >= max(length, 0)).any())


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_signed_bounds_extremes_use_wide_arithmetic(matrova, index_type):
    low, high = np.iinfo(index_type).min, np.iinfo(index_type).max
    # The most negative index: out of bounds for every length, never negated.
    assert matrova.check_bounds_and_negative_indices(np.array([low], index_type), high, 1) == (True, False)
    assert matrova.check_bounds_and_negative_indices(np.array([-high], index_type), high, 1) == (False, True)
    assert matrova.check_bounds_and_negative_indices(np.array([low + 1], index_type), low, 1) == (True, False)
    x = np.array([-high, high - 1], index_type)
    assert matrova.check_bounds_and_wrap_around(x, high, 1) is False
    np.testing.assert_array_equal(x, [0, high - 1])
    x = np.array([low], index_type)
    matrova.wrap_around(x, 1, 1)  # wrapping arithmetic of the index type
    assert x[0] == low + 1


@pytest.mark.parametrize("index_type", [np.uint32, np.uint64])
def test_check_bounds_only(matrova, index_type):
    assert matrova.check_bounds_only(np.array([], index_type), 0, 1) is False
    assert matrova.check_bounds_only(np.array([0, 4], index_type), 5, 1) is False
    assert matrova.check_bounds_only(np.array([0, 5], index_type), 5, 1) is True
    assert matrova.check_bounds_only(np.array([1], index_type), 0, 1) is True
    if index_type == np.uint64:  # compared after widening, not cut to 32 bits
        assert matrova.check_bounds_only(np.array([2**32 + 1], index_type), 5, 1) is True


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("bad_at", [None, 0, 70_000, 199_999])
def test_bounds_do_not_depend_on_threads(matrova, index_type, bad_at):
    n, length = 200_000, 1000
    rng = np.random.default_rng(bad_at or 1)
    x = rng.integers(-length, length, n).astype(index_type)
    if bad_at is not None:
        x[bad_at] = length if bad_at % 2 else -length - 1
    expect_negative = bool((x[:bad_at] < 0).any()) if bad_at is not None else bool((x < 0).any())
    expect_wrapped = np.where(x < 0, x + length, x)
    unsigned = np.where(x < 0, length + 7, x).astype(np.uint32)
    for t in thread_counts(n):
        result = matrova.check_bounds_and_negative_indices(x, length, t)
        assert result[0] is (bad_at is not None)
        if bad_at is None or t <= 1:
            assert result[1] is expect_negative
        y = x.copy()
        assert matrova.check_bounds_and_wrap_around(y, length, t) is (bad_at is not None)
        if bad_at is None:
            np.testing.assert_array_equal(y, expect_wrapped)
        else:  # entries from the bad one on are never touched in the serial path
            assert y[bad_at] == x[bad_at]
            if t <= 1:
                np.testing.assert_array_equal(y[:bad_at], expect_wrapped[:bad_at])
                np.testing.assert_array_equal(y[bad_at:], x[bad_at:])
        z = x.copy()
        matrova.wrap_around(z, length, t)
        np.testing.assert_array_equal(z, np.where(x < 0, x + length, x))
        assert matrova.check_bounds_only(unsigned, length, t) is True
        assert matrova.check_bounds_only(unsigned, length + 8, t) is False


# ---- order tests and the per-row sort ---------------------------------------------------------------

ORDER_CASES = [
    # Ap, Aj, canonical, sorted
    ([0], [], True, True),
    ([0, 0, 0], [], True, True),
    ([0, 2, 3], [1, 1, 0], False, True),
    ([0, 3], [0, 2, 1], False, False),
    ([0, 2, 1, 3], [0, 1, 2], False, True),  # offsets decrease: only the canonical test sees it
    ([0, 2, 4], [-3, -1, 5, 0], False, False),
    ([0, 2, 4], [-3, -1, 0, 5], True, True),  # negative columns compare as negative numbers
    ([0, 2, 4], [0, 5, 1, 2], True, True),  # rows are not compared with each other
]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("Ap, Aj, canonical, sorted_", ORDER_CASES)
def test_order_tests_hand_cases(matrova, index_type, Ap, Aj, canonical, sorted_):
    Ap, Aj = np.array(Ap, index_type), np.array(Aj, index_type)
    for t in thread_counts(len(Ap) - 1):
        assert matrova.csr_has_canonical_format(len(Ap) - 1, Ap, Aj, t) is canonical
        assert matrova.csr_has_sorted_indices(len(Ap) - 1, Ap, Aj, t) is sorted_


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("bad_row", [None, 0, 1234, 2999])
def test_order_tests_against_scipy(matrova, index_type, bad_row):
    data, indices, indptr = random_csr(7, 3000, 50, index_type, sort=True, density=0.05)
    A = scipy_csr(data, indices, indptr, 50)
    A.sum_duplicates()
    indices, indptr = A.indices.astype(index_type), A.indptr.astype(index_type)
    if bad_row is not None:
        while indptr[bad_row + 1] - indptr[bad_row] < 2:
            bad_row = (bad_row + 1) % 3000
        s = indptr[bad_row]
        indices[s + 1] = indices[s]  # a repeat: sorted, not canonical
    B = scipy_csr(data[:len(indices)], indices, indptr, 50)
    for t in thread_counts(3000):
        assert matrova.csr_has_canonical_format(3000, indptr, indices, t) is bool(B.has_canonical_format)
        assert matrova.csr_has_sorted_indices(3000, indptr, indices, t) is True
    if bad_row is not None:
        indices[indptr[bad_row]] = indices[indptr[bad_row] + 1] + 1  # now a decrease
        for t in thread_counts(3000):
            assert matrova.csr_has_sorted_indices(3000, indptr, indices, t) is False
            assert matrova.csr_has_canonical_format(3000, indptr, indices, t) is False


def sorted_pairs_per_row(indices, data, indptr):
    return [sorted(zip(indices[s:e].tolist(), bits(data[s:e]).tolist())) for s, e in zip(indptr[:-1], indptr[1:])]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_bits", BITS_TYPES)
def test_sort_indices_against_scipy(matrova, index_type, value_bits):
    n_row, n_col = 500, 300
    data, indices, indptr = random_csr(3, n_row, n_col, index_type, value_bits)
    extra = np.concatenate([indptr, [indptr[-1] + 5, indptr[-1] + 9]]).astype(index_type)  # Ap longer than n_row + 1
    reference = scipy_csr(data.copy(), indices.copy(), indptr, n_col)
    reference.sort_indices()
    expected_pairs = sorted_pairs_per_row(indices, data, indptr)
    for t in thread_counts(n_row):
        Aj, Ax = indices.copy(), data.copy()
        assert matrova.csr_sort_indices(n_row, extra, Aj, Ax, t) is None
        np.testing.assert_array_equal(Aj, reference.indices)
        assert sorted_pairs_per_row(Aj, Ax, indptr) == expected_pairs
        assert matrova.csr_has_sorted_indices(n_row, indptr, Aj, t)


def test_sort_indices_single_long_rows(matrova, level):
    """Rows long enough for every path of the sort, including an input built to defeat its pivots."""
    probe = load_test_module(level, "iter_tuple_probe")
    worst = np.empty(3000, np.int64)
    probe.adversary(worst)
    for keys in (worst, np.arange(3000)[::-1].copy(), np.random.default_rng(0).integers(0, 40, 3000)):
        Aj, Ax = keys.astype(np.int64), np.arange(keys.size, dtype=np.uint64)
        matrova.csr_sort_indices(1, np.array([0, keys.size], np.int64), Aj, Ax, 1)
        assert (np.diff(Aj) >= 0).all()
        np.testing.assert_array_equal(keys[Ax.astype(np.int64)], Aj)


# Which path of the standard sort runs shows in the operands of its comparisons: partitioning compares
# two proxies, insertion sort a copied pair with a proxy, and only the heap-sort fallback a proxy with a
# copied pair.
SORT_PATH_CASES = [
    ("short rows: insertion sort only", lambda: np.array([5, 3, 9, 1, 1, 0, 7], np.int64), False),
    ("reversed", lambda: np.arange(2000, dtype=np.int64)[::-1].copy(), False),
    ("random with repeats", lambda: np.random.default_rng(1).integers(0, 50, 5000), False),
    ("adversarial: heap-sort fallback", None, True),
]


@pytest.mark.parametrize("name, make_keys, heap", SORT_PATH_CASES, ids=[c[0] for c in SORT_PATH_CASES])
def test_iter_tuple_through_every_sort_path(level, name, make_keys, heap):
    probe = load_test_module(level, "iter_tuple_probe")
    if make_keys is None:
        keys = np.empty(4000, np.int64)
        probe.adversary(keys)
    else:
        keys = make_keys().astype(np.int64)
    original = keys.copy()
    values = np.arange(keys.size, dtype=np.uint64)
    proxy_proxy, copy_proxy, proxy_copy, _ = probe.sort_pairs(keys, values)
    assert (np.diff(keys) >= 0).all()
    np.testing.assert_array_equal(original[values.astype(np.int64)], keys)  # each value kept its key
    assert np.array_equal(np.sort(values), np.arange(keys.size))
    assert copy_proxy > 0  # insertion sort
    assert (proxy_copy > 0) is heap
    if keys.size > 16:
        assert proxy_proxy > 0  # partitioning


# ---- CSR to CSC -----------------------------------------------------------------------------------------

def tocsc(matrova, n_row, n_col, Ap, Aj, Ax, t, sentinel=7):
    nnz = int(Ap[n_row])
    Bp = np.full(n_col + 3, sentinel, Ap.dtype)
    Bi = np.full(nnz + 2, sentinel, Ap.dtype)
    Bx = np.full(nnz + 2, sentinel, Ax.dtype)
    assert matrova.csr_tocsc(n_row, n_col, Ap, Aj, Ax, Bp, Bi, Bx, t) is None
    assert (Bp[n_col + 1:] == sentinel).all() and (Bi[nnz:] == sentinel).all() and (Bx[nnz:] == sentinel).all()
    return Bp[:n_col + 1], Bi[:nnz], Bx[:nnz]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_bits", BITS_TYPES)
def test_tocsc_against_scipy(matrova, index_type, value_bits):
    n_row, n_col = 400, 120
    data, indices, indptr = random_csr(11, n_row, n_col, index_type, value_bits)
    reference = scipy_csr(data, indices, indptr, n_col).tocsc()  # stable, keeps duplicates and zeros
    longer = np.concatenate([indptr, indptr[-1:] + 1000]).astype(index_type)  # Ap past n_row + 1
    for Ap in (indptr, longer):
        for t in thread_counts(n_row):
            Bp, Bi, Bx = tocsc(matrova, n_row, n_col, Ap, indices, data, t)
            same_rows(Bp, Bi, Bx, reference)


@pytest.mark.parametrize("n_row, n_col", [(0, 4), (0, 0), (3, 0), (1, 5), (5, 1)])
def test_tocsc_degenerate_shapes(matrova, n_row, n_col):
    data, indices, indptr = random_csr(2, n_row, n_col, np.int64, np.uint64)
    reference = scipy_csr(data, indices, indptr, n_col).tocsc()
    for t in thread_counts(n_row):
        same_rows(*tocsc(matrova, n_row, n_col, indptr, indices, data, t), reference)


def test_tocsc_refuses_empty_Ap(matrova):
    empty = np.array([], np.int32)
    with pytest.raises(ValueError):
        matrova.csr_tocsc(0, 2, empty, empty, np.array([], np.uint32), np.zeros(3, np.int32), empty.copy(),
                          np.array([], np.uint32), 1)
    with pytest.raises(ValueError):
        matrova.csr_sort_indices(0, empty, empty.copy(), np.array([], np.uint32), 1)


# ---- row selection by index and by slice -------------------------------------------------------------

def fill_rows(fn, selected, head, Ap, Aj, Ax, t):
    """Bp from the lengths of the selected rows, then the filling pass; returns (Bp, Bj, Bx, result)."""
    lengths = (Ap[1:] - Ap[:-1])[np.asarray(selected, np.int64)] if len(selected) else np.array([], Ap.dtype)
    Bp = np.concatenate([[0], np.cumsum(lengths)]).astype(Ap.dtype)
    Bj = np.full(int(Bp[-1]) + 1, -9, Ap.dtype)
    Bx = np.full(int(Bp[-1]) + 1, 9, Ax.dtype)
    result = fn(*head, Ap, Aj, Ax, Bp, Bj, Bx, t)
    assert Bj[-1] == -9 and Bx[-1] == 9  # nothing past Bp[-1]
    return Bp, Bj[:-1], Bx[:-1], result


def order_flags(A):
    A = A.copy()
    return bool(A.has_canonical_format), bool(A.has_sorted_indices)


def matrova_flags_of(M):
    """(canonical, sorted) of a CSR matrix by the pairs inside each row."""
    canonical = all(np.all(np.diff(M.indices[s:e]) > 0) for s, e in zip(M.indptr[:-1], M.indptr[1:]))
    sorted_ = all(np.all(np.diff(M.indices[s:e]) >= 0) for s, e in zip(M.indptr[:-1], M.indptr[1:]))
    return canonical, sorted_


@pytest.mark.parametrize("row_type", SELECTION_TYPES)
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_bits", BITS_TYPES)
def test_row_index_against_scipy(matrova, row_type, index_type, value_bits):
    n_row, n_col = 300, 40
    data, indices, indptr = random_csr(5, n_row, n_col, index_type, value_bits)
    A = scipy_csr(data, indices, indptr, n_col)
    rows = np.random.default_rng(1).integers(0, n_row, 500).astype(row_type)  # repeats, any order
    reference = A[rows.astype(np.int64)]
    ref_flags = matrova_flags_of(reference)
    for fn in (matrova.csr_row_index, matrova.csr_row_index_check):
        for t in thread_counts(len(rows)):
            Bp, Bj, Bx, result = fill_rows(fn, rows, (len(rows), rows), indptr, indices, data, t)
            same_rows(Bp, Bj, Bx, reference)
            if fn is matrova.csr_row_index:
                assert result is None
            else:
                assert result == ref_flags


ROW_FLAG_CASES = [
    # rows chosen from the matrix below, flags of csr_row_index_check
    ([], (True, True)),
    ([0, 3], (True, True)),  # row 3 empty; row 0 then row 0's end > row 3's start does not count
    ([0, 0], (True, True)),
    ([1], (False, True)),  # repeated column
    ([2], (False, False)),  # a decrease
    ([0, 1, 2], (False, False)),
]
FLAG_MATRIX = ([0, 2, 4, 7, 7], [3, 8, 1, 1, 5, 2, 6])  # row 0 canonical, 1 repeat, 2 decrease, 3 empty


@pytest.mark.parametrize("rows, flags", ROW_FLAG_CASES)
def test_row_index_check_flags(matrova, rows, flags):
    Ap, Aj = (np.array(a, np.int32) for a in FLAG_MATRIX)
    Ax = np.arange(len(Aj), dtype=np.uint32)
    rows = np.array(rows, np.uint32)
    for t in thread_counts(len(rows)):
        assert fill_rows(matrova.csr_row_index_check, rows, (len(rows), rows), Ap, Aj, Ax, t)[3] == flags


SLICES = [
    (0, 300, 1), (5, 290, 7), (299, -1, -1), (4, -1, -1), (250, 3, -13), (10, 10, 1), (10, 20, -1), (20, 10, 1),
    (7, 300, 2**31 - 1), (299, -1, -(2**31 - 1)), (0, 2**31 - 1, 2**31 - 1),
]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_bits", BITS_TYPES)
def test_row_slice_against_scipy(matrova, index_type, value_bits):
    n_row, n_col = 300, 30
    data, indices, indptr = random_csr(9, n_row, n_col, index_type, value_bits)
    A = scipy_csr(data, indices, indptr, n_col)
    for start, stop, step in SLICES:
        rows = np.array(range(start, stop, step), np.int64)
        reference = A[rows] if len(rows) else sp.csr_matrix((0, n_col))
        ref_flags = matrova_flags_of(reference)
        for fn in (matrova.csr_row_slice, matrova.csr_row_slice_check):
            for t in thread_counts(len(rows)):
                Bp, Bj, Bx, result = fill_rows(fn, rows, (start, stop, step), indptr, indices, data, t)
                same_rows(Bp, Bj, Bx, reference)
                if fn is matrova.csr_row_slice_check:
                    assert result == ref_flags


@pytest.mark.parametrize("start, stop, step, rows", [
    (4, -1, -1, [4, 3, 2, 1, 0]),
    (1, 4, 2**31 - 1, [1]),  # one row, the stride does not overflow
    (4, 0, -(2**31), [4]),
    (-(2**31), 2**31 - 1, 2**31 - 1, None),  # three rows, the first negative: refused
])
def test_row_slice_range_arithmetic(matrova, start, stop, step, rows):
    Ap = np.arange(6, dtype=np.int32)
    Aj = np.arange(5, dtype=np.int32)
    Ax = np.arange(10, 15, dtype=np.uint32)
    if rows is None:
        Bp = np.zeros(4, np.int32)
        for fn in (matrova.csr_row_slice, matrova.csr_row_slice_check):
            with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
                fn(start, stop, step, Ap, Aj, Ax, Bp, np.zeros(3, np.int32), np.zeros(3, np.uint32), 1)
        return
    for t in thread_counts(len(rows)):
        Bp, Bj, Bx, _ = fill_rows(matrova.csr_row_slice, rows, (start, stop, step), Ap, Aj, Ax, t)
        np.testing.assert_array_equal(Bj, rows)
        np.testing.assert_array_equal(Bx, np.array(rows) + 10)


@pytest.mark.parametrize("threads", [1, 4])
def test_row_slice_zero_step_and_negative_rows(matrova, threads):
    Ap = np.array([0, 1, 2, 3], np.int64)
    Aj = np.array([0, 1, 2], np.int64)
    Ax = np.array([1, 2, 3], np.uint64)
    Bp, Bj, Bx = np.zeros(4, np.int64), np.full(3, -1, np.int64), np.zeros(3, np.uint64)
    with pytest.raises(ValueError, match="must not be zero"):
        matrova.csr_row_slice(0, 3, 0, Ap, Aj, Ax, Bp, Bj, Bx, threads)
    assert matrova.csr_row_slice_check(0, 3, 0, Ap, Aj, Ax, Bp, Bj, Bx, threads) == (True, True)
    for fn in (matrova.csr_row_slice, matrova.csr_row_slice_check):
        with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
            fn(-1, 3, 1, Ap, Aj, Ax, Bp, Bj, Bx, threads)
        with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
            fn(2, -3, -1, Ap, Aj, Ax, Bp, Bj, Bx, threads)
    assert (Bj == -1).all()  # refused before anything was copied


# ---- binding ----------------------------------------------------------------------------------------

def test_binding_errors(matrova):
    x = np.array([1, 2], np.int32)
    cases = [
        (lambda: matrova.check_bounds_only(np.array([1], np.int32), 3, 1), TypeError, "No matching signature found"),
        (lambda: matrova.check_bounds_and_wrap_around(x.copy(), 2**31, 1), OverflowError, "value too large"),
        (lambda: matrova.check_bounds_only(np.array([1], np.uint32), -1, 1), OverflowError,
         "can't convert negative value to unsigned int"),
        (lambda: matrova.wrap_around(None, 3, 1), TypeError, "Argument 'x' must not be None"),
        (lambda: matrova.check_bounds_and_wrap_around(np.frombuffer(b"\0" * 8, np.int32), 3, 1), ValueError,
         "read-only"),
        (lambda: matrova.csr_sort_indices(1, np.array([0, 1], np.int32), np.array([0], np.int64),
                                          np.array([1], np.uint32), 1), ValueError, "Buffer dtype mismatch"),
        (lambda: matrova.csr_tocsc(0, 0, np.zeros(1, np.int32)), TypeError, "takes exactly 9 positional arguments"),
        (lambda: matrova.csr_row_index(1, np.zeros(1, np.float32), np.array([0, 1], np.int32), np.zeros(1, np.int32),
                                       np.zeros(1, np.uint32), np.zeros(2, np.int32), np.zeros(1, np.int32),
                                       np.zeros(1, np.uint32), 1), TypeError, "No matching signature found"),
        (lambda: matrova.csr_outer_index1([0], np.zeros(1, np.int32), 1, np.array([0, 1], np.int32),
                                          np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(2, np.int32), 1),
         TypeError, "No matching signature found"),
        (lambda: matrova.csr_column_index1(1, np.zeros((1, 1), np.int32), 1, 1, np.array([0, 1], np.int32),
                                           np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(2, np.int32), 1),
         ValueError, "Buffer has wrong number of dimensions"),
        (lambda: matrova.cast(np.zeros(2, np.float32), np.zeros(2, np.float16), 1), TypeError,
         "No matching signature found"),
    ]
    for fn, error, text in cases:
        with pytest.raises(error, match=text):
            fn()


# ---- interrupts ---------------------------------------------------------------------------------------

INTERRUPT_SCRIPT = """
import signal, sys
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
m = mod({level}, "matrova")
# The timer can ring just after a call returned, and the interpreter may run the handler only once the
# loop has left the try: the handler raises only while a call is under way, so such a late ring is ignored.
armed = False


def ring(signum, frame):
    if armed:
        raise KeyboardInterrupt


signal.signal(signal.SIGALRM, ring)

n = 3_000_000  # one entry per row, all in column 0
Ap = np.arange(n + 1, dtype=np.int32)
Aj = np.zeros(n, np.int32)
Ax = np.arange(n, dtype=np.uint32)
rows = np.arange(n, dtype=np.uint32)[::-1].copy()
Bp = Ap.copy()
one = np.ones(1, np.int32)  # col_offsets of a selection of column 0 once
order = np.zeros(1, np.int64)
calls = {{
    "csr_row_index": lambda Bj, Bx: m.csr_row_index(n, rows, Ap, Aj, Ax, Bp, Bj, Bx, 1),
    "csr_row_slice": lambda Bj, Bx: m.csr_row_slice(n - 1, -1, -1, Ap, Aj, Ax, Bp, Bj, Bx, 1),
    "csr_row_slice_check": lambda Bj, Bx: m.csr_row_slice_check(n - 1, -1, -1, Ap, Aj, Ax, Bp, Bj, Bx, 1),
    "csr_tocsc": lambda Bj, Bx: m.csr_tocsc(n, 1, Ap, Aj, Ax, np.zeros(2, np.int32), Bj, Bx, 1),
    "get_csr_submatrix2": lambda Bj, Bx: m.get_csr_submatrix2(n, 1, Ap, Aj, Ax, 0, n, 0, 1, Bp, Bj, Bx, 1),
    "csr_column_index2": lambda Bj, Bx: m.csr_column_index2(order, one, n, Ap, Aj, Ax, Bp, Bj, Bx, 1),
    "csr_outer_index2": lambda Bj, Bx: m.csr_outer_index2(rows, order, one, n, Ap, Aj, Ax, Bp, Bj, Bx, 1),
    "csr_sample_values": lambda Bj, Bx: m.csr_sample_values(n, Ap, Aj, Ax.view(np.float32), n, rows, Aj,
                                                             Bx.view(np.float32), 1),
    # Parallel sections: the calling thread's block checks, and the call raises after the join.
    "csr_row_index parallel": lambda Bj, Bx: m.csr_row_index(n, rows, Ap, Aj, Ax, Bp, Bj, Bx, 4),
    "csr_tocsc parallel": lambda Bj, Bx: m.csr_tocsc(n, 1, Ap, Aj, Ax, np.zeros(2, np.int32), Bj, Bx, 4),
    "csr_sample_values parallel": lambda Bj, Bx: m.csr_sample_values(n, Ap, Aj, Ax.view(np.float32), n, rows, Aj,
                                                                      Bx.view(np.float32), 4),
    "csr_row_slice parallel": lambda Bj, Bx: m.csr_row_slice(n - 1, -1, -1, Ap, Aj, Ax, Bp, Bj, Bx, 4),
    "get_csr_submatrix2 parallel": lambda Bj, Bx: m.get_csr_submatrix2(n, 1, Ap, Aj, Ax, 0, n, 0, 1, Bp, Bj, Bx, 4),
    "csr_column_index2 parallel": lambda Bj, Bx: m.csr_column_index2(order, one, n, Ap, Aj, Ax, Bp, Bj, Bx, 4),
    "csr_outer_index2 parallel": lambda Bj, Bx: m.csr_outer_index2(rows, order, one, n, Ap, Aj, Ax, Bp, Bj, Bx, 4),
}}
for name, call in calls.items():
    for attempt in range(300):
        Bj = np.full(n, -1, np.int32)
        Bx = np.full(n, 0xFFFFFFFF, np.uint32)
        try:
            armed = True
            signal.setitimer(signal.ITIMER_REAL, 0.0005 * (attempt % 16 + 1))
            call(Bj, Bx)
            armed = False
            signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            armed = False
            written = Bx != 0xFFFFFFFF
            if written.any() and not written.all():  # stopped inside the call, part-way
                print(name, "interrupted")
                break
    else:
        print(name, "never interrupted")
"""


def test_serial_loops_raise_keyboard_interrupt(level):
    proc = run_python(INTERRUPT_SCRIPT.format(level=level))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    for name in ("csr_row_index", "csr_row_slice", "csr_row_slice_check", "csr_tocsc", "get_csr_submatrix2",
                 "csr_column_index2", "csr_outer_index2", "csr_sample_values", "csr_row_index parallel",
                 "csr_tocsc parallel", "csr_sample_values parallel", "csr_row_slice parallel",
                 "get_csr_submatrix2 parallel", "csr_column_index2 parallel", "csr_outer_index2 parallel"):
        assert f"{name} interrupted" in lines


# ---- sub-matrix extraction ------------------------------------------------------------------------------

def submatrix_reference(Ap, Aj, Ax, ir0, ir1, ic0, ic1):
    """Bp, Bj, Bx of rows [ir0, ir1) restricted to columns [ic0, ic1): stored order kept, shifted by ic0."""
    Bp, Bj, Bx = [0], [], []
    for r in range(ir0, max(ir0, ir1)):
        s, e = int(Ap[r]), int(Ap[r + 1])
        keep = [jj for jj in range(s, e) if ic0 <= Aj[jj] < ic1]
        Bj += [int(Aj[jj]) - ic0 for jj in keep]
        Bx += [Ax[jj] for jj in keep]
        Bp.append(Bp[-1] + len(keep))
    return np.array(Bp), np.array(Bj, np.int64), np.array(Bx, Ax.dtype)


def submatrix(matrova, pass1, pass2, n_col, Ap, Aj, Ax, bounds, t1, t2):
    ir0, ir1, ic0, ic1 = bounds
    rows = max(0, ir1 - ir0)
    Bp = np.full(rows + 2, -7, Ap.dtype)
    flags = getattr(matrova, pass1)(len(Ap) - 1, n_col, Ap, Aj, ir0, ir1, ic0, ic1, Bp, t1)
    assert Bp[rows + 1] == -7  # nothing past the selected rows
    nnz = int(Bp[rows])
    Bj = np.full(nnz + 1, -7, Ap.dtype)
    Bx = np.full(nnz + 1, 7, Ax.dtype)
    assert getattr(matrova, pass2)(len(Ap) - 1, n_col, Ap, Aj, Ax, ir0, ir1, ic0, ic1, Bp, Bj, Bx, t2) is None
    assert Bj[nnz] == -7 and Bx[nnz] == 7
    return Bp[:rows + 1], Bj[:nnz], Bx[:nnz], flags


SUBMATRIX_BOUNDS = [(0, 200, 0, 50), (17, 140, 5, 31), (150, 200, 40, 50), (3, 4, -5, 9), (60, 60, 0, 50),
                    (10, 20, 30, 30), (10, 20, 40, 12), (199, 200, 0, 50)]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_bits", BITS_TYPES)
def test_submatrix_against_scipy(matrova, index_type, value_bits):
    n_row, n_col = 200, 50
    data, indices, indptr = random_csr(13, n_row, n_col, index_type, value_bits)
    A = scipy_csr(data.view(np.float32 if value_bits == np.uint32 else np.float64), indices, indptr, n_col)
    for ir0, ir1, ic0, ic1 in SUBMATRIX_BOUNDS:
        ref_p, ref_j, ref_x = submatrix_reference(indptr, indices, data, ir0, ir1, ic0, ic1)
        dense = A[ir0:ir1, max(ic0, 0):max(ic1, ic0, 0)].toarray()
        ref_flags = matrova_flags_of(sp.csr_matrix((data, indices, indptr), shape=(n_row, n_col))[ir0:max(ir0, ir1)])
        for pass1 in ("get_csr_submatrix1", "get_csr_submatrix1_check"):
            for t1, t2 in [(1, 1), (0, 3), (3, 7), (2, 1), (7, 1000)]:
                Bp, Bj, Bx, flags = submatrix(matrova, pass1, "get_csr_submatrix2", n_col, indptr, indices, data,
                                              (ir0, ir1, ic0, ic1), t1, t2)
                np.testing.assert_array_equal(Bp, ref_p)
                np.testing.assert_array_equal(Bj, ref_j)
                assert_same_bits(Bx, ref_x)
                if ic0 >= 0 and ic1 > ic0:
                    B = sp.csr_matrix((Bx.view(A.dtype), Bj, Bp), shape=dense.shape)
                    np.testing.assert_array_equal(B.toarray(), dense)
                if pass1.endswith("_check"):
                    assert flags == ref_flags
                else:
                    assert flags is None


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_submatrix_sorted_forms_match_plain_forms(matrova, index_type):
    n_row, n_col = 200, 50
    data, indices, indptr = random_csr(17, n_row, n_col, index_type, np.uint64, sort=True)  # sorted, repeats
    for bounds in SUBMATRIX_BOUNDS:
        ref_p, ref_j, ref_x = submatrix_reference(indptr, indices, data, *bounds)
        for pass1 in ("get_csr_submatrix1", "get_csr_submatrix1_sorted"):
            for pass2 in ("get_csr_submatrix2", "get_csr_submatrix2_sorted"):
                for t in (1, 3):
                    Bp, Bj, Bx, _ = submatrix(matrova, pass1, pass2, n_col, indptr, indices, data, bounds, t, t)
                    np.testing.assert_array_equal(Bp, ref_p)
                    np.testing.assert_array_equal(Bj, ref_j)
                    assert_same_bits(Bx, ref_x)


@pytest.mark.parametrize("ir0, ir1", [(5, 2), (2**31 - 1, 0)])
def test_submatrix_reversed_row_range_is_empty(matrova, ir0, ir1):
    data, indices, indptr = random_csr(1, 10, 6)
    for pass1 in ("get_csr_submatrix1", "get_csr_submatrix1_check", "get_csr_submatrix1_sorted"):
        for t in (1, 4):
            Bp = np.full(4, -7, np.int32)
            flags = getattr(matrova, pass1)(10, 6, indptr, indices, ir0, ir1, 0, 6, Bp, t)
            np.testing.assert_array_equal(Bp, [0, -7, -7, -7])
            assert flags in (None, (True, True))
            Bj, Bx = np.full(2, -7, np.int32), np.full(2, 7, np.uint32)
            for pass2 in ("get_csr_submatrix2", "get_csr_submatrix2_sorted"):
                getattr(matrova, pass2)(10, 6, indptr, indices, data, ir0, ir1, 0, 6, Bp, Bj, Bx, t)
                assert (Bj == -7).all() and (Bx == 7).all()


SUBMATRIX_FLAG_CASES = [
    # one selected row's columns, column range, flags
    ([1, 4, 9], (0, 10), (True, True)),
    ([1, 4, 4], (0, 3), (False, True)),  # the repeat lies outside the column range and still counts
    ([1, 9, 4], (0, 10), (False, False)),
]


@pytest.mark.parametrize("row, columns, flags", SUBMATRIX_FLAG_CASES)
def test_submatrix_check_flags(matrova, row, columns, flags):
    Aj = np.array([5, 2] + row + [3, 3], np.int64)  # rows 0 and 2 are unsorted and never selected
    Ap = np.array([0, 2, 2 + len(row), len(Aj)], np.int64)
    for t in (1, 2):
        Bp = np.zeros(2, np.int64)
        assert matrova.get_csr_submatrix1_check(3, 10, Ap, Aj, 1, 2, *columns, Bp, t) == flags


# ---- column and outer selection ----------------------------------------------------------------------

def selection_reference(Ap, Aj, Ax, rows, cols):
    """B = A[rows][:, cols] entry by entry as the passes build it: each stored value of a listed row in
    stored order, then one entry per choice of its column in the order of a stable argsort of cols."""
    order = np.argsort(cols, kind="stable")
    slots = {}
    for k in order:
        slots.setdefault(int(cols[k]), []).append(int(k))
    Bp, Bj, Bx = [0], [], []
    for r in rows:
        for jj in range(int(Ap[r]), int(Ap[r + 1])):
            for k in slots.get(int(Aj[jj]), []):
                Bj.append(k)
                Bx.append(Ax[jj])
        Bp.append(len(Bj))
    return np.array(Bp), np.array(Bj, np.int64), np.array(Bx, Ax.dtype), order


def column_select(matrova, n_col, Ap, Aj, Ax, cols, t1, t2, sentinel=-7):
    n_row = len(Ap) - 1
    col_offsets = np.full(n_col + 2, sentinel, Ap.dtype)
    Bp = np.full(n_row + 1, sentinel, Ap.dtype)
    assert matrova.csr_column_index1(len(cols), cols, n_row, n_col, Ap, Aj, col_offsets, Bp, t1) is None
    nnz = int(Bp[-1])
    Bj, Bx = np.full(nnz, sentinel, Ap.dtype), np.full(nnz, 7, Ax.dtype)
    order = np.argsort(cols, kind="stable").astype(np.int64)
    assert matrova.csr_column_index2(order, col_offsets, Ap[-1], Ap, Aj, Ax, Bp, Bj, Bx, t2) is None
    return col_offsets, Bp, Bj, Bx


@pytest.mark.parametrize("col_type", SELECTION_TYPES)
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_bits", BITS_TYPES)
def test_column_selection_against_scipy(matrova, col_type, index_type, value_bits):
    n_row, n_col = 150, 40
    data, indices, indptr = random_csr(19, n_row, n_col, index_type, value_bits)
    cols = np.random.default_rng(2).integers(0, n_col, 60).astype(col_type)  # repeated, unsorted, some unchosen
    ref_p, ref_j, ref_x, _ = selection_reference(indptr, indices, data, range(n_row), cols)
    values = data.view(np.float32 if value_bits == np.uint32 else np.float64)
    dense = scipy_csr(values, indices, indptr, n_col)[:, cols.astype(np.int64)].toarray()
    for t1, t2 in [(1, 1), (0, 2), (3, 1), (2, 7), (7, 3), (n_row + 5, n_row + 5)]:
        col_offsets, Bp, Bj, Bx = column_select(matrova, n_col, indptr, indices, data, cols, t1, t2)
        np.testing.assert_array_equal(col_offsets[:n_col], np.searchsorted(np.sort(cols), np.arange(n_col), "right"))
        assert (col_offsets[n_col:] == 0).all() if t1 <= 1 else (col_offsets[n_col:] == -7).all()
        np.testing.assert_array_equal(Bp, ref_p)
        np.testing.assert_array_equal(Bj, ref_j)
        assert_same_bits(Bx, ref_x)
        B = sp.csr_matrix((Bx.view(values.dtype), Bj, Bp), shape=(n_row, len(cols)))
        np.testing.assert_array_equal(B.toarray(), dense)


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_column_selection_pass1_reads_only_n_row_rows(matrova, index_type):
    """An Ap longer than n_row + 1: the row blocks of the parallel pass cover rows 0 .. n_row - 1 only, as
    the serial pass does, and Bp gets nothing past its n_row + 1 entries."""
    n_row, n_col = 60, 12
    data, indices, indptr = random_csr(41, n_row, n_col, index_type)
    longer = np.concatenate([indptr, indptr[-1:] + 500, indptr[-1:] + 900]).astype(index_type)
    cols = np.random.default_rng(4).integers(0, n_col, 20).astype(np.int64)
    ref_p, _, _, _ = selection_reference(indptr, indices, data, range(n_row), cols)
    for t in thread_counts(n_row):
        col_offsets = np.full(n_col, -7, index_type)
        Bp = np.full(n_row + 3, -7, index_type)
        matrova.csr_column_index1(len(cols), cols, n_row, n_col, longer, indices, col_offsets, Bp, t)
        np.testing.assert_array_equal(Bp[:n_row + 1], ref_p)
        assert (Bp[n_row + 1:] == -7).all()
        np.testing.assert_array_equal(col_offsets, np.searchsorted(np.sort(cols), np.arange(n_col), "right"))


def test_column_selection_worked_example(matrova):
    Ap, Aj, Ax = np.array([0, 2], np.int32), np.array([0, 2], np.int32), np.array([10, 20], np.uint32)
    col_offsets, Bp, Bj, Bx = column_select(matrova, 3, Ap, Aj, Ax, np.array([2, 0], np.uint32), 1, 1)
    np.testing.assert_array_equal(col_offsets[:3], [1, 1, 2])
    np.testing.assert_array_equal(Bp, [0, 2])
    np.testing.assert_array_equal(Bj, [1, 0])
    np.testing.assert_array_equal(Bx, [10, 20])
    _, Bp, Bj, Bx = column_select(matrova, 3, Ap, Aj, Ax, np.array([1, 1], np.int64), 1, 1)
    np.testing.assert_array_equal(Bp, [0, 0])


@pytest.mark.parametrize("threads", [1, 5])
def test_column_selection_empty_inputs(matrova, threads):
    data, indices, indptr = random_csr(4, 6, 5)
    col_offsets, Bp, Bj, Bx = column_select(matrova, 5, indptr, indices, data, np.array([], np.int32), threads, threads)
    assert (col_offsets[:5] == 0).all() and (Bp == 0).all() and Bj.size == 0
    col_offsets, Bp, Bj, _ = column_select(matrova, 5, np.array([0], np.int32), np.array([], np.int32),
                                           np.array([], np.uint32), np.array([1, 1, 3], np.int32), threads, threads)
    np.testing.assert_array_equal(col_offsets[:5], [0, 2, 2, 3, 3])
    np.testing.assert_array_equal(Bp, [0])
    # No rows at all (an empty Ap): no work, nothing read or written.
    empty = np.array([], np.int32)
    Bj = np.full(3, -7, np.int32)
    assert matrova.csr_column_index2(np.zeros(3, np.int64), np.array([1, 2], np.int32), 3, empty, empty,
                                     np.array([], np.uint32), empty, Bj, np.zeros(3, np.uint32), threads) is None
    assert matrova.csr_outer_index2(np.zeros(2, np.int32), np.zeros(3, np.int64), np.array([1, 2], np.int32), 3,
                                    empty, empty, np.array([], np.uint32), np.zeros(3, np.int32), Bj,
                                    np.zeros(3, np.uint32), threads) is None
    assert (Bj == -7).all()


def outer_select(matrova, n_col, Ap, Aj, Ax, rows, cols, t1, t2):
    col_offsets = np.full(n_col, -7, Ap.dtype)
    Bp = np.full(len(rows) + 1, -7, Ap.dtype)
    assert matrova.csr_outer_index1(rows, cols, n_col, Ap, Aj, col_offsets, Bp, t1) is None
    nnz = int(Bp[-1])
    Bj, Bx = np.full(nnz, -7, Ap.dtype), np.full(nnz, 7, Ax.dtype)
    order = np.argsort(cols, kind="stable").astype(np.int64)
    assert matrova.csr_outer_index2(rows, order, col_offsets, 12345, Ap, Aj, Ax, Bp, Bj, Bx, t2) is None
    return col_offsets, Bp, Bj, Bx


@pytest.mark.parametrize("row_type", SELECTION_TYPES)
@pytest.mark.parametrize("col_type", [np.int32, np.uint64])
@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_outer_selection_against_scipy(matrova, row_type, col_type, index_type):
    n_row, n_col = 120, 30
    data, indices, indptr = random_csr(23, n_row, n_col, index_type, np.uint64)
    rng = np.random.default_rng(3)
    rows = rng.integers(0, n_row, 90).astype(row_type)
    cols = rng.integers(0, n_col, 25).astype(col_type)
    ref_p, ref_j, ref_x, _ = selection_reference(indptr, indices, data, rows.astype(np.int64), cols)
    values = data.view(np.float64)
    dense = scipy_csr(values, indices, indptr, n_col)[rows.astype(np.int64)][:, cols.astype(np.int64)].toarray()
    for t1, t2 in [(1, 1), (0, 3), (2, 1), (7, 7), (100, 1000)]:
        _, Bp, Bj, Bx = outer_select(matrova, n_col, indptr, indices, data, rows, cols, t1, t2)
        np.testing.assert_array_equal(Bp, ref_p)
        np.testing.assert_array_equal(Bj, ref_j)
        assert_same_bits(Bx, ref_x)
        np.testing.assert_array_equal(sp.csr_matrix((Bx.view(np.float64), Bj, Bp), shape=dense.shape).toarray(), dense)


@pytest.mark.parametrize("threads", [1, 3])
def test_outer_selection_worked_example(matrova, threads):
    Ap = np.array([0, 2, 2, 3], np.int64)
    Aj = np.array([0, 2, 1], np.int64)
    Ax = np.array([1, 2, 5], np.uint32)  # a, b, e
    col_offsets, Bp, Bj, Bx = outer_select(matrova, 3, Ap, Aj, Ax, np.array([2, 0, 0], np.int32),
                                           np.array([2, 1], np.int32), threads, threads)
    np.testing.assert_array_equal(col_offsets, [0, 1, 2])
    np.testing.assert_array_equal(Bp, [0, 1, 2, 3])
    np.testing.assert_array_equal(Bj, [1, 0, 0])
    np.testing.assert_array_equal(Bx, [5, 2, 2])
    # Empty selections: Bp all 0, col_offsets still cleared and cumulated.
    col_offsets, Bp, Bj, _ = outer_select(matrova, 3, Ap, Aj, Ax, np.array([], np.uint32),
                                          np.array([1, 1], np.int32), threads, threads)
    np.testing.assert_array_equal(col_offsets, [0, 2, 2])
    np.testing.assert_array_equal(Bp, [0])
    col_offsets, Bp, Bj, _ = outer_select(matrova, 3, Ap, Aj, Ax, np.array([0, 2], np.uint32),
                                          np.array([], np.int32), threads, threads)
    assert (col_offsets == 0).all() and (Bp == 0).all() and Bj.size == 0


def edge_rows_matrix(index_type):
    """40 rows whose stored values lie in the first three and the last three only: the row blocks by
    stored values of a selection from row 10 on start past 0 and most of them are empty."""
    data, indices, indptr = random_csr(43, 40, 9, index_type, density=0.8)
    lengths = np.diff(indptr)
    lengths[:3] = lengths[-3:] = [4, 6, 5]
    lengths[3:-3] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_type)
    nnz = int(indptr[-1])
    return data[:nnz], indices[:nnz], indptr


TWO_PASS_THREADS = [0, 2, 3, 45]  # serial, small teams, more threads than rows


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("protocol", ["get_csr_submatrix1", "get_csr_submatrix1_check", "column", "outer"])
def test_two_passes_agree_for_every_thread_pair(matrova, index_type, protocol):
    data, indices, indptr = edge_rows_matrix(index_type)
    cols = np.array([3, 0, 3, 8, 5], np.int32)
    rows = np.array([39, 0, 20, 38, 0, 2], np.uint64)
    if protocol == "column":
        reference = selection_reference(indptr, indices, data, range(40), cols)[:3]
    elif protocol == "outer":
        reference = selection_reference(indptr, indices, data, rows.astype(np.int64), cols)[:3]
    else:
        reference = submatrix_reference(indptr, indices, data, 10, 40, 2, 7)
    for t1 in TWO_PASS_THREADS:
        for t2 in TWO_PASS_THREADS:
            if protocol == "column":
                got = column_select(matrova, 9, indptr, indices, data, cols, t1, t2)[1:]
            elif protocol == "outer":
                got = outer_select(matrova, 9, indptr, indices, data, rows, cols, t1, t2)[1:]
            else:
                got = submatrix(matrova, protocol, "get_csr_submatrix2", 9, indptr, indices, data, (10, 40, 2, 7),
                                t1, t2)[:3]
            for ours, expected in zip(got, reference):  # Bp, Bj, and Bx as raw patterns
                np.testing.assert_array_equal(ours, expected)


# ---- element sampling ---------------------------------------------------------------------------------

SAMPLE_FORMS = ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"]


def sample(matrova, form, Ap, Aj, Ax, Bi, Bj, t, n_samples=None):
    Bx = np.full(len(Bi) + 1, 7, Ax.dtype)
    n = len(Bi) if n_samples is None else n_samples
    assert getattr(matrova, form)(len(Ap) - 1, Ap, Aj, Ax, n, Bi, Bj, Bx, t) is None
    assert Bx[-1] == 7
    return Bx[:-1]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", NUMERIC_TYPES)
@pytest.mark.parametrize("form", SAMPLE_FORMS)
def test_sampling_against_scipy(matrova, index_type, value_type, form):
    n_row, n_col = 80, 30
    data, indices, indptr = random_csr(29, n_row, n_col, index_type, np.uint64, sort=form != SAMPLE_FORMS[0])
    A = scipy_csr(np.random.default_rng(5).integers(0, 50, len(indices)).astype(value_type), indices, indptr, n_col)
    if form == "csr_sample_values_canonical":
        A.sum_duplicates()
    rng = np.random.default_rng(6)
    Bi = rng.integers(0, n_row, 500)
    Bj = rng.integers(-3, n_col + 3, 500)  # some columns outside every row
    expected = np.asarray(A[Bi, np.clip(Bj, 0, n_col - 1)]).ravel().astype(value_type)
    expected[(Bj < 0) | (Bj >= n_col)] = 0
    Ax = A.data.astype(value_type)
    Ap, Aj = A.indptr.astype(index_type), A.indices.astype(index_type)
    if form == "csr_sample_values_canonical":
        Ax = Ax.view(np.uint32 if Ax.itemsize == 4 else np.uint64)
        expected = expected.view(Ax.dtype)
    for t in thread_counts(len(Bi)):
        np.testing.assert_array_equal(sample(matrova, form, Ap, Aj, Ax, Bi, Bj, t), expected)
    for bi_type, bj_type in [(np.int32, np.int64), (np.uint32, np.int32), (np.uint64, np.int64), (np.int64, np.int32)]:
        got = sample(matrova, form, Ap, Aj, Ax, Bi.astype(bi_type), Bj.astype(bj_type), 3)
        np.testing.assert_array_equal(got, expected)


def test_sampling_columns_beyond_the_index_type(matrova):
    """Columns that the index type cannot hold (or that compare differently once cut) match nothing."""
    Ap = np.array([0, 2], np.int32)
    Aj = np.array([1, 2**31 - 1], np.int32)
    Ax = np.array([3.0, 4.0], np.float32)
    for form in SAMPLE_FORMS[:2]:
        Bj = np.array([2**31 - 1, 2**32 + 1, 2**63 + 1, 1], np.uint64)
        np.testing.assert_array_equal(sample(matrova, form, Ap, Aj, Ax, np.zeros(4, np.uint32), Bj, 1), [4, 0, 0, 3])
        Bj = np.array([-1, 2**32 - 1, 1, 2**31 - 1], np.int64)
        np.testing.assert_array_equal(sample(matrova, form, Ap, Aj, Ax, np.zeros(4, np.int64), Bj, 1), [0, 0, 3, 4])


def test_sampling_sums_and_zero_patterns(matrova):
    # Row 0 stores column 2 three times; row 1 a single -0.0 and a NaN; row 2 int32 values that wrap.
    Ap = np.array([0, 4, 6], np.int64)
    Aj = np.array([0, 2, 2, 2, 1, 3], np.int64)
    Ax = np.array([9.0, 0.5, 0.25, 2**-30, -0.0, np.nan], np.float32)
    Bi = np.array([0, 0, 1, 1, 1], np.int32)
    Bj = np.array([2, 2, 1, 3, 0], np.int32)
    first = (np.float32(0.5) + np.float32(0.25)) + np.float32(2**-30)
    for form in SAMPLE_FORMS[:2]:
        got = sample(matrova, form, Ap, Aj, Ax, Bi, Bj, 1)
        assert_same_bits(got, np.array([first, first, 0.0, np.nan, 0.0], np.float32))
    got = sample(matrova, "csr_sample_values_canonical", Ap, Aj, Ax.view(np.uint32), Bi, Bj, 1).view(np.float32)
    assert_same_bits(got, np.array([0.5, 0.5, -0.0, np.nan, 0.0], np.float32))
    wrap = np.array([2**31 - 1, 5], np.int32)
    got = sample(matrova, "csr_sample_values", np.array([0, 2], np.int32), np.array([4, 4], np.int32), wrap,
                 np.zeros(1, np.uint32), np.array([4], np.uint32), 1)
    np.testing.assert_array_equal(got, [-(2**31) + 4])
    for n_samples in (0, -3):
        assert (sample(matrova, "csr_sample_values", Ap, Aj, Ax, Bi, Bj, 4, n_samples) == 7).all()


def test_sampling_refuses_unlisted_selection_types(matrova):
    Ap, Aj, Ax = np.array([0, 1], np.int32), np.array([0], np.int32), np.array([1.0], np.float32)
    with pytest.raises(TypeError, match="No matching signature found"):
        matrova.csr_sample_values(1, Ap, Aj, Ax, 1, np.zeros(1, np.float64), np.zeros(1, np.int32),
                                  np.zeros(1, np.float32), 1)
    with pytest.raises(TypeError, match="Argument 'Bj' must not be None"):
        matrova.csr_sample_values(1, Ap, Aj, Ax, 1, np.zeros(1, np.int32), None, np.zeros(1, np.float32), 1)


# ---- zero elimination and casts --------------------------------------------------------------------------

@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", NUMERIC_TYPES)
def test_eliminate_zeros_against_scipy(matrova, index_type, value_type):
    rng = np.random.default_rng(31)
    _, indices, indptr = random_csr(31, 60, 20, index_type)
    data = rng.integers(-2, 3, len(indices)).astype(value_type)  # many zeros, negatives where signed
    reference = scipy_csr(data.copy(), indices.copy(), indptr, 20)
    reference.eliminate_zeros()
    Ap, Aj, Ax = indptr.copy(), indices.copy(), data.copy()
    assert matrova.csr_eliminate_zeros(60, 20, Ap, Aj, Ax) is None
    nnz = int(Ap[-1])
    np.testing.assert_array_equal(Ap, reference.indptr)
    np.testing.assert_array_equal(Aj[:nnz], reference.indices)
    np.testing.assert_array_equal(Ax[:nnz], reference.data)
    np.testing.assert_array_equal(Ax[nnz:], data[nnz:])  # stale tail left as it was


@pytest.mark.parametrize("value_type", [np.float32, np.float64])
def test_eliminate_zeros_removes_signed_zeros_and_nan(matrova, value_type):
    tiny = np.finfo(value_type).smallest_subnormal
    Ap = np.array([0, 3, 5, 5], np.int32)
    Aj = np.array([0, 1, 2, 0, 1], np.int32)
    Ax = np.array([-0.0, tiny, np.nan, 0.0, -1.0], value_type)
    matrova.csr_eliminate_zeros(3, 9, Ap, Aj, Ax)
    np.testing.assert_array_equal(Ap, [0, 1, 2, 2])
    np.testing.assert_array_equal(Aj[:2], [1, 1])
    np.testing.assert_array_equal(Ax[:2], [tiny, -1.0])
    Ap = np.array([0], np.int64)
    matrova.csr_eliminate_zeros(0, 0, Ap, np.array([], np.int64), np.array([], value_type))
    np.testing.assert_array_equal(Ap, [0])


CAST_CASES = [
    (np.float32, np.int32, [3.9, -3.9, np.nan, 3e9, -0.0, -2147483648.0], [3, -3, -2**31, -2**31, 0, -2**31]),
    (np.float64, np.int32, [2147483647.9, -2147483648.9, -2147483649.0, np.inf], [2**31 - 1, -2**31, -2**31, -2**31]),
    (np.float64, np.int64, [-9.3e18, 9.3e18, np.nan, 1e18 + 0.5], [-2**63, -2**63, -2**63, 10**18]),
    (np.float64, np.uint64, [-1.5, 1e20, np.nan, -0.5, 2.0**64 - 2048, -2.0**63, -1e19],
     [2**64 - 1, 2**63, 2**63, 0, 2**64 - 2048, 2**63, 2**63]),
    (np.float32, np.uint32, [4294967040.0, -1.5, 7.9, -2147483648.0], [4294967040, 2**32 - 1, 7, 2**31]),
    # Outside [-2^31, 2^32) the result is ours to choose; it must not depend on the level or the threads.
    (np.float64, np.uint32, [5e9, -3e9, np.nan, -np.inf, 2.0**63], [2**31] * 5),
    (np.int64, np.int32, [2**31, -1, 2**40 + 5], [-2**31, -1, 5]),
    (np.int64, np.uint32, [-1], [2**32 - 1]),
    (np.int32, np.uint64, [-1, 7], [2**64 - 1, 7]),
    (np.uint32, np.int64, [2**32 - 1], [2**32 - 1]),
    (np.uint64, np.float32, [2**64 - 1], [2.0**64]),
    (np.int32, np.float32, [2**24 + 1, 2**24 + 3], [2.0**24, 2.0**24 + 4]),
    (np.float64, np.float32, [1e300, -1e300, 1 / 3], [np.inf, -np.inf, np.float32(1 / 3)]),
    (np.int32, np.uint32, [-1, 5], [2**32 - 1, 5]),
]


@pytest.mark.parametrize("source, target, values, expected", CAST_CASES)
def test_cast_rules(matrova, source, target, values, expected):
    x = np.array(values, source)
    for t in (1, 0, 2, 100):
        out = np.full(len(x) + 1, 9, target)
        assert matrova.cast(x, out, t) is None
        np.testing.assert_array_equal(out[:-1], np.array([target(e) for e in expected], target))
        assert out[-1] == 9


@pytest.mark.parametrize("source", NUMERIC_TYPES)
@pytest.mark.parametrize("target", NUMERIC_TYPES)
def test_cast_matches_numpy_in_range(matrova, source, target):
    rng = np.random.default_rng(37)
    x = rng.integers(0, 2**20, 5000).astype(source)
    if np.dtype(source).kind == "f":
        x = x + np.array(0.75, source)
        x[::7] = -0.0
    expected = x.astype(target)
    for t in (1, 0, 3, 17):
        out = np.empty(len(x), target)
        matrova.cast(x, out, t)
        assert_same_bits(out, expected) if out.itemsize in (4, 8) else None
    empty_out = np.full(2, 9, target)
    matrova.cast(np.array([], source), empty_out, 4)
    assert (empty_out == 9).all()


TOCSC_MEMORY_SCRIPT = """
import resource, sys
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
m = mod({level}, "matrova")
n_col = 10_000_000  # per-block scratch of 80 MB (counts and cursors)
Ap, Aj = np.arange(5, dtype=np.int32), np.array([0, 5, n_col - 1, 7], np.int32)
Ax = np.arange(4, dtype=np.uint32)
Bp, Bi, Bx = np.full(n_col + 1, 9, np.int32), np.full(4, 9, np.int32), np.full(4, 9, np.uint32)
m.csr_tocsc(4, 8, Ap, Aj % 8, Ax, np.zeros(9, np.int32), Bi.copy(), Bx.copy(), 4)  # the thread team exists now
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + 150 * 2**20, resource.RLIM_INFINITY))
try:
    m.csr_tocsc(4, n_col, Ap, Aj, Ax, Bp, Bi, Bx, 4)
    print("no-error")
except MemoryError:
    print("MemoryError")
print("untouched" if (Bp == 9).all() and (Bi == 9).all() and (Bx == 9).all() else "written")
m.csr_tocsc(4, n_col, Ap, Aj, Ax, Bp, Bi, Bx, 1)  # the serial path needs no scratch
print(Bp[[0, 1, 5, 6, 7, 8, n_col - 1, n_col]].tolist(), Bi.tolist(), Bx.tolist())
"""


@skip_if_sanitized(ADDRESS_CAP)
def test_tocsc_scratch_that_cannot_be_allocated_raises_memory_error(level):
    proc = run_python(TOCSC_MEMORY_SCRIPT.format(level=level))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:2] == ["MemoryError", "untouched"]
    assert lines[2] == "[0, 1, 1, 2, 2, 3, 3, 4] [0, 1, 3, 2] [0, 1, 3, 2]"
