"""bemtor's Python functions against NumPy and scipy.sparse references."""
import json
import textwrap
import types

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import bits, mod, run_python, thread_counts, ADDRESS_CAP, skip_if_sanitized

ANY_INDEX = [np.int32, np.uint32, np.int64, np.uint64]
NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
SIGNED_INDEX = [np.int32, np.int64]
THREADS = thread_counts(100)


@pytest.fixture
def bemtor(level):
    return mod(level, "bemtor")


def names(types):
    return [np.dtype(t).name for t in types]


def random_csr(rng, rows, cols, density, index_type, value_type=np.float32):
    m = sp.random(rows, cols, density=density, format="csr", random_state=rng, dtype=np.float64)
    m.data = (m.data * 100).astype(value_type)
    m.indices = m.indices.astype(index_type)
    m.indptr = m.indptr.astype(index_type)
    return m


# ---- bin counts -------------------------------------------------------------------------------------


@pytest.mark.parametrize("arr_type", ANY_INDEX, ids=names(ANY_INDEX))
def test_bin_count_matches_numpy_for_every_thread_count(bemtor, arr_type):
    rng = np.random.default_rng(1)
    arr = rng.integers(0, 37, size=1001).astype(arr_type)
    expected = np.bincount(arr.astype(np.int64), minlength=37).astype(np.uint32)
    for t in thread_counts(arr.size):
        counts = np.full(37, 12345, np.uint32)  # previous contents must not leak
        bemtor.bin_count(arr, counts, t)
        np.testing.assert_array_equal(counts, expected, err_msg=f"num_threads={t}")


@pytest.mark.parametrize("arr, num_bins, num_threads, expected", [
    ([], 3, 4, [0, 0, 0]),                    # n = 0 zeroes counts whatever num_threads is
    ([], 0, 0, []),
    ([0, 2, 2, 5], 6, 1, [1, 0, 2, 0, 0, 1]),
    ([0, 2, 2, 5], 6, 3, [1, 0, 2, 0, 0, 1]),
    ([4, 4, 0, 1, 4], 5, 4, [1, 1, 0, 0, 3]),  # chunk 2: the last thread's range is empty
    ([1, 1, 1], 2, 50, [0, 3]),               # more threads than elements
])
def test_bin_count_cases(bemtor, arr, num_bins, num_threads, expected):
    counts = np.full(num_bins, 7, np.uint32)
    bemtor.bin_count(np.array(arr, np.uint32), counts, num_threads)
    assert counts.tolist() == expected
    weighted = np.full(num_bins, 7, np.float64)
    bemtor.weighted_bin_count(np.array(arr, np.int64), np.ones(len(arr)), weighted, num_threads)
    assert weighted.tolist() == expected


@pytest.mark.parametrize("weight_type", NUMERIC, ids=names(NUMERIC))
@pytest.mark.parametrize("arr_type", ANY_INDEX, ids=names(ANY_INDEX))
def test_weighted_bin_count_every_type_pair(bemtor, arr_type, weight_type):
    rng = np.random.default_rng(2)
    n, num_bins = 2000, 23
    arr = rng.integers(0, num_bins, size=n).astype(arr_type)
    low = -50 if np.dtype(weight_type).kind in "if" else 0
    weights = rng.integers(low, 50, size=n).astype(weight_type)
    if np.dtype(weight_type).kind == "f":
        weights = weights / np.asarray(8, weight_type)  # exact binary fractions: any order sums alike
    expected = np.bincount(arr.astype(np.int64), weights=weights.astype(np.float64), minlength=num_bins)
    for t in thread_counts(n):
        counts = np.full(num_bins, 99, weight_type)
        bemtor.weighted_bin_count(arr, weights, counts, t)
        assert counts.dtype == weight_type
        np.testing.assert_array_equal(counts.astype(np.float64), expected, err_msg=f"num_threads={t}")


@pytest.mark.parametrize("weight_type", [np.int32, np.uint32, np.int64, np.uint64],
                         ids=names([np.int32, np.uint32, np.int64, np.uint64]))
def test_weighted_bin_count_integer_weights_wrap(bemtor, weight_type):
    info = np.iinfo(weight_type)
    weights = np.array([info.max, info.max, 3, info.max], weight_type)
    arr = np.array([0, 0, 1, 1], np.int32)
    expected = np.zeros(2, weight_type)
    np.add.at(expected, arr, weights)  # NumPy's integer addition wraps in the weights' width
    for t in (1, 2, 4):
        counts = np.zeros(2, weight_type)
        bemtor.weighted_bin_count(arr, weights, counts, t)
        np.testing.assert_array_equal(counts, expected)


