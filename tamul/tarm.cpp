// tarm: per-gene statistics for highly-variable-gene selection. Means and sample variances, and sums of
// counts clipped at a per-gene ceiling, over all cells or over one batch of cells, from CSR or CSC
// counts.
//
// Every function sums counts as exact wrapping 64-bit integers and applies its float formula once per
// gene, so outputs are bit-identical for every thread count and every order of the stored entries.
#include "tamul/py/module.h"

#include <algorithm>
#include <vector>

#include "bemtor_import.h"
#include "tamul/fork_handler.h"
#include "tamul/py/section.h"
#include "tarm/gene_stats.h"

namespace tamul::tarm {
namespace {

using namespace tamul::py;

tamul::bemtor::Table bemtor;

// A byte mask that is only read but must be passed writable; None or empty means "all cells".
using CellMask = Array<uint8_t, 1, any_byte | optional>;

constexpr const char* no_genes = "there are no genes: num_dataset_genes is 0";
constexpr const char* empty_indptr_genes = "there are no genes: indptr is empty";
constexpr const char* empty_indptr_cells = "indptr is empty: it needs one entry more than the number of rows";

template <class A>
bool selection_given(const A& selection) {
    return selection.given() && !selection.empty();
}

// Clamped over the genes 0 .. G - 1 of a CSC matrix: T = min(num_threads, G) >= 2 runs T blocks
// without the interpreter lock over the column ranges of get_thread_offset (balanced by stored values);
// otherwise columns(0, G) runs on the calling thread.
template <class I>
auto gene_shares(const Array<const I>& indptr, uint32_t G) {
    auto shares = tamul::bemtor::stored_value_shares(bemtor, indptr.data(), indptr.size());
    shares.rows = G;  // the serial path runs the genes the caller names
    return shares;
}

// The parallel path of the CSR functions: three per-block vectors of G gene totals (element types A,
// B, C). Section 1: block t zero-fills its own vectors and fill(t, a, b, c) adds its share of the
// work into them. Section 2, skipped when a block failed (its allocation): the genes are split into T
// ranges and finish(g, a, b, c) receives gene g's totals summed over the blocks in block order
// (wrapping integers, so the order does not change them). The interpreter lock stays released from
// before section 1 to after section 2. T x G x (sizeof A + B + C) bytes of scratch.
template <class A, class B, class C, class Fill, class Finish>
PyObject* per_block_gene_totals(Threads threads, uint32_t G, Fill&& fill, Finish&& finish) {
    const uint32_t T = threads.blocks;
    // One scratch vector per block, empty until the block fills it.
    std::vector<std::vector<A>> a(T);
    std::vector<std::vector<B>> b(T);
    std::vector<std::vector<C>> c(T);
    FirstFailure failure;
    {
        Section section(threads, Lock::release, failure);
        section.run_blocks([&](uint32_t t) {
            a[t].assign(G, 0);
            b[t].assign(G, 0);
            c[t].assign(G, 0);
            fill(t, a[t].data(), b[t].data(), c[t].data());
        });
        if (!failure.failed()) {
            section.run(EqualShares{G}, [&](uint64_t first, uint64_t end) {
                for (uint64_t g = first; g < end; ++g) {
                    A total_a = 0;
                    B total_b = 0;
                    C total_c = 0;
                    for (uint32_t t = 0; t < T; ++t) {
                        total_a += a[t][g];
                        total_b += b[t][g];
                        total_c += c[t][g];
                    }
                    finish(g, total_a, total_b, total_c);
                }
            });
        }
    }
    if (raise_failure(failure)) return nullptr;
    Py_RETURN_NONE;
}

// ---- gene_mean_and_variance_csr ---------------------------------------------------------------------

// Work items are the stored entries (all cells) or the positions of cell_indices (a batch), split
// into T equal chunks. Section 1: block t adds its chunk into its own G-long vectors. Section 2: the
// genes are split into T ranges; each gene's totals are summed over the blocks and put through the
// formula. O(nnz + T G) time, T x G x 20 bytes of scratch.
constexpr auto mean_var_csr_sig = signature("gene_mean_and_variance_csr", "data", "indices", "indptr", "cell_indices",
                                            "num_cells", "num_dataset_genes", "mean", "var", "nonzero_count",
                                            "num_threads");
PyObject* gene_mean_and_variance_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        mean_var_csr_sig, args, nargs, kwnames,
        []<class V, class I>(Array<const V> data, Array<const I> indices, Array<const I> indptr,
                             Optional<const int64_t> cell_indices, uint64_t num_cells, uint32_t num_dataset_genes,
                             Array<float> mean, Array<float> var, Array<uint32_t> nonzero_count,
                             uint32_t num_threads) -> PyObject* {
            const uint32_t G = num_dataset_genes;
            if (G == 0) return raise_value_error(no_genes);
            const VarianceScale scale = variance_scale(num_cells);
            const bool cells_mode = selection_given(cell_indices);
            const uint64_t work_items = cells_mode ? num_cells : indices.size();
            auto add = [&](uint64_t begin, uint64_t end, MomentSums s) {
                if (cells_mode)
                    add_moment_cells(data.data(), indices.data(), indptr.data(), cell_indices.data(), begin, end, s);
                else
                    add_moment_entries(data.data(), indices.data(), begin, end, s);
            };

            const Threads threads = Threads::clamped(num_threads, work_items);
            if (threads.serial) {
                std::vector<uint64_t> sum(G), sum_of_squares(G);
                std::fill_n(nonzero_count.data(), G, 0u);
                add(0, work_items, {sum.data(), sum_of_squares.data(), nonzero_count.data()});
                for (uint32_t g = 0; g < G; ++g) mean_and_variance(sum[g], sum_of_squares[g], scale, mean[g], var[g]);
                Py_RETURN_NONE;
            }

            return per_block_gene_totals<uint64_t, uint64_t, uint32_t>(
                threads, G,
                [&](uint32_t t, uint64_t* sum, uint64_t* sum_of_squares, uint32_t* entries) {
                    const Share share = EqualShares{work_items}.share(t, threads.blocks);
                    add(share.begin, share.end, {sum, sum_of_squares, entries});
                },
                [&](uint64_t g, uint64_t sum, uint64_t sum_of_squares, uint32_t entries) {
                    mean_and_variance(sum, sum_of_squares, scale, mean[g], var[g]);
                    nonzero_count[g] = entries;
                });
        });
}

