"""orvane: Leiden clustering at one and at several resolutions, checked against a plain-Python run of the
same steps (tests/leiden_reference.py), planted partitions, leidenalg's quality, hand-worked dissolution
cases and the messages."""
import numpy as np
import pytest
import scipy.sparse as sp

from conftest import LEVELS, mod, run_python, thread_counts
from leiden_reference import Pcg32
from leiden_reference import labels as reference_labels
from leiden_reference import leiden as reference_leiden


@pytest.fixture
def orvane(level):
    return mod(level, "orvane")


class Graph:
    """A symmetric CSR graph (float32 weights) with the neighbour table it came from, if any."""

    def __init__(self, A, neighbors=None, index_type=np.int64):
        A = sp.csr_matrix(A, dtype=np.float32)
        A.eliminate_zeros()
        self.n = A.shape[0]
        self.data = A.data.copy()
        self.indices = A.indices.astype(index_type)
        self.indptr = A.indptr.astype(index_type)
        self.neighbors = neighbors

    def as_index(self, index_type):
        g = Graph.__new__(Graph)
        g.__dict__.update(self.__dict__)
        g.indices, g.indptr = self.indices.astype(index_type), self.indptr.astype(index_type)
        return g

    def triple(self):
        return self.data, self.indices, self.indptr


def snn_graph(points, k, self_listing=False):
    from sklearn.neighbors import NearestNeighbors

    table = NearestNeighbors(n_neighbors=k).fit(points).kneighbors(return_distance=False).astype(np.uint32)
    if self_listing:
        table[::7, 0] = np.arange(0, len(points), 7)
    indptr = np.zeros(len(points) + 1, np.int64)
    indices, data = mod(LEVELS[0], "mesk").mesk(table, None, indptr, 1, "knn", 1)
    A = sp.csr_matrix((data, indices, indptr), shape=(len(points),) * 2)
    return Graph(A, table)


def gaussian_points(seed, clusters, per_cluster, dims, spread):
    rng = np.random.default_rng(seed)
    centers = rng.normal(0, spread, (clusters, dims))
    return np.concatenate([c + rng.normal(0, 1, (per_cluster, dims)) for c in centers]).astype(np.float32)


@pytest.fixture(scope="module")
def small_snn():
    return snn_graph(gaussian_points(5, 5, 60, 5, 3.0), 8)


def cliques(sizes, weight=1.0):
    """Disjoint cliques of the given sizes, in cell order."""
    blocks = [np.ones((s, s)) - np.eye(s) for s in sizes]
    return Graph(sp.block_diag(blocks) * weight)


def cluster(orvane, g, resolution=1.0, min_cluster_size=1, seed=0, neighbors="graph", verbose=False):
    table = g.neighbors if isinstance(neighbors, str) else neighbors
    out = np.full(g.n, 0xDEADBEEF, np.uint32)
    result = orvane.orvane(*g.triple(), table, out, resolution, min_cluster_size, seed, verbose)
    return out, result


# ---- the engine: labels a seed must give --------------------------------------------------------------------

@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("resolution, seed, min_cluster_size", [
    (0.3, 0, 1), (1.0, 1, 1), (1.0, 7, 25), (2.5, 3, 1), (2.5, 11, 12), (6.0, 2, 0),
])
def test_labels_follow_the_reference_run(orvane, small_snn, index_type, resolution, seed, min_cluster_size):
    g = small_snn.as_index(index_type)
    identifiers = reference_leiden(*g.triple(), resolution, seed)
    if min_cluster_size == 0:
        expected, count = np.array(identifiers, np.uint32), g.n
    else:
        expected, count = reference_labels(identifiers, g.neighbors, min_cluster_size)
    out, result = cluster(orvane, g, resolution, min_cluster_size, seed)
    assert result == (count, False, False)
    np.testing.assert_array_equal(out, expected)


