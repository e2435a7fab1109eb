"""harmonize: row normalisation, label transfer and Harmony, checked against NumPy references (norms,
vote counts, the ridge systems solved in float64, the initial soft assignment), harmonypy's batch
mixing and hand-worked cases."""
import re

import numpy as np
import pytest

from conftest import assert_same_bits, mod, run_python, ABORTING_NEW, ADDRESS_CAP, skip_if_sanitized


@pytest.fixture
def hz(level):
    return mod(level, "harmonize")


# ---- row normalisation ---------------------------------------------------------------------------------


def test_normalize_rows_matches_numpy_and_every_thread_count(hz):
    rng = np.random.default_rng(0)
    arr = rng.normal(size=(301, 37)).astype(np.float32)
    arr[5] = 0
    arr[6] = 0
    arr[6, 3] = -4.5
    arr.flags.writeable = False  # read-only input accepted
    with np.errstate(invalid="ignore"):
        expected = arr / np.linalg.norm(arr.astype(np.float64), axis=1, keepdims=True)
    outs = []
    for num_threads in (0, 1, 2, 3, 16, 400):
        out = np.full_like(arr, 7.0)
        hz.normalize_rows(arr, out, num_threads)
        outs.append(out)
    for out in outs[1:]:
        assert_same_bits(outs[0], out)
    out = outs[0]
    assert np.isnan(out[5]).all()  # 0 x an infinite estimate
    assert abs(out[6, 3] + 1) < 1e-6 and np.count_nonzero(out[6]) == 1
    keep = np.arange(len(arr)) != 5
    np.testing.assert_allclose(out[keep], expected[keep], rtol=2e-7, atol=1e-7)


def test_normalize_rows_in_place_and_empty(hz):
    rng = np.random.default_rng(1)
    arr = rng.normal(size=(40, 5)).astype(np.float32)
    separate = np.empty_like(arr)
    hz.normalize_rows(arr, separate, 3)
    hz.normalize_rows(arr, arr, 3)
    assert_same_bits(arr, separate)
    for shape in ((0, 4), (5, 0)):
        out = np.full(shape, 7.0, np.float32)
        hz.normalize_rows(np.ones(shape, np.float32), out, 4)
        assert (out == 7.0).all()


def test_normalize_rows_argument_errors(hz):
    arr = np.ones((3, 2), np.float32)
    read_only = arr.copy()
    read_only.flags.writeable = False
    cases = [
        ((arr.astype(np.float64), arr, 1), ValueError, "Buffer dtype mismatch"),
        ((arr, read_only, 1), ValueError, "read-only"),
        ((arr[:, :1], arr, 1), ValueError, "not C contiguous"),
        ((arr.ravel(), arr, 1), ValueError, "wrong number of dimensions"),
        ((arr, arr, -1), OverflowError, "can't convert negative value to unsigned int"),
        ((arr, None, 1), TypeError, "Argument 'out' must not be None"),
        ((arr, arr), TypeError, r"takes exactly 3 positional arguments \(2 given\)"),
    ]
    for args, error, text in cases:
        with pytest.raises(error, match=text):
            hz.normalize_rows(*args)


# ---- label transfer ------------------------------------------------------------------------------------


def votes_reference(neighbors, labels, num_cell_types):
    """Best and second label per row by a NumPy vote count: the lowest label with the largest count,
    then the lowest other label with the largest remaining count."""
    counts = np.stack([np.bincount(labels[row], minlength=num_cell_types) for row in neighbors])
    best = counts.argmax(axis=1)
    masked = counts.astype(np.int64)
    masked[np.arange(len(best)), best] = -1
    second = masked.argmax(axis=1)
    inv = np.float32(1.0 / neighbors.shape[1])
    rows = np.arange(len(best))
    return (best, counts[rows, best].astype(np.float32) * inv, second,
            counts[rows, second].astype(np.float32) * inv)


def transfer(hz, neighbors, labels, num_cell_types, num_threads, second=True):
    n = neighbors.shape[0]
    out = [np.full(n, 99, np.uint32), np.full(n, 9.0, np.float32)]
    if second:
        out += [np.full(n, 99, np.uint32), np.full(n, 9.0, np.float32)]
        hz.label_transfer(neighbors, labels, num_cell_types, *out, num_threads)
    else:
        hz.label_transfer(neighbors, labels, num_cell_types, *out, None, None, num_threads)
    return out


def test_label_transfer_matches_numpy_votes_for_every_thread_count(hz):
    rng = np.random.default_rng(2)
    labels = rng.integers(0, 6, 500).astype(np.uint32)
    neighbors = rng.integers(0, 500, (333, 15)).astype(np.uint32)
    neighbors.flags.writeable = False
    expected = votes_reference(neighbors, labels, 6)
    results = [transfer(hz, neighbors, labels, 6, t) for t in (0, 1, 2, 3, 16, 400)]
    for result in results:
        for got, want in zip(result, expected):
            assert_same_bits(got, want.astype(got.dtype))
    best_only = transfer(hz, neighbors, labels, 6, 4, second=False)
    assert_same_bits(best_only[0], results[0][0])
    assert_same_bits(best_only[1], results[0][1])


