"""normalize: library-size normalisation with log transform, against NumPy/SciPy references."""
import ctypes
import ctypes.util

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import assert_same_bits, counts_u64, mod, run_python, thread_counts, ADDRESS_CAP, skip_if_sanitized

VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]
METHODS = [0, 1, 2]
FORMATS = ["csr", "csc"]

# The system mathematics library's log1pf / log1p (NumPy's own log1p can differ in the last bit).
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.log1pf.restype = ctypes.c_float
_libm.log1pf.argtypes = [ctypes.c_float]
_libm.log1p.restype = ctypes.c_double
_libm.log1p.argtypes = [ctypes.c_double]


@pytest.fixture
def normalize(level):
    return mod(level, "normalize")



ZERO_TOTAL_ROW = 4  # stores only explicit zeros
EMPTY_ROW = 3


def make_counts(seed, cells=41, genes=17, density=0.35, value_type=np.float32, index_type=np.int32, fractions=True):
    """Canonical CSR counts: small whole counts (the common case), some of 40 or more, explicit zeros, an
    empty row and a row of explicit zeros only; float types also get fractions (0.25, 0.9), or else
    whole values only and one -0.0."""
    rng = np.random.default_rng(seed)
    present = rng.random((cells, genes)) < density
    present[EMPTY_ROW, :] = False
    present[ZERO_TOTAL_ROW, :3] = True
    rows, cols = np.nonzero(present)
    whole = rng.geometric(0.3, size=rows.size).astype(np.int64)
    whole[rng.random(rows.size) < 0.1] = 0
    whole[rng.random(rows.size) < 0.05] += 40
    whole[rows == ZERO_TOTAL_ROW] = 0
    data = whole.astype(value_type)
    if np.issubdtype(value_type, np.floating) and fractions:
        frac = rng.choice([0.0, 0.0, 0.25, 0.9], size=rows.size).astype(value_type)
        frac[rows == ZERO_TOTAL_ROW] = 0
        data = data + frac
    elif np.issubdtype(value_type, np.floating):
        data[np.flatnonzero(rows == 6)[:1]] = -0.0
    indptr = np.cumsum(np.concatenate([[0], np.bincount(rows, minlength=cells)]))
    return sp.csr_matrix((data, cols.astype(index_type), indptr.astype(index_type)), shape=(cells, genes))


def with_index_type(M, index_type):
    M.indices = M.indices.astype(index_type)
    M.indptr = M.indptr.astype(index_type)
    return M



def log1pf(values):
    return np.array([_libm.log1pf(v) for v in np.asarray(values, np.float32).tolist()], np.float32)


def sequential_sum32(values):
    """float32 sum from 0.0 in the given order (np.sum would add pairwise)."""
    values = np.asarray(values, np.float32)
    return np.float32(0.0) if values.size == 0 else np.cumsum(values, dtype=np.float32)[-1]


def reference(X, mask, method):
    """Cell totals and results, worked step by step with NumPy float32 arithmetic and libm's log1p. A
    cell whose total is 0 is a cell without values: results +0.0, never rescaled."""
    N = X.shape[0]
    rows = np.repeat(np.arange(N), np.diff(X.indptr))
    totals = np.zeros(N, np.uint64)
    np.add.at(totals, rows, counts_u64(X.data))
    counted = np.ones(N, bool) if mask is None or len(mask) == 0 else np.asarray(mask)[:N] != 0
    with np.errstate(divide="ignore", invalid="ignore"):
        if method == 0:
            target = np.float32(10000.0)
        else:
            target = np.float32(totals[counted].sum(dtype=np.uint64)) / np.float32(counted.sum())
        factor = (target / totals.astype(np.float32))[rows]
        if X.data.dtype == np.float64:
            out = np.array([_libm.log1p(v) for v in (factor.astype(np.float64) * X.data).tolist()]).astype(np.float32)
        else:
            out = log1pf(X.data.astype(np.float32) * factor)
        live = totals[rows] != 0
        out[~live] = 0.0
        if method == 2:
            new_row_sums = np.array([sequential_sum32(out[X.indptr[i]:X.indptr[i + 1]]) for i in range(N)], np.float32)
            new_target = sequential_sum32(new_row_sums[counted]) / np.float32(counted.sum())
            out[live] = ((new_target / new_row_sums)[rows] * out)[live]
    return totals, out