@pytest.fixture(scope="module")
def scrambled_graph():
    """A random graph whose rows are stored in no particular order (the tie rules follow stored order),
    with weights 1 and 2 only (many equal gains) and a few isolated nodes."""
    rng = np.random.default_rng(12)
    n = 90
    upper = np.triu(rng.random((n, n)) < 0.08, 1) * rng.integers(1, 3, (n, n))
    upper[:, [5, 40, 77]] = upper[[5, 40, 77], :] = 0
    g = Graph(upper + upper.T)
    for i in range(n):
        s, e = g.indptr[i], g.indptr[i + 1]
        order = s + rng.permutation(e - s)
        g.data[s:e], g.indices[s:e] = g.data[order], g.indices[order]
    return g


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("resolution, seed", [(0.5, 0), (1.0, 4), (1.0, 9), (3.0, 1)])
def test_unsorted_rows_ties_and_isolated_nodes_follow_the_reference(orvane, scrambled_graph, index_type,
                                                                     resolution, seed):
    g = scrambled_graph.as_index(index_type)
    expected = reference_leiden(*g.triple(), resolution, seed)
    out, (count, _, _) = cluster(orvane, g, resolution, 0, seed, neighbors=None)
    np.testing.assert_array_equal(out, expected)
    assert all(out[i] == i for i in (5, 40, 77))  # an isolated node never moves and is never joined


def first_swept(seed, n):
    """The first node of the first sweep for `seed` (inside-out shuffle of n nodes)."""
    rng, order = Pcg32(seed), [0] * n
    for i in range(n):
        j = rng.randint(i + 1)
        order[i], order[j] = order[j], i
    return order[0]


@pytest.mark.parametrize("row_of_0, community", [([2, 1], 2), ([1, 2], 1)])
def test_equal_gains_go_to_the_community_met_first_in_the_row(orvane, row_of_0, community):
    """Path 1 - 0 - 2, node 0 swept first: joining 1 or 2 gains the same, and the one stored first in
    0's row wins; the other end then joins too, and everything carries that identifier."""
    seed = next(s for s in range(100) if first_swept(s, 3) == 0)
    g = Graph(sp.csr_matrix((3, 3)))
    g.data, g.indices, g.indptr = (np.ones(4, np.float32), np.array(row_of_0 + [0, 0], np.int64),
                                   np.array([0, 2, 3, 4], np.int64))
    out, _ = cluster(orvane, g, 1.0, 0, seed, neighbors=None)
    assert out.tolist() == [community] * 3


def test_a_gain_equal_to_staying_does_not_move(orvane):
    """One edge of weight 1 at resolution 2: joining the neighbour gains 1 - 1 * (2 / 2) * 1 = 0, exactly
    what staying alone gives, so nothing moves."""
    g = Graph(sp.csr_matrix(np.array([[0, 1], [1, 0]], np.float32)))
    with pytest.raises(ValueError, match="^every cell ended up in a cluster by itself; consider decreasing"):
        cluster(orvane, g, 2.0, 0, neighbors=None)
    out, _ = cluster(orvane, g, 1.75, 0, neighbors=None)
    assert out[0] == out[1]


def test_self_loops_and_negligible_joins_follow_the_reference(orvane):
    """Self-loops (a table that lists a cell as its own neighbour) and a node whose degree vanishes
    beside its root's (1e-20 against 1: joining does not change the root's float64 weight) must leave
    every node with a refined community."""
    g = snn_graph(gaussian_points(6, 4, 40, 4, 3.0), 6, self_listing=True)
    assert any(g.indices[g.indptr[i]:g.indptr[i + 1]].tolist().count(i) for i in range(0, g.n, 7))
    A = sp.lil_matrix((9, 9))
    for u, v, w in [(0, 1, 1e-20), (1, 2, 1), (2, 3, 1), (1, 3, 1), (4, 5, 1), (5, 6, 1), (4, 6, 1),
                    (6, 7, 0.1), (7, 8, 1), (3, 8, 0.05)]:
        A[u, v] = A[v, u] = w
    tiny = Graph(A)
    L = sp.lil_matrix((6, 6))
    for u, v, w in [(0, 0, 3), (0, 1, 1), (1, 2, 1), (0, 2, 1), (3, 4, 1), (4, 4, 3), (4, 5, 1), (3, 5, 1), (2, 3, 0.2)]:
        L[u, v] = L[v, u] = w
    looped = Graph(L)
    for graph in (g, tiny, looped):
        for seed in range(4):
            expected = reference_leiden(*graph.triple(), 1.0, seed)
            out, (count, _, _) = cluster(orvane, graph, 1.0, 0, seed, neighbors=None)
            np.testing.assert_array_equal(out, expected)


