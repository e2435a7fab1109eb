// velk: per-cell quality-control metrics of count matrices (totals, detected genes, mitochondrial
// fractions and keep masks, from CSR or CSC storage) and per-cell detection masks of one gene.
#include "tamul/py/module.h"

#include <algorithm>
#include <vector>

#include "bemtor_import.h"
#include "tamul/fork_handler.h"
#include "tamul/py/section.h"
#include "velk/malat1.h"
#include "velk/metrics.h"

namespace tamul::velk {
namespace {

using namespace tamul::py;

tamul::bemtor::Table bemtor;  // bound at import

// Number of rows (CSR) or genes (CSC) that indptr describes, narrowed to 32 bits.
template <class I>
uint32_t outer_count(const Array<const I>& indptr) {
    return static_cast<uint32_t>(indptr.size() - 1);
}

// The rows (CSR) or genes (CSC) that indptr describes, balanced by stored values.
template <class I>
auto outer_shares(const Array<const I>& indptr) {
    return tamul::bemtor::stored_value_shares(bemtor, indptr.data(), indptr.size());
}

// ---- MALAT1 detection masks --------------------------------------------------------------------------

// The three forms take the same parameters and differ in their row kernel and result. Bisection makes
// each block take and release the interpreter lock when it starts and when it ends.
struct Bisection {
    static constexpr const char* name = "malat1_mask_csr";
    static constexpr bool passes_lock = true;
    template <class I>
    void rows(const I* indices, const I* indptr, I gene, uint8_t* mask, uint32_t begin, uint32_t end) {
        malat1_bisect_rows(indices, indptr, gene, mask, begin, end);
    }
    PyObject* result() const { Py_RETURN_NONE; }
};

struct Scan {
    static constexpr const char* name = "malat1_mask_csr_scan";
    static constexpr bool passes_lock = false;
    template <class I>
    void rows(const I* indices, const I* indptr, I gene, uint8_t* mask, uint32_t begin, uint32_t end) {
        malat1_scan_rows(indices, indptr, gene, mask, begin, end);
    }
    PyObject* result() const { Py_RETURN_NONE; }
};

struct ScanWithOrder {
    static constexpr const char* name = "malat1_mask_csr_check";
    static constexpr bool passes_lock = false;
    SharedRowOrderFlags order;
    template <class I>
    void rows(const I* indices, const I* indptr, I gene, uint8_t* mask, uint32_t begin, uint32_t end) {
        order.clear_from(malat1_check_rows(indices, indptr, gene, mask, begin, end));
    }
    PyObject* result() const {
        return Py_BuildValue("(OO)", order.canonical.load() ? Py_True : Py_False,
                             order.sorted.load() ? Py_True : Py_False);
    }
};

// Clamped over the rows: T = min(num_threads, rows) >= 2 runs one section of T blocks without the
// interpreter lock, block b taking its range of get_thread_offset; otherwise the calling thread runs
// every row with the lock held.
template <class Form>
PyObject* malat1_mask(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig =
        signature(Form::name, "indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads");
    return call<Select<signed_index, 0>>(
        sig, args, nargs, kwnames,
        []<class I>(Array<const I> indices, Array<const I> indptr, I MALAT1_index, OutMask MALAT1_mask,
                    uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_pointers(indptr.size(), "indptr")) return nullptr;
            Form form;
            FirstFailure failure;  // the row kernels neither allocate nor throw
            Section section(Threads::clamped(num_threads, outer_count(indptr)), Lock::release, failure);
            const bool passes_lock = Form::passes_lock && !section.serial();
            section.run(outer_shares(indptr), [&](uint64_t begin, uint64_t end) {
                if (passes_lock) pass_interpreter_lock();
                form.rows(indices.data(), indptr.data(), MALAT1_index, MALAT1_mask.data(),
                          static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
                if (passes_lock) pass_interpreter_lock();
            });
            section.reacquire();
            return form.result();
        });
}

constexpr auto malat1_mask_csr = malat1_mask<Bisection>;
constexpr auto malat1_mask_csr_scan = malat1_mask<Scan>;
constexpr auto malat1_mask_csr_check = malat1_mask<ScanWithOrder>;

// ---- QC metrics and keep masks -----------------------------------------------------------------------

// A count matrix as the kernels read it.
template <class T, class I>
struct Counts {
    const T* data;
    const I* indices;
    const Array<const I>& indptr;
    const uint8_t* mt_genes;
};

// CSR: cells are rows, each written by the one block whose row range holds it.
struct Csr {
    static constexpr const char* metrics_name = "velk_metrics_csr";
    static constexpr const char* mask_name = "mito_mask_csr";