def csc_of(X):
    """The CSC form of X and, for each CSC position, the CSR position of the same value."""
    where = sp.csr_matrix((np.arange(1, X.nnz + 1, dtype=np.float64), X.indices, X.indptr), shape=X.shape).tocsc()
    Y = X.tocsc()
    Y = with_index_type(Y, X.indices.dtype)
    return Y, where.data.astype(np.int64) - 1


def run(normalize, M, fmt, mask=None, method=0, threads=1, num_cells=None, out=None, row_sums=None):
    num_cells = M.shape[0] if num_cells is None else num_cells
    out = np.full(M.nnz, -7, np.float32) if out is None else out
    row_sums = np.full(M.shape[0], 12345, np.uint64) if row_sums is None else row_sums
    f = normalize.normalize_csr if fmt == "csr" else normalize.normalize_csc
    f(M.data, M.indices, M.indptr, mask, out, row_sums, num_cells, method, threads)
    return row_sums, out


def run_as(normalize, X, fmt, **kw):
    """Runs on X in the given form; results are returned at X's CSR positions."""
    if fmt == "csr":
        return run(normalize, X, fmt, **kw)
    Y, csr_position = csc_of(X)
    row_sums, out = run(normalize, Y, fmt, **kw)
    at_csr = np.empty_like(out)
    at_csr[csr_position] = out
    return row_sums, at_csr


def some_mask(N, seed=0):
    mask = (np.random.default_rng(seed).random(N) < 0.6).astype(np.uint8)
    mask[0] = 1
    return mask


@pytest.mark.parametrize("masked", [False, True], ids=["all-cells", "mask"])
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type, fractions", [(t, True) for t in VALUE_TYPES] +
                         [(np.float32, False), (np.float64, False)])
@pytest.mark.parametrize("genes", [17, 40], ids=["few-values-per-cell", "many-values-per-cell"])
@pytest.mark.parametrize("fmt", FORMATS)
def test_matches_stepwise_reference(normalize, fmt, genes, value_type, fractions, index_type, method, masked):
    X = make_counts(1, genes=genes, value_type=value_type, index_type=index_type, fractions=fractions)
    mask = some_mask(X.shape[0]) if masked else None
    row_sums, out = run_as(normalize, X, fmt, mask=mask, method=method)
    ref_totals, ref_out = reference(X, mask, method)
    np.testing.assert_array_equal(row_sums, ref_totals)
    assert_same_bits(out, ref_out)
    assert np.all(np.isfinite(out))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("value_type", [np.int32, np.float32, np.float64])
@pytest.mark.parametrize("fmt", FORMATS)
def test_matches_scipy_user_code(normalize, fmt, value_type, method):
    """What a user would write: scale rows with diags(target / totals), then log1p on .data."""
    X = make_counts(2, cells=80, genes=30, value_type=value_type)
    mask = some_mask(X.shape[0], seed=4)
    _, out = run_as(normalize, X, fmt, mask=mask, method=method, threads=3)
    counts = X.astype(np.float64)
    truncated = counts.copy()
    truncated.data = np.trunc(truncated.data)
    totals = truncated.sum(axis=1).A1
    live = totals > 0
    target = 10000.0 if method == 0 else totals[mask != 0].mean()
    Y = sp.diags(np.divide(target, totals, out=np.zeros_like(totals), where=live)) @ counts
    Y.data = np.log1p(Y.data)
    if method == 2:
        new_row_sums = Y.sum(axis=1).A1
        new_target = new_row_sums[mask != 0].mean()
        Y = sp.diags(np.divide(new_target, new_row_sums, out=np.zeros_like(totals), where=live)) @ Y
    ours = sp.csr_matrix((out, X.indices, X.indptr), shape=X.shape).toarray()
    np.testing.assert_allclose(ours, Y.toarray(), rtol=2e-6, atol=1e-6)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
