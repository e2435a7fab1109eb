"""tarm: per-gene means, sample variances and clipped sums, against NumPy/SciPy references."""
import ctypes
import ctypes.util

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import assert_same_bits, bits, counts_u64, csc_keeping_index_type, mod, run_python, thread_counts, ADDRESS_CAP, skip_if_sanitized

VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.fma.restype = ctypes.c_double
_libm.fma.argtypes = [ctypes.c_double] * 3
_libm.fmaf.restype = ctypes.c_float
_libm.fmaf.argtypes = [ctypes.c_float] * 3


@pytest.fixture
def tarm(level):
    return mod(level, "tarm")



def make_counts(seed, cells=41, genes=17, density=0.35, value_type=np.float32, index_type=np.int32):
    """CSR counts with sorted rows, explicit zeros, an empty row and an empty gene; float types get
    fractional parts, which count as their truncation."""
    rng = np.random.default_rng(seed)
    present = rng.random((cells, genes)) < density
    present[3, :] = False
    present[:, 5] = False
    rows, cols = np.nonzero(present)
    whole = rng.geometric(0.3, size=rows.size).astype(np.int64)
    whole[rng.random(rows.size) < 0.1] = 0
    whole[rng.random(rows.size) < 0.05] += 40
    data = whole.astype(value_type)
    if np.issubdtype(value_type, np.floating):
        data = data + rng.choice([0.0, 0.25, 0.9], size=rows.size).astype(value_type)
    indptr = np.zeros(cells + 1, np.int64)
    np.add.at(indptr, rows + 1, 1)
    indptr = np.cumsum(indptr)
    X = sp.csr_matrix((data, cols.astype(index_type), indptr.astype(index_type)), shape=(cells, genes))
    X.indices = X.indices.astype(index_type)
    X.indptr = X.indptr.astype(index_type)
    return X


def gene_totals(X, cells=None):
    """Exact wrapping uint64 totals per gene (S, Q, entries) over the listed rows (repeats count)."""
    X = sp.csr_matrix(X)
    rows = np.arange(X.shape[0]) if cells is None else np.asarray(cells)
    G = X.shape[1]
    S = np.zeros(G, np.uint64)
    Q = np.zeros(G, np.uint64)
    n = np.zeros(G, np.uint32)
    for r in rows:
        lo, hi = X.indptr[r], X.indptr[r + 1]
        x = counts_u64(X.data[lo:hi])
        g = X.indices[lo:hi]
        np.add.at(S, g, x)
        np.add.at(Q, g, x * x)
        np.add.at(n, g, 1)
    return S, Q, n


def formula_mean_var(S, Q, N):
    """The per-gene formula worked step by step: float32 constants, float32 mean, fused N Q - S^2."""
    c1 = np.float32(1.0 / float(N)) if N else np.float32(np.inf)
    pairs = (N * (N - 1)) % 2**64
    c2 = np.float32(1.0 / float(pairs)) if pairs else np.float32(np.inf)
    mean = (S.astype(np.float32) * c1).astype(np.float32)
    var = np.empty(S.size, np.float32)
    for g in range(S.size):
        s = float(S[g])
        with np.errstate(invalid="ignore"):
            var[g] = np.float32(_libm.fma(float(N), float(Q[g]), -(s * s)) * float(c2))
    return mean, var


def run_mean_var(tarm, X, fmt, selection=None, num_cells=None, threads=1):
    G = X.shape[1]
    mean = np.full(G, -7, np.float32)
    var = np.full(G, -7, np.float32)
    count = np.full(G, 99, np.uint32)
    if fmt == "csr":
        if num_cells is None:
            num_cells = X.shape[0] if selection is None or len(selection) == 0 else len(selection)
        tarm.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, selection, num_cells, G, mean, var, count, threads)
    else:
        if num_cells is None:
            num_cells = X.shape[0] if selection is None or len(selection) == 0 else int(np.count_nonzero(selection))
        tarm.gene_mean_and_variance_csc(X.data, X.indices, X.indptr, selection, num_cells, G, mean, var, count, threads)
    return mean, var, count