def test_planted_partition_is_recovered(orvane):
    rng = np.random.default_rng(8)
    truth = np.repeat(np.arange(6), 40)
    p = np.where(truth[:, None] == truth[None, :], 0.35, 0.01)
    upper = np.triu(rng.random(p.shape) < p, 1)
    weights = np.triu(rng.uniform(0.5, 1.5, p.shape), 1) * upper
    g = Graph(weights + weights.T)
    for seed in (0, 1, 2):
        out, (count, _, _) = cluster(orvane, g, 1.0, 1, seed, neighbors=None)
        assert count == 6
        pairs = set(zip(truth.tolist(), out.tolist()))
        assert len(pairs) == 6 and len({t for t, _ in pairs}) == 6


def rb_quality(g, membership, resolution):
    """Sum over communities of (internal weight - resolution * total degree^2 / (2 * total weight)),
    the modularity form that RBConfigurationVertexPartition maximises (internal edges counted once)."""
    A = sp.csr_matrix((g.data.astype(np.float64), g.indices, g.indptr), shape=(g.n, g.n)).tocoo()
    membership = np.asarray(membership, np.int64)
    degrees = np.bincount(A.row, weights=A.data, minlength=g.n)
    inside = A.data[membership[A.row] == membership[A.col]].sum() / 2
    community_degrees = np.bincount(membership, weights=degrees)
    return inside - resolution * (community_degrees ** 2).sum() / (2 * degrees.sum())


@pytest.fixture(scope="module")
def realistic_snn():
    return snn_graph(gaussian_points(1, 12, 250, 20, 2.0), 15)


@pytest.fixture(scope="module")
def leidenalg_quality(realistic_snn):
    """leidenalg's RBConfigurationVertexPartition quality on the realistic graph, per resolution."""
    import igraph
    import leidenalg

    g = realistic_snn
    A = sp.triu(sp.csr_matrix((g.data, g.indices, g.indptr), shape=(g.n, g.n))).tocoo()
    graph = igraph.Graph(n=g.n, edges=np.column_stack([A.row, A.col]).tolist(), edge_attrs={"w": A.data.tolist()})
    found = {}

    def quality(resolution):
        if resolution not in found:
            theirs = leidenalg.find_partition(graph, leidenalg.RBConfigurationVertexPartition, weights="w",
                                              resolution_parameter=resolution, seed=0)
            found[resolution] = rb_quality(g, theirs.membership, resolution)
        return found[resolution]

    return quality


@pytest.mark.parametrize("resolution", [0.5, 1.0, 2.0])
def test_quality_matches_leidenalg(orvane, realistic_snn, leidenalg_quality, resolution):
    out, _ = cluster(orvane, realistic_snn, resolution, 1, seed=0, neighbors=None)
    ours_q, theirs_q = rb_quality(realistic_snn, out, resolution), leidenalg_quality(resolution)
    assert ours_q >= theirs_q - 0.01 * abs(theirs_q)


def test_same_seed_same_labels(orvane, realistic_snn):
    first, _ = cluster(orvane, realistic_snn, 2.0, 1, seed=5, neighbors=None)
    again, _ = cluster(orvane, realistic_snn, 2.0, 1, seed=5, neighbors=None)
    np.testing.assert_array_equal(first, again)


# ---- progress lines and the no-community message --------------------------------------------------------------

def test_progress_lines(orvane, capsys, realistic_snn):
    cluster(orvane, cliques([4, 4]), verbose=True, neighbors=None)
    assert capsys.readouterr().out.splitlines() == [
        "Orvane iteration 0, move phase: 8 nodes",
        "Orvane iteration 0, refinement",
        "Orvane iteration 0, aggregation",
        "Orvane iteration 1, move phase: 2 nodes",
    ]
    cluster(orvane, realistic_snn, neighbors=None)
    assert capsys.readouterr().out == ""
    cluster(orvane, realistic_snn, verbose=True, neighbors=None)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Orvane iteration 0, move phase: 3,000 nodes" and len(lines) % 3 == 1