@pytest.mark.parametrize("genes", [17, 40], ids=["few-values-per-cell", "many-values-per-cell"])
@pytest.mark.parametrize("fmt", FORMATS)
def test_thread_counts_give_identical_bits(normalize, fmt, genes, value_type, index_type, method):
    """Every element-type variant, both index widths (the row blocks of an int64 indptr), and CSC cells
    with and without the per-cell table of small counts."""
    X = make_counts(3, cells=50, genes=genes, value_type=value_type, index_type=index_type)
    M = X if fmt == "csr" else csc_of(X)[0]
    for mask in (None, some_mask(X.shape[0], seed=1)):
        ref = run(normalize, M, fmt, mask=mask, method=method, threads=1)
        for t in thread_counts(X.shape[0]):
            for a, b in zip(run(normalize, M, fmt, mask=mask, method=method, threads=t), ref):
                assert_same_bits(a, b)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("value_type", [np.int64, np.float32, np.float64])
def test_csr_and_csc_agree(normalize, value_type, method):
    X = make_counts(4, value_type=value_type)
    mask = some_mask(X.shape[0], seed=2)
    for t in (1, 4):
        csr = run_as(normalize, X, "csr", mask=mask, method=method, threads=t)
        csc = run_as(normalize, X, "csc", mask=mask, method=method, threads=t)
        for a, b in zip(csr, csc):
            assert_same_bits(a, b)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("fmt", FORMATS)
def test_data_may_be_the_output(normalize, fmt, method):
    X = make_counts(5, value_type=np.float32)
    M = X if fmt == "csr" else csc_of(X)[0]
    for t in (1, 3):
        ref = run(normalize, M, fmt, method=method, threads=t)
        inplace = M.copy()
        row_sums, _ = run(normalize, inplace, fmt, method=method, threads=t, out=inplace.data)
        np.testing.assert_array_equal(row_sums, ref[0])
        assert_same_bits(inplace.data, ref[1])


ZERO_TOTAL_CELLS = [
    pytest.param(np.int32, [0, 0], id="explicit zeros"),
    pytest.param(np.int32, [1, -1], id="values that cancel"),
    pytest.param(np.float32, [0.9, 0.4], id="fractions that truncate to 0"),
]


@pytest.mark.parametrize("value_type, values", ZERO_TOTAL_CELLS)
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("fmt", FORMATS)
def test_zero_total_cell_is_an_empty_cell(normalize, fmt, method, value_type, values):
    """A cell whose total is 0 gets +0.0 everywhere and leaves every other result as if it had no
    stored values (no division by zero, no NaN spreading through the second fitting)."""
    X = make_counts(6, value_type=value_type)
    X = X[np.r_[0:ZERO_TOTAL_ROW, ZERO_TOTAL_ROW + 1:X.shape[0]]]  # drop the generator's own zero row
    zero = sp.csr_matrix((np.array(values, value_type), np.array([2, 9]), np.array([0, 2])), shape=(1, X.shape[1]))
    with_cell = sp.vstack([X[:7], zero, X[7:]], format="csr")
    without = sp.vstack([X[:7], sp.csr_matrix((1, X.shape[1]), dtype=value_type), X[7:]], format="csr")
    for t in (1, 5):
        totals, out = run_as(normalize, with_cell, fmt, method=method, threads=t)
        ref_totals, ref_out = run_as(normalize, without, fmt, method=method, threads=t)
        np.testing.assert_array_equal(totals, ref_totals)
        start = with_cell.indptr[7]
        assert_same_bits(out[start:start + 2], np.zeros(2, np.float32))
        assert_same_bits(np.delete(out, [start, start + 1]), ref_out)
        assert np.all(np.isfinite(out))


@pytest.mark.parametrize("method", [1, 2])
@pytest.mark.parametrize("fmt", FORMATS)
def test_mask_without_counted_cells_gives_nan(normalize, fmt, method):
    X = make_counts(7)
    _, out = run_as(normalize, X, fmt, mask=np.zeros(X.shape[0], np.uint8), method=method)
    live = np.repeat(np.asarray(X.sum(axis=1)).ravel() >= 1, np.diff(X.indptr))
    assert np.all(np.isnan(out[live]))


