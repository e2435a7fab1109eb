// bemtor: the shared kernels. Publishes the native function table that the other modules bind at
// import, and offers the package's array utilities as Python functions.
#include "tamul/py/module.h"
// NumPy's native interface, for the functions that create arrays.
#include <numpy/arrayobject.h>

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bemtor/bin_count.h"
#include "bemtor/concatenate.h"
#include "bemtor/counts.h"
#include "bemtor/gather.h"
#include "bemtor/heap.h"
#include "bemtor/hstack.h"
#include "bemtor/linalg.h"
#include "bemtor/partition.h"
#include "bemtor/random.h"
#include "bemtor_api.h"
#include "tamul/fork_handler.h"
#include "tamul/interrupt.h"
#include "tamul/py/section.h"
#include "tamul/py/errors.h"
#include "tamul/scipy_blas.h"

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

// The template flag picks the heap's direction: true keeps the largest key on top, false the
// smallest. These plain wrappers exist because a table entry needs one ordinary function whose
// type matches its declared _fn type exactly, which publish_table checks with a static_assert.
void max_heap_pop(uint32_t* ids, float* keys, uint32_t size) { heap_pop<true>(ids, keys, size); }
void max_heap_sort(uint32_t* ids, float* keys, uint32_t size) { heap_sort<true>(ids, keys, size); }
void min_heap_pop(uint32_t* ids, float* keys, uint32_t size) { heap_pop<false>(ids, keys, size); }
void min_heap_sort(uint32_t* ids, float* keys, uint32_t size) { heap_sort<false>(ids, keys, size); }
// The new entry comes before the size here, and ids and keys are parallel arrays that must be
// reordered together. Replacing the top leaves the size unchanged, unlike a pop.
void max_heap_replace_top(uint32_t* ids, float* keys, uint32_t id, float key, uint32_t size) {
    heap_replace_top<true>(ids, keys, id, key, size);
}
void min_heap_replace_top(uint32_t* ids, float* keys, uint32_t id, float key, uint32_t size) {
    heap_replace_top<false>(ids, keys, id, key, size);
}

// Callable with or without the interpreter lock; releases it for the parallel section if held.
template <class I>
void bin_count_nogil(const_view arr, view counts, uint32_t num_threads) {
    const I* values = static_cast<const I*>(arr.data);
    uint32_t* bins = static_cast<uint32_t*>(counts.data);
    const uint32_t blocks = clamped_threads(num_threads, arr.size);
    // The serial path returns before any lock handling, so a caller that holds the interpreter
    // lock keeps it throughout and one that does not needs none.
    if (!runs_parallel(blocks)) {
        // The null pointer carries only its type: Ones selects the kernel's unweighted form, and
        // no weight array exists.
        bin_count_serial(values, static_cast<const Ones*>(nullptr), arr.size, bins, counts.size);
        return;
    }
    FirstFailure failure;
    // The kernel receives the lock handling as a callable wrapped around its parallel work. A
    // failure in that work is kept in `failure` and looked at only after the kernel has returned,
    // because nothing can be raised from inside the section.
    bin_count_parallel(values, static_cast<const Ones*>(nullptr), arr.size, bins, counts.size, blocks, failure,
                       [](auto&& work) {
                           // IfHeld is needed because native callers may already run without the
                           // lock. The lock comes back when `unlocked` is destroyed at the end of
                           // the lambda, before the failure is reported.
                           py::ReleaseGil unlocked{py::ReleaseGil::IfHeld{}};
                           work();
                       });
    // No error return: the MemoryError is printed to standard error, then handed to the hook under the
    // function's full name.
    if (failure.failed())
        py::report_unraisable(TAMUL_BEMTOR_MODULE ".bin_count_nogil", PyErr_NoMemory, py::Echo::printed);
}

}  // namespace exported

// ---- publishing -------------------------------------------------------------------------------------

bool publish_function(PyObject* table, const std::string& key, void* address, const char* signature) {
    return capi::publish(table, key.c_str(), address, signature);
}

