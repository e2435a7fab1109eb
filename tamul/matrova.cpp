// matrova: indexing of CSR matrices (rows, columns, slices, sub-matrices, single elements), bounds checks
// and wrap-around of index arrays, order tests and sorting of rows, CSR to CSC conversion, elimination
// of explicit zeros and element-type casts.
//
// Kernels that only move values take them as raw 4- or 8-byte patterns (value_bits): float32 and int32
// data arrive as uint32 views, float64 and int64 as uint64 views, so one instantiation serves every
// type of a width. Where a kernel needs a selection array's entries only as in-range positions (and
// 32-bit selections are read as unsigned), it is instantiated once per width as well.
#include "tamul/py/module.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "bemtor_api.h"
#include "matrova/bounds.h"
#include "matrova/order.h"
#include "matrova/rows.h"
#include "matrova/tocsc.h"
#include "tamul/noinit.h"
#include "tamul/parallel.h"
#include "tamul/row_order.h"
#include "tamul/sections.h"

namespace tamul::matrova {
namespace {

using namespace tamul::py;

tamul::bemtor::Table bemtor;  // bound at import

// Rows [start, end) of block b of `blocks` over the rows that Ap[0 .. n_row] describes, balanced by
// stored values. Every section of a call passes the same n_row + 1 offsets, so all see the same
// blocks, and an Ap longer than n_row + 1 cannot hand a block rows beyond n_row.
template <class I>
capi::thread_range row_block(const I* Ap, uint64_t n_row, uint32_t b, uint32_t blocks) {
    return tamul::bemtor::thread_offset(bemtor, Ap, n_row + 1, b, blocks);
}

// A selection array whose entries a kernel uses only as in-range positions: read as the unsigned type
// of its width, so int32 and uint32 selections (and int64 and uint64) share one instantiation.
template <class R>
const std::make_unsigned_t<R>* as_positions(const Array<const R>& a) {
    return reinterpret_cast<const std::make_unsigned_t<R>*>(a.data());
}

bool refuse_empty_Ap(uint64_t length) {
    if (length != 0) return true;
    PyErr_SetString(PyExc_ValueError, "Ap must have at least one entry");
    return false;
}

PyObject* order_flags_tuple(const RowOrderFlags& flags) {
    return Py_BuildValue("(OO)", flags.canonical ? Py_True : Py_False, flags.sorted ? Py_True : Py_False);
}

constexpr auto never = [] { return false; };

// ---- index validation and wrap-around ----------------------------------------------------------------

// The checks' parallel path: blocks over equal shares of the positions, lock released. A block that
// meets an out-of-bounds entry raises the flag, notes the negative flag as it stands and sets the stop
// status, after which every block skips its remaining chunks. The result is built from the flags after
// the join.
struct BoundsSection {
    std::atomic<int> out_of_bounds{0};
    std::atomic<int> negative_indices{0};
    std::atomic<int> negative_when_stopped{0};
    StopStatus stop;

    void found_negative() { negative_indices.fetch_or(1, std::memory_order_acq_rel); }
    void found_out_of_bounds() {
        out_of_bounds.fetch_or(1, std::memory_order_acq_rel);
        negative_when_stopped.store(negative_indices.load(std::memory_order_acquire), std::memory_order_release);
        stop.set();
    }
    auto stopped() const {
        return [this] { return stop.is_set(); };
    }

