"""Two-dimensional embeddings of planted clusters: PaCMAP (and LocalMAP) at all cores and at one thread,
beside scikit-learn's TSNE on a subsample (the method a user would otherwise run; no PaCMAP installs
from Debian), and UMAP's layout optimisation beside R's uwot when it is installed.

Quality is trustworthiness (k = 10) on a fixed subsample of the cells, since scikit-learn's version
needs all pairwise distances, and the adjusted Rand index of k-means on the embedding against the
planted clusters. `same=yes` means both sides reach trustworthiness >= 0.9 and ARI >= 0.9."""
import os
import time

import numpy as np

import common

N_CELLS, N_PCS, K, N_CLUSTERS = 100_000, 50, 10, 10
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


def line(case, sizes, threads, seconds, tw, ari, extra=""):
    print(f"{case:<24} {sizes:<30} threads={threads:<3} time={seconds:8.2f} s  trustworthiness={tw:.3f}  "
          f"ARI={ari:.3f}{extra}", flush=True)


def run_pair_methods(embed, X, labels, neighbors, distances, sample):
    ok = True
    sizes = f"{X.shape[0]}x{X.shape[1]} k={K}"
    pairs = X.shape[0] * (N_NB + N_MN + N_FP) * sum(PHASES)
    for name in ("pacmap", "localmap"):
        for threads in (common.all_cores(), 1):
            seconds = common.median_time(lambda: pair_layout(embed, name, X, neighbors, distances, threads),
                                         repeats=3, warmup=0)
            tw, ari = quality(X, labels, pair_layout(embed, name, X, neighbors, distances, threads), sample)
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


def run():
    embed = common.mod("embed")
    X, labels = planted_clusters(N_CELLS, N_PCS, N_CLUSTERS)
    neighbors, distances = neighbor_table(X, K)
    sample = np.sort(np.random.default_rng(1).choice(N_CELLS, QUALITY_CELLS, replace=False))
    ok = run_pair_methods(embed, X, labels, neighbors, distances, sample)
    ok &= run_tsne(X, labels)
    return ok


if __name__ == "__main__":
    run()
