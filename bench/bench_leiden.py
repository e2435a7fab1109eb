"""Shared-nearest-neighbour graph and Leiden clustering against what a user would otherwise run:
mesk against the SciPy expression (A A^T of the self-inclusive neighbour indicator, then Jaccard),
orvane against leidenalg's RBConfigurationVertexPartition (quality and time side by side), and
orvane_multiresolution with 8 resolutions on all cores against 8 leidenalg runs.

Sizes: mesk on 200,000 cells with k = 20. The leidenalg cases run on 80,000 cells: an igraph of the
200,000-cell graph (34M edges) needs about 8 GB, above what one benchmark may take on the shared
machine."""
import time

import numpy as np
import scipy.sparse as sp

import common

MESK_CELLS, LEIDEN_CELLS, K, DIMS, CLUSTERS = 200_000, 80_000, 20, 10, 30
RESOLUTIONS = np.array([0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0], np.float32)
SEED = 0


def neighbour_table(cells, seed=0):
    """k nearest neighbours (self excluded) of points drawn from Gaussian clusters."""
    from sklearn.neighbors import NearestNeighbors

    rng = np.random.default_rng(seed)
    centers = rng.normal(0, 2, (CLUSTERS, DIMS))  # neighbouring clusters overlap
    points = (centers[rng.integers(0, CLUSTERS, cells)] + rng.normal(0, 1, (cells, DIMS))).astype(np.float32)
    search = NearestNeighbors(n_neighbors=K, n_jobs=min(8, common.all_cores())).fit(points)
    return search.kneighbors(return_distance=False).astype(np.uint32)


def scipy_snn(table):
    """The SciPy expression: shared members of the self-inclusive neighbourhoods, Jaccard weights."""
    n, k = table.shape
    rows = np.repeat(np.arange(n), k + 1)
    cols = np.concatenate([np.arange(n, dtype=np.uint32)[:, None], table], axis=1).ravel()
    A = sp.csr_matrix((np.ones(rows.size, np.float32), (rows, cols)), shape=(n, n))
    S = (A @ A.T).tocsr()
    S.setdiag(0)
    S.eliminate_zeros()
    S.sort_indices()
    S.data = S.data / (np.float32(2 * (k + 1)) - S.data)
    return S


def snn(mesk, table, threads):
    indptr = np.empty(table.shape[0] + 1, np.int64)
    indices, data = mesk(table, None, indptr, 1, "X_neighbors", threads)
    return indices, data, indptr


def bench_mesk():
    mesk = common.mod("mesk").mesk
    table = neighbour_table(MESK_CELLS)
    start = time.perf_counter()
    S = scipy_snn(table)
    theirs = time.perf_counter() - start
    sizes = f"{MESK_CELLS} cells k={K} nnz={S.nnz / 1e6:.0f}M"
    ok = True
    for threads in (1, common.all_cores()):
        ours = common.median_time(lambda: snn(mesk, table, threads), repeats=3)
        indices, data, indptr = snn(mesk, table, threads)
        same = (np.array_equal(indptr, S.indptr) and np.array_equal(indices, S.indices)
                and np.array_equal(data, S.data))
        ok &= same
        common.report("mesk", sizes, threads, ours, theirs, same, peer="scipy")
    return ok


def quality(data, indices, indptr, membership, resolution):
    """Sum over communities of internal weight - resolution * degree^2 / (2 * total weight)."""
    n = indptr.size - 1
    A = sp.csr_matrix((data.astype(np.float64), indices, indptr), shape=(n, n)).tocoo()
    membership = np.asarray(membership, np.int64)
    degrees = np.bincount(A.row, weights=A.data, minlength=n)
    inside = A.data[membership[A.row] == membership[A.col]].sum() / 2
    return inside - resolution * (np.bincount(membership, weights=degrees) ** 2).sum() / (2 * degrees.sum())


def bench_leiden():
    import igraph
    import leidenalg

    orvane = common.mod("orvane")
    table = neighbour_table(LEIDEN_CELLS, seed=1)
    indices32, data, indptr = snn(common.mod("mesk").mesk, table, common.all_cores())
    indices = indices32.astype(np.int64)
    n = LEIDEN_CELLS
    U = sp.triu(sp.csr_matrix((data, indices32, indptr), shape=(n, n)), 1).tocoo()
    graph = igraph.Graph(n=n, edges=np.column_stack([U.row, U.col]), edge_attrs={"w": U.data.astype(np.float64)})
    del U
    sizes = f"{n} cells nnz={data.size / 1e6:.0f}M"

    def theirs_at(resolution):
        start = time.perf_counter()
        p = leidenalg.find_partition(graph, leidenalg.RBConfigurationVertexPartition, weights="w",
                                     resolution_parameter=float(resolution), seed=SEED)
        return time.perf_counter() - start, quality(data, indices, indptr, p.membership, resolution)

    def ours_at(resolution):
        labels = np.empty(n, np.uint32)
        orvane.orvane(data, indices, indptr, table, labels, resolution, 1, SEED, False)
        return labels

    ok = True
    their_runs = [theirs_at(r) for r in RESOLUTIONS]
    singles = [ours_at(r) for r in RESOLUTIONS]
    one = list(RESOLUTIONS).index(1.0)
    ours = common.median_time(lambda: ours_at(1.0), repeats=3)
    ours_q, theirs_q = quality(data, indices, indptr, singles[one], 1.0), their_runs[one][1]
    same = ours_q >= theirs_q - 0.01 * abs(theirs_q)
    ok &= same
    common.report("orvane resolution=1", sizes, 1, ours, their_runs[one][0], same, peer="leidenalg")
    print(f"{'':<38} quality ours={ours_q:.1f} leidenalg={theirs_q:.1f}", flush=True)

    out = np.empty((len(RESOLUTIONS), n), np.uint32)
    counts = np.empty(len(RESOLUTIONS), np.uint32)

    def multi(threads):
        orvane.orvane_multiresolution(data, indices, indptr, table, out, counts, RESOLUTIONS, 1, SEED, threads)

    theirs_all = sum(t for t, _ in their_runs)
    for threads in sorted({1, len(RESOLUTIONS), common.all_cores()}):
        seconds = common.median_time(lambda: multi(threads), repeats=3)
        same = all(np.array_equal(out[r], singles[r]) for r in range(len(RESOLUTIONS)))
        ok &= same
        common.report(f"orvane_multiresolution x{len(RESOLUTIONS)}", sizes, threads, seconds, theirs_all, same,
                      peer="leidenalg")
    qualities = [(quality(data, indices, indptr, out[r], res), their_runs[r][1]) for r, res in enumerate(RESOLUTIONS)]
    print(f"{'':<38} quality ours/leidenalg per resolution: "
          + " ".join(f"{res:g}:{o / t:.4f}" for res, (o, t) in zip(RESOLUTIONS, qualities)), flush=True)
    return ok


def run():
    ok = bench_mesk()
    return bench_leiden() and ok


if __name__ == "__main__":
    run()