@pytest.mark.parametrize("failing_line", [0, 1, 2, 3])
def test_an_exception_from_print_ends_the_call(orvane, monkeypatch, failing_line):
    """The lines of two 4-cliques are move phase, refinement, aggregation, move phase of iteration 1; print
    failing at any of them ends the call with its exception. Before the aggregation line nothing has
    been written to final_communities."""
    import builtins

    printed = []

    def failing_print(line):
        if len(printed) == failing_line:
            raise RuntimeError("standard output is closed")
        printed.append(line)

    monkeypatch.setattr(builtins, "print", failing_print)
    out = np.full(8, 7, np.uint32)
    with pytest.raises(RuntimeError, match="^standard output is closed$"):
        orvane.orvane(*cliques([4, 4]).triple(), None, out, 1.0, 1, 0, True)
    assert len(printed) == failing_line
    if failing_line < 2:
        assert (out == 7).all()


@pytest.mark.parametrize("resolution, message", [
    (1.0, "every cell ended up in a cluster by itself"),
    (1.5, "every cell ended up in a cluster by itself; consider decreasing resolution"),
])
def test_no_community(orvane, resolution, message):
    g = Graph(sp.csr_matrix((5, 5)))
    with pytest.raises(ValueError) as err:
        cluster(orvane, g, resolution, neighbors=None)
    assert str(err.value) == message
    out = np.full((2, 5), 7, np.uint32)
    counts = np.full(2, 9, np.uint32)
    with pytest.raises(ValueError) as err:
        orvane.orvane_multiresolution(*g.triple(), None, out, counts, np.array([resolution, 1.0], np.float32), 1, 0, 1)
    assert str(err.value) == f"{message} (resolution = {resolution})"
    assert (out == 7).all() and (counts == 9).all()


@pytest.mark.parametrize("resolutions, message", [
    ([1.0], "every cell ended up in a cluster by itself (resolution = 1.0)"),
    ([1.5], "every cell ended up in a cluster by itself; consider decreasing resolution (resolution = 1.5)"),
    ([0.1], "every cell ended up in a cluster by itself (resolution = 0.10000000149011612)"),
])
def test_graph_without_nodes(orvane, resolutions, message):
    empty = (np.zeros(0, np.float32), np.zeros(0, np.int64), np.zeros(1, np.int64))
    with pytest.raises(ValueError) as err:
        orvane.orvane_multiresolution(*empty, None, np.zeros((1, 0), np.uint32), np.zeros(1, np.uint32),
                                      np.array(resolutions, np.float32), 1, 0, 1)
    assert str(err.value) == message
    with pytest.raises(ValueError):
        orvane.orvane(*empty, None, np.zeros(0, np.uint32), 1.0, 1, 0, True)


# ---- numbering and dissolution ----------------------------------------------------------------------------

# Cliques A = 0-3, B = 4-5, C = 6-9, D = 10-11: with min_cluster_size 3, B and D are dissolved and A, C
# become labels 0 and 1. Rows of kept cells list a bad index: they must never be read.
BAD = 12


def dissolution_table(rows, k=3):
    table = np.full((12, k), BAD, np.uint32)
    for cell, entries in rows.items():
        table[cell, :len(entries)] = entries
    return table


