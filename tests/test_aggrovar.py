"""aggrovar: group-wise sums and stored-entry counts (CSR and CSC), detection rates, fold changes and
Pareto fronts, against dense NumPy references and hand-worked cases."""
import numpy as np
import pytest
import scipy.sparse as sp

from conftest import assert_same_bits, mod, run_python, thread_counts, ABORTING_NEW, skip_if_sanitized
from conftest import csc_keeping_index_type as to_csc

VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]


@pytest.fixture
def agg(level):
    return mod(level, "aggrovar")


# ---- fixtures ---------------------------------------------------------------------------------------

def make_matrix(seed=0, cells=40, genes=13, value_type=np.float32, index_type=np.int32):
    """CSR counts with explicit zeros, an empty cell and an empty gene; float values have fractions,
    integer values include negatives (signed types), which subtract modulo 2^32."""
    rng = np.random.default_rng(seed)
    present = rng.random((cells, genes)) < 0.4
    present[7, :] = False
    present[:, 4] = False
    rows, cols = np.nonzero(present)
    values = rng.integers(0, 9, rows.size).astype(np.float64)
    values[rng.random(rows.size) < 0.05] += 3e9  # sums beyond 2^32 wrap
    if np.issubdtype(value_type, np.floating):
        values += rng.choice([0.0, 0.3, 0.99], rows.size)
    elif np.issubdtype(value_type, np.signedinteger):
        values = np.where(rng.random(rows.size) < 0.1, -values, values)
        values = np.clip(values, np.iinfo(value_type).min, np.iinfo(value_type).max)
    X = sp.csr_matrix((values.astype(value_type), cols, np.searchsorted(rows, np.arange(cells + 1))),
                      shape=(cells, genes))
    X.indices = X.indices.astype(index_type)
    X.indptr = X.indptr.astype(index_type)
    return X


def listed_groups(seed, cells, num_groups=5):
    """Runs of listed cells: repeats, unlisted cells and one empty group."""
    rng = np.random.default_rng(seed)
    lists = [rng.choice(cells, size=rng.integers(1, cells), replace=True) for _ in range(num_groups)]
    lists[2] = np.array([], np.int64)
    group_indices = np.concatenate(lists).astype(np.uint32)
    group_ends = np.cumsum([len(c) for c in lists]).astype(np.uint32)
    return lists, group_indices, group_ends


def counts_mod32(data):
    """Each stored value modulo 2^32: integers by their low bits, floats truncated through int64 with
    NaN, infinities and magnitudes of 2^63 or more giving 0."""
    if np.issubdtype(data.dtype, np.floating):
        x = data.astype(np.float64)
        ok = np.isfinite(x) & (np.abs(x) < 2.0**63)
        whole = np.where(ok, np.trunc(np.where(ok, x, 0)), 0).astype(np.int64)
    else:
        whole = data.astype(np.int64) if np.issubdtype(data.dtype, np.signedinteger) else data
    return (whole.astype(np.uint64, casting="unsafe") & np.uint64(0xFFFFFFFF)).astype(np.uint64)


def dense(X, values):
    """Dense cells x genes float64/uint64 matrix of per-entry `values` (duplicates add)."""
    M = np.zeros(X.shape, values.dtype)
    rows = np.repeat(np.arange(X.shape[0]), np.diff(X.indptr.astype(np.int64)))
    np.add.at(M, (rows, X.indices), values)
    return M


def group_rows(M, lists):
    return np.array([M[c].sum(axis=0) for c in lists]).reshape(len(lists), M.shape[1])


# ---- pseudobulk sums --------------------------------------------------------------------------------

@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
def test_sums_csr_and_csc_match_reference(agg, value_type, index_type):
    X = make_matrix(1, value_type=value_type, index_type=index_type)
    Y = to_csc(X)
    M = dense(X, counts_mod32(X.data))
    lists, group_indices, group_ends = listed_groups(2, X.shape[0])
    want = (group_rows(M, lists) % 2**32).astype(np.uint32)

    group_map = np.random.default_rng(3).integers(-1, 4, X.shape[0]).astype(np.int32)
    want_csc = (group_rows(M, [np.flatnonzero(group_map == g) for g in range(4)]) % 2**32).astype(np.uint32)
    for t in thread_counts(5):
        result = np.full((5, X.shape[1]), 77, np.uint32)
        agg.groupby_sum_csr(X.data, X.indices, X.indptr, group_indices, group_ends, result, t)
        np.testing.assert_array_equal(result, want)
        result = np.full((4, X.shape[1]), 77, np.uint32)
        agg.groupby_sum_csc(Y.data, Y.indices, Y.indptr, group_map, True, result, t)
        np.testing.assert_array_equal(result, want_csc)