def run_clipped(tarm, X, fmt, clip, selection=None, threads=1, outputs=None):
    G = X.shape[1]
    a, b = outputs if outputs is not None else (np.full(G, -7, np.float32), np.full(G, -7, np.float32))
    if fmt == "csr":
        num_cells = X.shape[0] if selection is None or len(selection) == 0 else len(selection)
        tarm.clipped_sum_csr(X.data, X.indices, X.indptr, num_cells, G, selection, clip, a, b, threads)
    else:
        tarm.clipped_sum_csc(X.data, X.indices, X.indptr, selection, clip, a, b, threads)
    return a, b


def dense_counts(X):
    """Dense float64 matrix of the counts (truncated floats), for the float64 references."""
    Y = sp.csr_matrix(X, copy=True)
    Y.data = np.trunc(Y.data.astype(np.float64))
    return Y.toarray()


# ---- mean and variance --------------------------------------------------------------------------------


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_mean_var_all_cells(tarm, fmt, value_type, index_type):
    X = make_counts(1, value_type=value_type, index_type=index_type)
    M = X if fmt == "csr" else csc_keeping_index_type(X)
    mean, var, count = run_mean_var(tarm, M, fmt)
    dense = dense_counts(X)
    np.testing.assert_allclose(mean, dense.mean(axis=0), rtol=1e-6)
    np.testing.assert_allclose(var, dense.var(axis=0, ddof=1), rtol=1e-5, atol=1e-6)
    S, Q, n = gene_totals(X)
    np.testing.assert_array_equal(count, n)
    ref_mean, ref_var = formula_mean_var(S, Q, X.shape[0])
    assert_same_bits(mean, ref_mean)
    assert_same_bits(var, ref_var)
    # the empty gene: mean +0.0, var +0.0, no entries
    assert bits(mean)[5] == 0 and bits(var)[5] == 0 and count[5] == 0


def test_worked_example(tarm):
    X = sp.csr_matrix(np.array([[1], [3], [0]], np.float32))
    for fmt, M in [("csr", X), ("csc", X.tocsc())]:
        mean, var, count = run_mean_var(tarm, M, fmt)
        assert f"{mean[0]:.9g}" == "1.33333337"
        assert f"{var[0]:.9g}" == "2.33333349"  # not the correctly rounded 2.33333325
        assert count[0] == 2


def shuffle_within(M, seed=0):
    """The same matrix with the entries of every compressed row (CSR) or column (CSC) permuted."""
    rng = np.random.default_rng(seed)
    S = M.copy()
    for r in range(len(M.indptr) - 1):
        lo, hi = M.indptr[r], M.indptr[r + 1]
        p = lo + rng.permutation(hi - lo)
        S.indices[lo:hi] = M.indices[p]
        S.data[lo:hi] = M.data[p]
    assert not np.array_equal(S.indices, M.indices)
    return S


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_mean_var_thread_counts_and_entry_order(tarm, fmt, value_type, index_type):
    X = make_counts(2, cells=60, genes=23, value_type=value_type, index_type=index_type)
    rng = np.random.default_rng(0)
    M = X if fmt == "csr" else csc_keeping_index_type(X)
    selection = rng.integers(0, X.shape[0], size=25) if fmt == "csr" else (rng.random(X.shape[0]) < 0.5).astype(np.uint8)
    work = X.nnz if fmt == "csr" else X.shape[1]
    for sel in (None, selection):
        ref = run_mean_var(tarm, M, fmt, sel, threads=1)
        for matrix in (M, shuffle_within(M)):
            for t in thread_counts(work):
                for a, b in zip(run_mean_var(tarm, matrix, fmt, sel, threads=t), ref):
                    assert_same_bits(a, b)


@pytest.mark.parametrize("value_type", [np.uint32, np.float64])
def test_csr_and_csc_agree_and_batches_match_submatrices(tarm, value_type):
    X = make_counts(3, cells=50, genes=19, value_type=value_type)
    rng = np.random.default_rng(1)
    mask = rng.random(X.shape[0]) < 0.4
    cells = np.flatnonzero(mask).astype(np.int64)
    whole_csr = run_mean_var(tarm, X, "csr", threads=3)
    whole_csc = run_mean_var(tarm, csc_keeping_index_type(X), "csc", threads=3)
    batch_csr = run_mean_var(tarm, X, "csr", cells, threads=2)
    batch_csc = run_mean_var(tarm, csc_keeping_index_type(X), "csc", mask.astype(np.uint8), threads=4)
    sub = X[cells]
    sub_csr = run_mean_var(tarm, sub, "csr")
    for a, b, c, d, e in zip(whole_csr, whole_csc, batch_csr, batch_csc, sub_csr):
        assert_same_bits(a, b)
        assert_same_bits(c, d)
        assert_same_bits(c, e)


