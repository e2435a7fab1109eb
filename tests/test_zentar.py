"""zentar: k-means with random or k-means|| starting centroids, checked against scikit-learn's KMeans on
separated blobs, across thread counts and forms, and on hand-worked cases (duplicated rows, empty
clusters, K = 1, K = N), with every refusal."""
import ctypes
import ctypes.util
import re
import textwrap

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs
from sklearn.metrics import adjusted_rand_score

from conftest import LEVELS, assert_same_bits, mod, run_python, ADDRESS_CAP, skip_if_sanitized

INIT = {"random": False, "k-means||": True}


@pytest.fixture
def zentar(level):
    return mod(level, "zentar")


class Result:
    def __init__(self, iterations, labels, centroids, centroids_new, counts, min_distances, cell_norms):
        self.iterations = iterations
        self.labels, self.counts, self.min_distances, self.cell_norms = labels, counts, min_distances, cell_norms
        # The final centroids are in centroids_new after an odd number of iterations.
        self.final, self.previous = (centroids_new, centroids) if iterations % 2 else (centroids, centroids_new)
        self.centroids, self.centroids_new = centroids, centroids_new

    def inertia(self, X):
        return float(np.sum((X.astype(np.float64) - self.final[self.labels].astype(np.float64)) ** 2))


def run(zentar, X, k, barbar=True, max_iterations=0, tolerance=1e-4, factor=2.0, init_rounds=5, chunk_size=64,
        seed=7, is_mac=False, threads=1, norms="array", labels=None, min_distances=None):
    n, d = X.shape
    labels = np.zeros(n, np.uint32) if labels is None else labels
    centroids = np.full((k, d), np.nan, np.float32)
    centroids_new = np.full((k, d), np.nan, np.float32)
    counts = np.zeros(k, np.uint32)
    min_distances = np.zeros(n, np.float32) if min_distances is None else min_distances
    cell_norms = {"array": np.zeros(n, np.float32), "empty": np.zeros(0, np.float32), "none": None}[norms]
    iterations = zentar.zentar(X, labels, centroids, centroids_new, counts, min_distances, cell_norms, barbar,
                               init_rounds, max_iterations, tolerance, factor, chunk_size, seed, is_mac, threads)
    return Result(iterations, labels, centroids, centroids_new, counts, min_distances, cell_norms)


@pytest.fixture(scope="module")
def blobs():
    X, y = make_blobs(3000, n_features=12, centers=6, cluster_std=1.0, center_box=(-30, 30), random_state=3)
    return X.astype(np.float32), y


@pytest.fixture(scope="module")
def sklearn_inertia(blobs):
    return KMeans(6, n_init=10, random_state=0).fit(blobs[0]).inertia_


# ---- against scikit-learn ---------------------------------------------------------------------------------

@pytest.mark.parametrize("init,starts", [("k-means||", 1), ("random", 10)])
def test_separated_blobs_match_sklearn(zentar, blobs, sklearn_inertia, init, starts):
    X, y = blobs
    best = min((run(zentar, X, 6, barbar=INIT[init], seed=s, threads=4) for s in range(starts)),
               key=lambda r: r.inertia(X))
    assert best.inertia(X) <= sklearn_inertia * 1.01
    assert adjusted_rand_score(y, best.labels) >= 0.95
    # The outputs describe the final assignment: sizes, nearest-centroid partial distances, centroid means.
    np.testing.assert_array_equal(best.counts, np.bincount(best.labels, minlength=6))
    np.testing.assert_allclose(best.cell_norms, np.einsum("ij,ij->i", X, X), rtol=1e-5)
    X64, C64 = X.astype(np.float64), best.final.astype(np.float64)
    partial = (C64 ** 2).sum(1)[None, :] - 2 * X64 @ C64.T
    np.testing.assert_array_equal(best.labels, partial.argmin(1))
    np.testing.assert_allclose(best.min_distances, partial.min(1), atol=0.05)
    means = np.array([X64[best.labels == c].mean(0) for c in range(6)])
    np.testing.assert_allclose(best.final, means, atol=1e-3)


# ---- thread counts and forms --------------------------------------------------------------------------------