def test_csr_and_csc_agree_without_missing(agg):
    X = make_matrix(4, value_type=np.int64)
    Y = to_csc(X)
    group_map = np.random.default_rng(5).integers(0, 3, X.shape[0]).astype(np.int32)
    order = np.argsort(group_map, kind="stable").astype(np.uint32)
    ends = np.cumsum(np.bincount(group_map, minlength=3)).astype(np.uint32)
    a = np.zeros((3, X.shape[1]), np.uint32)
    b = np.ones((3, X.shape[1]), np.uint32)
    agg.groupby_sum_csr(X.data, X.indices, X.indptr, order, ends, a, 3)
    agg.groupby_sum_csc(Y.data, Y.indices, Y.indptr, group_map, False, b, 3)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
def test_csr_and_csc_totals_agree(agg, value_type, index_type):
    # Groups listed in increasing cell order add each gene's values in the CSC storage order, so the
    # two forms give the same float64 bits, on the serial, group-parallel and cell-split paths.
    X = make_matrix(17, value_type=value_type, index_type=index_type)
    Y = to_csc(X)
    group_map = np.random.default_rng(18).integers(0, 3, X.shape[0]).astype(np.int32)
    lists = [np.flatnonzero(group_map == g) for g in range(3)]
    group_indices = np.concatenate(lists).astype(np.uint32)
    group_ends = np.cumsum([len(c) for c in lists]).astype(np.uint32)
    G = X.shape[1]
    want_nnz = group_rows(dense(X, np.ones(X.nnz, np.uint64)), lists).astype(np.uint32)
    want_total = group_rows(dense(X, X.data.astype(np.float64)), lists)
    csc_nnz = np.full((3, G), 5, np.uint32)
    csc_total = np.full((3, G), 5.0)
    agg.groupby_getnnz_and_total_csc_for_gene_subset(Y.data, Y.indices, Y.indptr, group_map,
                                                     np.arange(G, dtype=np.uint32), False, csc_nnz, csc_total, 4)
    np.testing.assert_array_equal(csc_nnz, want_nnz)
    np.testing.assert_allclose(csc_total, want_total, rtol=1e-12)
    for t in [1, 2, 1000]:
        nnz, total = csr_counts(agg, "total", X, group_indices, group_ends, np.arange(G, dtype=np.int32), G, t,
                                rows=3)
        np.testing.assert_array_equal(nnz, csc_nnz)
        if t < 1000:
            assert_same_bits(total, csc_total)
        else:  # the cell-split path adds each block's share of the cells first
            assert_same_bits(total, cell_split_totals(X, X.data, lists, np.arange(G), t, G))


# value, type, what one stored copy adds
CONVERSIONS = [
    (2.9, np.float32, 2),
    (-1.5, np.float32, 2**32 - 1),
    (np.nan, np.float32, 0),
    (np.inf, np.float64, 0),
    (-np.inf, np.float32, 0),
    (2.0**63, np.float64, 0),
    (-(2.0**63), np.float64, 0),
    (2.0**40 + 3.5, np.float64, 3),
    (-(2.0**33) - 2, np.float64, 2**32 - 2),
    (2**32 + 5, np.int64, 5),
    (-3, np.int32, 2**32 - 3),
    (2**64 - 1, np.uint64, 2**32 - 1),
]


@pytest.mark.parametrize("value, value_type, adds", CONVERSIONS)
def test_count_conversion(agg, value, value_type, adds):
    # Two cells with the value and one with 10, all in one group and one gene.
    data = np.array([value, value, 10], value_type)
    indices = np.zeros(3, np.int32)
    indptr = np.arange(4, dtype=np.int32)
    want = (2 * adds + 10) % 2**32
    result = np.zeros((1, 1), np.uint32)
    agg.groupby_sum_csr(data, indices, indptr, np.arange(3, dtype=np.uint32), np.array([3], np.uint32), result, 1)
    assert result[0, 0] == want
    agg.groupby_sum_csc(data, np.arange(3, dtype=np.int32), np.array([0, 3], np.int32), np.zeros(3, np.int32),
                        False, result, 1)
    assert result[0, 0] == want


