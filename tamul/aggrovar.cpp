// aggrovar: pseudobulk aggregation of cells x genes count matrices (group-wise sums and stored-entry
// counts, from CSR or CSC storage, over all genes or a subset) and marker-gene statistics of cell types
// (detection rates, fold changes, candidate marks and their Pareto fronts).
//
// Counts and sums are exact integers modulo 2^32, the same for every thread count. Float64 totals are
// added in a fixed order: the same for every thread count, except on the cell-split CSR path, which adds
// each block's share of a group's cells first and the shares in block order.
#include "tamul/py/module.h"

#include <algorithm>
#include <vector>

#include "aggrovar/group_counts.h"
#include "aggrovar/markers.h"
#include "bemtor_import.h"
#include "tamul/fork_handler.h"
#include "tamul/noinit.h"
#include "tamul/py/section.h"

namespace tamul::aggrovar {
namespace {

using namespace tamul::py;

tamul::bemtor::Table bemtor;  // bound at import

// The CSC functions that split columns by get_thread_offset take the column count from indptr.
constexpr const char* empty_indptr = "indptr must have at least one entry (one more than the number of columns)";
constexpr const char* no_columns_to_split = "nnz has no columns: there is nothing to split among threads";

// The recording kernels neither allocate nor throw: the sections below record no failure.

// Groups as `blocks` contiguous blocks of about equal numbers of listed cells (group sizes are often
// skewed): block b starts at the first group whose cells before it reach b / blocks of all listed
// cells. Any contiguous division gives the same results. The serial path takes every group.
class GroupShares {
public:
    GroupShares(const CellGroups& groups, Threads threads) : num_groups_(groups.num_groups) {
        if (threads.serial) return;
        using wide = unsigned __int128;  // listed cells x blocks may pass 2^64 when groups overlap
        const uint32_t blocks = threads.blocks, n = groups.num_groups;
        wide listed = 0;
        for (uint32_t g = 0; g < n; ++g) listed += groups.end(g) - groups.start(g);
        bounds_.assign(static_cast<uint64_t>(blocks) + 1, n);
        wide before = 0;  // listed cells of the groups before g
        uint32_t b = 0;
        for (uint32_t g = 0; g < n && b < blocks; ++g) {
            while (b < blocks && before * blocks >= wide{b} * listed) bounds_[b++] = g;
            before += groups.end(g) - groups.start(g);
        }
        bounds_[blocks] = n;  // trailing empty groups belong to the last block
    }
    Share whole() const { return {0, num_groups_}; }
    Share share(uint32_t b, uint32_t) const { return {bounds_[b], bounds_[b + 1]}; }

private:
    uint32_t num_groups_;
    std::vector<uint32_t> bounds_;
};

CellGroups cell_groups(const Array<const uint32_t>& group_indices, const Array<const uint32_t>& group_ends) {
    return {group_indices.data(), group_ends.data(), static_cast<uint32_t>(group_ends.size())};
}

// ---- groupby_sum_csr / groupby_sum_csc ------------------------------------------------------------

// Clamped over groups: T = min(num_threads, groups) >= 2 gives each of T blocks a contiguous block of
// groups; each group's row is cleared and filled by the block that owns it. O(stored entries of the
// listed cells + groups x genes).
constexpr auto sum_csr_sig = signature("groupby_sum_csr", "data", "indices", "indptr", "group_indices", "group_ends",
                                       "result", "num_threads");
PyObject* groupby_sum_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        sum_csr_sig, args, nargs, kwnames,
        []<class T, class I>(Array<const T> data, Array<const I> indices, Array<const I> indptr,
                             Array<const uint32_t> group_indices, Array<const uint32_t> group_ends,
                             Matrix<uint32_t> result, uint32_t num_threads) -> PyObject* {
            const CellGroups groups = cell_groups(group_indices, group_ends);
            const uint64_t num_genes = result.shape(1);
            const SumSink<T> sink{data.data(), result.data()};
            auto sum_groups = [&](uint64_t begin, uint64_t end) {
                record_groups(indices.data(), indptr.data(), groups, begin, end, num_genes, EveryGene{}, sink);
            };
            const Threads threads = Threads::clamped(num_threads, groups.num_groups);
            FirstFailure failure;
            run_section(threads, Lock::release, failure, GroupShares(groups, threads), sum_groups);
            Py_RETURN_NONE;
        });
}