@pytest.mark.parametrize("init", INIT)
def test_outputs_do_not_depend_on_threads_or_form(zentar, init):
    X, _ = make_blobs(1500, n_features=7, centers=9, cluster_std=3.0, random_state=1)
    X = X.astype(np.float32)
    runs = [run(zentar, X, 9, barbar=INIT[init], chunk_size=50, threads=t, is_mac=mac)
            for t, mac in [(1, False), (1, True), (2, False), (3, False), (16, False), (0, True)]]
    first = runs[0]
    assert first.iterations >= 2
    for other in runs[1:]:
        assert other.iterations == first.iterations
        for name in ("labels", "centroids", "centroids_new", "counts", "min_distances", "cell_norms"):
            assert_same_bits(getattr(other, name), getattr(first, name))


@pytest.mark.parametrize("norms", ["empty", "none"])
def test_cell_norms_optional(zentar, blobs, norms):
    X, _ = blobs
    stored = run(zentar, X, 6, threads=3)
    bare = run(zentar, X, 6, threads=3, norms=norms)
    assert bare.iterations == stored.iterations
    assert_same_bits(bare.final, stored.final)
    assert_same_bits(bare.min_distances, stored.min_distances)


# ---- multiply-adds: one rounding each, at every level -------------------------------------------------------

libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm.fmaf.restype = ctypes.c_float
libm.fmaf.argtypes = [ctypes.c_float] * 3


def multiply_add(a, b, c, fused):
    """a x b + c in float32: one rounding (libm's fmaf), or the product and the sum rounded apart."""
    if fused:
        return np.float32(libm.fmaf(a, b, c))
    return np.float32(np.float32(a) * np.float32(b)) + np.float32(c)


def squared_norm(v, fused=True):
    """v0 v0, then each further square added by a multiply-add, in column order."""
    s = np.float32(v[0]) * np.float32(v[0])
    for x in v[1:]:
        s = multiply_add(x, x, s, fused)
    return s


def squared_distance(a, b, fused=True):
    return squared_norm(np.asarray(a, np.float32) - np.asarray(b, np.float32), fused)


def test_cell_norms_are_fused(zentar):
    X = np.random.default_rng(8).normal(size=(60, 40)).astype(np.float32)
    fused = np.array([squared_norm(x) for x in X])
    assert (fused != [squared_norm(x, fused=False) for x in X]).any()  # the data tells the two apart
    r = run(zentar, X, 3, max_iterations=1, threads=2, chunk_size=16)
    assert_same_bits(r.cell_norms, fused)


@pytest.mark.parametrize("init", INIT)
def test_centroid_norms_are_fused(zentar, init):
    # A cell at the origin has the partial distance |c|^2 - 2 x.c = |c|^2 to every centroid, exactly:
    # its smallest one is the smallest centroid norm, and its cluster the centroid that has it.
    X = np.random.default_rng(10).normal(size=(300, 30)).astype(np.float32)
    X[0] = 0
    r = run(zentar, X, 5, barbar=INIT[init], max_iterations=3, threads=2, chunk_size=50)
    fused = np.array([squared_norm(c) for c in r.final])
    nearest = int(fused.argmin())
    assert squared_norm(r.final[nearest], fused=False) != fused[nearest]
    assert r.labels[0] == nearest
    assert_same_bits(r.min_distances[0], fused[nearest])


def test_relocation_takes_the_fused_farthest_cell(zentar):
    # Eight cells at the origin and two whose squared distances to it are one rounding apart: fused, the
    # first is the farther, with product and sum rounded apart the second.
    a = np.array([-0.714579701423645, 0.4695681035518646, -1.0338667631149292, 0.6658894419670105], np.float32)
    b = a[[0, 3, 1, 2]]
    assert squared_norm(a) > squared_norm(b) and squared_norm(a, fused=False) < squared_norm(b, fused=False)
    X = np.vstack([np.zeros((8, 4), np.float32), a, b])
    # Both random starting centroids at the origin: every cell joins cluster 0, cluster 1 is empty.
    seed = next(s for s in range(200) if max(random_init_rows(10, 2, s)) < 8)
    r = run(zentar, X, 2, barbar=False, max_iterations=1, seed=seed, chunk_size=4, threads=2)
    assert_same_bits(r.centroids_new[1], a)
    assert r.labels[8] == 1