def test_sum_csr_leaves_rows_beyond_groups_and_no_groups_untouched(agg):
    X = make_matrix(6, value_type=np.uint32)
    result = np.full((4, X.shape[1]), 9, np.uint32)
    agg.groupby_sum_csr(X.data, X.indices, X.indptr, np.zeros(0, np.uint32), np.zeros(0, np.uint32), result, 4)
    assert (result == 9).all()
    # Group 1 has its end before its start: an empty group.
    group_indices = np.array([0, 1, 2, 3], np.uint32)
    agg.groupby_sum_csr(X.data, X.indices, X.indptr, group_indices, np.array([3, 1], np.uint32), result, 2)
    M = dense(X, counts_mod32(X.data))
    np.testing.assert_array_equal(result[0], M[:3].sum(0) % 2**32)
    assert (result[1] == 0).all() and (result[2:] == 9).all()
    # One group holds every listed cell, the trailing empty groups are still cleared.
    for t in [2, 3, 4]:
        result[:] = 9
        agg.groupby_sum_csr(X.data, X.indices, X.indptr, group_indices, np.array([3, 3, 3, 3], np.uint32), result, t)
        np.testing.assert_array_equal(result[0], M[:3].sum(0) % 2**32)
        assert (result[1:] == 0).all()


def test_sum_csc_zeroes_all_of_result(agg):
    X = to_csc(make_matrix(7, value_type=np.float64))
    result = np.full((3, X.shape[1]), 5, np.uint32)
    group_map = np.full(X.shape[0], -1, np.int32)
    group_map[::5] = 0
    for t in [1, 4]:
        agg.groupby_sum_csc(X.data, X.indices, X.indptr, group_map, True, result, t)
        assert (result[1:] == 0).all()


# ---- group-wise counts over CSR ---------------------------------------------------------------------

def cell_split_totals(X, values, lists, gene_map, blocks, num_columns):
    """The cell-split path's float64 totals worked in its order: each block's ceil(n / blocks) share of
    a group's cells in list and storage order, then the block totals in block order from 0.0."""
    out = np.zeros((len(lists), num_columns))
    for g, cells in enumerate(lists):
        chunk = -(-len(cells) // blocks)
        partial = np.zeros((blocks, num_columns))
        for r in range(blocks):
            for x in cells[r * chunk:(r + 1) * chunk]:
                for k in range(X.indptr[x], X.indptr[x + 1]):
                    j = gene_map[X.indices[k]]
                    if j != -1:
                        partial[r, j] = float(values[k]) + partial[r, j]
        for j in range(num_columns):
            s = 0.0
            for r in range(blocks):
                s += partial[r, j]
            out[g, j] = s
    return out


def csr_counts(agg, kind, X, group_indices, group_ends, gene_map, num_columns, threads, rows=5):
    nnz = np.full((rows, num_columns), 33, np.uint32)
    total = np.full((rows, num_columns), -1.0)
    if kind == "all":
        agg.groupby_getnnz_csr(X.indices, X.indptr, group_indices, group_ends, nnz, threads)
    elif kind == "subset":
        agg.groupby_getnnz_csr_for_gene_subset(X.indices, X.indptr, group_indices, group_ends, gene_map, nnz,
                                               threads)
    else:
        agg.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, group_indices, group_ends,
                                                         gene_map, nnz, total, threads)
    return nnz, total


# thread counts by path (5 groups): serial, group-parallel (0 = default team, <= groups), cell-split
CSR_PATHS = [1, 0, 3, 5, 6, 8, 16]


@pytest.mark.parametrize("kind", ["all", "subset", "total"])
@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_csr_counts_on_every_path(agg, kind, index_type):
    X = make_matrix(8, value_type=np.float64, index_type=index_type)
    X.data[::3] = 0.0  # explicit zeros count as entries
    G = X.shape[1]
    lists, group_indices, group_ends = listed_groups(9, X.shape[0])
    if kind == "all":
        gene_map, num_columns = np.arange(G, dtype=np.int32), G
    else:
        gene_map = np.full(G, -1, np.int32)
        gene_map[[0, 3, 4, 9, 12]] = [2, 0, 1, 3, 4]
        num_columns = 5
    mapped = gene_map[X.indices]
    kept = mapped != -1
    P = np.zeros((X.shape[0], num_columns), np.uint64)
    V = np.zeros((X.shape[0], num_columns))
    rows = np.repeat(np.arange(X.shape[0]), np.diff(X.indptr))
    np.add.at(P, (rows[kept], mapped[kept]), 1)
    np.add.at(V, (rows[kept], mapped[kept]), X.data[kept])
    want_nnz = group_rows(P, lists).astype(np.uint32)
    serial_nnz, serial_total = csr_counts(agg, kind, X, group_indices, group_ends, gene_map, num_columns, 1)
    np.testing.assert_array_equal(serial_nnz, want_nnz)
    if kind == "total":
        np.testing.assert_allclose(serial_total, group_rows(V, lists), rtol=1e-12)
    for t in CSR_PATHS:
        nnz, total = csr_counts(agg, kind, X, group_indices, group_ends, gene_map, num_columns, t)
        np.testing.assert_array_equal(nnz, want_nnz)
        if kind != "total":
            continue
        if t <= 5:
            assert_same_bits(total, serial_total)  # group paths add in list and storage order
        else:
            assert_same_bits(total, cell_split_totals(X, X.data, lists, gene_map, t, num_columns))


