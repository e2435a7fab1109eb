"""The interpreter exits normally while a daemon thread is inside a long call that released the lock: the
thread's next attempt to take the lock back must not abort the process."""
import textwrap

import pytest

from conftest import run_python

SCRIPT = """
import sys, threading, time
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
rng = np.random.default_rng(0)
{setup}
worker = threading.Thread(target=call, daemon=True)
worker.start()
time.sleep(0.5)
print("running" if worker.is_alive() else "finished")
"""

# Calls that run far longer than the test and take the lock back often (signal checks, serial steps).
LONG_CALLS = {
    "harmony": """
        harmonize = mod(LEVEL, "harmonize")
        PCs = rng.normal(size=(4000, 10)).astype(np.float32)
        batches = rng.integers(0, 3, 4000).astype(np.uint32)
        Z = PCs / np.linalg.norm(PCs, axis=1, keepdims=True)
        Y, R = Z[:20].copy(), np.empty((4000, 20), np.float32)
        def call():
            harmonize.harmony(PCs, Z, Y, R, batches, 3, 2147483647, 20, 0.05, -np.inf, False, 1e-5, 2.0, 0.0, 0.2,
                              0.1, 256, 1, False, 4)
    """,
    "pacmap": """
        embed = mod(LEVEL, "embed")
        n = 2000
        neighbors = ((np.arange(n)[:, None] + np.arange(1, 7)) % n).astype(np.uint32)
        distances = np.tile(np.arange(1, 7, dtype=np.float32), (n, 1))
        f = lambda *shape: np.full(shape, 7, np.float32)
        u = lambda *shape: np.zeros(shape, np.uint32)
        args = [f(n, 2), f(n, 2), f(n, 2), f(n, 2), f(n, 2), f(n), u(n, 1), u(n, 0), u(n, 0), u(2 * n), u(n + 1),
                u(0), u(n + 1), u(0), u(n + 1), neighbors, distances, 1, 5, 0, 0, 0, 0, 10**9, 1.0, 0, False, None, 4]
        def call():
            embed.pacmap(*args)
    """,
    "zentar k-means": """
        zentar = mod(LEVEL, "zentar")
        X = rng.normal(size=(200000, 16)).astype(np.float32)
        out = [np.zeros(200000, np.uint32), np.zeros((256, 16), np.float32), np.zeros((256, 16), np.float32),
               np.zeros(256, np.uint32), np.zeros(200000, np.float32)]
        def call():
            zentar.zentar(X, *out, None, True, 5, 10**9, -1.0, 2.0, 256, 5, False, 4)
    """,
}


@pytest.mark.parametrize("case", LONG_CALLS)
def test_main_thread_returning_during_a_daemon_threads_call_exits_normally(level, case):
    setup = f"LEVEL = {level}\n" + textwrap.dedent(LONG_CALLS[case])
    proc = run_python(SCRIPT.format(setup=setup), timeout=120)
    assert "terminate called" not in proc.stderr
    assert (proc.returncode, proc.stdout.split()) == (0, ["running"]), proc.stderr


AT_EXIT_SCRIPT = """
import sys
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
bemtor = mod({level}, "bemtor")
values = np.arange(1 << 20, dtype=np.uint32) % 7

class CountsWhenCollected:
    def __del__(self):
        bins = np.zeros(7, np.uint32)
        bemtor.bin_count(values, bins, 4)
        print(sys.is_finalizing(), sum(bins.tolist()))

keeper = CountsWhenCollected()  # collected while the interpreter finalizes
"""


def test_call_on_the_finalizing_thread_takes_the_lock_back(level):
    # The thread that finalizes keeps its right to the lock: its calls run to their end.
    proc = run_python(AT_EXIT_SCRIPT.format(level=level), timeout=60)
    assert (proc.returncode, proc.stdout.split()) == (0, ["True", str(1 << 20)]), proc.stderr


LOCK_PASSING_AT_EXIT_SCRIPT = """
import sys
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
velk = mod({level}, "velk")
n = 1000
indptr = np.arange(0, 2 * n + 1, 2, dtype=np.int32)
indices = np.tile(np.array([3, 5], np.int32), n)

class MasksWhenCollected:
    def __del__(self):
        mask = np.zeros(n, np.uint8)
        velk.malat1_mask_csr(indices, indptr, 5, mask, 4)  # its blocks pass the lock as they start and end
        print(sys.is_finalizing(), sum(mask.tolist()))

keeper = MasksWhenCollected()  # collected while the interpreter finalizes
"""


def test_section_whose_workers_pass_the_lock_ends_on_the_finalizing_thread(level):
    # The workers cannot take the lock while the interpreter exits; they must not wait for it either.
    proc = run_python(LOCK_PASSING_AT_EXIT_SCRIPT.format(level=level), timeout=60)
    assert (proc.returncode, proc.stdout.split()) == (0, ["True", "1000"]), proc.stderr
