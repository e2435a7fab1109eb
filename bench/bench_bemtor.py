"""bemtor's concatenations against NumPy and SciPy, with the machine's memory-copy speed for scale.

Dense: ten float32 blocks (BENCH_BEMTOR_BLOCK_MB each, 256 MiB by default so that inputs and result stay
near 5 GiB on a shared machine) joined by concatenate_dense and by numpy.concatenate. Two copy references
of the same bytes: numpy.copyto into a preallocated, already touched array (one thread, and one slice per
core on a thread pool: the machine's copy bandwidth), and the same pool into a fresh numpy.empty each
time, which pays the first-touch page faults that any function returning a new array pays.

CSR: four 200,000 x 5,000 matrices at 2.5% density (100 M stored values in all) stacked side by side by
csr_hstack and by scipy.sparse.hstack.
"""
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp

from common import all_cores, median_time, mod, report

GiB = 1 << 30


def copy_blocks(pool, dst, blocks, parts):
    """The blocks back to back into dst, each cut into `parts` slices copied on the pool (or inline)."""
    tasks = []
    start = 0
    for block in blocks:
        bounds = np.linspace(0, block.size, parts + 1).astype(np.int64)
        tasks += [(dst[start + bounds[k]:start + bounds[k + 1]], block[bounds[k]:bounds[k + 1]]) for k in range(parts)]
        start += block.size
    if pool is None:
        for d, s in tasks:
            np.copyto(d, s)
    else:
        list(pool.map(lambda task: np.copyto(*task), tasks))
    return dst


def bandwidth_line(case, nbytes, seconds, threads):
    # A copy reads and writes every byte; the figure is bytes of result per second.
    print(f"{case:<38} {nbytes / GiB:6.2f} GiB                  threads={threads:<3} "
          f"time={seconds * 1e3:9.2f} ms  {nbytes / seconds / 1e9:6.2f} GB/s of result", flush=True)


def bench_dense(bemtor, threads):
    block_mb = int(os.environ.get("BENCH_BEMTOR_BLOCK_MB", "256"))
    n = block_mb * (1 << 20) // 4
    rng = np.random.default_rng(0)
    arrays = [np.full(n, k, np.float32) for k in range(10)]
    for a in arrays:
        a[rng.integers(0, n, size=1000)] = rng.standard_normal(1000)
    total = 10 * n * 4
    sizes = f"10 x {block_mb} MiB float32"

    # Peak memory: the inputs and one result (or one destination) at a time.
    ours = bemtor.concatenate_dense(arrays, threads)
    same = all(np.array_equal(ours[k * n:(k + 1) * n], a) for k, a in enumerate(arrays))
    del ours
    t_ours = median_time(lambda: bemtor.concatenate_dense(arrays, threads), repeats=5)
    t_numpy = median_time(lambda: np.concatenate(arrays), repeats=3)
    report("concatenate_dense", sizes, threads, t_ours, t_numpy, same, peer="numpy.concatenate")

    with ThreadPoolExecutor(threads) as pool:
        t_fresh = median_time(lambda: copy_blocks(pool, np.empty(10 * n, np.float32), arrays, threads), repeats=5)
        dst = np.zeros(10 * n, np.float32)
        t_copy1 = median_time(lambda: copy_blocks(None, dst, arrays, 1), repeats=3)
        t_copyn = median_time(lambda: copy_blocks(pool, dst, arrays, threads), repeats=5)
        del dst
    bandwidth_line("  concatenate_dense", total, t_ours, threads)
    bandwidth_line("  numpy.concatenate", total, t_numpy, 1)
    bandwidth_line("  copyto, touched destination", total, t_copy1, 1)
    bandwidth_line("  copyto slices, touched destination", total, t_copyn, threads)
    bandwidth_line("  copyto slices, fresh destination", total, t_fresh, threads)
    return same


def random_block(rng, rows, cols, per_row):
    lengths = rng.poisson(per_row, size=rows).clip(0, cols)
    indptr = np.zeros(rows + 1, np.int32)
    np.cumsum(lengths, out=indptr[1:])
    nnz = int(indptr[-1])
    indices = rng.integers(0, cols, size=nnz, dtype=np.int32)
    data = rng.random(nnz, dtype=np.float32)
    return sp.csr_matrix((data, indices, indptr), shape=(rows, cols))


def bench_hstack(bemtor, threads):
    rng = np.random.default_rng(1)
    rows, cols, parts = 200_000, 5_000, 4
    matrices = [random_block(rng, rows, cols, cols * 0.025) for _ in range(parts)]
    nnz = sum(m.nnz for m in matrices)
    offsets = np.arange(0, parts * cols, cols, dtype=np.int32)

    def ours():
        data = np.empty(nnz, np.float32)
        indices = np.empty(nnz, np.int32)
        indptr = np.empty(rows + 1, np.int32)
        bemtor.csr_hstack(matrices, offsets, data.view(np.uint32), indices, indptr, rows, threads)
        return data, indices, indptr

    def theirs():
        return sp.hstack(matrices, format="csr")

    data, indices, indptr = ours()
    expected = theirs()
    same = (np.array_equal(indptr, expected.indptr) and np.array_equal(indices, expected.indices)
            and np.array_equal(data.view(np.uint32), expected.data.view(np.uint32)))
    del data, indices, indptr, expected
    t_ours = median_time(ours, repeats=5)
    t_theirs = median_time(theirs, repeats=3)
    report("csr_hstack", f"{parts} x {rows}x{cols}, {nnz / 1e6:.0f}M nnz", threads, t_ours, t_theirs, same,
           peer="scipy.sparse.hstack")
    return same


def run():
    bemtor = mod("bemtor")
    threads = all_cores()
    ok = bench_dense(bemtor, threads)
    ok = bench_hstack(bemtor, threads) and ok
    return ok