// Output columns [0, num_columns) by get_thread_offset's ranges, balanced by stored entries.
template <class I>
auto column_shares(const Array<const I>& indptr, uint64_t num_columns) {
    auto shares = tamul::bemtor::stored_value_shares(bemtor, indptr.data(), indptr.size());
    shares.rows = num_columns;  // the serial path runs every output column
    return shares;
}

// Zeroes all of result on the calling thread, then adds every gene column into the rows of its cells'
// groups; each block owns a range of genes. O(stored entries + groups x genes).
constexpr auto sum_csc_sig = signature("groupby_sum_csc", "data", "indices", "indptr", "group_map", "has_missing",
                                       "result", "num_threads");
PyObject* groupby_sum_csc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        sum_csc_sig, args, nargs, kwnames,
        []<class T, class I>(Array<const T> data, Array<const I> indices, Array<const I> indptr,
                             Array<const int32_t> group_map, bool has_missing, Matrix<uint32_t> result,
                             uint32_t num_threads) -> PyObject* {
            if (indptr.empty()) return raise_value_error(empty_indptr);
            std::fill_n(result.data(), result.size(), 0u);
            const uint64_t num_genes = result.shape(1);
            const SumSink<T> sink{data.data(), result.data()};
            FirstFailure failure;
            run_section(Threads::clamped(num_threads, num_genes), Lock::release, failure,
                        column_shares(indptr, num_genes), [&](uint64_t begin, uint64_t end) {
                            record_columns(has_missing, indices.data(), indptr.data(), group_map.data(), SameColumn{},
                                           result.shape(0), num_genes, begin, end, sink);
                        });
            Py_RETURN_NONE;
        });
}

// ---- group-wise counts over CSR -----------------------------------------------------------------

// The recording sink of the counts (T = void) or of the counts and totals, over the arrays given.
template <class T>
auto count_sink(const T* data, uint32_t* nnz, double* total) {
    if constexpr (std::is_void_v<T>)
        return CountSink{nnz};
    else
        return CountTotalSink<T>{data, nnz, total};
}

// The three paths of the CSR counts. num_threads = 1: serial. num_threads <= groups (0 = the default
// team): blocks of groups, as the serial path per group. Otherwise the cell-split path: for each group,
// section 1 has every one of the num_threads blocks clear its own scratch row and record its share of
// the group's cells into it; section 2 sums the rows in block order into the group's output row, over
// equal blocks of columns. Scratch: num_threads x columns x (4 or 12) bytes, allocated once per call.
template <class T, class I, class Columns>
PyObject* count_groups_csr(const T* data, const I* indices, const I* indptr, const CellGroups& groups,
                           Columns columns, Matrix<uint32_t>& nnz, double* total, uint32_t num_threads) {
    constexpr bool with_total = !std::is_void_v<T>;
    const uint64_t G = nnz.shape(1);
    const uint32_t num_groups = groups.num_groups;
    auto record = [&](uint64_t begin, uint64_t end) {
        record_groups(indices, indptr, groups, begin, end, G, columns, count_sink(data, nnz.data(), total));
    };
    if (serial_at_one(num_threads)) {
        record(0, num_groups);
        Py_RETURN_NONE;
    }
    FirstFailure failure;
    if (num_threads <= num_groups) {
        const Threads threads = Threads::serial_at_one(num_threads).at_most(num_groups);
        if (num_groups > 0) run_section(threads, Lock::release, failure, GroupShares(groups, threads), record);
        Py_RETURN_NONE;
    }

    if (G == 0) return raise_value_error(no_columns_to_split);
    const Threads threads = Threads::always_parallel(num_threads);
    const uint32_t blocks = threads.blocks;
    const uint64_t scratch_size = static_cast<uint64_t>(blocks) * G;
    if (scratch_size > noinit_vector<double>().max_size()) return PyErr_NoMemory();  // not even addressable
    noinit_vector<uint32_t> thread_nnz(scratch_size);
    noinit_vector<double> thread_total(with_total ? scratch_size : 0);
    const auto scratch = count_sink(data, thread_nnz.data(), thread_total.data());
    for (uint32_t g = 0; g < num_groups; ++g) {
        const uint64_t group_start = groups.start(g), group_end = groups.end(g);
        Section(threads, Lock::release, failure).run_blocks([&](uint32_t r) {
            const uint64_t row = static_cast<uint64_t>(r) * G;
            scratch.clear(row, G);
            const CellShare cells = cell_share(group_start, group_end, blocks, r);
            record_cells(indices, indptr, groups.group_indices, cells.begin, cells.end, columns, scratch, row);
        });
        uint32_t* nnz_row = nnz.data() + g * G;
        double* total_row = with_total ? total + g * G : nullptr;
        run_section(threads, Lock::release, failure, EqualShares{G}, [&](uint64_t first, uint64_t end) {
            const uint64_t width = end - first;
            if (width == 0) return;
            // Block order, row by row: the same additions as a per-column sum over r = 0, 1, ...
            std::copy_n(thread_nnz.data() + first, width, nnz_row + first);
            for (uint32_t r = 1; r < blocks; ++r) {
                const uint32_t* from = thread_nnz.data() + static_cast<uint64_t>(r) * G + first;
                for (uint64_t j = 0; j < width; ++j) nnz_row[first + j] += from[j];
            }
            if constexpr (with_total) {
                for (uint64_t j = 0; j < width; ++j) total_row[first + j] = 0.0 + thread_total[first + j];
                for (uint32_t r = 1; r < blocks; ++r) {
                    const double* from = thread_total.data() + static_cast<uint64_t>(r) * G + first;
                    for (uint64_t j = 0; j < width; ++j) total_row[first + j] += from[j];
                }
            }
        });
    }
    Py_RETURN_NONE;
}