def test_listed_twice_counts_twice_and_empty_selection_means_all(tarm):
    X = make_counts(4, value_type=np.int32)
    twice = np.array([0, 2, 2, 7], np.int64)
    got = run_mean_var(tarm, X, "csr", twice, threads=2)
    sub = run_mean_var(tarm, X[twice], "csr")
    for a, b in zip(got, sub):
        assert_same_bits(a, b)
    everything = run_mean_var(tarm, X, "csr")
    for fmt, M, empty in [("csr", X, np.zeros(0, np.int64)), ("csc", csc_keeping_index_type(X), np.zeros(0, np.uint8))]:
        for t in (1, 3):
            for a, b in zip(run_mean_var(tarm, M, fmt, empty, threads=t), everything):
                assert_same_bits(a, b)


@pytest.mark.parametrize("mask_type", [np.bool_, np.int8, np.uint8])
def test_any_nonzero_mask_byte_selects(tarm, mask_type):
    X = make_counts(5, value_type=np.float32)
    raw = np.zeros(X.shape[0], np.uint8)
    raw[::3] = 1
    raw[1::7] = 255
    mask = raw.view(np.int8).astype(np.int8) if mask_type is np.int8 else raw.astype(mask_type)
    got = run_mean_var(tarm, csc_keeping_index_type(X), "csc", mask, threads=2)
    ref = run_mean_var(tarm, X[np.flatnonzero(raw)], "csr")
    for a, b in zip(got, ref):
        assert_same_bits(a, b)


def test_explicit_zeros_and_fractions(tarm):
    # gene 0: counts 2.7 -> 2, 0.4 -> a stored 0, explicit 0; gene 1: 1 and 3
    X = sp.csr_matrix((np.array([2.7, 1.0, 0.4, 0.0, 3.0], np.float32), np.array([0, 1, 0, 0, 1]),
                       np.array([0, 2, 3, 5])), shape=(3, 2))
    for fmt, M in [("csr", X), ("csc", X.tocsc())]:
        mean, var, count = run_mean_var(tarm, M, fmt)
        np.testing.assert_array_equal(count, [3, 2])
        np.testing.assert_allclose(mean, [2 / 3, 4 / 3], rtol=1e-7)
        np.testing.assert_allclose(var, [np.var([2, 0, 0], ddof=1), np.var([1, 0, 3], ddof=1)], rtol=1e-6)


def test_wrapping_counts(tarm):
    # int32 -1 counts 2^64 - 1: S wraps, each square is the low 64 bits of the product
    X = sp.csr_matrix((np.array([-1, -1, 5], np.int32), np.array([0, 0, 0]), np.array([0, 1, 2, 3])), shape=(3, 1))
    mean, var, _ = run_mean_var(tarm, X, "csr")
    S = np.array([(2 * (2**64 - 1) + 5) % 2**64], np.uint64)
    Q = np.array([(2 * ((2**64 - 1) ** 2 % 2**64) + 25) % 2**64], np.uint64)
    ref_mean, ref_var = formula_mean_var(S, Q, 3)
    assert_same_bits(mean, ref_mean)
    assert_same_bits(var, ref_var)


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_variance_fuses_nq_minus_s_squared(tarm, fmt):
    # Large, nearly equal counts: N Q is not exact in double, so only the fused N Q - S^2 gives these bits.
    counts = [834268198, 834335285, 834268472]
    X = sp.csr_matrix(np.array(counts, np.int64).reshape(3, 1))
    M = X if fmt == "csr" else X.tocsc()
    _, var, _ = run_mean_var(tarm, M, fmt)
    S, Q = sum(counts), sum(c * c for c in counts)
    assert var[0] == np.float32(1494119600.0)
    assert var[0] != np.float32((3.0 * float(Q) - float(S) ** 2) * float(np.float32(1 / 6)))
    assert_same_bits(var, formula_mean_var(np.array([S], np.uint64), np.array([Q], np.uint64), 3)[1])


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_one_and_no_cells_give_infinite_constants(tarm, fmt):
    X = sp.csr_matrix(np.array([[2.0, 0.0]], np.float32))
    M = X if fmt == "csr" else X.tocsc()
    mean, var, _ = run_mean_var(tarm, M, fmt, num_cells=1)
    assert mean[0] == 2 and np.isnan(var[0]) and np.isnan(var[1])  # N Q - S^2 = 0 times infinity
    mean, var, _ = run_mean_var(tarm, M, fmt, num_cells=0)
    assert mean[0] == np.inf and np.isnan(mean[1]) and np.isnan(var[1])


