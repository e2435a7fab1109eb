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
