// bemtor: the shared kernels. Publishes the native function table that the other modules bind at
// import, and offers the package's array utilities as Python functions.
#include "tamul/py/module.h"
// NumPy's native interface, for the functions that create arrays.
#include <numpy/arrayobject.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bemtor/bin_count.h"
#include "bemtor/heap.h"
#include "bemtor/linalg.h"
#include "bemtor/partition.h"
#include "bemtor/random.h"
#include "bemtor_api.h"
#include "tamul/parallel.h"

namespace tamul::bemtor {
namespace {

// ---- native entry points of the table -------------------------------------------------------------

namespace exported {
using bemtor::get_thread_offset;
using bemtor::get_thread_offsets;
using bemtor::norm;
using bemtor::partial_distances;
using bemtor::rand;
using bemtor::randint;
using bemtor::random_normal;
using bemtor::random_uniform;
using bemtor::sgemm;
using bemtor::sgemv;
using bemtor::srand;

void max_heap_pop(uint32_t* ids, float* keys, uint32_t size) { heap_pop<true>(ids, keys, size); }
void max_heap_sort(uint32_t* ids, float* keys, uint32_t size) { heap_sort<true>(ids, keys, size); }
void min_heap_pop(uint32_t* ids, float* keys, uint32_t size) { heap_pop<false>(ids, keys, size); }
void min_heap_sort(uint32_t* ids, float* keys, uint32_t size) { heap_sort<false>(ids, keys, size); }
void max_heap_replace_top(uint32_t* ids, float* keys, uint32_t id, float key, uint32_t size) {
    heap_replace_top<true>(ids, keys, id, key, size);
}
void min_heap_replace_top(uint32_t* ids, float* keys, uint32_t id, float key, uint32_t size) {
    heap_replace_top<false>(ids, keys, id, key, size);
}

// Reports a failure of a native function that has no error return: the error is printed to standard
// error, then handed to the unraisable-exception hook under the function's full name.
void report_unraisable(const char* function_name) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyErr_NoMemory();
    PyErr_PrintEx(0);
    PyObject* context = PyUnicode_FromString(function_name);
    PyErr_NoMemory();
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
    PyGILState_Release(gil);
}

// Callable with or without the interpreter lock; releases it for the parallel section if held.
template <class I>
void bin_count_nogil(const_view arr, view counts, uint32_t num_threads) {
    const I* values = static_cast<const I*>(arr.data);
    uint32_t* bins = static_cast<uint32_t*>(counts.data);
    const uint32_t blocks = clamped_threads(num_threads, arr.size);
    if (!runs_parallel(blocks)) {
        bin_count_serial(values, static_cast<const Ones*>(nullptr), arr.size, bins, counts.size);
        return;
    }
    FirstFailure failure;
    bin_count_parallel(values, static_cast<const Ones*>(nullptr), arr.size, bins, counts.size, blocks, failure,
                       [](auto&& work) {
                           ReleaseGil unlocked{ReleaseGil::IfHeld{}};
                           work();
                       });
    if (failure.failed()) report_unraisable(TAMUL_BEMTOR_MODULE ".bin_count_nogil");
}

}  // namespace exported

// ---- publishing -------------------------------------------------------------------------------------

bool publish_function(PyObject* table, const std::string& key, void* address, const char* signature) {
    return capi::publish(table, key.c_str(), address, signature);
}

// Fills __vorn_capi__ in table order: for a generic function its index keys, then its bracketed keys in
// sorted order.
bool publish_table(PyObject* module) {
    PyObject* table = capi::table_of(module, "__vorn_capi__");
    if (table == nullptr) return false;
    bool ok = true;
#define TAMUL_PUBLISH_PLAIN(name, type)                                                          \
    static_assert(std::is_same_v<decltype(&exported::name), name##_fn*>);                       \
    ok = ok && publish_function(table, #name, reinterpret_cast<void*>(&exported::name),         \
                                capi::signature_of<name##_fn>::text());
#define TAMUL_PUBLISH_GENERIC(name, type, list)                                                      \
    if (ok) {                                                                                        \
        std::vector<std::pair<std::string, void*>> bracketed;                                       \
        std::size_t k = 0;                                                                           \
        [&]<class... Ts>(type_list<Ts...>) {                                                         \
            ((ok = ok && publish_function(table, index_key(#name, k),                                \
                                          reinterpret_cast<void*>(&exported::name<Ts>),              \
                                          capi::signature_of<name##_fn>::text()),                    \
              bracketed.emplace_back(bracket_key<Ts>(#name), reinterpret_cast<void*>(&exported::name<Ts>)), \
              ++k),                                                                                  \
             ...);                                                                                   \
        }(list{});                                                                                   \
        std::sort(bracketed.begin(), bracketed.end());                                               \
        for (auto& [key, address] : bracketed)                                                       \
            ok = ok && publish_function(table, key, address, capi::signature_of<name##_fn>::text()); \
    }
    TAMUL_BEMTOR_TABLE(TAMUL_PUBLISH_PLAIN, TAMUL_PUBLISH_GENERIC)
#undef TAMUL_PUBLISH_PLAIN
#undef TAMUL_PUBLISH_GENERIC
    Py_DECREF(table);
    return ok;
}

// SciPy's BLAS table names its float type by its own typedef; the texts are SciPy's, byte for byte.
#define SCIPY_FLOAT "__pyx_t_5scipy_6linalg_11cython_blas_s *"
constexpr const char* scipy_sgemm_signature =
    "void (char *, char *, int *, int *, int *, " SCIPY_FLOAT ", " SCIPY_FLOAT ", int *, " SCIPY_FLOAT
    ", int *, " SCIPY_FLOAT ", " SCIPY_FLOAT ", int *)";
constexpr const char* scipy_sgemv_signature = "void (char *, int *, int *, " SCIPY_FLOAT ", " SCIPY_FLOAT
                                              ", int *, " SCIPY_FLOAT ", int *, " SCIPY_FLOAT ", " SCIPY_FLOAT
                                              ", int *)";
#undef SCIPY_FLOAT

bool bind_blas() {
    std::vector<capi::Import> imports{{"", "sgemm", scipy_sgemm_signature, &blas_sgemm},
                                      {"", "sgemv", scipy_sgemv_signature, &blas_sgemv}};
    return capi::bind("scipy.linalg.cython_blas", "__pyx_capi__", imports);
}

// ---- Python functions ---------------------------------------------------------------------------------

PyMethodDef methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "bemtor",
    "Shared kernels: thread work partitioning, PCG32 random numbers, k-best heaps, single-precision\n"
    "products and bin counts for the other modules, and array utilities for the package.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tamul::bemtor

PyMODINIT_FUNC PyInit_bemtor(void) {
    PyObject* module = PyModule_Create(&tamul::bemtor::module_def);
    if (module == nullptr) return nullptr;
    if (!tamul::bemtor::publish_table(module) || !tamul::bemtor::bind_blas() || _import_array() < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