// ---- gene_mean_and_variance_csc ---------------------------------------------------------------------

// Each column's totals are summed in locals; threads take gene ranges balanced by stored values
// (get_thread_offset), the formula runs on the calling thread. O(nnz + G).
constexpr auto mean_var_csc_sig = signature("gene_mean_and_variance_csc", "data", "indices", "indptr", "cell_mask",
                                            "num_cells", "num_dataset_genes", "mean", "var", "nonzero_count",
                                            "num_threads");
PyObject* gene_mean_and_variance_csc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        mean_var_csc_sig, args, nargs, kwnames,
        []<class V, class I>(Array<const V> data, Array<const I> indices, Array<const I> indptr, CellMask cell_mask,
                             uint64_t num_cells, uint32_t num_dataset_genes, Array<float> mean, Array<float> var,
                             Array<uint32_t> nonzero_count, uint32_t num_threads) -> PyObject* {
            const uint32_t G = num_dataset_genes;
            if (G == 0) return raise_value_error(no_genes);
            if (indptr.empty()) return raise_value_error(empty_indptr_genes);
            std::vector<uint64_t> sum(G), sum_of_squares(G);
            const bool masked = selection_given(cell_mask);
            const MomentSums totals{sum.data(), sum_of_squares.data(), nonzero_count.data()};
            auto columns = [&](uint32_t first, uint32_t last) {
                if (masked)
                    column_moments<true>(data.data(), indices.data(), indptr.data(), cell_mask.data(), first, last,
                                         totals);
                else
                    column_moments<false>(data.data(), indices.data(), indptr.data(), nullptr, first, last, totals);
            };

            FirstFailure failure;  // the column kernels cannot fail
            run_section(Threads::clamped(num_threads, G), Lock::release, failure, gene_shares(indptr, G), columns);
            const VarianceScale scale = variance_scale(num_cells);
            for (uint32_t g = 0; g < G; ++g) mean_and_variance(sum[g], sum_of_squares[g], scale, mean[g], var[g]);
            Py_RETURN_NONE;
        });
}