@pytest.mark.parametrize("init", INIT)
def test_outputs_are_the_same_at_every_level(init):
    X, _ = make_blobs(2000, n_features=24, centers=8, cluster_std=4.0, random_state=2)
    X = X.astype(np.float32)
    first, *others = [run(mod(level, "zentar"), X, 8, barbar=INIT[init], chunk_size=128, threads=3)
                      for level in LEVELS]
    for other in others:
        assert other.iterations == first.iterations
        for name in ("labels", "centroids", "centroids_new", "counts", "min_distances", "cell_norms"):
            assert_same_bits(getattr(other, name), getattr(first, name))


# ---- the starting centroids, drawn by the rules of each initialisation ---------------------------------------

MASK64, MASK32 = (1 << 64) - 1, (1 << 32) - 1
PCG_MULTIPLIER, PCG_INCREMENT = 6364136223846793005, 1442695040888963407


class Stream:
    """A PCG32 stream (XSH-RR output, default increment) as the initialisations draw from it."""

    def __init__(self, seed):
        self.state = (seed * PCG_MULTIPLIER + 0x1A08EE1184BA6D32) & MASK64

    def bits(self):
        s = self.state
        self.state = (s * PCG_MULTIPLIER + PCG_INCREMENT) & MASK64
        x = (((s >> 18) ^ s) >> 27) & MASK32
        r = s >> 59
        return ((x >> r) | (x << ((32 - r) & 31))) & MASK32

    def below(self, n):
        m = self.bits() * n
        while (m & MASK32) < ((1 << 32) - n) % n:
            m = self.bits() * n
        return m >> 32

    def uniform(self):
        return np.float32(self.bits()) * np.float32(2.0 ** -32)


def random_init_rows(num_cells, k, seed):
    stream, taken = Stream(seed), []
    while len(taken) < k:
        c = stream.below(num_cells)
        if c not in taken:
            taken.append(c)
    return taken


def barbar_init_rows(X, k, factor, seed, rounds, fused=True):
    """The cells k-means|| picks as starting centroids: oversampled rounds with one stream per cell and
    round, weights by nearest candidate, then weighted k-means++ from its own stream, its distances and
    draw by multiply-adds (`fused` or rounded apart). For small whole-number cells, where the rounds'
    distances and potentials are exact in float32, or cells that all become candidates in round 0."""
    f32 = np.float32
    n = X.shape[0]
    exact = X.astype(np.int64)
    sq = lambda a, b: squared_distance(X[a], X[b], fused)
    norms = [f32((exact[i] ** 2).sum()) for i in range(n)]
    l = f32(k) * f32(factor)
    first = Stream((seed - 1) & MASK64).below(n)
    candidates, taken = [first], {first}
    d = [sq(i, first) for i in range(n)]
    phi = f32(sum(d))

    def sample(r):
        with np.errstate(divide="ignore"):  # a zero potential gives an infinite ratio, as in float32
            ratio = l / phi
        new = []
        for i in range(n):
            if i in taken:
                continue
            offset = i if r == 0 else (r * i) & MASK32
            with np.errstate(invalid="ignore"):
                sampled = Stream((seed + offset) & MASK64).uniform() <= d[i] * ratio
            if sampled:
                new.append(i)
                d[i] = f32(0)
        taken.update(new)
        candidates.extend(new)
        return len(new)

    sample(0)
    nearest = [0] * n
    for p, c in enumerate(candidates):
        nearest[c] = p
    processed, r = 1, 1
    while True:
        top = len(candidates)
        if top > processed:
            for i in range(n):
                best, pos = d[i] - norms[i], nearest[i]
                for p in range(processed, top):
                    entry = norms[candidates[p]] - 2 * f32((exact[i] * exact[candidates[p]]).sum())
                    if best > entry:
                        best, pos = entry, p
                d[i], nearest[i] = max(f32(0), norms[i] + best), pos
            phi = f32(sum(d))
        added = sample(r)
        for p in range(top, len(candidates)):
            nearest[candidates[p]] = p
        processed = top
        if added == 0 and phi == 0:
            assert len(candidates) >= k
            break
        r += 1
        if len(candidates) == n or (r == rounds and len(candidates) >= k):
            break

    weights = np.bincount(nearest, minlength=len(candidates))
    stream = Stream((seed - 2) & MASK64)
    chosen = [candidates[stream.below(len(candidates))]]
    w = [sq(c, chosen[0]) * f32(weights[p]) for p, c in enumerate(candidates)]
    for _ in range(1, k):
        u, inverse = stream.uniform(), f32(1) / f32(sum(w))
        pick = len(candidates) - 1
        for p in range(len(candidates) - 1):
            u = multiply_add(-inverse, w[p], u, fused)
            if not u >= 0:
                pick = p
                break
        w[pick] = f32(0)
        chosen.append(candidates[pick])
        for p, c in enumerate(candidates):
            e = sq(c, chosen[-1]) * f32(weights[p])
            if not e >= w[p]:
                w[p] = e
    return chosen


