// velk: per-cell quality-control metrics of count matrices (totals, detected genes, mitochondrial
// fractions and keep masks, from CSR or CSC storage) and per-cell detection masks of one gene.
#include "tamul/py/module.h"

#include <algorithm>
#include <new>
#include <vector>

#include "bemtor_api.h"
#include "tamul/parallel.h"
#include "velk/malat1.h"
#include "velk/metrics.h"

namespace tamul::velk {
namespace {

using namespace tamul::py;

tamul::bemtor::Table bemtor;  // bound at import

// Every function derives its row (or gene) count from indptr; an empty indptr would make it wrap.
bool refuse_empty_indptr(uint64_t indptr_length) {
    if (indptr_length != 0) return true;
    PyErr_SetString(PyExc_ValueError, "indptr must have at least one entry");
    return false;
}

// Runs rows(begin, end) over the rows (or columns) that indptr describes, by the clamped rule: with
// T = min(num_threads, n) >= 2, one section of T blocks without the interpreter lock, block b taking
// its range of get_thread_offset (balanced by stored values); otherwise rows 0 .. n - 1 on the calling
// thread with the lock held. `pass_lock` makes each block take and release the interpreter lock when it
// starts and when it ends.
template <class I, class Rows>
void over_rows(const Array<const I>& indptr, uint32_t num_threads, bool pass_lock, Rows&& rows) {
    const uint32_t n = static_cast<uint32_t>(indptr.size() - 1);
    const uint32_t blocks = clamped_threads(num_threads, n);
    if (!runs_parallel(blocks)) {
        if (n != 0) rows(0u, n);
        return;
    }
    FirstFailure failure;  // the row kernels neither allocate nor throw
    ReleaseGil unlocked;
    run_blocks(blocks, failure, [&](uint32_t b) {
        if (pass_lock) pass_interpreter_lock();
        const auto range = tamul::bemtor::thread_offset(bemtor, indptr.data(), indptr.size(), b, blocks);
        rows(range.start, range.end);
        if (pass_lock) pass_interpreter_lock();
    });
}

// ---- MALAT1 detection masks --------------------------------------------------------------------------

template <class I, class Kernel>
PyObject* malat1_rows(const Array<const I>& indices, const Array<const I>& indptr, I gene, OutMask& mask,
                      uint32_t num_threads, bool pass_lock, Kernel kernel) {
    if (!refuse_empty_indptr(indptr.size())) return nullptr;
    over_rows(indptr, num_threads, pass_lock, [&](uint32_t begin, uint32_t end) {
        kernel(indices.data(), indptr.data(), gene, mask.data(), begin, end);
    });
    Py_RETURN_NONE;
}

constexpr auto malat1_mask_csr_sig =
    signature("malat1_mask_csr", "indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads");
PyObject* malat1_mask_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>>(
        malat1_mask_csr_sig, args, nargs, kwnames,
        []<class I>(Array<const I> indices, Array<const I> indptr, I MALAT1_index, OutMask MALAT1_mask,
                    uint32_t num_threads) -> PyObject* {
            return malat1_rows(indices, indptr, MALAT1_index, MALAT1_mask, num_threads, true,
                               malat1_bisect_rows<I>);
        });
}

constexpr auto malat1_mask_csr_scan_sig =
    signature("malat1_mask_csr_scan", "indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads");
PyObject* malat1_mask_csr_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>>(
        malat1_mask_csr_scan_sig, args, nargs, kwnames,
        []<class I>(Array<const I> indices, Array<const I> indptr, I MALAT1_index, OutMask MALAT1_mask,
                    uint32_t num_threads) -> PyObject* {
            return malat1_rows(indices, indptr, MALAT1_index, MALAT1_mask, num_threads, false,
                               malat1_scan_rows<I>);
        });
}

constexpr auto malat1_mask_csr_check_sig =
    signature("malat1_mask_csr_check", "indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads");
PyObject* malat1_mask_csr_check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>>(
        malat1_mask_csr_check_sig, args, nargs, kwnames,
        []<class I>(Array<const I> indices, Array<const I> indptr, I MALAT1_index, OutMask MALAT1_mask,
                    uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_indptr(indptr.size())) return nullptr;
            SharedRowOrder order;
            over_rows(indptr, num_threads, false, [&](uint32_t begin, uint32_t end) {
                order.clear_from(
                    malat1_check_rows(indices.data(), indptr.data(), MALAT1_index, MALAT1_mask.data(), begin, end));
            });
            return Py_BuildValue("(OO)", order.canonical.load() ? Py_True : Py_False,
                                 order.sorted.load() ? Py_True : Py_False);
        });
}

