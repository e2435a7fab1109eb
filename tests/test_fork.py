"""A child made by fork after all-core calls runs its own parallel calls to the end, with the parent's
results: the OpenMP thread pool it inherits has no threads behind it unless the modules release it
before the fork.

Each case runs in a fresh interpreter; a child that does not finish in time is killed and reported."""
import textwrap

import pytest

from conftest import run_python

SCRIPT = """
import multiprocessing, os, sys, time
import numpy as np
import scipy.sparse as sp
sys.path.insert(0, "tests")
from conftest import mod
ALL = os.cpu_count()
CHILD_SECONDS = 60
rng = np.random.default_rng(0)
counts = sp.random(2000, 300, density=0.1, format="csr", dtype=np.float32, random_state=0)
counts.data = np.ceil(counts.data * 20)

def made_last_before_the_fork():
    pass

{setup}

def child_outcome(exitcode):
    return {{0: "same", 1: "different", None: "hung"}}.get(exitcode, f"exit {{exitcode}}")

def run_forked(expected):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if call() == expected else 1)
    deadline = time.monotonic() + CHILD_SECONDS
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return child_outcome(os.waitstatus_to_exitcode(status))
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return child_outcome(None)

def run_process(expected):
    child = multiprocessing.get_context("fork").Process(target=lambda: sys.exit(0 if call() == expected else 1))
    child.start()
    child.join(CHILD_SECONDS)
    if child.is_alive():
        child.kill()
        child.join()
        return child_outcome(None)
    return child_outcome(child.exitcode)

expected = call()
made_last_before_the_fork()
print({{"os.fork": run_forked, "multiprocessing": run_process}}["{form}"](expected))
"""

CASES = {
    "bemtor bin_count": """
        bemtor = mod(LEVEL, "bemtor")
        values = rng.integers(0, 1000, 1 << 20).astype(np.uint32)
        def call():
            bins = np.zeros(1000, np.uint32)
            bemtor.bin_count(values, bins, ALL)
            return bins.tobytes()
    """,
    "velk metrics": """
        velk = mod(LEVEL, "velk")
        mt = (np.arange(300) < 13).astype(np.uint8)
        def call():
            out = [np.zeros(2000, np.uint32), np.zeros(2000, np.uint32), np.zeros(2000, np.float32)]
            velk.velk_metrics_csr(counts.data, counts.indices, counts.indptr, mt, *out, ALL)
            return b"".join(a.tobytes() for a in out)
    """,
    "normalize": """
        normalize = mod(LEVEL, "normalize")
        def call():
            out, totals = np.zeros(counts.nnz, np.float32), np.zeros(2000, np.uint64)
            normalize.normalize_csr(counts.data, counts.indices, counts.indptr, None, out, totals, 2000, 0, ALL)
            return out.tobytes() + totals.tobytes()
    """,
    "zentar k-means": """
        zentar = mod(LEVEL, "zentar")
        X = rng.normal(size=(5000, 10)).astype(np.float32)
        def call():
            out = [np.zeros(5000, np.uint32), np.zeros((20, 10), np.float32), np.zeros((20, 10), np.float32),
                   np.zeros(20, np.uint32), np.zeros(5000, np.float32)]
            rounds = zentar.zentar(X, *out, None, True, 3, 10, 1e-4, 2.0, 256, 5, False, ALL)
            return str(rounds).encode() + b"".join(a.tobytes() for a in out)
    """,
    "mesk and orvane multi-resolution": """
        mesk, orvane = mod(LEVEL, "mesk"), mod(LEVEL, "orvane")
        n = 3000
        table = ((np.arange(n)[:, None] + np.arange(1, 11)) % n).astype(np.uint32)
        def call():
            indptr = np.zeros(n + 1, np.int64)
            indices, data = mesk.mesk(table, None, indptr, 1, "knn", ALL)
            resolutions = np.array([0.5, 1.0, 2.0, 4.0], np.float32)
            labels, found = np.zeros((4, n), np.uint32), np.zeros(4, np.uint32)
            orvane.orvane_multiresolution(data, indices.astype(np.int64), indptr, None, labels, found, resolutions, 1, 3, ALL)
            return b"".join(a.tobytes() for a in (indptr, indices, data, labels, found))
    """,
    "embed pacmap": """
        embed = mod(LEVEL, "embed")
        n = 3000
        PCs = rng.normal(size=(n, 4)).astype(np.float32)
        neighbors = ((np.arange(n)[:, None] + np.arange(1, 9)) % n).astype(np.uint32)
        distances = np.tile(np.arange(1, 9, dtype=np.float32), (n, 1))
        def call():
            f = lambda *shape: np.zeros(shape, np.float32)
            u = lambda *shape: np.zeros(shape, np.uint32)
            out = [f(n, 2), f(n, 2), f(n, 2), f(n, 2), f(n), u(n, 4), u(n, 2), u(n, 2), u(2 * n * 4), u(n + 1),
                   u(2 * n * 2), u(n + 1), u(2 * n * 2), u(n + 1)]
            embed.pacmap(PCs, *out, neighbors, distances, 4, 2, 2, 2, 5, 5, 10, 1.0, 7, False, None, ALL)
            return b"".join(a.tobytes() for a in out)
    """,
    "harmonize harmony": """
        harmonize = mod(LEVEL, "harmonize")
        PCs = rng.normal(size=(2000, 8)).astype(np.float32)
        batches = rng.integers(0, 3, 2000).astype(np.uint32)
        Z0 = PCs / np.linalg.norm(PCs, axis=1, keepdims=True)
        def call():
            Z, Y, R = Z0.copy(), Z0[:6].copy(), np.zeros((2000, 6), np.float32)
            harmonize.harmony(PCs, Z, Y, R, batches, 3, 3, 5, 0.05, 1e-4, True, 1e-5, 2.0, 0.0, 0.2, 0.1, 128, 42,
                              False, ALL)
            return Z.tobytes() + Y.tobytes() + R.tobytes()
    """,
    "SciPy BLAS after velk": """
        from scipy.linalg.blas import sgemm
        velk = mod(LEVEL, "velk")
        A = rng.random((1000, 1000), dtype=np.float32)
        def call():
            return sgemm(1.0, A, A).tobytes()
        def made_last_before_the_fork():
            velk.velk_metrics_csr(counts.data, counts.indices, counts.indptr, np.zeros(300, np.uint8),
                                  np.zeros(2000, np.uint32), np.zeros(2000, np.uint32), np.zeros(2000, np.float32), ALL)
    """,
}


@pytest.mark.parametrize("form", ["os.fork", "multiprocessing"])
@pytest.mark.parametrize("case", CASES)
def test_child_of_a_fork_after_all_core_calls_gets_the_parents_results(level, case, form):
    setup = f"LEVEL = {level}\n" + textwrap.dedent(CASES[case])
    proc = run_python(SCRIPT.format(setup=setup, form=form), timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.split() == ["same"]