def test_cell_split_shares_and_rows_beyond_groups(agg):
    # One group of 10 cells, one of 3, with 8 and 4 blocks: shares of 2/1 and 3,3,3,1 cells and empty
    # shares; the counts do not change, rows beyond the groups are not touched.
    X = make_matrix(10, cells=12, genes=6, value_type=np.float32)
    lists = [np.arange(10), np.array([11, 0, 5])]
    group_indices = np.concatenate(lists).astype(np.uint32)
    group_ends = np.array([10, 13], np.uint32)
    gene_map = np.arange(6, dtype=np.int32)
    want_nnz = group_rows(dense(X, np.ones(X.nnz, np.uint64)), lists)
    for t in [4, 8, 20]:
        nnz, total = csr_counts(agg, "total", X, group_indices, group_ends, gene_map, 6, t, rows=3)
        np.testing.assert_array_equal(nnz[:2], want_nnz)
        assert_same_bits(total[:2], cell_split_totals(X, X.data, lists, gene_map, t, 6))
        assert (nnz[2] == 33).all() and (total[2] == -1).all()


def test_csr_counts_without_columns_or_groups(agg):
    X = make_matrix(11)
    _, group_indices, group_ends = listed_groups(12, X.shape[0])
    # Without columns the listed cells have no stored entries; serial and group-parallel accept it.
    no_entries = np.zeros(X.shape[0] + 1, np.int32)
    for t in [1, 0, 5]:
        agg.groupby_getnnz_csr(X.indices, no_entries, group_indices, group_ends, np.zeros((5, 0), np.uint32), t)
    with pytest.raises(ValueError, match="no columns"):
        agg.groupby_getnnz_csr(X.indices, no_entries, group_indices, group_ends, np.zeros((5, 0), np.uint32), 6)
    nnz = np.full((2, X.shape[1]), 4, np.uint32)
    none = np.zeros(0, np.uint32)
    for t in [1, 0, 2]:
        agg.groupby_getnnz_csr(X.indices, X.indptr, none, none, nnz, t)
        assert (nnz == 4).all()


@pytest.mark.parametrize("genes", [pytest.param(2**20, marks=skip_if_sanitized(ABORTING_NEW)), 2**31])
def test_cell_split_scratch_out_of_memory(agg, genes):
    # num_threads x genes scratch entries that cannot be allocated (or addressed): MemoryError, nothing
    # written. The wide nnz is a view of 8 bytes: nothing may be written through it.
    backing = np.full(2, 5, np.uint32)
    nnz = np.lib.stride_tricks.as_strided(backing, shape=(1, genes), strides=(4 * genes, 4))
    with pytest.raises(MemoryError):
        agg.groupby_getnnz_csr(np.zeros(0, np.int32), np.zeros(2, np.int32), np.array([0], np.uint32),
                               np.array([1], np.uint32), nnz, 2**32 - 1)
    assert (backing == 5).all()


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("value, value_type, adds", [
    (2**53 + 1, np.int64, 2.0**53),
    (2**64 - 1, np.uint64, 2.0**64),
    (0.1, np.float32, float(np.float32(0.1))),
])
def test_totals_convert_to_float64(agg, fmt, value, value_type, adds):
    data = np.array([value], value_type)
    nnz = np.zeros((1, 1), np.uint32)
    total = np.zeros((1, 1))
    if fmt == "csr":
        agg.groupby_getnnz_and_total_csr_for_gene_subset(data, np.array([0], np.int32), np.array([0, 1], np.int32),
                                                         np.array([0], np.uint32), np.array([1], np.uint32),
                                                         np.array([0], np.int32), nnz, total, 1)
    else:
        agg.groupby_getnnz_and_total_csc_for_gene_subset(data, np.array([0], np.int32), np.array([0, 1], np.int32),
                                                         np.array([0], np.int32), np.array([0], np.uint32), False,
                                                         nnz, total, 1)
    assert nnz[0, 0] == 1 and total[0, 0] == adds