# Three cells, the first candidate at the origin and drawn again as the first centroid (seed 9); the second
# centroid is the candidate at which the draw, run down by the weighted distances, crosses 0. A large
# factor makes every cell a candidate of weight 1 in round 0.
FUSED_PICKS = {
    # Whole numbers, every distance exact: the draw's multiply-add alone decides.
    "draw": [[1527, 0, 0, 0], [0, 0, 0, 0], [228, 0, 0, 0]],
    # The first cell's distance is one rounding apart in the two ways: the distance decides.
    "distance": [[5.671601295471191, -15.682453155517578, -12.39190673828125, -73.2440185546875], [0, 0, 0, 0],
                 [11.367711067199707, 0, 0, 0]],
}


@pytest.mark.parametrize("case", FUSED_PICKS)
def test_kmeans_parallel_draws_with_fused_multiply_adds(zentar, case):
    X = np.array(FUSED_PICKS[case], np.float32)
    rows = barbar_init_rows(X, 2, 1000.0, 9, 3)
    assert barbar_init_rows(X, 2, 1000.0, 9, 3, fused=False) != rows
    for threads, is_mac in ((1, False), (1, True)):
        r = run(zentar, X, 2, max_iterations=1, factor=1000.0, init_rounds=3, seed=9, chunk_size=1, threads=threads,
                is_mac=is_mac)
        np.testing.assert_array_equal(r.centroids, X[rows])


@pytest.mark.parametrize("k,factor,rounds", [(5, 2.0, 5), (9, 0.7, 2), (1, 3.0, 3)])
def test_starting_centroids_follow_the_draws(zentar, level, k, factor, rounds):
    # Small whole numbers with many repeated rows: ties, cells on candidates and exhausted rounds occur.
    X = np.random.default_rng(4).integers(0, 6, size=(150, 3)).astype(np.float32)
    for seed in (0, 1, 2, 3):
        for barbar, rows in ((True, barbar_init_rows(X, k, factor, seed, rounds)),
                             (False, random_init_rows(150, k, seed))):
            # After one iteration the caller's `centroids` still holds the starting centroids.
            r = run(zentar, X, k, barbar=barbar, max_iterations=1, factor=factor, init_rounds=rounds, seed=seed,
                    chunk_size=40, threads=3)
            np.testing.assert_array_equal(r.centroids, X[rows])


# ---- hand-worked cases ------------------------------------------------------------------------------------------

# Seven cells at the origin and three far ones: when every starting centroid is the origin, every cell ties
# and joins cluster 0, and the three farthest cells refill clusters 1, 2 and 3, the farthest the lowest.
ORIGIN_AND_THREE = np.array([[0, 0]] * 4 + [[5, 0]] + [[0, 0]] * 2 + [[9, 9]] + [[0, 0]] + [[0, 7]], np.float32)


