"""The native functions of bemtor's table, called through their capsules."""
import ctypes
import ctypes.util
import math

import numpy as np
import pytest

from conftest import load_test_module, run_python, thread_counts, ADDRESS_CAP, skip_if_sanitized
from native_table import function, ptr, view

MASK64 = (1 << 64) - 1
M = 6364136223846793005
INC = 1442695040888963407


# ---- PCG32 reference in plain integer arithmetic ----------------------------------------------------

def ref_srand(seed):
    return (seed * M + INC * (M + 1)) & MASK64


def ref_rand(state):
    """(output, next state)."""
    x = ((((state >> 18) ^ state) >> 27)) & 0xFFFFFFFF
    r = state >> 59
    out = ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF
    return out, (state * M + INC) & MASK64


def ref_randint(n, state):
    """(value, next state, number of steps)."""
    x, state = ref_rand(state)
    m = x * n
    steps = 1
    if (m & 0xFFFFFFFF) < n:
        t = ((1 << 32) - n) % n if n else 0
        while (m & 0xFFFFFFFF) < t:
            x, state = ref_rand(state)
            m = x * n
            steps += 1
    return m >> 32, state, steps


class Rng:
    """A state owned by the test, passed by address to the native draws."""

    def __init__(self, level, seed):
        self.level = level
        self.state = np.array([function(level, "srand")(seed)], dtype=np.uint64)

    def __call__(self, key, *args):
        return function(self.level, key)(*args, ptr(self.state, ctypes.c_uint64))

    @property
    def value(self):
        return int(self.state[0])


@pytest.mark.parametrize("seed, first_three", [
    (0, [3894649422, 2055130073, 2315086854]),
    (42, [3270867926, 1795671209, 1924641435]),
])
def test_rand_known_streams(level, seed, first_three):
    assert function(level, "srand")(0) == 0x1A08EE1184BA6D32
    rng = Rng(level, seed)
    assert [rng("rand") for _ in range(3)] == first_three


@pytest.mark.parametrize("seed", [0, 1, 7, 2**63 + 5, MASK64])
def test_rand_matches_reference(level, seed):
    rng = Rng(level, seed)
    state = ref_srand(seed)
    assert rng.value == state
    for _ in range(200):
        out, state = ref_rand(state)
        assert rng("rand") == out
        assert rng.value == state


@pytest.mark.parametrize("bound", [0, 1, 2, 3, 10, 1000, 2**31 + 1, 2**32 - 1])
def test_randint_values_and_steps(level, bound):
    rng = Rng(level, 123)
    state = rng.value
    total_steps = 0
    for _ in range(300):
        value, state, steps = ref_randint(bound, state)
        total_steps += steps
        got = rng("randint", bound)
        assert got == value
        assert rng.value == state
        assert got < max(bound, 1)
    if bound == 2**31 + 1:
        assert total_steps > 400  # about half of all draws are rejected


def test_uniform_and_normal(level):
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.logf.restype = libm.cosf.restype = ctypes.c_float
    libm.logf.argtypes = libm.cosf.argtypes = [ctypes.c_float]
    rng = Rng(level, 99)
    state = rng.value
    for _ in range(500):
        out, state = ref_rand(state)
        assert rng("random_uniform") == np.float32(out) * np.float32(2.0**-32)
    for _ in range(500):
        while True:
            out, state = ref_rand(state)
            if out != 0:
                break
        u1 = np.float32(out) * np.float32(2.0**-32)
        out, state = ref_rand(state)
        u2 = np.float32(out) * np.float32(2.0**-32)
        radius = np.float32(math.sqrt(float(libm.logf(u1)) * -2.0))
        angle = np.float32(float(u2) * 6.283185307179586)
        expected = np.float32(libm.cosf(angle)) * radius
        assert rng("random_normal") == expected
        assert rng.value == state


def state_with_output(out, rotation=0):
    """A state whose next `rand` output is `out` (solving the output permutation bit by bit)."""
    x = ((out << rotation) | (out >> ((32 - rotation) & 31))) & 0xFFFFFFFF  # undo the rotation
    bits = [0] * 64
    for i in range(59, 64):
        bits[i] = (rotation >> (i - 59)) & 1
    for i in range(58, 26, -1):  # bit i of ((s >> 18) ^ s) is s[i + 18] ^ s[i]
        above = bits[i + 18] if i + 18 < 64 else 0
        bits[i] = ((x >> (i - 27)) & 1) ^ above
    state = sum(b << i for i, b in enumerate(bits))
    assert ref_rand(state)[0] == out
    return state


