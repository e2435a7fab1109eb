"""scalix's trimmed-mean normalisation factors; the peer is edgeR's calcNormFactors(method = "TMM") in R
when Rscript and edgeR are installed (the R time is measured inside R, without reading the matrix)."""
import os
import shutil
import subprocess
import tempfile

import numpy as np

from common import all_cores, median_time, mod, report

SAMPLES, GENES = 2_000, 20_000

R_SCRIPT = r"""
suppressPackageStartupMessages(library(edgeR))
args <- commandArgs(trailingOnly = TRUE)
S <- as.integer(args[2]); G <- as.integer(args[3]); ref <- as.integer(args[4])
con <- file(args[1], "rb"); x <- readBin(con, "integer", n = S * G, size = 4); close(con)
x <- matrix(x, nrow = G, ncol = S)  # the row-major samples x genes file read column-major: genes x samples
lib <- colSums(x)
seconds <- system.time(f <- calcNormFactors(x, lib.size = lib, method = "TMM", refColumn = ref + 1))[["elapsed"]]
cat(seconds, "\n", sprintf("%.17g", f), "\n")
"""


def pseudobulk_counts(seed=0):
    """Negative binomial counts with gene means of 50 and more, times a log-normal sample depth."""
    rng = np.random.default_rng(seed)
    mean = rng.gamma(2, 500, GENES) + 50
    depth = rng.lognormal(0, 0.5, SAMPLES)
    X = rng.negative_binomial(5, 5 / (5 + np.outer(depth, mean)))
    return X.astype(np.int32)


def edger_factors(X, ref):
    """(seconds, factors) of edgeR, or None when R or edgeR is missing."""
    if shutil.which("Rscript") is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "counts.bin")
        X.tofile(path)
        script = os.path.join(tmp, "tmm.R")
        with open(script, "w") as f:
            f.write(R_SCRIPT)
        done = subprocess.run(["Rscript", script, path, str(X.shape[0]), str(X.shape[1]), str(ref)],
                              capture_output=True, text=True)
    if done.returncode != 0:
        return None
    seconds, *factors = done.stdout.split()
    return float(seconds), np.array(factors, np.float64)


def run():
    scalix = mod("scalix")
    X = pseudobulk_counts()
    lib = X.sum(axis=1, dtype=np.int64)
    out = np.empty(SAMPLES, np.float32)
    threads = all_cores()
    ref = 0

    def ours(t):
        scalix.calc_scalix(X, 0.3, 0.05, -1e10, ref, out, lib, t)

    t_ours = median_time(lambda: ours(threads))
    t_ours_1 = median_time(lambda: ours(1), repeats=3)
    sizes = f"{SAMPLES}x{GENES} int32"
    peer = edger_factors(X, ref)
    if peer is None:
        print(f"{'calc_scalix':<38} {sizes:<28} threads={threads:<3} ours={t_ours * 1e3:9.2f} ms  "
              f"(no peer: Rscript with edgeR is not installed)")
        print(f"{'calc_scalix':<38} {sizes:<28} threads=1   ours={t_ours_1 * 1e3:9.2f} ms")
        return bool(np.isfinite(out).all())
    t_r, factors = peer
    # Float32 log ratios that round to equal values share a rank, and edgeR's float64 ratios split some
    # exact ties by rounding, so single genes can cross a trimming bound: agreement to about 1e-4.
    difference = float(np.max(np.abs(out / lib - factors) / factors))
    same = difference < 1e-3
    report("calc_scalix", sizes, threads, t_ours, t_r, same, peer="edgeR")
    report("calc_scalix", sizes, 1, t_ours_1, t_r, same, peer="edgeR")
    print(f"{'calc_scalix':<38} largest relative difference of the factors from edgeR: {difference:.2e}")
    return same