    template <class T, class I>
    static bool metrics(const Counts<T, I>& m, uint32_t* num_counts, uint32_t* num_genes_per_cell,
                        float* mito_fraction, uint64_t, uint32_t num_threads) {
        FirstFailure failure;  // the row kernels neither allocate nor throw
        run_section(Threads::clamped(num_threads, outer_count(m.indptr)), Lock::release, failure,
                    outer_shares(m.indptr), [&](uint64_t begin, uint64_t end) {
                        csr_metrics_rows(m.data, m.indices, m.indptr.data(), m.mt_genes, num_counts,
                                         num_genes_per_cell, mito_fraction, begin, end);
                    });
        return true;
    }

    template <class T, class I>
    static bool mito_mask(const Counts<T, I>& m, float max_mito_fraction, uint8_t* mito_mask, uint64_t,
                          uint32_t num_threads) {
        FirstFailure failure;  // the row kernels neither allocate nor throw
        run_section(Threads::clamped(num_threads, outer_count(m.indptr)), Lock::release, failure,
                    outer_shares(m.indptr), [&](uint64_t begin, uint64_t end) {
                        csr_mito_mask_rows(m.data, m.indices, m.indptr.data(), m.mt_genes, max_mito_fraction,
                                           mito_mask, begin, end);
                    });
        return true;
    }
};

// CSC: T = min(num_threads, genes) blocks each scatter their gene range (get_thread_offset) into
// private per-cell counters (section 1); T blocks then merge the counters over equal shares of the
// cells (section 2). Both sections run without the interpreter lock. A block whose counters cannot be
// allocated records MemoryError and skips its genes; the merge then does not run and the outputs stay
// untouched. (Allocations on the calling thread throw std::bad_alloc, raised by the binding layer as
// MemoryError.)
struct Csc {
    static constexpr const char* metrics_name = "velk_metrics_csc";
    static constexpr const char* mask_name = "mito_mask_csc";

    template <class Counters, class T, class I, class Merge>
    static bool two_sections(const Counts<T, I>& m, Threads threads, uint64_t num_cells, bool pass_lock,
                             Merge&& merge) {
        std::vector<Counters> counters(threads.blocks);  // empty until their block sizes them
        FirstFailure failure;
        Section section(threads, Lock::release, failure);
        section.run(outer_shares(m.indptr), [&](uint32_t b, uint64_t first_gene, uint64_t end_gene) {
            if (pass_lock) pass_interpreter_lock();
            counters[b].reset(num_cells);  // first touch by the thread that fills them
            csc_scatter_genes(m.data, m.indices, m.indptr.data(), m.mt_genes, first_gene, end_gene, counters[b]);
            if (pass_lock) pass_interpreter_lock();
        });
        if (!failure.failed())
            section.run(EqualShares{num_cells},
                        [&](uint64_t begin, uint64_t end) { merge(counters, begin, end); });
        return !section.raise();
    }

    // Serial path: totals and stored-entry counts accumulate in the outputs themselves.
    template <class T, class I>
    static bool metrics(const Counts<T, I>& m, uint32_t* num_counts, uint32_t* num_genes_per_cell,
                        float* mito_fraction, uint64_t num_cells, uint32_t num_threads) {
        const uint32_t num_genes = outer_count(m.indptr);
        const Threads threads = Threads::clamped(num_threads, num_genes);
        if (!threads.serial) {
            return two_sections<ThreadMetrics>(
                m, threads, num_cells, false,
                [&](const std::vector<ThreadMetrics>& counters, uint64_t begin, uint64_t end) {
                    merge_metrics(counters, num_counts, num_genes_per_cell, mito_fraction, begin, end);
                });
        }
        std::vector<uint32_t> mt_sums(num_cells, 0);
        std::fill_n(num_counts, num_cells, 0u);
        std::fill_n(num_genes_per_cell, num_cells, 0u);
        MetricsCounters cells{num_counts, num_genes_per_cell, mt_sums.data()};
        csc_scatter_genes(m.data, m.indices, m.indptr.data(), m.mt_genes, 0, num_genes, cells);
        for (uint64_t c = 0; c < num_cells; ++c) mito_fraction[c] = mito_fraction_of(mt_sums[c], num_counts[c]);
        return true;
    }