# ---- clipped sums -----------------------------------------------------------------------------------


def formula_clipped(S, Q, n, clip):
    """The two outputs step by step: plain sums when nothing is clipped, else fmaf(n, c, S) and
    fmaf(float32(c n), c, Q)."""
    a = np.empty(S.size, np.float32)
    b = np.empty(S.size, np.float32)
    for g in range(S.size):
        c = float(clip[g])
        if n[g] == 0:
            a[g], b[g] = np.float32(S[g]), np.float32(Q[g])
        else:
            nf = float(np.float32(n[g]))
            a[g] = _libm.fmaf(nf, c, float(np.float32(S[g])))
            b[g] = _libm.fmaf(float(np.float32(c) * np.float32(nf)), c, float(np.float32(Q[g])))
    return a, b


def clipped_totals(X, clip, cells=None):
    X = sp.csr_matrix(X)
    rows = np.arange(X.shape[0]) if cells is None else np.asarray(cells)
    G = X.shape[1]
    S, Q, n = (np.zeros(G, np.uint64) for _ in range(3))
    for r in rows:
        lo, hi = X.indptr[r], X.indptr[r + 1]
        x = counts_u64(X.data[lo:hi])
        g = X.indices[lo:hi]
        out = x.astype(np.float32) > clip[g]
        np.add.at(n, g[out], 1)
        np.add.at(S, g[~out], x[~out])
        np.add.at(Q, g[~out], x[~out] * x[~out])
    return S, Q, n


def make_ceilings(G, seed=0):
    rng = np.random.default_rng(seed)
    clip = (rng.random(G) * 6).astype(np.float32)
    clip[1] = 3.0  # counts equal to it stay in range
    return clip


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_clipped_sums_all_cells(tarm, fmt, value_type, index_type):
    X = make_counts(6, value_type=value_type, index_type=index_type)
    clip = make_ceilings(X.shape[1])
    M = X if fmt == "csr" else csc_keeping_index_type(X)
    a, b = run_clipped(tarm, M, fmt, clip)
    clipped = np.minimum(dense_counts(X), clip.astype(np.float64))  # ceilings >= 0: absent entries stay 0
    np.testing.assert_allclose(a, clipped.sum(axis=0), rtol=1e-6)
    np.testing.assert_allclose(b, (clipped**2).sum(axis=0), rtol=1e-6)
    ref_a, ref_b = formula_clipped(*clipped_totals(X, clip), clip)
    assert_same_bits(a, ref_a)
    assert_same_bits(b, ref_b)


def test_clipped_worked_examples(tarm):
    # gene 0: ceiling 1.3, counts 1, 1, 1, 2; gene 1: ceiling 1.1, counts 2, 2, 5
    X = sp.csr_matrix(np.array([[1, 2], [1, 2], [1, 5], [2, 0]], np.int32))
    clip = np.array([1.3, 1.1], np.float32)
    for fmt, M in [("csr", X), ("csc", X.tocsc())]:
        a, b = run_clipped(tarm, M, fmt, clip)
        assert [f"{v:.9g}" for v in a] == ["4.30000019", "3.30000019"]
        assert [f"{v:.9g}" for v in b] == ["4.69000006", "3.63000035"]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_clipped_thread_counts_and_batches(tarm, fmt, value_type, index_type):
    X = make_counts(7, cells=55, genes=21, value_type=value_type, index_type=index_type)
    clip = make_ceilings(X.shape[1], seed=3)
    rng = np.random.default_rng(2)
    mask = rng.random(X.shape[0]) < 0.5
    cells = np.flatnonzero(mask).astype(np.int64)
    M = X if fmt == "csr" else csc_keeping_index_type(X)
    selection = cells if fmt == "csr" else mask.astype(np.uint8)
    work = X.shape[0] if fmt == "csr" else X.shape[1]
    for sel in (None, selection):
        ref = run_clipped(tarm, M, fmt, clip, sel)
        for matrix in (M, shuffle_within(M)):
            for t in thread_counts(work):
                for a, b in zip(run_clipped(tarm, matrix, fmt, clip, sel, threads=t), ref):
                    assert_same_bits(a, b)
    batch = run_clipped(tarm, M, fmt, clip, selection, threads=3)
    sub = run_clipped(tarm, X[cells], "csr", clip)
    for a, b in zip(batch, sub):
        assert_same_bits(a, b)


