"""Harmony batch integration of simulated principal components (cell types in batches shifted apart)
against harmonypy on the same data and comparable parameters: time, and batch mixing measured as the
mean local inverse Simpson's index of the batches over each cell's 30 nearest neighbours (a sample of
query cells), with the cell types' own index as the check that clusters stay apart."""
import os
import time

import numpy as np

import common

N_CELLS = int(os.environ.get("TAMUL_BENCH_HARMONY_CELLS", 200_000))
N_PCS, N_BATCHES, N_TYPES = 50, 3, 12
K = 100                        # harmonypy's default: min(N / 30, 100)
CHUNK_SIZE = 256
PARAMS = dict(max_iterations=10, max_clustering_iterations=20, block_proportion=0.05, tolerance=1e-4,
              early_stopping=True, clustering_tolerance=1e-5, theta=2.0, tau=0.0, sigma=0.1,
              chunk_size=CHUNK_SIZE, seed=0, verbose=False)
LISI_QUERIES, LISI_K = 20_000, 30


def simulated(seed=0):
    rng = np.random.default_rng(seed)
    types = rng.integers(0, N_TYPES, N_CELLS)
    batches = rng.integers(0, N_BATCHES, N_CELLS).astype(np.uint32)
    centres = rng.normal(size=(N_TYPES, N_PCS)) * 3
    shifts = rng.normal(size=(N_BATCHES, N_PCS)) * 1.5
    PCs = centres[types] + shifts[batches] + rng.normal(size=(N_CELLS, N_PCS))
    return PCs.astype(np.float32), batches, types


def normalized(x):
    return (x / np.linalg.norm(x.astype(np.float64), axis=1, keepdims=True)).astype(np.float32)


def inverse_simpson(embedding, categories, queries):
    from sklearn.neighbors import NearestNeighbors

    _, idx = NearestNeighbors(n_neighbors=LISI_K).fit(embedding).kneighbors(embedding[queries])
    num = categories.max() + 1
    fractions = np.stack([np.bincount(row, minlength=num) for row in categories[idx]]) / LISI_K
    return float(np.mean(1 / (fractions ** 2).sum(axis=1)))


def initial_centroids(Z):
    """k-means centroids of a sample of the normalised embedding (harmonypy starts from k-means of its
    own; sampling keeps this set-up, which is not timed, short)."""
    from sklearn.cluster import KMeans

    sample = np.random.default_rng(2).choice(len(Z), min(len(Z), 20_000), replace=False)
    km = KMeans(K, n_init=1, max_iter=25, random_state=0).fit(Z[sample])
    return normalized(km.cluster_centers_.astype(np.float32))


def run_ours(function, PCs, labels, Y0, num_threads=None):
    hz = common.mod("harmonize")
    Z = normalized(PCs)
    Y = Y0.copy()
    R = np.empty((N_CELLS, K), np.float32)
    params = dict(PARAMS, alpha=K * N_BATCHES / N_CELLS)  # the ridge alpha E[b, k] is then about 1
    if num_threads is not None:
        params["num_threads"] = num_threads
    start = time.perf_counter()
    getattr(hz, function)(PCs, Z, Y, R, labels, N_BATCHES, **params)
    return time.perf_counter() - start, Z


def run_harmonypy(PCs, labels):
    import harmonypy
    import pandas as pd

    meta = pd.DataFrame({"batch": labels.astype(str)})
    start = time.perf_counter()
    ho = harmonypy.run_harmony(PCs.astype(np.float64), meta, ["batch"], theta=2, lamb=1, sigma=0.1, nclust=K,
                               block_size=0.05, max_iter_harmony=10, max_iter_kmeans=20, verbose=False,
                               random_state=0)
    return time.perf_counter() - start, np.asarray(ho.Z_corr).T.astype(np.float32)


# Each form with its thread count and repeats: all cores, and 4 threads, which show what a machine
# shared with other work does to a team of all cores; the reference form runs on one thread and takes
# far longer.
FORMS = (("harmony", common.all_cores(), 3), ("harmony", 4, 3), ("harmony_original", None, 1))


PASSIVE_SCRIPT = """
import sys, time
import numpy as np
sys.path.insert(0, {bench!r})
import bench_harmonize
data = np.load({path!r})
seconds, Z = bench_harmonize.run_ours("harmony", data["PCs"], data["labels"], data["Y0"], {threads})
np.save({out!r}, Z)
print(seconds)
"""


def run_passive(PCs, labels, Y0, threads):
    """harmony in a fresh interpreter whose OpenMP threads sleep at once when idle
    (OMP_WAIT_POLICY=passive): on a machine shared with other work, spinning idle threads take the
    cores that a team of all cores waits for."""
    import subprocess
    import sys
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        path, out = os.path.join(tmp, "data.npz"), os.path.join(tmp, "Z.npy")
        np.savez(path, PCs=PCs, labels=labels, Y0=Y0)
        code = PASSIVE_SCRIPT.format(bench=os.path.dirname(os.path.abspath(__file__)), path=path, threads=threads,
                                     out=out)
        proc = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, OMP_WAIT_POLICY="passive"),
                              capture_output=True, text=True, check=True)
        return float(proc.stdout.split()[-1]), np.load(out)


def run(forms=FORMS):
    PCs, labels, types = simulated()
    queries = np.random.default_rng(1).choice(N_CELLS, min(LISI_QUERIES, N_CELLS), replace=False)
    Y0 = initial_centroids(normalized(PCs))
    theirs_time, theirs_Z = run_harmonypy(PCs, labels)
    theirs_mix = inverse_simpson(normalized(theirs_Z), labels, queries)
    before = inverse_simpson(PCs, labels, queries)
    sizes = f"{N_CELLS}x{N_PCS} B={N_BATCHES} K={K}"
    print(f"# batch mixing (inverse Simpson of {N_BATCHES} batches, 1 = unmixed): before={before:.3f} "
          f"harmonypy={theirs_mix:.3f} in {theirs_time:.1f} s", flush=True)
    for function, threads, repeats in forms:
        times = []
        for _ in range(repeats):
            seconds, Z = run_ours(function, PCs, labels, Y0, threads)
            times.append(seconds)
        ours_mix = inverse_simpson(Z, labels, queries)
        types_mix = inverse_simpson(Z, types, queries)
        print(f"# {function} threads={threads or 1}: mixing={ours_mix:.3f} cell-type index={types_mix:.3f} (1 = types kept apart); "
              f"times {', '.join(f'{t:.2f}' for t in times)} s", flush=True)
        common.report(function, sizes, threads or 1, float(np.median(times)), theirs_time,
                      ours_mix >= 0.95 * theirs_mix and types_mix < 1.2, peer="harmonypy")
    threads = common.all_cores()
    times = []
    for _ in range(3):
        seconds, Z = run_passive(PCs, labels, Y0, threads)
        times.append(seconds)
    ours_mix, types_mix = inverse_simpson(Z, labels, queries), inverse_simpson(Z, types, queries)
    print(f"# harmony threads={threads}, OMP_WAIT_POLICY=passive: mixing={ours_mix:.3f} "
          f"cell-type index={types_mix:.3f}; times {', '.join(f'{t:.2f}' for t in times)} s", flush=True)
    common.report("harmony (passive OpenMP waits)", sizes, threads, float(np.median(times)), theirs_time,
                  ours_mix >= 0.95 * theirs_mix and types_mix < 1.2, peer="harmonypy")


if __name__ == "__main__":
    common.header()
    run()