constexpr auto getnnz_csr_sig =
    signature("groupby_getnnz_csr", "indices", "indptr", "group_indices", "group_ends", "nnz", "num_threads");
PyObject* groupby_getnnz_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>>(
        getnnz_csr_sig, args, nargs, kwnames,
        []<class I>(Array<const I> indices, Array<const I> indptr, Array<const uint32_t> group_indices,
                    Array<const uint32_t> group_ends, Matrix<uint32_t> nnz, uint32_t num_threads) -> PyObject* {
            return count_groups_csr<void>(nullptr, indices.data(), indptr.data(),
                                          cell_groups(group_indices, group_ends), EveryGene{}, nnz, nullptr,
                                          num_threads);
        });
}

constexpr auto getnnz_csr_subset_sig = signature("groupby_getnnz_csr_for_gene_subset", "indices", "indptr",
                                                 "group_indices", "group_ends", "gene_map", "nnz", "num_threads");
PyObject* groupby_getnnz_csr_for_gene_subset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>>(
        getnnz_csr_subset_sig, args, nargs, kwnames,
        []<class I>(Array<const I> indices, Array<const I> indptr, Array<const uint32_t> group_indices,
                    Array<const uint32_t> group_ends, Array<const int32_t> gene_map, Matrix<uint32_t> nnz,
                    uint32_t num_threads) -> PyObject* {
            return count_groups_csr<void>(nullptr, indices.data(), indptr.data(),
                                          cell_groups(group_indices, group_ends), GeneSubset{gene_map.data()}, nnz,
                                          nullptr, num_threads);
        });
}

constexpr auto getnnz_total_csr_sig =
    signature("groupby_getnnz_and_total_csr_for_gene_subset", "data", "indices", "indptr", "group_indices",
              "group_ends", "gene_map", "nnz", "total", "num_threads");
PyObject* groupby_getnnz_and_total_csr_for_gene_subset(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                       PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        getnnz_total_csr_sig, args, nargs, kwnames,
        []<class T, class I>(Array<const T> data, Array<const I> indices, Array<const I> indptr,
                             Array<const uint32_t> group_indices, Array<const uint32_t> group_ends,
                             Array<const int32_t> gene_map, Matrix<uint32_t> nnz, Matrix<double> total,
                             uint32_t num_threads) -> PyObject* {
            return count_groups_csr<T>(data.data(), indices.data(), indptr.data(),
                                       cell_groups(group_indices, group_ends), GeneSubset{gene_map.data()}, nnz,
                                       total.data(), num_threads);
        });
}

// ---- group-wise counts over CSC -----------------------------------------------------------------

