"""Per-cell QC metrics (totals, detected genes, mitochondrial fractions) of CSR and CSC counts against the
SciPy expressions a user would write: X.sum(axis=1), X.getnnz(axis=1), X[:, mito].sum(axis=1)."""
import numpy as np
import scipy.sparse as sp

import common

N_CELLS, N_GENES, DENSITY = 200_000, 20_000, 0.05
N_MITO = 13
ROWS_PER_CHUNK = 10_000


def random_counts(seed=0):
    """A CSR count matrix with sorted, distinct columns per row (gaps between stored columns drawn
    geometrically) and small integer float32 counts, built chunk by chunk to bound the temporaries."""
    rng = np.random.default_rng(seed)
    slots = int(N_GENES * DENSITY * 1.1)  # gaps drawn per row; their sum exceeds N_GENES almost always
    indices, counts = [], []
    for start in range(0, N_CELLS, ROWS_PER_CHUNK):
        rows = min(ROWS_PER_CHUNK, N_CELLS - start)
        cols = np.cumsum(rng.geometric(DENSITY, size=(rows, slots)).astype(np.int32), axis=1) - 1
        inside = cols < N_GENES
        indices.append(cols[inside])
        counts.append(inside.sum(axis=1))
    indices = np.concatenate(indices)
    indptr = np.zeros(N_CELLS + 1, np.int64)
    np.cumsum(np.concatenate(counts), out=indptr[1:])
    data = np.empty(indices.size, np.float32)
    step = 1 << 24
    for start in range(0, data.size, step):
        part = data[start:start + step]
        part[:] = rng.geometric(0.4, size=part.size)
    return sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=(N_CELLS, N_GENES))


def scipy_metrics(X, mito):
    totals = np.asarray(X.sum(axis=1)).ravel()
    genes = X.getnnz(axis=1)
    mt = np.asarray(X[:, mito].sum(axis=1)).ravel()
    with np.errstate(divide="ignore", invalid="ignore"):
        fraction = mt / totals
    return totals, genes, fraction


def same(ours, theirs):
    num_counts, num_genes, fraction = ours
    totals, genes, mito_fraction = theirs
    return (np.array_equal(num_counts, totals) and np.array_equal(num_genes, genes)
            and mito_fraction.dtype == np.float32 and fraction.tobytes() == mito_fraction.tobytes())


def run():
    velk = common.mod("velk")
    X = random_counts()
    mito = np.zeros(N_GENES, bool)
    mito[np.random.default_rng(1).choice(N_GENES, N_MITO, replace=False)] = True
    mt_genes = mito.view(np.uint8).copy()
    sizes = f"{N_CELLS}x{N_GENES} nnz={X.nnz / 1e6:.0f}M"
    ok = True
    outputs = (np.empty(N_CELLS, np.uint32), np.empty(N_CELLS, np.uint32), np.empty(N_CELLS, np.float32))

    for layout in ("csr", "csc"):
        if layout == "csc":
            X = X.tocsc()
        metrics = getattr(velk, f"velk_metrics_{layout}")
        reference = scipy_metrics(X, mito)
        theirs = common.median_time(lambda: scipy_metrics(X, mito), repeats=3)
        for threads in (1, common.all_cores()):
            def ours_call():
                metrics(X.data, X.indices, X.indptr, mt_genes, *outputs, threads)
            ours = common.median_time(ours_call)
            agree = same(outputs, reference)
            ok &= agree
            common.report(f"velk_metrics_{layout}", sizes, threads, ours, theirs, agree, peer="scipy")
        del reference
    return ok


if __name__ == "__main__":
    run()