@pytest.mark.parametrize("fmt", FORMATS)
def test_mask_rules(normalize, fmt):
    X = make_counts(8, value_type=np.uint32)
    empty = np.zeros(0, np.uint8)
    for method in METHODS:
        plain = run_as(normalize, X, fmt, method=method)
        for a, b in zip(run_as(normalize, X, fmt, mask=empty, method=method), plain):
            assert_same_bits(a, b)
    # method 0 ignores the mask; 1, 3 and 7 are all the plain mean target
    mask = some_mask(X.shape[0], seed=3)
    for a, b in zip(run_as(normalize, X, fmt, mask=mask, method=0), run_as(normalize, X, fmt, method=0)):
        assert_same_bits(a, b)
    mean_target = run_as(normalize, X, fmt, mask=mask, method=1)
    for method in (3, 7):
        for a, b in zip(run_as(normalize, X, fmt, mask=mask, method=method), mean_target):
            assert_same_bits(a, b)
    # any non-zero byte counts the cell
    for a, b in zip(run_as(normalize, X, fmt, mask=(mask * 255).view(np.int8), method=1), mean_target):
        assert_same_bits(a, b)


@pytest.mark.parametrize("fmt", FORMATS)
def test_worked_examples(normalize, fmt):
    X = sp.csr_matrix(np.array([[1, 3]], np.int32))
    totals, out = run_as(normalize, X, fmt, method=0)
    assert totals.tolist() == [4]
    assert_same_bits(out, log1pf([2500, 7500]))
    X = sp.csr_matrix(np.array([[2, 0], [3, 3]], np.int32))
    totals, out = run_as(normalize, X, fmt, method=1, threads=2)
    assert totals.tolist() == [2, 6]
    assert_same_bits(out, log1pf([2 * 2, 3 * (np.float32(4) / np.float32(6)), 3 * (np.float32(4) / np.float32(6))]))


@pytest.mark.parametrize("value_type", [np.float32, np.float64])
@pytest.mark.parametrize("fmt", FORMATS)
def test_large_float_counts_truncate_exactly(normalize, fmt, value_type):
    # 3e9 is beyond 32 bits; 1e19 lies in [2^63, 2^64): both truncate to their exact uint64 value.
    X = sp.csr_matrix(np.array([[3e9, 1e19, 2.5], [7.9, 0, 0]], value_type))
    totals, _ = run_as(normalize, X, fmt, method=1)
    assert totals.tolist() == [int(value_type(3e9)) + int(value_type(1e19)) + 2, 7]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("fmt", FORMATS)
def test_no_cells(normalize, fmt, method):
    X = sp.csr_matrix((0, 5), dtype=np.float32)
    row_sums = np.full(3, 9, np.uint64)
    for t in (1, 4):
        run(normalize, X, fmt, method=method, threads=t, row_sums=row_sums)
        # nothing to write for CSR; CSC first clears the whole of row_sums
        assert row_sums.tolist() == ([9, 9, 9] if fmt == "csr" else [0, 0, 0])


@pytest.mark.parametrize("threads", [1, 3])
def test_csc_row_sums_cleared_and_overwritten(normalize, threads):
    X = make_counts(9, value_type=np.int32)
    Y, _ = csc_of(X)
    row_sums = np.full(X.shape[0] + 4, 77, np.uint64)
    run(normalize, Y, "csc", method=1, threads=threads, row_sums=row_sums)
    np.testing.assert_array_equal(row_sums[: X.shape[0]], reference(X, None, 1)[0])
    assert row_sums[X.shape[0]:].tolist() == [0] * 4
    # no stored values: every total 0, nothing else written
    E = sp.csc_matrix((6, 3), dtype=np.int32)
    out = np.zeros(0, np.float32)
    row_sums = np.full(6, 5, np.uint64)
    run(normalize, E, "csc", method=2, threads=threads, row_sums=row_sums, out=out)
    assert row_sums.tolist() == [0] * 6


