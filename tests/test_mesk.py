"""mesk: shared-nearest-neighbour graphs checked against Jaccard indices of the neighbour sets computed
with scipy.sparse, in full and in quality-control coordinates, plus the table errors."""
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import mod, thread_counts


@pytest.fixture
def mesk(level):
    return mod(level, "mesk").mesk


def random_table(seed, n, k):
    """A table of distinct neighbours per row that never lists the row's own cell, with locality (cells
    pick neighbours near them on a ring), so that neighbourhoods overlap as in real data."""
    rng = np.random.default_rng(seed)
    table = np.empty((n, k), np.uint32)
    for i in range(n):
        offsets = rng.choice(np.r_[-3 * k:0, 1:3 * k + 1], size=k, replace=False)
        table[i] = (i + offsets) % n
    return table


def reference_graph(table, min_shared):
    """|N(i) & N(j)| / |N(i) | N(j)| for the pairs i != j whose neighbourhoods (cell plus its row) share at
    least max(min_shared, 1) cells, as a canonical CSR matrix.

    Counted as multisets (the product of the neighbourhoods' indicator counts), this is also the count
    for rows that repeat entries or list their own cell; a cell's count with itself is twice the times
    its row lists it. The denominator is taken modulo 2^32, as the weights are."""
    n, k = table.shape
    rows = np.repeat(np.arange(n), k + 1)
    cols = np.concatenate([np.arange(n)[:, None], table.astype(np.int64)], axis=1).ravel()
    A = sp.csr_matrix((np.ones(rows.size), (rows, cols)), shape=(n, n))
    S = (A @ A.T).tocsr()
    S.setdiag(2 * (table == np.arange(n)[:, None]).sum(axis=1))
    S.eliminate_zeros()
    S.data[S.data < max(min_shared, 1)] = 0
    S.eliminate_zeros()
    S.sort_indices()
    shared = S.data.astype(np.uint32)
    S.data = (shared.astype(np.float32) / (np.uint32(2 * (k + 1)) - shared).astype(np.float32)).astype(np.float32)
    return S


def run(mesk, table, num_threads=1, min_shared=1, cell_map=None, length=None, key="X_neighbors"):
    n = table.shape[0] if cell_map is None else len(cell_map)
    indptr = np.full((length or n) + 1, -5, np.int64)
    indices, data = mesk(table, cell_map, indptr, min_shared, key, num_threads)
    return indices, data, indptr


@pytest.mark.parametrize("min_shared", [0, 1, 3, 6])
def test_jaccard_weights_match_neighbour_sets(mesk, min_shared):
    table = random_table(0, 300, 10)
    expected = reference_graph(table, min_shared)
    indices, data, indptr = run(mesk, table, 3, min_shared)
    assert indices.dtype == np.uint32 and data.dtype == np.float32
    np.testing.assert_array_equal(indptr, expected.indptr)
    np.testing.assert_array_equal(indices, expected.indices)
    np.testing.assert_array_equal(data, expected.data)


@pytest.mark.parametrize("min_shared", [0, 2, 4])
def test_self_listings_and_repeated_entries_follow_the_counting_rules(mesk, min_shared):
    """Rows drawn with replacement from few cells: repeated entries, self-listings (self-loops with twice
    the listings as count) and counts above 2(k + 1), whose unsigned denominator wraps."""
    table = np.random.default_rng(7).integers(0, 25, (25, 6)).astype(np.uint32)
    table[[3, 4]] = 9  # cells 3 and 4 share 6 x 6 listings of 9
    assert (table == np.arange(25)[:, None]).any() and any(len(set(r)) < 6 for r in table.tolist())
    expected = reference_graph(table, min_shared)
    assert (expected.data < 1e-6).any()  # some pair shares more than 2(k + 1)
    indices, data, indptr = run(mesk, table, 3, min_shared)
    np.testing.assert_array_equal(indptr, expected.indptr)
    np.testing.assert_array_equal(indices, expected.indices)
    np.testing.assert_array_equal(data, expected.data)


def test_same_graph_for_every_thread_count(mesk):
    table = random_table(1, 97, 6)
    first = run(mesk, table, 1)
    for t in thread_counts(97):
        for a, b in zip(first, run(mesk, table, t)):
            np.testing.assert_array_equal(a, b)


def test_quality_control_coordinates(mesk):
    """Rows of the cells missing from the map stay empty, columns are full-dataset numbers, and the
    surplus rows of a long indptr are empty."""
    table = random_table(2, 120, 8)
    cell_map = np.sort(np.random.default_rng(3).choice(200, 120, replace=False)).astype(np.int64)
    full_rows = 210
    indices, data, indptr = run(mesk, table, 4, 2, cell_map, length=full_rows)
    sub = reference_graph(table, 2).tocoo()
    full = sp.csr_matrix((sub.data, (cell_map[sub.row], cell_map[sub.col])), shape=(full_rows, full_rows))
    full.sort_indices()
    np.testing.assert_array_equal(indptr, full.indptr)
    np.testing.assert_array_equal(indices, full.indices)
    np.testing.assert_array_equal(data, full.data)