SMALL_TEAM_SCRIPT = """
import numpy as np
from tamul.x86_64_v{level} import aggrovar as agg
rng = np.random.default_rng(0)
cells, genes = 50, 30
indptr = np.concatenate([[0], np.cumsum(rng.integers(0, 12, cells))]).astype(np.int32)
indices = rng.integers(0, genes, indptr[-1]).astype(np.int32)
data = rng.random(indptr[-1]) * 5
group_indices = rng.integers(0, cells, 70).astype(np.uint32)
group_ends = np.array([40, 70], np.uint32)
nnz = np.zeros((2, genes), np.uint32)
total = np.zeros((2, genes))
agg.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, group_indices, group_ends,
                                                 np.arange(genes, dtype=np.int32), nnz, total, 8)
sums = np.zeros((3, cells), np.uint32)  # the same matrix read as CSC: 30 "cells" by 50 "genes"
agg.groupby_sum_csc(data * 100, indices, indptr, np.arange(genes, dtype=np.int32) % 3, False, sums, 8)
print(nnz.tobytes().hex(), total.tobytes().hex(), sums.tobytes().hex())
"""


def test_a_smaller_team_than_requested_gives_the_same_results(level):
    # The runtime may grant fewer threads than a section asks for; every block still runs once.
    code = SMALL_TEAM_SCRIPT.format(level=level)
    full = run_python(code)
    limited = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    assert full.returncode == 0 and limited.returncode == 0, full.stderr + limited.stderr
    assert full.stdout == limited.stdout and len(full.stdout) > 100


# ---- group-wise counts over CSC ---------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["all", "subset", "total"])
@pytest.mark.parametrize("has_missing", [True, False])
@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_csc_counts_match_reference(agg, kind, has_missing, index_type):
    X = make_matrix(13, value_type=np.float32, index_type=index_type)
    X.data[::4] = 0
    Y = to_csc(X)
    rng = np.random.default_rng(14)
    group_map = rng.integers(-1 if has_missing else 0, 4, X.shape[0]).astype(np.int32)
    gene_map = (np.arange(X.shape[1], dtype=np.uint32) if kind == "all"
                else np.array([5, 0, 12, 5, 4, 7], np.uint32))  # repeats and an empty gene
    P = dense(X, np.ones(X.nnz, np.uint64))[:, gene_map]
    V = dense(X, X.data.astype(np.float64))[:, gene_map]
    lists = [np.flatnonzero(group_map == g) for g in range(4)]
    want_nnz = group_rows(P, lists).astype(np.uint32)
    want_total = group_rows(V, lists)
    first = None
    for t in thread_counts(len(gene_map)):
        nnz = np.full((4, len(gene_map)), 8, np.uint32)
        total = np.full((4, len(gene_map)), 3.0)
        if kind == "all":
            agg.groupby_getnnz_csc(Y.indices, Y.indptr, group_map, has_missing, nnz, t)
        elif kind == "subset":
            agg.groupby_getnnz_csc_for_gene_subset(Y.indices, Y.indptr, group_map, gene_map, has_missing, nnz, t)
        else:
            agg.groupby_getnnz_and_total_csc_for_gene_subset(Y.data, Y.indices, Y.indptr, group_map, gene_map,
                                                             has_missing, nnz, total, t)
            np.testing.assert_allclose(total, want_total, rtol=1e-12)
            first = total if first is None else first
            assert_same_bits(total, first)
        np.testing.assert_array_equal(nnz, want_nnz)


@pytest.mark.parametrize("num_groups", [1024, 1025])
def test_csc_with_many_groups(agg, num_groups):
    # Up to 1024 groups a column is assembled in a buffer, beyond that in place: the same results.
    X = make_matrix(15, cells=1500, genes=12, value_type=np.int64)
    Y = to_csc(X)
    group_map = np.random.default_rng(16).integers(-1, num_groups, X.shape[0]).astype(np.int32)
    lists = [np.flatnonzero(group_map == g) for g in range(num_groups)]
    want_sums = (group_rows(dense(X, counts_mod32(X.data)), lists) % 2**32).astype(np.uint32)
    want_nnz = group_rows(dense(X, np.ones(X.nnz, np.uint64)), lists).astype(np.uint32)
    want_total = group_rows(dense(X, X.data.astype(np.float64)), lists)
    gene_map = np.arange(X.shape[1], dtype=np.uint32)
    for t in [1, 4]:
        sums = np.full((num_groups, X.shape[1]), 3, np.uint32)
        nnz = np.full((num_groups, X.shape[1]), 3, np.uint32)
        total = np.full((num_groups, X.shape[1]), 3.0)
        agg.groupby_sum_csc(Y.data, Y.indices, Y.indptr, group_map, True, sums, t)
        np.testing.assert_array_equal(sums, want_sums)
        agg.groupby_getnnz_and_total_csc_for_gene_subset(Y.data, Y.indices, Y.indptr, group_map, gene_map, True,
                                                         nnz, total, t)
        np.testing.assert_array_equal(nnz, want_nnz)
        np.testing.assert_array_equal(total, want_total)  # whole numbers below 2^53: exact


