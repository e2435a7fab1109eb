"""The native function table, its binding by importers, and the argument-binding layer's messages."""
import sys

import numpy as np
import pytest

from conftest import LEVELS, mod, run_python, load_test_module

TABLE_KEYS = [
    "norm", "random_normal", "random_uniform",
    "__vorn_fuse_0get_thread_offset", "__vorn_fuse_1get_thread_offset",
    "get_thread_offset[const int[::1]]", "get_thread_offset[const long long[::1]]",
    "srand", "rand", "randint",
    "__vorn_fuse_0bin_count_nogil", "__vorn_fuse_1bin_count_nogil", "__vorn_fuse_2bin_count_nogil",
    "__vorn_fuse_3bin_count_nogil",
    "bin_count_nogil[const int[::1]]", "bin_count_nogil[const long long[::1]]",
    "bin_count_nogil[const unsigned int[::1]]", "bin_count_nogil[const unsigned long long[::1]]",
    "__vorn_fuse_0get_thread_offsets", "__vorn_fuse_1get_thread_offsets",
    "get_thread_offsets[const int[::1]]", "get_thread_offsets[const long long[::1]]",
    "sgemm", "sgemv", "partial_distances",
    "max_heap_pop", "max_heap_sort", "min_heap_pop", "min_heap_sort",
    "max_heap_replace_top", "min_heap_replace_top",
]


def test_table_keys_in_order(level):
    assert list(mod(level, "bemtor").__vorn_capi__) == TABLE_KEYS


def test_variants_share_signature_text(level):
    import ctypes
    name = ctypes.pythonapi.PyCapsule_GetName
    name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    table = mod(level, "bemtor").__vorn_capi__
    texts = {key: name(table[key]) for key in TABLE_KEYS}
    for base in ("get_thread_offset", "bin_count_nogil", "get_thread_offsets"):
        keys = [k for k in TABLE_KEYS if k.split("[")[0] == base or k[len("__vorn_fuse_") + 1:] == base]
        assert len(keys) >= 4 and len({texts[k] for k in keys}) == 1


def test_importer_binds_and_calls_every_function(level):
    got = load_test_module(level, "binding_probe").through_table(0)
    assert got["seeded"] == 0x1A08EE1184BA6D32 and got["rand"] == 3894649422
    assert got["ranges"] == [(0, 1, 0, 1), (1, 3, 1, 3), (3, 4, 3, 4)]
    assert got["offsets32"] == got["offsets64"] == (0, 1, 3, 4)
    assert got["norm"] == 5.0
    assert got["counts"] == (1, 0, 2, 0, 0, 1) and got["counts_equal"]
    assert got["max_sorted"] == (0.5, 2.0, 3.0, 4.0) and got["min_sorted"] == (0.5, 3.0, 2.0, 1.0)
    assert got["sgemv"] == (4.0, 6.0) and got["partial"] == (-1.0, 1.0)


def test_levels_have_separate_tables():
    if len(LEVELS) < 2:
        pytest.skip("needs two levels")
    a, b = (mod(level, "bemtor") for level in LEVELS[:2])
    assert a is not b and a.__vorn_capi__ is not b.__vorn_capi__
    assert a.__name__ == f"tamul.x86_64_v{LEVELS[0]}.bemtor"


PROBE = """
import sys; sys.path.insert(0, 'tests')
import tamul.x86_64_v{level}.bemtor as bemtor
table = bemtor.__vorn_capi__
{alter}
from conftest import load_test_module
try:
    load_test_module({probe_level}, 'binding_probe').through_table(1)
    print('bound')
except Exception as e:
    print(type(e).__name__ + ': ' + str(e))
"""

B = "tamul.x86_64_v{level}.bemtor"