@pytest.mark.parametrize("row_labels, best, second", [
    ([0, 0, 1, 1, 2], 0, 1),           # counts 2, 2, 1
    ([0, 1, 1, 1, 2, 2, 2], 1, 2),     # counts 1, 3, 3
    ([0] * 3 + [1] * 3 + [2] * 5, 2, 0),
    ([2] * 6, 2, 0),                   # unanimous: the second is the lowest other label
])
def test_label_transfer_ties_keep_the_lower_label(hz, row_labels, best, second):
    labels = np.array(row_labels, np.uint32)
    neighbors = np.arange(len(labels), dtype=np.uint32)[None, :]
    got = transfer(hz, neighbors, labels, 3, 1)
    assert (got[0][0], got[2][0]) == (best, second)
    assert got[1][0] == np.float32(np.bincount(labels, minlength=3)[best]) * np.float32(1 / len(labels))


@pytest.mark.parametrize("num_neighbors, confidence", [(41, np.float32(1 - 2**-24)), (30, np.float32(1.0))])
def test_label_transfer_unanimous_confidence_rounds_through_float32(hz, num_neighbors, confidence):
    neighbors = np.zeros((2, num_neighbors), np.uint32)
    got = transfer(hz, neighbors, np.array([1], np.uint32), 2, 1)
    assert got[1][0] == confidence and got[3][0] == 0


def test_label_transfer_without_neighbors_or_cells(hz):
    got = transfer(hz, np.zeros((3, 0), np.uint32), np.array([1], np.uint32), 4, 2)
    assert list(got[0]) == [0] * 3 and list(got[2]) == [1] * 3
    assert np.isnan(got[1]).all() and np.isnan(got[3]).all()
    empty = [np.empty(0, np.uint32), np.empty(0, np.float32)]
    hz.label_transfer(np.zeros((0, 5), np.uint32), np.array([1], np.uint32), 4, *empty, *empty, 8)


def test_label_transfer_refuses_what_would_reach_outside_its_arrays(hz):
    neighbors = np.zeros((4, 3), np.uint32)
    labels = np.zeros(1, np.uint32)
    types, conf = np.full(4, 99, np.uint32), np.full(4, 9.0, np.float32)
    with pytest.raises(ValueError, match="num_cell_types"):
        hz.label_transfer(neighbors, labels, 1, types, conf, None, None, 1)
    with pytest.raises(ValueError, match="next_best_confidences"):
        hz.label_transfer(neighbors, labels, 2, types, conf, np.zeros(4, np.uint32), None, 2)
    assert (types == 99).all() and (conf == 9.0).all()
    # An empty next_best_cell_types means the second labels are not wanted.
    hz.label_transfer(neighbors, labels, 2, types, conf, np.zeros(0, np.uint32), None, 2)
    assert (types == 0).all()


# ---- Harmony: data and runner --------------------------------------------------------------------------


def simulated(seed=0, n=600, dims=8, num_types=4, num_batches=3, shift=2.0):
    """Cells of `num_types` well separated types in `num_batches` batches, each batch shifted along its
    own random direction: (PCs, batch labels, cell types)."""
    rng = np.random.default_rng(seed)
    types = rng.integers(0, num_types, n)
    batches = rng.integers(0, num_batches, n).astype(np.uint32)
    centres = rng.normal(size=(num_types, dims)) * 4
    shifts = rng.normal(size=(num_batches, dims)) * shift
    PCs = centres[types] + shifts[batches] + rng.normal(size=(n, dims))
    return PCs.astype(np.float32), batches, types


def normalized(x):
    return (x / np.linalg.norm(x.astype(np.float64), axis=1, keepdims=True)).astype(np.float32)


def initial_centroids(Z, K, seed=0):
    """K rows of the normalised embedding, as k-means would start from them."""
    return Z[np.random.default_rng(seed).choice(len(Z), K, replace=False)].copy()


HARMONY_DEFAULTS = dict(max_iterations=10, max_clustering_iterations=20, block_proportion=0.05, tolerance=1e-4,
                        early_stopping=True, clustering_tolerance=1e-5, theta=2.0, tau=0.0, alpha=0.2, sigma=0.1,
                        chunk_size=64, seed=42, verbose=False)


def run_harmony(hz, PCs, labels, num_batches, K=6, num_threads=1, Y=None, function="harmony", **overrides):
    """Runs one form on copies of the inputs; returns (Z, Y, R)."""
    Z = normalized(PCs)
    Y = initial_centroids(Z, K) if Y is None else Y.copy()
    R = np.full((len(PCs), len(Y)), 7.0, np.float32)
    params = dict(HARMONY_DEFAULTS, **overrides)
    if function == "harmony":
        params["num_threads"] = num_threads
    getattr(hz, function)(PCs, Z, Y, R, labels, num_batches, **params)
    return Z, Y, R


