"""embed: PaCMAP and LocalMAP (pair selection, symmetric pair lists, the three optimiser paths) and UMAP
(fuzzy edge weights, layout optimisation), checked against NumPy references of the stated formulas, a
Python PCG32 for the random draws, and embedding quality on planted clusters (scikit-learn)."""
import ctypes
import signal
from fractions import Fraction

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.manifold import trustworthiness
from sklearn.metrics import adjusted_rand_score
from sklearn.neighbors import NearestNeighbors

from conftest import LEVELS, assert_same_bits, mod, run_python, thread_counts, ADDRESS_CAP, skip_if_sanitized

N_NB, N_MN, N_FP = 10, 5, 20
FULL_PHASES = (100, 100, 250)


@pytest.fixture
def embed(level):
    return mod(level, "embed")


# ---- data ------------------------------------------------------------------------------------------------

class Cells:
    """Planted Gaussian clusters: principal components, labels and a k-nearest-neighbour table (squared
    distances, own cell excluded)."""

    def __init__(self, n, clusters=5, dims=20, k=15, seed=0):
        rng = np.random.default_rng(seed)
        centers = rng.normal(0, 6, (clusters, dims))
        self.labels = rng.integers(0, clusters, n)
        X = centers[self.labels] + rng.normal(0, 1, (n, dims))
        X -= X.mean(0)
        _, _, vt = np.linalg.svd(X, full_matrices=False)
        self.PCs = (X @ vt.T).astype(np.float32)
        dist, ind = NearestNeighbors(n_neighbors=k + 1).fit(self.PCs).kneighbors(self.PCs)
        self.neighbors = np.ascontiguousarray(ind[:, 1:], dtype=np.uint32)
        self.distances = np.ascontiguousarray(dist[:, 1:] ** 2, dtype=np.float32)
        self.n = n


@pytest.fixture(scope="module")
def clusters():
    return Cells(2000)


@pytest.fixture(scope="module")
def small():
    return Cells(300, clusters=3, dims=8, k=12, seed=1)


@pytest.fixture(scope="module")
def tiny():
    return Cells(60, clusters=2, dims=5, k=12, seed=2)


def outputs(n, n_nb=N_NB, n_mn=N_MN, n_fp=N_FP):
    """Every array pacmap writes, filled with a sentinel so that unwritten parts show."""
    f = lambda *shape: np.full(shape, 7.0, np.float32)  # noqa: E731
    u = lambda *shape: np.full(shape, 0xFFFFFFFF, np.uint32)  # noqa: E731
    return dict(embedding=f(n, 2), momentum=f(n, 2), velocity=f(n, 2), gradients=f(n, 2), average_distances=f(n),
                neighbor_pairs=u(n, n_nb), mid_near_pairs=u(n, n_mn), further_pairs=u(n, n_fp),
                neighbor_pair_indices=u(2 * n * n_nb), neighbor_pair_indptr=u(n + 1),
                mid_near_pair_indices=u(2 * n * n_mn), mid_near_pair_indptr=u(n + 1),
                further_pair_indices=u(2 * n * n_fp), further_pair_indptr=u(n + 1))


LISTS = ["neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices", "mid_near_pair_indptr",
         "further_pair_indices", "further_pair_indptr"]


def layout(embed, cells, num_threads, match_parallel=False, phases=FULL_PHASES, max_distance=None, seed=42,
           num_mid_near_pairs=N_MN, key="neighbors", out=None, neighbors=None, distances=None, PCs=None):
    """Runs pacmap (or localmap when max_distance is given) and returns its output arrays."""
    PCs = cells.PCs if PCs is None else PCs
    out = outputs(PCs.shape[0]) if out is None else out
    args = dict(PCs=PCs, **out, neighbors=cells.neighbors if neighbors is None else neighbors,
                distances=cells.distances if distances is None else distances, num_neighbors=N_NB,
                num_extra_neighbors=5, num_mid_near_pairs=num_mid_near_pairs, num_further_pairs=N_FP,
                num_phase_1_iterations=phases[0], num_phase_2_iterations=phases[1],
                num_phase_3_iterations=phases[2], learning_rate=1.0, seed=seed, match_parallel=match_parallel,
                neighbors_key=key, num_threads=num_threads)
    if max_distance is None:
        assert embed.pacmap(**args) is None
    else:
        assert embed.localmap(**args, max_distance=max_distance) is None
    return out


def quality(cells, embedding):
    tw = trustworthiness(cells.PCs, embedding, n_neighbors=10)
    found = KMeans(len(np.unique(cells.labels)), n_init=4, random_state=0).fit_predict(embedding)
    return tw, adjusted_rand_score(cells.labels, found)


# ---- a Python PCG32, for the exact draws ----------------------------------------------------------------

MASK64 = (1 << 64) - 1


class Pcg32:
    def __init__(self, seed):
        self.state = (seed * 6364136223846793005 + 0x1A08EE1184BA6D32) & MASK64

    def rand(self):
        s = self.state
        self.state = (s * 6364136223846793005 + 1442695040888963407) & MASK64
        x = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
        r = s >> 59
        return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF

    def randint(self, n):
        m = self.rand() * n
        if m & 0xFFFFFFFF < n:
            threshold = ((1 << 32) - n) % n
            while m & 0xFFFFFFFF < threshold:
                m = self.rand() * n
        return m >> 32


def mid_near_reference(X, M, seed):
    """The second closest of six distinct draws per pair, each draw redrawn while it is the cell itself,
    an earlier draw of the pair or an earlier pair of the row."""
    n = X.shape[0]
    out = np.zeros((n, M), np.uint32)
    for i in range(n):
        rng = Pcg32((seed + i) & MASK64)
        for j in range(M):
            sampled = []
            for _ in range(6):
                c = rng.randint(n)
                while c == i or c in sampled or c in out[i, :j]:
                    c = rng.randint(n)
                sampled.append(c)
            d = [float(((X[i] - X[c]) ** 2).sum()) for c in sampled]
            best, second = np.inf, np.inf
            best_cell = second_cell = None
            for c, dist in zip(sampled, d):
                if dist < best:
                    best, second, best_cell, second_cell = dist, best, c, best_cell
                elif dist < second:
                    second, second_cell = dist, c
            out[i, j] = second_cell
    return out


def further_reference(neighbor_pairs, n_fp, seed):
    n = neighbor_pairs.shape[0]
    out = np.zeros((n, n_fp), np.uint32)
    for i in range(n):
        rng = Pcg32((seed + i) & MASK64)
        for j in range(n_fp):
            c = rng.randint(n)
            while c == i or c in neighbor_pairs[i] or c in out[i, :j]:
                c = rng.randint(n)
            out[i, j] = c
    return out


def pair_list_reference(pairs):
    """Segment of cell i: the other cell of every pair naming i, in the scan order of the matrix."""
    n = pairs.shape[0]
    segments = [[] for _ in range(n)]
    for k in range(n):
        for p in pairs[k]:
            segments[k].append(p)
            segments[p].append(k)
    indptr = np.concatenate([[0], np.cumsum([len(s) for s in segments])]).astype(np.uint32)
    return np.array([c for s in segments for c in s], np.uint32), indptr