@pytest.mark.parametrize("alter, expected", [
    ("", "bound"),
    # Without the bracketed keys the index keys still bind every variant.
    ("for k in [k for k in table if '[' in k]: del table[k]", "bound"),
    # The bracketed key binds the variant, so its index key is not needed.
    ("del table['__vorn_fuse_1get_thread_offset']", "bound"),
    ("del table['__vorn_fuse_1get_thread_offset']; del table['get_thread_offset[const long long[::1]]']",
     "ImportError: " + B + " does not export expected C function __vorn_fuse_1get_thread_offset"),
    ("del table['srand']", "ImportError: " + B + " does not export expected C function srand"),
    ("table['srand'] = table['rand']",
     "TypeError: C function " + B + ".srand has wrong signature (expected uint64_t (uint64_t), "
     "got uint32_t (uint64_t *))"),
    # A bracketed key with another signature fails in the first pass, though its index key is fine.
    ("table['bin_count_nogil[const int[::1]]'] = table['norm']",
     "TypeError: C function " + B + ".bin_count_nogil[const int[::1]] has wrong signature "
     "(expected void (const view, view, uint32_t), got float (const view))"),
    ("del bemtor.__vorn_capi__", "AttributeError"),
])
def test_binding_failures(level, alter, expected):
    result = run_python(PROBE.format(level=level, probe_level=level, alter=alter))
    out = result.stdout.strip()
    expected = expected.format(level=level)
    assert out.startswith(expected) and (expected != "AttributeError" or "__vorn_capi__" in out), result.stderr


def test_importer_binds_its_own_level():
    if len(LEVELS) < 2:
        pytest.skip("needs two levels")
    low, high = LEVELS[0], LEVELS[1]
    # Damage the low level's table: the high level's importer still binds, the low one's does not.
    damaged = PROBE.format(level=low, probe_level=high, alter="del table['srand']")
    assert run_python(damaged).stdout.strip() == "bound"
    damaged = PROBE.format(level=low, probe_level=low, alter="del table['srand']")
    assert run_python(damaged).stdout.strip().startswith("ImportError")


@pytest.mark.parametrize("key", ["sgemm", "sgemv"])
def test_blas_binding_failures(level, key):
    code = f"""
import scipy.linalg.cython_blas as blas
try:
    del blas.__pyx_capi__['{key}']
    import tamul.x86_64_v{level}.bemtor
    print('imported')
except Exception as e:
    print(type(e).__name__ + ': ' + str(e))
"""
    out = run_python(code).stdout.strip()
    assert out == f"ImportError: scipy.linalg.cython_blas does not export expected C function {key}"


def test_blas_wrong_signature(level):
    code = f"""
import scipy.linalg.cython_blas as blas
blas.__pyx_capi__['sgemm'] = blas.__pyx_capi__['dgemm']
try:
    import tamul.x86_64_v{level}.bemtor
except TypeError as e:
    print(e)
"""
    out = run_python(code).stdout.strip()
    assert out.startswith("C function scipy.linalg.cython_blas.sgemm has wrong signature (expected void (char *, ")
    assert "got void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_d *" in out


# ---- the argument-binding layer -------------------------------------------------------------------

def i32(n=3):
    return np.zeros(n, np.int32)


def f64(n=3):
    return np.zeros(n)


SELECT_OK = (i32(), i32(), f64(), f64(), 1)


def readonly(a):
    a.setflags(write=False)
    return a


def select_call(**changes):
    args = dict(zip(["indptr", "indices", "data", "out", "num_threads"], SELECT_OK))
    args.update(changes)
    return (), args