@pytest.mark.parametrize("rows, expected_labels, flags", [
    # a lower-index neighbour (even one from a dissolved community), the third column after two
    # dissolved higher-index cells
    ({4: [2], 5: [4], 10: [11, 11, 7], 11: [10]}, [0] * 6 + [1] * 6, (False, False)),
    ({4: [6], 5: [3], 10: [11, 9], 11: [0]}, [0] * 4 + [1, 0] + [1] * 4 + [1, 0], (False, False)),
    ({4: [BAD, 2], 5: [4]}, [0] * 4, (True, False)),
    ({4: [1], 5: [5, 4]}, [0] * 5, (False, True)),
])
def test_dissolution_through_neighbours(orvane, rows, expected_labels, flags):
    g = cliques([4, 2, 4, 2])
    out, result = cluster(orvane, g, 1.0, 3, neighbors=dissolution_table(rows))
    assert result == (2,) + flags
    np.testing.assert_array_equal(out[:len(expected_labels)], expected_labels)
    if flags != (False, False):  # cells from the flagged one on still carry community identifiers
        identifiers, _ = cluster(orvane, g, 1.0, 0, neighbors=None)
        np.testing.assert_array_equal(out[len(expected_labels):], identifiers[len(expected_labels):])


def test_numbering_of_kept_communities(orvane):
    g = cliques([3, 5, 2, 4])
    identifiers, (count0, *_) = cluster(orvane, g, 1.0, 0, neighbors=None)
    labelled, (count1, *_) = cluster(orvane, g, 1.0, 1, neighbors=None)
    assert count0 == g.n and count1 == 4
    np.testing.assert_array_equal(labelled, np.unique(identifiers, return_inverse=True)[1])
    sizes = np.bincount(identifiers, minlength=g.n)
    assert sorted(sizes[sizes > 0]) == [2, 3, 4, 5]


def test_unlabellable_cell_messages(orvane):
    g = cliques([10] * 100 + [2] * 50)
    table = np.empty((g.n, 1234), np.uint32)
    table[:] = (np.arange(g.n) + 1)[:, None] % g.n
    with pytest.raises(ValueError) as err:
        cluster(orvane, g, 2.0, 5, neighbors=table)
    assert str(err.value) == (
        "cell 1000 and all of its 1,234 nearest neighbors are in clusters smaller than min_cluster_size (5), so it "
        "cannot be assigned a cluster label; consider decreasing min_cluster_size and/or resolution")
    out, counts = np.zeros((1, g.n), np.uint32), np.zeros(1, np.uint32)
    with pytest.raises(ValueError) as err:
        orvane.orvane_multiresolution(*g.triple(), table, out, counts, np.array([2.0], np.float32), 1000, 0, 1)
    assert str(err.value) == (
        "cell 0 and all of its 1,234 nearest neighbors are in clusters smaller than min_cluster_size (1,000), so it "
        "cannot be assigned a cluster label; consider decreasing min_cluster_size and/or resolution "
        "(resolution = 2.0)")
    with pytest.raises(ValueError) as err:
        cluster(orvane, cliques([4, 2, 4, 2]), 1.0, 3, neighbors=np.zeros((12, 0), np.uint32))
    assert str(err.value).startswith("cell 4 and all of its 0 nearest neighbors are in clusters smaller than "
                                     "min_cluster_size (3)")
    for call in (lambda: cluster(orvane, cliques([4, 2]), 1.0, 3, neighbors=None),
                 lambda: orvane.orvane_multiresolution(*cliques([4, 2]).triple(), None, np.zeros((1, 6), np.uint32),
                                                       np.zeros(1, np.uint32), np.ones(1, np.float32), 3, 0, 1)):
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == "'NoneType' is not iterable"


# ---- several resolutions ------------------------------------------------------------------------------------

RESOLUTIONS = np.array([0.5, 2.0, 1.0, 0.5, 4.0], np.float32)


def test_multiresolution_equals_single_runs(orvane, realistic_snn):
    g = realistic_snn
    expected = [cluster(orvane, g, r, 20, seed=3) for r in RESOLUTIONS]
    for t in thread_counts(len(RESOLUTIONS)):
        out = np.full((len(RESOLUTIONS), g.n), 0xDEADBEEF, np.uint32)
        counts = np.zeros(len(RESOLUTIONS), np.uint32)
        assert orvane.orvane_multiresolution(*g.triple(), g.neighbors, out, counts, RESOLUTIONS, 20, 3, t) == (
            False, False)
        for r, (labels, result) in enumerate(expected):
            assert counts[r] == result[0]
            np.testing.assert_array_equal(out[r], labels)


