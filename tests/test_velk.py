"""velk: per-cell QC metrics and keep masks (CSR and CSC) and MALAT1 detection masks, checked against
scipy.sparse / NumPy references and hand-worked cases."""
import threading

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import mod, run_python, thread_counts, ADDRESS_CAP, skip_if_sanitized

VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]
MASK_TYPES = [np.bool_, np.int8, np.uint8]
MASK_SENTINEL = 7  # a byte no output may hold: shows which entries were written


@pytest.fixture
def velk(level):
    return mod(level, "velk")


# ---- references ----------------------------------------------------------------------------------------

def as_counts(values):
    """Each stored value as a uint32 count: integers by their two's-complement low 32 bits, floats
    truncated toward zero first."""
    values = np.asarray(values)
    if values.dtype.kind == "f":
        values = np.trunc(values).astype(np.int64)
    return values.astype(np.uint64) & np.uint64(0xFFFFFFFF)


def qc_reference(X, mt, thresholds=()):
    """Totals, stored entries, mitochondrial fraction and keep masks per row of the CSR matrix X, from
    scipy.sparse sums of the uint32 counts (taken modulo 2^32)."""
    counts = sp.csr_matrix((as_counts(X.data), X.indices, X.indptr), shape=X.shape)
    wrap = np.uint64(1 << 32)
    totals = (np.asarray(counts.sum(axis=1, dtype=np.uint64)).ravel() % wrap).astype(np.uint32)
    mt_cols = np.flatnonzero(mt)
    mt_sums = (np.asarray(counts[:, mt_cols].sum(axis=1, dtype=np.uint64)).ravel() % wrap).astype(np.uint32)
    genes = X.getnnz(axis=1).astype(np.uint32)
    with np.errstate(divide="ignore", invalid="ignore"):
        fraction = mt_sums.astype(np.float32) / totals.astype(np.float32)
    masks = {t: (totals != 0) & ~(np.float32(t) < fraction) for t in thresholds}
    return totals, genes, fraction, masks