    template <class Kernel>
    void run(uint64_t n, uint32_t t, Kernel&& kernel) {
        FirstFailure failure;  // the scans neither allocate nor throw
        ReleaseGil unlocked;
        run_static_blocks(n, t, failure, kernel);
    }
};

constexpr auto check_bounds_only_sig = signature("check_bounds_only", "x", "length", "num_threads");
PyObject* check_bounds_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<type_list<uint32_t, uint64_t>, 0>>(check_bounds_only_sig, args, nargs, kwnames,
        []<class U>(Array<const U> x, uint32_t length, uint32_t num_threads) -> PyObject* {
            const uint64_t n = static_cast<uint32_t>(x.size());
            const uint32_t t = clamped_threads(num_threads, n);
            if (!runs_parallel(t)) return PyBool_FromLong(any_at_least(x.data(), 0, n, length, never));
            BoundsSection section;
            section.run(n, t, [&](uint32_t, uint64_t begin, uint64_t end) {
                if (any_at_least(x.data(), begin, end, length, section.stopped())) section.found_out_of_bounds();
            });
            return PyBool_FromLong(section.out_of_bounds.load());
        });
}

// The scan shared by check_bounds_and_negative_indices (wrap = false) and check_bounds_and_wrap_around
// (wrap = true): the serial result, or the parallel one from the section's flags.
template <bool wrap, class P, class I>
SignedScan scan_signed_indices(P* x, uint64_t n, I length, uint32_t num_threads) {
    const SignedBounds<I> bounds{length};
    const uint32_t t = clamped_threads(num_threads, n);
    if (!runs_parallel(t)) return scan_signed<wrap>(x, 0, n, bounds, never, [] {});
    BoundsSection section;
    section.run(n, t, [&](uint32_t, uint64_t begin, uint64_t end) {
        const SignedScan found =
            scan_signed<wrap>(x, begin, end, bounds, section.stopped(), [&] { section.found_negative(); });
        if (found.out_of_bounds) section.found_out_of_bounds();
    });
    if (section.stop.is_set()) return {true, section.negative_when_stopped.load() != 0};
    return {false, section.negative_indices.load() != 0};
}

constexpr auto check_bounds_and_negative_indices_sig =
    signature("check_bounds_and_negative_indices", "x", "length", "num_threads");
PyObject* check_bounds_and_negative_indices(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>>(check_bounds_and_negative_indices_sig, args, nargs, kwnames,
        []<class I>(Array<const I> x, I length, uint32_t num_threads) -> PyObject* {
            const SignedScan found =
                scan_signed_indices<false>(x.data(), static_cast<uint32_t>(x.size()), length, num_threads);
            return Py_BuildValue("(OO)", found.out_of_bounds ? Py_True : Py_False,
                                 found.negative ? Py_True : Py_False);
        });
}

constexpr auto check_bounds_and_wrap_around_sig =
    signature("check_bounds_and_wrap_around", "x", "length", "num_threads");
PyObject* check_bounds_and_wrap_around(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>>(check_bounds_and_wrap_around_sig, args, nargs, kwnames,
        []<class I>(Array<I> x, I length, uint32_t num_threads) -> PyObject* {
            const SignedScan found =
                scan_signed_indices<true>(x.data(), static_cast<uint32_t>(x.size()), length, num_threads);
            return PyBool_FromLong(found.out_of_bounds);
        });
}

constexpr auto wrap_around_sig = signature("wrap_around", "x", "length", "num_threads");
PyObject* wrap_around(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 0>>(wrap_around_sig, args, nargs, kwnames,
        []<class I>(Array<I> x, I length, uint32_t num_threads) -> PyObject* {
            const uint64_t n = static_cast<uint32_t>(x.size());
            const uint32_t t = clamped_threads(num_threads, n);
            if (!runs_parallel(t)) {
                wrap_negative(x.data(), 0, n, length);
                Py_RETURN_NONE;
            }
            FirstFailure failure;  // cannot fail
            ReleaseGil unlocked;
            run_static_blocks(n, t, failure,
                              [&](uint32_t, uint64_t begin, uint64_t end) { wrap_negative(x.data(), begin, end, length); });
            unlocked.reacquire();
            Py_RETURN_NONE;
        });
}

// ---- order tests and per-row sort -------------------------------------------------------------------

// True when no row in [0, n_row) fails `row_ok`. Parallel: blocks over equal shares of the rows; the
// first block to find a failing row sets the stop status and every block skips its remaining rows.
template <class I, class RowOk>
bool all_rows_pass(const I* Ap, const I* Aj, uint32_t n_row, uint32_t num_threads, RowOk row_ok) {
    const uint32_t t = clamped_threads(num_threads, n_row);
    if (!runs_parallel(t)) return first_failing_row(Ap, Aj, 0, n_row, row_ok, never) == n_row;
    StopStatus failed;
    FirstFailure failure;  // cannot fail
    ReleaseGil unlocked;
    run_static_blocks(n_row, t, failure, [&](uint32_t, uint64_t begin, uint64_t end) {
        if (first_failing_row(Ap, Aj, begin, end, row_ok, [&] { return failed.is_set(); }) != end) failed.set();
    });
    return !failed.is_set();
}

template <bool canonical>
PyObject* order_test(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig =
        signature(canonical ? "csr_has_canonical_format" : "csr_has_sorted_indices", "n_row", "Ap", "Aj", "num_threads");
    return call<Select<signed_index, 1>>(sig, args, nargs, kwnames,
        []<class I>(uint32_t n_row, Array<const I> Ap, Array<const I> Aj, uint32_t num_threads) -> PyObject* {
            bool ok;
            if constexpr (canonical)
                ok = all_rows_pass(Ap.data(), Aj.data(), n_row, num_threads, row_is_canonical<I>);
            else
                ok = all_rows_pass(Ap.data(), Aj.data(), n_row, num_threads, row_is_sorted<I>);
            return PyBool_FromLong(ok);
        });
}
constexpr auto csr_has_canonical_format = order_test<true>;
constexpr auto csr_has_sorted_indices = order_test<false>;

constexpr auto csr_sort_indices_sig = signature("csr_sort_indices", "n_row", "Ap", "Aj", "Ax", "num_threads");
PyObject* csr_sort_indices(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 1>, Select<value_bits, 3>>(csr_sort_indices_sig, args, nargs, kwnames,
        []<class I, class V>(uint32_t n_row, Array<const I> Ap, Array<I> Aj, Array<V> Ax,
                             uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_Ap(Ap.size())) return nullptr;
            const uint32_t t = clamped_threads(num_threads, n_row);
            if (!runs_parallel(t)) {
                sort_rows(Ap.data(), Aj.data(), Ax.data(), 0, n_row);
                Py_RETURN_NONE;
            }
            FirstFailure failure;  // sorts in place, cannot fail
            ReleaseGil unlocked;
            run_blocks(t, failure, [&](uint32_t b) {
                const auto rows = row_block(Ap.data(), n_row, b, t);
                sort_rows(Ap.data(), Aj.data(), Ax.data(), rows.start, rows.end);
            });
            unlocked.reacquire();
            Py_RETURN_NONE;
        });
}

