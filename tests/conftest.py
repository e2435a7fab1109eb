"""Shared test fixtures: every test runs once per instruction-set level this CPU can execute."""
import importlib
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# `make test-sanitize` names its build directory here: the tests then import that build's package (from its
# pkg/ directory) and test-only modules, at the levels it holds, instead of the normal build's.
SANITIZE_BUILD = os.environ.get("TAMUL_SANITIZE_BUILD")
SANITIZED = bool(SANITIZE_BUILD)
IMPORT_ROOT = os.path.join(SANITIZE_BUILD, "pkg") if SANITIZED else ROOT
BUILD_TESTS = os.path.join(SANITIZE_BUILD if SANITIZED else os.path.join(ROOT, "build"), "tests")
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)
if SANITIZED:
    sys.path.insert(0, IMPORT_ROOT)  # ahead of the working directory, which holds the normal build's package

_LEVEL_FLAGS = {
    2: {"sse4_2", "popcnt", "ssse3", "cx16"},
    3: {"avx2", "fma", "bmi1", "bmi2", "movbe", "f16c", "abm"},
    4: {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def supported_levels():
    flags = _cpu_flags()
    levels = []
    needed = set()
    for level in (2, 3, 4):
        needed |= _LEVEL_FLAGS[level]
        if needed <= flags:
            levels.append(level)
    return levels


def built_levels():
    """The levels the sanitized build holds; every level in a normal run."""
    if not SANITIZED:
        return {2, 3, 4}
    package = os.path.join(IMPORT_ROOT, "tamul")
    return {level for level in (2, 3, 4) if os.path.isdir(os.path.join(package, f"x86_64_v{level}"))}


LEVELS = [level for level in supported_levels() if level in built_levels()]
if SANITIZED:
    import tamul

    # Testing the normal build by mistake would pass without checking anything.
    assert os.path.dirname(os.path.dirname(tamul.__file__)) == IMPORT_ROOT, tamul.__file__
    if not LEVELS:
        raise RuntimeError(f"the sanitized build in {SANITIZE_BUILD} holds no level this CPU runs")


def skip_if_sanitized(reason):
    """Skips a test that cannot work under the sanitizers, for `reason`."""
    return pytest.mark.skipif(SANITIZED, reason=f"under AddressSanitizer: {reason}")


# The two things AddressSanitizer cannot do that the memory tests need.
ADDRESS_CAP = "its own mappings fail under an RLIMIT_AS cap"
ABORTING_NEW = "operator new aborts where a failed allocation would throw std::bad_alloc"


def mod(level, name):
    """The module `name` built for x86-64-v`level`."""
    return importlib.import_module(f"tamul.x86_64_v{level}.{name}")


def load_test_module(level, name):
    """A test-only module built for x86-64-v`level` (tests/native/<name>.cpp)."""
    path = os.path.join(BUILD_TESTS, f"x86_64_v{level}")
    spec_name = f"_tamul_test_v{level}_{name}"
    if spec_name in sys.modules:
        return sys.modules[spec_name]
    import importlib.machinery
    import importlib.util

    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = os.path.join(path, name + suffix)
        if os.path.exists(candidate):
            loader = importlib.machinery.ExtensionFileLoader(name, candidate)
            spec = importlib.util.spec_from_file_location(name, candidate, loader=loader)
            module = importlib.util.module_from_spec(spec)
            loader.exec_module(module)
            sys.modules[spec_name] = module
            return module
    raise ImportError(f"test module {name} is not built for level {level}")


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter from the repository root; returns the completed process."""
    full_env = dict(os.environ)
    roots = os.pathsep.join(dict.fromkeys([IMPORT_ROOT, ROOT]))
    full_env["PYTHONPATH"] = roots + os.pathsep + full_env.get("PYTHONPATH", "")
    if env:
        full_env.update(env)
    # -P: the working directory (which holds the normal build's package) does not go ahead of PYTHONPATH.
    proc = subprocess.run([sys.executable, "-P", "-c", code], cwd=ROOT, env=full_env, capture_output=True,
                          text=True, timeout=timeout)
    # A child's sanitizer report fails the test even where the test looks only at the child's output.
    if SANITIZED and any(mark in proc.stderr for mark in ("ERROR: AddressSanitizer", "runtime error:")):
        pytest.fail(f"sanitizer report in a child process:\n{proc.stderr}", pytrace=False)
    return proc


@pytest.fixture(params=LEVELS, ids=[f"v{level}" for level in LEVELS])
def level(request):
    return request.param


# Thread counts that must all give identical results: 0, 1, a few, more than this machine's cores, and
# more than the work items.
def thread_counts(work_items):
    return sorted({0, 1, 2, 3, 7, 16, work_items + 5})


def bits(a):
    """The bit patterns of a 4- or 8-byte array, for comparisons that tell -0.0 from 0.0 and NaNs apart."""
    import numpy as np

    a = np.ascontiguousarray(a)
    return a.view(np.uint32 if a.dtype.itemsize == 4 else np.uint64)


def assert_same_bits(a, b):
    import numpy as np

    np.testing.assert_array_equal(bits(a), bits(b))


def counts_u64(data):
    """Each stored value as a uint64 count: integers by their bit pattern, non-negative floats truncated."""
    import numpy as np

    if np.issubdtype(data.dtype, np.floating):
        return np.trunc(data).astype(np.uint64)
    if np.issubdtype(data.dtype, np.signedinteger):
        return data.astype(np.int64).view(np.uint64)
    return data.astype(np.uint64)


def csc_keeping_index_type(X):
    """X in CSC form with the index type of X's own indices and indptr (SciPy may widen or narrow it)."""
    Y = X.tocsc()
    Y.indices = Y.indices.astype(X.indices.dtype)
    Y.indptr = Y.indptr.astype(X.indptr.dtype)
    return Y