def test_weighted_bin_count_float32_parallel_close_to_serial(bemtor):
    rng = np.random.default_rng(3)
    arr = rng.integers(0, 5, size=100_000).astype(np.int32)
    weights = rng.random(100_000).astype(np.float32)
    serial = np.zeros(5, np.float32)
    bemtor.weighted_bin_count(arr, weights, serial, 1)
    in_order = np.zeros(5, np.float32)
    np.add.at(in_order, arr, weights)  # element order, float32
    np.testing.assert_array_equal(serial, in_order)
    parallel = np.zeros(5, np.float32)
    bemtor.weighted_bin_count(arr, weights, parallel, 7)
    np.testing.assert_allclose(parallel, serial, rtol=1e-4)


@pytest.mark.parametrize("weight_type", [np.float32, np.float64], ids=names([np.float32, np.float64]))
def test_weighted_bin_count_float_parallel_merge_order(bemtor, weight_type):
    # Each share is summed in element order from zero; the last share's sums come first, then shares
    # 0 .. T-2 are added in order: the exact bits of T threads.
    rng = np.random.default_rng(4)
    n, num_bins = 1000, 3
    arr = rng.integers(0, num_bins, size=n).astype(np.uint32)
    weights = (rng.random(n) * 10.0 ** rng.integers(-6, 7, size=n)).astype(weight_type)
    for t in (2, 3, 7, 16):
        chunk = -(-n // t)
        sums = []
        for b in range(t):
            share = np.zeros(num_bins, weight_type)
            stop = n if b == t - 1 else min((b + 1) * chunk, n)
            np.add.at(share, arr[min(b * chunk, n):stop], weights[min(b * chunk, n):stop])
            sums.append(share)
        expected = sums[-1]
        for share in sums[:-1]:
            expected = expected + share
        counts = np.zeros(num_bins, weight_type)
        bemtor.weighted_bin_count(arr, weights, counts, t)
        assert bits(counts).tolist() == bits(expected).tolist(), f"num_threads={t}"


MEMORY_SCRIPT = """
import resource, sys
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
bemtor = mod({level}, "bemtor")
counts = np.zeros(100_000_000, np.uint64)  # 800 MB of bins: each private copy needs as much again
arr = np.zeros(10, np.int32)
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + 1_200_000_000, resource.RLIM_INFINITY))
try:
    bemtor.weighted_bin_count(arr, np.ones(10, np.uint64), counts, 4)
    print("no error")
except MemoryError:
    print("MemoryError")
"""


@skip_if_sanitized(ADDRESS_CAP)
def test_bin_count_private_bins_that_cannot_be_allocated_raise_memory_error(level):
    proc = run_python(MEMORY_SCRIPT.format(level=level))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError"]


def test_bin_count_errors(bemtor):
    arr = np.array([0, 1], np.int32)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        bemtor.weighted_bin_count(arr, np.ones(2, np.float32), np.zeros(2, np.float64), 1)
    with pytest.raises(TypeError, match="No matching signature found"):
        bemtor.bin_count(arr.astype(np.float64), np.zeros(2, np.uint32), 1)
    counts = np.zeros(2, np.uint32)
    counts.flags.writeable = False
    with pytest.raises(ValueError):
        bemtor.bin_count(arr, counts, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        bemtor.bin_count(arr, np.zeros(2, np.uint32), -1)


# ---- per-row counts and thresholds ----------------------------------------------------------------------


@pytest.fixture
def row_matrix():
    """200 rows with empty, short and long rows."""
    rng = np.random.default_rng(4)
    lengths = rng.choice([0, 1, 2, 5, 40], size=200)
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    return indptr


@pytest.mark.parametrize("index_type", SIGNED_INDEX, ids=names(SIGNED_INDEX))
def test_getnnz_csr_matches_scipy(bemtor, row_matrix, index_type):
    indptr = row_matrix.astype(index_type)
    m = sp.csr_matrix((np.ones(indptr[-1]), np.zeros(indptr[-1], np.int32), indptr), shape=(200, 1))
    for t in THREADS:
        output = np.full(200, 77, np.uint32)
        bemtor.getnnz_csr(indptr, output, t)
        np.testing.assert_array_equal(output, m.getnnz(axis=1))


@pytest.mark.parametrize("index_type", SIGNED_INDEX, ids=names(SIGNED_INDEX))
@pytest.mark.parametrize("threshold", [-1, 0, 1, 2, 5, 41])
def test_getnnz_at_least_threshold_csr(bemtor, row_matrix, index_type, threshold):
    indptr = row_matrix.astype(index_type)
    expected = (np.diff(indptr) >= threshold).astype(np.uint8)
    for t in THREADS:
        output = np.full(200, 9, np.uint8)
        bemtor.getnnz_at_least_threshold_csr(indptr, threshold, output, t)
        np.testing.assert_array_equal(output, expected)


def test_row_counts_small_cases(bemtor):
    indptr = np.array([0, 2, 2, 5], np.int32)
    out = np.zeros(3, np.uint32)
    bemtor.getnnz_csr(indptr, out, 2)
    assert out.tolist() == [2, 0, 3]
    mask = np.zeros(3, np.bool_)
    bemtor.getnnz_at_least_threshold_csr(indptr, 2, mask, 2)
    assert mask.tolist() == [True, False, True]
    bemtor.getnnz_at_least_threshold_csr(indptr, 0, mask, 1)
    assert mask.tolist() == [True, True, True]
    empty = np.zeros(0, np.uint32)
    bemtor.getnnz_csr(np.zeros(0, np.int64), empty, 8)  # n = 0: nothing read or written
    with pytest.raises(OverflowError):
        bemtor.getnnz_at_least_threshold_csr(indptr, 2**31, mask, 1)  # the threshold takes indptr's type


@pytest.mark.parametrize("count_type", ANY_INDEX, ids=names(ANY_INDEX))
def test_greater_than_or_equal(bemtor, count_type):
    rng = np.random.default_rng(5)
    nnz = rng.integers(0, 1000, size=300).astype(count_type)
    for threshold in (0, 1, 500, 999, 1000):
        expected = (nnz >= threshold).astype(np.uint8)
        for t in THREADS:
            output = np.full(300, 3, np.int8)
            bemtor.greater_than_or_equal(nnz, threshold, output, t)
            np.testing.assert_array_equal(output, expected)


def test_greater_than_or_equal_sign_rules(bemtor):
    out = np.zeros(3, np.uint8)
    bemtor.greater_than_or_equal(np.array([-5, 0, 7], np.int32), -1, out, 1)
    assert out.tolist() == [0, 1, 1]
    big = np.array([0, 2**63, 2**64 - 1], np.uint64)
    bemtor.greater_than_or_equal(big, 2**63, out, 2)
    assert out.tolist() == [0, 1, 1]  # unsigned comparison
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        bemtor.greater_than_or_equal(np.array([1, 2, 3], np.uint32), -1, out, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        bemtor.greater_than_or_equal(np.array([1, 2, 3], np.uint32), 1, np.zeros(3, np.float32), 1)


@pytest.mark.parametrize("index_type", SIGNED_INDEX, ids=names(SIGNED_INDEX))
@pytest.mark.parametrize("data_type", NUMERIC, ids=names(NUMERIC))
def test_get_count_at_least_threshold_csr_every_type_pair(bemtor, row_matrix, data_type, index_type):
    rng = np.random.default_rng(6)
    indptr = row_matrix.astype(index_type)
    data = rng.integers(0, 20, size=int(indptr[-1])).astype(data_type)
    sums = np.array([int(data[s:e].astype(np.int64).sum()) for s, e in zip(indptr[:-1], indptr[1:])])
    for threshold in (0, 1, 30, 300, 2**32 - 1):
        # int32 data take the threshold's bits as an int32: 2^32 - 1 is -1.
        compared = threshold - 2**32 if data_type == np.int32 and threshold >= 2**31 else threshold
        expected = (sums >= compared).astype(np.uint8)
        for t in THREADS:
            output = np.full(200, 5, np.uint8)
            bemtor.get_count_at_least_threshold_csr(data, indptr, threshold, output, t)
            np.testing.assert_array_equal(output, expected, err_msg=f"threshold={threshold} num_threads={t}")


@pytest.mark.parametrize("data, indptr, threshold, expected", [
    (np.array([0.5, 0.5, 3], np.float32), [0, 2, 3], 1, [1, 1]),
    (np.array([1.0], np.float32), [0, 0, 1], 0, [1, 1]),                  # an empty row reaches 0 only
    (np.array([1.0], np.float32), [0, 0, 1], 1, [0, 1]),
    (np.array([5], np.int32), [0, 0, 1], 2**31, [1, 1]),                   # int32 reads 2^31 as negative
    (np.array([2**31 - 1, 1], np.int32), [0, 2], 0, [0]),                 # the int32 sum wraps
    (np.array([2**32 - 1, 1], np.uint32), [0, 2], 1, [0]),                # so does uint32
    (np.array([2**32 - 1, 1], np.int64), [0, 2], 2**32 - 1, [1]),         # int64 holds it
    (np.array([16777216.0], np.float32), [0, 1], 16777217, [1]),          # threshold rounded to float32
    (np.array([16777216.0], np.float64), [0, 1], 16777217, [0]),          # float64 holds it exactly
    (np.array([np.nan, 1.0], np.float64), [0, 2], 0, [0]),                # a NaN sum gives 0
    (np.array([2.0**24, 1, 1], np.float32), [0, 3], 16777218, [0]),       # summed in storage order:
    (np.array([1, 1, 2.0**24], np.float32), [0, 3], 16777218, [1]),       # 2^24 + 1 rounds back to 2^24
])
def test_get_count_at_least_threshold_csr_cases(bemtor, data, indptr, threshold, expected):
    for index_type in SIGNED_INDEX:
        for t in (1, 2):
            output = np.full(len(expected), 9, np.uint8)
            bemtor.get_count_at_least_threshold_csr(data, np.array(indptr, index_type), threshold, output, t)
            assert output.tolist() == expected


# ---- gathers and the all-zero-column test ------------------------------------------------------------------


def bits_of(values):
    """Float values viewed as the unsigned integers of their width."""
    return values.view(np.uint32 if values.itemsize == 4 else np.uint64)


@pytest.fixture
def special_floats():
    """NaN payloads, -0.0 and ordinary values."""
    payload = np.array([0x7FC00001, 0x7F800002, 0x80000000, 0x3F800000], np.uint32)
    return payload.view(np.float32)


@pytest.mark.parametrize("index_type", ANY_INDEX, ids=names(ANY_INDEX))
@pytest.mark.parametrize("value_type", [np.float32, np.float64, np.int32, np.int64],
                         ids=names([np.float32, np.float64, np.int32, np.int64]))
def test_parallel_subset_1d_matches_fancy_indexing(bemtor, value_type, index_type):
    rng = np.random.default_rng(7)
    source = rng.standard_normal(500).astype(value_type) if np.dtype(value_type).kind == "f" else \
        rng.integers(-1000, 1000, size=500).astype(value_type)
    if value_type == np.float32:
        source[:4] = np.array([0x7FC00001, 0x7F800002, 0x80000000, 0x3F800000], np.uint32).view(np.float32)
    indices = rng.integers(0, 500, size=800).astype(index_type)
    indices[:4] = [0, 1, 2, 2]  # repeats, and the special values
    for t in THREADS:
        out = np.zeros(800, value_type)
        bemtor.parallel_subset_1d_ovrel(bits_of(source) if source.dtype.kind != "u" else source,
                                        indices, bits_of(out), t)
        np.testing.assert_array_equal(bits_of(out), bits_of(source[indices.astype(np.int64)]))


def test_parallel_subset_indices_keep_their_low_32_bits(bemtor):
    source = np.arange(10, dtype=np.uint64)
    out = np.zeros(2, np.uint64)
    bemtor.parallel_subset_1d_ovrel(source, np.array([3 - 2**32, 2**32 + 7], np.int64), out, 2)
    assert out.tolist() == [3, 7]


@pytest.mark.parametrize("index_type", ANY_INDEX, ids=names(ANY_INDEX))
@pytest.mark.parametrize("value_type", [np.float32, np.float64], ids=names([np.float32, np.float64]))
def test_parallel_subset_2d_matches_fancy_indexing(bemtor, value_type, index_type):
    rng = np.random.default_rng(8)
    wide = rng.standard_normal((60, 9)).astype(value_type)
    source = wide[:, :7]  # rows spaced wider than their length
    indices = rng.integers(0, 60, size=45).astype(index_type)
    for t in thread_counts(45):
        out_wide = np.full((45, 10), -1, value_type)
        out = out_wide[:, :8]  # one column more than the source: left as it was
        bemtor.parallel_subset_2d_ovrel(bits_of(source), indices, bits_of(out), t)
        np.testing.assert_array_equal(out_wide[:, :7], source[indices.astype(np.int64)])
        assert (out_wide[:, 7:] == -1).all()


def test_parallel_subset_empty_indices_write_nothing(bemtor):
    out = np.full(3, 5, np.uint32)
    bemtor.parallel_subset_1d_ovrel(np.arange(3, dtype=np.uint32), np.zeros(0, np.int32), out, 0)
    assert out.tolist() == [5, 5, 5]
    out2 = np.full((2, 2), 5, np.uint64)
    bemtor.parallel_subset_2d_ovrel(np.zeros((2, 2), np.uint64), np.zeros(0, np.uint64), out2, 4)
    assert (out2 == 5).all()


def test_parallel_subset_refuses_float_arrays(bemtor):
    with pytest.raises(TypeError, match="No matching signature found"):
        bemtor.parallel_subset_1d_ovrel(np.zeros(3, np.float32), np.zeros(1, np.int32), np.zeros(1, np.float32), 1)


ZERO_COLUMN_CASES = [
    (np.zeros((0, 3)), True, NUMERIC),
    (np.zeros((3, 0)), False, NUMERIC),
    (np.array([[0, 1], [0, 2]]), True, NUMERIC),
    (np.array([[1, 0], [0, 1]]), False, NUMERIC),
    (np.array([[1, 2, 0], [3, 4, 0], [5, 6, 0]]), True, NUMERIC),  # the last column
    (np.array([[1, 2, 3]]), False, NUMERIC),
    (np.array([[0.0, 1.0], [np.nan, 1.0], [-0.0, 2.0]]), True, [np.float32, np.float64]),  # NaN, -0.0: zero
    (np.array([[np.inf, 1.0], [0.0, 0.0], [0.0, 2.0]]), False, [np.float32, np.float64]),
]


@pytest.mark.parametrize("X, expected, dtype", [(X, e, d) for X, e, types in ZERO_COLUMN_CASES for d in types])
def test_has_all_zero_columns(bemtor, X, expected, dtype):
    Xt = X.astype(dtype)
    assert bemtor.has_all_zero_columns(Xt) is expected
    wide = np.full((Xt.shape[0], Xt.shape[1] + 2), 1, dtype)
    wide[:, :Xt.shape[1]] = Xt
    assert bemtor.has_all_zero_columns(wide[:, :Xt.shape[1]]) is expected  # rows spaced wider


# ---- dense concatenation ------------------------------------------------------------------------------------

DENSE_THREADS = [0, 1, 2, 3, 7, 64]


@pytest.mark.parametrize("shapes", [
    [(3,), (0,), (5,)],
    [(2, 4), (3, 4), (0, 4)],
    [(7,)],
    [(25,), (1,), (16,), (17,), (0,), (33,)],  # byte counts that are not multiples of 64
    [(0,), (0,)],
    [(0, 3)],
    [(100,)],
])
@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.float32, np.float64, np.complex128])
def test_concatenate_dense_matches_numpy(bemtor, shapes, dtype):
    rng = np.random.default_rng(9)
    arrays = [rng.integers(0, 250, size=s).astype(dtype) for s in shapes]
    expected = np.concatenate(arrays)
    for t in DENSE_THREADS:
        out = bemtor.concatenate_dense(arrays, t)
        assert out.dtype == expected.dtype and out.shape == expected.shape
        assert out.tobytes() == expected.tobytes()


def test_concatenate_dense_bits_and_types(bemtor, special_floats):
    a = np.tile(special_floats, 40)
    b = np.array([1.5], np.float32)
    for t in (1, 4):
        out = bemtor.concatenate_dense([a, b], t)
        np.testing.assert_array_equal(bits_of(out), bits_of(np.concatenate([a, b])))
    readonly = np.arange(6, dtype=np.int32).reshape(3, 2)
    readonly.flags.writeable = False
    sub = np.arange(4, dtype=np.int32).view(np.ndarray).reshape(2, 2)
    out = bemtor.concatenate_dense([readonly, sub], 3)
    assert type(out) is np.ndarray and out.shape == (5, 2)
    np.testing.assert_array_equal(out, np.concatenate([readonly, sub]))
    # The item size comes from the first array, the element type from the last.
    out = bemtor.concatenate_dense([np.arange(3, dtype=np.uint32), np.array([1.0], np.float32)], 2)
    assert out.dtype == np.float32 and out.view(np.uint32)[:3].tolist() == [0, 1, 2]


def test_concatenate_dense_large_many_threads(bemtor):
    rng = np.random.default_rng(10)
    arrays = [rng.standard_normal((int(n), 33)).astype(np.float32) for n in rng.integers(0, 3000, size=12)]
    expected = np.concatenate(arrays)
    for t in (2, 15, 1000):
        np.testing.assert_array_equal(bemtor.concatenate_dense(arrays, t), expected)


@pytest.mark.parametrize("arrays, error, text", [
    (None, TypeError, "'NoneType' object is not subscriptable"),
    ([], ValueError, ""),
    ((np.zeros(2),), TypeError, "Argument 'arrays' has incorrect type"),
    ([np.zeros(2), [1.0, 2.0]], TypeError, "Cannot convert list to numpy.ndarray"),
    ([np.zeros(2), None], TypeError, "Cannot convert NoneType to numpy.ndarray"),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_concatenate_dense_errors(bemtor, arrays, error, text, num_threads):
    with pytest.raises(error, match=text):
        bemtor.concatenate_dense(arrays, num_threads)


# ---- row-pointer concatenation ------------------------------------------------------------------------------

CONCAT_INDPTRS = {np.int32: "concatenate_indptrs_int32", np.int64: "concatenate_indptrs_int64"}


@pytest.mark.parametrize("index_type", SIGNED_INDEX, ids=names(SIGNED_INDEX))
def test_concatenate_indptrs_matches_scipy_vstack(bemtor, index_type):
    rng = np.random.default_rng(11)
    matrices = [random_csr(rng, int(r), 30, 0.2, index_type) for r in rng.integers(0, 120, size=9)]
    matrices.insert(3, sp.csr_matrix((0, 30)))
    matrices.insert(5, sp.csr_matrix((4, 30)))  # rows but no stored values
    expected = sp.vstack(matrices, format="csr").indptr
    concat = getattr(bemtor, CONCAT_INDPTRS[index_type])
    arrays = [m.indptr.astype(index_type) for m in matrices]
    for t in DENSE_THREADS:
        out = concat(arrays, t)
        assert out.dtype == index_type
        np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("arrays, expected", [
    ([[0, 2, 5], [0, 1, 1, 4]], [0, 2, 5, 6, 6, 9]),
    ([[0, 3, 4]], [0, 3, 4]),
    ([[0], [0], [0]], [0]),
    ([[0], [0, 0, 0], [0, 2]], [0, 0, 0, 2]),
    ([list(range(20))], list(range(20))),
    ([[0, 2**31 - 1]], [0, 2**31 - 1]),  # the largest total an int32 result holds
])
@pytest.mark.parametrize("index_type", SIGNED_INDEX, ids=names(SIGNED_INDEX))
def test_concatenate_indptrs_cases(bemtor, arrays, expected, index_type):
    concat = getattr(bemtor, CONCAT_INDPTRS[index_type])
    for t in (1, 2, 8):
        out = concat([np.array(a, index_type) for a in arrays], t)
        assert out.tolist() == expected


def test_concatenate_indptrs_int32_refuses_totals_past_int32(bemtor):
    # 2^31 stored values cannot be written as int32 offsets: refused so that a caller can use int64.
    parts = [np.array([0, 2**31 - 1], np.int32), np.array([0, 1], np.int32)]
    for t in (1, 4):
        with pytest.raises(OverflowError, match="value too large to convert to int"):
            bemtor.concatenate_indptrs_int32(parts, t)
    out = bemtor.concatenate_indptrs_int64([p.astype(np.int64) for p in parts], 4)
    assert out.tolist() == [0, 2**31 - 1, 2**31]


@pytest.mark.parametrize("lasts, expected", [
    ([2**63 - 2, 1], [0, 2**63 - 2, 2**63 - 1]),  # the largest total an int64 result holds
    ([2**63 - 1, 1], "value too large to convert to PY_LONG_LONG"),  # a total of 2^63
    ([2**62, 2**62, 0], "value too large to convert to PY_LONG_LONG"),
    ([2**63 - 1, 2**63 - 1, -2**63 + 1], "value too large to convert to PY_LONG_LONG"),  # falls back below 2^63
    ([2**63 - 1] * 3, "value too large to convert to unsigned PY_LONG_LONG"),  # the count itself passes 2^64
])
def test_concatenate_indptrs_int64_refuses_totals_past_int64(bemtor, lasts, expected):
    # A total of 2^63 stored values or more would be written as negative offsets.
    parts = [np.array([0, last], np.int64) for last in lasts]
    for t in (1, 4):
        if isinstance(expected, list):
            assert bemtor.concatenate_indptrs_int64(parts, t).tolist() == expected
        else:
            with pytest.raises(OverflowError, match=f"^{expected}$"):
                bemtor.concatenate_indptrs_int64(parts, t)


@pytest.mark.parametrize("name, arrays, error, text", [
    ("concatenate_indptrs_int32", None, TypeError, "object of type 'NoneType' has no len()"),
    ("concatenate_indptrs_int64", None, TypeError, "object of type 'NoneType' has no len()"),
    ("concatenate_indptrs_int32", [], ValueError, ""),
    ("concatenate_indptrs_int32", (np.zeros(1, np.int32),), TypeError, "Argument 'arrays' has incorrect type"),
    ("concatenate_indptrs_int64", [np.zeros(1, np.int64), 3], TypeError, "Cannot convert int to numpy.ndarray"),
    ("concatenate_indptrs_int32", [np.zeros(0, np.int32)], IndexError, "out of bounds"),
    ("concatenate_indptrs_int32", [np.array([0, -3], np.int32)], OverflowError,
     "can't convert negative value to unsigned int"),
    ("concatenate_indptrs_int64", [np.array([0, 2], np.int64), np.array([0, -3], np.int64)], OverflowError,
     "can't convert negative value to unsigned PY_LONG_LONG"),
    ("concatenate_indptrs_int64", [np.array([0, 2**63 - 1], np.int64)] * 2 + [np.array([0, 2**63 - 1], np.int64)],
     OverflowError, "value too large to convert to unsigned PY_LONG_LONG"),
])
def test_concatenate_indptrs_errors(bemtor, name, arrays, error, text):
    with pytest.raises(error, match=text):
        getattr(bemtor, name)(arrays, 2)


# ---- horizontal stacking of CSR matrices ---------------------------------------------------------------------


def hstack_outputs(matrices, index_type, value_bits_type):
    nnz = sum(m.nnz for m in matrices)
    rows = matrices[0].shape[0] if matrices else 0
    return np.zeros(nnz, value_bits_type), np.zeros(nnz, index_type), np.full(rows + 1, -1, index_type)


def column_offsets(matrices, index_type):
    return np.concatenate([[0], np.cumsum([m.shape[1] for m in matrices])[:-1]]).astype(index_type)


@pytest.mark.parametrize("index_type", SIGNED_INDEX, ids=names(SIGNED_INDEX))
@pytest.mark.parametrize("value_type", [np.float32, np.float64, np.int32], ids=names([np.float32, np.float64, np.int32]))
def test_csr_hstack_matches_scipy(bemtor, index_type, value_type):
    rng = np.random.default_rng(12)
    rows = 150
    matrices = [random_csr(rng, rows, int(c), d, index_type, value_type)
                for c, d in [(40, 0.1), (1, 0.5), (300, 0.02), (25, 0.0), (60, 0.3)]]
    matrices[2].data[:3] = np.array([np.nan, -0.0, np.inf]).astype(value_type) if value_type != np.int32 else 7
    expected = sp.hstack(matrices, format="csr")
    offsets = column_offsets(matrices, index_type)
    bits = np.uint32 if np.dtype(value_type).itemsize == 4 else np.uint64
    for t in THREADS:
        data, indices, indptr = hstack_outputs(matrices, index_type, bits)
        bemtor.csr_hstack(matrices, offsets, data, indices, indptr, rows, t)
        np.testing.assert_array_equal(indptr, expected.indptr)
        np.testing.assert_array_equal(indices, expected.indices)
        np.testing.assert_array_equal(data, bits_of(expected.data.astype(value_type)))


def test_csr_hstack_small_case(bemtor):
    first = sp.csr_matrix(np.array([[1, 0], [0, 2]], np.float32))
    second = sp.csr_matrix(np.array([[0, 0, 3], [0, 0, 0]], np.float32))
    for t in (0, 1, 3):
        data, indices, indptr = hstack_outputs([first, second], np.int32, np.uint32)
        bemtor.csr_hstack([first, second], np.array([-99, 2], np.int32), data, indices, indptr, 2, t)
        assert data.view(np.float32).tolist() == [1, 3, 2]
        assert indices.tolist() == [0, 4, 1] and indptr.tolist() == [0, 2, 3]


def test_csr_hstack_single_matrix_and_no_rows(bemtor):
    rng = np.random.default_rng(13)
    m = random_csr(rng, 40, 10, 0.3, np.int64, np.float64)
    for t in (1, 4):
        data, indices, indptr = hstack_outputs([m], np.int64, np.uint64)
        bemtor.csr_hstack([m], np.zeros(1, np.int64), data, indices, indptr, 40, t)
        np.testing.assert_array_equal(indptr, m.indptr)
        np.testing.assert_array_equal(indices, m.indices)
        np.testing.assert_array_equal(data.view(np.float64), m.data)
        indptr0 = np.full(1, -1, np.int32)
        bemtor.csr_hstack([], np.zeros(0, np.int32), np.zeros(0, np.uint32), np.zeros(0, np.int32), indptr0, 0, t)
        assert indptr0.tolist() == [0]


def test_csr_hstack_int64_indices_above_2_32(bemtor):
    class Matrix:
        def __init__(self, data, indices, indptr):
            self.data, self.indices, self.indptr = data, indices, indptr

    a = Matrix(np.array([1], np.uint64), np.array([5], np.int64), np.array([0, 1], np.int64))
    b = Matrix(np.array([2, 3], np.uint64), np.array([2**33, 1], np.int64), np.array([0, 2], np.int64))
    for t in (1, 2):
        data, indices, indptr = np.zeros(3, np.uint64), np.zeros(3, np.int64), np.zeros(2, np.int64)
        bemtor.csr_hstack([a, b], np.array([0, 2**32 - 1], np.int64), data, indices, indptr, 1, t)
        assert indices.tolist() == [5, 2**33 + 2**32 - 1, 2**32] and data.tolist() == [1, 2, 3]


def test_csr_hstack_errors(bemtor):
    class NoIndices:
        data = np.zeros(1, np.uint32)

    class ListIndices:
        data = np.zeros(1, np.uint32)
        indices = [0]
        indptr = np.zeros(2, np.int32)

    out = (np.zeros(1, np.uint32), np.zeros(1, np.int32), np.zeros(2, np.int32))
    offsets = np.zeros(1, np.int32)
    with pytest.raises(TypeError, match=r"object of type 'NoneType' has no len\(\)"):
        bemtor.csr_hstack(None, offsets, *out, 1, 1)
    with pytest.raises(TypeError, match="Argument 'arrays' has incorrect type"):
        bemtor.csr_hstack((NoIndices(),), offsets, *out, 1, 1)
    with pytest.raises(AttributeError):
        bemtor.csr_hstack([NoIndices()], offsets, *out, 1, 1)
    with pytest.raises(TypeError, match="Cannot convert list to numpy.ndarray"):
        bemtor.csr_hstack([ListIndices()], offsets, *out, 1, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        bemtor.csr_hstack([], offsets, out[0], np.zeros(1, np.int64), out[2], 0, 1)
    assert out[2].tolist() == [0, 0]  # nothing written by the refused calls


@pytest.mark.parametrize("attribute, given, index_type, value_bits_type, expected", [
    ("data", np.float64, np.int32, np.uint32, "a 4-byte type"),
    ("data", np.int16, np.int64, np.uint32, "a 4-byte type"),
    ("data", np.float32, np.int64, np.uint64, "an 8-byte type"),
    ("indices", np.int64, np.int32, np.uint32, "int32"),
    ("indices", np.uint32, np.int32, np.uint64, "int32"),
    ("indices", np.int32, np.int64, np.uint64, "int64"),
    ("indptr", np.int64, np.int32, np.uint64, "int32"),
    ("indptr", np.int32, np.int64, np.uint32, "int64"),
    ("indptr", np.uint64, np.int64, np.uint64, "int64"),
])
@pytest.mark.parametrize("position", [0, 2])
def test_csr_hstack_refuses_matrix_arrays_of_another_type(bemtor, attribute, given, index_type, value_bits_type,
                                                          expected, position):
    # The kernel reads every matrix at the outputs' widths: another element type would be read past its end.
    value_type = np.float32 if np.dtype(value_bits_type).itemsize == 4 else np.float64
    matrices = [types.SimpleNamespace(data=np.arange(1, 4, dtype=value_type), indices=np.array([0, 1, 0], index_type),
                                      indptr=np.array([0, 2, 3], index_type)) for _ in range(3)]
    setattr(matrices[position], attribute, getattr(matrices[position], attribute).astype(given))
    offsets = np.array([0, 2, 4], index_type)
    for t in (1, 3):
        data, indices, indptr = np.full(9, 7, value_bits_type), np.full(9, 7, index_type), np.full(3, 7, index_type)
        with pytest.raises(TypeError, match=f"^matrix {position}'s {attribute} has element type "
                                            f"{np.dtype(given).name}, expected {expected}$"):
            bemtor.csr_hstack(matrices, offsets, data, indices, indptr, 2, t)
        assert (data == 7).all() and (indices == 7).all() and (indptr == 7).all()


# ---- arrays held for the whole call ----------------------------------------------------------------------------

HOLD_SCRIPT = """
import threading, sys, json
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
bemtor = mod({level}, "bemtor")


def run(make, prepare, drop, check, rounds):
    # Another thread drops the last references to the inputs while the call runs without the lock, then
    # allocates and fills memory of the same sizes, so that freed inputs would be overwritten or unmapped.
    # prepare(holder) gives the call, a function doing nothing but calling the module.
    failures = 0
    for _ in range(rounds):
        holder = make()
        call = prepare(holder)
        go = threading.Event()
        junk = []
        def churn():
            go.wait()
            sizes = drop(holder)
            junk.extend(np.full(n, -1, np.int8) for n in sizes)
        thread = threading.Thread(target=churn)
        thread.start()
        go.set()
        result = call()
        thread.join()
        failures += not check(result)
    return failures


class Matrix:
    def __init__(self, data, indices, indptr):
        self.data, self.indices, self.indptr = data, indices, indptr


def clear(arrays):
    sizes = [a.nbytes for a in arrays]
    arrays.clear()
    return sizes


BLOCK = 1 << 21
expected = np.repeat(np.arange(24, dtype=np.float32), BLOCK)
dense = run(lambda: [np.full(BLOCK, i, np.float32) for i in range(24)],
            lambda arrays: lambda: bemtor.concatenate_dense(arrays, 3), clear,
            lambda out: np.array_equal(out, expected), rounds=6)

expected_indptr = np.concatenate([[0]] + [np.arange(2, 2 * BLOCK + 1, 2) + k * 2 * BLOCK for k in range(8)])
indptrs = run(lambda: [np.arange(0, 2 * BLOCK + 1, 2, dtype=np.int64) for _ in range(8)],
              lambda arrays: lambda: bemtor.concatenate_indptrs_int64(arrays, 3), clear,
              lambda out: np.array_equal(out, expected_indptr), rounds=6)

R, W, M = 1 << 16, 32, 6
def make_matrices():
    return [Matrix(np.full(W * R, k, np.uint64), np.tile(np.arange(W, dtype=np.int64), R),
                   np.arange(0, W * R + 1, W, dtype=np.int64)) for k in range(M)]
def drop_attributes(matrices):
    sizes = []
    for m in matrices:
        sizes += [m.data.nbytes, m.indices.nbytes, m.indptr.nbytes]
        m.data = m.indices = m.indptr = None
    return sizes
def stack(matrices):
    data, indices = np.zeros(M * W * R, np.uint64), np.zeros(M * W * R, np.int64)
    indptr = np.zeros(R + 1, np.int64)
    offsets = np.arange(0, M * W, W, dtype=np.int64)
    return lambda: bemtor.csr_hstack(matrices, offsets, data, indices, indptr, R, 3) or (data, indices, indptr)
def check_stack(result):
    data, indices, indptr = result
    return (np.array_equal(indptr, np.arange(0, M * W * R + 1, M * W))
            and (data.reshape(R, M, W) == np.arange(M)[None, :, None]).all()
            and (indices.reshape(R, M * W) == np.arange(M * W)[None, :]).all())
hstack = run(make_matrices, stack, drop_attributes, check_stack, rounds=4)
print(json.dumps({{"dense": dense, "indptrs": indptrs, "hstack": hstack}}))
"""


def test_arrays_are_held_while_other_threads_drop_them(level):
    # In a subprocess: using freed memory could crash the interpreter.
    proc = run_python(textwrap.dedent(HOLD_SCRIPT.format(level=level)), timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == {"dense": 0, "indptrs": 0, "hstack": 0}
