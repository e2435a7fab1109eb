// A test-only module: binds every entry of bemtor's table through the shared helper at import, calls
// through the bound addresses, and exposes functions that exercise each parameter kind of the binding
// layer.
#include "tamul/py/module.h"

#include <pthread.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bemtor_import.h"
#include "tamul/py/function.h"
#include "tamul/py/section.h"

namespace {

using namespace tamul::py;
using tamul::any_index;
using tamul::numeric;
using tamul::signed_index;

// A single table shared by every function here. PyInit fills it before it creates the module
// object, so Python cannot reach a function while the table is still unbound.
tamul::bemtor::Table bemtor;

template <class T>
const char* name_of() {
    // Goes from the C++ type to its element type tag and from there to the printed name, so
    // `select` can report which instantiation was picked.
    return element_type_name(element_type_of<T>());
}

// Calls every bound function once through its pointer: (srand(seed), rand, randint(7), uniform, normal,
// thread ranges of [0, 3, 3, 7, 10] for 3 threads, norm of [3, 4], bin counts of [0, 2, 2, 5]).
constexpr auto through_table_sig = signature("through_table", "seed");
PyObject* through_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(through_table_sig, args, nargs, kwnames, [](uint64_t seed) -> PyObject* {
        uint64_t state = bemtor.srand(seed);
        // Copied before the draws, which take `state` by pointer and can move it on. The four
        // draws below share this one stream, so changing their order or adding one between them
        // changes the later values returned.
        const uint64_t seeded = state;
        const uint32_t r = bemtor.rand(&state);
        const uint32_t ri = bemtor.randint(7, &state);
        const float u = bemtor.random_uniform(&state);
        const float g = bemtor.random_normal(&state);
        // Five cumulative offsets with steps of 3, 0, 4 and 3; the repeated 3 covers an empty
        // step. The 64-bit array holds the same values, so the results for both index widths can
        // be compared directly.
        const int32_t p32[] = {0, 3, 3, 7, 10};
        const int64_t p64[] = {0, 3, 3, 7, 10};
        PyObject* ranges = PyList_New(0);
        for (uint32_t t = 0; t < 3; ++t) {
            const auto a = tamul::bemtor::thread_offset(bemtor, p32, 5, t, 3);
            const auto b = tamul::bemtor::thread_offset(bemtor, p64, 5, t, 3);
            PyObject* item = Py_BuildValue("(IIII)", a.start, a.end, b.start, b.end);
            // PyList_Append takes its own reference, so the one from Py_BuildValue has to be
            // dropped here or each tuple would leak.
            PyList_Append(ranges, item);
            Py_DECREF(item);
        }
        // Three threads have four boundaries, hence num_threads + 1 slots. Entry 0 of the function
        // array takes int32 offsets and entry 1 takes int64.
        uint32_t offsets32[4], offsets64[4];
        bemtor.get_thread_offsets[0]({p32, 5}, offsets32, 3);
        bemtor.get_thread_offsets[1]({p64, 5}, offsets64, 3);
        const float v[] = {3.0f, 4.0f};
        const float n = bemtor.norm({v, 2});
        // One row of bins per element type, in the table's order int32, uint32, int64, uint64. Six
        // bins cover the values 0 to 5, and [0, 2, 2, 5] counts to 1, 0, 2, 0, 0, 1.
        uint32_t counts[4][6];
        const int32_t a32[] = {0, 2, 2, 5};
        const uint32_t au32[] = {0, 2, 2, 5};
        const int64_t a64[] = {0, 2, 2, 5};
        const uint64_t au64[] = {0, 2, 2, 5};
        bemtor.bin_count_nogil[0]({a32, 4}, {counts[0], 6}, 2);
        bemtor.bin_count_nogil[1]({au32, 4}, {counts[1], 6}, 2);
        bemtor.bin_count_nogil[2]({a64, 4}, {counts[2], 6}, 2);
        bemtor.bin_count_nogil[3]({au64, 4}, {counts[3], 6}, 2);
        bool counts_equal = true;
        for (int k = 1; k < 4; ++k)
            for (int b = 0; b < 6; ++b) counts_equal &= counts[k][b] == counts[0][b];
        // heaps: a max-heap of {1..4} sorted ascending, a min-heap sorted descending
        uint32_t ids[4] = {4, 3, 2, 1};
        // Descending keys already form a valid max-heap (4 above 3 and 2, 3 above 1), so no heap
        // has to be built before the sort. The ascending min arrays below satisfy the min-heap
        // rule in the same way.
        float keys[4] = {4, 3, 2, 1};
        bemtor.max_heap_sort(ids, keys, 4);
        uint32_t min_ids[4] = {1, 2, 3, 4};
        float min_keys[4] = {1, 2, 3, 4};
        bemtor.min_heap_sort(min_ids, min_keys, 4);
        // The heap size of 1 makes slot 0 the whole heap for these four calls. Slots 1 to 3 of the
        // returned keys therefore still show the sorted order, while slot 0 shows what the replace
        // and pop leave there.
        bemtor.max_heap_replace_top(ids, keys, 9, 0.5f, 1);
        bemtor.min_heap_replace_top(min_ids, min_keys, 9, 0.5f, 1);
        bemtor.max_heap_pop(ids, keys, 1);
        bemtor.min_heap_pop(min_ids, min_keys, 1);
        // 2 x 2 product through sgemm, and through sgemv
        const float a[] = {1, 2, 3, 4};  // column-major [[1, 3], [2, 4]]
        const float x[] = {1, 1};
        float c[4] = {0, 0, 0, 0};
        float y[2] = {0, 0};
        // In column-major order a x a is [[7, 15], [10, 22]], stored as 7, 10, 15, 22. The sgemv
        // call gives y = [1 + 3, 2 + 4] = [4, 6]; beta is 0 in both, so the old output values do
        // not count.
        bemtor.sgemm('N', 'N', 2, 2, 2, 1.0f, a, 2, a, 2, 0.0f, c, 2);
        bemtor.sgemv('N', 2, 2, 1.0f, a, 2, x, 1, 0.0f, y, 1);
        const float q[] = {1, 0}, targets[] = {1, 0, 0, 1}, sq[] = {1, 1};
        float pd[2];
        // One query against two targets with a row stride of 2. Each entry is |c|^2 - 2 q.c
        // without |q|^2, so the results are 1 - 2 = -1 and 1 - 0 = 1; adding |q|^2 = 1 gives the
        // true squared distances 0 and 2.
        bemtor.partial_distances(q, targets, sq, pd, 1, 2, 2, 2);
        // `N` hands the `ranges` reference over to the dict, so it must not be released
        // afterwards; `O` adds a reference to the shared True or False object. Format codes and
        // arguments pair up by position, so a new entry has to go into both at the same place.
        return Py_BuildValue("{sKsIsIsfsfsNs(IIII)s(IIII)sfs(IIIIII)sOs(ffff)s(ffff)s(ff)s(ff)}", "seeded", seeded,
                             "rand", r, "randint", ri, "uniform", u, "normal", g, "ranges", ranges, "offsets32",
                             offsets32[0], offsets32[1], offsets32[2], offsets32[3], "offsets64", offsets64[0],
                             offsets64[1], offsets64[2], offsets64[3], "norm", n, "counts", counts[0][0],
                             counts[0][1], counts[0][2], counts[0][3], counts[0][4], counts[0][5], "counts_equal",
                             counts_equal ? Py_True : Py_False, "max_sorted", keys[0], keys[1], keys[2], keys[3],
                             "min_sorted", min_keys[0], min_keys[1], min_keys[2], min_keys[3], "sgemv", y[0], y[1],
                             "partial", pd[0], pd[1]);
    });
}