def test_csc_counts_without_entries_or_columns(agg):
    indptr = np.zeros(4, np.int32)
    empty = np.zeros(0, np.int32)
    nnz = np.full((2, 3), 6, np.uint32)
    total = np.full((2, 3), 6.0)
    agg.groupby_getnnz_and_total_csc_for_gene_subset(np.zeros(0, np.float32), empty, indptr, np.zeros(2, np.int32),
                                                     np.arange(3, dtype=np.uint32), True, nnz, total, 3)
    assert (nnz == 0).all() and (total == 0).all()
    for t in [0, 1, 4]:
        agg.groupby_getnnz_csc(empty, np.zeros(1, np.int32), np.zeros(2, np.int32), False, np.zeros((2, 0), np.uint32), t)


@pytest.mark.parametrize("call", ["sum", "getnnz"])
def test_csc_refuses_empty_indptr(agg, call):
    result = np.full((2, 3), 7, np.uint32)
    empty = np.zeros(0, np.int32)
    with pytest.raises(ValueError, match="indptr"):
        if call == "sum":
            agg.groupby_sum_csc(np.zeros(0, np.float32), empty, empty, np.zeros(2, np.int32), False, result, 2)
        else:
            agg.groupby_getnnz_csc(empty, empty, np.zeros(2, np.int32), False, result, 2)
    assert (result == 7).all()


# ---- detection rates, fold changes, candidates --------------------------------------------------------

def reference_rates(count, total, cells, total_cells, min_rate=None, min_fc=None):
    """Float32 NumPy reference in the stated order: rounded reciprocal times count, then numerator and
    quotient, with uint32 wrap-around for the background differences."""
    with np.errstate(divide="ignore", invalid="ignore"):
        inverse = np.float32(1) / cells.astype(np.float32)
        rate = (inverse[:, None] * count.astype(np.float32)).astype(np.float32)
        background_cells = (np.uint32(total_cells) - cells).astype(np.uint32).astype(np.float32)
        background = (total[None, :] - count).astype(np.uint32).astype(np.float32)
        fc = ((rate * background_cells[:, None]).astype(np.float32) / background).astype(np.float32)
    marks = None
    if min_rate is not None:
        marks = ((rate >= np.float32(min_rate)) & (fc >= np.float32(min_fc))).astype(np.uint8)
    return rate, fc, marks


def rate_inputs():
    rng = np.random.default_rng(20)
    cells = np.array([10, 0, 7, 30, 1], np.uint32)  # a cell type without cells
    count = np.minimum(rng.integers(0, 12, (5, 9)), cells[:, None]).astype(np.uint32)
    count[0, 0] = 9  # 9 of 10
    count[:, 1] = 0  # detected nowhere: rate 0, fold change NaN
    count[2, 2], count[[0, 1, 3, 4], 2] = 5, 0  # detected only in one cell type: fold change +inf
    total = count.sum(0).astype(np.uint32)
    total[3] -= 1  # inconsistent total: the background count wraps
    return count, total, cells, 25  # below the 30 cells of cell type 3: its background wraps


def test_rates_fold_changes_and_candidates(agg):
    count, total, cells, total_cells = rate_inputs()
    want_rate, want_fc, want_marks = reference_rates(count, total, cells, total_cells, 0.5, 2.0)
    assert want_rate[0, 0] == np.nextafter(np.float32(0.9), np.float32(1))
    assert np.isinf(want_fc[2, 2]) and np.isnan(want_fc[0, 1]) and np.isnan(want_rate[1, 0])
    for t in thread_counts(5):
        rate = np.full(count.shape, -1, np.float32)
        fc = np.full(count.shape, -1, np.float32)
        marks = np.full(count.shape, 7, np.uint8)
        agg.get_detection_rate(count, total, cells, total_cells, rate, t)
        assert_same_bits(rate, want_rate)
        rate[:] = -1
        agg.get_detection_rate_and_fold_change(count, total, cells, total_cells, rate, fc, t)
        assert_same_bits(rate, want_rate)
        assert_same_bits(fc, want_fc)
        fc[:] = -1
        agg.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, total_cells, 0.5, 2.0,
                                                                     rate, fc, marks, t)
        assert_same_bits(fc, want_fc)
        np.testing.assert_array_equal(marks, want_marks)