// Zeroes the outputs, then records every output column's matrix column into the rows of its cells'
// groups; clamped over output columns. All genes: blocks balanced by stored entries (get_thread_offset);
// a subset: equal blocks of output columns. O(stored entries of the columns + groups x columns).
template <class I, class MatrixColumn, class Sink>
PyObject* count_groups_csc(const Array<const I>& indices, const Array<const I>& indptr,
                           const Array<const int32_t>& group_map, bool has_missing, MatrixColumn matrix_column,
                           uint64_t num_rows, uint64_t num_columns, const Sink& sink, uint32_t num_threads) {
    auto columns = [&](uint64_t begin, uint64_t end) {
        record_columns(has_missing, indices.data(), indptr.data(), group_map.data(), matrix_column, num_rows,
                       num_columns, begin, end, sink);
    };
    const Threads threads = Threads::clamped(num_threads, num_columns);
    FirstFailure failure;
    if constexpr (std::is_same_v<MatrixColumn, SameColumn>)
        run_section(threads, Lock::release, failure, column_shares(indptr, num_columns), columns);
    else  // listed genes: equal blocks of output columns
        run_section(threads, Lock::release, failure, EqualShares{num_columns}, columns);
    Py_RETURN_NONE;
}

constexpr auto getnnz_csc_sig =
    signature("groupby_getnnz_csc", "indices", "indptr", "group_map", "has_missing", "nnz", "num_threads");
PyObject* groupby_getnnz_csc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>>(
        getnnz_csc_sig, args, nargs, kwnames,
        []<class I>(Array<const I> indices, Array<const I> indptr, Array<const int32_t> group_map, bool has_missing,
                    Matrix<uint32_t> nnz, uint32_t num_threads) -> PyObject* {
            if (indptr.empty()) return raise_value_error(empty_indptr);
            std::fill_n(nnz.data(), nnz.size(), 0u);
            return count_groups_csc(indices, indptr, group_map, has_missing, SameColumn{}, nnz.shape(0),
                                    nnz.shape(1), CountSink{nnz.data()}, num_threads);
        });
}

constexpr auto getnnz_csc_subset_sig = signature("groupby_getnnz_csc_for_gene_subset", "indices", "indptr",
                                                 "group_map", "gene_map", "has_missing", "nnz", "num_threads");
PyObject* groupby_getnnz_csc_for_gene_subset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>>(
        getnnz_csc_subset_sig, args, nargs, kwnames,
        []<class I>(Array<const I> indices, Array<const I> indptr, Array<const int32_t> group_map,
                    Array<const uint32_t> gene_map, bool has_missing, Matrix<uint32_t> nnz,
                    uint32_t num_threads) -> PyObject* {
            std::fill_n(nnz.data(), nnz.size(), 0u);
            return count_groups_csc(indices, indptr, group_map, has_missing, ListedColumn{gene_map.data()},
                                    nnz.shape(0), nnz.shape(1), CountSink{nnz.data()}, num_threads);
        });
}

constexpr auto getnnz_total_csc_sig =
    signature("groupby_getnnz_and_total_csc_for_gene_subset", "data", "indices", "indptr", "group_map", "gene_map",
              "has_missing", "nnz", "total", "num_threads");
PyObject* groupby_getnnz_and_total_csc_for_gene_subset(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                       PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<signed_index, 1>>(
        getnnz_total_csc_sig, args, nargs, kwnames,
        []<class T, class I>(Array<const T> data, Array<const I> indices, Array<const I> indptr,
                             Array<const int32_t> group_map, Array<const uint32_t> gene_map, bool has_missing,
                             Matrix<uint32_t> nnz, Matrix<double> total, uint32_t num_threads) -> PyObject* {
            std::fill_n(nnz.data(), nnz.size(), 0u);
            std::fill_n(total.data(), total.size(), 0.0);
            return count_groups_csc(indices, indptr, group_map, has_missing, ListedColumn{gene_map.data()},
                                    nnz.shape(0), nnz.shape(1),
                                    CountTotalSink<T>{data.data(), nnz.data(), total.data()}, num_threads);
        });
}

// ---- detection rates, fold changes and Pareto fronts --------------------------------------------

// The arrays every rate function reads, with the dimensions taken from detection_count.
struct DetectionCounts {
    const uint32_t* count;
    const uint32_t* total_count;
    const uint32_t* num_cells;
    uint32_t total_num_cells;
    uint32_t num_cell_types;
    uint64_t G;

    CellTypeRow row(uint64_t c) const { return {count + c * G, total_count, num_cells[c], total_num_cells}; }
};