def random_counts(seed, n_cells, n_genes, value_type, index_type, wide=False):
    """A CSR count matrix with explicit zeros and empty rows. `wide` values reach past 2^32 (negative
    ones for signed types) so that the sums wrap."""
    rng = np.random.default_rng(seed)
    X = sp.random(n_cells, n_genes, density=0.2, format="csr", random_state=rng)
    X.sort_indices()
    if wide:
        if np.dtype(value_type).kind == "f":
            values = rng.uniform(-0.99, 2.0**32 - 512, X.nnz)
        else:
            info = np.iinfo(value_type)
            values = rng.integers(max(info.min, -2**40), min(info.max, 2**40), X.nnz, endpoint=True)
    else:
        values = rng.integers(0, 12, X.nnz)  # zeros among them stay stored
        if np.dtype(value_type).kind == "f":
            values = values + rng.uniform(0, 0.999, X.nnz)
    data = values.astype(value_type)
    indptr = X.indptr.copy()
    empty = rng.choice(n_cells, size=max(1, n_cells // 10), replace=False)
    keep = ~np.isin(np.repeat(np.arange(n_cells), np.diff(indptr)), empty)
    counts = np.bincount(np.repeat(np.arange(n_cells), np.diff(indptr))[keep], minlength=n_cells)
    indptr = np.concatenate([[0], np.cumsum(counts)])
    Y = sp.csr_matrix((data[keep], X.indices[keep], indptr), shape=X.shape)
    Y.indices, Y.indptr = Y.indices.astype(index_type), Y.indptr.astype(index_type)  # scipy may narrow them
    return Y


def csc_arrays(X, index_type):
    C = X.tocsc()
    C.sort_indices()
    return C.data, C.indices.astype(index_type), C.indptr.astype(index_type)


def run_metrics(velk, layout, X, mt, num_threads, index_type):
    n = X.shape[0]
    num_counts = np.full(n, 12345, np.uint32)
    num_genes = np.full(n, 12345, np.uint32)
    fraction = np.full(n, -1, np.float32)
    if layout == "csr":
        velk.velk_metrics_csr(X.data, X.indices, X.indptr, mt, num_counts, num_genes, fraction, num_threads)
    else:
        velk.velk_metrics_csc(*csc_arrays(X, index_type), mt, num_counts, num_genes, fraction, num_threads)
    return num_counts, num_genes, fraction


def run_mask(velk, layout, X, mt, threshold, num_threads, index_type, mask_type=np.uint8):
    mask = np.full(X.shape[0], MASK_SENTINEL, np.uint8).view(np.dtype(mask_type)) if mask_type != np.bool_ \
        else np.zeros(X.shape[0], np.bool_)
    if layout == "csr":
        velk.mito_mask_csr(X.data, X.indices, X.indptr, mt, threshold, mask, num_threads)
    else:
        velk.mito_mask_csc(*csc_arrays(X, index_type), mt, threshold, mask, num_threads)
    return mask


def mt_genes_of(seed, n_genes):
    """Mitochondrial genes marked by bytes 1, 2 and 255, the rest 0."""
    rng = np.random.default_rng(seed)
    mt = np.zeros(n_genes, np.uint8)
    marked = rng.choice(n_genes, size=n_genes // 6, replace=False)
    mt[marked] = rng.choice(np.array([1, 2, 255], np.uint8), size=marked.size)
    return mt


# ---- metrics and keep masks on random matrices ------------------------------------------------------------

THRESHOLDS = [0.0, 0.05, 0.2, 1.0, -0.1, float("nan"), float("inf")]


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
@pytest.mark.parametrize("wide", [False, True], ids=["counts", "wrapping"])
def test_metrics_and_masks_match_scipy(velk, layout, value_type, index_type, wide):
    n_cells, n_genes = 157, 43
    X = random_counts(11, n_cells, n_genes, value_type, index_type, wide)
    mt = mt_genes_of(5, n_genes)
    totals, genes, fraction, masks = qc_reference(X, mt, THRESHOLDS)
    for num_threads in thread_counts(max(n_cells, n_genes)):
        num_counts, num_genes, frac = run_metrics(velk, layout, X, mt, num_threads, index_type)
        np.testing.assert_array_equal(num_counts, totals, err_msg=f"num_threads={num_threads}")
        np.testing.assert_array_equal(num_genes, genes, err_msg=f"num_threads={num_threads}")
        assert frac.tobytes() == fraction.tobytes(), f"num_threads={num_threads}"
        for threshold in THRESHOLDS:
            mask = run_mask(velk, layout, X, mt, threshold, num_threads, index_type)
            np.testing.assert_array_equal(mask, masks[threshold].astype(np.uint8),
                                          err_msg=f"num_threads={num_threads} threshold={threshold}")


@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_explicit_zeros_and_empty_cells(velk, layout):
    # cell 0: only explicit zeros; cell 1: nothing stored; cell 2: 3 of 10 on mitochondrial gene 0
    X = sp.csr_matrix((np.array([0, 0, 3, 7], np.float32), np.array([0, 2, 0, 1], np.int32),
                       np.array([0, 2, 2, 4], np.int32)), shape=(3, 3))
    mt = np.array([1, 0, 0], np.uint8)
    for num_threads in thread_counts(3):
        num_counts, num_genes, fraction = run_metrics(velk, layout, X, mt, num_threads, np.int32)
        np.testing.assert_array_equal(num_counts, [0, 0, 10])
        np.testing.assert_array_equal(num_genes, [2, 0, 2])
        assert np.isnan(fraction[:2]).all() and fraction[2] == np.float32(3) / np.float32(10)
        # the threshold is rounded to float32 once, so 0.3 equals the fraction and keeps the cell
        np.testing.assert_array_equal(run_mask(velk, layout, X, mt, 0.3, num_threads, np.int32), [0, 0, 1])
        np.testing.assert_array_equal(run_mask(velk, layout, X, mt, 0.29, num_threads, np.int32), [0, 0, 0])


# (values of one cell, value type, expected total): the count conversion of each element type
CONVERSIONS = [
    ([2.9, 0.5], np.float32, 2),
    ([2.7, 0.999], np.float64, 2),
    ([-0.5, 4.0], np.float64, 4),
    ([2**32 + 5], np.int64, 5),
    ([2**31, 2**31], np.int64, 0),
    ([2**32 + 7, 1], np.uint64, 8),
    ([10, -3], np.int32, 7),
    ([-1], np.int32, 2**32 - 1),
    ([2**32 - 1, 2], np.uint32, 1),
    ([2.0**31, 1.0, -0.0], np.float32, 2**31 + 1),
    ([2.0**32 - 256], np.float32, 2**32 - 256),
    ([2.0**32 - 0.5], np.float64, 2**32 - 1),
    ([16777217.75, 0.9999999], np.float64, 16777217),
    # outside (-1, 2^32) a float counts 0 (a defined value where a plain cast would be undefined)
    ([float("nan"), float("inf"), -float("inf"), -5.0, 2.0**32, 2.0**40, 3.0], np.float64, 3),
    ([float("nan"), float("inf"), -1.0, 2.0**32, 1e30, 3.0], np.float32, 3),
]


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("values, value_type, total", CONVERSIONS)
def test_count_conversion(velk, layout, values, value_type, total):
    k = len(values)
    X = sp.csr_matrix((np.array(values, value_type), np.arange(k, dtype=np.int32), np.array([0, k], np.int32)),
                      shape=(1, k))
    mt = np.ones(k, np.uint8)
    for num_threads in thread_counts(k):
        num_counts, num_genes, fraction = run_metrics(velk, layout, X, mt, num_threads, np.int32)
        assert (num_counts[0], num_genes[0]) == (total, k)
        assert fraction[0] == 1 if total else np.isnan(fraction[0])
        assert run_mask(velk, layout, X, mt, 1.0, num_threads, np.int32)[0] == (total != 0)


# (counts of one cell on genes 0, 1, 2 with gene 0 mitochondrial, value type, total, fraction): sums
# that wrap to 0 only in one of the two totals
WRAPPED_TOTALS = [
    ([2**31, 2**31, 0], np.int64, 0, np.inf),  # total wraps to 0, the mitochondrial 2^31 does not
    ([-5, 5, 0], np.int32, 0, np.inf),
    ([2**32 - 1, 1, 0], np.float64, 0, np.inf),
    ([2**32, 3, 4], np.uint64, 7, 0.0),  # the mitochondrial count is 0 modulo 2^32
    ([0, 0, 0], np.uint32, 0, np.nan),
]


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("values, value_type, total, fraction", WRAPPED_TOTALS)
def test_wrapped_totals(velk, layout, values, value_type, total, fraction):
    # A total of 0 drops the cell whatever the threshold (even NaN, which keeps every other cell) and
    # whatever its mitochondrial count; with one gene per thread each partial sum is formed apart.
    X = sp.csr_matrix((np.array(values, value_type), np.arange(3, dtype=np.int32), np.array([0, 3], np.int32)),
                      shape=(1, 3))
    mt = np.array([1, 0, 0], np.uint8)
    for num_threads in thread_counts(3):
        num_counts, num_genes, frac = run_metrics(velk, layout, X, mt, num_threads, np.int32)
        assert (num_counts[0], num_genes[0]) == (total, 3)
        np.testing.assert_array_equal(frac, np.array([fraction], np.float32), err_msg=f"num_threads={num_threads}")
        for threshold in (float("nan"), float("inf"), 1.0, 0.0):
            assert run_mask(velk, layout, X, mt, threshold, num_threads, np.int32)[0] == (total != 0), threshold


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("mt_byte, share", [(0, 0.0), (1, 1.0)], ids=["no-mito", "all-mito"])
def test_uniform_mito_masks(velk, layout, mt_byte, share):
    # No mitochondrial gene: fraction 0 wherever the total is non-zero; every gene mitochondrial: 1.
    X = random_counts(2, 90, 17, np.uint32, np.int32)
    mt = np.full(17, mt_byte, np.uint8)
    totals = qc_reference(X, mt)[0]
    expected = np.where(totals != 0, np.float32(share), np.float32(np.nan)).astype(np.float32)
    for num_threads in thread_counts(90):
        _, _, frac = run_metrics(velk, layout, X, mt, num_threads, np.int32)
        np.testing.assert_array_equal(frac, expected, err_msg=f"num_threads={num_threads}")
        keep = run_mask(velk, layout, X, mt, 0.0, num_threads, np.int32)
        np.testing.assert_array_equal(keep, (totals != 0) & (share == 0.0), err_msg=f"num_threads={num_threads}")


@pytest.mark.parametrize("stored_rows", [[], [0], [11], [5, 6]], ids=["none", "first", "last", "middle"])
def test_skewed_rows(velk, stored_rows):
    # Every stored entry in one or two of 12 rows (or none): the balanced split leaves most blocks empty.
    # Each stored row holds genes 0 .. 8 with counts 0, 1, 2, 3, 0, ... (explicit zeros included).
    row_lengths = [9 if r in stored_rows else 0 for r in range(12)]
    indptr = np.concatenate([[0], np.cumsum(row_lengths)]).astype(np.int32)
    indices = np.tile(np.arange(9, dtype=np.int32), len(stored_rows))
    data = np.tile(np.arange(9, dtype=np.int64) % 4, len(stored_rows))
    X = sp.csr_matrix((data, indices, indptr), shape=(12, 9))
    mt = np.zeros(9, np.uint8)
    mt[[1, 4]] = 1
    totals, genes, fraction, masks = qc_reference(X, mt, [0.2])
    malat1, flags = malat1_reference(X.indices, X.indptr, 4)
    for num_threads in thread_counts(12):
        for layout in ("csr", "csc"):
            num_counts, num_genes, frac = run_metrics(velk, layout, X, mt, num_threads, np.int32)
            np.testing.assert_array_equal(num_counts, totals)
            np.testing.assert_array_equal(num_genes, genes)
            np.testing.assert_array_equal(frac, fraction)
            np.testing.assert_array_equal(run_mask(velk, layout, X, mt, 0.2, num_threads, np.int32), masks[0.2])
        for form in MALAT1_FORMS:
            mask, result = run_malat1(velk, form, X.indices, X.indptr, 4, num_threads)
            np.testing.assert_array_equal(mask, malat1, err_msg=form)
            assert result == (flags if form == "malat1_mask_csr_check" else None)


def test_partial_sums_wrap_across_threads(velk, level):
    # one cell, 64 genes of 2^31 - 1 each: every thread's partial sum wraps differently
    n_genes = 64
    X = sp.csr_matrix((np.full(n_genes, 2**31 - 1, np.int32), np.arange(n_genes, dtype=np.int32),
                       np.array([0, n_genes], np.int32)), shape=(1, n_genes))
    mt = np.zeros(n_genes, np.uint8)
    mt[::3] = 1
    total = (n_genes * (2**31 - 1)) % 2**32
    mt_total = (len(mt[::3]) * (2**31 - 1)) % 2**32
    for num_threads in thread_counts(n_genes):
        num_counts, _, fraction = run_metrics(velk, "csc", X, mt, num_threads, np.int32)
        assert num_counts[0] == total
        assert fraction[0] == np.float32(mt_total) / np.float32(total)


@pytest.mark.parametrize("mask_type", MASK_TYPES)
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_byte_mask_types(velk, layout, mask_type):
    X = random_counts(3, 40, 12, np.float32, np.int32)
    mt_bytes = mt_genes_of(8, 12)
    mt = (mt_bytes != 0) if mask_type == np.bool_ else mt_bytes.view(mask_type)
    totals, genes, fraction, masks = qc_reference(X, mt_bytes, [0.1])
    num_counts, num_genes, frac = run_metrics(velk, layout, X, mt, 3, np.int32)
    np.testing.assert_array_equal(num_counts, totals)
    np.testing.assert_array_equal(num_genes, genes)
    assert frac.tobytes() == fraction.tobytes()
    mask = run_mask(velk, layout, X, mt, 0.1, 3, np.int32, mask_type)
    np.testing.assert_array_equal(mask.view(np.uint8), masks[0.1])


def test_csc_without_genes(velk):
    indptr = np.zeros(1, np.int32)
    empty = np.zeros(0, np.int32)
    for num_threads in thread_counts(4):
        num_counts = np.full(4, 9, np.uint32)
        num_genes = np.full(4, 9, np.uint32)
        fraction = np.zeros(4, np.float32)
        velk.velk_metrics_csc(empty.astype(np.float32), empty, indptr, np.zeros(0, np.uint8), num_counts, num_genes,
                              fraction, num_threads)
        assert (num_counts == 0).all() and (num_genes == 0).all() and np.isnan(fraction).all()
        mask = np.full(4, MASK_SENTINEL, np.uint8)
        velk.mito_mask_csc(empty.astype(np.float32), empty, indptr, np.zeros(0, np.uint8), 0.5, mask, num_threads)
        assert (mask == 0).all()


# ---- no cells, empty indptr -------------------------------------------------------------------------------

def qc_calls(velk, data, indices, indptr, n_out):
    """Every QC and MALAT1 function with outputs of n_out sentinel entries; yields (name, call, outputs)."""
    mt = np.ones(4, np.uint8)
    outs = lambda: (np.full(n_out, 9, np.uint32), np.full(n_out, 9, np.uint32), np.full(n_out, 9, np.float32))  # noqa
    mask = lambda: np.full(n_out, MASK_SENTINEL, np.uint8)  # noqa
    for name in ("velk_metrics_csr", "velk_metrics_csc"):
        o = outs()
        yield name, lambda t, f=getattr(velk, name), o=o: f(data, indices, indptr, mt, *o, t), o
    for name in ("mito_mask_csr", "mito_mask_csc"):
        m = mask()
        yield name, lambda t, f=getattr(velk, name), m=m: f(data, indices, indptr, mt, 0.5, m, t), (m,)
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        m = mask()
        yield name, lambda t, f=getattr(velk, name), m=m: f(indices, indptr, 1, m, t), (m,)


def test_no_cells_writes_nothing(velk):
    data, indices, indptr = np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(1, np.int32)
    for name, run, outputs in qc_calls(velk, data, indices, indptr, 3):
        if name.endswith("_csc"):
            continue  # here indptr = [0] means no genes, covered above
        before = [o.copy() for o in outputs]
        for num_threads in thread_counts(0):
            result = run(num_threads)
            assert result == ((True, True) if name == "malat1_mask_csr_check" else None), name
        for o, b in zip(outputs, before):
            np.testing.assert_array_equal(o, b, err_msg=name)


@pytest.mark.parametrize("num_genes", [0, 1, 5])
def test_csc_no_cells_returns_at_once(velk, num_genes):
    # Stored entries that name cells past the empty outputs: a call that scattered would write out of bounds.
    indptr = np.arange(num_genes + 1, dtype=np.int32)
    indices = np.arange(num_genes, dtype=np.int32)
    data = np.ones(num_genes, np.float32)
    mt = np.ones(num_genes, np.uint8)
    spare = np.full(3, 9, np.uint32)
    for num_threads in thread_counts(num_genes):
        assert velk.velk_metrics_csc(data, indices, indptr, mt, np.zeros(0, np.uint32), spare, np.zeros(3, np.float32),
                                     num_threads) is None
        assert velk.mito_mask_csc(data, indices, indptr, mt, 0.5, np.zeros(0, np.uint8), num_threads) is None
    assert (spare == 9).all()


def test_empty_indptr_refused(velk):
    data, indices, indptr = np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(0, np.int32)
    for name, run, outputs in qc_calls(velk, data, indices, indptr, 3):
        before = [o.copy() for o in outputs]
        for num_threads in (0, 1, 4):
            with pytest.raises(ValueError, match="indptr must have at least one entry"):
                run(num_threads)
        for o, b in zip(outputs, before):
            np.testing.assert_array_equal(o, b, err_msg=name)


def test_writability_of_arguments(velk):
    X = random_counts(1, 20, 6, np.float32, np.int32)
    mt = mt_genes_of(2, 6)
    frozen = [a.copy() for a in (X.data, X.indices, X.indptr)]
    for a in frozen:
        a.flags.writeable = False
    out = (np.zeros(20, np.uint32), np.zeros(20, np.uint32), np.zeros(20, np.float32))
    velk.velk_metrics_csr(*frozen, mt, *out, 2)  # read-only inputs are accepted
    np.testing.assert_array_equal(out[0], qc_reference(X, mt)[0])
    ro_mt = mt.copy()
    ro_mt.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):  # mt_genes must be writable although only read
        velk.velk_metrics_csr(*frozen, ro_mt, *out, 2)
    with pytest.raises(ValueError, match="read-only"):
        velk.mito_mask_csc(*frozen, ro_mt, 0.5, np.zeros(20, np.uint8), 2)


# (argument changes, exception, text): the declared kinds of velk_metrics_csr's parameters
BINDING_ERRORS = [
    ({"data": np.zeros(2, np.float16)}, TypeError, "No matching signature found"),
    ({"indices": np.zeros(2, np.uint32)}, TypeError, "No matching signature found"),
    ({"indptr": np.zeros(3, np.int64)}, ValueError, "Buffer dtype mismatch"),
    ({"mt_genes": np.zeros(4, np.uint16)}, ValueError, "Buffer dtype mismatch"),
    ({"num_counts": np.zeros(2, np.int32)}, ValueError, "Buffer dtype mismatch"),
    ({"mito_fraction": np.zeros(2, np.float64)}, ValueError, "Buffer dtype mismatch"),
    ({"mt_genes": None}, TypeError, "Argument 'mt_genes' must not be None"),
    ({"num_threads": -1}, OverflowError, "can't convert negative value to unsigned int"),
]


@pytest.mark.parametrize("change, error, text", BINDING_ERRORS)
def test_binding_errors(velk, change, error, text):
    args = dict(data=np.ones(2, np.uint64), indices=np.array([0, 3], np.int32), indptr=np.array([0, 1, 2], np.int32),
                mt_genes=np.zeros(4, np.int8), num_counts=np.zeros(2, np.uint32),
                num_genes_per_cell=np.zeros(2, np.uint32), mito_fraction=np.zeros(2, np.float32), num_threads=2)
    velk.velk_metrics_csr(**args)
    assert args["num_counts"].tolist() == [1, 1]
    args["num_counts"][:] = 9
    args.update(change)
    with pytest.raises(error, match=text):
        velk.velk_metrics_csr(**args)
    if "num_counts" not in change:
        assert args["num_counts"].tolist() == [9, 9]  # refused before any work


MEMORY_SCRIPT = """
import resource, sys
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
velk = mod({level}, "velk")
cells = 10_000_000  # per-cell counters of 40 MB per array and thread
data, indices = np.ones(4, np.float32), np.array([0, 5, cells - 1, 7], np.int32)
indptr, mt = np.arange(5, dtype=np.int32), np.ones(4, np.uint8)
outputs = (np.full(cells, 9, np.uint32), np.full(cells, 9, np.uint32), np.full(cells, 9, np.float32))
mask = np.full(cells, 7, np.uint8)
velk.mito_mask_csc(data, indices % 8, indptr, mt, 0.5, np.zeros(8, np.uint8), 4)  # the thread team exists now
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + {headroom}, resource.RLIM_INFINITY))
for name, call in (("metrics", lambda: velk.velk_metrics_csc(data, indices, indptr, mt, *outputs, {threads})),
                   ("mask", lambda: velk.mito_mask_csc(data, indices, indptr, mt, 0.5, mask, {threads}))):
    try:
        call()
        print(name, "no-error")
    except MemoryError:
        print(name, "MemoryError")
untouched = all((o == 9).all() for o in outputs) and (mask == 7).all()
print("untouched" if untouched else "written")
"""


@skip_if_sanitized(ADDRESS_CAP)
@pytest.mark.parametrize("threads, headroom", [(1, 20 * 2**20), (4, 150 * 2**20)], ids=["serial", "parallel"])
def test_csc_counters_that_cannot_be_allocated_raise_memory_error(level, threads, headroom):
    proc = run_python(MEMORY_SCRIPT.format(level=level, threads=threads, headroom=headroom))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["metrics", "MemoryError", "mask", "MemoryError", "untouched"]


# ---- MALAT1 masks -----------------------------------------------------------------------------------------

MALAT1_FORMS = ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check")


def malat1_reference(indices, indptr, gene):
    """Mask of the rows storing `gene`, and (canonical, sorted) from the pairs inside each row."""
    n = len(indptr) - 1
    rows = np.repeat(np.arange(n), np.diff(indptr))
    mask = np.zeros(n, np.uint8)
    mask[rows[indices == gene]] = 1
    inside = rows[1:] == rows[:-1]
    step = np.diff(indices.astype(np.int64))[inside]
    return mask, (bool((step > 0).all()), bool((step >= 0).all()))


def run_malat1(velk, form, indices, indptr, gene, num_threads, mask_type=np.uint8):
    mask = np.full(len(indptr) - 1, MASK_SENTINEL, np.uint8)
    if mask_type != np.uint8:
        mask = np.zeros(len(indptr) - 1, mask_type)
    result = getattr(velk, form)(indices, indptr, gene, mask, num_threads)
    return mask.view(np.uint8), result


def row_matrix(rows, index_type=np.int32):
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(index_type)
    indices = np.array([c for r in rows for c in r], index_type)
    return indices, indptr


@pytest.mark.parametrize("order", ["canonical", "duplicates", "shuffled"])
@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_malat1_forms_match_numpy(velk, index_type, order):
    rng = np.random.default_rng(4)
    X = random_counts(9, 211, 30, np.float32, index_type)
    indices, indptr = X.indices.copy(), X.indptr
    if order == "duplicates":  # sorted rows, some columns stored twice
        indices = np.maximum(indices - (rng.random(indices.size) < 0.3), 0).astype(index_type)
        for r in range(len(indptr) - 1):
            indices[indptr[r]:indptr[r + 1]].sort()
    elif order == "shuffled":
        for r in range(len(indptr) - 1):
            rng.shuffle(indices[indptr[r]:indptr[r + 1]])
    for gene in (0, 7, 29, 30, -1):
        mask, flags = malat1_reference(indices, indptr, gene)
        assert mask.any() or gene in (30, -1)
        for num_threads in thread_counts(211):
            scan, _ = run_malat1(velk, "malat1_mask_csr_scan", indices, indptr, gene, num_threads)
            check, got_flags = run_malat1(velk, "malat1_mask_csr_check", indices, indptr, gene, num_threads)
            bisect, _ = run_malat1(velk, "malat1_mask_csr", indices, indptr, gene, num_threads)
            np.testing.assert_array_equal(scan, mask)
            np.testing.assert_array_equal(check, mask)
            assert got_flags == flags, (order, num_threads)
            if order == "shuffled":
                assert (bisect <= mask).all()  # may miss the gene in an unsorted row, never invents it
            else:
                np.testing.assert_array_equal(bisect, mask)
    if order == "shuffled":
        assert flags == (False, False)


# (rows, gene, mask of the sorted-row forms, mask of bisection, flags of the check form)
MALAT1_CASES = [
    ([[3, 3]], 3, [1], [1], (False, True)),
    ([[7, 5, 3]], 3, [1], [0], (False, False)),
    ([[1, 5], [2, 9]], 5, [1, 0], [1, 0], (True, True)),
    ([[4]], 4, [1], [1], (True, True)),
    ([[], [4]], 4, [0, 1], [0, 1], (True, True)),
    ([[0, 2, 9], [1, 3]], 10, [0, 0], [0, 0], (True, True)),
    ([[0, 2, 9], [1, 3]], -4, [0, 0], [0, 0], (True, True)),
    ([[5, 5, 6], [9, 9]], 9, [0, 1], [0, 1], (False, True)),
]


@pytest.mark.parametrize("rows, gene, mask, bisect_mask, flags", MALAT1_CASES)
def test_malat1_hand_cases(velk, rows, gene, mask, bisect_mask, flags):
    for index_type in INDEX_TYPES:
        indices, indptr = row_matrix(rows, index_type)
        for num_threads in thread_counts(len(rows)):
            assert run_malat1(velk, "malat1_mask_csr_scan", indices, indptr, gene, num_threads)[0].tolist() == mask
            got, got_flags = run_malat1(velk, "malat1_mask_csr_check", indices, indptr, gene, num_threads)
            assert (got.tolist(), got_flags) == (mask, flags)
            assert run_malat1(velk, "malat1_mask_csr", indices, indptr, gene, num_threads)[0].tolist() == bisect_mask


@pytest.mark.parametrize("mask_type", MASK_TYPES)
@pytest.mark.parametrize("form", MALAT1_FORMS)
def test_malat1_mask_types(velk, form, mask_type):
    indices, indptr = row_matrix([[1, 2], [], [2], [0]])
    mask, _ = run_malat1(velk, form, indices, indptr, 2, 2, mask_type)
    assert mask.tolist() == [1, 0, 1, 0]


@pytest.mark.parametrize("form", MALAT1_FORMS)
def test_malat1_index_range(velk, form):
    indices32, indptr32 = row_matrix([[1, 2]], np.int32)
    with pytest.raises(OverflowError):
        getattr(velk, form)(indices32, indptr32, 2**31, np.zeros(1, np.uint8), 1)
    indices64, indptr64 = row_matrix([[1, 2**40]], np.int64)
    mask, _ = run_malat1(velk, form, indices64, indptr64, 2**40, 1)
    assert mask.tolist() == [1]


# ---- interpreter lock --------------------------------------------------------------------------------------

def test_parallel_sections_from_python_threads(velk):
    # Some sections hand the interpreter lock around inside their blocks; run them from several Python
    # threads at once while this thread keeps the interpreter busy.
    X = random_counts(6, 3000, 50, np.float32, np.int32)
    indices, indptr = X.indices, X.indptr
    mt = mt_genes_of(1, 50)
    expected_mask, _ = malat1_reference(indices, indptr, 7)
    expected_keep = qc_reference(X, mt, [0.2])[3][0.2].astype(np.uint8)
    failures = []

    def work():
        try:
            for _ in range(20):
                got, _ = run_malat1(velk, "malat1_mask_csr", indices, indptr, 7, 6)
                keep = run_mask(velk, "csc", X, mt, 0.2, 6, np.int32)
                if not (np.array_equal(got, expected_mask) and np.array_equal(keep, expected_keep)):
                    failures.append("wrong result")
        except Exception as e:  # noqa: BLE001
            failures.append(repr(e))

    workers = [threading.Thread(target=work) for _ in range(3)]
    for w in workers:
        w.start()
    while any(w.is_alive() for w in workers):
        sum(range(1000))
        for w in workers:
            w.join(timeout=0.001)
    for w in workers:
        w.join(timeout=60)
    assert not failures