// bin_count_checked(arr, counts, num_threads) -> bool: the checked bin count of a uint32 array through
// the bound table, as an importer that depends on the counts calls it.
constexpr auto bin_count_checked_sig = signature("bin_count_checked", "arr", "counts", "num_threads");
PyObject* bin_count_checked(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(bin_count_checked_sig, args, nargs, kwnames,
                [](Array<const uint32_t> arr, Array<uint32_t> counts, uint32_t num_threads) -> PyObject* {
                    // The helper's verdict goes back to Python as a plain bool instead of an
                    // exception, so the caller has to test it before relying on `counts`.
                    const bool ok = tamul::bemtor::bin_count_checked(bemtor, arr.data(), arr.size(), counts.data(),
                                                                     counts.size(), num_threads);
                    return PyBool_FromLong(ok);
                });
}

// One parameter of every scalar and array kind; returns what it received.
constexpr auto kinds_sig = signature("kinds", "values", "out", "mask", "maybe", "rows", "u32", "u64", "i32", "i64",
                                     "f32", "f64", "flag", "items", "anything");
PyObject* kinds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Signature names and lambda parameters match by position, and each parameter's C++ type
    // selects the conversion. Adding or moving a kind means changing both lists together.
    return call(kinds_sig, args, nargs, kwnames,
                [](Array<const double> values, Matrix<float> out, Mask mask, Optional<const int32_t> maybe,
                   Matrix<const float, contiguous_rows> rows, uint32_t u32, uint64_t u64, int32_t i32, int64_t i64,
                   float f32, double f64, bool flag, List items, Object anything) -> PyObject* {
                    double total = 0;
                    for (double v : values) total += v;
                    // The index runs flat over all elements, so a 2 x 3 `out` receives 0 to 5.
                    for (uint64_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i);
                    unsigned set = 0;
                    // Counts non-zero bytes instead of adding their values, so bytes 0, 1, 2 give
                    // 2.
                    for (uint8_t m : mask) set += m != 0;
                    return Py_BuildValue("{sdsKsIsOsKsKsKsIsKsisLsfsdsOsnsO}", "total", total, "out_rows",
                                         out.shape(0), "mask_set", set, "maybe_given",
                                         maybe.given() ? Py_True : Py_False, "maybe_size", maybe.size(),
                                         "rows_shape0", rows.shape(0), "row_stride", rows.row_stride(), "u32", u32,
                                         "u64", u64, "i32", i32, "i64", i64, "f32", f32, "f64", f64, "flag",
                                         flag ? Py_True : Py_False, "items", items.size(), "anything",
                                         anything.object);
                });
}