// Fills __vorn_capi__ in table order: for a generic function its index keys, then its bracketed keys in
// sorted order.
bool publish_table(PyObject* module) {
    // table_of hands over a reference that this function must drop. Failures are therefore
    // collected in `ok` instead of returning early, so that the Py_DECREF at the end is reached on
    // each path past the null check.
    PyObject* table = capi::table_of(module, "__vorn_capi__");
    if (table == nullptr) return false;
    bool ok = true;
// Every address published is the function behind the exception net (capi::Netted).
#define TAMUL_PUBLISH_PLAIN(name, type)                                                              \
    static_assert(std::is_same_v<decltype(&exported::name), name##_fn*>);                           \
    ok = ok && publish_function(table, #name,                                                       \
                                reinterpret_cast<void*>(&capi::Netted<&exported::name, #name>::entry), \
                                capi::signature_of<name##_fn>::text());
// Each type in the list gets one address under two keys. A list of three types yields six entries:
// index keys 0, 1 and 2 in list order, then the three bracketed keys sorted as strings. The
// bracketed keys are gathered first because their sorted order is unknown until the whole list has
// been walked. Reordering a type list changes which type an index key means, while the bracketed
// keys keep their meaning.
#define TAMUL_PUBLISH_GENERIC(name, type, list)                                                          \
    if (ok) {                                                                                            \
        std::vector<std::pair<std::string, void*>> bracketed;                                           \
        std::size_t k = 0;                                                                               \
        [&]<class... Ts>(type_list<Ts...>) {                                                             \
            ([&] {                                                                                       \
                void* address = reinterpret_cast<void*>(&capi::Netted<&exported::name<Ts>, #name>::entry); \
                ok = ok && publish_function(table, index_key(#name, k++), address,                      \
                                            capi::signature_of<name##_fn>::text());                      \
                bracketed.emplace_back(bracket_key<Ts>(#name), address);                                 \
            }(), ...);                                                                                   \
        }(list{});                                                                                       \
        std::sort(bracketed.begin(), bracketed.end());                                                   \
        for (auto& [key, address] : bracketed)                                                           \
            ok = ok && publish_function(table, key, address, capi::signature_of<name##_fn>::text());     \
    }
    // The table macro applies one of the two publishers to each entry, so entries are added in the
    // table's own order. Once one publication fails, `ok` stays false and short-circuits the
    // remaining ones.
    TAMUL_BEMTOR_TABLE(TAMUL_PUBLISH_PLAIN, TAMUL_PUBLISH_GENERIC)
#undef TAMUL_PUBLISH_PLAIN
#undef TAMUL_PUBLISH_GENERIC
    Py_DECREF(table);
    return ok;
}

// Passes the addresses of both BLAS pointers for binding to SciPy's routines. It runs during
// import, so a failure there stops the import instead of surfacing at the first matrix product.
bool bind_blas() { return capi::bind_scipy_blas(&blas_sgemm, &blas_sgemv); }

// ---- Python functions ---------------------------------------------------------------------------------

using py::Array;
using py::call;
using py::ListOrNone;
using py::Matrix;
using py::Mask;
using py::OutMask;
using py::Ref;
using py::Select;
using py::signature;
using py::contiguous_rows;

using py::Lock;
using py::run_section;
using py::Section;

// The per-row kernels below allocate nothing and cannot fail: their sections record no failure.

// The array at `item` (an ndarray or a subclass), or nullptr with "Cannot convert ..." set.
PyArrayObject* as_array(PyObject* item) {
    // The result is the same object with no reference added, so the caller must keep `item` alive
    // for as long as it uses the array or its memory.
    if (PyArray_Check(item)) return reinterpret_cast<PyArrayObject*>(item);
    py::fail_cannot_convert(item, PyArray_Type.tp_name);
    return nullptr;
}

// References of our own to every item of a list, taken before any Python code can run: a list item
// (or an attribute of one) whose memory is used must outlive changes other code makes to the list.
std::vector<Ref> hold_items(const py::List& list) {
    // Taking a reference runs no Python code, so the list cannot change under this loop. Callers
    // then work from the returned vector and do not go back to the list, whose length or items may
    // change later.
    std::vector<Ref> items;
    items.reserve(static_cast<std::size_t>(list.size()));
    for (Py_ssize_t i = 0; i < list.size(); ++i) items.push_back(Ref::borrow(list[i]));
    return items;
}

// ---- bin counts

template <class C, class I, class W>
PyObject* bin_count_into(const I* arr, const W* weights, uint64_t n, C* counts, uint64_t num_bins,
                         uint32_t num_threads) {
    // Common body of both Python bin counts. The weight type tells them apart: Ones with a null
    // pointer counts elements, a real weight type sums weights. C is the type in which the bins
    // accumulate.
    const uint32_t blocks = clamped_threads(num_threads, n);
    if (!runs_parallel(blocks)) {
        // The serial count runs with the interpreter lock held, so other Python threads wait until
        // it ends.
        bin_count_serial(arr, weights, n, counts, num_bins);
        Py_RETURN_NONE;
    }
    FirstFailure failure;
    // This function is reached from Python with the lock held, so the release is unconditional,
    // unlike in bin_count_nogil.
    bin_count_parallel(arr, weights, n, counts, num_bins, blocks, failure, [](auto&& work) {
        py::ReleaseGil unlocked;
        work();
    });
    // The lambda has ended and the lock is held again, which raising a Python exception requires.
    if (py::raise_failure(failure)) return nullptr;
    Py_RETURN_NONE;
}

// The names are in positional order, and the numbers in the Select arguments below refer to those
// positions, starting at 0. Adding or moving a parameter means changing the signature, the Select
// positions and the lambda's parameters together.
constexpr auto bin_count_sig = signature("bin_count", "arr", "counts", "num_threads");
PyObject* bin_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Select<any_index, 0> matches the element type of argument 0 against a type list and runs the
    // lambda instantiated for it. The remaining parameters are then converted to the types that
    // the lambda declares.
    return call<Select<any_index, 0>>(bin_count_sig, args, nargs, kwnames,
        []<class I>(Array<const I> arr, Array<uint32_t> counts, uint32_t num_threads) -> PyObject* {
            return bin_count_into(arr.data(), static_cast<const Ones*>(nullptr), arr.size(), counts.data(),
                                  counts.size(), num_threads);
        });
}

constexpr auto weighted_bin_count_sig = signature("weighted_bin_count", "arr", "weights", "counts", "num_threads");
PyObject* weighted_bin_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Two selections combine, so an instance exists for each pair of index and weight type. The
    // bins share W with the weights: sums build up in the weights' own type, with its range and
    // rounding, and `counts` must be an array of that type.
    return call<Select<any_index, 0>, Select<numeric, 1>>(weighted_bin_count_sig, args, nargs, kwnames,
        []<class I, class W>(Array<const I> arr, Array<const W> weights, Array<W> counts,
                             uint32_t num_threads) -> PyObject* {
            return bin_count_into(arr.data(), weights.data(), arr.size(), counts.data(), counts.size(), num_threads);
        });
}

// ---- per-row counts and thresholds

constexpr auto getnnz_csr_sig = signature("getnnz_csr", "indptr", "output", "num_threads");
// Row i's length is indptr[i + 1] - indptr[i]: an indptr of 0, 2, 2, 5 gives 2, 0, 3.
PyObject* getnnz_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>>(getnnz_csr_sig, args, nargs, kwnames,
        []<class I>(Array<const I> indptr, Array<uint32_t> output, uint32_t num_threads) -> PyObject* {
            FirstFailure failure;
            // The number of rows comes from the output, not from indptr, so indptr must hold at
            // least one entry more than the output.
            const uint64_t n = output.size();
            // Each thread gets a half-open range of rows and writes just those output entries, so
            // the threads need no locking among themselves. Equal shares suit this because a row
            // costs the same whatever it stores.
            run_section(Threads::clamped(num_threads, n), Lock::release, failure, EqualShares{n},
                        [&](uint64_t begin, uint64_t end) { row_lengths(indptr.data(), begin, end, output.data()); });
            Py_RETURN_NONE;
        });
}

constexpr auto getnnz_at_least_threshold_csr_sig =
    signature("getnnz_at_least_threshold_csr", "indptr", "threshold", "output", "num_threads");
PyObject* getnnz_at_least_threshold_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The threshold is converted to the indptr's own index type, so the row length and the
    // threshold are compared as the same signed type.
    return call<Select<signed_index, 0>>(getnnz_at_least_threshold_csr_sig, args, nargs, kwnames,
        []<class I>(Array<const I> indptr, I threshold, OutMask output, uint32_t num_threads) -> PyObject* {
            FirstFailure failure;
            // As in getnnz_csr, the output's length sets the number of rows and indptr needs one
            // entry more.
            const uint64_t n = output.size();
            run_section(Threads::clamped(num_threads, n), Lock::release, failure, EqualShares{n},
                        [&](uint64_t begin, uint64_t end) {
                            row_length_at_least(indptr.data(), threshold, begin, end, output.data());
                        });
            Py_RETURN_NONE;
        });
}

constexpr auto greater_than_or_equal_sig =
    signature("greater_than_or_equal", "nnz", "threshold", "output", "num_threads");
PyObject* greater_than_or_equal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // This works on counts that have already been computed, one element per output entry, so
    // unlike the indptr functions it accepts the wider any_index list and needs no extra entry at
    // the end.
    return call<Select<any_index, 0>>(greater_than_or_equal_sig, args, nargs, kwnames,
        []<class I>(Array<const I> nnz, I threshold, OutMask output, uint32_t num_threads) -> PyObject* {
            FirstFailure failure;
            const uint64_t n = output.size();
            run_section(Threads::clamped(num_threads, n), Lock::release, failure, EqualShares{n},
                        [&](uint64_t begin, uint64_t end) {
                            at_least(nnz.data(), threshold, begin, end, output.data());
                        });
            Py_RETURN_NONE;
        });
}

constexpr auto get_count_at_least_threshold_csr_sig =
    signature("get_count_at_least_threshold_csr", "data", "indptr", "threshold", "output", "num_threads");
PyObject* get_count_at_least_threshold_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The values' type and the index type are selected separately, from arguments 0 and 1. The
    // threshold takes no part in the selection: it arrives as uint32 for each value type.
    return call<Select<numeric, 0>, Select<signed_index, 1>>(get_count_at_least_threshold_csr_sig, args, nargs,
        kwnames,
        []<class T, class I>(Array<const T> data, Array<const I> indptr, uint32_t threshold, OutMask output,
                             uint32_t num_threads) -> PyObject* {
            // Converted once, before the threads start, so that the row sums are compared with a
            // limit of their own type.
            const T limit = threshold_as<T>(threshold);
            const uint64_t n = output.size();
            // Row blocks balanced by stored values, from the whole of indptr.
            auto offsets = [&](uint32_t b, uint32_t blocks) {
                // A row's cost here grows with the values it stores. With rows of 90, 5 and 5
                // values, equal row counts would tell nothing about the work, so the block
                // boundaries are looked up from the running totals in indptr.
                return get_thread_offset<I>({indptr.data(), indptr.size()}, b, blocks);
            };
            FirstFailure failure;
            // The shares object holds the row count together with the boundary function, and the
            // section asks it for each block's rows. Blocks still consist of whole rows, so one
            // output entry has one writer.
            run_section(Threads::clamped(num_threads, n), Lock::release, failure,
                        StoredValueShares<decltype(offsets)>{n, offsets}, [&](uint64_t begin, uint64_t end) {
                            row_sum_at_least(data.data(), indptr.data(), limit, begin, end, output.data());
                        });
            Py_RETURN_NONE;
        });
}

// ---- gathers and the all-zero-column test

constexpr auto parallel_subset_1d_ovrel_sig =
    signature("parallel_subset_1d_ovrel", "input_arr", "indices", "output_arr", "num_threads");
PyObject* parallel_subset_1d_ovrel(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Gathering only copies elements, so value_bits selects by bit pattern and types of equal
    // width can share an instance. The output is taken with the same V as the input, since no
    // conversion takes place.
    return call<Select<value_bits, 0>, Select<any_index, 1>>(parallel_subset_1d_ovrel_sig, args, nargs, kwnames,
        []<class V, class I>(Array<const V> input_arr, Array<const I> indices, Array<V> output_arr,
                             uint32_t num_threads) -> PyObject* {
            const uint32_t n = static_cast<uint32_t>(indices.size());
            FirstFailure failure;
            // The block count is capped by the number of indices: 8 threads asked to gather 3
            // elements use at most 3 blocks.
            run_section(Threads::always_parallel(num_threads).at_most(n), Lock::release, failure, EqualShares{n},
                        [&](uint64_t begin, uint64_t end) {
                            // Each thread writes positions begin to end of the output, so repeated
                            // indices are harmless: they merely read the same source element more
                            // than once. The indices must lie within input_arr.
                            gather(input_arr.data(), indices.data(), begin, end, output_arr.data());
                        });
            Py_RETURN_NONE;
        });
}

constexpr auto parallel_subset_2d_ovrel_sig =
    signature("parallel_subset_2d_ovrel", "input_arr", "indices", "output_arr", "num_threads");
PyObject* parallel_subset_2d_ovrel(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // contiguous_rows asks that the elements inside a row be adjacent, so a row can be copied as
    // one run. The rows themselves may lie apart, which is why both strides are passed on.
    return call<Select<value_bits, 0>, Select<any_index, 1>>(parallel_subset_2d_ovrel_sig, args, nargs, kwnames,
        []<class V, class I>(Matrix<const V, contiguous_rows> input_arr, Array<const I> indices,
                             Matrix<V, contiguous_rows> output_arr, uint32_t num_threads) -> PyObject* {
            const uint32_t n = static_cast<uint32_t>(indices.size());
            // The width copied per row comes from the input alone, so the output's rows must have
            // room for that many elements.
            const uint32_t width = static_cast<uint32_t>(input_arr.shape(1));
            FirstFailure failure;
            run_section(Threads::always_parallel(num_threads).at_most(n), Lock::release, failure, EqualShares{n},
                        [&](uint64_t begin, uint64_t end) {
                            gather_rows(input_arr.data(), input_arr.row_stride(), indices.data(), width, begin, end,
                                        output_arr.data(), output_arr.row_stride());
                        });
            Py_RETURN_NONE;
        });
}

constexpr auto has_all_zero_columns_sig = signature("has_all_zero_columns", "X");
PyObject* has_all_zero_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>>(has_all_zero_columns_sig, args, nargs, kwnames,
        []<class T>(Matrix<const T, contiguous_rows> X) -> PyObject* {
            // The qualifier matters: inside this function the bare name would find the Python
            // wrapper itself, not the kernel. The test runs on the calling thread with the lock
            // held.
            return PyBool_FromLong(bemtor::has_all_zero_columns(X.data(), static_cast<uint32_t>(X.shape(0)),
                                                                static_cast<uint32_t>(X.shape(1)), X.row_stride()));
        });
}

// ---- dense concatenation

// The parallel copy of a dense concatenation, with Ctrl-C noticed through an InterruptGuard. When a
// signal arrives the threads stop at their next poll; its handler then decides: an exception (normally
// KeyboardInterrupt) is raised and the result dropped, a handler that returns lets every thread finish
// its share from where it stopped. Returns false with the exception set.
bool copy_dense_parallel(const ChunkLayout& layout, const char* const* sources, char* result, Threads threads) {
    // The guard must exist before the threads start, since they poll it during the copy. It lives
    // across all rounds of the loop below.
    InterruptGuard guard;
    if (!guard.ok()) return false;
    const uint32_t blocks = threads.blocks;
    // reached[b] is the next chunk that block b has to copy. It outlives the rounds, which is what
    // lets an interrupted copy resume: a block with chunks 4 to 8 that stopped at 6 starts its
    // next round at 6. Each block writes only its own entry.
    std::vector<uint64_t> reached(blocks);
    for (uint32_t b = 0; b < blocks; ++b) reached[b] = chunk_share(layout.total_chunks, blocks, b).begin;
    for (;;) {
        {
            FirstFailure failure;  // the copy allocates nothing
            // The Section is a temporary, so it ends with this statement and the lock is held
            // again before check_signals can run a Python handler.
            Section(threads, Lock::release, failure).run_blocks([&](uint32_t b) {
                // The share is recomputed from the same total and block count each round, so its
                // end does not move and no chunk passes from one block to another.
                const uint64_t end = chunk_share(layout.total_chunks, blocks, b).end;
                reached[b] = copy_dense_chunks(layout, sources, result, reached[b], end, [&] { return guard.poll(); });
            });
        }
        // Without an interruption no thread stopped early, so the copy is complete. Otherwise the
        // handler runs first, and if it returns normally another round follows, in which blocks
        // already at their end have nothing left to do.
        if (!guard.interrupted()) return true;
        if (!guard.check_signals()) return false;
    }
}

constexpr auto concatenate_dense_sig = signature("concatenate_dense", "arrays", "num_threads");
PyObject* concatenate_dense(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // No Select is needed because the arrays are copied as bytes, whatever their element type.
    // ListOrNone lets None through, so it is refused here with its own message.
    return call(concatenate_dense_sig, args, nargs, kwnames, [](ListOrNone arrays, uint32_t num_threads) -> PyObject* {
        if (arrays.is_none()) return py::fail_none_subscript(), nullptr;
        // An empty list has no array from which to take the result's dtype and number of
        // dimensions.
        if (arrays.size() == 0) {
            PyErr_SetString(PyExc_ValueError, "concatenate_dense() needs at least one array");
            return nullptr;
        }
        const std::vector<Ref> held = hold_items(arrays);
        // This layout counts in bytes, while the one in concatenate_indptrs counts in entries.
        // Cutting the copy into chunks lets one large array be shared by several threads.
        ChunkLayout layout(dense_chunk_bytes, held.size());
        std::vector<const char*> sources;
        sources.reserve(held.size());
        uint64_t itemsize = 0, num_rows = 0;
        for (const Ref& item : held) {
            PyArrayObject* a = as_array(item.get());
            if (a == nullptr) return nullptr;
            // `sources` is empty just for the first array, so the item size is read once and
            // applied to all. The arrays are expected to share one dtype and row width, and to be
            // stored contiguously in row order.
            if (sources.empty()) itemsize = static_cast<uint32_t>(PyArray_ITEMSIZE(a));
            sources.push_back(PyArray_BYTES(a));
            // Float32 arrays of 3 x 4 and 2 x 4 add 48 and 32 bytes, and num_rows reaches 5, so
            // the result is 5 x 4 and its 80 bytes match the layout's total.
            layout.add(static_cast<uint64_t>(PyArray_SIZE(a)) * itemsize);
            num_rows += static_cast<uint64_t>(PyArray_DIM(a, 0));
        }
        // The last array supplies the number of dimensions, the column count and the dtype of the
        // result. The list is known to be non-empty at this point, so back() is valid.
        PyArrayObject* last = reinterpret_cast<PyArrayObject*>(held.back().get());
        const bool one_dimensional = PyArray_NDIM(last) == 1;
        // For one-dimensional input the second entry is a placeholder that PyArray_Empty does not
        // read, because it is told there is one dimension.
        npy_intp shape[2] = {static_cast<npy_intp>(num_rows), one_dimensional ? 0 : PyArray_DIM(last, 1)};
        PyArray_Descr* dtype = PyArray_DESCR(last);
        Py_INCREF(dtype);  // PyArray_Empty takes it
        // The memory is not zeroed, so the copy has to fill all of it before the array is handed
        // out. Until release() the Ref owns the array and frees it on each error return.
        Ref result(PyArray_Empty(one_dimensional ? 1 : 2, shape, dtype, 0));
        if (!result) return nullptr;
        char* out = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(result.get()));

        const Threads threads = Threads::serial_at_one(num_threads).at_most(layout.total_chunks);
        if (threads.serial) {
            // The serial copy keeps the lock, so it can call PyErr_CheckSignals directly and needs
            // no InterruptGuard. A handler that raises ends the copy, and the exception is already
            // set when nullptr is returned.
            if (!copy_dense_serial(layout, sources.data(), out, [] { return PyErr_CheckSignals() == 0; }))
                return nullptr;
            return result.release();
        }
        // Arrays without elements produce no chunks, so the result is complete as created and no
        // threads or guard are set up.
        if (layout.total_chunks == 0) return result.release();
        if (!copy_dense_parallel(layout, sources.data(), out, threads)) return nullptr;
        return result.release();
    });
}

// ---- row-pointer concatenation

// Adds an indptr's last entry to the running count of stored values. The int32 result must hold every
// offset as a non-negative int32, so totals above 2^31 - 1 are refused (the caller then uses int64);
// the int64 count is held unsigned, refused here past 2^64 - 1 and past 2^63 - 1 once every array is read.
inline bool add_stored_values(uint32_t& running, int32_t last) {
    // The sum is formed in 64 bits, where a uint32 plus an int32 cannot overflow. For example
    // 2,000,000,000 + 200,000,000 = 2,200,000,000 is seen as above 2,147,483,647 and refused
    // instead of wrapping.
    const int64_t total = static_cast<int64_t>(running) + last;
    if (total < 0) return py::fail_negative("unsigned int");
    if (total > std::numeric_limits<int32_t>::max()) return py::fail_too_large("int");
    // `running` changes only after both checks, so it still holds the previous total when an array
    // is refused.
    running = static_cast<uint32_t>(total);
    return true;
}
inline bool add_stored_values(uint64_t& running, int64_t last) {
    // A uint64 plus an int64 can leave the 64-bit range at either end, so the sum needs 128 bits
    // for the two checks to see its true value.
    const __int128 total = static_cast<__int128>(running) + last;
    if (total < 0) return py::fail_negative("unsigned PY_LONG_LONG");
    if (total > static_cast<__int128>(std::numeric_limits<uint64_t>::max()))
        return py::fail_too_large("unsigned PY_LONG_LONG");
    running = static_cast<uint64_t>(total);
    return true;
}

// The element type's name in the binding layer's range messages.
template <class I>
constexpr const char* signed_type_name() {
    return sizeof(I) == 4 ? "int" : "PY_LONG_LONG";
}

// Stacks row pointers vertically: a single leading 0, then each array's entries after its first,
// raised by the number of values stored in the arrays before it. For 0, 2, 5 and 0, 1, 4 the
// shifts are 0 and 5, and the result is 0, 2, 5, 6, 9. A first pass validates and collects shifts
// under the lock, and a second one copies in chunks.
template <class I>
PyObject* concatenate_indptrs(ListOrNone arrays, uint32_t num_threads, int type_number, const char* name) {
    if (arrays.is_none()) return py::fail_none_len(), nullptr;
    if (arrays.size() == 0) {
        PyErr_Format(PyExc_ValueError, "%s() needs at least one array", name);
        return nullptr;
    }
    using Count = std::make_unsigned_t<I>;
    const std::vector<Ref> held = hold_items(arrays);
    ChunkLayout layout(indptr_chunk_entries<I>, held.size());
    std::vector<const I*> sources;
    std::vector<I> shifts;
    sources.reserve(held.size());
    shifts.reserve(held.size());
    Count stored_values = 0, largest_total = 0;
    for (const Ref& item : held) {
        PyArrayObject* a = as_array(item.get());
        if (a == nullptr) return nullptr;
        const uint64_t length = static_cast<uint64_t>(PyArray_SIZE(a));
        if (length == 0) {  // its last entry does not exist: the array's own IndexError
            // Indexing the item itself yields the exception that Python code would see, including
            // that of an ndarray subclass. Should the lookup succeed after all, the next statement
            // sets the error by hand, so nullptr is not returned without an exception.
            Ref missing(PySequence_GetItem(item.get(), -1));
            if (missing) PyErr_SetString(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
            return nullptr;
        }
        const I* entries = static_cast<const I*>(PyArray_DATA(a));
        // The first entry of each array is skipped, because it would repeat the last offset of the
        // array before it. The length - 1 units added to the layout match this shortened range.
        sources.push_back(entries + 1);
        // The shift must be recorded before this array's own values are added: it counts the
        // earlier arrays only, so the first shift is 0.
        shifts.push_back(static_cast<I>(stored_values));
        layout.add(length - 1);
        if (!add_stored_values(stored_values, entries[length - 1])) return nullptr;
        // The running count can fall again when a last entry is negative, so the final total may
        // hide a larger one that was used as a shift. Keeping the maximum lets one check after the
        // loop cover them all.
        largest_total = std::max(largest_total, stored_values);
    }
    // Every total is written as an offset, so it must be a non-negative I. The int64 count is unsigned
    // and refused only past 2^64 - 1 as it grows: a total in [2^63, 2^64) is refused here, before the
    // result exists.
    if (largest_total > static_cast<Count>(std::numeric_limits<I>::max()))
        return py::fail_too_large(signed_type_name<I>()), nullptr;
    // The extra entry is the leading 0. Arrays of one entry each add no units, and the result is
    // then the single entry 0.
    npy_intp length = static_cast<npy_intp>(layout.total_units + 1);
    Ref result(PyArray_EMPTY(1, &length, type_number, 0));
    if (!result) return nullptr;
    I* out = static_cast<I*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
    // The chunks are written from out + 1 on, so this entry belongs to none of them and has to be
    // set separately, before the early returns below.
    out[0] = 0;
    const Threads threads = Threads::serial_at_one(num_threads).at_most(layout.total_chunks);
    if (threads.serial) {
        shift_indptr_chunks(layout, sources.data(), shifts.data(), out + 1, 0, layout.total_chunks);
        return result.release();
    }
    if (layout.total_chunks == 0) return result.release();
    FirstFailure failure;  // the copy allocates nothing
    // The blocks cover separate chunk ranges and so write separate parts of the result. There is
    // no signal polling here, unlike in the dense copy: once started, the section runs to its end.
    Section(threads, Lock::release, failure).run_blocks([&](uint32_t b) {
        const ChunkRange range = chunk_share(layout.total_chunks, threads.blocks, b);
        shift_indptr_chunks(layout, sources.data(), shifts.data(), out + 1, range.begin, range.end);
    });
    return result.release();
}

constexpr auto concatenate_indptrs_int32_sig = signature("concatenate_indptrs_int32", "arrays", "num_threads");
PyObject* concatenate_indptrs_int32(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(concatenate_indptrs_int32_sig, args, nargs, kwnames, [](ListOrNone arrays, uint32_t num_threads) {
        // The C++ type, the NumPy type number and the name used in the error message must be
        // changed together.
        return concatenate_indptrs<int32_t>(arrays, num_threads, NPY_INT32, "concatenate_indptrs_int32");
    });
}

constexpr auto concatenate_indptrs_int64_sig = signature("concatenate_indptrs_int64", "arrays", "num_threads");
PyObject* concatenate_indptrs_int64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(concatenate_indptrs_int64_sig, args, nargs, kwnames, [](ListOrNone arrays, uint32_t num_threads) {
        return concatenate_indptrs<int64_t>(arrays, num_threads, NPY_INT64, "concatenate_indptrs_int64");
    });
}

// ---- horizontal stacking of CSR matrices

// How the kernel reads a matrix's array: index arrays as exactly the outputs' index type, values as raw
// patterns of the output values' width. An array of another type would be misread, or read past its end.
enum class ReadAs { index_type, value_width };

// Index arrays need an exact match because their entries are used as numbers: a uint32 array has
// the right width, but its large values would read as negative int32. Values are merely copied, so
// for them float32 and int32 are equally readable as a 4-byte pattern.
template <class T, ReadAs read_as>
bool readable_as(PyArrayObject* a) {
    const bool same_width = PyArray_ITEMSIZE(a) == static_cast<npy_intp>(sizeof(T));
    if constexpr (read_as == ReadAs::value_width) {
        return same_width;
    } else {
        static_assert(std::is_signed_v<T>);
        // Kind and width are compared instead of type numbers, because NumPy can have two distinct
        // signed types of the same width. Arrays in foreign byte order are refused, as their
        // entries would be misread.
        return same_width && PyArray_DESCR(a)->kind == 'i' && PyArray_ISNOTSWAPPED(a);
    }
}

// Wording for the TypeError in attribute_array. It mirrors the two cases of readable_as, so a
// change to what is accepted there belongs here too.
template <class T, ReadAs read_as>
constexpr const char* readable_type_text() {
    if constexpr (read_as == ReadAs::value_width)
        return sizeof(T) == 4 ? "a 4-byte type" : "an 8-byte type";
    else
        return sizeof(T) == 4 ? "int32" : "int64";
}

// The address of the first element of arrays[position].<attribute>, holding the attribute's array in
// `held`; nullptr with the error set when it is missing, not an array, or not readable as T.
template <class T, ReadAs read_as>
const T* attribute_array(PyObject* matrix, std::size_t position, const char* attribute, std::vector<Ref>& held) {
    // The lookup returns a new reference and may produce an array that nothing else owns, so the
    // pointer returned below depends on `held` keeping it alive.
    Ref value(PyObject_GetAttrString(matrix, attribute));
    if (!value) return nullptr;
    PyArrayObject* a = as_array(value.get());
    if (a == nullptr) return nullptr;
    if (!readable_as<T, read_as>(a)) {
        PyErr_Format(PyExc_TypeError, "matrix %zu's %s has element type %S, expected %s", position, attribute,
                     reinterpret_cast<PyObject*>(PyArray_DESCR(a)), readable_type_text<T, read_as>());
        return nullptr;
    }
    // Moving the Ref transfers ownership without touching the array object, so `a` stays valid for
    // the return. On the error paths above, the Ref drops the array instead.
    held.push_back(std::move(value));
    return static_cast<const T*>(PyArray_DATA(a));
}

constexpr auto csr_hstack_sig =
    signature("csr_hstack", "arrays", "offsets", "data", "indices", "indptr", "num_major", "num_threads");
PyObject* csr_hstack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The index type comes from `offsets` (argument 1) and the value width from `data` (argument
    // 2). The outputs are allocated by the caller and fix the types, and each matrix is then
    // checked against them.
    return call<Select<signed_index, 1>, Select<value_bits, 2>>(csr_hstack_sig, args, nargs, kwnames,
        []<class I, class V>(ListOrNone arrays, Array<const I> offsets, Array<V> data, Array<I> indices,
                             Array<I> indptr, uint32_t num_major, uint32_t num_threads) -> PyObject* {
            if (arrays.is_none()) return py::fail_none_len(), nullptr;
            // The matrices, then every attribute array, are held for the call: attribute lookups can run
            // Python code, and the copy runs without the lock.
            const std::vector<Ref> matrices = hold_items(arrays);
            std::vector<Ref> held;
            // Three arrays are held per matrix: data, indices and indptr.
            held.reserve(3 * matrices.size());
            std::vector<const V*> data_pointers;
            std::vector<const I*> indices_pointers, indptr_pointers;
            // The three pointer vectors grow in step, so position m means the same matrix in each
            // of them and in `offsets`. Everything that can fail happens in this loop, before any
            // output is written.
            for (std::size_t m = 0; m < matrices.size(); ++m) {
                PyObject* matrix = matrices[m].get();
                const V* d = attribute_array<V, ReadAs::value_width>(matrix, m, "data", held);
                if (d == nullptr) return nullptr;
                const I* j = attribute_array<I, ReadAs::index_type>(matrix, m, "indices", held);
                if (j == nullptr) return nullptr;
                const I* p = attribute_array<I, ReadAs::index_type>(matrix, m, "indptr", held);
                if (p == nullptr) return nullptr;
                data_pointers.push_back(d);
                indices_pointers.push_back(j);
                indptr_pointers.push_back(p);
            }
            // The struct only points into the vectors and the offsets array, so these must stay
            // unchanged and alive until the last kernel has finished.
            const CsrStack<I, V> in{data_pointers.data(), indices_pointers.data(), indptr_pointers.data(),
                                    offsets.data(), matrices.size()};
            const Threads threads = Threads::serial_at_one(num_threads).at_most(num_major);
            if (threads.serial) {
                // One thread can fill row pointers, indices and values in a single call, so the
                // separate length pass of the parallel form is not needed.
                csr_hstack_serial(in, num_major, data.data(), indices.data(), indptr.data());
                Py_RETURN_NONE;
            }
            FirstFailure failure;  // the kernels allocate nothing
            // One section spans both passes and the step between them, so the lock is released
            // once and stays released. Nothing between here and reacquire() may touch Python
            // objects other than through raw array memory.
            Section section(threads, Lock::release, failure);
            indptr[0] = 0;
            const EqualShares rows{num_major};
            // First pass: the combined length of each row, summed over the matrices. Where a row
            // starts in the output depends on all rows before it, so no row can be copied until
            // these lengths are known.
            section.run(rows, [&](uint64_t begin, uint64_t end) { csr_hstack_lengths(in, begin, end, indptr.data()); });
            // Turns the lengths into offsets on the calling thread, since each offset depends on
            // the previous one. Two matrices with row lengths 2, 1 and 0, 3 have combined lengths
            // 2, 4, and indptr becomes 0, 2, 6. Without rows, indptr keeps just its leading 0.
            if (num_major > 0) lengths_to_offsets(indptr.data(), num_major);
            // Second pass: with the offsets in place each row has its own range in data and
            // indices, so threads can copy different rows at the same time.
            section.run(rows, [&](uint64_t begin, uint64_t end) {
                csr_hstack_rows(in, begin, end, data.data(), indices.data(), indptr.data());
            });
            // The section is still alive here, so the lock has to be taken back explicitly before
            // the return handles the None object.
            section.reacquire();
            Py_RETURN_NONE;
        });
}

// Python reads this array until the entry of null pointers, which must stay last.
PyMethodDef methods[] = {
    TAMUL_METHOD(bin_count, "bin_count(arr, counts, num_threads): counts[b] = the number of elements of arr equal to b."),
    TAMUL_METHOD(weighted_bin_count,
                 "weighted_bin_count(arr, weights, counts, num_threads): counts[b] = the sum of weights[i] over arr[i] == b."),
    TAMUL_METHOD(getnnz_csr, "getnnz_csr(indptr, output, num_threads): stored values per row."),
    TAMUL_METHOD(getnnz_at_least_threshold_csr,
                 "getnnz_at_least_threshold_csr(indptr, threshold, output, num_threads): 1 where a row stores at least threshold values."),
    TAMUL_METHOD(greater_than_or_equal,
                 "greater_than_or_equal(nnz, threshold, output, num_threads): 1 where nnz[i] >= threshold."),
    TAMUL_METHOD(get_count_at_least_threshold_csr,
                 "get_count_at_least_threshold_csr(data, indptr, threshold, output, num_threads): 1 where a row's sum reaches threshold."),
    TAMUL_METHOD(parallel_subset_1d_ovrel,
                 "parallel_subset_1d_ovrel(input_arr, indices, output_arr, num_threads): output_arr[i] = input_arr[indices[i]]."),
    TAMUL_METHOD(parallel_subset_2d_ovrel,
                 "parallel_subset_2d_ovrel(input_arr, indices, output_arr, num_threads): row i of output_arr = row indices[i] of input_arr."),
    TAMUL_METHOD(has_all_zero_columns, "has_all_zero_columns(X): True when some column of X is zero in every row."),
    TAMUL_METHOD(concatenate_dense,
                 "concatenate_dense(arrays, num_threads): a new array of the arrays' rows one after another."),
    TAMUL_METHOD(concatenate_indptrs_int32,
                 "concatenate_indptrs_int32(arrays, num_threads): the indptr of CSR matrices stacked vertically."),
    TAMUL_METHOD(concatenate_indptrs_int64,
                 "concatenate_indptrs_int64(arrays, num_threads): the indptr of CSR matrices stacked vertically."),
    TAMUL_METHOD(csr_hstack,
                 "csr_hstack(arrays, offsets, data, indices, indptr, num_major, num_threads): fills the CSR matrix of the "
                 "matrices side by side."),
    {nullptr, nullptr, 0, nullptr},
};

// The module keeps using this definition and the method array after import, so both need static
// storage.
PyModuleDef module_def = py::module_definition("bemtor",
    "Shared kernels: thread work partitioning, PCG32 random numbers, k-best heaps, single-precision\n"
    "products and bin counts for the other modules, and array utilities for the package.",
    methods);

}  // namespace
}  // namespace tamul::bemtor

PyMODINIT_FUNC PyInit_bemtor(void) {
    // This comes before the module is created, so a failure here leaves nothing to release.
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    PyObject* module = PyModule_Create(&tamul::bemtor::module_def);
    if (module == nullptr) return nullptr;
    // The steps run in order and stop at the first failure. _import_array loads NumPy's function
    // table for this module; the PyArray_ functions above go through that table, so they cannot be
    // used unless it succeeds.
    if (!tamul::bemtor::publish_table(module) || !tamul::bemtor::bind_blas() || _import_array() < 0) {
        // Drops the sole reference to the half-built module, so a failed import leaves no partly
        // filled table behind for other modules to bind.
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