def test_hand_worked_pairs_and_self_listing(mesk):
    """Cells 0 and 1 list each other and nothing else in common: 2 shared, weight 2 / (2k) = 1 / k.
    Cell 4 lists itself once: a self-loop with 2 shared and the same weight."""
    k = 3
    table = np.array([[1, 10, 11], [0, 12, 13], [14, 15, 16], [17, 18, 19], [4, 20, 21]] +
                     [[2, 3, 9]] * 17, dtype=np.uint32)
    indices, data, indptr = run(mesk, table, 1, 2)
    row = lambda i: dict(zip(indices[indptr[i]:indptr[i + 1]].tolist(), data[indptr[i]:indptr[i + 1]].tolist()))
    assert row(0)[1] == row(1)[0] == np.float32(2) / np.float32(2 * k)
    assert row(4)[4] == np.float32(2) / np.float32(2 * k)
    assert 4 not in row(0) and 0 not in row(0) and 1 not in row(1)


def test_threshold_above_neighbourhood_size_gives_empty_graph(mesk):
    table = random_table(4, 50, 5)
    indices, data, indptr = run(mesk, table, 2, 7)
    assert indices.size == data.size == 0
    assert not indptr.any()


@pytest.mark.parametrize("with_map", [False, True])
def test_index_equal_to_cell_count_is_refused(mesk, with_map):
    table = random_table(5, 12345 if not with_map else 40, 3)
    n = table.shape[0]
    cell_map = np.arange(n, dtype=np.int64) * 2 if with_map else None
    table[n // 2, 1] = n
    indptr = np.full(2 * n + 1, -5, np.int64)
    with pytest.raises(ValueError) as err:
        mesk(table, cell_map, indptr, 1, "knn", 2)
    count = "12,345" if not with_map else "40"
    assert str(err.value) == (
        f"some nearest-neighbor indices in obsm['knn'] are >= the total number of cells, {count}. This may happen "
        "if you subset this DuzazeVozu dataset between neighbors() and shared_neighbors(); if so, make sure to run "
        "neighbors() after, not before, subsetting.")
    assert (indptr == -5).all()
    with pytest.raises(ValueError, match=r"obsm\[None\]"):
        mesk(table, cell_map, indptr, 1, None, 2)


@pytest.mark.parametrize("table, cell_map, error", [
    (np.zeros((5, 0), np.uint32), None, ValueError),
    (np.zeros((0, 4), np.uint32), None, ValueError),
    (None, None, ValueError),
    (np.zeros((3, 0), np.uint32), np.arange(3, dtype=np.int64), ValueError),
    (None, np.arange(3, dtype=np.int64), TypeError),
])
def test_empty_or_missing_table(mesk, table, cell_map, error):
    indptr = np.full(6, -5, np.int64)
    with pytest.raises(error) as err:
        mesk(table, cell_map, indptr, 1, "knn", 2)
    if error is TypeError:
        assert str(err.value) == "'NoneType' is not iterable"
    assert (indptr == -5).all()


def test_binding_errors(mesk):
    table = random_table(6, 10, 3)
    indptr = np.zeros(11, np.int64)

    class Key(str):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'neighbors_key' has incorrect type \(expected str, got Key\)$"):
        mesk(table, None, indptr, 1, Key("k"), 1)
    with pytest.raises(TypeError, match="^Argument 'indptr' must not be None$"):
        mesk(table, None, None, 1, "k", 1)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        mesk(table, None, indptr, -1, "k", 1)
    with pytest.raises(OverflowError, match="^value too large to convert to unsigned int$"):
        mesk(table, None, indptr, 1, "k", 2**32)
    readonly = indptr.copy()
    readonly.flags.writeable = False
    with pytest.raises(ValueError):
        mesk(table, None, readonly, 1, "k", 1)
    table.flags.writeable = False  # read-only tables and maps are fine
    assert mesk(table, None, indptr, 1, "k", 1)[0].size == indptr[-1]


@pytest.mark.parametrize("with_map", [False, True])
def test_signal_during_the_count_pass_stops_at_its_check(mesk, with_map):
    """A signal sent while the count pass runs without the lock is handled at the check after it: the
    handler's exception ends the call with the per-row counts at the row slots and no prefix sum: entry 0
    not reset, or, in full-dataset coordinates, every other entry 0. The sender waits for the lock, which
    the call holds until the pass starts (a long switch interval keeps it from being handed over)."""
    import signal
    import threading

    n = 200_000
    table = ((np.arange(n)[:, None] + np.array([1, 2, 3, 5, 8, 13, 21, 34, 55, 89])) % n).astype(np.uint32)
    cell_map = np.arange(n, dtype=np.int64) * 2 if with_map else None
    rows = np.arange(n) * 2 if with_map else np.arange(n)
    complete = run(mesk, table, 2, 1, cell_map, length=2 * n if with_map else None)[2]
    expected = np.zeros_like(complete)
    expected[0] = 0 if with_map else -5  # a map has every entry zeroed before the pass
    expected[rows + 1] = np.diff(complete)[rows]

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop()

    main, gate = threading.get_ident(), threading.Lock()
    gate.acquire()

    def send():
        gate.acquire()  # then waits for the interpreter lock
        signal.pthread_kill(main, signal.SIGUSR1)

    indptr = np.full(complete.size, -5, np.int64)
    previous, interval = signal.signal(signal.SIGUSR1, handler), sys.getswitchinterval()
    sender = threading.Thread(target=send)
    try:
        sys.setswitchinterval(30)
        sender.start()
        gate.release()
        with pytest.raises(Stop):
            mesk(table, cell_map, indptr, 1, "knn", 2)
    finally:
        sender.join()
        sys.setswitchinterval(interval)
        signal.signal(signal.SIGUSR1, previous)
    np.testing.assert_array_equal(indptr, expected)
