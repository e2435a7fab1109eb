"""aggrovar's pseudobulk sums against the SciPy code a user would write: the product of a groups x cells
indicator matrix with the counts, in CSR and in CSC form (the CSC matrix is generated as the CSR form of
genes x cells, after the CSR one is freed, to stay within the memory budget)."""
import gc

import numpy as np
import scipy.sparse as sp

from common import CountMatrix, all_cores, bandwidth_line, median_time, mod, random_counts_csr, report

CELLS, GENES, DENSITY, GROUPS = 200_000, 20_000, 0.05, 500


def run():
    agg = mod("aggrovar")
    M = CountMatrix(CELLS, GENES, DENSITY)
    X = M.csr()
    labels = np.random.default_rng(1).integers(0, GROUPS, CELLS)
    group_indices = np.argsort(labels, kind="stable").astype(np.uint32)
    group_ends = np.cumsum(np.bincount(labels, minlength=GROUPS)).astype(np.uint32)
    indicator = sp.csr_matrix((np.ones(CELLS, np.float32), (labels, np.arange(CELLS))), shape=(GROUPS, CELLS))
    result = np.empty((GROUPS, GENES), np.uint32)
    threads = all_cores()

    def ours(t):
        agg.groupby_sum_csr(M.data, M.indices, M.indptr, group_indices, group_ends, result, t)

    t_ours = median_time(lambda: ours(threads))
    t_ours_1 = median_time(lambda: ours(1), repeats=3)
    t_scipy = median_time(lambda: indicator @ X, repeats=3)
    same = np.array_equal(result, (indicator @ X).toarray().astype(np.uint32))
    sizes = f"{M.sizes} groups={GROUPS}"
    report("groupby_sum_csr", sizes, threads, t_ours, t_scipy, same, peer="scipy")
    report("groupby_sum_csr", sizes, 1, t_ours_1, t_scipy, same, peer="scipy")
    bandwidth_line("groupby_sum_csr", M.nbytes, M.one_pass, t_ours)
    del X, M
    gc.collect()

    data, indices, indptr = random_counts_csr(GENES, CELLS, DENSITY, seed=2)
    Y = sp.csc_matrix((data, indices, indptr), shape=(CELLS, GENES))
    group_map = labels.astype(np.int32)

    def ours_csc(t):
        agg.groupby_sum_csc(data, indices, indptr, group_map, False, result, t)

    t_csc = median_time(lambda: ours_csc(threads))
    t_csc_1 = median_time(lambda: ours_csc(1), repeats=3)
    t_scipy_csc = median_time(lambda: indicator @ Y, repeats=3)
    same_csc = np.array_equal(result, (indicator @ Y).toarray().astype(np.uint32))
    report("groupby_sum_csc", sizes, threads, t_csc, t_scipy_csc, same_csc, peer="scipy")
    report("groupby_sum_csc", sizes, 1, t_csc_1, t_scipy_csc, same_csc, peer="scipy")
    del Y, data, indices, indptr, indicator
    gc.collect()
    return bool(same and same_csc)