def test_thresholds_pass_when_equal(agg):
    count = np.array([[1, 2]], np.uint32)
    total = np.array([2, 2], np.uint32)
    cells = np.array([2], np.uint32)
    rate = np.zeros((1, 2), np.float32)
    fc = np.zeros((1, 2), np.float32)
    marks = np.zeros((1, 2), np.bool_)
    # Gene 0: rate 0.5, fold change 0.5 x 2 / 1 = 1; gene 1: rate 1, fold change 1 x 2 / 0 = inf.
    agg.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, 4, 0.5, 1.0, rate, fc, marks, 2)
    np.testing.assert_array_equal(fc, [[1.0, np.inf]])
    np.testing.assert_array_equal(marks, [[True, True]])


def test_outputs_larger_than_the_counts(agg):
    # Outputs with more rows and columns than detection_count: only the first block of each is written,
    # at its own rows; pareto_front reads the block of detection_rate's shape from the larger arrays.
    count, total, cells, total_cells = rate_inputs()
    want_rate, want_fc, want_marks = reference_rates(count, total, cells, total_cells, 0.5, 2.0)
    C, G = count.shape
    for t in [1, 3]:
        rate = np.full((C + 1, G + 3), -1, np.float32)
        fc = np.full((C + 2, G + 5), -1, np.float32)
        marks = np.full((C + 1, G + 2), 7, np.uint8)
        agg.get_detection_rate(count, total, cells, total_cells, rate, t)
        assert_same_bits(rate[:C, :G], want_rate)
        rate[:] = -1
        agg.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, total_cells, 0.5, 2.0,
                                                                     rate, fc, marks, t)
        assert_same_bits(rate[:C, :G], want_rate)
        assert_same_bits(fc[:C, :G], want_fc)
        np.testing.assert_array_equal(marks[:C, :G], want_marks)
        assert (rate[C:] == -1).all() and (rate[:, G:] == -1).all()
        assert (fc[C:] == -1).all() and (fc[:, G:] == -1).all()
        assert (marks[C:] == 7).all() and (marks[:, G:] == 7).all()
        rate = np.full((C, G + 3), -1, np.float32)
        agg.get_detection_rate_and_fold_change(count, total, cells, total_cells, rate, fc, t)
        assert_same_bits(rate[:, :G], want_rate)
        assert_same_bits(fc[:C, :G], want_fc)

        dr = np.nan_to_num(want_rate)
        wide_fc = np.full((C + 1, G + 4), 100, np.float32)
        wide_fc[:C, :G] = np.nan_to_num(want_fc)
        wide_marks = np.full((C + 1, G + 4), 1, np.uint8)
        agg.pareto_front(dr, wide_fc, wide_marks, t)
        want_front = np.array([brute_force_front(dr[c], wide_fc[c, :G], np.ones(G, np.uint8)) for c in range(C)])
        np.testing.assert_array_equal(wide_marks[:C, :G], want_front)
        assert (wide_marks[C:] == 1).all() and (wide_marks[:, G:] == 1).all()


def test_no_cell_types_or_genes_write_nothing(agg):
    for shape in [(0, 4), (3, 0)]:
        count = np.zeros(shape, np.uint32)
        rate = np.zeros(shape, np.float32)
        agg.get_detection_rate(count, np.zeros(shape[1], np.uint32), np.ones(shape[0], np.uint32), 5, rate, 0)
        agg.get_detection_rate_and_fold_change(count, np.zeros(shape[1], np.uint32), np.ones(shape[0], np.uint32),
                                               5, rate, rate.copy(), 0)
        agg.pareto_front(rate, rate.copy(), np.zeros(shape, np.uint8), 3)


# ---- Pareto fronts --------------------------------------------------------------------------------

def brute_force_front(dr, fc, marks):
    """Candidates that no other candidate matches in both measures and beats in one; among exactly
    equal unbeaten pairs, only the highest index."""
    keep = np.zeros_like(marks)
    idx = np.flatnonzero(marks)
    for i in idx:
        beaten = any((dr[j] >= dr[i] and fc[j] >= fc[i] and (dr[j] > dr[i] or fc[j] > fc[i])) or
                     (dr[j] == dr[i] and fc[j] == fc[i] and j > i) for j in idx if j != i)
        keep[i] = marks[i] if not beaten else 0
    return keep