// ---- CSR metrics and keep mask ------------------------------------------------------------------------

constexpr auto velk_metrics_csr_sig =
    signature("velk_metrics_csr", "data", "indices", "indptr", "mt_genes", "num_counts", "num_genes_per_cell",
              "mito_fraction", "num_threads");
PyObject* velk_metrics_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        velk_metrics_csr_sig, args, nargs, kwnames,
        []<class T, class I>(Array<const T> data, Array<const I> indices, Array<const I> indptr, OutMask mt_genes,
                             Array<uint32_t> num_counts, Array<uint32_t> num_genes_per_cell,
                             Array<float> mito_fraction, uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_indptr(indptr.size())) return nullptr;
            over_rows(indptr, num_threads, false, [&](uint32_t begin, uint32_t end) {
                csr_metrics_rows(data.data(), indices.data(), indptr.data(), mt_genes.data(), num_counts.data(),
                                 num_genes_per_cell.data(), mito_fraction.data(), begin, end);
            });
            Py_RETURN_NONE;
        });
}

constexpr auto mito_mask_csr_sig = signature("mito_mask_csr", "data", "indices", "indptr", "mt_genes",
                                             "max_mito_fraction", "mito_mask", "num_threads");
PyObject* mito_mask_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        mito_mask_csr_sig, args, nargs, kwnames,
        []<class T, class I>(Array<const T> data, Array<const I> indices, Array<const I> indptr, OutMask mt_genes,
                             float max_mito_fraction, OutMask mito_mask, uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_indptr(indptr.size())) return nullptr;
            over_rows(indptr, num_threads, false, [&](uint32_t begin, uint32_t end) {
                csr_mito_mask_rows(data.data(), indices.data(), indptr.data(), mt_genes.data(), max_mito_fraction,
                                   mito_mask.data(), begin, end);
            });
            Py_RETURN_NONE;
        });
}

// ---- CSC metrics and keep mask ------------------------------------------------------------------------

// The CSC functions split genes among T blocks by get_thread_offset; each block scatters its genes into
// its own per-cell counters (section 1), then T blocks merge the counters over equal shares of the cells
// (section 2). Both sections run without the interpreter lock.
template <class Counters, class Scatter, class Merge>
bool csc_two_sections(uint32_t blocks, uint64_t num_cells, bool pass_lock, Scatter&& scatter, Merge&& merge) {
    std::vector<Counters> counters;
    try {
        counters.resize(blocks);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    FirstFailure failure;
    {
        ReleaseGil unlocked;
        run_blocks(blocks, failure, [&](uint32_t b) {
            if (pass_lock) pass_interpreter_lock();
            try {
                counters[b].reset(num_cells);  // first touch by the thread that fills it
                scatter(b, counters[b]);
            } catch (const std::bad_alloc&) {
                failure.record(Failure::no_memory);
            }
            if (pass_lock) pass_interpreter_lock();
        });
        if (!failure.failed()) {
            run_blocks(blocks, failure, [&](uint32_t b) {
                const Share cells = equal_share(num_cells, blocks, b);
                merge(counters, cells.begin, cells.end);
            });
        }
    }
    return !failure.raise();
}

constexpr auto velk_metrics_csc_sig =
    signature("velk_metrics_csc", "data", "indices", "indptr", "mt_genes", "num_counts", "num_genes_per_cell",
              "mito_fraction", "num_threads");
PyObject* velk_metrics_csc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        velk_metrics_csc_sig, args, nargs, kwnames,
        []<class T, class I>(Array<const T> data, Array<const I> indices, Array<const I> indptr, OutMask mt_genes,
                             Array<uint32_t> num_counts, Array<uint32_t> num_genes_per_cell,
                             Array<float> mito_fraction, uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_indptr(indptr.size())) return nullptr;
            const uint64_t num_cells = num_counts.size();
            if (num_cells == 0) Py_RETURN_NONE;
            const uint32_t num_genes = static_cast<uint32_t>(indptr.size() - 1);
            const uint32_t blocks = clamped_threads(num_threads, num_genes);
            if (!runs_parallel(blocks)) {
                std::vector<uint32_t> mt_sums;
                try {
                    mt_sums.assign(num_cells, 0);
                } catch (const std::bad_alloc&) {
                    return PyErr_NoMemory();
                }
                std::fill(num_counts.begin(), num_counts.end(), 0u);
                std::fill_n(num_genes_per_cell.data(), num_cells, 0u);
                MetricsCounters cells{num_counts.data(), num_genes_per_cell.data(), mt_sums.data()};
                csc_scatter_genes(data.data(), indices.data(), indptr.data(), mt_genes.data(), 0, num_genes, cells);
                for (uint64_t c = 0; c < num_cells; ++c) mito_fraction[c] = mito_fraction_of(mt_sums[c], num_counts[c]);
                Py_RETURN_NONE;
            }
            const bool ok = csc_two_sections<ThreadMetrics>(
                blocks, num_cells, false,
                [&](uint32_t b, ThreadMetrics& cells) {
                    const auto genes = tamul::bemtor::thread_offset(bemtor, indptr.data(), indptr.size(), b, blocks);
                    csc_scatter_genes(data.data(), indices.data(), indptr.data(), mt_genes.data(), genes.start,
                                      genes.end, cells);
                },
                [&](const std::vector<ThreadMetrics>& counters, uint64_t begin, uint64_t end) {
                    merge_metrics(counters, num_counts.data(), num_genes_per_cell.data(), mito_fraction.data(), begin,
                                  end);
                });
            if (!ok) return nullptr;
            Py_RETURN_NONE;
        });
}