CEILING_CASES = [
    # (ceiling, counts, expected batch_counts_sum, expected squared_batch_counts_sum)
    pytest.param(np.inf, [1, 3, 0], 4.0, 10.0, id="infinite: the plain sums"),
    pytest.param(np.nan, [1, 3, 0], 4.0, 10.0, id="nan: clips nothing, the plain sums"),
    pytest.param(3.0, [3, 3, 1], 7.0, 19.0, id="equal to the ceiling: in range"),
    pytest.param(2.0**24, [2**24 + 1], float(2**24 + 1), float(np.float32((2**24 + 1) ** 2)), id="float32 rounding"),
    pytest.param(0.0, [0, 1, 5], 0.0, 0.0, id="zero ceiling"),
    pytest.param(-1.5, [0, 2, 0], -4.5, 6.75, id="negative: every stored entry out of range"),
]


@pytest.mark.parametrize("ceiling, counts, want_sum, want_squares", CEILING_CASES)
@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_ceiling_edge_cases(tarm, fmt, ceiling, counts, want_sum, want_squares):
    n = len(counts)
    X = sp.csr_matrix((np.array(counts, np.float64), np.zeros(n, np.int32), np.arange(n + 1, dtype=np.int32)),
                      shape=(n, 2))  # explicit zeros kept; gene 1 has no entries
    clip = np.array([ceiling, 5.0], np.float32)
    M = X if fmt == "csr" else csc_keeping_index_type(X)
    for t in (1, 2):
        a, b = run_clipped(tarm, M, fmt, clip, threads=t)
        assert a[0] == np.float32(want_sum) and b[0] == np.float32(want_squares)
        assert bits(a)[1] == 0 and bits(b)[1] == 0  # a gene without entries: +0.0


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("which", [0, 1])
def test_clip_val_may_be_an_output(tarm, fmt, which):
    X = make_counts(8, value_type=np.int32)
    clip = make_ceilings(X.shape[1], seed=5)
    M = X if fmt == "csr" else csc_keeping_index_type(X)
    ref = run_clipped(tarm, M, fmt, clip, threads=1)
    for t in (1, 3):
        shared = clip.copy()
        outputs = [np.zeros_like(clip), np.zeros_like(clip)]
        outputs[which] = shared
        got = run_clipped(tarm, M, fmt, shared, threads=t, outputs=tuple(outputs))
        for a, b in zip(got, ref):
            assert_same_bits(a, b)


# ---- scratch that cannot be allocated -----------------------------------------------------------------

MEMORY_SCRIPT = """
import resource
import numpy as np
from tamul.x86_64_v{level} import tarm

G = 4_000_000  # 32 MB per gene-long uint64 buffer
data = np.ones(8, np.float32)
indices = (np.arange(8) * (G // 8)).astype(np.int32)
indptr = np.arange(9, dtype=np.int32)
csc_indptr = np.zeros(G + 1, np.int32)
for g in indices:  # in place: freed temporaries would leave heap that the buffers could reuse under the limit
    csc_indptr[g + 1:] += 1
cells = np.arange(8, dtype=np.int64)
mean, var, clip, a, b = (np.full(G, 9, np.float32) for _ in range(5))
count = np.full(G, 9, np.uint32)
small = [np.zeros(4, np.float32), np.zeros(4, np.float32), np.zeros(4, np.uint32)]
tarm.gene_mean_and_variance_csr(data, indices % 4, indptr, None, 8, 4, *small, 4)  # the thread team exists now
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + {headroom}, resource.RLIM_INFINITY))
calls = [
    ("mean_var_csr", lambda: tarm.gene_mean_and_variance_csr(data, indices, indptr, None, 8, G, mean, var, count, {threads})),
    ("mean_var_csr_cells", lambda: tarm.gene_mean_and_variance_csr(data, indices, indptr, cells, 8, G, mean, var, count,
                                                                 {threads})),
    ("clipped_csr", lambda: tarm.clipped_sum_csr(data, indices, indptr, 8, G, None, clip, a, b, {threads})),
    ("clipped_csr_cells", lambda: tarm.clipped_sum_csr(data, indices, indptr, 8, G, cells, clip, a, b, {threads})),
]
if {threads} == 1:
    calls += [
        ("mean_var_csc", lambda: tarm.gene_mean_and_variance_csc(data, np.arange(8, dtype=np.int32), csc_indptr, None, 8,
                                                                 G, mean, var, count, 1)),
        ("clipped_csc", lambda: tarm.clipped_sum_csc(data, np.arange(8, dtype=np.int32), csc_indptr, None, clip, a, b, 1)),
    ]
for name, call in calls:
    try:
        call()
        print(name, "no-error")
    except MemoryError:
        print(name, "MemoryError")
untouched = all((o == 9).all() for o in (mean, var, count, clip, a, b))
print("untouched" if untouched else "written")
"""