@pytest.fixture(scope="module")
def data():
    return simulated()


FORMS = ["harmony", "harmony_original"]


# ---- Harmony: thread-count independence, oracles -------------------------------------------------------


@pytest.mark.parametrize("chunk_size, block_proportion", [(64, 0.05), (50, 0.3), (1000, 1.0)])
def test_harmony_is_the_same_for_every_thread_count(hz, data, capsys, chunk_size, block_proportion):
    PCs, labels, _ = data
    runs = []
    for num_threads in (1, 2, 3, 16):
        result = run_harmony(hz, PCs, labels, 3, num_threads=num_threads, chunk_size=chunk_size,
                             block_proportion=block_proportion, verbose=True, max_iterations=2,
                             max_clustering_iterations=5, tolerance=-np.inf)
        runs.append((result, capsys.readouterr().out))
    (first, lines), rest = runs[0], runs[1:]
    assert lines.count("\n") >= 3
    for result, other_lines in rest:
        assert other_lines == lines
        for a, b in zip(first, result):
            assert_same_bits(a, b)


def test_harmony_with_one_chunk_agrees_with_the_reference_form(hz, data):
    PCs, labels, _ = data
    # One chunk holds every cell, so each block is one chunk and both forms make the same BLAS calls
    # and add in the same order; they differ only in how a block's changes reach O and E (the chunked
    # form rounds E's removal twice and adds O's changes after the block, the reference fuses and adds
    # in place): float32 roundings that three rounds carry to about 1e-6.
    settings = dict(chunk_size=len(PCs), max_iterations=3, tolerance=-np.inf)
    chunked = run_harmony(hz, PCs, labels, 3, num_threads=3, **settings)
    reference = run_harmony(hz, PCs, labels, 3, function="harmony_original", **settings)
    for a, b in zip(chunked, reference):
        np.testing.assert_allclose(a, b, rtol=0, atol=2e-5)


def ridge_correction(PCs, labels, R, B, alpha):
    """Z from PCs and R by solving, in float64, every cluster's ridge regression of PCs on batch
    indicators plus an intercept, weighted by R[:, k], with the ridge alpha E[b, k] on the batch terms."""
    N, K = R.shape
    X = np.zeros((N, B + 1))
    X[np.arange(N), labels] = 1
    X[:, B] = 1
    R64 = R.astype(np.float64)
    Pr = np.bincount(labels, minlength=B) / N
    E = Pr[:, None] * R64.sum(axis=0)[None, :]
    Z = PCs.astype(np.float64).copy()
    for k in range(K):
        ridge = np.diag(np.append(alpha * E[:, k], 0.0))
        A = X.T @ (R64[:, k:k + 1] * X) + ridge
        W = np.linalg.solve(A, X.T @ (R64[:, k:k + 1] * PCs))
        W[B] = 0  # the intercept is kept
        Z -= R64[:, k:k + 1] * (X @ W)
    return Z


@pytest.mark.parametrize("function", FORMS)
def test_harmony_correction_solves_each_clusters_ridge_system(hz, data, function):
    PCs, labels, _ = data
    # One round; an infinite tolerance makes it converge, so Z is the correction itself, not normalised.
    Z, _, R = run_harmony(hz, PCs, labels, 3, max_iterations=1, tolerance=np.inf, function=function)
    np.testing.assert_allclose(Z, ridge_correction(PCs, labels, R, 3, 0.2), rtol=0, atol=2e-3)
    assert not np.allclose(np.linalg.norm(Z, axis=1), 1)


@pytest.mark.parametrize("function", FORMS)
def test_harmony_without_rounds_keeps_z_and_gives_the_initial_assignment(hz, data, function):
    PCs, labels, _ = data
    Z0 = normalized(PCs)
    Y0 = initial_centroids(Z0, 6)
    Z, Y, R = run_harmony(hz, PCs, labels, 3, Y=Y0, max_iterations=0, function=function)
    assert_same_bits(Z, Z0)
    np.testing.assert_allclose(Y, normalized(Y0), rtol=1e-6, atol=1e-7)
    d = Z0.astype(np.float64) @ Y0.T.astype(np.float64)
    v = np.exp(2 / 0.1 * (d - 1))
    np.testing.assert_allclose(R, v / v.sum(axis=1, keepdims=True), rtol=1e-4, atol=1e-9)


@pytest.mark.parametrize("function", FORMS)
def test_harmony_leaves_z_normalised_only_when_rounds_run_out(hz, data, function):
    PCs, labels, _ = data
    Z, _, _ = run_harmony(hz, PCs, labels, 3, max_iterations=2, tolerance=-np.inf, function=function)
    np.testing.assert_allclose(np.linalg.norm(Z, axis=1), 1, rtol=1e-5)


# ---- Harmony: progress lines ---------------------------------------------------------------------------

