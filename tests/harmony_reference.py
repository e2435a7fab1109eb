"""A step-by-step Harmony run in plain Python for tiny inputs, with the roundings, fused operations, sum
orders and BLAS calls that harmonize makes: float32 scalars by NumPy, the C library's expf, logf, exp, log,
fmaf and fma through ctypes, SciPy's single-precision BLAS with the module's argument layouts, and the
module's own normalize_rows for the row scaling (whose reciprocal-square-root estimate is the
processor's). The oracle that a call gives exactly the bits it must, in both forms."""
import ctypes
import math

import numpy as np
from scipy.linalg import blas

from leiden_reference import Pcg32

f32 = np.float32
_libm = ctypes.CDLL("libm.so.6")
for _name, _kind, _arity in (("expf", ctypes.c_float, 1), ("logf", ctypes.c_float, 1), ("fmaf", ctypes.c_float, 3),
                             ("fma", ctypes.c_double, 3)):
    getattr(_libm, _name).restype = _kind
    getattr(_libm, _name).argtypes = [_kind] * _arity


def expf(x):
    return f32(_libm.expf(float(x)))


def logf(x):
    return f32(_libm.logf(float(x)))


def fmaf(a, b, c):
    return f32(_libm.fmaf(float(a), float(b), float(c)))


def dfma(a, b, c):
    return _libm.fma(float(a), float(b), float(c))


def dots(Y, rows, alpha):
    """alpha x rows . Y^T (n x K) by sgemm('T', 'N', K, n, D, alpha, Y, D, rows, D, 0, c, K)."""
    c = blas.sgemm(f32(alpha), np.ascontiguousarray(Y).T, np.ascontiguousarray(rows).T, trans_a=1)
    return np.ascontiguousarray(c.T)


def rows_T_times(Zc, Rc):
    """Rc^T Zc (K x D) by sgemm('N', 'T', D, K, n, 1, Zc, D, Rc, K, 0, c, D)."""
    c = blas.sgemm(f32(1), np.ascontiguousarray(Zc).T, np.ascontiguousarray(Rc).T, trans_b=1)
    return np.ascontiguousarray(c.T)


def unit_rows(hz, x):
    out = np.empty_like(x)
    hz.normalize_rows(np.ascontiguousarray(x), out, 1)
    return out