// ---- CSR to CSC -----------------------------------------------------------------------------------

// Serial: count the columns into Bp, turn the counts into start offsets, scatter the rows in order with
// Bp as the column cursors, then shift the cursors (each now a column's end) into offsets. Interrupt
// checks after rows 8191, 16383, ..., raised at once (Bi, Bx partly written, Bp holding cursors).
template <class I, class V>
bool tocsc_serial(uint32_t n_row, uint32_t n_col, const I* Ap, const I* Aj, const V* Ax, I* Bp, I* Bi, V* Bx) {
    const I nnz = Ap[n_row];
    count_columns(Aj, static_cast<uint64_t>(std::max<I>(nnz, 0)), n_col, Bp);
    exclusive_prefix_sum(Bp, n_col, nnz);
    const bool done = scatter_rows(Ap, Aj, Ax, 0, n_row, Bp, Bi, Bx,
                                   [](uint64_t r) { return !at_check_point(r) || PyErr_CheckSignals() == 0; });
    if (!done) return false;
    for (uint32_t c = n_col; c >= 1; --c) Bp[c] = Bp[c - 1];
    Bp[0] = 0;
    return true;
}

// Parallel, T blocks over get_thread_offset's row blocks, lock released throughout:
//   1. block k counts the columns of its rows into its own counts[k] (n_col uint32, zero-filled);
//   2. the columns, split by the static schedule, get their totals in Bp and, in cursors[k], each
//      block's start relative to the column's start (the counts of the blocks before it);
//   3. the calling thread makes Bp the columns' offsets (exclusive prefix sum, Bp[n_col] = nnz);
//   4. block k adds Bp to its cursors and scatters its rows, which lands every entry where the serial
//      path puts it. Interrupt checks after rows 8191, 16383, ... stop only the block that meets one.
// A block whose scratch cannot be allocated records MemoryError; nothing is then written.
// Scratch: T x n_col x (4 + sizeof(I)) bytes.
template <class I, class V>
bool tocsc_parallel(uint32_t n_row, uint32_t n_col, const I* Ap, const I* Aj, const V* Ax, I* Bp, I* Bi, V* Bx,
                    uint32_t t) {
    using Sum = std::conditional_t<sizeof(I) == 4, uint32_t, uint64_t>;
    std::vector<std::vector<uint32_t>> counts(t);
    std::vector<noinit_vector<I>> cursors(t);
    FirstFailure failure;
    {
        ReleaseGil unlocked;
        run_blocks(t, failure, [&](uint32_t b) {
            counts[b].assign(n_col, 0);
            cursors[b].resize(n_col);
            const auto rows = row_block(Ap, n_row, b, t);
            count_block_columns(Ap, Aj, rows.start, rows.end, counts[b].data());
        });
        if (!failure.failed()) {
            run_static_blocks(n_col, t, failure, [&](uint32_t, uint64_t begin, uint64_t end) {
                for (uint64_t c = begin; c < end; ++c) {
                    Sum total = 0;
                    for (uint32_t k = 0; k < t; ++k) {
                        cursors[k][c] = static_cast<I>(total);
                        total += counts[k][c];
                    }
                    Bp[c] = static_cast<I>(total);
                }
            });
            exclusive_prefix_sum(Bp, n_col, Ap[n_row]);
            run_blocks(t, failure, [&](uint32_t b) {
                I* next = cursors[b].data();
                for (uint32_t c = 0; c < n_col; ++c) next[c] = static_cast<I>(next[c] + Bp[c]);
                const auto rows = row_block(Ap, n_row, b, t);
                scatter_rows(Ap, Aj, Ax, rows.start, rows.end, next, Bi, Bx, [&](uint64_t r) {
                    return !at_check_point(r) || section_signals_ok(unlocked, failure);
                });
            });
        }
    }
    return !failure.raise();
}

