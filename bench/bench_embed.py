"""Two-dimensional embeddings of planted clusters: PaCMAP (and LocalMAP) at all cores and at one thread,
beside scikit-learn's TSNE on a subsample (the method a user would otherwise run; no PaCMAP installs
from Debian), and UMAP's layout optimisation beside R's uwot when it is installed.

Quality is trustworthiness (k = 10) on a fixed subsample of the cells, since scikit-learn's version
needs all pairwise distances, and the adjusted Rand index of k-means on the embedding against the
planted clusters. `same=yes` means both sides reach trustworthiness >= 0.9 and ARI >= 0.9."""
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np

import common

N_CELLS, N_PCS, K, N_CLUSTERS = 100_000, 50, 10, 10
UMAP_K, UMAP_EPOCHS, UMAP_A, UMAP_B = 15, 200, 1.577, 0.895
N_NB, N_MN, N_FP = 10, 5, 20
PHASES = (100, 100, 250)
TSNE_CELLS = 20_000
QUALITY_CELLS = 5_000
MAX_DISTANCE = 10.0


def planted_clusters(n, dims, clusters, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.normal(0, 5, (clusters, dims))
    labels = rng.integers(0, clusters, n)
    X = (centers[labels] + rng.normal(0, 1, (n, dims))).astype(np.float32)
    return X - X.mean(0), labels


def neighbor_table(X, k):
    from sklearn.neighbors import NearestNeighbors

    dist, ind = NearestNeighbors(n_neighbors=k + 1, algorithm="brute", n_jobs=-1).fit(X).kneighbors(X)
    return np.ascontiguousarray(ind[:, 1:], np.uint32), np.ascontiguousarray(dist[:, 1:] ** 2, np.float32)


def quality(X, labels, embedding, sample):
    from sklearn.cluster import KMeans
    from sklearn.manifold import trustworthiness
    from sklearn.metrics import adjusted_rand_score

    tw = trustworthiness(X[sample], embedding[sample], n_neighbors=10)
    found = KMeans(len(np.unique(labels)), n_init=4, random_state=0).fit_predict(embedding)
    return tw, adjusted_rand_score(labels, found)


def pair_outputs(n):
    f = lambda *shape: np.zeros(shape, np.float32)  # noqa: E731
    u = lambda *shape: np.zeros(shape, np.uint32)  # noqa: E731
    return [f(n, 2), f(n, 2), f(n, 2), f(n, 2), f(n), u(n, N_NB), u(n, N_MN), u(n, N_FP), u(2 * n * N_NB), u(n + 1),
            u(2 * n * N_MN), u(n + 1), u(2 * n * N_FP), u(n + 1)]


def pair_layout(embed, name, PCs, neighbors, distances, threads):
    out = pair_outputs(PCs.shape[0])
    head = [PCs, *out, neighbors, distances, N_NB, 0, N_MN, N_FP, *PHASES, 1.0]
    tail = [0, False, "neighbors", threads]
    if name == "localmap":
        embed.localmap(*head, MAX_DISTANCE, *tail)
    else:
        embed.pacmap(*head, *tail)
    return out[0]


def timed(fn, repeats=3):
    """Median wall time of `repeats` calls of fn() and the result of the last one."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2], result


def line(case, sizes, threads, seconds, tw, ari, extra=""):
    print(f"{case:<24} {sizes:<30} threads={threads:<3} time={seconds:8.2f} s  trustworthiness={tw:.3f}  "
          f"ARI={ari:.3f}{extra}", flush=True)


def run_pair_methods(embed, X, labels, neighbors, distances, sample):
    ok = True
    sizes = f"{X.shape[0]}x{X.shape[1]} k={K}"
    pairs = X.shape[0] * (N_NB + N_MN + N_FP) * sum(PHASES)
    for name in ("pacmap", "localmap"):
        for threads in (common.all_cores(), 4, 1):
            seconds, y = timed(lambda: pair_layout(embed, name, X, neighbors, distances, threads))
            tw, ari = quality(X, labels, y, sample)
            ok &= tw >= 0.9 and ari >= 0.9
            line(name, sizes, threads, seconds, tw, ari, f"  pairs/s={pairs / seconds / 1e6:.1f}M")
    return ok


def run_tsne(X, labels):
    from sklearn.manifold import TSNE

    rng = np.random.default_rng(2)
    sub = np.sort(rng.choice(X.shape[0], TSNE_CELLS, replace=False))
    start = time.perf_counter()
    Y = TSNE(n_components=2, random_state=0, n_jobs=common.all_cores()).fit_transform(X[sub])
    seconds = time.perf_counter() - start
    sample = np.arange(0, TSNE_CELLS, TSNE_CELLS // QUALITY_CELLS)
    tw, ari = quality(X[sub], labels[sub], Y.astype(np.float32), sample)
    line("sklearn TSNE", f"{TSNE_CELLS}x{X.shape[1]}", common.all_cores(), seconds, tw, ari)
    return tw >= 0.9 and ari >= 0.9


def umap_graph(embed, neighbors, distances, threads):
    """The fuzzy union of the memberships: our weights, then SciPy's sparse algebra."""
    import scipy.sparse as sp

    n, k = neighbors.shape
    data = np.zeros(n * k, np.float32)
    embed.umap_fuzzy_weights(np.sqrt(distances), data, threads)
    A = sp.csr_matrix((data, neighbors.ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    W = (A + A.T - A.multiply(A.T)).tocoo()
    return W.row.astype(np.int32), W.col.astype(np.int32), W.data.astype(np.float32)


def umap_layout(embed, start, graph, threads):
    y = start.copy()
    embed.umap_optimize(y, *graph, UMAP_EPOCHS, UMAP_A, UMAP_B, 1.0, 1.0, 5, 0, threads)
    return y


UWOT_SCRIPT = r"""
suppressMessages(library(uwot))
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]; n <- as.integer(args[2]); k <- as.integer(args[3]); threads <- as.integer(args[4])
idx <- matrix(readBin(file.path(dir, "idx"), "integer", n * k), nrow = n, byrow = TRUE)
dist <- matrix(readBin(file.path(dir, "dist"), "double", n * k), nrow = n, byrow = TRUE)
init <- matrix(readBin(file.path(dir, "init"), "double", n * 2), nrow = n, byrow = TRUE)
elapsed <- system.time(Y <- umap(NULL, nn_method = list(idx = idx, dist = dist), n_neighbors = k,
                                 n_epochs = as.integer(args[5]), a = as.double(args[6]), b = as.double(args[7]),
                                 init = init, n_threads = threads, n_sgd_threads = threads,
                                 verbose = FALSE))[["elapsed"]]
writeBin(as.vector(t(Y)), file.path(dir, "out"))
cat(elapsed, "\n")
"""


def uwot_available():
    if shutil.which("Rscript") is None:
        return False
    return subprocess.run(["Rscript", "-e", "suppressMessages(library(uwot))"], capture_output=True).returncode == 0


def uwot_layout(start, neighbors, distances, threads):
    """R's uwot on the same neighbours (each cell counted as its own first neighbour, as uwot expects)
    and the same starting layout; returns (seconds of its umap() call, layout)."""
    n = neighbors.shape[0]
    idx = np.hstack([np.arange(n)[:, None], neighbors]).astype(np.int32) + 1
    dist = np.hstack([np.zeros((n, 1)), np.sqrt(distances)]).astype(np.float64)
    with tempfile.TemporaryDirectory() as folder:
        idx.tofile(os.path.join(folder, "idx"))
        dist.tofile(os.path.join(folder, "dist"))
        start.astype(np.float64).tofile(os.path.join(folder, "init"))
        script = os.path.join(folder, "run.R")
        with open(script, "w") as f:
            f.write(UWOT_SCRIPT)
        proc = subprocess.run(["Rscript", script, folder, str(n), str(idx.shape[1]), str(threads), str(UMAP_EPOCHS),
                               str(UMAP_A), str(UMAP_B)], capture_output=True, text=True, check=True)
        Y = np.fromfile(os.path.join(folder, "out"), np.float64).reshape(n, 2).astype(np.float32)
    return float(proc.stdout.split()[-1]), Y


def run_umap(embed, X, labels, neighbors, distances, sample):
    ok = True
    start = X[:, :2].copy()
    sizes = f"{X.shape[0]} cells k={neighbors.shape[1]} {UMAP_EPOCHS} epochs"
    peer = uwot_available()
    for threads in (common.all_cores(), 1):
        graph = umap_graph(embed, neighbors, distances, threads)
        seconds, y = timed(lambda: umap_layout(embed, start, graph, threads))
        weights_seconds, _ = timed(lambda: umap_graph(embed, neighbors, distances, threads))
        tw, ari = quality(X, labels, y, sample)
        good = tw >= 0.9 and ari >= 0.9
        line("umap_optimize", sizes, threads, seconds, tw, ari,
             f"  weights+union={weights_seconds:.2f} s  edges={graph[0].size / 1e6:.1f}M")
        if peer:
            uwot_seconds, Y = uwot_layout(start, neighbors, distances, threads)
            tw, ari = quality(X, labels, Y, sample)
            good &= tw >= 0.9 and ari >= 0.9
            line("uwot umap (R)", sizes, threads, uwot_seconds, tw, ari,
                 f"  speed-up={uwot_seconds / (seconds + weights_seconds):.2f}x (ours: weights+union+layout)  "
                 f"same={'yes' if good else 'NO'}")
        ok &= good
    if not peer:
        print("uwot umap (R)            not installed: no peer run", flush=True)
    return ok


def run():
    embed = common.mod("embed")
    X, labels = planted_clusters(N_CELLS, N_PCS, N_CLUSTERS)
    neighbors, distances = neighbor_table(X, max(K, UMAP_K))
    sample = np.sort(np.random.default_rng(1).choice(N_CELLS, QUALITY_CELLS, replace=False))
    ok = run_umap(embed, X, labels, neighbors[:, :UMAP_K].copy(), distances[:, :UMAP_K].copy(), sample)
    ok &= run_pair_methods(embed, X, labels, neighbors[:, :K].copy(), distances[:, :K].copy(), sample)
    ok &= run_tsne(X, labels)
    return ok


if __name__ == "__main__":
    run()
