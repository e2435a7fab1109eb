"""scalix: trimmed-mean normalisation factors, against edgeR's calcNormFactors(method="TMM") (fixtures
made by tests/fixtures/make_scalix_fixtures.R) and cases worked by hand from the formulas."""
import os

import numpy as np
import pytest

from conftest import assert_same_bits, mod, run_python, thread_counts, ADDRESS_CAP, skip_if_sanitized

VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
SIZE_TYPES = [np.int64, np.uint64, np.float32, np.float64]
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "scalix_tmm.txt")


@pytest.fixture
def scalix(level):
    return mod(level, "scalix")


def read_fixtures():
    cases = {}
    lines = [line.split() for line in open(FIXTURES) if not line.startswith("#")]
    i = 0
    while i < len(lines):
        _, name, S, G, ref, ltrim, strim, cutoff = lines[i]
        S = int(S)
        cases[name] = dict(
            X=np.array([row[1:] for row in lines[i + 3:i + 3 + S]], np.int64),
            ref=int(ref), ltrim=float(ltrim), strim=float(strim), cutoff=float(cutoff),
            lib=np.array(lines[i + 1][1:], np.float64), factors=np.array(lines[i + 2][1:], np.float64))
        i += 3 + S
    return cases


CASES = read_fixtures()


def run(scalix, X, lib, ref=0, ltrim=0.3, strim=0.05, cutoff=-1e10, threads=1):
    out = np.full(X.shape[0], -5, np.float32)
    scalix.calc_scalix(X, ltrim, strim, cutoff, ref, out, lib, threads)
    return out