constexpr auto csr_tocsc_sig =
    signature("csr_tocsc", "n_row", "n_col", "Ap", "Aj", "Ax", "Bp", "Bi", "Bx", "num_threads");
PyObject* csr_tocsc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 2>, Select<value_bits, 4>>(csr_tocsc_sig, args, nargs, kwnames,
        []<class I, class V>(uint32_t n_row, uint32_t n_col, Array<const I> Ap, Array<const I> Aj, Array<const V> Ax,
                             Array<I> Bp, Array<I> Bi, Array<V> Bx, uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_Ap(Ap.size())) return nullptr;
            const uint32_t t = clamped_threads(num_threads, n_row);
            const bool ok = runs_parallel(t)
                                ? tocsc_parallel(n_row, n_col, Ap.data(), Aj.data(), Ax.data(), Bp.data(), Bi.data(),
                                                 Bx.data(), t)
                                : tocsc_serial(n_row, n_col, Ap.data(), Aj.data(), Ax.data(), Bp.data(), Bi.data(),
                                               Bx.data());
            if (!ok) return nullptr;
            Py_RETURN_NONE;
        });
}

// ---- row selection by index and by slice -------------------------------------------------------------

// The filling pass over `n` positions, position i copying input row row_of(i) to [Bp[i], Bp[i + 1]).
// Serial (t <= 1): a running destination, Bp unread, interrupt checks after the positions (or rows, by
// `serial_check_of`) with k mod 8192 = 8191, raised at once. Parallel: T blocks over equal shares of the
// positions, destinations from Bp; an interrupt met at a check point sets the stop status and every
// block skips its remaining positions. With `with_order`, *order receives the flags of the copied rows.
template <bool with_order, class I, class V, class RowOf, class SerialCheckOf>
bool fill_rows(uint64_t n, uint32_t num_threads, const I* Ap, const I* Aj, const V* Ax, const I* Bp, I* Bj, V* Bx,
               RowOf row_of, SerialCheckOf serial_check_of, RowOrderFlags* order) {
    const uint32_t t = clamped_threads(num_threads, n);
    if (!runs_parallel(t)) {
        return copy_rows<with_order>(Ap, Aj, Ax, Bp, Bj, Bx, 0, n, false, row_of, [](uint64_t) { return true; },
            [&](uint64_t i, uint64_t row) {
                return !at_check_point(serial_check_of(i, row)) || PyErr_CheckSignals() == 0;
            },
            order);
    }
    StopStatus stop;
    SharedRowOrderFlags shared;
    FirstFailure failure;
    {
        ReleaseGil unlocked;
        run_static_blocks(n, t, failure, [&](uint32_t, uint64_t begin, uint64_t end) {
            RowOrderFlags local;
            copy_rows<with_order>(Ap, Aj, Ax, Bp, Bj, Bx, begin, end, true, row_of,
                [&](uint64_t) { return !stop.is_set(); },
                [&](uint64_t i, uint64_t) {
                    if (!at_check_point(i) || section_signals_ok(unlocked, failure)) return true;
                    stop.set();
                    return false;
                },
                &local);
            shared.clear_from(local);
        });
    }
    if (failure.raise()) return false;
    if constexpr (with_order) *order = shared.get();
    return true;
}

template <bool with_order>
PyObject* row_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature(with_order ? "csr_row_index_check" : "csr_row_index", "n_row_idx", "rows",
                                          "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads");
    return call<Select<any_index, 1>, Select<signed_index, 2>, Select<value_bits, 4>>(sig, args, nargs, kwnames,
        []<class R, class I, class V>(uint32_t n_row_idx, Array<const R> rows, Array<const I> Ap, Array<const I> Aj,
                                      Array<const V> Ax, Array<I> Bp, Array<I> Bj, Array<V> Bx,
                                      uint32_t num_threads) -> PyObject* {
            RowOrderFlags order;
            const auto* positions = as_positions(rows);
            if (!fill_rows<with_order>(n_row_idx, num_threads, Ap.data(), Aj.data(), Ax.data(), Bp.data(), Bj.data(),
                                       Bx.data(), [=](uint64_t i) { return static_cast<uint64_t>(positions[i]); },
                                       [](uint64_t i, uint64_t) { return i; }, &order))
                return nullptr;
            if constexpr (with_order) return order_flags_tuple(order);
            Py_RETURN_NONE;
        });
}
constexpr auto csr_row_index = row_index<false>;
constexpr auto csr_row_index_check = row_index<true>;