@pytest.mark.parametrize("raw, expected", [(0, 0.0), (1, 2.0**-32), (4294967167, 4294967040 / 2**32),
                                           (4294967168, 1.0), (4294967295, 1.0)])
def test_uniform_endpoints(level, raw, expected):
    rng = Rng(level, 0)
    rng.state[0] = state_with_output(raw, rotation=raw % 32)
    assert rng("random_uniform") == np.float32(expected)


def test_normal_redraws_zero_and_maps_one_to_zero(level):
    rng = Rng(level, 0)
    # u1 = 1.0 gives log 0, so the value is zero whatever u2 is.
    rng.state[0] = state_with_output(4294967295, 3)
    assert rng("random_normal") == 0.0
    assert rng.value == ref_rand(ref_rand(state_with_output(4294967295, 3))[1])[1]  # two steps
    # A first output of 0 (u1 = 0) is drawn again: three steps.
    start = state_with_output(0, 0)
    rng.state[0] = start
    rng("random_normal")
    expected = start
    for _ in range(3):
        expected = ref_rand(expected)[1]
    assert rng.value == expected


# ---- heaps ------------------------------------------------------------------------------------------

def call_heap(level, key, ids, keys, *args):
    function(level, key)(ptr(ids, ctypes.c_uint32), ptr(keys, ctypes.c_float), *args)


@pytest.mark.parametrize("keys, new_key, expected", [
    ([9, 6, 5], 4, [6, 4, 5]),
    ([9, 5, 5], 4, [5, 5, 4]),
    ([9, 7, 7], 7, [7, 7, 7]),
])
def test_max_replace_top_ties(level, keys, new_key, expected):
    ids = np.array([10, 11, 12], np.uint32)
    keys = np.array(keys, np.float32)
    call_heap(level, "max_heap_replace_top", ids, keys, 99, new_key, 3)
    assert keys.tolist() == expected
    assert ids.tolist()[expected.index(new_key) if new_key != 7 else 2] == 99


@pytest.mark.parametrize("kind", ["max", "min"])
@pytest.mark.parametrize("n, k, distinct", [(1000, 10, 5), (1000, 37, 1000), (50, 1, 3), (20, 20, 4)])
def test_k_best_against_sort(level, kind, n, k, distinct):
    """Streaming candidates through replace_top and sorting gives the k best keys, ids with their keys."""
    rng = np.random.default_rng(n * k + distinct)
    data = rng.integers(0, distinct, n).astype(np.float32)
    fill = np.float32(np.inf if kind == "max" else -np.inf)
    keys = np.full(k, fill, np.float32)
    ids = np.full(k, 0xFFFFFFFF, np.uint32)
    better = (lambda a, b: a < b) if kind == "max" else (lambda a, b: a > b)
    for i, key in enumerate(data):
        if better(key, keys[0]):
            call_heap(level, f"{kind}_heap_replace_top", ids, keys, i, key, k)
    call_heap(level, f"{kind}_heap_sort", ids, keys, k)
    expected = np.sort(data)[:k] if kind == "max" else np.sort(data)[::-1][:k]
    np.testing.assert_array_equal(keys, expected)
    assert np.all(data[ids] == keys) and len(set(ids.tolist())) == k


@pytest.mark.parametrize("kind", ["max", "min"])
def test_pop_yields_order(level, kind):
    rng = np.random.default_rng(5)
    data = rng.integers(0, 20, 64).astype(np.float32)
    keys = np.full(64, np.float32(np.inf if kind == "max" else -np.inf), np.float32)
    ids = np.zeros(64, np.uint32)
    # Fill by replace_top of every entry into a growing heap of equal sentinels.
    for i, key in enumerate(data):
        call_heap(level, f"{kind}_heap_replace_top", ids, keys, i, key, 64)
    popped = []
    for size in range(64, 0, -1):
        popped.append(keys[0])
        call_heap(level, f"{kind}_heap_pop", ids, keys, size)
    expected = np.sort(data)[::-1] if kind == "max" else np.sort(data)
    np.testing.assert_array_equal(popped, expected)