def test_multiresolution_flags_and_failures(orvane):
    g = cliques([4, 2, 4, 2])
    out, counts = np.full((2, 12), 77, np.uint32), np.zeros(2, np.uint32)
    flagged = dissolution_table({4: [BAD], 10: [11, 11, 7], 11: [10]})
    assert orvane.orvane_multiresolution(*g.triple(), flagged, out, counts, np.ones(2, np.float32), 3, 0, 2) == (
        True, False)
    assert list(counts) == [2, 2] and (out[:, :4] == 0).all()
    # one thread: a failure at index 0 leaves the later rows untouched
    out[:] = 77
    with pytest.raises(ValueError):
        orvane.orvane_multiresolution(*cliques([1] * 12).triple(), None, out, counts,
                                      np.ones(2, np.float32), 1, 0, 1)
    assert (out == 77).all()
    for resolutions in (None, np.zeros(0, np.float32)):
        assert orvane.orvane_multiresolution(*g.triple(), None, out, counts, resolutions, 1, 0, 4) == (False, False)
    assert (out == 77).all()


def test_multiresolution_flags_from_different_clusterings(orvane):
    """A 6-clique (0-5) with a triangle (6-8) hanging off cell 5 and a pair (9-10) off cell 8. With
    min_cluster_size 6, resolution 0.5 keeps only the 6-clique and first dissolves cell 6, whose row lists
    itself; resolution 1.5 splits the clique and first dissolves cell 0, whose row lists an index beyond
    the table. Each row and count equals its single run, and both flags come back."""
    A = sp.lil_matrix((11, 11))
    for u, v in [(i, j) for i in range(6) for j in range(i + 1, 6)] + [(5, 6), (6, 7), (7, 8), (6, 8), (8, 9),
                                                                         (9, 10)]:
        A[u, v] = A[v, u] = 1
    g = Graph(A)
    table = np.full((11, 2), 3, np.uint32)
    table[0], table[6] = [11, 3], [6, 3]
    resolutions = np.array([0.5, 1.5], np.float32)
    singles = [cluster(orvane, g, r, 6, seed=0, neighbors=table) for r in resolutions]
    assert [result[1:] for _, result in singles] == [(False, True), (True, False)]
    out, counts = np.full((2, 11), 77, np.uint32), np.zeros(2, np.uint32)
    assert orvane.orvane_multiresolution(*g.triple(), table, out, counts, resolutions, 6, 0, 2) == (True, True)
    for r, (labels, result) in enumerate(singles):
        assert counts[r] == result[0]
        np.testing.assert_array_equal(out[r], labels)


def test_binding_errors(orvane):
    g = cliques([3, 3])
    out = np.zeros(6, np.uint32)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        orvane.orvane(g.data, g.indices.astype(np.int32), g.indptr, None, out, 1.0, 1, 0, False)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        orvane.orvane(g.data, g.indices.astype(np.uint32), g.indptr, None, out, 1.0, 1, 0, False)
    with pytest.raises(TypeError, match="^Argument 'final_communities' must not be None$"):
        orvane.orvane(*g.triple(), None, None, 1.0, 1, 0, False)
    readonly = g.data.copy()
    readonly.flags.writeable = False
    with pytest.raises(ValueError):
        orvane.orvane(readonly, g.indices, g.indptr, None, out, 1.0, 1, 0, False)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned PY_LONG_LONG$"):
        orvane.orvane(*g.triple(), None, out, 1.0, 1, -1, False)
    with pytest.raises(TypeError, match="^Argument 'num_final_communities' must not be None$"):
        orvane.orvane_multiresolution(*g.triple(), None, out.reshape(1, 6), None, None, 1, 0, 1)


@pytest.mark.parametrize("bad", [0.0, -1.0, np.inf, np.nan])
def test_weights_that_are_not_positive_and_finite_are_refused(orvane, bad):
    g = cliques([3, 3])
    g.data[[1, 3]] = bad  # one undirected edge, both of its entries
    out = np.full(6, 5, np.uint32)
    with pytest.raises(ValueError, match="must all be positive and finite"):
        orvane.orvane(*g.triple(), None, out, 1.0, 1, 0, False)
    with pytest.raises(ValueError, match="must all be positive and finite"):
        orvane.orvane_multiresolution(*g.triple(), None, out.reshape(1, 6), np.zeros(1, np.uint32),
                                      np.ones(1, np.float32), 1, 0, 1)
    assert (out == 5).all()