# ---- PaCMAP: paths ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("max_distance", [None, 10.0], ids=["pacmap", "localmap"])
def test_pair_list_paths_agree_for_every_thread_count(embed, small, max_distance):
    # Phase 3 long enough for several LocalMAP re-sampling passes.
    phases = (20, 20, 35)
    one = layout(embed, small, 1, match_parallel=True, phases=phases, max_distance=max_distance)
    for threads in [0, 2, 3, 16, small.n + 5]:
        other = layout(embed, small, threads, phases=phases, max_distance=max_distance)
        for name, array in one.items():
            assert_same_bits(array, other[name])


@pytest.mark.parametrize("max_distance", [None, 10.0], ids=["pacmap", "localmap"])
def test_pair_matrix_path_equals_list_paths_up_to_rounding(embed, small, max_distance):
    # One iteration: the same gradient up to the order of its sums.
    matrix = layout(embed, small, 1, phases=(1, 0, 0), max_distance=max_distance)
    lists = layout(embed, small, 4, phases=(1, 0, 0), max_distance=max_distance)
    np.testing.assert_allclose(matrix["gradients"], lists["gradients"], rtol=1e-5, atol=1e-6)
    for name in LISTS:  # the pair-matrix path leaves the lists alone
        assert np.all(matrix[name] == 0xFFFFFFFF)
    # A few dozen iterations of Adam, whose first steps have unit size whatever the gradient's size.
    matrix = layout(embed, small, 1, phases=(10, 10, 10), max_distance=max_distance)
    lists = layout(embed, small, 4, phases=(10, 10, 10), max_distance=max_distance)
    scale = np.abs(lists["embedding"]).max()
    np.testing.assert_allclose(matrix["embedding"], lists["embedding"], atol=1e-3 * scale)


@pytest.mark.parametrize("max_distance", [None, 10.0], ids=["pacmap", "localmap"])
@pytest.mark.parametrize("threads", [1, 4])
def test_planted_clusters_are_recovered(embed, clusters, threads, max_distance):
    out = layout(embed, clusters, threads, max_distance=max_distance)
    tw, ari = quality(clusters, out["embedding"])
    assert tw >= 0.9
    assert ari >= 0.9


def test_pair_lists_are_the_symmetric_lists_of_the_pair_matrices(embed, small):
    out = layout(embed, small, 3, phases=(0, 0, 0))
    for kind in ("neighbor", "mid_near", "further"):
        indices, indptr = pair_list_reference(out[f"{kind}_pairs"])
        np.testing.assert_array_equal(out[f"{kind}_pair_indptr"], indptr)
        np.testing.assert_array_equal(out[f"{kind}_pair_indices"], indices)


def test_list_paths_accept_no_lists_only_on_the_pair_matrix_path(embed, small):
    out = outputs(small.n)
    for name in LISTS:
        out[name] = None
    layout(embed, small, 1, phases=(2, 2, 2), out=out)
    with pytest.raises(TypeError, match="^Argument 'neighbor_pair_indices' must not be None$"):
        layout(embed, small, 1, match_parallel=True, phases=(2, 2, 2), out=out)


# ---- PaCMAP: the optimiser's arithmetic ----------------------------------------------------------------

def test_no_iterations_leave_the_initial_layout(embed, small):
    out = layout(embed, small, 1, phases=(0, 0, 0))
    expected = (small.PCs[:, :2].astype(np.float64) * 0.01).astype(np.float32)
    assert_same_bits(out["embedding"], expected)
    assert np.all(out["momentum"] == 0) and np.all(out["velocity"] == 0)
    assert np.all(out["gradients"] == 7.0)  # untouched


def reference_gradient(y, pairs, weights, max_distance=None):
    """The three-term gradient in float64 from the pair matrices, each pair applied to both of its cells;
    with max_distance, LocalMAP's neighbour term scaled by max_distance / (2 sqrt(d))."""
    y = y.astype(np.float64)
    grad = np.zeros_like(y)
    scale = (lambda d: 1.0) if max_distance is None else (lambda d: max_distance / (2 * np.sqrt(d)))
    kinds = [(pairs[0], lambda d: scale(d) * weights[0] * 20 / (d + 10) ** 2, 1),
             (pairs[1], lambda d: weights[1] * 20000 / (d + 10000) ** 2, 1),
             (pairs[2], lambda d: 2 / (d + 1) ** 2, -1)]
    for matrix, coefficient, sign in kinds:
        i = np.repeat(np.arange(y.shape[0]), matrix.shape[1])
        p = matrix.ravel().astype(np.int64)
        delta = y[i] - y[p]
        term = sign * coefficient(1 + (delta ** 2).sum(1))[:, None] * delta
        np.add.at(grad, i, term)
        np.add.at(grad, p, -term)
    return grad


def adam_reference(y, g, itr, learning_rate=1.0):
    """One Adam step from zero moments (where fused and separate rounding agree)."""
    s = itr + 1.0
    b1 = 2.0 ** (s * np.log2(np.float64(np.float32(0.9))))
    b2 = 2.0 ** (s * np.log2(np.float64(np.float32(0.999))))
    lr_t = np.float32(np.sqrt(1 - b2) * learning_rate / (1 - b1))
    m = (g.astype(np.float64) * (1.0 - np.float64(np.float32(0.9)))).astype(np.float32)
    v = ((g * g).astype(np.float64) * (1.0 - np.float64(np.float32(0.999)))).astype(np.float32)
    step = (lr_t * m).astype(np.float64) / (np.sqrt(v).astype(np.float64) + 1e-7)
    return (y.astype(np.float64) - step).astype(np.float32), m, v


# (phases of the run, phases of a run that ends at the layout the last iteration starts from, weights of the
# last iteration)
WEIGHT_CASES = [
    ((1, 0, 0), None, (2, 1000)),
    ((0, 1, 0), None, (3, 3)),
    ((0, 0, 1), None, (1, 0)),
    ((3, 1, 0), (3, 0, 0), (3, 3)),
    ((3, 0, 1), (3, 0, 0), (1, 0)),
    ((0, 2, 1), (0, 2, 0), (1, 0)),
]


@pytest.mark.parametrize("phases, before, weights", WEIGHT_CASES)
def test_gradient_follows_the_phase_weights(embed, small, phases, before, weights):
    out = layout(embed, small, 2, phases=phases)
    if before is None:
        y = layout(embed, small, 2, phases=(0, 0, 0))["embedding"]
    else:
        y = layout(embed, small, 2, phases=before)["embedding"]
    pairs = (out["neighbor_pairs"], out["mid_near_pairs"], out["further_pairs"])
    expected = reference_gradient(y, pairs, weights)
    np.testing.assert_allclose(out["gradients"], expected, rtol=2e-5, atol=1e-5 * np.abs(expected).max())


@pytest.mark.parametrize("max_distance", [3.0, -3.0, 0.0])
def test_localmap_scales_the_phase_3_neighbor_term(embed, small, max_distance):
    # Phase 3 from the first iteration; its pass re-samples the further pairs only after the gradient.
    start = layout(embed, small, 2, phases=(0, 0, 0))
    out = layout(embed, small, 2, phases=(0, 0, 1), max_distance=max_distance)
    pairs = (out["neighbor_pairs"], out["mid_near_pairs"], start["further_pairs"])
    expected = reference_gradient(start["embedding"], pairs, (1, 0), max_distance)
    np.testing.assert_allclose(out["gradients"], expected, rtol=2e-5, atol=1e-5 * np.abs(expected).max())