def test_sort_small_and_nan(level):
    ids = np.array([4, 3, 2, 1], np.uint32)
    keys = np.array([4, 3, 2, 1], np.float32)
    call_heap(level, "max_heap_sort", ids, keys, 4)
    assert keys.tolist() == [1, 2, 3, 4] and ids.tolist() == [1, 2, 3, 4]
    ids = np.array([1, 2, 3, 4], np.uint32)
    keys = np.array([1, 2, 3, 4], np.float32)
    call_heap(level, "min_heap_sort", ids, keys, 4)
    assert keys.tolist() == [4, 3, 2, 1] and ids.tolist() == [4, 3, 2, 1]
    call_heap(level, "min_heap_sort", ids, keys, 0)  # no entries: nothing happens
    assert keys.tolist() == [4, 3, 2, 1]
    # A NaN stays at the root of a min-heap and sinks to a leaf of a max-heap.
    keys = np.array([1, 2, 3], np.float32)
    call_heap(level, "min_heap_replace_top", ids, keys, 7, np.nan, 3)
    assert np.isnan(keys[0]) and ids[0] == 7
    keys = np.array([9, 6, 5], np.float32)
    call_heap(level, "max_heap_replace_top", ids, keys, 7, np.nan, 3)
    assert keys[0] == 6 and np.isnan(keys[1]) and keys[2] == 5 and ids[1] == 7


# ---- products and norm ----------------------------------------------------------------------------

@pytest.mark.parametrize("num_queries, num_targets, num_dims, stride", [(5, 7, 3, 7), (4, 3, 16, 9), (1, 1, 1, 1),
                                                                          (0, 4, 2, 4), (3, 0, 2, 1)])
def test_partial_distances(level, num_queries, num_targets, num_dims, stride):
    rng = np.random.default_rng(1)
    queries = rng.standard_normal((num_queries, num_dims)).astype(np.float32)
    targets = rng.standard_normal((num_targets, num_dims)).astype(np.float32)
    if num_queries and num_targets:
        targets[0] = queries[0]
    sq = (targets.astype(np.float64) ** 2).sum(1).astype(np.float32)
    out = np.full(max(num_queries, 1) * stride, 1234.5, np.float32)
    function(level, "partial_distances")(ptr(queries, ctypes.c_float), ptr(targets, ctypes.c_float),
                                          ptr(sq, ctypes.c_float), ptr(out, ctypes.c_float), num_queries,
                                          num_targets, stride, num_dims)
    grid = out.reshape(-1, stride)
    if num_queries == 0 or num_targets == 0:
        assert np.all(out == 1234.5)
        return
    q64, t64 = queries.astype(np.float64), targets.astype(np.float64)
    expected = ((q64[:, None] - t64[None]) ** 2).sum(-1) - (q64 ** 2).sum(1)[:, None]
    np.testing.assert_allclose(grid[:num_queries, :num_targets], expected, rtol=1e-4, atol=1e-4)
    assert np.all(grid[:, num_targets:] == 1234.5)
    assert grid[0, 0] == pytest.approx(-(q64[0] ** 2).sum(), rel=1e-5)


def test_norm(level):
    f = function(level, "norm")
    assert f(view(np.array([3, 4], np.float32))) == 5.0
    assert f(view(np.zeros(0, np.float32))) == 0.0
    x = np.random.default_rng(5).standard_normal(1001).astype(np.float32)  # fused and unfused sums differ
    assert f(view(x)) == pytest.approx(np.linalg.norm(x.astype(np.float64)), rel=1e-6)
    s = np.float32(0)
    if level == 2:  # separate multiply and add, each rounded to float32
        for v in x:
            s = np.float32(v * v) + s
    else:  # one fused multiply-add per element, a single rounding
        fmaf = ctypes.CDLL("libm.so.6").fmaf
        fmaf.restype = ctypes.c_float
        fmaf.argtypes = [ctypes.c_float] * 3
        for v in x:
            s = np.float32(fmaf(v, v, s))
    assert f(view(x)) == np.sqrt(s)


# ---- thread partitioning ------------------------------------------------------------------------------

def ref_offsets(indptr, num_threads, unsigned32):
    n = len(indptr) - 1
    nnz = int(indptr[-1])
    q = (nnz & 0xFFFFFFFF) // num_threads if unsigned32 else nnz // num_threads
    wide = np.asarray(indptr, np.int64).astype(np.uint64)  # negative offsets count as huge
    cuts = [min(int(np.searchsorted(wide, np.uint64(k * q), side="left")), n) for k in range(1, num_threads)]
    return [0] + cuts + [n]