MEMORY_SCRIPT = """
import resource
import numpy as np
from tamul.x86_64_v{level} import normalize

N = 8_000_000  # 64 MB per cell-long uint64 buffer, 32 MB per float32 one
data = np.ones(8, np.float32)
cells = (np.arange(8) * (N // 8)).astype(np.int32)
csr_indptr = np.zeros(N + 1, np.int32)
for c in cells:  # in place: freed temporaries would leave heap that the scratch could reuse under the limit
    csr_indptr[c + 1:] += 1
out = np.full(8, 9, np.float32)
row_sums = np.full(N, 9, np.uint64)
normalize.normalize_csc(data, cells % 4, np.zeros(2, np.int32), None, np.zeros(8, np.float32),
                        np.zeros(4, np.uint64), 4, 1, 4)  # the thread team exists now
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + {headroom}, resource.RLIM_INFINITY))
if {threads} == 1:
    calls = [("csr", normalize.normalize_csr, np.zeros(8, np.int32), csr_indptr),
             ("csc", normalize.normalize_csc, cells, np.zeros(2, np.int32))]
    method = 2  # the per-cell sums of the second fitting
else:
    calls = [("csc", normalize.normalize_csc, cells, np.zeros(2, np.int32))]
    method = 1  # the blocks' cell totals
for name, f, indices, indptr in calls:
    try:
        f(data, indices, indptr, None, out, row_sums, N, method, {threads})
        print(name, "no-error")
    except MemoryError:
        print(name, "MemoryError")
print("results", "untouched" if (out == 9).all() else "written")
print("row_sums", "untouched" if (row_sums == 9).all() else "written")
"""


@skip_if_sanitized(ADDRESS_CAP)
@pytest.mark.parametrize("threads, headroom, expected", [
    (1, 8 * 2**20, ["csr", "MemoryError", "csc", "MemoryError", "results", "untouched", "row_sums", "untouched"]),
    (4, 40 * 2**20, ["csc", "MemoryError", "results", "untouched", "row_sums", "written"]),
], ids=["calling-thread", "csc-blocks"])
def test_scratch_that_cannot_be_allocated_raises_memory_error(level, threads, headroom, expected):
    """Scratch of the calling thread fails before anything is written; a CSC block's cell totals (3 x 64
    MB here) fail after row_sums is cleared, and no result is written."""
    proc = run_python(MEMORY_SCRIPT.format(level=level, threads=threads, headroom=headroom))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == expected


@pytest.mark.parametrize("fmt", FORMATS)
def test_cell_count_past_any_allocation_raises_memory_error(level, fmt):
    """num_cells = 2^63 sizes the second fitting's per-cell sums past a vector's largest size: a
    length_error that used to end the interpreter."""
    code = f"""
import numpy as np
import tamul.x86_64_v{level}.normalize as normalize
out, row_sums = np.full(1, 9, np.float32), np.full(1, 9, np.uint64)
try:
    normalize.normalize_{fmt}(np.ones(1, np.float32), np.zeros(1, np.int32), np.array([0, 1], np.int32), None,
                              out, row_sums, 2**63, 2, 1)
except MemoryError:
    print("MemoryError", (out == 9).all(), (row_sums == 9).all())
"""
    proc = run_python(code)
    assert proc.returncode == 0 and proc.stdout.split() == ["MemoryError", "True", "True"], proc.stderr


def test_empty_indptr_refused(normalize):
    with pytest.raises(ValueError, match="indptr is empty"):
        normalize.normalize_csr(np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(0, np.int32), None,
                                np.zeros(0, np.float32), np.zeros(0, np.uint64), 0, 0, 1)


BINDING_ERRORS = [
    pytest.param(dict(data=np.zeros(1, np.float16)), TypeError, "No matching signature found", id="value type"),
    pytest.param(dict(indptr=np.zeros(2, np.int64)), ValueError, "Buffer dtype mismatch", id="index types differ"),
    pytest.param(dict(normalized_data=None), TypeError, "Argument 'normalized_data' must not be None", id="None"),
    pytest.param(dict(VELK_column="readonly"), ValueError, "read-only", id="read-only mask"),
    pytest.param(dict(num_cells=-1), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG",
                 id="negative count"),
    pytest.param(dict(method_number=2**32), OverflowError, "value too large to convert to unsigned int",
                 id="method too large"),
]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("change, error, text", BINDING_ERRORS)
def test_binding_errors(normalize, fmt, change, error, text):
    args = dict(data=np.ones(1, np.float32), indices=np.zeros(1, np.int32), indptr=np.array([0, 1], np.int32),
                VELK_column=None, normalized_data=np.zeros(1, np.float32), row_sums=np.zeros(1, np.uint64),
                num_cells=1, method_number=0, num_threads=1)
    args.update(change)
    if isinstance(args["VELK_column"], str):
        args["VELK_column"] = np.ones(1, np.uint8)
        args["VELK_column"].flags.writeable = False
    f = normalize.normalize_csr if fmt == "csr" else normalize.normalize_csc
    with pytest.raises(error, match=text):
        f(**args)
