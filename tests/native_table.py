"""ctypes access to the native functions in bemtor's table, for tests of the kernels themselves."""
import ctypes

from conftest import mod

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class View(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_uint64)]


class ThreadRange(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint32), ("end", ctypes.c_uint32)]


u32, u64, f32, i32 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_float, ctypes.c_int32
P = ctypes.POINTER
_FLOATS = P(f32)
_IDS = P(u32)

# Result and parameter types of each function, in ctypes terms.
PROTOTYPES = {
    "norm": (f32, View),
    "random_normal": (f32, P(u64)),
    "random_uniform": (f32, P(u64)),
    "get_thread_offset": (ThreadRange, View, u32, u32),
    "srand": (u64, u64),
    "rand": (u32, P(u64)),
    "randint": (u32, u32, P(u64)),
    "bin_count_nogil": (None, View, View, u32),
    "get_thread_offsets": (None, View, _IDS, u32),
    "partial_distances": (None, _FLOATS, _FLOATS, _FLOATS, _FLOATS, u32, u32, u32, u32),
    "max_heap_pop": (None, _IDS, _FLOATS, u32),
    "max_heap_sort": (None, _IDS, _FLOATS, u32),
    "min_heap_pop": (None, _IDS, _FLOATS, u32),
    "min_heap_sort": (None, _IDS, _FLOATS, u32),
    "max_heap_replace_top": (None, _IDS, _FLOATS, u32, f32, u32),
    "min_heap_replace_top": (None, _IDS, _FLOATS, u32, f32, u32),
}


def function(level, key, hold_gil=False):
    """The function under `key` of the level's table; `hold_gil` calls it with the interpreter lock held."""
    capsule = mod(level, "bemtor").__vorn_capi__[key]
    address = _get_pointer(capsule, _get_name(capsule))
    base = key.split("[")[0]
    if base.startswith("__vorn_fuse_"):
        base = base[len("__vorn_fuse_") + 1:]
    restype, *argtypes = PROTOTYPES[base]
    factory = ctypes.PYFUNCTYPE if hold_gil else ctypes.CFUNCTYPE
    return factory(restype, *argtypes)(address)


def view(array):
    return View(array.ctypes.data, array.size)


def ptr(array, ctype):
    return array.ctypes.data_as(P(ctype))