@pytest.mark.parametrize("indptr, num_threads, expected", [
    ([0, 3, 3, 7, 10], 3, [(0, 1), (1, 3), (3, 4)]),
    ([0, 50, 100], 4, [(0, 1), (1, 1), (1, 2), (2, 2)]),
    ([0, 5, 5, 5], 2, [(0, 1), (1, 3)]),
    ([90, 95, 100], 2, [(0, 0), (0, 2)]),
    ([0, 0, 0], 3, [(0, 0), (0, 0), (0, 2)]),
    ([0, 1, 2], 5, [(0, 0), (0, 0), (0, 0), (0, 0), (0, 2)]),
    ([0, 4, 9], 1, [(0, 2)]),
])
@pytest.mark.parametrize("dtype, variant", [(np.int32, 0), (np.int64, 1)])
def test_thread_offset_examples(level, indptr, num_threads, expected, dtype, variant):
    arr = np.array(indptr, dtype)
    one = function(level, f"__vorn_fuse_{variant}get_thread_offset")
    got = [(r.start, r.end) for r in (one(view(arr), t, num_threads) for t in range(num_threads))]
    assert got == expected
    offsets = np.zeros(num_threads + 1, np.uint32)
    function(level, f"__vorn_fuse_{variant}get_thread_offsets")(view(arr), ptr(offsets, ctypes.c_uint32), num_threads)
    assert [(offsets[t], offsets[t + 1]) for t in range(num_threads)] == expected


@pytest.mark.parametrize("dtype, variant", [(np.int32, 0), (np.int64, 1)])
def test_thread_offset_random(level, dtype, variant):
    rng = np.random.default_rng(3)
    one = function(level, f"__vorn_fuse_{variant}get_thread_offset")
    every = function(level, f"__vorn_fuse_{variant}get_thread_offsets")
    for trial in range(40):
        lengths = rng.integers(0, 30, rng.integers(1, 60)) * (rng.random() < 0.8)
        indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(dtype)
        if trial % 5 == 0:
            indptr += 17  # a run of rows whose offsets do not start at 0
        for num_threads in (1, 2, 3, 8, 100):
            expected = ref_offsets(indptr, num_threads, dtype == np.int32)
            offsets = np.zeros(num_threads + 1, np.uint32)
            every(view(indptr), ptr(offsets, ctypes.c_uint32), num_threads)
            assert offsets.tolist() == expected
            for t in range(num_threads):
                r = one(view(indptr), t, num_threads)
                assert (r.start, r.end) == (expected[t], expected[t + 1])


def test_thread_offset_int32_negative_entry(level):
    # A negative int32 offset is compared as a sign-extended unsigned number: larger than any target.
    indptr = np.array([0, -5, 10, 20], np.int32)
    r = function(level, "__vorn_fuse_0get_thread_offset")(view(indptr), 0, 2)
    assert (r.start, r.end) == (0, 1)


# ---- bin counts ---------------------------------------------------------------------------------------

BIN_VARIANTS = [(np.int32, 0), (np.uint32, 1), (np.int64, 2), (np.uint64, 3)]


@pytest.mark.parametrize("dtype, variant", BIN_VARIANTS)
@pytest.mark.parametrize("hold_gil", [False, True])
def test_bin_count_nogil(level, dtype, variant, hold_gil):
    rng = np.random.default_rng(variant)
    f = function(level, f"__vorn_fuse_{variant}bin_count_nogil", hold_gil=hold_gil)
    for n, num_bins in [(0, 4), (1, 1), (5, 3), (1000, 17), (20000, 300)]:
        arr = rng.integers(0, num_bins, n).astype(dtype)
        expected = np.bincount(arr.astype(np.int64), minlength=num_bins)
        for num_threads in thread_counts(n):
            counts = np.full(num_bins, 77, np.uint32)  # old contents must not leak
            f(view(arr), view(counts), num_threads)
            np.testing.assert_array_equal(counts, expected)


def test_bin_count_keys_name_their_types(level):
    arr = np.array([0, 2, 2, 5], np.int64)
    counts = np.zeros(6, np.uint32)
    function(level, "bin_count_nogil[const long long[::1]]")(view(arr), view(counts), 4)
    assert counts.tolist() == [1, 0, 2, 0, 0, 1]


def test_thread_limit_does_not_drop_blocks(level):
    """With the runtime granting fewer threads than asked (or an absurd count), every block still runs."""
    code = f"""
import sys; sys.path.insert(0, 'tests')
import numpy as np
from native_table import function, view
f = function({level}, "__vorn_fuse_2bin_count_nogil")
arr = np.random.default_rng(0).integers(0, 50, 100000).astype(np.int64)
for num_threads in (8, 1000, 4294967295):
    counts = np.zeros(50, np.uint32)
    f(view(arr), view(counts), num_threads)
    assert (counts == np.bincount(arr, minlength=50)).all(), num_threads
print("ok")
"""
    for env in ({"OMP_THREAD_LIMIT": "2"}, {"OMP_DYNAMIC": "true"}, {}):
        result = run_python(code, env=env)
        assert result.stdout.strip() == "ok", result.stderr


