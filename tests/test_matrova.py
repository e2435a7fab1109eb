"""matrova: sparse indexing of CSR matrices, checked against scipy.sparse / NumPy and hand-worked cases."""
import numpy as np
import pytest
import scipy.sparse as sp

from conftest import assert_same_bits, bits, load_test_module, mod, run_python, thread_counts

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
    for fn in (matrova.csr_row_index, matrova.csr_row_index_check):
        for t in thread_counts(len(rows)):
            Bp, Bj, Bx, result = fill_rows(fn, rows, (len(rows), rows), indptr, indices, data, t)
            same_rows(Bp, Bj, Bx, reference)
            if fn is matrova.csr_row_index:
                assert result is None
            else:
                assert result == matrova_flags_of(reference)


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
        for fn in (matrova.csr_row_slice, matrova.csr_row_slice_check):
            for t in thread_counts(len(rows)):
                Bp, Bj, Bx, result = fill_rows(fn, rows, (start, stop, step), indptr, indices, data, t)
                same_rows(Bp, Bj, Bx, reference)
                if fn is matrova.csr_row_slice_check:
                    assert result == matrova_flags_of(reference)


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
signal.signal(signal.SIGALRM, lambda *a: (_ for _ in ()).throw(KeyboardInterrupt))

n = 3_000_000  # one entry per row
Ap = np.arange(n + 1, dtype=np.int32)
Aj = np.zeros(n, np.int32)
Ax = np.arange(n, dtype=np.uint32)
rows = np.arange(n, dtype=np.uint32)[::-1].copy()
Bp = Ap.copy()
calls = {{
    "csr_row_index": lambda Bj, Bx: m.csr_row_index(n, rows, Ap, Aj, Ax, Bp, Bj, Bx, 1),
    "csr_row_slice": lambda Bj, Bx: m.csr_row_slice(n - 1, -1, -1, Ap, Aj, Ax, Bp, Bj, Bx, 1),
    "csr_row_slice_check": lambda Bj, Bx: m.csr_row_slice_check(n - 1, -1, -1, Ap, Aj, Ax, Bp, Bj, Bx, 1),
    "csr_tocsc": lambda Bj, Bx: m.csr_tocsc(n, 1, Ap, Aj, Ax, np.zeros(2, np.int32), Bj, Bx, 1),
}}
for name, call in calls.items():
    for attempt in range(200):
        Bj = np.full(n, -1, np.int32)
        Bx = np.zeros(n, np.uint32)
        signal.setitimer(signal.ITIMER_REAL, 0.002)
        try:
            call(Bj, Bx)
            signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            if (Bj[-1] == -1) and (Bj[0] != -1):  # stopped inside the call, part-way
                print(name, "interrupted")
                break
    else:
        print(name, "never interrupted")
"""


def test_serial_loops_raise_keyboard_interrupt(level):
    proc = run_python(INTERRUPT_SCRIPT.format(level=level))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    for name in ("csr_row_index", "csr_row_slice", "csr_row_slice_check", "csr_tocsc"):
        assert f"{name} interrupted" in lines