// ---- clipped_sum_csr ----------------------------------------------------------------------------

// Rows mode (all cells): threads take row ranges balanced by stored values (get_thread_offset). Cells
// mode (a batch): threads take equal chunks of cell_indices. Section 1: block t adds its rows into its
// own G-long vectors; section 2: per gene range, totals over the blocks, then the outputs.
// O(nnz + T G) time, T x G x 24 bytes of scratch.
constexpr auto clipped_csr_sig =
    signature("clipped_sum_csr", "data", "indices", "indptr", "num_cells", "num_dataset_genes", "cell_indices",
              "clip_val", "batch_counts_sum", "squared_batch_counts_sum", "num_threads");
PyObject* clipped_sum_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        clipped_csr_sig, args, nargs, kwnames,
        []<class V, class I>(Array<const V> data, Array<const I> indices, Array<const I> indptr, uint64_t num_cells,
                             uint32_t num_dataset_genes, Optional<const int64_t> cell_indices,
                             Array<const float> clip_val, Array<float> batch_counts_sum,
                             Array<float> squared_batch_counts_sum, uint32_t num_threads) -> PyObject* {
            const uint32_t G = num_dataset_genes;
            if (G == 0) return raise_value_error(no_genes);
            if (indptr.empty()) return raise_value_error(empty_indptr_cells);
            const bool cells_mode = selection_given(cell_indices);
            // Reads each gene's ceiling before writing its outputs, so clip_val may be one of them.
            auto write_outputs = [&](uint64_t g, uint64_t sum, uint64_t sum_of_squares, uint64_t out_of_range) {
                const float ceiling = clip_val[g];
                float clipped_sum, clipped_sum_of_squares;
                clipped_outputs(sum, sum_of_squares, out_of_range, ceiling, clipped_sum, clipped_sum_of_squares);
                batch_counts_sum[g] = clipped_sum;
                squared_batch_counts_sum[g] = clipped_sum_of_squares;
            };

            const Threads threads = Threads::clamped(num_threads, num_cells);
            if (threads.serial) {
                std::vector<uint64_t> sum(G), sum_of_squares(G), out_of_range(G);
                const ClipSums totals{sum.data(), sum_of_squares.data(), out_of_range.data()};
                if (cells_mode)
                    add_clipped_cells(data.data(), indices.data(), indptr.data(), cell_indices.data(), clip_val.data(),
                                      0, cell_indices.size(), totals);
                else
                    add_clipped_rows(data.data(), indices.data(), indptr.data(), clip_val.data(), 0, num_cells, totals);
                for (uint32_t g = 0; g < G; ++g) write_outputs(g, sum[g], sum_of_squares[g], out_of_range[g]);
                Py_RETURN_NONE;
            }

            const auto row_shares = tamul::bemtor::stored_value_shares(bemtor, indptr.data(), indptr.size());
            return per_block_gene_totals<uint64_t, uint64_t, uint64_t>(
                threads, G,
                [&](uint32_t t, uint64_t* sum, uint64_t* sum_of_squares, uint64_t* out_of_range) {
                    const ClipSums mine{sum, sum_of_squares, out_of_range};
                    if (cells_mode) {
                        const Share share = EqualShares{num_cells}.share(t, threads.blocks);
                        add_clipped_cells(data.data(), indices.data(), indptr.data(), cell_indices.data(),
                                          clip_val.data(), share.begin, share.end, mine);
                    } else {
                        const Share rows = row_shares.share(t, threads.blocks);
                        add_clipped_rows(data.data(), indices.data(), indptr.data(), clip_val.data(), rows.begin,
                                         rows.end, mine);
                    }
                },
                write_outputs);
        });
}