def exact_gradient(y, pairs, weights, list_path, fused):
    """The gradient in the stated float32 and double steps: gathered over each cell's list segments in
    list order (each a +- kappa * delta fused where the level has FMA), or applied from the pair matrices
    to both cells with rounded terms."""
    def coefficient(kind, d):
        d = float(d)
        if kind == 0:
            return f32(float(weights[0]) * 20.0 / ((d + 10.0) * (d + 10.0)))
        if kind == 1:
            return f32(float(weights[1]) * 20000.0 / ((d + 10000.0) * (d + 10000.0)))
        return f32(2.0 / ((d + 1.0) * (d + 1.0)))

    def offset(i, p):
        delta = y[i] - y[p]
        return delta, f32((float(delta[0] * delta[0]) + 1.0) + float(delta[1] * delta[1]))

    grad = np.zeros_like(y)
    if list_path:
        for kind, matrix in enumerate(pairs):
            indices, indptr = pair_list_reference(matrix)
            for i in range(y.shape[0]):
                for p in indices[indptr[i]:indptr[i + 1]]:
                    delta, d = offset(i, p)
                    k = coefficient(kind, d) * f32(-1 if kind == 2 else 1)
                    for c in range(2):
                        grad[i, c] = (round32(Fraction(float(k)) * Fraction(float(delta[c])) +
                                              Fraction(float(grad[i, c])))
                                      if fused else grad[i, c] + k * delta[c])
        return grad
    for i in range(y.shape[0]):
        a = np.zeros(2, np.float32)
        for kind, matrix in enumerate(pairs):
            sign = f32(-1 if kind == 2 else 1)
            for p in matrix[i]:
                delta, d = offset(i, p)
                g = coefficient(kind, d) * delta
                grad[p] -= sign * g
                a += sign * g
        grad[i] += a
    return grad


@pytest.mark.parametrize("phases, weights", [((1, 0, 0), (2, 1000)), ((0, 1, 0), (3, 3)), ((0, 0, 1), (1, 0))])
@pytest.mark.parametrize("threads", [1, 3])
def test_gradient_follows_the_stated_arithmetic(embed, tiny, level, phases, weights, threads):
    start = layout(embed, tiny, threads, phases=(0, 0, 0))
    out = layout(embed, tiny, threads, phases=phases)
    pairs = (out["neighbor_pairs"], out["mid_near_pairs"], out["further_pairs"])
    expected = exact_gradient(start["embedding"], pairs, weights, list_path=threads > 1, fused=level >= 3)
    assert_same_bits(out["gradients"], expected)


def test_first_adam_step_is_exact(embed, small):
    start = layout(embed, small, 2, phases=(0, 0, 0))["embedding"]
    out = layout(embed, small, 2, phases=(1, 0, 0))
    y, m, v = adam_reference(start, out["gradients"], 0)
    assert_same_bits(out["momentum"], m)
    assert_same_bits(out["velocity"], v)
    assert_same_bits(out["embedding"], y)


def round32(exact):
    """The float32 nearest to a Fraction, ties to even."""
    guess = np.float32(float(exact))
    candidates = [guess, np.nextafter(guess, f32(np.inf)), np.nextafter(guess, f32(-np.inf))]
    return min(candidates, key=lambda c: (abs(Fraction(float(c)) - exact), int(c.view(np.uint32)) & 1))


def adam_step_reference(y, g, m, v, itr, fused, learning_rate=1.0):
    """One Adam step from any moments, with the multiply-adds fused (one rounding) or not."""
    s = itr + 1.0
    b1, b2 = np.float64(f32(0.9)), np.float64(f32(0.999))
    lr_t = f32(np.sqrt(1 - 2.0 ** (s * np.log2(b2))) * learning_rate / (1 - 2.0 ** (s * np.log2(b1))))
    out = [np.empty_like(y) for _ in range(3)]
    for e, (gi, mi, vi, yi) in enumerate(zip(g.ravel(), m.ravel(), v.ravel(), y.ravel())):
        gm = gi - mi
        if fused:
            gv = round32(Fraction(float(gi)) ** 2 - Fraction(float(vi)))
            m_new = f32(fma64(gm, 1.0 - b1, mi))
            v_new = f32(fma64(gv, 1.0 - b2, vi))
        else:
            gv = gi * gi - vi
            m_new = f32(float(gm) * (1.0 - b1) + float(mi))
            v_new = f32(float(gv) * (1.0 - b2) + float(vi))
        step = float(lr_t * m_new) / (float(np.sqrt(v_new)) + 1e-7)
        for array, value in zip(out, (f32(float(yi) - step), m_new, v_new)):
            array.flat[e] = value
    return out


@pytest.mark.parametrize("threads", [1, 2])
def test_second_adam_step_is_exact(embed, small, level, threads):
    # Iteration 0 is the same with one or two phase-1 iterations (its mid-near weight is 1000 either way).
    first = layout(embed, small, threads, phases=(1, 0, 0))
    out = layout(embed, small, threads, phases=(2, 0, 0))
    y, m, v = adam_step_reference(first["embedding"], out["gradients"], first["momentum"], first["velocity"], 1,
                                  fused=level >= 3)
    assert_same_bits(out["momentum"], m)
    assert_same_bits(out["velocity"], v)
    assert_same_bits(out["embedding"], y)


def test_phase_1_mid_near_weight_falls_linearly(embed, tiny, level):
    # Three phase-1 iterations of the pair-matrix path against the stated steps, iteration by iteration:
    # w_mn = 1000 (1 - tau) + 3 tau with tau = itr x (1 / p1) in float32.
    out = layout(embed, tiny, 1, phases=(3, 0, 0))
    pairs = (out["neighbor_pairs"], out["mid_near_pairs"], out["further_pairs"])
    y = layout(embed, tiny, 1, phases=(0, 0, 0))["embedding"]
    m, v = np.zeros_like(y), np.zeros_like(y)
    for itr in range(3):
        tau = float(f32(itr) * (f32(1) / f32(3)))
        g = exact_gradient(y, pairs, (2, f32(1000 * (1 - tau) + 3 * tau)), list_path=False, fused=level >= 3)
        y, m, v = adam_step_reference(y, g, m, v, itr, fused=level >= 3)
    for name, expected in [("gradients", g), ("momentum", m), ("velocity", v), ("embedding", y)]:
        assert_same_bits(out[name], expected)


class Stop(Exception):
    pass