NUM = r"(-?\d+\.\d\d|nan|-?inf)"
METRICS = (rf"objective = {NUM} \(k-means error = {NUM}, entropy term = {NUM}, diversity penalty = {NUM}\)")
INIT = rf"Initialization is complete: objective = {NUM}"


@pytest.mark.parametrize("function", FORMS)
@pytest.mark.parametrize("max_iterations, tolerance, expected", [
    (0, 1e-4, [INIT, "Failed to converge after 0 iterations"]),
    (1, np.inf, [INIT, "Completed 1 of 1 iteration: " + METRICS, "Reached convergence after 1 iteration"]),
    (1, -np.inf, [INIT, "Completed 1 of 1 iteration: " + METRICS, "Failed to converge after 1 iteration"]),
    (2, -np.inf, [INIT, "Completed 1 of 2 iterations: " + METRICS, "Completed 2 of 2 iterations: " + METRICS,
                  "Failed to converge after 2 iterations"]),
    (2147483647, np.inf, [INIT, "Completed 1 iteration: " + METRICS, "Reached convergence after 1 iteration"]),
    # Round 1 improves the objective by about 38%, round 2 by about 8%: convergence in round 2, and the
    # open-ended form's plural from its second line on.
    (2147483647, 0.2, [INIT, "Completed 1 iteration: " + METRICS, "Completed 2 iterations: " + METRICS,
                       "Reached convergence after 2 iterations"]),
    (1000, -np.inf, [INIT] + [f"Completed {i:,} of 1,000 iterations: " + METRICS for i in range(1, 1001)]
     + ["Failed to converge after 1,000 iterations"]),
])
def test_harmony_progress_lines(hz, capsys, function, max_iterations, tolerance, expected):
    PCs, labels, _ = simulated(n=40, dims=3)
    run_harmony(hz, PCs, labels, 3, K=3, max_iterations=max_iterations, tolerance=tolerance,
                max_clustering_iterations=1, early_stopping=False, verbose=True, function=function)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == len(expected)
    for line, pattern in zip(lines, expected):
        assert re.fullmatch(pattern, line), line


def objective_terms(Z, Y, R, labels, B, K, theta, tau, sigma):
    """The objective's k-means error, entropy term and diversity penalty in float64 from an embedding,
    centroids and soft assignments."""
    d = Z.astype(np.float64) @ Y.T.astype(np.float64)
    R = R.astype(np.float64)
    N_b = np.bincount(labels, minlength=B)
    theta_b = theta * (1 - np.exp(-N_b / (K * tau)) ** 2) if tau > 0 else np.full(B, theta)
    O = np.stack([R[labels == b].sum(axis=0) for b in range(B)])
    E = (N_b / len(R))[:, None] * R.sum(axis=0)[None, :]
    with np.errstate(divide="ignore", invalid="ignore"):
        entropy = np.where(R > 0, R * np.log(R), 0).sum()
    diversity = (theta_b[:, None] * O * np.log((O + E + 1) / (E + 1))).sum()
    return 2 * ((1 - d) * R).sum(), sigma * entropy, sigma * diversity


@pytest.mark.parametrize("function", FORMS)
@pytest.mark.parametrize("tau", [0.0, 3.0])
def test_harmony_printed_objectives_match_a_float64_evaluation(hz, data, capsys, function, tau):
    PCs, labels, _ = data
    Z0 = normalized(PCs)
    Y0 = initial_centroids(Z0, 6) * np.float32(1.5)  # the set-up uses the caller's centroids unscaled
    # One round of one clustering iteration that converges at once: Z is then the correction, while Y
    # and R are the centroids (from Z0) and assignments that the clustering line evaluated.
    _, Y, R = run_harmony(hz, PCs, labels, 3, Y=Y0, tau=tau, max_iterations=1, max_clustering_iterations=1,
                          tolerance=np.inf, verbose=True, function=function)
    lines = capsys.readouterr().out.splitlines()
    Z_init, Y_init, R_init = run_harmony(hz, PCs, labels, 3, Y=Y0, tau=tau, max_iterations=0, function=function)
    capsys.readouterr()
    initial = sum(objective_terms(Z_init, Y0, R_init, labels, 3, 6, 2.0, tau, 0.1))
    assert float(re.fullmatch(INIT, lines[0]).group(1)) == pytest.approx(initial, abs=0.011)
    terms = objective_terms(Z0, Y, R, labels, 3, 6, 2.0, tau, 0.1)
    printed = [float(v) for v in re.fullmatch(rf"Clustering iteration 1: {METRICS}", lines[1]).groups()]
    assert printed == pytest.approx([sum(terms), *terms], abs=0.011)