DetectionCounts detection_counts(const Matrix<const uint32_t>& detection_count,
                                 const Array<const uint32_t>& total_detection_count,
                                 const Array<const uint32_t>& num_cells_per_cell_type, uint32_t total_num_cells) {
    return {detection_count.data(),
            total_detection_count.data(),
            num_cells_per_cell_type.data(),
            total_num_cells,
            static_cast<uint32_t>(detection_count.shape(0)),
            detection_count.shape(1)};
}

// Row c of an output or of pareto_front's inputs. These may be larger than the block of cell types x
// genes that a call reads or writes, so each is indexed by its own row length.
template <class M>
auto* row_of(const M& matrix, uint64_t c) {
    return matrix.data() + c * matrix.shape(1);
}

constexpr auto rate_sig = signature("get_detection_rate", "detection_count", "total_detection_count",
                                    "num_cells_per_cell_type", "total_num_cells", "detection_rate", "num_threads");
PyObject* get_detection_rate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(rate_sig, args, nargs, kwnames,
                [](Matrix<const uint32_t> detection_count, Array<const uint32_t> total_detection_count,
                   Array<const uint32_t> num_cells_per_cell_type, uint32_t total_num_cells,
                   Matrix<float> detection_rate, uint32_t num_threads) -> PyObject* {
                    const DetectionCounts d =
                        detection_counts(detection_count, total_detection_count, num_cells_per_cell_type,
                                         total_num_cells);
                    auto rows = [&](uint64_t begin, uint64_t end) {
                        for (uint64_t c = begin; c < end; ++c)
                            detection_rates(d.count + c * d.G, d.num_cells[c], row_of(detection_rate, c), d.G);
                    };
                    FirstFailure failure;
                    run_section(Threads::clamped(num_threads, d.num_cell_types), Lock::release, failure,
                                EqualShares{d.num_cell_types}, rows);
                    Py_RETURN_NONE;
                });
}

constexpr auto rate_fc_sig =
    signature("get_detection_rate_and_fold_change", "detection_count", "total_detection_count",
              "num_cells_per_cell_type", "total_num_cells", "detection_rate", "fold_change", "num_threads");
PyObject* get_detection_rate_and_fold_change(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(rate_fc_sig, args, nargs, kwnames,
                [](Matrix<const uint32_t> detection_count, Array<const uint32_t> total_detection_count,
                   Array<const uint32_t> num_cells_per_cell_type, uint32_t total_num_cells,
                   Matrix<float> detection_rate, Matrix<float> fold_change, uint32_t num_threads) -> PyObject* {
                    const DetectionCounts d =
                        detection_counts(detection_count, total_detection_count, num_cells_per_cell_type,
                                         total_num_cells);
                    // Always-parallel over cell types, no more blocks than rows (each row is independent).
                    FirstFailure failure;
                    run_section(Threads::always_parallel(num_threads).at_most(d.num_cell_types), Lock::release,
                                failure, EqualShares{d.num_cell_types}, [&](uint64_t begin, uint64_t end) {
                        for (uint64_t c = begin; c < end; ++c)
                            rates_and_fold_changes(d.row(c), row_of(detection_rate, c), row_of(fold_change, c), d.G);
                    });
                    Py_RETURN_NONE;
                });
}

using ByteMatrix = Array<uint8_t, 2, any_byte>;

constexpr auto candidates_sig =
    signature("get_detection_rate_and_fold_change_and_pareto_candidates", "detection_count", "total_detection_count",
              "num_cells_per_cell_type", "total_num_cells", "min_detection_rate", "min_fold_change",
              "detection_rate", "fold_change", "is_pareto", "num_threads");
PyObject* get_detection_rate_and_fold_change_and_pareto_candidates(PyObject*, PyObject* const* args,
                                                                   Py_ssize_t nargs, PyObject* kwnames) {
    return call(candidates_sig, args, nargs, kwnames,
                [](Matrix<const uint32_t> detection_count, Array<const uint32_t> total_detection_count,
                   Array<const uint32_t> num_cells_per_cell_type, uint32_t total_num_cells, float min_detection_rate,
                   float min_fold_change, Matrix<float> detection_rate, Matrix<float> fold_change,
                   ByteMatrix is_pareto, uint32_t num_threads) -> PyObject* {
                    const DetectionCounts d =
                        detection_counts(detection_count, total_detection_count, num_cells_per_cell_type,
                                         total_num_cells);
                    // Always-parallel over cell types, no more blocks than rows (each row is independent).
                    FirstFailure failure;
                    run_section(Threads::always_parallel(num_threads).at_most(d.num_cell_types), Lock::release,
                                failure, EqualShares{d.num_cell_types}, [&](uint64_t begin, uint64_t end) {
                        for (uint64_t c = begin; c < end; ++c) {
                            float* rate = row_of(detection_rate, c);
                            float* fc = row_of(fold_change, c);
                            rates_and_fold_changes(d.row(c), rate, fc, d.G);
                            candidate_marks(rate, fc, min_detection_rate, min_fold_change, row_of(is_pareto, c), d.G);
                        }
                    });
                    Py_RETURN_NONE;
                });
}

