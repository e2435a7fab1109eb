"""Helpers shared by the benchmarks: timing, thread counts and the report line."""
import importlib
import os
import platform
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)


def best_level():
    """The highest instruction-set level this CPU runs."""
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from conftest import LEVELS  # noqa: E402

    return max(LEVELS)


def mod(name, level=None):
    return importlib.import_module(f"tamul.x86_64_v{level or best_level()}.{name}")


def all_cores():
    return os.cpu_count() or 1


def median_time(fn, repeats=5, warmup=1):
    """Median wall time of fn() over `repeats` runs, after `warmup` untimed runs."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(case, sizes, threads, ours, theirs, same, peer="peer"):
    """One line per case: sizes, threads, both times and their ratio, and whether the answers agree."""
    ratio = theirs / ours if ours > 0 else float("inf")
    print(f"{case:<38} {sizes:<28} threads={threads:<3} ours={ours * 1e3:9.2f} ms  "
          f"{peer}={theirs * 1e3:9.2f} ms  speed-up={ratio:6.2f}x  same={'yes' if same else 'NO'}", flush=True)
    return ratio


def header():
    print(f"# {platform.processor() or platform.machine()}, {all_cores()} cores, level v{best_level()}")


def random_counts_csr(cells, genes, density, seed=0, value_type="float32", chunk=20_000_000):
    """(data, indices, indptr) of a random CSR count matrix with canonical rows, built without a dense
    mask: the stored positions of the row-major cells x genes grid are a running sum of random gaps
    of 1 .. 2/density - 1 (mean about 1/density); counts are small whole numbers 1 .. 6, mostly 1 and 2,
    as in single-cell data. Peak extra memory is the positions (8 bytes per stored value)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    total = cells * genes
    widest = min(255, max(1, int(round(2 / density)) - 1))
    expected = int(total * density * 1.05) + 1000
    positions = np.empty(expected, np.int64)
    filled, last = 0, -1
    while filled < expected and last < total:
        gaps = np.frombuffer(rng.bytes(min(chunk, expected - filled)), np.uint8) % widest + 1
        part = positions[filled:filled + gaps.size]
        np.cumsum(gaps, out=part)
        part += last
        filled += gaps.size
        last = int(part[-1])
    nnz = int(np.searchsorted(positions[:filled], total))
    positions = positions[:nnz]
    indptr = np.searchsorted(positions, np.arange(cells + 1, dtype=np.int64) * genes)
    indices = np.empty(nnz, np.int32)
    rows_per_block = max(1, chunk // max(1, int(genes * density)))
    for r0 in range(0, cells, rows_per_block):
        r1 = min(cells, r0 + rows_per_block)
        lo, hi = indptr[r0], indptr[r1]
        starts = np.repeat(np.arange(r0, r1, dtype=np.int64) * genes, np.diff(indptr[r0:r1 + 1]))
        indices[lo:hi] = positions[lo:hi] - starts
    del positions
    weights = np.array([0.45, 0.25, 0.13, 0.08, 0.05, 0.04])
    table = np.repeat(np.arange(1, 7, dtype=np.uint8), np.round(weights * 100).astype(int))
    data = np.empty(nnz, value_type)
    for start in range(0, nnz, chunk):
        n = min(chunk, nnz - start)
        data[start:start + n] = table[np.frombuffer(rng.bytes(n), np.uint8) % table.size]
    return data, indices, indptr.astype(np.int32 if nnz < 2**31 else np.int64)


def read_pass_seconds(arrays, threads=None, repeats=5):
    """Median time of one read of every byte of `arrays` by `threads` threads (NumPy reductions release
    the interpreter lock): the memory-bandwidth reference of a benchmark."""
    from concurrent.futures import ThreadPoolExecutor

    import numpy as np

    threads = threads or all_cores()
    parts = []
    for a in arrays:
        words = a.view(np.uint32) if a.dtype.itemsize >= 4 else a.view(np.uint8)
        step = -(-words.size // (4 * threads))
        parts += [words[i:i + step] for i in range(0, words.size, step)]
    with ThreadPoolExecutor(threads) as pool:
        return median_time(lambda: list(pool.map(np.bitwise_or.reduce, parts)), repeats=repeats)


def bandwidth_line(case, nbytes, seconds, ours):
    """The reference line: bytes of one pass, its time and bandwidth, and ours as a multiple of it."""
    print(f"{case:<38} {nbytes / 1e9:6.2f} GB one read pass={seconds * 1e3:8.2f} ms "
          f"({nbytes / seconds / 1e9:5.1f} GB/s)  ours/pass={ours / seconds:5.2f}x", flush=True)


class CountMatrix:
    """A random count matrix (random_counts_csr) with what every report about it needs: the size label,
    the bytes of one pass over its arrays and the time of that pass on all cores."""

    def __init__(self, cells, genes, density, seed=0):
        self.cells, self.genes = cells, genes
        self.data, self.indices, self.indptr = random_counts_csr(cells, genes, density, seed)
        value_type = f"{self.data.dtype.kind}{8 * self.data.dtype.itemsize}"
        self.sizes = f"{cells}x{genes} nnz={self.data.size / 1e6:.0f}M {value_type}"
        self.nbytes = self.data.nbytes + self.indices.nbytes + self.indptr.nbytes
        self.one_pass = read_pass_seconds([self.data, self.indices, self.indptr], all_cores())

    def csr(self):
        import scipy.sparse as sp

        return sp.csr_matrix((self.data, self.indices, self.indptr), shape=(self.cells, self.genes))
