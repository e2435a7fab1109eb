"""normalize_csr / normalize_csc against the SciPy/NumPy code a user would write: scale the rows with
scipy.sparse.diags, then numpy.log1p on .data. Also times one multi-threaded read of the matrix's
bytes, the memory-bandwidth reference."""
import gc

import numpy as np
import scipy.sparse as sp

from common import CountMatrix, all_cores, bandwidth_line, median_time, mod, report

CELLS, GENES, DENSITY = 200_000, 20_000, 0.05


def scipy_normalize(X, method):
    totals = np.asarray(X.sum(axis=1)).ravel()
    target = 1e4 if method == 0 else totals.mean()
    with np.errstate(divide="ignore"):
        scale = np.where(totals > 0, target / totals, 0).astype(np.float32)
    Y = sp.diags(scale) @ X
    Y.data = np.log1p(Y.data)
    return Y


def max_difference(a, b, chunk=10_000_000):
    worst = 0.0
    for s in range(0, a.size, chunk):
        worst = max(worst, float(np.max(np.abs(a[s:s + chunk] - b[s:s + chunk]))))
    return worst


def run():
    normalize = mod("normalize")
    M = CountMatrix(CELLS, GENES, DENSITY)
    data, indices, indptr, sizes, matrix_bytes, one_pass = M.data, M.indices, M.indptr, M.sizes, M.nbytes, M.one_pass
    X = M.csr()
    threads = all_cores()
    out = np.empty(X.nnz, np.float32)
    row_sums = np.empty(CELLS, np.uint64)
    same_all = True

    for method, name in [(0, "target 10000"), (1, "mean target")]:
        def ours(t=threads):
            normalize.normalize_csr(data, indices, indptr, None, out, row_sums, CELLS, method, t)

        t_ours = median_time(ours)
        t_ours_1 = median_time(lambda: ours(1), repeats=1)
        Y = scipy_normalize(X, method)
        Y.sort_indices()  # the product leaves rows unsorted
        same = Y.nnz == X.nnz and np.array_equal(Y.indices, indices) and max_difference(Y.data, out) < 1e-4
        del Y
        gc.collect()
        t_scipy = median_time(lambda: scipy_normalize(X, method), repeats=3)
        gc.collect()
        report(f"normalize_csr log1p, {name}", sizes, threads, t_ours, t_scipy, same, peer="scipy")
        report(f"normalize_csr log1p, {name}", sizes, 1, t_ours_1, t_scipy, same, peer="scipy")
        bandwidth_line(f"normalize_csr log1p, {name}", matrix_bytes, one_pass, t_ours)
        same_all &= same

    # The same matrix as CSC: the same results, checked at a sample of stored values.
    del X
    gc.collect()
    Z = sp.csr_matrix((data, indices, indptr), shape=(CELLS, GENES)).tocsc()
    csc_out = np.empty(Z.nnz, np.float32)

    def ours_csc():
        normalize.normalize_csc(Z.data, Z.indices, Z.indptr, None, csc_out, row_sums, CELLS, 1, threads)

    t_csc = median_time(ours_csc)
    sample = np.random.default_rng(1).integers(0, Z.nnz, size=20_000)
    genes = np.searchsorted(Z.indptr, sample, side="right") - 1
    cells = Z.indices[sample]
    at_csr = [indptr[c] + np.searchsorted(indices[indptr[c]:indptr[c + 1]], g) for c, g in zip(cells, genes)]
    same = bool(np.array_equal(csc_out[sample], out[np.array(at_csr)]))
    t_scipy_csc = median_time(lambda: scipy_normalize(Z, 1), repeats=3)
    report("normalize_csc log1p, mean target", sizes, threads, t_csc, t_scipy_csc, same, peer="scipy")
    bandwidth_line("normalize_csc log1p, mean target", matrix_bytes, one_pass, t_csc)
    return same_all and same