// ---- clipped_sum_csc ----------------------------------------------------------------------------

// The genes are the columns of indptr. Each column's totals are summed in locals; threads take gene
// ranges balanced by stored values (get_thread_offset); the outputs are written on the calling thread.
// O(nnz + G).
constexpr auto clipped_csc_sig = signature("clipped_sum_csc", "data", "indices", "indptr", "cell_mask", "clip_val",
                                           "batch_counts_sum", "squared_batch_counts_sum", "num_threads");
PyObject* clipped_sum_csc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        clipped_csc_sig, args, nargs, kwnames,
        []<class V, class I>(Array<const V> data, Array<const I> indices, Array<const I> indptr, CellMask cell_mask,
                             Array<const float> clip_val, Array<float> batch_counts_sum,
                             Array<float> squared_batch_counts_sum, uint32_t num_threads) -> PyObject* {
            // An empty indptr has no columns at all (not 2^32 - 1 of them).
            if (indptr.empty()) return raise_value_error(empty_indptr_genes);
            const uint32_t G = static_cast<uint32_t>(indptr.size() - 1);
            if (G == 0) return raise_value_error("there are no genes: indptr has a single entry");
            std::vector<uint64_t> sum(G), sum_of_squares(G), out_of_range(G);
            const bool masked = selection_given(cell_mask);
            const ClipSums totals{sum.data(), sum_of_squares.data(), out_of_range.data()};
            auto columns = [&](uint32_t first, uint32_t last) {
                if (masked)
                    column_clipped<true>(data.data(), indices.data(), indptr.data(), cell_mask.data(), clip_val.data(),
                                         first, last, totals);
                else
                    column_clipped<false>(data.data(), indices.data(), indptr.data(), nullptr, clip_val.data(), first,
                                          last, totals);
            };

            FirstFailure failure;  // the column kernels cannot fail
            run_section(Threads::clamped(num_threads, G), Lock::release, failure, gene_shares(indptr, G), columns);
            // Each gene's ceiling is read before its outputs are written, so clip_val may be one of them.
            for (uint32_t g = 0; g < G; ++g) {
                const float ceiling = clip_val[g];
                float clipped_sum, clipped_sum_of_squares;
                clipped_outputs(sum[g], sum_of_squares[g], out_of_range[g], ceiling, clipped_sum,
                                clipped_sum_of_squares);
                batch_counts_sum[g] = clipped_sum;
                squared_batch_counts_sum[g] = clipped_sum_of_squares;
            }
            Py_RETURN_NONE;
        });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(gene_mean_and_variance_csr,
                 "Per-gene mean, sample variance and stored-entry count of CSR counts, over all cells or the rows "
                 "listed in cell_indices."),
    TAMUL_METHOD(gene_mean_and_variance_csc,
                 "Per-gene mean, sample variance and stored-entry count of CSC counts, over all cells or the cells "
                 "selected by cell_mask."),
    TAMUL_METHOD(clipped_sum_csr,
                 "Per-gene sums of min(count, clip_val) and of its square from CSR counts, over all cells or the "
                 "rows listed in cell_indices."),
    TAMUL_METHOD(clipped_sum_csc,
                 "Per-gene sums of min(count, clip_val) and of its square from CSC counts, over all cells or the "
                 "cells selected by cell_mask."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("tarm",
    "Per-gene means, sample variances and clipped sums of raw counts, for highly-variable-gene selection.",
    methods);

}  // namespace
}  // namespace tamul::tarm

PyMODINIT_FUNC PyInit_tarm(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    if (!tamul::bemtor::bind(tamul::tarm::bemtor, {tamul::bemtor::Fn::get_thread_offset})) return nullptr;
    return PyModule_Create(&tamul::tarm::module_def);
}