@pytest.mark.parametrize("chunk_size", [2, 300_000], ids=["one-tile", "a-tile-per-cluster"])
@pytest.mark.parametrize("threads,is_mac", [(1, False), (1, True), (3, False)])
def test_empty_clusters_take_the_farthest_cells(zentar, threads, is_mac, chunk_size):
    X = ORIGIN_AND_THREE
    # A seed whose four random starting centroids are all the origin (after one iteration the caller's
    # `centroids` still holds the starting centroids).
    seed = next(s for s in range(200)
                if not run(zentar, X, 4, barbar=False, max_iterations=1, seed=s, chunk_size=2).centroids.any())
    # Chunks of more than 262,144 cells measure one centroid per tile: the ties must still go to cluster 0.
    r = run(zentar, X, 4, barbar=False, max_iterations=1, seed=seed, chunk_size=chunk_size, threads=threads,
            is_mac=is_mac)
    assert r.iterations == 1
    np.testing.assert_array_equal(r.centroids_new, [[0, 0], [9, 9], [0, 7], [5, 0]])
    np.testing.assert_array_equal(r.labels, [0, 0, 0, 0, 3, 0, 0, 1, 0, 2])
    np.testing.assert_array_equal(r.counts, [7, 1, 1, 1])
    np.testing.assert_array_equal(r.min_distances + r.cell_norms, 0)


@pytest.mark.parametrize("init", INIT)
def test_single_cluster_is_the_mean(zentar, blobs, init):
    X, _ = blobs
    r = run(zentar, X, 1, barbar=INIT[init], threads=2)
    # Measured against the start, then twice against the mean: the third objective no longer falls.
    assert r.iterations == 3
    np.testing.assert_array_equal(r.labels, 0)
    np.testing.assert_array_equal(r.counts, [X.shape[0]])
    np.testing.assert_allclose(r.final[0], X.astype(np.float64).mean(0), atol=1e-4)


@pytest.mark.parametrize("init", INIT)
def test_one_cluster_per_cell(zentar, init):
    X = np.random.default_rng(5).normal(size=(40, 3)).astype(np.float32)
    r = run(zentar, X, 40, barbar=INIT[init], chunk_size=16, threads=2)
    np.testing.assert_array_equal(np.sort(r.labels), np.arange(40))
    np.testing.assert_array_equal(r.counts, 1)
    np.testing.assert_array_equal(r.final[r.labels], X)


@pytest.mark.parametrize("threads", [1, 4])
def test_duplicated_rows(zentar, threads):
    # Six far-off positions, 30 copies each, all sampled in the first round (a large factor): a copy's
    # distance to a candidate at its own position then rounds around 0 and must neither go negative nor
    # let a cell be taken twice (which would give more candidates than cells).
    rng = np.random.default_rng(0)
    for seed in range(4):
        X = np.repeat((rng.normal(size=(6, 8)) * 1000 + 5000).astype(np.float32), 30, axis=0)
        n = X.shape[0]
        spare = np.full(n + 1024, 7.0, np.float32)  # entries past the cells must stay untouched
        for k in (3, 6):
            r = run(zentar, X, k, factor=1000.0, seed=seed, threads=threads, min_distances=spare[:n])
            assert_same_bits(spare[n:], np.full(1024, 7.0, np.float32))
            np.testing.assert_array_equal(r.counts, np.bincount(r.labels, minlength=k))
            if k == 6:
                np.testing.assert_allclose(r.final[r.labels], X, rtol=1e-6)
        with pytest.raises(ValueError, match=r"^num_clusters \(7\) is greater than the number of cells with "
                                             r"distinct principal component loadings.*; decrease num_clusters$"):
            run(zentar, X, 7, factor=1000.0, seed=seed, threads=threads, min_distances=spare[:n])
        assert_same_bits(spare[n:], np.full(1024, 7.0, np.float32))


def test_iteration_cap_and_parity(zentar, blobs):
    X, _ = blobs
    one = run(zentar, X, 6, max_iterations=1)
    assert one.iterations == 1
    # One iteration: centroids_new holds the means of the assignment to the starting centroids.
    X64 = X.astype(np.float64)
    start = one.centroids.astype(np.float64)
    first_labels = ((X64[:, None, :] - start[None]) ** 2).sum(2).argmin(1)
    means = np.array([X64[first_labels == c].mean(0) for c in range(6)])
    np.testing.assert_allclose(one.centroids_new, means, atol=1e-3)
    for cap in (2, 3):
        assert run(zentar, X, 6, max_iterations=cap, tolerance=-1.0).iterations == cap