constexpr auto mito_mask_csc_sig = signature("mito_mask_csc", "data", "indices", "indptr", "mt_genes",
                                             "max_mito_fraction", "mito_mask", "num_threads");
PyObject* mito_mask_csc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        mito_mask_csc_sig, args, nargs, kwnames,
        []<class T, class I>(Array<const T> data, Array<const I> indices, Array<const I> indptr, OutMask mt_genes,
                             float max_mito_fraction, OutMask mito_mask, uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_indptr(indptr.size())) return nullptr;
            const uint64_t num_cells = mito_mask.size();
            if (num_cells == 0) Py_RETURN_NONE;  // no cells: nothing to scatter on either path
            const uint32_t num_genes = static_cast<uint32_t>(indptr.size() - 1);
            const uint32_t blocks = clamped_threads(num_threads, num_genes);
            if (!runs_parallel(blocks)) {
                ThreadMaskSums sums;
                try {
                    sums.reset(num_cells);
                } catch (const std::bad_alloc&) {
                    return PyErr_NoMemory();
                }
                MaskCounters cells = sums.counters();
                csc_scatter_genes(data.data(), indices.data(), indptr.data(), mt_genes.data(), 0, num_genes, cells);
                for (uint64_t c = 0; c < num_cells; ++c)
                    mito_mask[c] = keep_cell(sums.mt_sums[c], sums.row_sums[c], max_mito_fraction);
                Py_RETURN_NONE;
            }
            const bool ok = csc_two_sections<ThreadMaskSums>(
                blocks, num_cells, true,
                [&](uint32_t b, ThreadMaskSums& sums) {
                    const auto genes = tamul::bemtor::thread_offset(bemtor, indptr.data(), indptr.size(), b, blocks);
                    MaskCounters cells = sums.counters();
                    csc_scatter_genes(data.data(), indices.data(), indptr.data(), mt_genes.data(), genes.start,
                                      genes.end, cells);
                },
                [&](const std::vector<ThreadMaskSums>& counters, uint64_t begin, uint64_t end) {
                    merge_mito_mask(counters, max_mito_fraction, mito_mask.data(), begin, end);
                });
            if (!ok) return nullptr;
            Py_RETURN_NONE;
        });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(malat1_mask_csr, "MALAT1 detection mask of a CSR matrix with sorted rows, by bisection."),
    TAMUL_METHOD(malat1_mask_csr_scan, "MALAT1 detection mask of a CSR matrix, by a scan of each row."),
    TAMUL_METHOD(malat1_mask_csr_check,
                 "MALAT1 detection mask of a CSR matrix; returns (has_canonical_format, has_sorted_indices)."),
    TAMUL_METHOD(velk_metrics_csr, "Per-cell total counts, detected genes and mitochondrial fractions (CSR)."),
    TAMUL_METHOD(mito_mask_csr, "Per-cell keep mask by total count and mitochondrial fraction (CSR)."),
    TAMUL_METHOD(velk_metrics_csc, "Per-cell total counts, detected genes and mitochondrial fractions (CSC)."),
    TAMUL_METHOD(mito_mask_csc, "Per-cell keep mask by total count and mitochondrial fraction (CSC)."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velk",
    "Quality control of count matrices: per-cell totals, detected genes, mitochondrial fractions and\n"
    "keep masks from CSR or CSC counts, and per-cell MALAT1 detection masks.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tamul::velk

PyMODINIT_FUNC PyInit_velk(void) {
    if (!tamul::bemtor::bind(tamul::velk::bemtor, {tamul::bemtor::Fn::get_thread_offset})) return nullptr;
    return PyModule_Create(&tamul::velk::module_def);
}