@pytest.mark.parametrize("call, error, message", [
    (((1, 2, 3, 4, 5, 6), {}), TypeError, "select() takes exactly 5 positional arguments (6 given)"),
    (((i32(),), {}), TypeError, "select() takes exactly 5 positional arguments (1 given)"),
    ((SELECT_OK[:4], {"indptr": i32()}), TypeError, "select() takes exactly 5 positional arguments (4 given)"),
    ((SELECT_OK, {"indptr": i32()}), TypeError, "select() got multiple values for keyword argument 'indptr'"),
    ((SELECT_OK[:4], {"num_threads": 1, "indptr": 2}), TypeError,
     "select() got multiple values for keyword argument 'indptr'"),
    ((SELECT_OK[:4], {"num_threads": 1, "bogus": 2}), TypeError, "select() got an unexpected keyword argument 'bogus'"),
    (select_call(indptr=None), TypeError, "Argument 'indptr' must not be None"),
    (select_call(out=None), TypeError, "Argument 'out' must not be None"),
    (select_call(indptr=np.zeros(3, np.int16)), TypeError, "No matching signature found"),
    (select_call(data=np.zeros(3, np.complex64)), TypeError, "No matching signature found"),
    (select_call(indptr=[0, 1]), TypeError, "No matching signature found"),
    (select_call(indices=np.zeros(3, np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'int' but got 'long long'"),
    (select_call(out=np.zeros(3, np.float32)), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (select_call(out=np.zeros(3).astype(">f8")), ValueError, "Buffer dtype mismatch, expected 'double' but got '>d'"),
    (select_call(out=[0.0]), TypeError, "Argument 'out' has incorrect type (expected numpy.ndarray, got list)"),
    (select_call(out=np.zeros((1, 3))), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (select_call(out=np.zeros(6)[::2]), ValueError, "Buffer not C contiguous."),
    (select_call(out=readonly(f64())), ValueError, "buffer source array is read-only"),
    (select_call(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    (select_call(num_threads=2**32), OverflowError, "value too large to convert to unsigned int"),
    (select_call(num_threads=1.5), TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_select_errors(level, call, error, message):
    args, kwargs = call
    with pytest.raises(error) as info:
        load_test_module(level, "binding_probe").select(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("indptr, data, chosen", [
    (np.int32, np.int32, ("int", "int")), (np.int64, np.uint32, ("long long", "unsigned int")),
    (np.intc, np.int64, ("int", "long long")), (np.longlong, np.uint64, ("long long", "unsigned long long")),
    (np.int32, np.float32, ("int", "float")), (np.int64, np.float64, ("long long", "double")),
])
def test_select_chooses_variant(level, indptr, data, chosen):
    probe = load_test_module(level, "binding_probe")
    a, d = np.zeros(2, indptr), np.zeros(2, data)
    assert probe.select(a, a, d, d, 0) == chosen
    assert probe.select(indices=a, indptr=a, out=d, data=d, num_threads=0) == chosen
    assert probe.select(a, a, readonly(np.zeros(2, data)), d, 0) == chosen  # inputs may be read-only


def kinds_args(**changes):
    args = dict(values=np.arange(3.0), out=np.zeros((2, 3), np.float32), mask=np.array([1, 0, 1], bool),
                maybe=None, rows=np.zeros((4, 6), np.float32)[:, :3], u32=5, u64=2**64 - 1, i32=-3, i64=-2**63,
                f32=1.5, f64=2.5, flag=[], items=[1, 2], anything=object)
    args.update(changes)
    return args


def test_kinds_convert(level):
    got = load_test_module(level, "binding_probe").kinds(**kinds_args())
    assert got == {"total": 3.0, "out_rows": 2, "mask_set": 2, "maybe_given": False, "maybe_size": 0,
                   "rows_shape0": 4, "row_stride": 6, "u32": 5, "u64": 2**64 - 1, "i32": -3, "i64": -2**63,
                   "f32": 1.5, "f64": 2.5, "flag": False, "items": 2, "anything": object}
    for mask in (np.array([1, 0, 2], np.int8), np.array([1, 0, 255], np.uint8)):
        assert load_test_module(level, "binding_probe").kinds(**kinds_args(mask=mask))["mask_set"] == 2
    got = load_test_module(level, "binding_probe").kinds(**kinds_args(maybe=np.zeros(4, np.int32), flag=1, f32=3))
    assert got["maybe_given"] and got["maybe_size"] == 4 and got["flag"] and got["f32"] == 3.0


@pytest.mark.parametrize("changes, error, message", [
    ({"u64": -1}, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    ({"u64": 2**64}, OverflowError, None),  # the interpreter's own message
    ({"i32": 2**31}, OverflowError, "value too large to convert to int"),
    ({"i32": -2**31 - 1}, OverflowError, "value too large to convert to int"),
    ({"i64": 2**63}, OverflowError, None),
    ({"u32": None}, TypeError, "Argument 'u32' must not be None"),
    ({"f64": "x"}, TypeError, None),
    ({"mask": np.zeros(3, np.float32)}, ValueError,
     "Buffer dtype mismatch, expected 'bool, signed char or unsigned char' but got 'float'"),
    ({"mask": np.zeros(3, np.int16)}, ValueError,
     "Buffer dtype mismatch, expected 'bool, signed char or unsigned char' but got 'short'"),
    ({"maybe": np.zeros(3, np.int64)}, ValueError, "Buffer dtype mismatch, expected 'int' but got 'long long'"),
    ({"out": np.zeros((3, 4), np.float32).T}, ValueError, "Buffer not C contiguous."),
    ({"out": np.zeros(3, np.float32)}, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ({"rows": np.zeros((4, 6), np.float32)[:, ::2]}, ValueError, "Buffer not C contiguous."),
    ({"items": (1, 2)}, TypeError, "Argument 'items' has incorrect type (expected list, got tuple)"),
    ({"values": None}, TypeError, "Argument 'values' must not be None"),
])
def test_kinds_errors(level, changes, error, message):
    with pytest.raises(error) as info:
        load_test_module(level, "binding_probe").kinds(**kinds_args(**changes))
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("args, kwargs, result", [
    ((1, 2), {}, (1, 2, None, None)),
    ((1, 2, 3), {"d": 4}, (1, 2, 3, 4)),
    ((), {"b": 2, "a": 1, "c": 3}, (1, 2, 3, None)),
    ((1,), {}, "optional_args() takes at least 2 positional arguments (1 given)"),
    ((1, 2, 3, 4), {}, "optional_args() takes at most 3 positional arguments (4 given)"),
    ((1,), {"c": 3}, "optional_args() takes at least 2 positional arguments (1 given)"),
])
def test_optional_and_keyword_only(level, args, kwargs, result):
    probe = load_test_module(level, "binding_probe")
    if isinstance(result, str):
        with pytest.raises(TypeError) as info:
            probe.optional_args(*args, **kwargs)
        assert str(info.value) == result
    else:
        assert probe.optional_args(*args, **kwargs) == result


# Every value beyond a parameter's range gets the binding layer's text, however many bits it has; only
# a uint64 parameter leaves 2^64 and more to the interpreter (None: not the layer's text).
U32, U64, I32, I64 = "unsigned int", "unsigned PY_LONG_LONG", "int", "PY_LONG_LONG"
NEGATIVE, TOO_LARGE = "can't convert negative value to ", "value too large to convert to "


@pytest.mark.parametrize("kind, value, expected", [
    ("u32", 2**32 - 1, 2**32 - 1), ("u32", 2**32, TOO_LARGE + U32), ("u32", 2**63, TOO_LARGE + U32),
    ("u32", 2**64, TOO_LARGE + U32), ("u32", 2**100, TOO_LARGE + U32),
    ("u32", -1, NEGATIVE + U32), ("u32", -2**100, NEGATIVE + U32),
    ("u64", 2**32, 2**32), ("u64", 2**63, 2**63), ("u64", 2**64, None), ("u64", 2**100, None),
    ("u64", -2**100, NEGATIVE + U64),
    ("i32", 2**31 - 1, 2**31 - 1), ("i32", -2**31, -2**31), ("i32", 2**32 - 1, TOO_LARGE + I32),
    ("i32", 2**63, TOO_LARGE + I32), ("i32", 2**64, TOO_LARGE + I32), ("i32", 2**100, TOO_LARGE + I32),
    ("i32", -2**63, TOO_LARGE + I32), ("i32", -2**100, TOO_LARGE + I32),
    ("i64", 2**63 - 1, 2**63 - 1), ("i64", -2**63, -2**63), ("i64", 2**63, TOO_LARGE + I64),
    ("i64", 2**64, TOO_LARGE + I64), ("i64", 2**100, TOO_LARGE + I64),
    ("i64", -2**63 - 1, TOO_LARGE + I64), ("i64", -2**100, TOO_LARGE + I64),
])
def test_integer_range_texts(level, kind, value, expected):
    probe = load_test_module(level, "binding_probe")
    if isinstance(expected, int):
        assert probe.kinds(**kinds_args(**{kind: value}))[kind] == expected
        return
    with pytest.raises(OverflowError) as info:
        probe.kinds(**kinds_args(**{kind: value}))
    if expected is None:
        assert not str(info.value).startswith((NEGATIVE, TOO_LARGE))
    else:
        assert str(info.value) == expected


# ---- the exception net ------------------------------------------------------------------------------

# The probe's kinds of C++ exception: what each becomes, and the text after "binding_probe.<face>: ".
NET_KINDS = [
    (0, MemoryError, ""),  # std::bad_alloc
    (1, MemoryError, ""),  # std::length_error from a vector grown past its largest size
    (2, MemoryError, ""),  # std::bad_array_new_length
    (3, SystemError, "unexpected internal error: probe failure"),  # std::runtime_error
    (4, SystemError, "unexpected internal error: an exception of unknown type"),  # throw 42
]

# Each face: the function name in the message, and how to call it with kind k and an array argument.
NET_FACES = {
    "call, lock released": ("throw_through_call", lambda p, k, data: p.throw_through_call(k, False, data)),
    "call, lock held": ("throw_through_call", lambda p, k, data: p.throw_through_call(kind=k, held=True, data=data)),
    "method table": ("throw_unbound", lambda p, k, data: p.throw_unbound(k)),
    "make_function": ("throw_function", lambda p, k, data: p.throw_function(k)),
}


def outcome(f, *args):
    """f's result, or (exception type, text); the exception and its traceback are gone on return."""
    try:
        return f(*args)
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("kind, error, text", NET_KINDS)
@pytest.mark.parametrize("face", NET_FACES)
def test_exception_net_raises_python_exceptions(level, face, kind, error, text):
    probe = load_test_module(level, "binding_probe")
    name, throw = NET_FACES[face]
    data = np.zeros(3)
    references, unwound = sys.getrefcount(data), probe.unwound_count()
    assert outcome(throw, probe, kind, data) == (error, f"binding_probe.{name}: {text}" if text else "")
    # The argument's buffer is released and the face's frames are unwound; the call after it runs.
    assert sys.getrefcount(data) == references and probe.unwound_count() == unwound + 1
    assert throw(probe, 5, data) == 5


@pytest.mark.parametrize("kind, error, text", NET_KINDS)
def test_exception_net_reports_native_entries_as_unraisable(level, kind, error, text, monkeypatch):
    probe = load_test_module(level, "binding_probe")
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value), u.object)))
    assert probe.throw_native(kind) == 0 and probe.throw_native(5) == 5
    name = "binding_probe.throwing_native"
    assert seen == [(error, f"{name}: {text}" if text else "", f"tamul.x86_64_v{level}.{name}")]


@pytest.mark.parametrize("kind, error, text", NET_KINDS[:3] + [(5, None, None)])
def test_failed_allocations_in_a_section_raise_memory_error(level, kind, error, text):
    probe = load_test_module(level, "binding_probe")
    assert outcome(probe.throw_in_section, kind) == (kind if error is None else (error, text))


@pytest.mark.parametrize("kind, error, text", NET_KINDS[3:])
def test_other_exceptions_in_a_section_raise_as_on_the_serial_path(level, kind, error, text):
    # A block's exception reaches the net: SystemError naming the function, not a nameless RuntimeError.
    probe = load_test_module(level, "binding_probe")
    assert outcome(probe.throw_in_section, kind) == (error, f"binding_probe.throw_in_section: {text}")
    assert probe.throw_in_section(5) == 5


@pytest.mark.parametrize("code", [
    # A length_error from any face used to end the interpreter.
    "import numpy as np\n"
    "for throw in (lambda: p.throw_through_call(1, False, np.zeros(1)), lambda: p.throw_unbound(1),\n"
    "              lambda: p.throw_function(1), lambda: p.throw_native(1)):\n"
    "    try: throw()\n"
    "    except MemoryError: pass",
    # A thread's forced unwind is no error: the nets let it end the thread.
    "assert p.forced_unwind_passes() == (True, True)",
])
def test_exception_net_keeps_the_process(level, code):
    result = run_python(f"import sys; sys.path.insert(0, 'tests')\nfrom conftest import load_test_module\n"
                        f"p = load_test_module({level}, 'binding_probe')\n{code}\nprint('survived')")
    assert result.returncode == 0 and result.stdout.strip() == "survived", result.stderr