    template <class T, class I>
    static bool mito_mask(const Counts<T, I>& m, float max_mito_fraction, uint8_t* mito_mask, uint64_t num_cells,
                          uint32_t num_threads) {
        const uint32_t num_genes = outer_count(m.indptr);
        const Threads threads = Threads::clamped(num_threads, num_genes);
        if (!threads.serial) {
            return two_sections<ThreadMaskSums>(
                m, threads, num_cells, true,
                [&](const std::vector<ThreadMaskSums>& counters, uint64_t begin, uint64_t end) {
                    merge_mito_mask(counters, max_mito_fraction, mito_mask, begin, end);
                });
        }
        ThreadMaskSums sums;
        sums.reset(num_cells);
        csc_scatter_genes(m.data, m.indices, m.indptr.data(), m.mt_genes, 0, num_genes, sums);
        for (uint64_t c = 0; c < num_cells; ++c)
            mito_mask[c] = keep_cell(sums.mt_sums[c], sums.row_sums[c], max_mito_fraction);
        return true;
    }
};

// The number of cells is the number of rows for CSR and the length of the first output for CSC; with
// no cells both layouts return without reading or writing anything.
template <class Layout, class I>
uint64_t cells_of(const Array<const I>& indptr, uint64_t output_length) {
    if constexpr (std::is_same_v<Layout, Csr>)
        return outer_count(indptr);
    else
        return output_length;
}

template <class Layout>
PyObject* velk_metrics(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature(Layout::metrics_name, "data", "indices", "indptr", "mt_genes",
                                          "num_counts", "num_genes_per_cell", "mito_fraction", "num_threads");
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        sig, args, nargs, kwnames,
        []<class T, class I>(Array<const T> data, Array<const I> indices, Array<const I> indptr, OutMask mt_genes,
                             Array<uint32_t> num_counts, Array<uint32_t> num_genes_per_cell,
                             Array<float> mito_fraction, uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_pointers(indptr.size(), "indptr")) return nullptr;
            const uint64_t num_cells = cells_of<Layout>(indptr, num_counts.size());
            if (num_cells == 0) Py_RETURN_NONE;
            const Counts<T, I> m{data.data(), indices.data(), indptr, mt_genes.data()};
            if (!Layout::metrics(m, num_counts.data(), num_genes_per_cell.data(), mito_fraction.data(), num_cells,
                                 num_threads))
                return nullptr;
            Py_RETURN_NONE;
        });
}

template <class Layout>
PyObject* mito_mask(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature(Layout::mask_name, "data", "indices", "indptr", "mt_genes",
                                          "max_mito_fraction", "mito_mask", "num_threads");
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        sig, args, nargs, kwnames,
        []<class T, class I>(Array<const T> data, Array<const I> indices, Array<const I> indptr, OutMask mt_genes,
                             float max_mito_fraction, OutMask mito_mask, uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_pointers(indptr.size(), "indptr")) return nullptr;
            const uint64_t num_cells = cells_of<Layout>(indptr, mito_mask.size());
            if (num_cells == 0) Py_RETURN_NONE;
            const Counts<T, I> m{data.data(), indices.data(), indptr, mt_genes.data()};
            if (!Layout::mito_mask(m, max_mito_fraction, mito_mask.data(), num_cells, num_threads)) return nullptr;
            Py_RETURN_NONE;
        });
}

constexpr auto velk_metrics_csr = velk_metrics<Csr>;
constexpr auto velk_metrics_csc = velk_metrics<Csc>;
constexpr auto mito_mask_csr = mito_mask<Csr>;
constexpr auto mito_mask_csc = mito_mask<Csc>;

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

PyModuleDef module_def = module_definition("velk",
    "Quality control of count matrices: per-cell totals, detected genes, mitochondrial "
    "fractions and\nkeep masks from CSR or CSC counts, and per-cell MALAT1 detection masks.",
    methods);

}  // namespace
}  // namespace tamul::velk

PyMODINIT_FUNC PyInit_velk(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    if (!tamul::bemtor::bind(tamul::velk::bemtor, {tamul::bemtor::Fn::get_thread_offset})) return nullptr;
    return PyModule_Create(&tamul::velk::module_def);
}
