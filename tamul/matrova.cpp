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
#include <concepts>
#include <limits>
#include <vector>

#include "bemtor_import.h"
#include "matrova/bounds.h"
#include "matrova/columns.h"
#include "matrova/convert.h"
#include "matrova/order.h"
#include "matrova/rows.h"
#include "matrova/sample.h"
#include "matrova/submatrix.h"
#include "matrova/tocsc.h"
#include "tamul/fork_handler.h"
#include "tamul/py/any_array.h"
#include "tamul/noinit.h"
#include "tamul/py/section.h"
#include "tamul/row_order.h"
#include "tamul/sections.h"

namespace tamul::matrova {
namespace {

using namespace tamul::py;

tamul::bemtor::Table bemtor;  // bound at import

// The rows [0, n_row) that Ap[0 .. n_row] describes, split balanced by stored values. Every section of
// a call passes the same n_row + 1 offsets, so all see the same blocks, and an Ap longer than n_row + 1
// cannot hand a block rows beyond n_row.
template <class I>
auto row_shares(const I* Ap, uint64_t n_row) {
    return tamul::bemtor::stored_value_shares(bemtor, Ap, n_row + 1);
}

// A selection array (any_index) whose entries a kernel uses only as in-range positions: f receives it
// as the unsigned type of its width, so int32 and uint32 selections (and int64 and uint64) share one
// instantiation, and functions with several selection arrays do not multiply their instantiations.
template <class F>
decltype(auto) with_positions(const AnyArray<any_index>& a, F&& f) {
    if (a.type_index() == index_of_v<int32_t, any_index> || a.type_index() == index_of_v<uint32_t, any_index>)
        return f(static_cast<const uint32_t*>(a.data()));
    return f(static_cast<const uint64_t*>(a.data()));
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
    void run(uint64_t n, Threads threads, Kernel&& kernel) {
        FirstFailure failure;  // the scans neither allocate nor throw
        run_section(threads, Lock::release, failure, EqualShares{n}, kernel);
    }
};

constexpr auto check_bounds_only_sig = signature("check_bounds_only", "x", "length", "num_threads");
PyObject* check_bounds_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<type_list<uint32_t, uint64_t>, 0>>(check_bounds_only_sig, args, nargs, kwnames,
        []<class U>(Array<const U> x, uint32_t length, uint32_t num_threads) -> PyObject* {
            const uint64_t n = static_cast<uint32_t>(x.size());
            const Threads threads = Threads::clamped(num_threads, n);
            if (threads.serial) return PyBool_FromLong(any_at_least(x.data(), 0, n, length, never));
            BoundsSection section;
            section.run(n, threads, [&](uint32_t, uint64_t begin, uint64_t end) {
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
    const Threads threads = Threads::clamped(num_threads, n);
    if (threads.serial) return scan_signed<wrap>(x, 0, n, bounds, never, [] {});
    BoundsSection section;
    section.run(n, threads, [&](uint32_t, uint64_t begin, uint64_t end) {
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
            FirstFailure failure;  // cannot fail
            run_section(Threads::clamped(num_threads, n), Lock::release, failure, EqualShares{n},
                        [&](uint64_t begin, uint64_t end) { wrap_negative(x.data(), begin, end, length); });
            Py_RETURN_NONE;
        });
}

// ---- order tests and per-row sort -------------------------------------------------------------------

// True when no row in [0, n_row) fails `row_ok`. Parallel: blocks over equal shares of the rows; the
// first block to find a failing row sets the stop status and every block skips its remaining rows.
template <class I, class RowOk>
bool all_rows_pass(const I* Ap, const I* Aj, uint32_t n_row, uint32_t num_threads, RowOk row_ok) {
    const Threads threads = Threads::clamped(num_threads, n_row);
    if (threads.serial) return first_failing_row(Ap, Aj, 0, n_row, row_ok, never) == n_row;
    StopStatus failed;
    FirstFailure failure;  // cannot fail
    run_section(threads, Lock::release, failure, EqualShares{n_row}, [&](uint64_t begin, uint64_t end) {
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
            if (!refuse_empty_pointers(Ap.size(), "Ap")) return nullptr;
            FirstFailure failure;  // sorts in place, cannot fail
            run_section(Threads::clamped(num_threads, n_row), Lock::release, failure, row_shares(Ap.data(), n_row),
                        [&](uint64_t begin, uint64_t end) { sort_rows(Ap.data(), Aj.data(), Ax.data(), begin, end); });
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
                    Threads threads) {
    using Sum = std::conditional_t<sizeof(I) == 4, uint32_t, uint64_t>;
    const uint32_t t = threads.blocks;
    std::vector<std::vector<uint32_t>> counts(t);
    std::vector<noinit_vector<I>> cursors(t);
    FirstFailure failure;
    {
        Section section(threads, Lock::release, failure);
        const auto rows = row_shares(Ap, n_row);
        section.run(rows, [&](uint32_t b, uint64_t begin, uint64_t end) {
            counts[b].assign(n_col, 0);
            cursors[b].resize(n_col);
            count_block_columns(Ap, Aj, begin, end, counts[b].data());
        });
        if (!failure.failed()) {
            section.run(EqualShares{n_col}, [&](uint64_t begin, uint64_t end) {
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
            section.run(rows, [&](uint32_t b, uint64_t begin, uint64_t end) {
                I* next = cursors[b].data();
                for (uint32_t c = 0; c < n_col; ++c) next[c] = static_cast<I>(next[c] + Bp[c]);
                scatter_rows(Ap, Aj, Ax, begin, end, next, Bi, Bx,
                             [&](uint64_t r) { return !at_check_point(r) || section.signals_ok(); });
            });
        }
    }
    return !raise_failure(failure);
}

constexpr auto csr_tocsc_sig =
    signature("csr_tocsc", "n_row", "n_col", "Ap", "Aj", "Ax", "Bp", "Bi", "Bx", "num_threads");
PyObject* csr_tocsc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 2>, Select<value_bits, 4>>(csr_tocsc_sig, args, nargs, kwnames,
        []<class I, class V>(uint32_t n_row, uint32_t n_col, Array<const I> Ap, Array<const I> Aj, Array<const V> Ax,
                             Array<I> Bp, Array<I> Bi, Array<V> Bx, uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_pointers(Ap.size(), "Ap")) return nullptr;
            const Threads threads = Threads::clamped(num_threads, n_row);
            const bool ok = !threads.serial
                                ? tocsc_parallel(n_row, n_col, Ap.data(), Aj.data(), Ax.data(), Bp.data(), Bi.data(),
                                                 Bx.data(), threads)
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
    const Threads threads = Threads::clamped(num_threads, n);
    if (threads.serial) {
        return copy_rows<with_order>(Ap, Aj, Ax, Bp, Bj, Bx, 0, n, false, row_of, [](uint64_t) { return true; },
            [&](uint64_t i, uint64_t row) {
                return !at_check_point(serial_check_of(i, row)) || PyErr_CheckSignals() == 0;
            },
            order);
    }
    StopStatus stop;
    SharedRowOrderFlags shared;
    FirstFailure failure;
    Section section(threads, Lock::release, failure);
    section.run(EqualShares{n}, [&](uint64_t begin, uint64_t end) {
        RowOrderFlags local;
        copy_rows<with_order>(Ap, Aj, Ax, Bp, Bj, Bx, begin, end, true, row_of,
            [&](uint64_t) { return !stop.is_set(); },
            [&](uint64_t i, uint64_t) {
                if (!at_check_point(i) || section.signals_ok()) return true;
                stop.set();
                return false;
            },
            &local);
        shared.clear_from(local);
    });
    if (section.raise()) return false;
    if constexpr (with_order) *order = shared.get();
    return true;
}

template <bool with_order>
PyObject* row_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature(with_order ? "csr_row_index_check" : "csr_row_index", "n_row_idx", "rows",
                                          "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads");
    return call<Select<signed_index, 2>, Select<value_bits, 4>>(sig, args, nargs, kwnames,
        []<class I, class V>(uint32_t n_row_idx, AnyArray<any_index> rows, Array<const I> Ap, Array<const I> Aj,
                             Array<const V> Ax, Array<I> Bp, Array<I> Bj, Array<V> Bx,
                             uint32_t num_threads) -> PyObject* {
            RowOrderFlags order;
            const bool done = with_positions(rows, [&](const auto* positions) {
                return fill_rows<with_order>(n_row_idx, num_threads, Ap.data(), Aj.data(), Ax.data(), Bp.data(),
                                             Bj.data(), Bx.data(),
                                             [=](uint64_t i) { return static_cast<uint64_t>(positions[i]); },
                                             [](uint64_t i, uint64_t) { return i; }, &order);
            });
            if (!done) return nullptr;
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

// ---- sub-matrix extraction -----------------------------------------------------------------------

// The selected rows [ir0, ir1): an ir1 below ir0 is an empty range (the unsigned difference would
// wrap to about 4 billion rows).
template <class I>
uint32_t selected_rows(I ir0, I ir1) {
    return ir1 > ir0 ? static_cast<uint32_t>(static_cast<uint64_t>(ir1) - static_cast<uint64_t>(ir0)) : 0;
}

// The selected rows [0, n) go by the clamped rule: serially, or as T blocks over get_thread_offset's
// blocks of the sub-array Ap[0 .. n]. A pass that checks for interrupts does so after relative rows
// 8191, 16383, ...: serially raised at once, in a section on the calling thread (an interrupt stops the
// block that meets it).

enum class Pass1 { plain, check, sorted };

template <Pass1 form>
PyObject* submatrix1(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* name = form == Pass1::plain   ? "get_csr_submatrix1"
                                        : form == Pass1::check ? "get_csr_submatrix1_check"
                                                               : "get_csr_submatrix1_sorted";
    static constexpr auto sig =
        signature(name, "n_row", "n_col", "Ap", "Aj", "ir0", "ir1", "ic0", "ic1", "Bp", "num_threads");
    return call<Select<signed_index, 2>>(sig, args, nargs, kwnames,
        []<class I>(uint32_t, uint32_t, Array<const I> Ap_all, Array<const I> Aj_all, I ir0, I ir1, I ic0, I ic1,
                    Array<I> Bp_out, uint32_t num_threads) -> PyObject* {
            const uint32_t n = selected_rows(ir0, ir1);
            const I* Ap = Ap_all.data() + (n != 0 ? ir0 : 0);
            const I* Aj = Aj_all.data();
            I* Bp = Bp_out.data();
            Bp[0] = 0;
            SharedRowOrderFlags shared;
            FirstFailure failure;
            Section section(Threads::clamped(num_threads, n), Lock::release, failure);
            const bool parallel = !section.serial();
            auto after_row = [&](uint64_t i) {
                return form == Pass1::sorted || !at_check_point(i) || section.signals_ok();
            };
            section.run(row_shares(Ap, n), [&](uint64_t begin, uint64_t end) {
                    RowOrderFlags order;
                    for (uint64_t i = begin; i < end; ++i) {
                        I count;
                        if constexpr (form == Pass1::sorted) {
                            const ColumnRun<I> run = sorted_run(Ap, Aj, i, ic0, ic1);
                            count = static_cast<I>(run.end - run.start);
                        } else {
                            count = count_in_range<form == Pass1::check>(Ap, Aj, i, ic0, ic1, &order);
                        }
                        // Serially the running total, in parallel the row's own count (summed after the join).
                        Bp[i + 1] = parallel ? count : static_cast<I>(Bp[i] + count);
                        if (!after_row(i)) break;
                    }
                    shared.clear_from(order);
                });
            if (section.raise()) return nullptr;
            if (parallel) cumulate_counts(Bp, n);
            if constexpr (form == Pass1::check) return order_flags_tuple(shared.get());
            Py_RETURN_NONE;
        });
}
constexpr auto get_csr_submatrix1 = submatrix1<Pass1::plain>;
constexpr auto get_csr_submatrix1_check = submatrix1<Pass1::check>;
constexpr auto get_csr_submatrix1_sorted = submatrix1<Pass1::sorted>;

template <bool sorted>
PyObject* submatrix2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature(sorted ? "get_csr_submatrix2_sorted" : "get_csr_submatrix2", "n_row",
                                          "n_col", "Ap", "Aj", "Ax", "ir0", "ir1", "ic0", "ic1", "Bp", "Bj", "Bx",
                                          "num_threads");
    return call<Select<signed_index, 2>, Select<value_bits, 4>>(sig, args, nargs, kwnames,
        []<class I, class V>(uint32_t, uint32_t, Array<const I> Ap_all, Array<const I> Aj_all, Array<const V> Ax_all,
                             I ir0, I ir1, I ic0, I ic1, Array<I> Bp_in, Array<I> Bj_out, Array<V> Bx_out,
                             uint32_t num_threads) -> PyObject* {
            const uint32_t n = selected_rows(ir0, ir1);
            const I* Ap = Ap_all.data() + (n != 0 ? ir0 : 0);
            const I *Aj = Aj_all.data(), *Bp = Bp_in.data();
            const V* Ax = Ax_all.data();
            I* Bj = Bj_out.data();
            V* Bx = Bx_out.data();
            FirstFailure failure;
            Section section(Threads::clamped(num_threads, n), Lock::release, failure);
            const bool parallel = !section.serial();
            section.run(row_shares(Ap, n), [&](uint64_t begin, uint64_t end) {
                I kk = 0;  // serial: consecutive from 0, where pass 1's offsets put the rows
                for (uint64_t i = begin; i < end; ++i) {
                    if (parallel) kk = Bp[i];
                    if (!parallel || Ap[i] < Ap[i + 1]) {
                        kk = sorted ? copy_sorted_run(Ap, Aj, Ax, i, ic0, ic1, kk, Bj, Bx)
                                    : copy_in_range(Ap, Aj, Ax, i, ic0, ic1, kk, Bj, Bx);
                    }
                    if (!sorted && at_check_point(i) && !section.signals_ok()) return;
                }
            });
            if (section.raise()) return nullptr;
            Py_RETURN_NONE;
        });
}
constexpr auto get_csr_submatrix2 = submatrix2<false>;
constexpr auto get_csr_submatrix2_sorted = submatrix2<true>;

// ---- column selection ----------------------------------------------------------------------------

// Pass 1 of column and outer selection: clears col_offsets (its first `num_columns` entries in a
// parallel section, its whole length on the serial path), counts the choices on the calling thread
// (count()), sets Bp[i + 1] = row_size(i) for the `items` output rows (serially as a running total; in
// parallel per row over the split `rows`, made cumulative after the join), then makes col_offsets
// cumulative. Nothing here can fail or check for interrupts.
template <class I, class Count, class RowSize, class Rows>
void choice_pass(Threads threads, uint64_t num_columns, Array<I>& col_offsets, Count&& count, uint64_t items, I* Bp,
                 RowSize&& row_size, const Rows& rows) {
    FirstFailure failure;  // cannot fail
    if (!threads.serial) {
        run_section(threads, Lock::release, failure, EqualShares{num_columns}, [&](uint64_t begin, uint64_t end) {
            std::fill(col_offsets.data() + begin, col_offsets.data() + end, I(0));
        });
    } else {
        std::fill(col_offsets.begin(), col_offsets.end(), I(0));
    }
    count();
    Bp[0] = 0;
    if (!threads.serial) {
        run_section(threads, Lock::release, failure, rows, [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i) Bp[i + 1] = row_size(i);
        });
        cumulate_counts(Bp, items);
    } else {
        I running = 0;
        for (uint64_t i = 0; i < items; ++i) {
            running = static_cast<I>(running + row_size(i));
            Bp[i + 1] = running;
        }
    }
    cumulate_offsets(col_offsets.data(), num_columns);
}

constexpr auto csr_column_index1_sig = signature("csr_column_index1", "n_idx", "col_idxs", "n_row", "n_col", "Ap",
                                                 "Aj", "col_offsets", "Bp", "num_threads");
PyObject* csr_column_index1(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 4>>(csr_column_index1_sig, args, nargs, kwnames,
        []<class I>(uint32_t n_idx, AnyArray<any_index> col_idxs, uint32_t n_row, uint32_t n_col,
                             Array<const I> Ap, Array<const I> Aj, Array<I> col_offsets, Array<I> Bp,
                             uint32_t num_threads) -> PyObject* {
            const I* choice_counts = col_offsets.data();
            choice_pass(
                Threads::clamped(num_threads, n_row), n_col, col_offsets,
                [&] { with_positions(col_idxs, [&](const auto* cols) { count_choices(cols, n_idx, col_offsets.data()); }); },
                n_row, Bp.data(), [&](uint64_t i) { return chosen_entries(Ap.data(), Aj.data(), i, choice_counts); },
                row_shares(Ap.data(), n_row));
            Py_RETURN_NONE;
        });
}

// Pass 2 of column selection. Serial: one running output position over the stored values 0 .. nnz - 1
// (Ap and Bp unread), interrupt checks every 2^20 stored values. Parallel, t = min(num_threads, rows of
// A from the length of Ap): get_thread_offset's row blocks, each row written from Bp[i]; interrupt
// checks after rows 8191, 16383, ... stop only the block that meets one. An empty Ap has no rows and
// nothing to do.
constexpr auto csr_column_index2_sig = signature("csr_column_index2", "col_order", "col_offsets", "nnz", "Ap", "Aj",
                                                 "Ax", "Bp", "Bj", "Bx", "num_threads");
PyObject* csr_column_index2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 1>, Select<value_bits, 5>>(csr_column_index2_sig, args, nargs, kwnames,
        []<class I, class V>(Array<const int64_t> col_order, Array<const I> col_offsets, I nnz, Array<const I> Ap,
                             Array<const I> Aj, Array<const V> Ax, Array<I> Bp, Array<I> Bj, Array<V> Bx,
                             uint32_t num_threads) -> PyObject* {
            if (Ap.empty()) Py_RETURN_NONE;
            const uint64_t n_row = Ap.size() - 1;
            const Threads threads = Threads::clamped(num_threads, n_row);
            if (threads.serial) {
                I n = 0;
                for (I jj = 0; jj < nnz; ++jj) {
                    n = expand_value(Aj.data(), Ax.data(), jj, col_offsets.data(), col_order.data(), n, Bj.data(),
                                     Bx.data());
                    if (at_check_point(static_cast<uint64_t>(jj), uint64_t{1} << 20) && PyErr_CheckSignals() != 0)
                        return nullptr;
                }
                Py_RETURN_NONE;
            }
            FirstFailure failure;
            Section section(threads, Lock::release, failure);
            section.run(row_shares(Ap.data(), n_row), [&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i) {
                    expand_row(Ap.data(), Aj.data(), Ax.data(), i, col_offsets.data(), col_order.data(), Bp[i],
                               Bj.data(), Bx.data());
                    if (at_check_point(i) && !section.signals_ok()) return;
                }
            });
            if (section.raise()) return nullptr;
            Py_RETURN_NONE;
        });
}

// ---- outer selection -----------------------------------------------------------------------------

constexpr auto csr_outer_index1_sig = signature("csr_outer_index1", "row_indices", "col_indices", "num_columns", "Ap",
                                                "Aj", "col_offsets", "Bp", "num_threads");
PyObject* csr_outer_index1(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 3>>(csr_outer_index1_sig, args, nargs, kwnames,
        []<class I>(AnyArray<any_index> row_indices, AnyArray<any_index> col_indices, uint32_t num_columns,
                    Array<const I> Ap, Array<const I> Aj, Array<I> col_offsets, Array<I> Bp,
                    uint32_t num_threads) -> PyObject* {
            const uint32_t n = static_cast<uint32_t>(row_indices.size());
            const I* choice_counts = col_offsets.data();
            with_positions(row_indices, [&](const auto* rows) {
                choice_pass(
                    Threads::clamped(num_threads, n), num_columns, col_offsets,
                    [&] {
                        with_positions(col_indices, [&](const auto* cols) {
                            count_choices(cols, col_indices.size(), col_offsets.data());
                        });
                    },
                    n, Bp.data(), [&](uint64_t i) { return chosen_entries(Ap.data(), Aj.data(), rows[i], choice_counts); },
                    EqualShares{n});
            });
            Py_RETURN_NONE;
        });
}

// Pass 2 of outer selection: position i expands row row_indices[i] of A from Bp[i]. t = min(num_threads,
// rows of A from the length of Ap); parallel over equal shares of the positions (none without
// positions). Interrupt checks after positions 8191, 16383, ...: serially raised at once, in parallel
// they set the stop status and every block skips its remaining positions.
constexpr auto csr_outer_index2_sig = signature("csr_outer_index2", "row_indices", "col_order", "col_offsets", "nnz",
                                                "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads");
PyObject* csr_outer_index2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 2>, Select<value_bits, 6>>(csr_outer_index2_sig, args, nargs, kwnames,
        []<class I, class V>(AnyArray<any_index> row_indices, Array<const int64_t> col_order,
                             Array<const I> col_offsets, I, Array<const I> Ap, Array<const I> Aj, Array<const V> Ax,
                             Array<I> Bp, Array<I> Bj, Array<V> Bx, uint32_t num_threads) -> PyObject* {
            if (Ap.empty()) Py_RETURN_NONE;
            const uint32_t n = static_cast<uint32_t>(row_indices.size());
            const Threads threads = Threads::clamped(num_threads, Ap.size() - 1);
            const bool done = with_positions(row_indices, [&](const auto* rows) {
                auto position = [&](uint64_t i) {
                    expand_row(Ap.data(), Aj.data(), Ax.data(), rows[i], col_offsets.data(), col_order.data(), Bp[i],
                               Bj.data(), Bx.data());
                };
                if (threads.serial) {
                    for (uint64_t i = 0; i < n; ++i) {
                        position(i);
                        if (at_check_point(i) && PyErr_CheckSignals() != 0) return false;
                    }
                    return true;
                }
                if (n == 0) return true;
                StopStatus stop;
                FirstFailure failure;
                Section section(threads, Lock::release, failure);
                section.run(EqualShares{n}, [&](uint64_t begin, uint64_t end) {
                    for (uint64_t i = begin; i < end && !stop.is_set(); ++i) {
                        position(i);
                        if (at_check_point(i) && !section.signals_ok()) stop.set();
                    }
                });
                return !section.raise();
            });
            if (!done) return nullptr;
            Py_RETURN_NONE;
        });
}

// ---- element sampling ----------------------------------------------------------------------------

// Integer values are summed (or moved) as the unsigned type of their width, so int32 and uint32 data
// share one instantiation (int64 and uint64 another); float sums keep their own type.
template <class T>
struct sample_value {
    using type = T;
};
template <std::integral T>
struct sample_value<T> {
    using type = std::make_unsigned_t<T>;
};
template <class T>
using sample_value_t = typename sample_value<T>::type;

template <SampleForm form>
PyObject* sample_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* name = form == SampleForm::any_order ? "csr_sample_values"
                                        : form == SampleForm::sorted  ? "csr_sample_values_sorted"
                                                                      : "csr_sample_values_canonical";
    static constexpr auto sig =
        signature(name, "n_row", "Ap", "Aj", "Ax", "n_samples", "Bi", "Bj", "Bx", "num_threads");
    using values = std::conditional_t<form == SampleForm::canonical, value_bits, numeric>;
    return call<Select<signed_index, 1>, Select<values, 3>>(sig, args, nargs, kwnames,
        []<class I, class T>(uint32_t, Array<const I> Ap, Array<const I> Aj, Array<const T> Ax, I n_samples,
                             AnyArray<any_index> Bi, AnyArray<any_index> Bj, Array<T> Bx_out,
                             uint32_t num_threads) -> PyObject* {
            if (n_samples <= 0) Py_RETURN_NONE;
            using V = sample_value_t<T>;
            const V* values = reinterpret_cast<const V*>(Ax.data());
            V* Bx = reinterpret_cast<V*>(Bx_out.data());
            const AnyIndexView rows{Bi.data(), Bi.type_index()}, columns{Bj.data(), Bj.type_index()};
            const uint64_t n = static_cast<uint64_t>(n_samples);
            constexpr bool checks = form != SampleForm::canonical;
            const Threads threads = Threads::clamped(num_threads, n);
            if (threads.serial) {
                bool interrupted = false;
                sample_range<form>(Ap.data(), Aj.data(), values, rows, columns, Bx, 0, n, [](uint64_t) { return true; },
                    [&](uint64_t i) {
                        interrupted = checks && at_check_point(i) && PyErr_CheckSignals() != 0;
                        return !interrupted;
                    });
                if (interrupted) return nullptr;
                Py_RETURN_NONE;
            }
            StopStatus stop;
            FirstFailure failure;
            Section section(threads, Lock::release, failure);
            section.run(EqualShares{n}, [&](uint64_t begin, uint64_t end) {
                sample_range<form>(Ap.data(), Aj.data(), values, rows, columns, Bx, begin, end,
                    [&](uint64_t) { return !stop.is_set(); },
                    [&](uint64_t i) {
                        if (!checks || !at_check_point(i) || section.signals_ok()) return true;
                        stop.set();
                        return false;
                    });
            });
            if (section.raise()) return nullptr;
            Py_RETURN_NONE;
        });
}
constexpr auto csr_sample_values = sample_values<SampleForm::any_order>;
constexpr auto csr_sample_values_sorted = sample_values<SampleForm::sorted>;
constexpr auto csr_sample_values_canonical = sample_values<SampleForm::canonical>;

// ---- zero elimination and casts ------------------------------------------------------------------

constexpr auto csr_eliminate_zeros_sig = signature("csr_eliminate_zeros", "n_row", "n_col", "Ap", "Aj", "Ax");
PyObject* csr_eliminate_zeros(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 2>, Select<numeric, 4>>(csr_eliminate_zeros_sig, args, nargs, kwnames,
        []<class I, class T>(uint32_t n_row, uint32_t, Array<I> Ap, Array<I> Aj, Array<T> Ax) -> PyObject* {
            using Z = sample_value_t<T>;  // integers test against 0 by their bits alone
            eliminate_zeros(n_row, Ap.data(), Aj.data(), reinterpret_cast<Z*>(Ax.data()));
            Py_RETURN_NONE;
        });
}

// Serial at 1; any other num_threads (0 = the runtime's default team) converts in a section over
// equal shares of the positions, with no section for an empty input.
constexpr auto cast_sig = signature("cast", "input", "output", "num_threads");
PyObject* cast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<numeric, 1>>(cast_sig, args, nargs, kwnames,
        []<class In, class Out>(Array<const In> input, Array<Out> output, uint32_t num_threads) -> PyObject* {
            const uint64_t n = input.size();
            // Blocks beyond the positions would receive none: the team needs no more than n.
            const Threads threads = Threads::serial_at_one(num_threads).at_most(n);
            if (threads.serial) {
                cast_range(input.data(), output.data(), 0, n);
                Py_RETURN_NONE;
            }
            // No section without elements. Checked before the lock is released: returning None takes a
            // reference, which must not happen while other threads may hold the lock.
            if (n == 0) Py_RETURN_NONE;
            FirstFailure failure;  // cannot fail
            run_section(threads, Lock::release, failure, EqualShares{n},
                        [&](uint64_t begin, uint64_t end) { cast_range(input.data(), output.data(), begin, end); });
            Py_RETURN_NONE;
        });
}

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
    TAMUL_METHOD(get_csr_submatrix1, "Counting pass of sub-matrix extraction: writes Bp."),
    TAMUL_METHOD(get_csr_submatrix1_check,
                 "Counting pass of sub-matrix extraction; returns (has_canonical_format, has_sorted_indices)."),
    TAMUL_METHOD(get_csr_submatrix1_sorted, "Counting pass of sub-matrix extraction, rows with sorted indices."),
    TAMUL_METHOD(get_csr_submatrix2, "Filling pass of sub-matrix extraction."),
    TAMUL_METHOD(get_csr_submatrix2_sorted, "Filling pass of sub-matrix extraction, rows with sorted indices."),
    TAMUL_METHOD(csr_column_index1, "Counting pass of column selection: col_offsets and Bp."),
    TAMUL_METHOD(csr_column_index2, "Filling pass of column selection."),
    TAMUL_METHOD(csr_outer_index1, "Counting pass of row and column selection: col_offsets and Bp."),
    TAMUL_METHOD(csr_outer_index2, "Filling pass of row and column selection."),
    TAMUL_METHOD(csr_sample_values, "Elements at (Bi, Bj) pairs, summing repeated columns (any column order)."),
    TAMUL_METHOD(csr_sample_values_sorted, "Elements at (Bi, Bj) pairs of rows with sorted indices."),
    TAMUL_METHOD(csr_sample_values_canonical, "Elements at (Bi, Bj) pairs of rows in canonical format."),
    TAMUL_METHOD(csr_eliminate_zeros, "Removes stored zeros (and -0.0 and NaN) in place."),
    TAMUL_METHOD(cast, "Element-type conversion of a 1-D array into another."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("matrova",
    "Sparse indexing: row, column, outer and element selection of CSR matrices, sub-matrices, bounds\n"
    "checks and wrap-around, order tests and sorting, CSR to CSC conversion, zero elimination and casts.",
    methods);

}  // namespace
}  // namespace tamul::matrova

PyMODINIT_FUNC PyInit_matrova(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    if (!tamul::bemtor::bind(tamul::matrova::bemtor, {tamul::bemtor::Fn::get_thread_offset})) return nullptr;
    return PyModule_Create(&tamul::matrova::module_def);
}