@skip_if_sanitized(ADDRESS_CAP)
def test_bin_count_nogil_reports_allocation_failure(level):
    """Without an error return, a failed allocation is printed and handed to the unraisable hook."""
    code = f"""
import resource, sys; sys.path.insert(0, 'tests')
import numpy as np
from native_table import function, view
f = function({level}, "__vorn_fuse_1bin_count_nogil", hold_gil=True)
seen = []
sys.unraisablehook = lambda u: seen.append((u.exc_type.__name__, u.object))
arr = np.zeros(1000, np.uint32)
counts = np.zeros(30_000_000, np.uint32)
f(view(arr), view(counts), 2)  # start the thread team before limiting memory
vm = int([l for l in open('/proc/self/status') if l.startswith('VmSize')][0].split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + 300 * 2**20, resource.RLIM_INFINITY))
f(view(arr), view(counts), 8)  # seven private arrays of 120 MB cannot all be had
print(seen)
"""
    result = run_python(code)
    assert result.stdout.strip() == f"[('MemoryError', 'tamul.x86_64_v{level}.bemtor.bin_count_nogil')]", result.stderr
    assert "MemoryError" in result.stderr


@skip_if_sanitized(ADDRESS_CAP)
def test_bin_count_checked_refuses_a_count_that_failed_before_its_section(level):
    """A failed bin count leaves the counts as they were; earlier counts adding up to n must not pass."""
    code = f"""
import resource, sys; sys.path.insert(0, 'tests')
import numpy as np
from conftest import load_test_module
probe = load_test_module({level}, "binding_probe")
sys.unraisablehook = lambda u: print(u.exc_type.__name__)
n = 3_000_000
arr = np.ones(n, np.uint32)
print(probe.bin_count_checked(arr, np.zeros(2, np.uint32), 4))
counts = np.array([n, 0], np.uint32)  # an earlier count of as many values
vm = int([l for l in open('/proc/self/status') if l.startswith('VmSize')][0].split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + 32 * 2**20, resource.RLIM_INFINITY))
print(probe.bin_count_checked(arr, counts, n))  # one block per value: the list of private bins cannot be had
"""
    result = run_python(code)
    assert result.stdout.split() == ["True", "MemoryError", "False"], result.stderr


def test_logical_blocks_near_the_32_bit_limit_each_run_once(level):
    """A block counter that wrapped at 2^32 would rerun blocks without end; every block runs exactly once."""
    code = f"""
import sys; sys.path.insert(0, 'tests')
from conftest import load_test_module
probe = load_test_module({level}, "parallel_probe")
for num_blocks in (1, 7, 2**32 - 1):
    calls, block_sum = probe.run_blocks(num_blocks)
    assert (calls, block_sum) == (num_blocks, num_blocks * (num_blocks - 1) // 2), (num_blocks, calls)
print("ok")
"""
    result = run_python(code, timeout=120)
    assert result.stdout.strip() == "ok", result.stderr


def test_a_signal_check_after_one_that_raised_runs_no_handler(level):
    """The calling thread's later blocks check again after a handler raised: no handler may then run
    with that exception set, and the exception raised after the join is the first handler's."""
    code = f"""
import signal, sys; sys.path.insert(0, 'tests')
from conftest import load_test_module
probe = load_test_module({level}, "parallel_probe")
calls = []
def handler(signum, frame):
    calls.append(signum)
    if len(calls) == 1:
        raise KeyboardInterrupt("first")
signal.signal(signal.SIGINT, handler)
first, second, error = probe.check_signals_twice()
print(first, second, repr(error), len(calls) == 2)
"""
    result = run_python(code, timeout=60)
    assert result.stdout.split("\n")[0] == "False False KeyboardInterrupt('first') True", result.stderr


@pytest.mark.parametrize("team", [0, 1, 2], ids=["openmp", "sleeping", "openmp-in-sleeping"])
def test_is_calling_thread_only_on_the_thread_that_started_the_section(level, team):
    """Only the calling thread may run signal handlers: is_calling_thread() must be false on every thread a
    section started, plain threads and the thread 0 of a section nested in another one's block included."""
    num_blocks = 6
    on_caller, elsewhere, wrong = load_test_module(level, "parallel_probe").calling_thread_answers(team, num_blocks)
    assert on_caller + elsewhere == (num_blocks if team < 2 else num_blocks * num_blocks)
    assert on_caller > 0 and elsewhere > 0
    assert wrong == 0