def test_interrupt_stops_the_multiresolution_run(level):
    code = f"""
import json, os, signal, socket, sys, threading
import numpy as np, scipy.sparse as sp
sys.path.insert(0, "tests")
from conftest import mod
signal.signal(signal.SIGINT, signal.default_int_handler)
reader, writer = socket.socketpair()
reader.setblocking(False); writer.setblocking(False)
signal.set_wakeup_fd(writer.fileno())
orvane = mod({level}, "orvane")
n = 200_000
rows = np.concatenate([np.arange(n)] * 6)
cols = np.concatenate([(np.arange(n) + o) % n for o in (1, 2, 3, 5, 8, 13)])
w = np.random.default_rng(0).uniform(0.5, 1.5, rows.size).astype(np.float32)
A = sp.csr_matrix((np.r_[w, w], (np.r_[rows, cols], np.r_[cols, rows])), shape=(n, n))
data, indices, indptr = A.data.astype(np.float32), A.indices.astype(np.int64), A.indptr.astype(np.int64)
single = np.zeros(n, np.uint32)
count = orvane.orvane(data, indices, indptr, None, single, 1.0, 1, 4, False)[0]
R = 48
out = np.full((R, n), 0xFFFFFFFF, np.uint32)
counts = np.zeros(R, np.uint32)
fds = len(os.listdir("/proc/self/fd"))
timer = threading.Timer(0.4, os.kill, (os.getpid(), signal.SIGINT)); timer.start()
try:
    orvane.orvane_multiresolution(data, indices, indptr, None, out, counts, np.ones(R, np.float32), 1, 4, 2)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
timer.join()
done = counts != 0
print(json.dumps(dict(outcome=outcome, restored=signal.set_wakeup_fd(-1) == writer.fileno(),
    fds_same=len(os.listdir("/proc/self/fd")) == fds, finished_complete=bool((out[done] == single).all()),
    counts_right=bool((counts[done] == count).all()), some_untouched=bool((out[~done] == 0xFFFFFFFF).all(axis=1).any()))))
"""
    proc = run_python(code, timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    import json

    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report == dict(outcome="KeyboardInterrupt", restored=True, fds_same=True, finished_complete=True,
                          counts_right=True, some_untouched=True)


def test_pending_signal_stops_the_single_run(orvane, monkeypatch):
    """A signal that arrives during the first sweep is handled at its first check (after 131072 nodes),
    from inside the call: the handler's exception ends the call with final_communities untouched."""
    import builtins
    import signal

    n = 140_000
    rows = np.concatenate([np.arange(n)] * 2)
    cols = np.concatenate([(np.arange(n) + o) % n for o in (1, 2)])
    g = Graph(sp.csr_matrix((np.ones(2 * rows.size), (np.r_[rows, cols], np.r_[cols, rows])), shape=(n, n)))
    lines, frames = [], []
    out = np.full(n, 7, np.uint32)

    class Stop(Exception):
        pass

    def handler(signum, frame):
        if frame.f_code is print_and_arm.__code__:  # rang before the call was back in its sweep (a loaded
            signal.setitimer(signal.ITIMER_REAL, 0.002)  # machine): ring again once it is
            return
        frames.append(frame.f_code.co_name)
        raise Stop()

    def print_and_arm(line):  # the alarm rings after the call is back in its sweep
        lines.append(line)
        signal.setitimer(signal.ITIMER_REAL, 0.002)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        monkeypatch.setattr(builtins, "print", print_and_arm)
        with pytest.raises(Stop):
            orvane.orvane(*g.triple(), None, out, 1.0, 1, 0, True)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert lines == ["Orvane iteration 0, move phase: 140,000 nodes"]
    assert frames == ["test_pending_signal_stops_the_single_run"] and (out == 7).all()