@skip_if_sanitized(ADDRESS_CAP)
@pytest.mark.parametrize("threads, headroom", [(1, 20 * 2**20), (4, 150 * 2**20)], ids=["serial", "parallel"])
def test_gene_totals_that_cannot_be_allocated_raise_memory_error(level, threads, headroom):
    """The serial buffers, and the parallel path's per-block vectors (4 x 80 or 96 MB here): MemoryError
    with every output untouched (a failed block stops the per-gene step from running)."""
    proc = run_python(MEMORY_SCRIPT.format(level=level, threads=threads, headroom=headroom))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    assert all(line.endswith("MemoryError") for line in lines[:-2]), proc.stdout
    assert len(lines) - 2 == (6 if threads == 1 else 4) and lines[-2] == "untouched", proc.stdout


# ---- refusals and binding ---------------------------------------------------------------------------


def _call(tarm, name, *, data, indices, indptr, G=3, selection=None, threads=2):
    f32 = lambda: np.zeros(G, np.float32)  # noqa: E731
    if name == "gene_mean_and_variance_csr":
        tarm.gene_mean_and_variance_csr(data, indices, indptr, selection, 1, G, f32(), f32(), np.zeros(G, np.uint32),
                                        threads)
    elif name == "gene_mean_and_variance_csc":
        tarm.gene_mean_and_variance_csc(data, indices, indptr, selection, 1, G, f32(), f32(), np.zeros(G, np.uint32),
                                        threads)
    elif name == "clipped_sum_csr":
        tarm.clipped_sum_csr(data, indices, indptr, 1, G, selection, f32(), f32(), f32(), threads)
    else:
        tarm.clipped_sum_csc(data, indices, indptr, selection, f32(), f32(), f32(), threads)


FUNCTIONS = ["gene_mean_and_variance_csr", "gene_mean_and_variance_csc", "clipped_sum_csr", "clipped_sum_csc"]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_no_genes_refused(tarm, name, threads):
    one = dict(data=np.ones(1, np.float32), indices=np.zeros(1, np.int32))
    indptr = np.array([0, 1], np.int32) if name != "clipped_sum_csc" else np.array([0], np.int32)
    with pytest.raises(ValueError, match="no genes"):
        _call(tarm, name, indptr=indptr, G=0, threads=threads, **one)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", ["gene_mean_and_variance_csc", "clipped_sum_csr", "clipped_sum_csc"])
def test_empty_indptr_refused(tarm, name, threads):
    with pytest.raises(ValueError, match="indptr is empty"):
        _call(tarm, name, data=np.ones(1, np.float32), indices=np.zeros(1, np.int32), indptr=np.zeros(0, np.int32),
              threads=threads)


def test_binding_rules(tarm):
    data, indices, indptr = np.ones(1, np.float32), np.zeros(1, np.int32), np.array([0, 1], np.int32)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        _call(tarm, "clipped_sum_csr", data=data, indices=indices, indptr=indptr.astype(np.int64))
    with pytest.raises(TypeError, match="No matching signature found"):
        _call(tarm, "clipped_sum_csr", data=data.astype(np.float16), indices=indices, indptr=indptr)
    readonly = np.ones(1, np.uint8)
    readonly.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        _call(tarm, "clipped_sum_csc", data=data, indices=indices, indptr=indptr, selection=readonly)
    with pytest.raises(TypeError, match="must not be None"):
        tarm.gene_mean_and_variance_csr(data, indices, indptr, None, 1, 1, None, np.zeros(1, np.float32),
                                        np.zeros(1, np.uint32), 1)