@pytest.mark.parametrize("size_type", SIZE_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
@pytest.mark.parametrize("name", sorted(CASES))
def test_matches_edger(scalix, name, value_type, size_type):
    c = CASES[name]
    lib = c["lib"].astype(size_type)
    out = run(scalix, c["X"].astype(value_type), lib, c["ref"], c["ltrim"], c["strim"], c["cutoff"])
    np.testing.assert_allclose(out, c["factors"] * c["lib"], rtol=1e-6)


def test_weighted_mean_worked_by_hand(scalix):
    # No trimming: every gene both samples detect is used, weighted by 1 / (1/c + 1/r - 1/L - 1/Lr).
    X = np.array([[10, 40, 30, 0, 7], [30, 20, 60, 9, 0]], np.int64)
    lib = np.array([400.0, 600.0])
    c, r = X[1, :3].astype(float), X[0, :3].astype(float)
    M = np.log2((c / lib[1]) / (r / lib[0]))
    w = 1 / (1 / c + 1 / r - 1 / lib[1] - 1 / lib[0])
    f1 = 2 ** (np.sum(w * M) / np.sum(w))
    want = lib * np.array([1, f1]) / np.sqrt(f1)
    np.testing.assert_allclose(run(scalix, X, lib, ltrim=0, strim=0), want, rtol=1e-6)


def libm_functions():
    import ctypes

    libm = ctypes.CDLL("libm.so.6")
    for name, c_type in [("log2f", ctypes.c_float), ("exp2f", ctypes.c_float), ("logf", ctypes.c_float),
                         ("expf", ctypes.c_float), ("fmaf", ctypes.c_float), ("log2", ctypes.c_double)]:
        getattr(libm, name).restype = c_type
        getattr(libm, name).argtypes = [c_type] * (3 if name == "fmaf" else 1)
    return libm


def stepwise_factors(X, ltrim, strim, cutoff, ref, lib):
    """The effective library sizes step by step in the stated precisions: float32 NumPy scalars, the
    system's single-precision log2f/exp2f/logf/expf and fmaf, and float64 where the element types of the
    counts or the library sizes call for it; average ranks from scipy.stats.rankdata."""
    from scipy.stats import rankdata

    m, f, d = libm_functions(), np.float32, np.float64
    counts64, sizes64 = X.dtype == np.float64, lib.dtype == np.float64
    S, G = X.shape
    ltrim, strim, cutoff = f(ltrim), f(strim), f(cutoff)
    ref_size = f(lib[ref])
    inverse = [f(1.0 / d(size)) for size in lib]
    relative = [f(d(ref_size) / d(size)) if sizes64 else f(ref_size / f(size)) for size in lib]
    log2f = lambda x: f(m.log2f(float(x)))
    log_ref = [f(m.log2(d(c) * d(inverse[ref]))) if counts64 else log2f(f(f(c) * inverse[ref])) for c in X[ref]]
    factors = np.ones(S, np.float32)
    for i in range(S):
        M, A, pairs = [], [], []
        for j in range(G):
            c, r = X[i, j], X[ref, j]
            if r == 0 or c == 0:
                continue
            if counts64:
                a = f((m.log2(d(c) * d(inverse[i])) + d(log_ref[j])) * 0.5)
                ratio = f(m.log2(d(f(c)) / d(r) * d(relative[i])))
            else:
                a = f(f(log2f(f(f(c) * inverse[i])) + log_ref[j]) * f(0.5))
                ratio = log2f(f(f(f(c) / f(r)) * relative[i]))
            if a > cutoff and np.isfinite(ratio):
                M.append(ratio), A.append(a), pairs.append((c, r))
        if not any(abs(d(x)) >= 1e-6 for x in M):
            continue
        k = len(M)
        bounds = [(f(int(f(f(k) * t)) + 1), f(k - int(f(f(k) * t)))) for t in (ltrim, strim)]
        ranks = [rankdata(np.array(v, np.float32)).astype(np.float32) for v in (M, A)]
        total_inverse = f(inverse[i] + inverse[ref])
        weighted, total = f(0), f(0)
        for l, (c, r) in enumerate(pairs):
            if all(lo <= rank[l] <= hi for (lo, hi), rank in zip(bounds, ranks)):
                weight = f(f(1) / f((1.0 / d(c) + 1.0 / d(r)) - d(total_inverse)))
                weighted, total = f(m.fmaf(float(weight), float(M[l]), float(weighted))), f(total + weight)
        if total != 0:
            factors[i] = f(m.exp2f(float(f(weighted / total))))
    log_sum = f(0)
    for x in factors:
        log_sum = f(log_sum + f(m.logf(float(x))))
    scale = f(m.expf(float(f(-log_sum / f(S)))))
    factors = [f(scale * x) for x in factors]
    return np.array([f(d(x) * d(size)) if sizes64 else f(f(size) * x) for x, size in zip(factors, lib)], np.float32)


@pytest.mark.parametrize("size_type", SIZE_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
def test_bits_of_the_stated_precisions(scalix, value_type, size_type):
    # Float counts with fractions and float library sizes that are not the row sums, so that every
    # rounding step shows; a cut-off that drops some genes.
    rng = np.random.default_rng(11)
    X = rng.negative_binomial(2, 0.01, (4, 80)).astype(np.float64)
    X[rng.random(X.shape) < 0.2] = 0
    if np.issubdtype(value_type, np.floating):
        X = X * 1.37 + 0.25 * (X > 0)
    X = X.astype(value_type)
    lib = (X.astype(np.float64).sum(axis=1) * (1.1 if size_type in (np.float32, np.float64) else 1)).astype(size_type)
    want = stepwise_factors(X, 0.3, 0.05, -7.5, 1, lib)
    for t in [1, 3]:
        assert_same_bits(run(scalix, X, lib, ref=1, ltrim=0.3, strim=0.05, cutoff=-7.5, threads=t), want)


# sample 1's counts against a reference of 10s (equal library sizes, logratio_trim 0.25 keeps ranks
# 2 to 3 of 4): tied log ratios share their average rank, so a straddling run is used or dropped whole
TIE_CASES = [
    ([5, 5, 20, 40], 2.0),   # ranks 1.5, 1.5, 3, 4: only the 20 is used
    ([5, 20, 20, 40], 2.0),  # ranks 1, 2.5, 2.5, 4: both 20s are used
    ([5, 20, 40, 40], 2.0),  # ranks 1, 2, 3.5, 3.5: only the 20 is used
]


@pytest.mark.parametrize("counts, factor", TIE_CASES)
def test_tied_ranks(scalix, counts, factor):
    X = np.array([[10, 10, 10, 10], counts], np.int64)
    lib = np.array([1000, 1000], np.int64)
    out = run(scalix, X, lib, ltrim=0.25, strim=0)
    np.testing.assert_allclose(out[1] / out[0], factor, rtol=1e-6)


def reference_factor(obs, ref, lib_obs, lib_ref, ltrim, strim):
    """The weighted trimmed mean in float64, average ranks for ties (scipy.stats.rankdata)."""
    from scipy.stats import rankdata

    both = (obs > 0) & (ref > 0)
    o, r = obs[both].astype(float), ref[both].astype(float)
    M = np.log2((o / r) * (lib_ref / lib_obs))
    A = (np.log2(o / lib_obs) + np.log2(r / lib_ref)) / 2
    k = len(M)
    lo_M, lo_A = int(k * np.float32(ltrim)), int(k * np.float32(strim))
    used = ((rankdata(M) >= lo_M + 1) & (rankdata(M) <= k - lo_M) &
            (rankdata(A) >= lo_A + 1) & (rankdata(A) <= k - lo_A))
    w = 1 / (1 / o + 1 / r - 1 / lib_obs - 1 / lib_ref)
    return 2 ** (np.sum(w[used] * M[used]) / np.sum(w[used]))


def test_runs_of_ties_in_long_rankings(scalix):
    # Ratios that are powers of two make M exact and A equal for equal counts, so the rankings are
    # long runs of ties in float32 and float64 alike. Of 300 genes, ranks 91 to 210 are kept: sample
    # 1 uses its runs M = 0 (average rank 120.5) and M = 1 (191); sample 2 drops its run M = 0, whose
    # average rank 90.5 falls just outside, and uses M = 1 alone.
    rng = np.random.default_rng(8)
    values = np.array([5, 10, 20, 40, 80])
    rows = [np.repeat(values, run) for run in ([15, 45, 120, 21, 99], [10, 30, 100, 60, 100])]
    X = np.vstack([np.full(300, 20)] + [rng.permutation(row) for row in rows])
    lib = np.array([2048, 2048, 2048], np.int64)
    out = run(scalix, X, lib, ltrim=0.3, strim=0.2)
    f = np.array([1.0] + [reference_factor(X[i], X[0], 2048.0, 2048.0, 0.3, 0.2) for i in (1, 2)])
    assert 1.05 < f[1] < 1.3 and f[2] == 2.0
    np.testing.assert_allclose(out / out[0], f, rtol=1e-6)


def test_one_kept_gene_and_the_cutoff(scalix):
    # Gene 0: A = (log2(8/16) + log2(2/16)) / 2 = -2 exactly, M = log2(8/2) = 2; gene 1: A = -3, M = 0.
    X = np.array([[2, 2], [8, 2]], np.float32)
    lib = np.array([16, 16], np.float32)
    np.testing.assert_array_equal(run(scalix, X, lib, cutoff=-2.0), lib)  # A equal to the cut-off drops
    out = run(scalix, X, lib, cutoff=-2.5)
    np.testing.assert_allclose(out, [8, 32], rtol=1e-6)  # factors 1 and 2^2, rescaled to 1/2 and 2


def test_single_sample_and_reference_factor(scalix):
    X = np.array([[3, 0, 9]], np.uint32)
    assert run(scalix, X, np.array([12.5], np.float64))[0] == np.float32(12.5)


def samples_matrix(seed=0, S=9, G=60):
    rng = np.random.default_rng(seed)
    X = rng.negative_binomial(3, 0.02, (S, G)).astype(np.int64)
    X[rng.random((S, G)) < 0.15] = 0
    X[:, 7] = 0  # an all-zero gene
    X[4] = 0  # a sample without counts
    return X


@pytest.mark.parametrize("value_type", [np.int64, np.float32, np.float64])
def test_thread_counts_give_the_same_bits(scalix, value_type):
    X = samples_matrix().astype(value_type)
    lib = X.sum(axis=1).astype(np.float64)
    want = run(scalix, X, lib, ref=2)
    assert np.isfinite(want).all() and want[4] == 0
    for t in thread_counts(X.shape[0]):
        assert_same_bits(run(scalix, X, lib, ref=2, threads=t), want)


def test_all_zero_genes_change_nothing(scalix):
    X = samples_matrix(1)
    lib = X.sum(axis=1)
    padded = np.insert(X, [0, 20, 20, X.shape[1]], 0, axis=1)
    assert_same_bits(run(scalix, padded, lib, ref=1), run(scalix, X, lib, ref=1))


# Library sizes with zeros: a sample of size 0 has infinite (or, with a reference of size 0, NaN) log
# ratios, so no gene is usable and its factor is 1; the other outputs stay finite.
@pytest.mark.parametrize("lib, ref", [([0, 0, 5], 0), ([7, 0, 5], 0), ([0, 9, 5], 0), ([0, 9, 5], 1)])
def test_zero_library_sizes(scalix, lib, ref):
    X = np.array([[4, 6, 8, 1], [5, 6, 2, 9], [4, 3, 8, 2]], np.int64)
    lib = np.array(lib, np.int64)
    out = run(scalix, X, lib, ref=ref, ltrim=0, strim=0)
    assert np.isfinite(out).all()
    np.testing.assert_array_equal(out[lib == 0], 0)
    if lib[ref] == 0:  # every log ratio is -inf or NaN: every factor is 1
        np.testing.assert_array_equal(out, lib)
    else:  # the others' factors relative to each other are those of the call without the empty sample
        keep = lib != 0
        alone = run(scalix, X[keep], lib[keep], ref=int(np.flatnonzero(keep).tolist().index(ref)), ltrim=0, strim=0)
        np.testing.assert_allclose(out[keep] / out[keep][0], alone / alone[0], rtol=1e-6)


def test_genes_with_non_finite_log_ratios_are_dropped(scalix):
    # Sample 1 has three genes with finite or infinite A but a log ratio that is NaN (inf / inf) or
    # infinite (a float32 quotient past the range, an infinite count): they are not ranked, so the
    # call equals one in which sample 1 does not detect them. The reference's inf also makes gene 5's
    # log ratio -inf in sample 2, in both calls.
    rng = np.random.default_rng(3)
    X = rng.integers(1, 60, (3, 40)).astype(np.float32)
    lib = X.sum(axis=1).astype(np.float64)
    X[0, 5] = X[1, 5] = np.inf
    X[0, 9], X[1, 9] = 1e-3, 3e38
    X[1, 12] = np.inf
    without = X.copy()
    without[1, [5, 9, 12]] = 0
    for t in [1, 3]:
        out = run(scalix, X, lib, threads=t)
        assert np.isfinite(out).all()
        assert_same_bits(out, run(scalix, without, lib, threads=t))


def test_sample_with_no_gene_in_the_windows_gets_factor_one(scalix):
    # logratio_trim 0.5 with 2 kept genes leaves the rank window [2, 1]: nothing is used.
    X = np.array([[10, 10, 0], [20, 5, 3]], np.int64)
    lib = np.array([100, 100], np.int64)
    np.testing.assert_array_equal(run(scalix, X, lib, ltrim=0.5, strim=0), lib)


@pytest.mark.parametrize("shape", [(0, 4), (3, 0)])
def test_empty_input_is_refused(scalix, shape):
    out = np.full(3, 7, np.float32)
    with pytest.raises(ValueError):
        scalix.calc_scalix(np.zeros(shape, np.int64), 0.3, 0.05, -1e10, 0, out, np.ones(3), 2)
    assert (out == 7).all()


def test_binding(scalix):
    X = np.array([[1, 2], [3, 4]], np.int64)
    X.setflags(write=False)  # X may be read-only
    out = np.zeros(2, np.float32)
    scalix.calc_scalix(X=X, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=0, scalix=out,
                       library_size=np.array([3.0, 7.0]), num_threads=2)
    with pytest.raises(TypeError, match="No matching signature found"):
        scalix.calc_scalix(X, 0.3, 0.05, -1e10, 0, out, np.array([3, 7], np.int32), 1)
    lib = np.array([3.0, 7.0])
    lib.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):  # library_size must be writable
        scalix.calc_scalix(X, 0.3, 0.05, -1e10, 0, out, lib, 1)
    with pytest.raises(OverflowError):
        scalix.calc_scalix(X, 0.3, 0.05, -1e10, -1, out, np.array([3.0, 7.0]), 1)


def test_many_samples_and_threads_compute_every_sample(scalix):
    # 70,000 samples split into 70,000 blocks: the block bounds r x S / T need more than 32 bits.
    rng = np.random.default_rng(5)
    X = rng.integers(1, 50, (70_000, 3)).astype(np.int32)
    lib = X.sum(axis=1).astype(np.float32)
    want = run(scalix, X, lib, threads=1)
    assert_same_bits(run(scalix, X, lib, threads=70_000), want)


MEMORY_SCRIPT = """
import resource, sys
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
scalix = mod({level}, "scalix")
G = 25_000_000
X = np.zeros((2, G), np.int32)  # the work set of a sample needs 40 bytes per gene: 1 GB
out = np.full(2, -5, np.float32)
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + 400_000_000, resource.RLIM_INFINITY))
for threads in (1, 2):
    try:
        scalix.calc_scalix(X, 0.3, 0.05, -1e10, 0, out, np.ones(2), threads)
        print("no error")
    except MemoryError:
        print("MemoryError", out.tolist() == [-5, -5])
"""


@skip_if_sanitized(ADDRESS_CAP)
def test_work_sets_that_cannot_be_allocated_raise_memory_error(level):
    proc = run_python(MEMORY_SCRIPT.format(level=level))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError", "True"] * 2
