"""k-means of 500,000 cells x 50 dimensions into 50 clusters against scikit-learn's KMeans (Lloyd), on all
cores: the Lloyd iterations from the same starting centroids with the same iteration count, and a whole
k-means|| run against a whole k-means++ run (scikit-learn has no k-means||), inertias side by side.

Each case runs twice, in a fresh interpreter per OpenMP wait policy: the default (threads spin a while
at the end of a section) and OMP_WAIT_POLICY=passive, which on a machine shared with other busy processes
keeps idle threads from taking cores away from working ones. scikit-learn's k-means++ runs with its BLAS on
one thread: from the main thread, a team per distance product under such load made it take minutes."""
import os
import subprocess
import sys

import numpy as np

import common

N_CELLS, N_DIMS, K = 500_000, 50, 50
ITERATIONS = 20
CHUNK_SIZE = 256


def data():
    from sklearn.datasets import make_blobs

    X, _ = make_blobs(N_CELLS, n_features=N_DIMS, centers=K, cluster_std=4.0, center_box=(-20, 20), random_state=0)
    return X.astype(np.float32)


class Ours:
    def __init__(self, zentar, X):
        self.zentar, self.X = zentar, X
        n, d = X.shape
        self.labels, self.counts = np.empty(n, np.uint32), np.empty(K, np.uint32)
        self.centroids, self.centroids_new = np.empty((K, d), np.float32), np.empty((K, d), np.float32)
        self.min_distances, self.cell_norms = np.empty(n, np.float32), np.empty(n, np.float32)

    def __call__(self, barbar, max_iterations, tolerance, threads, seed=0):
        self.iterations = self.zentar.zentar(self.X, self.labels, self.centroids, self.centroids_new, self.counts,
                                             self.min_distances, self.cell_norms, barbar, 5, max_iterations,
                                             tolerance, 2.0, CHUNK_SIZE, seed, False, threads)
        return self

    @property
    def final(self):
        return self.centroids_new if self.iterations % 2 else self.centroids

    @property
    def inertia(self):
        return float(np.sum(self.min_distances.astype(np.float64) + self.cell_norms))

    def consistent(self):
        """The outputs describe one assignment: sizes per label, and the objective of the labels' centroids."""
        direct = 0.0
        for start in range(0, len(self.X), 50_000):
            part = self.X[start:start + 50_000].astype(np.float64)
            direct += float(((part - self.final[self.labels[start:start + 50_000]]) ** 2).sum())
        return (np.array_equal(self.counts, np.bincount(self.labels, minlength=K))
                and abs(direct - self.inertia) <= 1e-4 * direct)


def line(case, sizes, threads, ours_time, theirs_time, ours, theirs, same):
    common.report(case, sizes, threads, ours_time, theirs_time, same, peer="sklearn")
    print(f"{'':<38} inertia ours={ours.inertia:.6e} ({ours.iterations} it)  "
          f"sklearn={theirs.inertia_:.6e} ({theirs.n_iter_} it)", flush=True)


def measure(policy):
    from sklearn.cluster import KMeans
    from threadpoolctl import threadpool_limits

    zentar = common.mod("zentar")
    X = data()
    threads = common.all_cores()
    sizes = f"{N_CELLS}x{N_DIMS} K={K}"
    ours = Ours(zentar, X)
    ok = True

    # Lloyd iterations from the same random starting centroids (one iteration leaves them in `centroids`).
    ours(False, 1, 0.0, threads)
    start = ours.centroids.copy()
    sk = KMeans(K, init=start, n_init=1, max_iter=ITERATIONS, tol=0.0, algorithm="lloyd")
    theirs_time = common.median_time(lambda: sk.fit(X), repeats=3)
    ours_time = common.median_time(lambda: ours(False, ITERATIONS, -1.0, threads), repeats=3)
    # scikit-learn may stop earlier, once no label changes: the inertia is then the same fixed point's.
    same = ours.iterations == ITERATIONS and abs(ours.inertia - sk.inertia_) <= 1e-4 * sk.inertia_
    ok &= same
    line(f"lloyd {ITERATIONS} iterations, same start, {policy}", sizes, threads, ours_time, theirs_time, ours, sk, same)

    # Whole runs to convergence (tolerance 1e-4): k-means|| against k-means++.
    sk = KMeans(K, init="k-means++", n_init=1, max_iter=300, tol=1e-4, algorithm="lloyd", random_state=0)
    with threadpool_limits(1, user_api="blas"):
        theirs_time = common.median_time(lambda: sk.fit(X), repeats=3, warmup=0)
    ours_time = common.median_time(lambda: ours(True, 300, 1e-4, threads), repeats=3)
    # Different initialisations: the inertias are shown side by side; ours is checked for consistency.
    same = ours.consistent()
    ok &= same
    line(f"k-means|| vs k-means++, converged, {policy}", sizes, threads, ours_time, theirs_time, ours, sk, same)
    return ok


def run():
    ok = True
    for policy in ("default", "passive"):
        env = dict(os.environ)
        if policy == "passive":
            env["OMP_WAIT_POLICY"] = "passive"
        child = subprocess.run([sys.executable, os.path.abspath(__file__), policy], env=env)
        ok &= child.returncode == 0
    return ok


if __name__ == "__main__":
    if len(sys.argv) > 1:
        sys.exit(0 if measure(sys.argv[1]) else 1)
    run()