@pytest.mark.parametrize("function", FORMS)
def test_harmony_clustering_lines_and_silence(hz, data, capsys, function):
    PCs, labels, _ = data
    # Early stopping with at most 3 iterations: the window never closes, every iteration prints.
    run_harmony(hz, PCs, labels, 3, max_iterations=1, max_clustering_iterations=3, verbose=True,
                function=function)
    lines = capsys.readouterr().out.splitlines()
    assert [re.fullmatch(rf"Clustering iteration (\d): {METRICS}", line).group(1) for line in lines[1:4]] \
        == ["1", "2", "3"]
    values = [float(v) for v in re.findall(NUM, lines[3])]
    assert values[0] == pytest.approx(values[1] + values[2] + values[3], abs=0.02)
    assert lines[4].startswith("Completed 1 of 1 iteration: " + lines[3].split(": ", 1)[1])
    run_harmony(hz, PCs, labels, 3, max_iterations=2, verbose=False, function=function)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("function", FORMS)
@pytest.mark.parametrize("clustering_tolerance, max_clustering_iterations, printed", [
    (np.inf, 10, 4),   # the window is first tested at iteration 4, and fails there
    (np.nan, 10, 4),   # an unordered comparison stops the clustering as well
    (-np.inf, 6, 6),   # never stops early: every iteration runs
])
def test_harmony_window_test_ends_the_clustering(hz, data, capsys, function, clustering_tolerance,
                                                 max_clustering_iterations, printed):
    PCs, labels, _ = data
    run_harmony(hz, PCs, labels, 3, max_iterations=2, tolerance=-np.inf, verbose=True,
                clustering_tolerance=clustering_tolerance, max_clustering_iterations=max_clustering_iterations,
                function=function)
    numbers = [int(m.group(1)) for m in re.finditer(r"^Clustering iteration (\d+):", capsys.readouterr().out, re.M)]
    assert numbers == list(range(1, printed + 1)) * 2  # the window restarts in every round


# ---- Harmony: batch mixing against harmonypy ------------------------------------------------------------


def inverse_simpson(embedding, categories, k=30):
    """Mean local inverse Simpson's index of `categories` over each cell's k nearest neighbours
    (uniform weights): 1 when neighbourhoods hold one category, the number of categories when mixed."""
    from sklearn.neighbors import NearestNeighbors

    _, idx = NearestNeighbors(n_neighbors=k).fit(embedding).kneighbors(embedding)
    num = categories.max() + 1
    fractions = np.stack([np.bincount(row, minlength=num) for row in categories[idx]]) / k
    return float(np.mean(1 / (fractions ** 2).sum(axis=1)))


MIXING = dict(n=1200, dims=10, num_types=4, num_batches=3, shift=3.0)
MIXING_K = 20


@pytest.fixture(scope="module")
def mixing_data():
    PCs, labels, types = simulated(seed=5, **MIXING)
    return PCs, labels, types


@pytest.fixture(scope="module")
def harmonypy_mixing(mixing_data):
    import pandas as pd
    harmonypy = pytest.importorskip("harmonypy")

    PCs, labels, _ = mixing_data
    from threadpoolctl import threadpool_limits

    meta = pd.DataFrame({"batch": labels.astype(str)})
    with threadpool_limits(2):  # small matrices: more threads only contend on a shared machine
        ho = harmonypy.run_harmony(PCs.astype(np.float64), meta, ["batch"], theta=2, lamb=1, sigma=0.1,
                                   nclust=MIXING_K, max_iter_harmony=10, verbose=False, random_state=0)
    return np.asarray(ho.Z_corr).T


@pytest.mark.parametrize("function", FORMS)
def test_harmony_mixes_batches_as_well_as_harmonypy(hz, mixing_data, harmonypy_mixing, function):
    from sklearn.cluster import KMeans

    PCs, labels, types = mixing_data
    Z0 = normalized(PCs)
    Y0 = normalized(KMeans(MIXING_K, n_init=1, random_state=0).fit(Z0).cluster_centers_.astype(np.float32))
    # The ridge alpha E[b, k] is about 1 (harmonypy's lambda) when alpha = K B / N.
    alpha = MIXING_K * 3 / MIXING["n"]
    Z, _, _ = run_harmony(hz, PCs, labels, 3, Y=Y0, alpha=alpha, function=function)
    before = inverse_simpson(PCs, labels)
    ours = inverse_simpson(Z, labels)
    theirs = inverse_simpson(normalized(harmonypy_mixing), labels)
    assert ours > before + 0.5
    assert ours >= 0.95 * theirs
    # The cell types stay apart: their neighbourhoods stay pure.
    assert inverse_simpson(Z, types) < 1.1


# ---- Harmony: mended faults ----------------------------------------------------------------------------


@pytest.mark.parametrize("function", FORMS)
@pytest.mark.parametrize("empty_label", [1, 3])
def test_harmony_batch_without_cells_equals_the_run_without_that_label(hz, data, function, empty_label):
    PCs, labels, _ = data
    with_gap = labels + (labels >= empty_label)  # label `empty_label` is carried by no cell
    expected = run_harmony(hz, PCs, labels, 3, function=function, tau=5.0)
    got = run_harmony(hz, PCs, with_gap.astype(np.uint32), 4, function=function, tau=5.0)
    for a, b in zip(got, expected):
        assert np.isfinite(a).all()
        np.testing.assert_allclose(a, b, rtol=0, atol=1e-5)