// Type selection: `indptr` selects from signed_index and ties `indices`; `data` selects from numeric and
// ties `out`. Returns the chosen C type names.
constexpr auto select_sig = signature("select", "indptr", "indices", "data", "out", "num_threads");
PyObject* select(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>, Select<numeric, 2>>(
        select_sig, args, nargs, kwnames,
        []<class I, class T>(Array<const I> indptr, Array<const I> indices, Array<const T> data, Array<T> out,
                             uint32_t num_threads) -> PyObject* {
            (void)indptr, (void)indices, (void)data, (void)out, (void)num_threads;
            return Py_BuildValue("(ss)", name_of<I>(), name_of<T>());
        });
}

// Two required, one optional positional and one keyword-only parameter.
constexpr auto optional_sig = signature("optional_args", "a", "b", "c", "d").with_optional_from(2, 3);
// Positions count from 0: `c` at 2 is the first parameter that may be omitted, and `d` at 3 the
// first that is keyword-only.
PyObject* optional_args(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(optional_sig, args, nargs, kwnames, [](Object a, Object b, Object c, Object d) -> PyObject* {
        // An omitted argument arrives with a null object, which `O` in Py_BuildValue cannot take,
        // so None stands in for it. In the result an omitted argument and an explicit None look
        // the same.
        auto given = [](Object o) { return o.object ? o.object : Py_None; };
        return Py_BuildValue("(OOOO)", given(a), given(b), given(c), given(d));
    });
}

// ---- the exception net ----------------------------------------------------------------------------

// Throws exception kind `kind`, as the layer's code meets them: 0 std::bad_alloc, 1 std::length_error
// (a vector grown past its largest size), 2 std::bad_array_new_length (an array new of a negative
// length), 3 std::runtime_error("probe failure"), 4 an int.
uint32_t throw_kind(uint32_t kind) {
    switch (kind) {
        case 0: throw std::bad_alloc();
        case 1: {
            std::vector<char> grown;
            grown.resize(grown.max_size() + 1);
            break;
        }
        case 2: {
            volatile int length = -1;
            delete[] new int[length];
            break;
        }
        case 3: throw std::runtime_error("probe failure");
        case 4: throw 42;
    }
    return kind;
}

// Destructions of scoped objects inside the throwing faces: each face must unwind its frames.
uint64_t unwound = 0;
struct CountsUnwinding {
    ~CountsUnwinding() { ++unwound; }
};

// throw_through_call(kind, held) -> kind: throws inside the lambda of `call`, with the lock released
// unless `held`; `data` (any float64 array) is an argument the call must release.
constexpr auto throw_through_call_sig = signature("throw_through_call", "kind", "held", "data");
PyObject* throw_through_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(throw_through_call_sig, args, nargs, kwnames,
                [](uint32_t kind, bool held, Array<const double> data) -> PyObject* {
                    (void)data;
                    CountsUnwinding scoped;
                    if (held) return PyLong_FromUnsignedLong(throw_kind(kind));
                    uint32_t result;
                    {
                        tamul::py::ReleaseGil nogil;
                        result = throw_kind(kind);
                    }
                    return PyLong_FromUnsignedLong(result);
                });
}

// A face written without `call`: throw_unbound(kind) -> kind. Entered through the method table, and as
// throw_function through make_function.
PyObject* throw_unbound(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "one argument");
        return nullptr;
    }
    const unsigned long kind = PyLong_AsUnsignedLong(args[0]);
    if (PyErr_Occurred()) return nullptr;
    CountsUnwinding scoped;
    return PyLong_FromUnsignedLong(throw_kind(static_cast<uint32_t>(kind)));
}

