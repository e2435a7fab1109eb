// normalize: library-size normalisation with log transform of raw counts stored as CSR or CSC. Every
// cell is scaled to a common target total (10000, or the mean total of the counted cells, optionally
// followed by a second proportional fitting of the log values) and passed through log(1 + x); one
// float32 result per stored value, at the value's position, and the integer total of every cell.
//
// Results are bit-identical for every thread count, on the serial and the parallel path.
#include "tamul/py/module.h"

#include <algorithm>
#include <vector>

#include "bemtor_import.h"
#include "normalize/kernels.h"
#include "tamul/fork_handler.h"
#include "tamul/noinit.h"
#include "tamul/py/section.h"

namespace tamul::normalize {
namespace {

using namespace tamul::py;

tamul::bemtor::Table bemtor;

// The mask of counted cells: only read but passed writable; None or empty means every cell counts.
using CountedMask = Array<uint8_t, 1, any_byte | optional>;

const uint8_t* mask_of(const CountedMask& mask) { return mask.given() && !mask.empty() ? mask.data() : nullptr; }

// ---- normalize_csr ------------------------------------------------------------------------------

// The cells as blocks take them: the cell ranges of get_thread_offset (the same ranges in every phase);
// the serial path runs [0, num_cells).
template <class I>
auto cell_shares(const I* indptr, uint64_t indptr_length, uint64_t num_cells) {
    auto shares = tamul::bemtor::stored_value_shares(bemtor, indptr, indptr_length);
    shares.rows = num_cells;
    return shares;
}

// Phase 1 writes the cell totals (and each block's totals over its counted cells), the target follows
// on the calling thread, phase 2 writes the log values (and, for the second fitting, each cell's sum of
// them), phase 3 rescales. With the fixed target phases 1 and 2 are one pass per cell. Each phase costs
// O(stored values + cells); the parallel path keeps the interpreter lock released throughout.
template <class V, class I>
void normalize_rows(const V* data, const I* indptr, uint64_t indptr_length, const uint8_t* mask, float* out,
                    uint64_t* row_sums, uint64_t num_cells, Method method, Section& section, float* new_row_sums,
                    CountedTotals* block_totals) {
    const auto cells = cell_shares(indptr, indptr_length, num_cells);
    auto blocks = [&](auto&& body) { section.run(cells, body); };
    if (method == Method::fixed_total) {
        blocks([&](uint64_t first, uint64_t last) {
            log_cells<true, false>(data, indptr, first, last, row_sums, fixed_target, out, nullptr);
        });
        return;
    }
    blocks([&](uint32_t b, uint64_t first, uint64_t last) {
        block_totals[b] = cell_totals(data, indptr, mask, first, last, row_sums);
    });
    CountedTotals counted;
    for (uint32_t b = 0; b < section.blocks(); ++b) {
        counted.total_sum += block_totals[b].total_sum;
        counted.num_counted += block_totals[b].num_counted;
    }
    const float target = mean_target(counted);
    if (method == Method::mean_total) {
        blocks([&](uint64_t first, uint64_t last) {
            log_cells<false, false>(data, indptr, first, last, row_sums, target, out, nullptr);
        });
        return;
    }
    blocks([&](uint64_t first, uint64_t last) {
        log_cells<false, true>(data, indptr, first, last, row_sums, target, out, new_row_sums);
    });
    const float new_target = second_target(new_row_sums, num_cells, mask);
    blocks([&](uint64_t first, uint64_t last) {
        rescale_cells(indptr, first, last, row_sums, new_target, new_row_sums, out);
    });
}

// ---- normalize_csc ------------------------------------------------------------------------------

// Phase 1 scatters the counts to their cells: block t < T - 1 into its own buffer, the last block
// straight into row_sums, over equal chunks of storage; the calling thread adds the buffers in block
// order. Phase 2 sums the counted cells' totals per block (integers, any order). Phase 3 writes the log
// values over equal chunks of storage; the second fitting gathers each cell's sum of them in storage
// order on the calling thread, and phase 4 rescales. Where cells hold 8 or more values on average, the
// results of each cell's whole values 0 .. 7 are computed once per cell before phase 3. O(stored values
// + T cells) time, (T - 1) x cells x 8 bytes of scratch on the parallel path, cells x 32 bytes for the
// per-cell results.
template <class V, class I>
void normalize_columns(const V* data, const I* indices, uint64_t num_elements, const uint8_t* mask, float* out,
                       uint64_t* row_sums, uint64_t num_cells, Method method, Section& section, float* new_row_sums,
                       std::vector<std::vector<uint64_t>>& thread_row_sums, CountedTotals* block_totals,
                       float* memo) {
    const bool refit = method == Method::mean_total_refit;
    if (section.serial()) {
        scatter_totals(data, indices, 0, num_elements, row_sums);
        CountedTotals counted;
        if (method != Method::fixed_total) counted = cell_totals_of(row_sums, mask, 0, num_cells);
        const float target = method == Method::fixed_total ? fixed_target : mean_target(counted);
        if (memo != nullptr) fill_cell_memo<V>(row_sums, 0, num_cells, target, memo);
        if (refit)
            log_entries<true>(data, indices, 0, num_elements, row_sums, target, memo, out, new_row_sums);
        else
            log_entries<false>(data, indices, 0, num_elements, row_sums, target, memo, out, nullptr);
        if (!refit) return;
        const float new_target = second_target(new_row_sums, num_cells, mask);
        rescale_entries(indices, 0, num_elements, row_sums, new_target, new_row_sums, out);
        return;
    }

    const uint32_t T = section.blocks();
    const EqualShares entries{num_elements}, cells{num_cells};
    section.run(entries, [&](uint32_t t, uint64_t begin, uint64_t end) {
        if (t + 1 == T) {
            scatter_totals(data, indices, begin, end, row_sums);
        } else {
            thread_row_sums[t].assign(num_cells, 0);
            scatter_totals(data, indices, begin, end, thread_row_sums[t].data());
        }
    });
    if (section.failure().failed()) return;
    for (uint32_t t = 0; t + 1 < T; ++t) {
        const uint64_t* sums = thread_row_sums[t].data();
        for (uint64_t i = 0; i < num_cells; ++i) row_sums[i] += sums[i];
        std::vector<uint64_t>().swap(thread_row_sums[t]);
    }

    float target = fixed_target;
    if (method != Method::fixed_total) {
        section.run(cells, [&](uint32_t b, uint64_t begin, uint64_t end) {
            block_totals[b] = cell_totals_of(row_sums, mask, begin, end);
        });
        CountedTotals counted;
        for (uint32_t b = 0; b < T; ++b) {
            counted.total_sum += block_totals[b].total_sum;
            counted.num_counted += block_totals[b].num_counted;
        }
        target = mean_target(counted);
    }
    if (memo != nullptr) {
        section.run(cells,
                    [&](uint64_t begin, uint64_t end) { fill_cell_memo<V>(row_sums, begin, end, target, memo); });
    }
    section.run(entries, [&](uint64_t begin, uint64_t end) {
        log_entries<false>(data, indices, begin, end, row_sums, target, memo, out, nullptr);
    });
    if (!refit) return;
    gather_sums(indices, out, 0, num_elements, new_row_sums);
    const float new_target = second_target(new_row_sums, num_cells, mask);
    section.run(entries, [&](uint64_t begin, uint64_t end) {
        rescale_entries(indices, begin, end, row_sums, new_target, new_row_sums, out);
    });
}

// ---- the Python faces ---------------------------------------------------------------------------

template <class V, class I>
PyObject* normalize_csr_call(const Array<const V>& data, const Array<const I>& indptr, const CountedMask& VELK_column,
                             const Array<float>& normalized_data, const Array<uint64_t>& row_sums, uint64_t num_cells,
                             uint32_t method_number, uint32_t num_threads) {
    // An empty indptr has no row count (len - 1 would wrap to 2^32 - 1 rows).
    if (indptr.empty()) {
        PyErr_SetString(PyExc_ValueError, "indptr is empty: it needs one entry more than the number of cells");
        return nullptr;
    }
    const Method method = method_of(method_number);
    const Threads threads = Threads::clamped(num_threads, num_cells);
    noinit_vector<float> new_row_sums;
    std::vector<CountedTotals> block_totals;
    block_totals.resize(threads.blocks);
    if (method == Method::mean_total_refit) new_row_sums.resize(num_cells);
    FirstFailure failure;
    Section section(threads, Lock::release, failure);
    normalize_rows(data.data(), indptr.data(), indptr.size(), mask_of(VELK_column), normalized_data.data(),
                   row_sums.data(), num_cells, method, section, new_row_sums.data(), block_totals.data());
    if (section.raise()) return nullptr;
    Py_RETURN_NONE;
}

template <class V, class I>
PyObject* normalize_csc_call(const Array<const V>& data, const Array<const I>& indices, const CountedMask& VELK_column,
                             const Array<float>& normalized_data, const Array<uint64_t>& row_sums, uint64_t num_cells,
                             uint32_t method_number, uint32_t num_threads) {
    const Method method = method_of(method_number);
    const uint64_t num_elements = data.size();
    const Threads threads = Threads::clamped(num_threads, std::min(num_cells, num_elements));
    std::vector<float> new_row_sums;
    std::vector<std::vector<uint64_t>> thread_row_sums;
    std::vector<CountedTotals> block_totals;
    noinit_vector<float> memo;
    if (worth_cell_memo(num_elements, num_cells)) memo.resize(num_cells * cell_memo_size);
    if (method == Method::mean_total_refit) new_row_sums.assign(num_cells, 0.0f);
    if (!threads.serial) {
        thread_row_sums.resize(threads.blocks - 1);
        block_totals.resize(threads.blocks);
    }
    std::fill(row_sums.begin(), row_sums.end(), uint64_t{0});
    FirstFailure failure;
    Section section(threads, Lock::release, failure);
    normalize_columns(data.data(), indices.data(), num_elements, mask_of(VELK_column), normalized_data.data(),
                      row_sums.data(), num_cells, method, section, new_row_sums.data(), thread_row_sums,
                      block_totals.data(), memo.empty() ? nullptr : memo.data());
    if (section.raise()) return nullptr;
    Py_RETURN_NONE;
}

// normalize_csr and normalize_csc take the same nine parameters.
enum class Layout { csr, csc };
template <Layout L>
constexpr auto normalize_sig = signature(L == Layout::csr ? "normalize_csr" : "normalize_csc", "data", "indices",
                                         "indptr", "VELK_column", "normalized_data", "row_sums", "num_cells",
                                         "method_number", "num_threads");

// CSR: the cells are the rows of indptr; `indices` only selects the index type. CSC: the cells are
// named by `indices`; `indptr` only selects the index type.
template <Layout L>
PyObject* normalize_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        normalize_sig<L>, args, nargs, kwnames,
        []<class V, class I>(Array<const V> data, Array<const I> indices, Array<const I> indptr,
                             CountedMask VELK_column, Array<float> normalized_data, Array<uint64_t> row_sums,
                             uint64_t num_cells, uint32_t method_number, uint32_t num_threads) -> PyObject* {
            if constexpr (L == Layout::csr)
                return normalize_csr_call(data, indptr, VELK_column, normalized_data, row_sums, num_cells,
                                          method_number, num_threads);
            else
                return normalize_csc_call(data, indices, VELK_column, normalized_data, row_sums, num_cells,
                                          method_number, num_threads);
        });
}
PyObject* normalize_csr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return normalize_counts<Layout::csr>(self, args, nargs, kwnames);
}
PyObject* normalize_csc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return normalize_counts<Layout::csc>(self, args, nargs, kwnames);
}

PyMethodDef methods[] = {
    TAMUL_METHOD(normalize_csr,
                 "Scales every cell of CSR counts to a common target total and writes log(1 + x) of every scaled "
                 "value, and every cell's total."),
    TAMUL_METHOD(normalize_csc,
                 "Scales every cell of CSC counts to a common target total and writes log(1 + x) of every scaled "
                 "value, and every cell's total."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("normalize",
    "Library-size normalisation with log transform of CSR and CSC counts.",
    methods);

}  // namespace
}  // namespace tamul::normalize

PyMODINIT_FUNC PyInit_normalize(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    if (!tamul::bemtor::bind(tamul::normalize::bemtor, {tamul::bemtor::Fn::get_thread_offset})) return nullptr;
    return PyModule_Create(&tamul::normalize::module_def);
}