@pytest.mark.parametrize("threads", [1, 0, 2, 7])
def test_pareto_front_of_candidates_with_ties(agg, threads):
    rng = np.random.default_rng(30)
    # Coarse values make many exact ties, in one measure or both.
    dr = rng.integers(0, 6, (6, 40)).astype(np.float32) / 4
    fc = rng.integers(0, 6, (6, 40)).astype(np.float32)
    marks = ((dr >= 0.5) & (fc >= 1)).astype(np.uint8) * np.uint8(2)  # any non-zero byte is a mark
    got = marks.copy()
    agg.pareto_front(dr, fc, got, threads)
    want = np.array([brute_force_front(dr[c], fc[c], marks[c]) for c in range(6)])
    np.testing.assert_array_equal(got, want)
    assert set(np.unique(got)) <= {0, 2}


# row values, marks, survivors with 1 thread, survivors with more threads
PARETO_CASES = [
    # Two equal candidates: only the later survives.
    ([0.5, 0.5, 0.2], [2.0, 2.0, 1.0], [1, 1, 0], [0, 1, 0], [0, 1, 0]),
    # An unmarked gene better in both measures clears the candidate only in the parallel form.
    ([0.9, 0.5], [5.0, 2.0], [0, 1], [0, 1], [0, 0]),
    # A single candidate stays.
    ([0.1, 0.9], [1.0, 9.0], [1, 0], [1, 0], [0, 0]),
    # Better in one measure is no reason to clear; of the equal pair 0 and 2 the later survives.
    ([0.5, 0.9, 0.5], [2.0, 1.0, 2.0], [1, 1, 1], [0, 1, 1], [0, 1, 1]),
    # A NaN rate beats nothing and, in the parallel form, counts as equal to any rate: with equal fold
    # changes the earlier gene is cleared and the NaN gene is not.
    ([0.5, np.nan], [2.0, 2.0], [1, 1], [0, 1], [0, 1]),
]


@pytest.mark.parametrize("dr, fc, marks, serial, parallel", PARETO_CASES)
def test_pareto_front_forms(agg, dr, fc, marks, serial, parallel):
    dr = np.array([dr], np.float32)
    fc = np.array([fc], np.float32)
    for threads, want in [(1, serial), (3, parallel), (0, parallel)]:
        got = np.array([marks], np.uint8)
        agg.pareto_front(dr, fc, got, threads)
        np.testing.assert_array_equal(got[0], want)


# ---- binding --------------------------------------------------------------------------------------

def test_binding_errors(agg):
    X = make_matrix(40)
    result = np.zeros((2, X.shape[1]), np.uint32)
    gi, ge = np.array([0, 1], np.uint32), np.array([1, 2], np.uint32)
    with pytest.raises(TypeError, match="No matching signature found"):
        agg.groupby_sum_csr(np.zeros(X.nnz, np.float16), X.indices, X.indptr, gi, ge, result, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        agg.groupby_sum_csr(X.data, X.indices, X.indptr.astype(np.int64), gi, ge, result, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        agg.groupby_sum_csr(X.data, X.indices, X.indptr, gi, ge, result, -1)
    with pytest.raises(TypeError, match="must not be None"):
        agg.groupby_sum_csr(X.data, X.indices, X.indptr, None, ge, result, 1)
    result.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        agg.groupby_sum_csr(X.data, X.indices, X.indptr, gi, ge, result, 1)
    # Read-only inputs are accepted; keywords bind by name.
    for a in (X.data, X.indices, X.indptr, gi, ge):
        a.setflags(write=False)
    out = np.zeros((2, X.shape[1]), np.uint32)
    agg.groupby_sum_csr(data=X.data, indices=X.indices, indptr=X.indptr, group_indices=gi, group_ends=ge,
                        result=out, num_threads=2)
    rate = np.zeros((1, 1), np.float32)
    with pytest.raises(ValueError, match="read-only"):
        ro = rate.copy()
        ro.setflags(write=False)
        agg.pareto_front(ro, rate, np.zeros((1, 1), np.uint8), 1)
    with pytest.raises(TypeError):
        agg.get_detection_rate_and_fold_change_and_pareto_candidates(
            np.zeros((1, 1), np.uint32), np.zeros(1, np.uint32), np.ones(1, np.uint32), 1, "x", 1.0, rate,
            rate.copy(), np.zeros((1, 1), np.uint8), 1)