def test_labels_start_at_cluster_zero(zentar):
    # Squared norms overflow, so every partial distance is NaN and no centroid is ever nearer than another:
    # every cell must land in cluster 0, whatever cluster_labels held before.
    X = np.array([[1e20], [1e20], [1e20], [2e20]], np.float32)
    garbage = np.full(4, 0xFFFFFFFF, np.uint32)
    r = run(zentar, X, 2, barbar=False, seed=3, labels=garbage, chunk_size=2)
    np.testing.assert_array_equal(r.labels, 0)
    np.testing.assert_array_equal(r.counts, [4, 0])


def test_single_cell(zentar):
    X = np.array([[1.5, -2.0]], np.float32)
    r = run(zentar, X, 1, barbar=False)
    np.testing.assert_array_equal(r.final, X)
    with pytest.raises(ValueError, match="^all cells have the same principal component loadings$"):
        run(zentar, X, 1, barbar=True)


@pytest.mark.parametrize("threads,is_mac,first_row", [(1, False, 30.0), (2, False, 1.0), (1, True, 1.0)])
def test_identical_cells_cannot_fill_more_clusters(zentar, threads, is_mac, first_row):
    X = np.ones((30, 4), np.float32)
    labels, counts = np.full(30, 5, np.uint32), np.zeros(3, np.uint32)
    centroids, centroids_new = np.zeros((3, 4), np.float32), np.full((3, 4), np.nan, np.float32)
    with pytest.raises(ValueError, match=r"^num_clusters \(3\) is greater than the number of cells with distinct "
                                         r"principal component loadings \(1\); decrease num_clusters$"):
        zentar.zentar(X, labels, centroids, centroids_new, counts, np.zeros(30, np.float32), None, False, 5, 0,
                      1e-4, 2.0, 8, 7, is_mac, threads)
    # Nothing moved: the failing iteration's assignment, and its sums in centroids_new (the serial form
    # stops before scaling them, the parallel form after).
    np.testing.assert_array_equal(labels, 0)
    np.testing.assert_array_equal(counts, [30, 0, 0])
    np.testing.assert_array_equal(centroids, 1.0)
    np.testing.assert_array_equal(centroids_new, [[first_row] * 4, [0] * 4, [0] * 4])


# ---- refusals ---------------------------------------------------------------------------------------------------

def arguments(n=20, k=3, d=2):
    rng = np.random.default_rng(0)
    return dict(X=rng.normal(size=(n, d)).astype(np.float32), cluster_labels=np.zeros(n, np.uint32),
                centroids=np.zeros((k, d), np.float32), centroids_new=np.zeros((k, d), np.float32),
                num_cells_per_cluster=np.zeros(k, np.uint32), min_distances=np.zeros(n, np.float32),
                cell_norms=None, zentar_barbar=True, num_init_iterations=5, num_zentar_iterations=0,
                tolerance=1e-4, oversampling_factor=2.0, chunk_size=8, seed=1, is_mac=False, num_threads=2)