// throw_native(kind) -> kind, or 0: a published native entry (capi::Netted) that throws, called without
// the interpreter lock as an importing module's kernel would call it.
uint32_t throwing_native(uint32_t kind) {
    CountsUnwinding scoped;
    return throw_kind(kind);
}
constexpr auto throw_native_sig = signature("throw_native", "kind");
PyObject* throw_native(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(throw_native_sig, args, nargs, kwnames, [](uint32_t kind) -> PyObject* {
        uint32_t result;
        {
            tamul::py::ReleaseGil nogil;
            result = tamul::capi::Netted<&throwing_native, "throwing_native">::entry(kind);
        }
        return PyLong_FromUnsignedLong(result);
    });
}

// throw_in_section(kind) -> kind: block 1 of a two-block section throws; the section records the
// failure and the calling thread raises it.
constexpr auto throw_in_section_sig = signature("throw_in_section", "kind");
PyObject* throw_in_section(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(throw_in_section_sig, args, nargs, kwnames, [](uint32_t kind) -> PyObject* {
        tamul::FirstFailure failure;
        {
            tamul::py::ReleaseGil nogil;
            tamul::run_blocks(2, failure, [&](uint32_t b) {
                if (b == 1) throw_kind(kind);
            });
        }
        if (tamul::py::raise_failure(failure)) return nullptr;
        return PyLong_FromUnsignedLong(kind);
    });
}

constexpr auto unwound_count_sig = signature("unwound_count");
PyObject* unwound_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(unwound_count_sig, args, nargs, kwnames, []() -> PyObject* { return PyLong_FromUnsignedLongLong(unwound); });
}

// forced_unwind_passes() -> (bool, bool): a thread that calls pthread_exit inside the net of a Python
// face, and one inside a published native entry, each end as threads do (their frames unwound), instead
// of the net taking the unwind for an error. Neither thread touches the interpreter.
bool exited_through_face = false, exited_through_entry = false;
uint32_t exit_thread(uint32_t) { pthread_exit(nullptr); }
void* exit_in_face(void*) {
    struct Mark {
        ~Mark() { exited_through_face = true; }
    } mark;
    netted("exit_in_face", []() -> PyObject* { pthread_exit(nullptr); });
    return nullptr;
}
void* exit_in_entry(void*) {
    struct Mark {
        ~Mark() { exited_through_entry = true; }
    } mark;
    tamul::capi::Netted<&exit_thread, "exit_thread">::entry(0);
    return nullptr;
}
constexpr auto forced_unwind_passes_sig = signature("forced_unwind_passes");
PyObject* forced_unwind_passes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(forced_unwind_passes_sig, args, nargs, kwnames, []() -> PyObject* {
        for (void* (*body)(void*) : {exit_in_face, exit_in_entry}) {
            pthread_t thread;
            if (pthread_create(&thread, nullptr, body, nullptr) != 0) return PyErr_SetFromErrno(PyExc_OSError);
            pthread_join(thread, nullptr);
        }
        return Py_BuildValue("(OO)", exited_through_face ? Py_True : Py_False,
                             exited_through_entry ? Py_True : Py_False);
    });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(throw_through_call, nullptr),
    TAMUL_METHOD(throw_unbound, nullptr),
    TAMUL_METHOD(throw_native, nullptr),
    TAMUL_METHOD(throw_in_section, nullptr),
    TAMUL_METHOD(unwound_count, nullptr),
    TAMUL_METHOD(forced_unwind_passes, nullptr),
    TAMUL_METHOD(through_table, nullptr),
    TAMUL_METHOD(kinds, nullptr),
    TAMUL_METHOD(select, nullptr),
    TAMUL_METHOD(optional_args, nullptr),
    TAMUL_METHOD(bin_count_checked, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("binding_probe",
    nullptr,
    methods);

}  // namespace

PyMODINIT_FUNC PyInit_binding_probe(void) {
    using tamul::bemtor::Fn;
    if (!tamul::bemtor::bind(bemtor, {Fn::norm, Fn::random_normal, Fn::random_uniform, Fn::get_thread_offset,
                                      Fn::srand, Fn::rand, Fn::randint, Fn::bin_count_nogil, Fn::get_thread_offsets,
                                      Fn::sgemm, Fn::sgemv, Fn::partial_distances, Fn::max_heap_pop,
                                      Fn::max_heap_sort, Fn::min_heap_pop, Fn::min_heap_sort,
                                      Fn::max_heap_replace_top, Fn::min_heap_replace_top}))
        return nullptr;
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    PyObject* no_defaults = PyTuple_New(0);
    PyObject* no_keywords = PyDict_New();
    const bool added = no_defaults && no_keywords &&
                       make_function(module, "throw_function", throw_unbound, "", "(kind)", no_defaults, no_keywords,
                                     no_keywords) != nullptr;
    Py_XDECREF(no_defaults);
    Py_XDECREF(no_keywords);
    if (!added) Py_CLEAR(module);
    return module;
}