@pytest.mark.parametrize("function", FORMS)
def test_harmony_assignment_of_exactly_zero_keeps_the_objective_finite(hz, capsys, function):
    # Four types in opposite directions, so a narrow width (2 / sigma = 80) puts a cell's opposite
    # cluster at about exp(-150): exactly 0 in float32.
    rng = np.random.default_rng(3)
    types = rng.integers(0, 4, 300)
    labels = rng.integers(0, 3, 300).astype(np.uint32)
    centres = np.array([[6, 0, 0], [-6, 0, 0], [0, 6, 0], [0, -6, 0]])
    PCs = (centres[types] + rng.normal(size=(300, 3)) * 0.5).astype(np.float32)
    Y0 = normalized(centres.astype(np.float32))
    Z, _, R = run_harmony(hz, PCs, labels, 3, Y=Y0, sigma=0.025, max_iterations=0, function=function)
    assert (R == 0).any() and np.isfinite(R).all()
    run_harmony(hz, PCs, labels, 3, Y=Y0, sigma=0.025, max_iterations=2, tolerance=-np.inf, verbose=True,
                function=function)
    out = capsys.readouterr().out
    assert "nan" not in out and "Failed to converge after 2 iterations" in out


@pytest.mark.parametrize("function", FORMS)
@pytest.mark.parametrize("wide, narrow", [
    # chunk_size + block_size - 1 and chunk_start + chunk_size wrap in 32 bits: one chunk.
    (dict(chunk_size=2**32 - 1), dict(chunk_size=50)),
    # 50 x this proportion rounds to a block of 4,294,966,784 cells, and chunk_size + block_size - 1
    # wraps in 32 bits: one block of one chunk.
    (dict(chunk_size=1000, block_proportion=85899336.0), dict(chunk_size=1000, block_proportion=1.0)),
])
def test_harmony_sizes_near_2_to_the_32_are_formed_in_64_bits(hz, function, wide, narrow):
    PCs, labels, _ = simulated(n=50, dims=3)
    got = run_harmony(hz, PCs, labels, 3, K=3, num_threads=4, function=function, **wide)
    expected = run_harmony(hz, PCs, labels, 3, K=3, num_threads=4, function=function, **narrow)
    for a, b in zip(got, expected):
        assert_same_bits(a, b)


BIN_COUNT_MEMORY_SCRIPT = """
import resource, sys
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
hz = mod({level}, "harmonize")
N, B = 100_000, 1000
rng = np.random.default_rng(0)
labels = rng.integers(0, B, N).astype(np.uint32)
PCs = rng.normal(size=(N, 1)).astype(np.float32)
def call(num_threads):
    Z, Y, R = np.abs(PCs) + 1, np.ones((1, 1), np.float32), np.empty((N, 1), np.float32)
    hz.harmony(PCs, Z, Y, R, labels, B, 0, 1, 0.5, 1e-4, False, 1e-5, 2.0, 0.0, 0.2, 0.1, 1000, 1, False, num_threads)
call(60)  # starts the thread pool while memory is plentiful
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 150 * 2**20, resource.RLIM_INFINITY))
try:
    call(100_000)  # the batch count's private bins: 100,000 x 4 kB
    print("no error")
except MemoryError:
    print("MemoryError")
"""


@skip_if_sanitized(ADDRESS_CAP)
def test_harmony_raises_memory_error_when_the_batch_count_fails(level):
    # One malloc arena, so that the bins must come from new memory, which the limit refuses; Harmony's
    # own scratch still fits.
    proc = run_python(BIN_COUNT_MEMORY_SCRIPT.format(level=level), env={"MALLOC_ARENA_MAX": "1"})
    assert proc.returncode == 0, proc.stderr
    assert "bin_count_nogil" in proc.stderr  # the batch count reported its own failure
    assert proc.stdout.split() == ["MemoryError"]


# ---- Harmony: refused calls ----------------------------------------------------------------------------


def harmony_args(PCs, labels, K=4, **overrides):
    Z = normalized(PCs)
    Y = Z[:K].copy()
    R = np.empty((len(PCs), K), np.float32)
    params = dict(HARMONY_DEFAULTS, num_threads=2)
    params.update(overrides)
    return [PCs, Z, Y, R, labels, 3], params