// num_threads 1: the serial form, holding the interpreter lock. Any other value: the parallel form over
// blocks of cell types (0 = the default team size); the two forms agree for masks of candidates.
constexpr auto pareto_sig = signature("pareto_front", "detection_rate", "fold_change", "is_pareto", "num_threads");
PyObject* pareto_front(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(pareto_sig, args, nargs, kwnames,
                [](Matrix<float> detection_rate, Matrix<float> fold_change, ByteMatrix is_pareto,
                   uint32_t num_threads) -> PyObject* {
                    const auto num_cell_types = static_cast<uint32_t>(detection_rate.shape(0));
                    const uint64_t G = detection_rate.shape(1);
                    auto rows = [&](auto form, uint64_t begin, uint64_t end) {
                        for (uint64_t c = begin; c < end; ++c)
                            form(row_of(detection_rate, c), row_of(fold_change, c), row_of(is_pareto, c), G);
                    };
                    const Threads threads = Threads::serial_at_one(num_threads).at_most(num_cell_types);
                    if (threads.serial) {
                        rows(pareto_front_serial, 0, num_cell_types);
                        Py_RETURN_NONE;
                    }
                    FirstFailure failure;
                    run_section(threads, Lock::release, failure, EqualShares{num_cell_types},
                                [&](uint64_t begin, uint64_t end) { rows(pareto_front_any, begin, end); });
                    Py_RETURN_NONE;
                });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(groupby_sum_csr, "Sums of counts per group of listed cells and gene, from CSR counts."),
    TAMUL_METHOD(groupby_sum_csc, "Sums of counts per cell group and gene, from CSC counts."),
    TAMUL_METHOD(groupby_getnnz_csr, "Stored entries per group of listed cells and gene, from a CSR matrix."),
    TAMUL_METHOD(groupby_getnnz_csr_for_gene_subset,
                 "Stored entries per group of listed cells and mapped gene, from a CSR matrix."),
    TAMUL_METHOD(groupby_getnnz_and_total_csr_for_gene_subset,
                 "Stored entries and float64 sums per group of listed cells and mapped gene, from CSR counts."),
    TAMUL_METHOD(groupby_getnnz_csc, "Stored entries per cell group and gene, from a CSC matrix."),
    TAMUL_METHOD(groupby_getnnz_csc_for_gene_subset,
                 "Stored entries per cell group and listed gene, from a CSC matrix."),
    TAMUL_METHOD(groupby_getnnz_and_total_csc_for_gene_subset,
                 "Stored entries and float64 sums per cell group and listed gene, from CSC counts."),
    TAMUL_METHOD(get_detection_rate, "Detection rate of every gene in every cell type."),
    TAMUL_METHOD(get_detection_rate_and_fold_change,
                 "Detection rates and their fold changes against all other cells."),
    TAMUL_METHOD(get_detection_rate_and_fold_change_and_pareto_candidates,
                 "Detection rates, fold changes and marks of the genes that pass both thresholds."),
    TAMUL_METHOD(pareto_front, "Clears the marks of genes off their cell type's Pareto front, in place."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("aggrovar",
    "Pseudobulk aggregation: group-wise sums and stored-entry counts of CSR and CSC count matrices,\n"
    "detection rates, fold changes and Pareto fronts of marker-gene candidates.",
    methods);

}  // namespace
}  // namespace tamul::aggrovar

PyMODINIT_FUNC PyInit_aggrovar(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    if (!tamul::bemtor::bind(tamul::aggrovar::bemtor, {tamul::bemtor::Fn::get_thread_offset})) return nullptr;
    return PyModule_Create(&tamul::aggrovar::module_def);
}
