// mesk: the shared-nearest-neighbour graph of a k-nearest-neighbour table, in CSR form with Jaccard
// weights, optionally written in full-dataset coordinates through a map of quality-control-passing cells.
#include "tamul/py/module.h"

// NumPy reads this macro while arrayobject.h is included, so it must come first; it names the API
// table pointer that _import_array fills.
#define PY_ARRAY_UNIQUE_SYMBOL tamul_mesk_ARRAY_API
#include <numpy/arrayobject.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mesk/snn.h"
#include "tamul/fork_handler.h"
#include "tamul/py/section.h"
#include "tamul/thousands.h"

namespace tamul::mesk {
namespace {

using namespace tamul::py;

// Returns false on both paths with a Python error set: the ValueError, or whatever PyObject_Repr
// raised. The key is shown as its repr, so a str appears in quotes and None as None.
bool fail_index_too_large(PyObject* neighbors_key, uint32_t num_cells) {
    Ref key(PyObject_Repr(neighbors_key));
    if (!key) return false;
    const std::string count = with_thousands(num_cells);
    PyErr_Format(PyExc_ValueError,
                 "some nearest-neighbor indices in obsm[%U] are >= the total number of cells, %s. This may happen "
                 "if you subset this DuzazeVozu dataset between neighbors() and shared_neighbors(); if so, make "
                 "sure to run neighbors() after, not before, subsetting.",
                 key.get(), count.c_str());
    return false;
}

// Unchecked cast that takes no new reference: the Ref must hold an array and outlive the pointer.
PyArrayObject* as_ndarray(const Ref& array) { return reinterpret_cast<PyArrayObject*>(array.get()); }

// The names stand in the order of the lambda's parameters below.
constexpr auto mesk_sig = signature("mesk", "neighbors", "VELKed_to_full_map", "indptr", "min_shared_neighbors",
                                    "neighbors_key", "num_threads");
// Inverts the table into a reverse index, then visits each cell twice: count_rows sizes the rows,
// a prefix sum turns sizes into offsets in the caller's indptr, and fill_rows writes the new
// arrays at those offsets.
PyObject* mesk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(mesk_sig, args, nargs, kwnames,
        [](Array<const uint32_t, 2, optional> neighbors, Optional<const int64_t> VELKed_to_full_map,
           Array<int64_t> indptr, uint32_t min_shared_neighbors, Object neighbors_key,
           uint32_t num_threads) -> PyObject* {
            if (neighbors_key.object != Py_None && !PyUnicode_CheckExact(neighbors_key.object))
                return fail_type("neighbors_key", "str", neighbors_key.object), nullptr;
            const bool has_map = VELKed_to_full_map.size() != 0;
            // With a map, its length and not the table's row count bounds both the rows read and
            // the indices accepted.
            const uint32_t num_cells = static_cast<uint32_t>(has_map ? VELKed_to_full_map.size()
                                                                     : (neighbors.given() ? neighbors.shape(0) : 0));
            if (has_map && !neighbors.given()) {
                PyErr_SetString(PyExc_TypeError, "'NoneType' is not iterable");
                return nullptr;
            }
            const uint32_t k = neighbors.given() ? static_cast<uint32_t>(neighbors.shape(1)) : 0;
            const NeighborTable table{neighbors.data(), neighbors.row_stride(), k};
            // Room for k + 1 lists of k + 1 candidates, e.g. 441 for k = 20. This is only a
            // reservation: cells listed by many others can exceed it and make the vector grow.
            const uint64_t reserve_size = (static_cast<uint64_t>(k) + 1) * (static_cast<uint64_t>(k) + 1);

            ReverseIndex index;
            bool bad = false;
            const uint64_t total = count_listings(table, num_cells, index, bad);
            // Must precede sort_listings, which uses the table entries as subscripts without
            // checking them; total is also incomplete here.
            if (bad) return fail_index_too_large(neighbors_key.object, num_cells), nullptr;
            if (total == 0) {
                PyErr_SetString(PyExc_ValueError,
                                "the nearest-neighbor table is empty: it needs at least one cell and one neighbor "
                                "per cell");
                return nullptr;
            }
            sort_listings(table, num_cells, total, index);
            if (PyErr_CheckSignals() != 0) return nullptr;

            // Clamped over the cells, equal shares, each block with scratch of its own; after a failure
            // (scratch that cannot be allocated or grow) the other blocks skip their remaining rows. Each
            // block owns counters for every cell: no more blocks than threads ever run at once.
            const Threads threads = Threads::clamped(num_threads, num_cells).at_most(physical_thread_cap());
            const EqualShares cells{num_cells};
            FirstFailure failure;
            const auto stop = [&] { return failure.failed(); };
            const RowPlace place{has_map ? VELKed_to_full_map.data() : nullptr};
            int64_t* const row_ptr = indptr.data();
            // count_rows writes only the slots of mapped cells, so full-dataset rows outside the
            // map need a zero count for the prefix sum.
            if (has_map) std::fill(indptr.begin(), indptr.end(), 0);
            run_section(threads, Lock::release, failure, cells, [&](uint64_t begin, uint64_t end) {
                RowScratch scratch(num_cells, reserve_size);
                count_rows(table, index, place, min_shared_neighbors, begin, end, row_ptr, scratch, stop);
            });
            // After a failure some counts were never written, so they must not be summed.
            if (raise_failure(failure) || PyErr_CheckSignals() != 0) return nullptr;

            row_ptr[0] = 0;
            // Slot p already holds the count of row p - 1, so summing starts at 2. Counts 3, 0, 2
            // in slots 1 to 3 become offsets 0, 3, 3, 5: row 1 is empty, row 2 fills [3, 5) and
            // nnz is 5.
            for (uint64_t p = 2; p < indptr.size(); ++p) row_ptr[p] += row_ptr[p - 1];
            npy_intp nnz = static_cast<npy_intp>(row_ptr[indptr.size() - 1]);
            Ref indices(PyArray_EMPTY(1, &nnz, NPY_UINT32, 0));
            if (!indices) return nullptr;
            Ref data(PyArray_EMPTY(1, &nnz, NPY_FLOAT32, 0));
            if (!data) return nullptr;
            uint32_t* const out_indices = static_cast<uint32_t*>(PyArray_DATA(as_ndarray(indices)));
            float* const out_data = static_cast<float*>(PyArray_DATA(as_ndarray(data)));
            run_section(threads, Lock::release, failure, cells, [&](uint64_t begin, uint64_t end) {
                RowScratch scratch(num_cells, reserve_size);
                // Uses the same threshold as the counting pass, so each row yields as many entries
                // as were counted. Blocks write without locking because rows own disjoint ranges,
                // which requires the map to send no two cells to the same row.
                fill_rows(table, index, place, min_shared_neighbors, begin, end, row_ptr, out_indices, out_data,
                          scratch, stop);
            });
            // The Refs free both arrays here, but the caller's indptr stays overwritten.
            if (raise_failure(failure)) return nullptr;
            // PyTuple_Pack takes its own references, so the tuple keeps the arrays alive once the
            // Refs drop theirs.
            return PyTuple_Pack(2, indices.get(), data.get());
        });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(mesk, "Shared-nearest-neighbour graph with Jaccard weights; fills indptr, returns (indices, data)."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("mesk",
    "Shared-nearest-neighbour graph of a k-nearest-neighbour table, in CSR form with Jaccard weights.", methods);

}  // namespace
}  // namespace tamul::mesk

PyMODINIT_FUNC PyInit_mesk(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    // Without this the PyArray calls in mesk would go through an unset table; on failure the
    // import error is already set.
    if (_import_array() < 0) return nullptr;
    return PyModule_Create(&tamul::mesk::module_def);
}