@pytest.fixture
def alarm():
    """Arms SIGALRM to raise Stop after the given number of seconds."""
    def handler(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    yield lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("max_distance", [None, 10.0], ids=["pacmap", "localmap"])
@pytest.mark.parametrize("threads, match", [(1, False), (1, True), (4, False)])
def test_interrupt_stops_the_iterations(embed, small, alarm, threads, match, max_distance):
    # Phase 3 throughout: LocalMAP's re-sampling iterations must not skip the polls.
    alarm(0.2)
    with pytest.raises(Stop):
        layout(embed, small, threads, match_parallel=match, phases=(0, 0, 10**8), max_distance=max_distance)


# ---- pair selection ----------------------------------------------------------------------------------------

def test_neighbor_pairs_rank_the_table_by_scaled_distance(embed, small):
    out = layout(embed, small, 3, phases=(0, 0, 0))
    root = np.sqrt(small.distances[:, 3:6])
    sigma = (((root[:, 0] + root[:, 1]) + root[:, 2]).astype(np.float64) * (1 / 3)).astype(np.float32)
    assert_same_bits(out["average_distances"], np.maximum(sigma, np.float32(1e-10)))
    keys = small.distances / sigma[small.neighbors]
    order = np.argsort(keys, axis=1, kind="stable")[:, :N_NB]
    np.testing.assert_array_equal(out["neighbor_pairs"], np.take_along_axis(small.neighbors, order, 1))


def test_distance_scale_has_a_floor(embed, small):
    distances = small.distances.copy()
    distances[5, :6] = 0
    out = layout(embed, small, 1, phases=(0, 0, 0), distances=distances)
    assert out["average_distances"][5] == np.float32(1e-10)


def test_equal_keys_keep_the_earlier_column(embed):
    # Cell 0 has seven neighbours at scaled distance 1 (all sigma equal): the first N_NB = 3 columns win.
    n, k = 40, 8
    rng = np.random.default_rng(3)
    PCs = rng.normal(size=(n, 2)).astype(np.float32)
    neighbors = np.array([[(i + j) % n for j in range(1, k + 1)] for i in range(n)], np.uint32)
    distances = np.ones((n, k), np.float32)
    out = outputs(n, n_nb=3, n_mn=2, n_fp=3)
    cells = type("C", (), {"neighbors": neighbors, "distances": distances, "PCs": PCs})
    layout(embed, cells, 1, phases=(0, 0, 0), out=out)
    assert set(out["neighbor_pairs"][0]) == {1, 2, 3}


@pytest.mark.parametrize("threads", thread_counts(60))
def test_mid_near_pairs_follow_the_stated_draws(embed, threads):
    # Whole-number coordinates: every distance is exact, ties included.
    X = np.random.default_rng(4).integers(0, 6, (60, 3)).astype(np.float32)
    pairs = np.zeros((60, 4), np.uint32)
    assert embed.sample_mid_near_pairs(X, pairs, 2**64 - 30, threads) is None
    np.testing.assert_array_equal(pairs, mid_near_reference(X, 4, 2**64 - 30))


def test_mid_near_pairs_are_distinct_second_closest_cells(embed, clusters):
    pairs = np.zeros((clusters.n, 6), np.uint32)
    embed.sample_mid_near_pairs(clusters.PCs, pairs, 7, 0)
    rows = np.sort(pairs, axis=1)
    assert np.all(rows[:, 1:] != rows[:, :-1])
    assert not np.any(pairs == np.arange(clusters.n)[:, None])
    # The second closest of six uniform draws lies, on average, at the 2/7 quantile of a cell's distances.
    d = ((clusters.PCs[:300, None, :] - clusters.PCs[pairs[:300]]) ** 2).sum(-1)
    all_d = ((clusters.PCs[:300, None, :] - clusters.PCs[None, :, :]) ** 2).sum(-1)
    rank = (all_d[:, None, :] < d[:, :, None]).sum(-1) / clusters.n
    assert abs(rank.mean() - 2 / 7) < 0.02


@pytest.mark.parametrize("num_mid_near_pairs", [N_MN, 2**32 // 300 + 3])
def test_further_pairs_follow_the_stated_draws(embed, small, num_mid_near_pairs):
    # The product num_mid_near_pairs x N is taken modulo 2^32 before it offsets the seed.
    out = layout(embed, small, 2, phases=(0, 0, 0), num_mid_near_pairs=num_mid_near_pairs, seed=2**64 - 100)
    seed = (2**64 - 100 + (num_mid_near_pairs * small.n) % 2**32) % 2**64
    np.testing.assert_array_equal(out["further_pairs"], further_reference(out["neighbor_pairs"], N_FP, seed))
    np.testing.assert_array_equal(out["mid_near_pairs"], mid_near_reference(small.PCs, N_MN, 2**64 - 100))


def test_pair_selection_refuses_too_few_cells(embed):
    X = np.zeros((9, 2), np.float32)
    with pytest.raises(ValueError, match="9 cells are too few to sample 4 mid-near pairs"):
        embed.sample_mid_near_pairs(X, np.zeros((9, 4), np.uint32), 0, 1)
    embed.sample_mid_near_pairs(X, np.zeros((9, 3), np.uint32), 0, 1)  # 9 = 3 + 6 suffices
    cells = Cells(40, k=8)
    with pytest.raises(ValueError, match="40 cells are too few to sample 20 further pairs per cell beside 20"):
        layout(embed, cells, 1, phases=(0, 0, 0), out=outputs(40, n_nb=20), neighbors=np.tile(cells.neighbors, 3),
               distances=np.tile(cells.distances, 3))


# ---- neighbour-table errors -------------------------------------------------------------------------------

TOO_LARGE = (r"^some nearest-neighbor indices in obsm\[{key}\] are >= the total number of cells, 1,200\. This may "
             r"happen if you subset this DuzazeVozu dataset between neighbors\(\) and {step}\(\); if so, make sure "
             r"to run neighbors\(\) after, not before, subsetting\.$")
SELF = (r"^some nearest-neighbor indices in obsm\[{key}\] indicate that a cell is its own neighbor, i\.e\. "
        r"obsm\[{key}\]\[i, j\] == i for some i and j\. This may happen if you created obsm\[{key}\] manually "
        r"rather than following the recommended approach of running neighbors\(\)\.$")


@pytest.fixture(scope="module")
def wide():
    return Cells(1200, k=12, seed=5)


# (entries to set in the table, expected message)
TABLE_CASES = [
    pytest.param([(1199, 11, 1200)], TOO_LARGE, id="too-large"),
    pytest.param([(17, 2, 17)], SELF, id="self"),
    # Both: the too-large message whatever the order of the rows and the thread count.
    pytest.param([(0, 0, 0), (1199, 11, 5000)], TOO_LARGE, id="self-first"),
    pytest.param([(1199, 0, 1199), (3, 5, 1200)], TOO_LARGE, id="too-large-first"),
]


@pytest.mark.parametrize("step", ["pacmap", "localmap"])
@pytest.mark.parametrize("key, shown", [("neighbors", "'neighbors'"), (None, "None")])
@pytest.mark.parametrize("entries, message", TABLE_CASES)
@pytest.mark.parametrize("threads", [1, 5])
def test_bad_neighbor_tables_are_refused(embed, wide, entries, message, key, shown, step, threads):
    neighbors = wide.neighbors.copy()
    for i, j, value in entries:
        neighbors[i, j] = value
    out = outputs(wide.n)
    with pytest.raises(ValueError, match=message.format(key=shown, step=step)):
        layout(embed, wide, threads, phases=(1, 1, 1), neighbors=neighbors, key=key, out=out,
               max_distance=10.0 if step == "localmap" else None)
    assert np.all(out["mid_near_pairs"] == 0xFFFFFFFF) and np.all(out["embedding"] == 7.0)


@pytest.mark.parametrize("threads", [1, 4])
def test_rows_without_enough_finite_distances_are_refused(embed, small, threads):
    distances = small.distances.copy()
    distances[[40, 41], 6:] = np.inf
    distances[40, 0] = np.nan  # 5 usable keys in row 40, 6 in row 41
    out = outputs(small.n)
    with pytest.raises(ValueError, match=r"^cell 40 has fewer than 10 nearest neighbors with a finite distance"):
        layout(embed, small, threads, distances=distances, out=out)
    assert np.all(out["embedding"] == 7.0)
    # More pair columns than the table has.
    with pytest.raises(ValueError, match=r"^cell 0 has fewer than 13 nearest neighbors"):
        layout(embed, small, threads, out=outputs(small.n, n_nb=13))


def shrink(name, rows=1199):
    return lambda out: out.__setitem__(name, out[name][:rows].copy())


# (change to the outputs of 1,200 cells, threads, expected message); counts grouped by thousands
SHAPE_CASES = [
    pytest.param(shrink("embedding"), 1, r"^embedding must have 1,200 rows and 2 columns$", id="embedding"),
    pytest.param(shrink("average_distances"), 1, r"^average_distances must have 1,200 elements$", id="scales"),
    pytest.param(shrink("further_pairs"), 1, r"^further_pairs must have 1,200 rows$", id="further-rows"),
    pytest.param(shrink("neighbor_pair_indices", 100), 2, r"^neighbor_pair_indices must have 24,000 elements$",
                 id="list-indices"),
    pytest.param(shrink("further_pair_indptr", 100), 2, r"^further_pair_indptr must have 1,201 elements$",
                 id="list-indptr"),
    pytest.param(lambda out: out.__setitem__("further_pairs", np.zeros((1200, 1190), np.uint32)), 1,
                 r"^1,200 cells are too few to sample 1,190 further pairs per cell beside 10 neighbor pairs: at "
                 r"least 1,201 are needed$", id="too-few-cells"),
    pytest.param(lambda out: out.__setitem__("neighbor_pairs", np.zeros((1200, 1000), np.uint32)), 1,
                 r"^cell 0 has fewer than 1,000 nearest neighbors with a finite distance", id="short-rows"),
]


@pytest.mark.parametrize("change, threads, message", SHAPE_CASES)
def test_arrays_of_the_wrong_size_are_refused_before_any_work(embed, wide, change, threads, message):
    out = outputs(wide.n)
    change(out)
    with pytest.raises(ValueError, match=message):
        layout(embed, wide, threads, phases=(1, 1, 1), out=out)
    assert np.all(out["mid_near_pairs"] == 0xFFFFFFFF) and np.all(out["embedding"] == 7.0)


def test_too_few_cells_for_the_mid_near_draws_are_refused(embed):
    X = np.zeros((1005, 1), np.float32)
    with pytest.raises(ValueError, match=r"^1,005 cells are too few to sample 1,000 mid-near pairs per cell: at "
                                         r"least 1,006 are needed$"):
        embed.sample_mid_near_pairs(X, np.zeros((1005, 1000), np.uint32), 0, 1)


def test_neighbors_key_must_be_exactly_str_or_none(embed, small):
    class Name(str):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'neighbors_key' has incorrect type \(expected str, got Name\)$"):
        layout(embed, small, 1, key=Name("neighbors"))


def test_inputs_may_be_read_only_and_outputs_must_be_writable(embed, small):
    frozen = lambda a: np.frombuffer(a.tobytes(), a.dtype).reshape(a.shape)  # noqa: E731
    cells = type("C", (), {"neighbors": frozen(small.neighbors), "distances": frozen(small.distances),
                           "PCs": frozen(small.PCs)})
    expected = layout(embed, small, 2, phases=(3, 3, 3))["embedding"]
    assert_same_bits(layout(embed, cells, 2, phases=(3, 3, 3))["embedding"], expected)
    out = outputs(small.n)
    out["further_pair_indptr"] = frozen(out["further_pair_indptr"])  # even where the path leaves it alone
    with pytest.raises(ValueError, match="^buffer source array is read-only$"):
        layout(embed, small, 1, phases=(3, 3, 3), out=out)


def test_pacmap_calls_the_modules_sample_mid_near_pairs(embed, small, monkeypatch):
    calls = []
    original = embed.sample_mid_near_pairs

    def recording(X, pairs, seed, num_threads):
        calls.append((type(X), X.readonly, type(pairs), pairs.readonly, seed, num_threads))
        return original(X, pairs, seed, num_threads)

    monkeypatch.setattr(embed, "sample_mid_near_pairs", recording)
    out = layout(embed, small, 3, phases=(0, 0, 0), seed=11)
    assert calls == [(memoryview, True, memoryview, False, 11, 3)]
    np.testing.assert_array_equal(out["mid_near_pairs"], mid_near_reference(small.PCs, N_MN, 11))


def test_sample_mid_near_pairs_is_looked_up_in_the_module_then_the_builtins(embed, small, monkeypatch):
    import builtins

    original = embed.sample_mid_near_pairs
    seen = []
    monkeypatch.delattr(embed, "sample_mid_near_pairs")
    with pytest.raises(NameError, match="^name 'sample_mid_near_pairs' is not defined$"):
        layout(embed, small, 1, phases=(0, 0, 0))
    monkeypatch.setattr(builtins, "sample_mid_near_pairs", lambda *args: seen.append(args[2]) or original(*args),
                        raising=False)
    layout(embed, small, 1, phases=(0, 0, 0), seed=5)
    assert seen == [5]


def test_no_cells(embed):
    cells = type("C", (), {"neighbors": np.zeros((0, 8), np.uint32), "distances": np.zeros((0, 8), np.float32),
                           "PCs": np.zeros((0, 4), np.float32)})
    for threads, match in [(1, False), (1, True), (4, False)]:
        out = outputs(0)
        layout(embed, cells, threads, match_parallel=match, phases=(3, 3, 3), out=out)
        expected = 0xFFFFFFFF if (threads, match) == (1, False) else 0
        assert out["neighbor_pair_indptr"][0] == expected


MEMORY_SCRIPT = """
import ctypes, resource, sys
ctypes.CDLL(None).mallopt(-3, 1 << 20)  # M_MMAP_THRESHOLD fixed: large blocks always come from mmap
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
embed = mod({level}, "embed")

def arguments(n, threads, match):
    j = np.arange(6, dtype=np.uint32)
    neighbors = ((np.arange(n, dtype=np.uint32)[:, None] + j + 1) % n).astype(np.uint32)
    distances = np.tile((j + 1).astype(np.float32), (n, 1))
    f = lambda *shape: np.full(shape, 7, np.float32)
    u = lambda *shape: np.zeros(shape, np.uint32)
    return [f(n, 2), f(n, 2), f(n, 2), f(n, 2), f(n, 2), f(n), u(n, 1), u(n, 0), u(n, 0), u(2 * n), u(n + 1),
            u(0), u(n + 1), u(0), u(n + 1), neighbors, distances, 1, 5, 0, 0, 0, 0, 1, 1.0, 0, match, None, threads]

embed.pacmap(*arguments(100, 4, False))  # the thread team exists now
n = 1_000_000  # 12 MB of list cursors
calls = [arguments(n, threads, match) for threads, match in ((1, True), (4, False))]
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + 6 * 2**20, resource.RLIM_INFINITY))
for args in calls:
    try:
        embed.pacmap(*args)
        print("no-error")
    except MemoryError:
        print("MemoryError", (args[1] == 7).all())
"""


@skip_if_sanitized(ADDRESS_CAP)
def test_pair_lists_that_cannot_be_allocated_raise_memory_error(level):
    # One malloc arena: the reserve of worker threads' arenas would otherwise serve the calling thread.
    proc = run_python(MEMORY_SCRIPT.format(level=level), env={"MALLOC_ARENA_MAX": "1"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError", "True"] * 2  # the layout untouched


# ---- LocalMAP -------------------------------------------------------------------------------------------

def test_localmap_without_phase_3_is_pacmap(embed, small):
    for threads in (1, 3):
        ours = layout(embed, small, threads, phases=(15, 15, 0), max_distance=3.0)
        theirs = layout(embed, small, threads, phases=(15, 15, 0))
        for name, array in ours.items():
            assert_same_bits(array, theirs[name])


def resample_reference(embedding, neighbor_pairs, further_pairs, seed, max_distance):
    """Each slot takes the first of at most 100 draws that is not the cell, a neighbour pair or an earlier
    slot and lies within max_distance in the layout; otherwise it keeps its partner."""
    out = further_pairs.copy()
    R = np.float32(max_distance) * np.float32(max_distance)
    for i in range(out.shape[0]):
        rng = Pcg32((seed + i) & MASK64)
        for j in range(out.shape[1]):
            for _ in range(100):
                u = rng.randint(out.shape[0])
                if u == i or u in neighbor_pairs[i] or u in out[i, :j]:
                    continue
                d = embedding[i] - embedding[u]
                if d[0] * d[0] + d[1] * d[1] > R:
                    continue
                out[i, j] = u
                break
    return out


@pytest.mark.parametrize("max_distance", [10.0, 0.5, 0.0])
@pytest.mark.parametrize("threads, match", [(1, False), (4, False)])
def test_localmap_resamples_further_pairs_near_each_cell(embed, tiny, max_distance, threads, match):
    # 21 iterations: the one pass follows the last update (iteration 20), so it sees the returned layout.
    before = layout(embed, tiny, threads, match_parallel=match, phases=(10, 10, 0), seed=9)
    out = layout(embed, tiny, threads, match_parallel=match, phases=(10, 10, 1), max_distance=max_distance, seed=9)
    expected = resample_reference(out["embedding"], out["neighbor_pairs"], before["further_pairs"], 9 + 20,
                                  max_distance)
    np.testing.assert_array_equal(out["further_pairs"], expected)
    if max_distance == 0.0:
        assert np.array_equal(out["further_pairs"], before["further_pairs"])
    if (threads, match) != (1, False):  # the further-pair list follows the new pairs
        indices, indptr = pair_list_reference(out["further_pairs"])
        np.testing.assert_array_equal(out["further_pair_indices"], indices)
        np.testing.assert_array_equal(out["further_pair_indptr"], indptr)


# (phases, the one iteration whose pass the returned further pairs show, or None when no pass runs)
RESAMPLING_SCHEDULES = [
    pytest.param((10, 11, 9), None, id="phase-3-without-multiple-of-10"),
    pytest.param((10, 11, 10), 30, id="first-pass-at-iteration-30"),
]


@pytest.mark.parametrize("phases, last_pass", RESAMPLING_SCHEDULES)
@pytest.mark.parametrize("threads", [1, 4])
def test_localmap_resampling_iterations_count_from_the_first_phase(embed, tiny, phases, last_pass, threads):
    # The passes follow the multiples of 10 of the whole run's iteration count, not of phase 3's own.
    selected = layout(embed, tiny, threads, phases=(0, 0, 0), seed=9)["further_pairs"]
    out = layout(embed, tiny, threads, phases=phases, max_distance=10.0, seed=9)
    if last_pass is None:
        expected = selected
    else:
        expected = resample_reference(out["embedding"], out["neighbor_pairs"], selected, 9 + last_pass, 10.0)
    np.testing.assert_array_equal(out["further_pairs"], expected)


# ---- UMAP: edge weights -----------------------------------------------------------------------------------

def fuzzy_reference(distances):
    """exp(-(d - rho) / sigma) per row, sigma bisected (doubling while no upper bound is known) until the
    row sums to log2 K within 1e-5, floored at 0.001 x the mean distance; float64 arithmetic."""
    d = distances.astype(np.float64)
    n, k = d.shape
    rho = d[:, :1]
    target = np.log2(k)

    def weights(sigma):
        beyond = d - rho
        return np.where(beyond > 0, np.exp(-np.maximum(beyond, 0) / sigma[:, None]), 1.0)

    lo, hi, mid = np.zeros(n), np.full(n, np.inf), np.ones(n)
    done = np.zeros(n, bool)
    for _ in range(64):
        psum = weights(mid).sum(1)
        done |= np.abs(psum - target) < 1e-5
        above = ~done & (psum > target)
        below = ~done & ~(psum > target)
        hi = np.where(above, mid, hi)
        lo = np.where(below, mid, lo)
        mid = np.where(above | (below & np.isfinite(hi)), (lo + hi) / 2, np.where(below, 2 * mid, mid))
    sigma = np.maximum(mid, 0.001 * d.mean(1))
    return weights(sigma), sigma


@pytest.fixture(scope="module")
def knn_distances(clusters):
    return np.sqrt(clusters.distances[:500])


def test_fuzzy_weights_match_the_membership_formula(embed, knn_distances):
    data = np.full(knn_distances.size, 7, np.float32)
    embed.umap_fuzzy_weights(knn_distances, data, 1)
    expected, _ = fuzzy_reference(knn_distances)
    np.testing.assert_allclose(data.reshape(knn_distances.shape), expected, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(data.reshape(knn_distances.shape).sum(1), np.log2(knn_distances.shape[1]), atol=1e-4)


@pytest.mark.parametrize("threads", [t for t in thread_counts(500) if t != 1])
def test_fuzzy_weights_do_not_depend_on_the_thread_count(embed, knn_distances, threads):
    one = np.zeros(knn_distances.size, np.float32)
    embed.umap_fuzzy_weights(knn_distances, one, 1)
    other = np.zeros(knn_distances.size, np.float32)
    embed.umap_fuzzy_weights(knn_distances, other, threads)
    assert_same_bits(one, other)


# (distances of one row, expected weights)
FUZZY_CASES = [
    pytest.param([[0.7]], [1.0], id="one-neighbour"),
    pytest.param([[2.0, 2.0, 2.0, 2.0]], [1.0] * 4, id="all-at-rho"),
    pytest.param([[1.0, 1.0, 5.0, 9.0]], None, id="ties-at-rho"),
    pytest.param([[0.0, 1000.0, 2000.0, 3000.0]], None, id="large-sigma"),
]


@pytest.mark.parametrize("row, expected", FUZZY_CASES)
def test_fuzzy_weight_edge_rows(embed, row, expected):
    distances = np.array(row, np.float32)
    data = np.zeros(distances.size + 1, np.float32)  # the element past the row stays 0
    embed.umap_fuzzy_weights(distances, data, 1)
    reference, _ = fuzzy_reference(distances)
    np.testing.assert_allclose(data[:-1], expected if expected is not None else reference[0], rtol=1e-4)
    assert data[-1] == 0


def test_fuzzy_weights_of_no_cells(embed):
    embed.umap_fuzzy_weights(np.zeros((0, 5), np.float32), np.zeros(0, np.float32), 4)


NO_CELLS_SCRIPT = """
import os, sys
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
embed = mod({level}, "embed")
threads = lambda: len(os.listdir("/proc/self/task"))
before = threads()
embed.umap_fuzzy_weights(np.zeros((0, 5), np.float32), np.zeros(0, np.float32), 4)
print(threads() - before)
"""


def test_fuzzy_weights_of_no_cells_start_no_threads(level):
    proc = run_python(NO_CELLS_SCRIPT.format(level=level))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0"]


# ---- UMAP: layout ---------------------------------------------------------------------------------------

def umap_graph(embed, cells, k=10):
    """The fuzzy union of the k-nearest-neighbour memberships, as COO edge lists."""
    import scipy.sparse as sp

    distances = np.ascontiguousarray(np.sqrt(cells.distances[:, :k]))
    data = np.zeros(distances.size, np.float32)
    embed.umap_fuzzy_weights(distances, data, 4)
    n = cells.n
    A = sp.csr_matrix((data, cells.neighbors[:, :k].ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    W = (A + A.T - A.multiply(A.T)).tocoo()
    return W.row.astype(np.int32), W.col.astype(np.int32), W.data.astype(np.float32)


@pytest.fixture(scope="module")
def graph(clusters):
    return umap_graph(mod(max(LEVELS), "embed"), clusters)


def umap(embed, start, head, tail, weights, epochs=100, threads=1, seed=3, a=1.577, b=0.895, gamma=1.0, alpha=1.0,
         negative=5):
    y = np.array(start, np.float32)
    assert embed.umap_optimize(y, head, tail, weights, epochs, a, b, gamma, alpha, negative, seed, threads) is None
    return y


@pytest.mark.parametrize("threads", [1, 4])
def test_umap_recovers_planted_clusters(embed, clusters, graph, threads):
    y = umap(embed, clusters.PCs[:, :2], *graph, threads=threads)
    tw, ari = quality(clusters, y)
    assert tw >= 0.9
    assert ari >= 0.9


def test_umap_serial_runs_reproduce_with_either_index_type(embed, small):
    head, tail, weights = umap_graph(embed, small)
    start = small.PCs[:, :2]
    first = umap(embed, start, head, tail, weights, epochs=30)
    assert_same_bits(first, umap(embed, start, head, tail, weights, epochs=30))
    assert_same_bits(first, umap(embed, start, head.astype(np.int64), tail.astype(np.int64), weights, epochs=30))
    high = np.int64(5) << 32  # of an int64 index only the low 32 bits count
    assert_same_bits(first, umap(embed, start, head + high, tail - high, weights, epochs=30))
    assert not np.array_equal(first, umap(embed, start, head, tail, weights, epochs=30, seed=4))


def test_umap_set_up_spans_each_column_over_0_to_10(embed, small):
    start = small.PCs[:, :2]
    none = np.zeros(0, np.int32)
    y = umap(embed, start, none, none, np.zeros(0, np.float32), epochs=0)
    np.testing.assert_array_equal(y.min(0), [0, 0])
    np.testing.assert_allclose(y.max(0), [10, 10], rtol=1e-6)
    # Up to the jitter of 1e-4 and the rescaling, the layout keeps its shape.
    expected = (start - start.min(0)) / (start.max(0) - start.min(0)) * 10
    np.testing.assert_allclose(y, expected, atol=1e-3)
    # Edges that are never sampled (weight 0) and epochs without edges move nothing after the set-up.
    head, tail, _ = umap_graph(embed, small)
    for threads in (1, 4):
        assert_same_bits(y, umap(embed, start, none, none, np.zeros(0, np.float32), epochs=5, threads=threads))
        assert_same_bits(y, umap(embed, start, head, tail, np.zeros(head.size, np.float32), epochs=5,
                                 threads=threads))


def test_umap_moves_are_clamped_to_4(embed):
    # Two vertices end the set-up at opposite corners of [0, 10]^2; a large alpha makes both moves hit the
    # bound, so each vertex moves exactly 4 along each axis, towards the other.
    start = np.array([[0, 0], [1, 1]], np.float32)
    y = umap(embed, start, np.array([0]), np.array([1]), np.ones(1, np.float32), epochs=1, alpha=100.0, negative=0)
    np.testing.assert_array_equal(y, [[4, 4], [6, 6]])


@pytest.mark.parametrize("start, message", [
    (np.zeros((0, 2), np.float32), "needs at least one vertex"),
    (np.zeros((5, 2), np.float32), "no non-zero coordinate"),
    (np.full((5, 2), np.nan, np.float32), "no non-zero coordinate"),
])
def test_umap_refuses_layouts_without_scale(embed, start, message):
    y = start.copy()
    with pytest.raises(ValueError, match=message):
        embed.umap_optimize(y, np.array([0]), np.array([0]), np.ones(1, np.float32), 5, 1.0, 1.0, 1.0, 1.0, 5, 0, 1)
    assert_same_bits(y, start)


def test_umap_head_and_tail_share_one_index_type(embed):
    y = np.ones((3, 2), np.float32)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'int' but got 'long long'$"):
        embed.umap_optimize(y, np.array([0], np.int32), np.array([1], np.int64), np.ones(1, np.float32), 1, 1.0,
                            1.0, 1.0, 1.0, 1, 0, 1)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        embed.umap_optimize(y, np.array([0], np.uint32), np.array([1], np.uint32), np.ones(1, np.float32), 1, 1.0,
                            1.0, 1.0, 1.0, 1, 0, 1)


# An exact reference of the serial path: float32 steps as NumPy scalars, the system libm's powf, cosf
# and logf, and fused multiply-adds rounded once from their exact values.
_libm = ctypes.CDLL("libm.so.6")
for _name in ("powf", "cosf", "logf", "expf"):
    getattr(_libm, _name).restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float] * 2
_libm.cosf.argtypes = _libm.logf.argtypes = _libm.expf.argtypes = [ctypes.c_float]
f32 = np.float32


def fma64(x, y, z):
    return float(Fraction(float(x)) * Fraction(float(y)) + Fraction(float(z)))


def fma32(x, y, z):
    return f32(fma64(x, y, z))  # the exact value rounded to double, then float32: right for these cases


def uniform(rng):
    return f32(rng.rand()) * f32(2.0**-32)


def normal(rng):
    u1 = uniform(rng)
    while u1 == 0:
        u1 = uniform(rng)
    u2 = uniform(rng)
    radius = f32(np.sqrt(float(f32(_libm.logf(u1))) * -2.0))
    angle = f32(float(u2) * 6.283185307179586)
    return f32(_libm.cosf(angle)) * radius


def umap_reference(y, head, tail, weights, epochs, a, b, gamma, alpha0, negative, seed, fused, threads=1):
    """With threads >= 2 the edges run in that many contiguous blocks, block k drawing from stream k
    restarted after the set-up, one block after another (exact when no two blocks touch one vertex)."""
    n = y.shape[0]
    y = [[f32(v) for v in row] for row in y]
    streams = [Pcg32((seed + v) % 2**32) for v in range(n)]
    m = max(abs(v) for row in y for v in row)
    s = f32(10) / m
    for v in range(n):
        for c in range(2):
            y[v][c] = f32(fma64(normal(streams[v]), 0.0001, y[v][c] * s))
    for c in range(2):
        lo = hi = y[0][c]
        for v in range(n):
            if y[v][c] < lo:
                lo = y[v][c]
            elif y[v][c] > hi:
                hi = y[v][c]
        f = f32(10) / (hi - lo) if lo < hi else f32(0)
        for v in range(n):
            y[v][c] = (y[v][c] - lo) * f
    if threads >= 2:
        streams[:threads] = [Pcg32((seed + k) % 2**32) for k in range(threads)]
        chunk = -(-len(head) // threads)
        stream_of = lambda e, u: streams[e // chunk]  # noqa: E731
    else:
        stream_of = lambda e, u: streams[u]  # noqa: E731
    clip = lambda g: f32(min(max(g, f32(-4)), f32(4)))  # noqa: E731
    inv = f32(1) / f32(epochs)
    for epoch in range(epochs):
        share = f32(epoch) * inv
        alpha = fma32(-share, alpha0, alpha0) if fused else alpha0 - share * alpha0
        c1 = f32(((float(a) * -2.0) * float(b)) * float(alpha))
        c2 = f32(((float(gamma) + float(gamma)) * float(b)) * float(alpha))
        for e, (u, v, w) in enumerate(zip(head, tail, weights)):
            rng = stream_of(e, u)
            if w < uniform(rng):
                continue
            yu, yv = list(y[u]), list(y[v])
            dx, dy = yu[0] - yv[0], yu[1] - yv[1]
            d2 = dx * dx + dy * dy
            if d2 > 0:
                p = f32(float(d2) ** (float(b) - 1.0))
                den = fma32(a, p * d2, f32(1)) if fused else a * (p * d2) + f32(1)
                g = (p * c1) / den
                sx, sy = clip(g * dx), clip(g * dy)
                yu, yv = [yu[0] + sx, yu[1] + sy], [yv[0] - sx, yv[1] - sy]
            y[v] = yv
            for _ in range(negative):
                k = rng.randint(n)
                if k == u:
                    continue
                dx, dy = yu[0] - y[k][0], yu[1] - y[k][1]
                d2 = dx * dx + dy * dy
                if d2 > 0:
                    q = f32(_libm.powf(d2, b))
                    h = float(d2) + 0.001
                    g = c2 / f32(fma64(float(q) * float(a), h, h))
                    yu = [yu[0] + clip(g * dx), yu[1] + clip(g * dy)]
            y[u] = yu
    return np.array(y, np.float32)


def test_umap_serial_path_follows_the_stated_arithmetic(embed, level):
    rng = np.random.default_rng(8)
    n = 9
    start = rng.normal(size=(n, 2)).astype(np.float32)
    head = np.array([0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 3], np.int32)
    tail = np.array([1, 2, 2, 3, 4, 5, 6, 7, 8, 0, 1, 3], np.int32)
    weights = rng.uniform(0.2, 1.2, head.size).astype(np.float32)
    args = (4, f32(1.577), f32(0.895), f32(1.5), f32(0.8), 3, 2**32 - 5)
    ours = umap(embed, start, head, tail, weights, epochs=args[0], a=args[1], b=args[2], gamma=args[3],
                alpha=args[4], negative=args[5], seed=args[6])
    assert_same_bits(ours, umap_reference(start, head, tail, weights, *args, fused=level >= 3))


def fuzzy_exact(row):
    """One row of weights with the float32 steps as NumPy scalars and the system's expf."""
    row = [f32(x) for x in row]
    k = len(row)
    rho = row[0]
    total = f32(0)
    for x in row:
        total = total + x
    mean = total / f32(k)
    target = f32(np.log2(f32(k)))
    member = lambda x, inv: f32(_libm.expf(-(x - rho) * inv)) if x - rho > 0 else f32(1)  # noqa: E731
    lo, hi, mid = f32(0), f32(np.finfo(np.float32).max), f32(1)
    for _ in range(64):
        inv = f32(1) / mid
        psum = f32(0)
        for x in row:
            psum = psum + member(x, inv)
        if float(abs(psum - target)) < 1e-5:
            break
        if psum > target:
            hi = mid
            mid = (lo + hi) * f32(0.5)
        else:
            lo = mid
            mid = mid + mid if hi == np.finfo(np.float32).max else (lo + hi) * f32(0.5)
    sigma = mid
    if float(sigma) < 0.001 * float(mean):
        sigma = f32(0.001 * float(mean))
    inv = f32(1) / sigma
    return np.array([member(x, inv) for x in row], np.float32)


def test_fuzzy_weights_follow_the_stated_arithmetic(embed, knn_distances):
    # Rows of real distances, plus rows whose scale is the floor or needs doubling.
    rows = np.concatenate([knn_distances[:15], [[0.0, 1000.0, 2000.0, 3000.0] + [4000.0] * 11,
                                                [5.0] * 14 + [5.5]]]).astype(np.float32)
    data = np.zeros(rows.size, np.float32)
    embed.umap_fuzzy_weights(rows, data, 3)
    assert_same_bits(data, np.concatenate([fuzzy_exact(r) for r in rows]))


@pytest.mark.parametrize("threads", [2, 4, 100])
def test_umap_parallel_path_draws_from_one_stream_per_thread(embed, level, threads):
    # Every edge joins its own two vertices and no negative samples are drawn: the blocks touch disjoint
    # rows, so the parallel result is exact. Weights below 1 make every draw count. 100 threads clamp to
    # the 16 vertices: 16 streams, the first 8 with one edge each.
    rng = np.random.default_rng(9)
    start = rng.normal(size=(16, 2)).astype(np.float32)
    head = np.arange(0, 16, 2, dtype=np.int64)
    tail = head + 1
    weights = rng.uniform(0.3, 0.9, head.size).astype(np.float32)
    args = (6, f32(1.2), f32(0.8), f32(1.0), f32(1.0), 0, 77)
    ours = umap(embed, start, head, tail, weights, epochs=args[0], a=args[1], b=args[2], gamma=args[3],
                alpha=args[4], negative=args[5], seed=args[6], threads=threads)
    expected = umap_reference(start, head, tail, weights, *args, fused=level >= 3, threads=min(threads, 16))
    assert_same_bits(ours, expected)
    assert not np.array_equal(ours, umap_reference(start, head, tail, weights, *args, fused=level >= 3))


@pytest.mark.parametrize("threads", [1, 4])
def test_umap_interrupt_stops_the_epochs(embed, small, alarm, threads):
    head, tail, weights = umap_graph(embed, small)
    y = small.PCs[:, :2].copy()
    alarm(0.2)
    with pytest.raises(Stop):
        embed.umap_optimize(y, head, tail, weights, 10**8, 1.577, 0.895, 1.0, 1.0, 5, 0, threads)
    assert np.isfinite(y).all()