// Row slicing: the range is counted and its rows formed in 64-bit arithmetic. A range that reaches a
// negative row is refused before anything is copied; csr_row_slice also refuses a zero step, as the
// interpreter's range does (csr_row_slice_check takes it as an empty range).
template <bool with_order>
PyObject* row_slice(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature(with_order ? "csr_row_slice_check" : "csr_row_slice", "start", "stop", "step",
                                          "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads");
    return call<Select<signed_index, 3>, Select<value_bits, 5>>(sig, args, nargs, kwnames,
        []<class I, class V>(int32_t start, int32_t stop, int32_t step, Array<const I> Ap, Array<const I> Aj,
                             Array<const V> Ax, Array<I> Bp, Array<I> Bj, Array<V> Bx,
                             uint32_t num_threads) -> PyObject* {
            if (!with_order && step == 0) {
                PyErr_SetString(PyExc_ValueError, "range() arg 3 must not be zero");
                return nullptr;
            }
            const uint64_t n = slice_length(start, stop, step);
            if (n == 0) {
                if constexpr (with_order) return order_flags_tuple({});
                Py_RETURN_NONE;
            }
            if (std::min<int64_t>(start, slice_row(start, step, n - 1)) < 0) {
                fail_negative("unsigned int");
                return nullptr;
            }
            RowOrderFlags order;
            // The serial csr_row_slice checks for interrupts by row number, every other path by position.
            auto serial_check_of = [](uint64_t i, uint64_t row) { return with_order ? i : row; };
            if (!fill_rows<with_order>(n, num_threads, Ap.data(), Aj.data(), Ax.data(), Bp.data(), Bj.data(),
                                       Bx.data(),
                                       [=](uint64_t i) { return static_cast<uint64_t>(slice_row(start, step, i)); },
                                       serial_check_of, &order))
                return nullptr;
            if constexpr (with_order) return order_flags_tuple(order);
            Py_RETURN_NONE;
        });
}
constexpr auto csr_row_slice = row_slice<false>;
constexpr auto csr_row_slice_check = row_slice<true>;

// ---- the module ------------------------------------------------------------------------------------

PyMethodDef methods[] = {
    TAMUL_METHOD(check_bounds_only, "True if some unsigned index is at least length."),
    TAMUL_METHOD(check_bounds_and_negative_indices,
                 "(out_of_bounds, negative_indices) of signed indices for an axis of length items."),
    TAMUL_METHOD(check_bounds_and_wrap_around,
                 "Wraps in-bounds negative indices in place; True if some index is out of bounds."),
    TAMUL_METHOD(wrap_around, "Adds length to every negative index, in place, without bounds tests."),
    TAMUL_METHOD(csr_has_canonical_format, "True if every row has strictly increasing column indices."),
    TAMUL_METHOD(csr_has_sorted_indices, "True if every row has non-decreasing column indices."),
    TAMUL_METHOD(csr_sort_indices, "Sorts the entries of every row by column index, in place."),
    TAMUL_METHOD(csr_tocsc, "CSC arrays of a CSR matrix (stable: row order within each column)."),
    TAMUL_METHOD(csr_row_index, "Filling pass of row selection by an index array."),
    TAMUL_METHOD(csr_row_index_check,
                 "Filling pass of row selection; returns (has_canonical_format, has_sorted_indices)."),
    TAMUL_METHOD(csr_row_slice, "Filling pass of row selection by a slice."),
    TAMUL_METHOD(csr_row_slice_check,
                 "Filling pass of row slicing; returns (has_canonical_format, has_sorted_indices)."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("matrova",
    "Sparse indexing: row, column, outer and element selection of CSR matrices, sub-matrices, bounds\n"
    "checks and wrap-around, order tests and sorting, CSR to CSC conversion, zero elimination and casts.",
    methods);

}  // namespace
}  // namespace tamul::matrova

PyMODINIT_FUNC PyInit_matrova(void) {
    if (!tamul::bemtor::bind(tamul::matrova::bemtor, {tamul::bemtor::Fn::get_thread_offset})) return nullptr;
    return PyModule_Create(&tamul::matrova::module_def);
}