class Run:
    """One call of `form` ("harmony" or "harmony_original"); `lines` receives the progress lines that
    verbose prints."""

    def __init__(self, hz, form, PCs, Z, Y, labels, B, max_iterations, max_clustering_iterations,
                 block_proportion, tolerance, early_stopping, clustering_tolerance, theta, tau, alpha, sigma,
                 chunk_size, seed):
        self.hz, self.chunked = hz, form == "harmony"
        self.PCs, self.Z, self.Y = PCs.copy(), Z.copy(), Y.copy()
        self.labels = [int(b) for b in labels]
        self.N, self.D = Z.shape
        self.K, self.B = Y.shape[0], B
        self.max_iterations, self.max_clustering_iterations = max_iterations, max_clustering_iterations
        self.tolerance, self.early_stopping = f32(tolerance), early_stopping
        self.clustering_tolerance = f32(clustering_tolerance)
        self.theta, self.tau, self.alpha, self.sigma = f32(theta), f32(tau), f32(alpha), f32(sigma)
        self.chunk_size = chunk_size
        self.block_size = int(math.ceil(f32(self.N) * f32(block_proportion)))
        self.two_over_sigma = f32(2) / self.sigma
        self.exp_neg = expf(-self.two_over_sigma)
        self.R = np.zeros((self.N, self.K), np.float32)
        self.lines = []
        self.rng = Pcg32(seed)

    def chunks(self, n):
        return [(s, min(n, s + self.chunk_size)) for s in range(0, n, self.chunk_size)]

    # ---- set-up --------------------------------------------------------------------------------------

    def batch_weights(self):
        N_b = np.bincount(self.labels, minlength=self.B)
        self.N_b = N_b
        inv_N = f32(1) / f32(self.N)
        self.Pr_b = np.zeros(self.B, np.float32)
        self.theta_batch = np.zeros(self.B, np.float32)
        if self.tau > 0:
            r = f32(1) / (f32(self.K) * self.tau)
            for b in range(self.B):
                n = f32(N_b[b])
                self.Pr_b[b] = n * inv_N
                e = expf(-n * r)
                self.theta_batch[b] = f32(dfma(-self.theta, e * e, self.theta))
        else:
            for b in range(self.B):
                self.Pr_b[b] = inv_N * f32(N_b[b])
                self.theta_batch[b] = self.theta

    def set_row(self, i, v, R_sums, O_row):
        """R[i] = v / (the float32 sum of v, in order), each entry added to R_sums and O_row."""
        total = f32(0)
        for x in v:
            total = total + x
        inv = f32(1) / total
        for k in range(self.K):
            r = inv * v[k]
            self.R[i, k] = r
            R_sums[k] = R_sums[k] + r
            O_row[k] = O_row[k] + r

    def assign_initial(self, d, i, R_sums, O_row, sums):
        s = float(self.two_over_sigma)
        self.set_row(i, [f32(math.exp(dfma(d[k], s, -s))) for k in range(self.K)], R_sums, O_row)
        for k in range(self.K):
            r = self.R[i, k]
            sums[0] = f32(dfma(1.0 - float(d[k]), r, sums[0]))
            sums[1] = sums[1] if r == 0 else fmaf(logf(r), r, sums[1])

    def setup(self):
        self.batch_weights()
        K, B = self.K, self.B
        cells = self.chunks(self.N)
        if self.chunked:
            R_sums = np.zeros((len(cells), K), np.float32)
            dO = np.zeros((len(cells), B, K), np.float32)
            partials = []
            for c, (s, e) in enumerate(cells):
                d = dots(self.Y, self.Z[s:e], 1)
                sums = [f32(0), f32(0)]
                for i in range(s, e):
                    self.assign_initial(d[i - s], i, R_sums[c], dO[c, self.labels[i]], sums)
                partials.append(sums)
            self.O = np.zeros((B, K), np.float32)
            self.E = np.zeros((B, K), np.float32)
            for b in range(B):
                for k in range(K):
                    total, observed = f32(0), f32(0)
                    for c in range(len(cells)):
                        total = total + R_sums[c, k]
                        observed = observed + dO[c, b, k]
                    self.E[b, k] = total * self.Pr_b[b]
                    self.O[b, k] = observed
            objective = self.objective(self.sum_partials(partials))
        else:
            R_sums = np.zeros(K, np.float32)
            self.O = np.zeros((B, K), np.float32)
            sums = [f32(0), f32(0)]
            for s, e in cells:
                d = dots(self.Y, self.Z[s:e], 1)
                for i in range(s, e):
                    self.assign_initial(d[i - s], i, R_sums, self.O[self.labels[i]], sums)
            self.E = np.zeros((B, K), np.float32)
            for b in range(B):
                for k in range(K):
                    self.E[b, k] = self.Pr_b[b] * R_sums[k]
            objective = self.objective(sums)
        self.Y = unit_rows(self.hz, self.Y)
        self.order = [0] * self.N
        for i in range(self.N):
            j = self.rng.randint(i + 1)
            self.order[i] = self.order[j]
            self.order[j] = i
        return objective

    # ---- objective -----------------------------------------------------------------------------------

    @staticmethod
    def sum_partials(partials):
        km, ent = f32(0), f32(0)
        for p in partials:
            km, ent = km + p[0], ent + p[1]
        return [km, ent]

    def objective(self, sums):
        km, ent = sums
        kmeans_error = km + km
        entropy_term = self.sigma * ent
        diversity = np.zeros((self.B, self.K), np.float32)
        for b in range(self.B):
            for k in range(self.K):
                o, e = self.O[b, k], self.E[b, k]
                diversity[b, k] = f32(math.log((float(o + e) + 1.0) / (float(e) + 1.0))) * o
        penalty_k = blas.sgemv(f32(1), diversity.T, self.theta_batch)
        penalty = f32(0)
        for x in penalty_k:
            penalty = penalty + x
        diversity_penalty = self.sigma * penalty
        return (diversity_penalty + (kmeans_error + entropy_term), kmeans_error, entropy_term, diversity_penalty)

    def current_objective(self):
        partials = []
        for s, e in self.chunks(self.N):
            d = dots(self.Y, self.Z[s:e], 1)
            if self.chunked or not partials:  # the reference form's sums run on over all cells
                partials.append([f32(0), f32(0)])
            sums = partials[-1]
            for i in range(s, e):
                for k in range(self.K):
                    r = self.R[i, k]
                    sums[0] = f32(dfma(1.0 - float(d[i - s, k]), r, sums[0]))
                    sums[1] = sums[1] if r == 0 else fmaf(logf(r), r, sums[1])
        return self.objective(self.sum_partials(partials) if self.chunked else partials[0])

    # ---- clustering ----------------------------------------------------------------------------------

    def ratio(self, E, O, b):
        q = (float(E) + 1.0) / (float(E + O) + 1.0)
        return f32(math.exp(float(self.theta_batch[b]) * math.log(q)) * float(self.exp_neg))

    def assign(self, d, ratio_rows, cell, R_sums, O_rows):
        b = self.labels[cell]
        self.set_row(cell, [expf(d[k]) * ratio_rows[b, k] for k in range(self.K)], R_sums, O_rows[b])

    def chunked_block(self, positions):
        K, B = self.K, self.B
        changes = []
        for s, e in self.chunks(len(positions)):
            cells = positions[s:e]
            R_sums = np.zeros(K, np.float32)
            dO = np.zeros((B, K), np.float32)
            for cell in cells:
                for k in range(K):
                    R_sums[k] = R_sums[k] + self.R[cell, k]
                    dO[self.labels[cell], k] = dO[self.labels[cell], k] - self.R[cell, k]
            ratio = np.zeros((B, K), np.float32)
            dE = np.zeros((B, K), np.float32)
            for b in range(B):
                for k in range(K):
                    change = (-self.Pr_b[b]) * R_sums[k]
                    ratio[b, k] = self.ratio(change + self.E[b, k], dO[b, k] + self.O[b, k], b)
                    dE[b, k] = change
            d = dots(self.Y, self.Z[cells], self.two_over_sigma)
            R_sums = np.zeros(K, np.float32)
            for j, cell in enumerate(cells):
                self.assign(d[j], ratio, cell, R_sums, dO)
            for b in range(B):
                for k in range(K):
                    dE[b, k] = fmaf(R_sums[k], self.Pr_b[b], dE[b, k])
            changes.append((dE, dO))
        for dE, dO in changes:
            self.E = dE + self.E
            self.O = dO + self.O

    def reference_block(self, cells):
        K, B = self.K, self.B
        R_sums = np.zeros(K, np.float32)
        for cell in cells:
            for k in range(K):
                self.O[self.labels[cell], k] = self.O[self.labels[cell], k] - self.R[cell, k]
                R_sums[k] = R_sums[k] + self.R[cell, k]
        for b in range(B):
            for k in range(K):
                self.E[b, k] = fmaf(-self.Pr_b[b], R_sums[k], self.E[b, k])
        d = dots(self.Y, self.Z[cells], self.two_over_sigma)
        ratio = np.zeros((B, K), np.float32)
        for b in range(B):
            for k in range(K):
                ratio[b, k] = self.ratio(self.E[b, k], self.O[b, k], b)
        R_sums = np.zeros(K, np.float32)
        for j, cell in enumerate(cells):
            self.assign(d[j], ratio, cell, R_sums, self.O)
        for b in range(B):
            for k in range(K):
                self.E[b, k] = fmaf(self.Pr_b[b], R_sums[k], self.E[b, k])

    def centroids(self):
        if self.chunked:
            Y = np.zeros((self.K, self.D), np.float32)
            for s, e in self.chunks(self.N):
                Y = Y + rows_T_times(self.Z[s:e], self.R[s:e])
        else:
            Y = rows_T_times(self.Z, self.R)
        self.Y = unit_rows(self.hz, Y)

    def clustering(self):
        past = [f32(0)] * 3
        objective = None
        for iteration in range(1, self.max_clustering_iterations + 1):
            self.centroids()
            for start in range(0, self.N, self.block_size):
                positions = self.order[start:min(self.N, start + self.block_size)]
                (self.chunked_block if self.chunked else self.reference_block)(positions)
            if not self.early_stopping and iteration != self.max_clustering_iterations:
                continue
            objective = self.current_objective()
            if not self.early_stopping:
                continue
            self.lines.append(f"Clustering iteration {iteration:,}: " + self.metrics(objective))
            if iteration <= 3:
                past[iteration - 1] = objective[0]
                continue
            last_two = past[1] + past[2]
            old, new = last_two + past[0], last_two + objective[0]
            if not (old - new >= self.clustering_tolerance * abs(old)):
                break
            past = [past[1], past[2], objective[0]]
        return objective

    # ---- correction ----------------------------------------------------------------------------------

    def ridge_inverse(self, k):
        B, B1 = self.B, self.B + 1
        P = np.eye(B1, dtype=np.float32)
        Delta_P = np.zeros((B1, B1), np.float32)
        excluded = []
        c = f32(0)
        for b in range(B):
            o, e = self.O[b, k], self.E[b, k]
            excluded.append(self.N_b[b] == 0 or float(self.N_b[b]) * 1e-5 > float(o))
            if excluded[-1]:
                P[B, b] = 0
                continue
            f = f32(1) / fmaf(self.alpha, e, o)
            Delta_P[b, b] = f
            P[B, b] = f * -o
            c = f32(dfma(float(P[B, b]) + 1.0, o, c))
        c_inv = f32(1) / c
        Delta_P[B, B] = c_inv
        for b in range(B):
            Delta_P[B, b] = 0 if excluded[b] else P[B, b] * c_inv
        # sgemm('N', 'T', B1, B1, B1, 1, P, B1, Delta_P, B1, 0, inv_cov, B1)
        inv_cov = np.ascontiguousarray(blas.sgemm(f32(1), P.T, Delta_P.T, trans_b=1).T)
        return inv_cov, excluded

    def correction(self):
        B, B1, D, K = self.B, self.B + 1, self.D, self.K
        W = np.zeros((K, B1, D), np.float32)
        for k in range(K):
            inv_cov, excluded = self.ridge_inverse(k)
            parts = []
            for s, e in self.chunks(self.N) if self.chunked else [(0, self.N)]:
                part = np.zeros((D, B1), np.float32)
                for i in range(s, e):
                    for j in range(D):
                        part[j, self.labels[i]] = fmaf(self.R[i, k], self.PCs[i, j], part[j, self.labels[i]])
                parts.append(part)
            sums = np.zeros((D, B1), np.float32)
            for j in range(D):
                total = f32(0)
                for b in range(B):
                    for part in parts:
                        sums[j, b] = sums[j, b] + part[j, b]
                    if excluded[b]:
                        sums[j, b] = 0
                    else:
                        total = total + sums[j, b]
                sums[j, B] = total
            # sgemm('T', 'N', D, B1, B1, 1, sums, B1, inv_cov, B1, 0, W[k], D)
            W[k] = np.ascontiguousarray(blas.sgemm(f32(1), sums.T, inv_cov.T, trans_a=1).T)
        for i in range(self.N):
            b = self.labels[i]
            row = self.PCs[i].copy()
            for k in range(K):
                for j in range(D):
                    row[j] = fmaf(-self.R[i, k], W[k, b, j], row[j])
            self.Z[i] = row

    # ---- the call ------------------------------------------------------------------------------------

    @staticmethod
    def metrics(o):
        return (f"objective = {float(o[0]):.2f} (k-means error = {float(o[1]):.2f}, entropy term = "
                f"{float(o[2]):.2f}, diversity penalty = {float(o[3]):.2f})")

    def run(self):
        objective = self.setup()
        prev = objective[0]
        self.lines.append(f"Initialization is complete: objective = {float(prev):.2f}")
        for iteration in range(1, self.max_iterations + 1):
            objective = self.clustering()
            self.correction()
            if self.max_iterations == 2147483647:
                head = f"Completed {iteration:,} iteration{'' if iteration == 1 else 's'}: "
            else:
                head = (f"Completed {iteration:,} of {self.max_iterations:,} "
                        f"iteration{'' if self.max_iterations == 1 else 's'}: ")
            self.lines.append(head + self.metrics(objective))
            if not (prev - objective[0] >= self.tolerance * abs(prev)):
                self.lines.append(f"Reached convergence after {iteration:,} iteration{'' if iteration == 1 else 's'}")
                return self
            self.Z = unit_rows(self.hz, self.Z)
            prev = objective[0]
        n = self.max_iterations
        self.lines.append(f"Failed to converge after {n:,} iteration{'' if n == 1 else 's'}")
        return self