@pytest.mark.parametrize("function", FORMS)
@pytest.mark.parametrize("change, error, text", [
    (dict(num_batches=0), ValueError, "num_batches"),
    (dict(num_threads=0), ValueError, "num_threads"),
    (dict(chunk_size=0), ValueError, "chunk_size"),
    (dict(block_proportion=0.0), ValueError, "block_proportion"),
    (dict(block_proportion=np.nan), ValueError, "block_proportion"),
    (dict(block_proportion=1e30), ValueError, "block_proportion"),
    # 40 cells x this proportion rounds to exactly 2^32 in float32: a block count of 0 in 32 bits.
    (dict(block_proportion=2**32 / 40), ValueError, "block_proportion"),
    (dict(max_clustering_iterations=0), ValueError, "max_clustering_iterations"),
    (dict(max_iterations=2**32 - 1), ValueError, "max_iterations"),
    (dict(num_batches=2**31 - 1), ValueError, "BLAS"),  # B + 1 outside BLAS's 32-bit dimensions
    pytest.param(dict(num_batches=2**31 - 2), MemoryError, "",  # (B + 1)^2 scratch: wraps to 1 in 32 bits
                 marks=skip_if_sanitized(ABORTING_NEW)),
    (dict(Z=np.zeros((0, 8), np.float32)), ValueError, "Z"),
    (dict(Z=np.zeros((40, 0), np.float32)), ValueError, "Z"),
    (dict(Y=np.zeros((0, 8), np.float32)), ValueError, "Y"),
    (dict(Y=None), TypeError, "Argument 'Y' must not be None"),
    (dict(batch_labels=np.zeros(40, np.int32)), ValueError, "Buffer dtype mismatch"),
    (dict(max_iterations=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(seed=-1), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (dict(num_threads=2**32), OverflowError, "value too large to convert to unsigned int"),
])
def test_harmony_refuses_before_any_work(hz, function, change, error, text):
    PCs, labels, _ = simulated(n=40)
    positional, params = harmony_args(PCs, labels)
    names = ["PCs", "Z", "Y", "R", "batch_labels", "num_batches"]
    for name, value in change.items():
        if name in names:
            positional[names.index(name)] = value
        else:
            params[name] = value
    if function != "harmony":
        if "num_threads" in change:
            pytest.skip("the reference form has no num_threads")
        del params["num_threads"]
    Z_before = positional[1].copy() if positional[1] is not None else None
    with pytest.raises(error, match=text):
        getattr(hz, function)(*positional, **params)
    if Z_before is not None:
        assert_same_bits(positional[1], Z_before)


@pytest.mark.parametrize("function, count", [("harmony", 20), ("harmony_original", 19)])
def test_harmony_argument_count(hz, function, count):
    PCs, labels, _ = simulated(n=40)
    positional, params = harmony_args(PCs, labels)
    values = positional + list(params.values())
    with pytest.raises(TypeError,
                       match=rf"{function}\(\) takes exactly {count} positional arguments \({count - 1} given\)"):
        getattr(hz, function)(*values[:count - 1])
    with pytest.raises(TypeError, match=rf"takes exactly {count} positional arguments \(21 given\)"):
        getattr(hz, function)(*(values[:count] + [1] * (21 - count)))


# ---- Harmony: interrupts -------------------------------------------------------------------------------

INTERRUPT_SCRIPT = """
import os, signal, sys, threading, time
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
signal.signal(signal.SIGINT, signal.default_int_handler)
hz = mod({level}, "harmonize")
rng = np.random.default_rng(0)
PCs = rng.normal(size=(4000, 10)).astype(np.float32)
labels = rng.integers(0, 3, 4000).astype(np.uint32)
Z = PCs / np.linalg.norm(PCs, axis=1, keepdims=True)
Y = Z[:20].copy()
R = np.empty((4000, 20), np.float32)
ticks = [0]
stop = threading.Event()
def count():
    while not stop.is_set():
        ticks[0] += 1
        time.sleep(0.001)
counter = threading.Thread(target=count)
counter.start()
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.time()
args = (PCs, Z, Y, R, labels, 3, 2147483647, 20, 0.05, -float("inf"), False, 1e-5, 2.0, 0.0, 0.2, 0.1, 256, 1, False)
try:
    hz.{function}(*args{threads})
    print("finished")
except KeyboardInterrupt:
    print("KeyboardInterrupt", ticks[0] > 50 or not {releases_lock}, time.time() - start < 60)
stop.set()
counter.join()
"""


@pytest.mark.parametrize("function", FORMS)
def test_harmony_interrupt_raises_keyboard_interrupt_while_other_threads_run(level, function):
    # The reference form holds the interpreter lock outside its corrections: only the interrupt counts.
    multi = function == "harmony"
    proc = run_python(INTERRUPT_SCRIPT.format(level=level, function=function, threads=", 4" if multi else "",
                                              releases_lock=multi))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["KeyboardInterrupt", "True", "True"]


# ---- Harmony: every rounding, step by step -------------------------------------------------------------


def tiny_problem(cells=13, clusters=3):
    """`cells` cells in 3 dimensions, 3 batches (batch 0 larger), `clusters` clusters. 13 cells in chunks
    of 4 are 4 chunks, and blocks of 7 and 6 positions of two chunks each."""
    rng = np.random.default_rng(11)
    labels = np.resize(np.array([0, 1, 2, 0, 0, 1, 2, 0, 1, 0, 2, 0, 1], np.uint32), cells)
    PCs = (rng.normal(size=(cells, 3)) + np.array([[1.5, 0, 0], [0, 1.5, 0], [0, 0, 1.5]])[labels]).astype(np.float32)
    Z = normalized(PCs)
    Y = (Z[:clusters] * np.float32(1.25)).copy()  # the set-up uses the caller's centroids unscaled
    return PCs, Z, Y, labels


@pytest.mark.parametrize("function", FORMS)
@pytest.mark.parametrize("settings", [
    dict(tau=0.0, early_stopping=False, max_clustering_iterations=2, max_iterations=2, tolerance=-np.inf),
    dict(tau=2.5, early_stopping=True, max_clustering_iterations=6, max_iterations=2, tolerance=-np.inf,
         clustering_tolerance=1e-3),
    dict(tau=0.0, early_stopping=True, max_clustering_iterations=3, max_iterations=3, tolerance=np.inf,
         block_proportion=1.0, chunk_size=5),
    # 3 chunks of 10 cells; blocks of 12, 12 and 6 positions; the correction's weighted sums formed for
    # clusters 0-3 together, then for cluster 4.
    dict(cells=30, clusters=5, tau=0.0, early_stopping=False, max_clustering_iterations=2, max_iterations=1,
         tolerance=np.inf, block_proportion=0.4, chunk_size=10),
], ids=["plain", "tau-window", "one-block-converges", "uneven-blocks"])
def test_harmony_gives_the_bits_of_a_step_by_step_reference(hz, capsys, function, settings):
    from harmony_reference import Run

    params = dict(block_proportion=0.5, clustering_tolerance=1e-5, theta=2.0, alpha=0.5, sigma=0.3, chunk_size=4,
                  seed=7)
    params.update(settings)
    PCs, Z0, Y0, labels = tiny_problem(params.pop("cells", 13), params.pop("clusters", 3))
    expected = Run(hz, function, PCs, Z0, Y0, labels, 3, **params).run()
    for num_threads in ((1, 2, 3, 16) if function == "harmony" else (None,)):
        Z, Y = Z0.copy(), Y0.copy()
        R = np.full((len(Z), len(Y)), 7.0, np.float32)
        extra = () if num_threads is None else (num_threads,)
        getattr(hz, function)(PCs, Z, Y, R, labels, 3, params["max_iterations"], params["max_clustering_iterations"],
                              params["block_proportion"], params["tolerance"], params["early_stopping"],
                              params["clustering_tolerance"], params["theta"], params["tau"], params["alpha"],
                              params["sigma"], params["chunk_size"], params["seed"], True, *extra)
        assert capsys.readouterr().out.splitlines() == expected.lines
        assert_same_bits(R, expected.R)
        assert_same_bits(Y, expected.Y)
        assert_same_bits(Z, expected.Z)


@pytest.mark.parametrize("function", FORMS)
@pytest.mark.parametrize("change, initial", [(dict(sigma=np.nan), "nan"), (dict(theta=np.inf), "inf")])
def test_harmony_nan_objectives_print_as_python_and_end_the_loops(hz, capsys, function, change, initial):
    # NaNs made by the arithmetic (inf - inf, 0 x inf) may carry a sign bit; Python prints every NaN as
    # "nan". An unordered window test ends the clustering at iteration 4, an unordered round test converges.
    PCs, labels, _ = simulated(n=40, dims=3)
    run_harmony(hz, PCs, labels, 3, K=3, max_iterations=5, max_clustering_iterations=9, verbose=True,
                function=function, **change)
    nan = "objective = nan (k-means error = nan, entropy term = nan, diversity penalty = nan)"
    assert capsys.readouterr().out.splitlines() == (
        [f"Initialization is complete: objective = {initial}"]
        + [f"Clustering iteration {i}: {nan}" for i in range(1, 5)]
        + [f"Completed 1 of 5 iterations: {nan}", "Reached convergence after 1 iteration"])


def test_harmony_original_lets_other_threads_run_during_its_corrections(hz):
    # The reference form holds the interpreter lock except in the corrections, which dominate here (one
    # clustering iteration, one block): a thread that counts while the call runs must get to count.
    import threading
    import time

    rng = np.random.default_rng(0)
    N, D, K = 20000, 40, 40
    PCs = rng.normal(size=(N, D)).astype(np.float32)
    labels = rng.integers(0, 3, N).astype(np.uint32)
    Z, R = normalized(PCs), np.empty((N, K), np.float32)
    Y = Z[:K].copy()
    ticks, stop = [0], threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.0005)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = ticks[0]
        hz.harmony_original(PCs, Z, Y, R, labels, 3, 3, 1, 1.0, -np.inf, False, 1e-5, 2.0, 0.0, 0.2, 0.1, 1000, 1,
                            False)
        during = ticks[0] - before
    finally:
        stop.set()
        counter.join()
    assert during >= 10  # with the lock held throughout, at most the one count at the call's start
