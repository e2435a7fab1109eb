"""tarm's per-gene statistics against the SciPy/NumPy code a user would write: X.mean(axis=0) and
X.multiply(X).mean(axis=0) for means and variances, np.minimum and np.bincount for clipped sums.
Also times one multi-threaded read of the matrix's bytes, the memory-bandwidth reference."""
import gc

import numpy as np
import scipy.sparse as sp

from common import CountMatrix, all_cores, bandwidth_line, median_time, mod, report

CELLS, GENES, DENSITY = 200_000, 20_000, 0.05


def scipy_mean_var(X, dtype=None):
    n = X.shape[0]
    mean = np.asarray(X.mean(axis=0, dtype=dtype)).ravel()
    mean_sq = np.asarray(X.multiply(X).mean(axis=0, dtype=dtype)).ravel()
    return mean, (mean_sq - mean**2) * (n / (n - 1))


def numpy_clipped(X, clip):
    clipped = np.minimum(X.data, clip[X.indices])
    return (np.bincount(X.indices, weights=clipped, minlength=X.shape[1]),
            np.bincount(X.indices, weights=clipped * clipped, minlength=X.shape[1]))


def run():
    tarm = mod("tarm")
    M = CountMatrix(CELLS, GENES, DENSITY)
    data, indices, indptr, sizes, matrix_bytes, one_pass = M.data, M.indices, M.indptr, M.sizes, M.nbytes, M.one_pass
    X = M.csr()
    threads = all_cores()
    mean = np.empty(GENES, np.float32)
    var = np.empty(GENES, np.float32)
    count = np.empty(GENES, np.uint32)

    def ours(t=threads):
        tarm.gene_mean_and_variance_csr(data, indices, indptr, None, CELLS, GENES, mean, var, count, t)

    t_ours = median_time(ours)
    t_ours_1 = median_time(lambda: ours(1), repeats=1)
    # The answers are checked against the same code in float64: SciPy sums float32 data in float32.
    ref_mean, ref_var = scipy_mean_var(X, np.float64)
    gc.collect()
    same = np.allclose(mean, ref_mean, rtol=1e-5) and np.allclose(var, ref_var, rtol=1e-4)
    t_scipy = median_time(lambda: scipy_mean_var(X), repeats=3)
    gc.collect()
    report("gene_mean_and_variance_csr", sizes, threads, t_ours, t_scipy, same, peer="scipy")
    report("gene_mean_and_variance_csr", sizes, 1, t_ours_1, t_scipy, same, peer="scipy")
    bandwidth_line("gene_mean_and_variance_csr", matrix_bytes, one_pass, t_ours)

    Y = X.tocsc()
    del X
    gc.collect()

    def ours_csc():
        tarm.gene_mean_and_variance_csc(Y.data, Y.indices, Y.indptr, None, CELLS, GENES, mean, var, count, threads)

    csr_mean, csr_var = mean.copy(), var.copy()
    t_csc = median_time(ours_csc)
    same_csc = np.array_equal(mean, csr_mean) and np.array_equal(var, csr_var)  # bit-identical to CSR
    report("gene_mean_and_variance_csc", sizes, threads, t_csc, t_scipy, same_csc, peer="scipy csr")
    bandwidth_line("gene_mean_and_variance_csc", matrix_bytes, one_pass, t_csc)
    del Y
    gc.collect()

    X = sp.csr_matrix((data, indices, indptr), shape=(CELLS, GENES))
    clip = np.random.default_rng(0).uniform(1, 4, GENES).astype(np.float32)
    sums = np.empty(GENES, np.float32)
    squares = np.empty(GENES, np.float32)
    t_clip = median_time(lambda: tarm.clipped_sum_csr(data, indices, indptr, CELLS, GENES, None, clip, sums,
                                                       squares, threads))
    ref_sums, ref_squares = numpy_clipped(X, clip)
    same_clip = np.allclose(sums, ref_sums, rtol=1e-5) and np.allclose(squares, ref_squares, rtol=1e-5)
    t_numpy = median_time(lambda: numpy_clipped(X, clip), repeats=3)
    report("clipped_sum_csr", sizes, threads, t_clip, t_numpy, same_clip, peer="numpy")
    bandwidth_line("clipped_sum_csr", matrix_bytes, one_pass, t_clip)
    return bool(same and same_csc and same_clip)