@pytest.mark.parametrize("changes,error,message", [
    ({"chunk_size": 0}, ValueError, "chunk_size must be at least 1"),
    ({"centroids": np.zeros((21, 2), np.float32), "centroids_new": np.zeros((21, 2), np.float32),
      "num_cells_per_cluster": np.zeros(21, np.uint32), "zentar_barbar": False},
     ValueError, r"num_clusters (21) is greater than the number of cells (20); decrease num_clusters"),
    ({"oversampling_factor": 0.0}, ValueError, "oversampling_factor must be a positive number"),
    ({"oversampling_factor": -1.0}, ValueError, "oversampling_factor must be a positive number"),
    ({"oversampling_factor": float("nan")}, ValueError, "oversampling_factor must be a positive number"),
    ({"X": np.zeros((0, 2), np.float32), "cluster_labels": np.zeros(0, np.uint32),
      "min_distances": np.zeros(0, np.float32)}, ValueError, "zentar needs at least one cell"),
    ({"X": np.array([[np.nan, 0]] * 20, np.float32)}, ValueError, "X contains NaN or infinite values"),
    ({"X": np.zeros((20, 3), np.float32)}, ValueError, "X and centroids must have the same number of columns"),
    ({"centroids_new": np.zeros((3, 3), np.float32)}, ValueError, "centroids_new must have the shape of centroids"),
    ({"cluster_labels": np.zeros(19, np.uint32)}, ValueError, "cluster_labels and min_distances must have one"),
    ({"num_cells_per_cluster": np.zeros(2, np.uint32)}, ValueError, "num_cells_per_cluster must have one entry"),
    ({"cell_norms": np.zeros(5, np.float32)}, ValueError, "cell_norms must have one entry per row of X, or none"),
    ({"centroids": None}, TypeError, "Argument 'centroids' must not be None"),
    ({"X": np.zeros((20, 2), np.float64)}, ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'"),
    ({"chunk_size": -1}, OverflowError, "can't convert negative value to unsigned int"),
])
def test_refusals_write_nothing(zentar, changes, error, message):
    args = arguments()
    args.update(changes)
    with pytest.raises(error, match="^" + re.escape(message)):
        zentar.zentar(**args)
    for name in ("cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster", "min_distances"):
        if isinstance(args[name], np.ndarray):
            assert not args[name].any(), name


def test_overflowing_potential_is_refused(zentar):
    # Finite cells whose squared distances overflow: no ratio would ever sample a cell.
    args = arguments()
    args["X"] = np.full((20, 2), 3e19, np.float32) * np.arange(20, dtype=np.float32)[:, None]
    with pytest.raises(ValueError, match=r"^the k-means\|\| potential of X overflows float32 \(its values are too "
                                         r"large\); scale X down$"):
        zentar.zentar(**args)
    assert not args["centroids"].any()


def test_read_only_x_and_factor_unused_by_random_init(zentar):
    args = arguments()
    args["X"].setflags(write=False)
    args.update(zentar_barbar=False, oversampling_factor=0.0)
    assert zentar.zentar(**args) >= 2


# ---- loops that must end ----------------------------------------------------------------------------------------

CHILD = """
import signal, sys
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
signal.signal(signal.SIGINT, signal.default_int_handler)
z = mod(LEVEL, "zentar")
rng = np.random.default_rng(2)

def call(X, k, cap, tolerance, threads, is_mac, barbar=True, factor=2.0, rounds=3):
    n, d = X.shape
    return z.zentar(X, np.zeros(n, np.uint32), np.zeros((k, d), np.float32), np.zeros((k, d), np.float32),
                    np.zeros(k, np.uint32), np.zeros(n, np.float32), None, barbar, rounds, cap, tolerance, factor,
                    256, 5, is_mac, threads)
"""


def run_child(level, body, timeout=100):
    proc = run_python(CHILD.replace("LEVEL", str(level)) + textwrap.dedent(body), timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.split()


def test_without_cap_stops_when_the_objective_stalls(level):
    # Tolerance 0 (or below) never sees a small decrease: the loop ends once the objective stops falling.
    out = run_child(level, """
        X = rng.normal(size=(400, 3)).astype(np.float32)
        print(*[call(X, 5, 0, tolerance, threads, False) for tolerance in (0.0, -1.0) for threads in (1, 3)])
    """)
    assert len(set(out)) == 1 and int(out[0]) >= 2


STUCK_ROUNDS = {
    # Cell 0 draws the same number in every round. Once it is the only cell left away from every candidate,
    # its sampling chance is about K x factor; below its draw no later round could ever take it, and the
    # rounds need it (K = 3 of three cells, or no round bound at all).
    "only-cell-0-left": ("[[0.0], [1.0], [3.0]]", [(1, 0.5, 0), (1, 0.5, 1), (3, 0.2, 5)]),
    # Cell 0 far off, the others so near each other that their share of the potential times K x factor is
    # below the smallest non-zero uniform draw: only an exact zero draw could take them.
    "others-too-near": ("[[1000.0], [0.0], [1e-3]]", [(1, 0.5, 0), (3, 0.2, 5)]),
    # A factor so small that no cell's chance reaches the smallest non-zero draw.
    "tiny-factor": ("np.random.default_rng(6).normal(size=(50, 2))", [(5, 1e-30, 3), (1, 1e-30, 0)]),
}


@pytest.mark.parametrize("case", STUCK_ROUNDS)
def test_kmeans_parallel_ends_when_no_draw_can_take_a_cell(level, case):
    cells, settings = STUCK_ROUNDS[case]
    out = run_child(level, f"""
        X = np.array({cells}, np.float32)
        n = X.shape[0]
        for k, factor, rounds in {settings!r}:
            for seed in range(10):
                for threads, is_mac in ((1, False), (1, True), (3, False)):
                    start = np.zeros((k, X.shape[1]), np.float32)
                    z.zentar(X, np.zeros(n, np.uint32), start, np.zeros_like(start), np.zeros(k, np.uint32),
                             np.zeros(n, np.float32), None, True, rounds, 1, 0.0, factor, 1, seed, is_mac, threads)
                    rows = {{tuple(r) for r in X.tolist()}}
                    print(len({{tuple(r) for r in start.tolist()}} & rows) == k)
    """, timeout=60)
    assert out == ["True"] * (30 * len(settings))


def test_rounds_that_reach_their_bound_leave_cell_zero_to_its_draw(zentar, level):
    # The same cells with a bound of two rounds: they end by the bound, so cell 0 is a candidate only when
    # drawn.
    X = np.array([[0.0], [1.0], [3.0]], np.float32)
    for factor, seed in [(0.5, s) for s in range(10)] + [(0.3, 37), (0.5, 37)]:
        r = run(zentar, X, 1, max_iterations=1, factor=factor, init_rounds=2, seed=seed, chunk_size=1)
        np.testing.assert_array_equal(r.centroids, X[barbar_init_rows(X, 1, factor, seed, 2)])


@pytest.mark.parametrize("barbar", [False, True], ids=["lloyd", "k-means||"])
@pytest.mark.parametrize("threads,is_mac", [(1, False), (4, False), (1, True)])
def test_interrupt_ends_the_call(level, barbar, threads, is_mac):
    # Lloyd: tolerance -1 and no reachable cap, so only the interrupt ends the iterations. k-means||: no
    # round bound and about one cell sampled per round, so the rounds take a round per cell (seconds).
    factor, rounds = (0.05, 0) if barbar else (2.0, 3)
    out = run_child(level, f"""
        X = rng.normal(size=(20000, 8)).astype(np.float32)
        # A timer signal: the serial form holds the interpreter lock, so no Python thread could send one.
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        try:
            call(X, 20, 2**32 - 1, -1.0, {threads}, {is_mac}, {barbar}, {factor}, {rounds})
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert out == ["interrupted"]


MEMORY_SCRIPT = """
import resource
X = rng.normal(size=(20000, 50)).astype(np.float32)
call(X, 20, 2, 0.0, 4, False)  # the thread team exists now
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + 150 * 2**20, resource.RLIM_INFINITY))
n, d = X.shape
for barbar, factor, chunk_size, threads, is_mac in CASES:
    k = 100
    try:
        z.zentar(X, np.zeros(n, np.uint32), np.zeros((k, d), np.float32), np.zeros((k, d), np.float32),
                 np.zeros(k, np.uint32), np.zeros(n, np.float32), None, barbar, 3, 2, 0.0, factor, chunk_size, 5,
                 is_mac, threads)
        print("no-error")
    except MemoryError:
        print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(call(X, 20, 2, 0.0, 4, False))  # nothing left behind
"""


@skip_if_sanitized(ADDRESS_CAP)
def test_scratch_that_cannot_be_allocated_raises_memory_error(level):
    cases = [
        (False, 2.0, 1, 1, False),  # chunk sums of 400 MB: serial form
        (False, 2.0, 1, 4, False),  # the same, parallel form
        (True, 1000.0, 20000, 1, False),  # one chunk against 100,000 new candidates: serial k-means||
        (True, 1000.0, 20000, 1, True),  # the same inside a section of the parallel form
    ]
    out = run_child(level, f"CASES = {cases!r}\n" + MEMORY_SCRIPT)
    assert out == ["MemoryError"] * len(cases) + ["2"]
