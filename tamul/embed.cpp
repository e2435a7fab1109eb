// embed: two-dimensional layouts of cells. PaCMAP and LocalMAP (pair selection from the neighbour
// table and the principal components, symmetric pair lists, Adam on the three-term pair loss) and
// UMAP (fuzzy edge weights from neighbour distances, stochastic layout optimisation).
//
// PaCMAP and LocalMAP have three optimiser paths: the pair-matrix path (one thread, each pair applied
// to both cells), and the serial and parallel pair-list paths, which gather every cell's gradient over
// its segments of the pair lists and give the same bits for every thread count. `match_parallel` makes
// a one-thread run take the serial pair-list path.
#include "tamul/py/module.h"

#include <algorithm>
#include <string>
#include <vector>

#include "bemtor_import.h"
#include "embed/pacmap.h"
#include "embed/pairs.h"
#include "embed/umap.h"
#include "tamul/fork_handler.h"
#include "tamul/noinit.h"
#include "tamul/py/section.h"
#include "tamul/thousands.h"

namespace tamul::embed {

// The printable name of the neighbour table: exactly a str, or None.
struct TableKey {
    // Borrowed: the converter takes no reference, so the key is valid only while the caller's
    // argument is.
    PyObject* object = nullptr;
};

}  // namespace tamul::embed

template <>
struct tamul::py::Converter<tamul::embed::TableKey> {
    // None is kept as Py_None and not turned into null, so a converted key can be printed as it
    // is. CheckExact refuses subclasses of str as well as other types.
    static bool convert(PyObject* obj, const char* name, tamul::embed::TableKey& out) {
        if (obj == nullptr) return fail_none(name);
        if (obj != Py_None && !PyUnicode_CheckExact(obj)) return fail_type(name, "str", obj);
        out.object = obj;
        return true;
    }
};

namespace tamul::embed {
namespace {

using namespace tamul::py;

// PyInit_embed fills this before the module object exists, so the functions below call through it
// without testing for null.
tamul::bemtor::Table bemtor;  // bound at import

// What the kernels and the loops on the calling thread ask of the caller: bemtor's functions, and the
// interpreter's signal check (with the lock held).
struct Policy {
    // The qualified name is needed: inside Policy a plain `bemtor` finds this method, not the
    // table.
    const tamul::bemtor::Table& bemtor() const { return embed::bemtor; }
    // PyErr_CheckSignals returns non-zero when a signal handler raised. False therefore means that
    // a Python exception is already set, and callers only have to return.
    bool check_signals() const { return PyErr_CheckSignals() == 0; }
};
constexpr Policy policy;

// ---- pair selection ---------------------------------------------------------------------------------

// Mid-near pairs draw six distinct cells other than i and i's earlier pairs; further pairs need cells
// outside i and its neighbour pairs. With fewer cells the draws could never end.
bool enough_cells_for_mid_near(uint64_t N, uint32_t M) {
    // The tightest draw is that of the last pair: i and its M - 1 earlier pairs are excluded,
    // which leaves N - M cells, and six are needed. For M = 8 the least N is 14, where exactly six
    // candidates remain. With no cells or no pairs nothing is drawn, so any size passes.
    if (N == 0 || M == 0 || N >= static_cast<uint64_t>(M) + 6) return true;
    return fail_value(with_thousands(N) + " cells are too few to sample " + with_thousands(M) +
                       " mid-near pairs per cell: at least " + with_thousands(static_cast<uint64_t>(M) + 6) +
                       " are needed");
}

bool enough_cells_for_further(uint64_t N, uint32_t n_nb, uint32_t n_fp) {
    // One cell for i itself, n_nb for its neighbour pairs and n_fp for the further pairs: 10 and
    // 20 need 31 cells. The first cast makes the whole sum 64-bit, so large counts can't wrap
    // round to a small requirement.
    const uint64_t needed = static_cast<uint64_t>(n_nb) + n_fp + 1;
    if (N == 0 || n_fp == 0 || N >= needed) return true;
    return fail_value(with_thousands(N) + " cells are too few to sample " + with_thousands(n_fp) +
                       " further pairs per cell beside " + with_thousands(n_nb) +
                       " neighbor pairs: at least " + with_thousands(needed) + " are needed");
}

// Mid-near pairs of every cell: serial-at-one (0 meaning the default team size) over equal shares of
// the cells, the lock released where held. False with the error set when a block failed.
bool mid_near_pairs_of(const float* X, uint32_t N, uint64_t D, uint32_t* pairs, uint32_t M, uint64_t seed,
                       uint32_t num_threads) {
    // A failure inside a block is kept here and raised as a Python exception by raise_failure once
    // the section is over. Every block gets the same seed and differs only in its row range.
    FirstFailure failure;
    run_section(Threads::serial_at_one(num_threads), Lock::release_if_held, failure, EqualShares{N},
                [&](uint64_t begin, uint64_t end) {
                    sample_mid_near_rows(policy, X, N, D, pairs, M, seed, begin, end);
                });
    return !raise_failure(failure);
}

// Python entry that fills mid_near_pairs in place and returns None. The number of pairs per cell
// is the width of that matrix. embed_pairs also reaches this function, through the module's
// namespace and not by a direct call.
PyObject* sample_mid_near_pairs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("sample_mid_near_pairs", "X", "mid_near_pairs", "seed", "num_threads");
    return call(sig, args, nargs, kwnames,
                [](Matrix<const float> X, Matrix<uint32_t> mid_near_pairs, uint64_t seed,
                   uint32_t num_threads) -> PyObject* {
                    const uint32_t N = static_cast<uint32_t>(X.shape(0));
                    const uint32_t M = static_cast<uint32_t>(mid_near_pairs.shape(1));
                    if (!enough_cells_for_mid_near(N, M)) return nullptr;
                    // With no cells or no columns there is nothing to fill, so the call succeeds
                    // without opening a section.
                    if (N != 0 && M != 0 &&
                        !mid_near_pairs_of(X.data(), N, X.shape(1), mid_near_pairs.data(), M, seed, num_threads))
                        return nullptr;
                    Py_RETURN_NONE;
                });
}

// Distance scales of every cell, then the neighbour pairs of every row, both by the clamped rule over
// the cells. Once a bad entry was met the whole table is scanned for too-large indices, so the flags
// do not depend on the thread count or on which entry a thread met first.
bool neighbor_pairs_of(uint64_t N, const uint32_t* neighbors, const float* distances, uint64_t K,
                       uint32_t* neighbor_pairs, uint32_t n_nb, float* average_distances, uint32_t num_threads,
                       TableFlags& flags) {
    const Threads threads = Threads::clamped(num_threads, N);
    // One set of flags per block, so no two threads write to the same one. They are merged after
    // the second section.
    std::vector<TableFlags> found(threads.blocks);
    FirstFailure failure;
    // The scales of all cells must be complete before any row is selected: the selection is handed
    // the whole average_distances array, not just its own block's part. That is why there are two
    // sections and not one.
    run_section(threads, Lock::release_if_held, failure, EqualShares{N},
                [&](uint64_t begin, uint64_t end) { distance_scales(distances, K, average_distances, begin, end); });
    if (raise_failure(failure)) return false;
    run_section(threads, Lock::release_if_held, failure, EqualShares{N},
                [&](uint32_t b, uint64_t begin, uint64_t end) {
                    // Scratch of one key per neighbour pair, allocated once per block and reused
                    // for its rows. The allocation can throw, which is one reason why `failure` is
                    // tested again after this section.
                    noinit_vector<float> keys(n_nb);
                    select_neighbor_pairs(policy, N, neighbors, distances, K, average_distances, neighbor_pairs,
                                          n_nb, keys.data(), begin, end, found[b]);
                });
    if (raise_failure(failure)) return false;
    // OR and minimum give the same result in any order, so the merged flags don't depend on how
    // the rows were split; first_short ends as the lowest short row of all blocks.
    for (const TableFlags& f : found) {
        flags.too_large |= f.too_large;
        flags.self_neighbor |= f.self_neighbor;
        flags.first_short = std::min(flags.first_short, f.first_short);
    }
    // The rescan matters because raise_table_error reports too-large indices ahead of
    // self-neighbours. Without it, a table with both faults could give one message or the other,
    // depending on the split. It is skipped when a too-large index is already known.
    if (flags.self_neighbor && !flags.too_large) flags.too_large = any_too_large(neighbors, N, K, 0, N);
    return true;
}

// Further pairs of every cell: serial-at-one (0 meaning the default team size) over equal shares of
// the cells, the lock released where held. False with the error set when a block failed.
bool further_pairs_of(uint32_t N, const uint32_t* neighbor_pairs, uint32_t n_nb, uint32_t* further_pairs,
                      uint32_t n_fp, uint64_t seed, uint32_t num_threads) {
    // neighbor_pairs must already be filled, since the sampler reads each cell's neighbour pairs
    // to keep them out of its draws.
    FirstFailure failure;
    run_section(Threads::serial_at_one(num_threads), Lock::release_if_held, failure, EqualShares{N},
                [&](uint64_t begin, uint64_t end) {
                    sample_further_rows(policy, N, neighbor_pairs, n_nb, further_pairs, n_fp, seed, begin, end);
                });
    return !raise_failure(failure);
}

// ---- PaCMAP and LocalMAP ------------------------------------------------------------------------------

using ListArray = Array<uint32_t, 1, optional>;

// The arguments of pacmap and localmap, as bound.
struct PairEmbedding {
    const char* step;  // "pacmap()" or "localmap()", for the neighbour-index message
    PyObject* module;
    // The arrays are references to the caller's converted arguments, so this struct may not
    // outlive the call that built it.
    const Matrix<const float>& PCs;
    const Matrix<float>& embedding;
    const Matrix<float>& momentum;
    const Matrix<float>& velocity;
    const Matrix<float>& gradients;
    const Array<float>& average_distances;
    const Matrix<uint32_t>& neighbor_pairs;
    const Matrix<uint32_t>& mid_near_pairs;
    const Matrix<uint32_t>& further_pairs;
    // List k (0 neighbour, 1 mid-near, 2 further) has its indices at 2k and its indptr at 2k + 1.
    // list_names, check_shapes and embed_pairs all rely on this order. An entry may stand for None
    // when the pair-matrix path is taken.
    const ListArray* lists[6];  // indices and indptr of the neighbour, mid-near and further lists
    const Matrix<const uint32_t>& neighbors;
    const Matrix<const float>& distances;
    // Enters only the seed of the further pairs. The number of pairs sampled comes from the width
    // of mid_near_pairs.
    uint32_t num_mid_near_pairs;
    // Iterations per phase. p1 and p2 go on to phase_weights; p3 only lengthens the run.
    uint32_t p1, p2, p3;
    float learning_rate;
    bool local;  // LocalMAP's phase 3
    // Given as 0 by pacmap, where `local` is false and the values derived from it go unused.
    float max_distance;
    uint64_t seed;
    bool match_parallel;
    // Borrowed str or None, used only in error messages.
    PyObject* neighbors_key;
    uint32_t num_threads;
};

// In the order of PairEmbedding::lists, so that one index serves for both the array and its name.
constexpr const char* list_names[6] = {"neighbor_pair_indices",  "neighbor_pair_indptr",
                                       "mid_near_pair_indices",  "mid_near_pair_indptr",
                                       "further_pair_indices",   "further_pair_indptr"};

bool wrong_shape(const char* name, const std::string& expected) {
    return fail_value(std::string(name) + " must have " + expected);
}

// The sizes every array must have: the kernels index them by the number of cells and pair counts.
bool check_shapes(const PairEmbedding& a, bool list_paths) {
    const uint64_t N = a.PCs.shape(0);
    const std::string rows = with_thousands(N) + " rows";
    // The column minimum applies only when there are cells, so an empty matrix passes whatever its
    // width.
    if (N != 0 && a.PCs.shape(1) < 2) return wrong_shape("PCs", "at least 2 columns");
    const std::pair<const char*, const Matrix<float>*> layouts[] = {
        {"embedding", &a.embedding}, {"momentum", &a.momentum}, {"velocity", &a.velocity}, {"gradients", &a.gradients}};
    for (const auto& [name, m] : layouts)
        if (m->shape(0) != N || m->shape(1) != 2) return wrong_shape(name, rows + " and 2 columns");
    if (a.average_distances.size() != N) return wrong_shape("average_distances", with_thousands(N) + " elements");
    const std::pair<const char*, const Matrix<uint32_t>*> pairs[] = {
        {"neighbor_pairs", &a.neighbor_pairs}, {"mid_near_pairs", &a.mid_near_pairs}, {"further_pairs", &a.further_pairs}};
    for (const auto& [name, m] : pairs)
        if (m->shape(0) != N) return wrong_shape(name, rows);
    if (a.neighbors.shape(0) != N) return wrong_shape("neighbors", rows);
    if (a.distances.shape(0) != N || a.distances.shape(1) != a.neighbors.shape(1))
        return wrong_shape("distances", "the shape of neighbors");
    if (N != 0 && a.neighbors.shape(1) < 6) return wrong_shape("neighbors", "at least 6 columns");
    // Unlike the other two pair matrices, this one may not have zero columns, even when there are
    // no cells. Mid-near or further pairs can be left out by passing a matrix of width 0.
    if (a.neighbor_pairs.shape(1) == 0) return wrong_shape("neighbor_pairs", "at least 1 column");
    if (!list_paths) return true;
    // Every pair is listed under both of its cells, hence the factor 2. With 1,000 cells and 10
    // neighbour pairs each, the indices need 20,000 elements and the indptr 1,001. The lists are
    // dereferenced only here, after embed_pairs has found all six given.
    for (int k = 0; k < 3; ++k) {
        const uint64_t entries = 2 * N * pairs[k].second->shape(1);
        // The offsets are 32-bit and the last one equals the number of entries. At 30 pairs per
        // cell the limit is 71,582,788 cells, which make 4,294,967,280 entries; one more cell
        // exceeds UINT32_MAX.
        if (entries > UINT32_MAX)
            return fail_value(std::string(pairs[k].first) + " has too many pairs for 32-bit pair lists");
        if (a.lists[2 * k]->size() != entries)
            return wrong_shape(list_names[2 * k], with_thousands(entries) + " elements");
        if (a.lists[2 * k + 1]->size() != N + 1)
            return wrong_shape(list_names[2 * k + 1], with_thousands(N + 1) + " elements");
    }
    return true;
}

bool raise_table_error(const PairEmbedding& a, const TableFlags& flags) {
    // Printed with %R, so a string appears in quotes and None as None.
    PyObject* r = a.neighbors_key;
    // Reports one problem per call, in a fixed order: too-large indices, then self-neighbours,
    // then short rows. The last branch needs no test of its own, because the caller comes here
    // only when one of the three holds.
    if (flags.too_large) {
        PyErr_Format(PyExc_ValueError,
                     "some nearest-neighbor indices in obsm[%R] are >= the total number of cells, %s. This may happen "
                     "if you subset this DuzazeVozu dataset between neighbors() and %s; if so, make sure to run "
                     "neighbors() after, not before, subsetting.",
                     r, with_thousands(a.neighbors.shape(0)).c_str(), a.step);
    } else if (flags.self_neighbor) {
        PyErr_Format(PyExc_ValueError,
                     "some nearest-neighbor indices in obsm[%R] indicate that a cell is its own neighbor, i.e. "
                     "obsm[%R][i, j] == i for some i and j. This may happen if you created obsm[%R] manually rather "
                     "than following the recommended approach of running neighbors().",
                     r, r, r);
    } else {
        PyErr_Format(PyExc_ValueError,
                     "cell %llu has fewer than %s nearest neighbors with a finite distance in obsm[%R]; every cell "
                     "needs one for each column of neighbor_pairs",
                     static_cast<unsigned long long>(flags.first_short),
                     with_thousands(a.neighbor_pairs.shape(1)).c_str(), r);
    }
    return false;
}

// Calls the module's Python-level sample_mid_near_pairs (looked up now, in the module's namespace and
// then among the built-ins) with memoryviews over PCs (read-only) and mid_near_pairs.
bool call_sample_mid_near_pairs(const PairEmbedding& a) {
    // Gives a borrowed reference, and null without an exception when the name is absent. The
    // NameError below therefore has to be set by hand.
    PyObject* found = PyDict_GetItemString(PyModule_GetDict(a.module), "sample_mid_near_pairs");
    Ref builtins;
    if (found == nullptr) {
        // Held to the end of the function, so the module can't go away while `found` is still a
        // borrowed entry of its dictionary.
        builtins = Ref(PyImport_ImportModule("builtins"));
        if (!builtins) return false;
        found = PyDict_GetItemString(PyModule_GetDict(builtins.get()), "sample_mid_near_pairs");
    }
    if (found == nullptr) {
        PyErr_SetString(PyExc_NameError, "name 'sample_mid_near_pairs' is not defined");
        return false;
    }
    // Takes a reference of its own: the calls below can run Python code that rebinds the module's
    // name, which could otherwise free the function before it is called.
    Ref function = Ref::borrow(found);
    Ref pcs(PyMemoryView_FromObject(a.PCs.object()));
    if (!pcs) return false;
    // Checked `pcs` first because this is a method call on it. The four objects made from here on
    // don't depend on one another and are tested together.
    Ref pcs_read_only(PyObject_CallMethod(pcs.get(), "toreadonly", nullptr));
    Ref pairs(PyMemoryView_FromObject(a.mid_near_pairs.object()));
    Ref seed(PyLong_FromUnsignedLongLong(a.seed));
    // The count is passed on as the user gave it, including 0, so the sampler applies its own rule
    // for the team size.
    Ref threads(PyLong_FromUnsignedLong(a.num_threads));
    if (!pcs_read_only || !pairs || !seed || !threads) return false;
    Ref result(PyObject_CallFunctionObjArgs(function.get(), pcs_read_only.get(), pairs.get(), seed.get(),
                                            threads.get(), nullptr));
    // The returned object is dropped. What counts is whether the call raised, in which case the
    // result is null and the exception is already set. The pairs themselves arrive through the
    // memoryview.
    return static_cast<bool>(result);
}

// The optimiser's view of the arrays.
struct Layout {
    // Plain pointers into the caller's arrays, so the kernels need no Python object and can run
    // with the lock released. `y` is the embedding, updated in place.
    const float* PCs;
    uint64_t D;
    float* y;
    float* momentum;
    float* velocity;
    float* gradients;
    uint64_t N;
};

// The three pair lists with their cursor scratch, built from the pair matrices.
struct ListSet {
    // Points at the same further-pair matrix that Local re-samples, so a later build(2) picks up
    // the new pairs without being told of them.
    PairMatrices matrices;
    uint32_t* indices[3];
    uint32_t* indptr[3];
    // Scratch of N entries for each list. Each list has its own, because the three may be built at
    // the same time.
    noinit_vector<uint32_t> cursors[3];

    // The view only holds pointers. A rebuild writes into the same arrays, so a view taken earlier
    // stays valid and shows the new contents.
    PairLists view() const {
        return {indices[0], indptr[0], indices[1], indptr[1], indices[2], indptr[2]};
    }
    // Builds list k from pair matrix k: 0 neighbour, 1 mid-near, 2 further. It must run again
    // whenever that matrix changes, or the gradients go on using the old pairs.
    void build(int k, uint32_t N) {
        const uint32_t* pairs[3] = {matrices.neighbor, matrices.mid_near, matrices.further};
        const uint32_t widths[3] = {matrices.n_nb, matrices.n_mn, matrices.n_fp};
        build_pair_list(pairs[k], N, widths[k], indices[k], indptr[k], cursors[k].data());
    }
};

// The per-call constants of LocalMAP's phase 3.
struct Local {
    bool enabled;
    float h;  // neighbour scale, max_distance / 2
    float R;  // squared radius of the re-sampling
    uint64_t seed;
    uint32_t* further_pairs;
    const uint32_t* neighbor_pairs;
    uint32_t n_nb, n_fp;

    // The iteration is counted from the start of the run, not of phase 3: if phase 3 began at
    // iteration 205, the first re-sampling would come after iteration 210.
    bool resamples(uint32_t itr, const PhaseWeights& w) const { return enabled && w.phase_3 && itr % 10 == 0; }
    void resample(const float* y, uint32_t N, uint32_t itr, uint64_t begin, uint64_t end) const {
        // Adding the iteration gives each re-sampling a seed of its own: with seed 0, iterations
        // 210 and 220 use 210 and 220. Without it, every round would start from the same seed.
        // Only rows [begin, end) are asked for, so blocks can share the work.
        resample_further_rows_nearby(policy, y, N, neighbor_pairs, n_nb, further_pairs, n_fp, seed + itr, R, begin,
                                     end);
    }
};

// True at iterations 7, 15, 23 and so on, which keeps the cost of polling low and never polls at
// iteration 0.
bool poll_due(uint32_t itr) { return itr % 8 == 7; }

// The pair-matrix path (or, with `lists`, the serial pair-list path): the calling thread, lock held.
bool optimise_serial(const Layout& L, const PairMatrices& m, ListSet* lists, const Local& local, uint32_t p1,
                     uint32_t p2, uint32_t T, float learning_rate) {
    // Sets the starting positions and the optimiser's moments. With T = 0 this starting layout is
    // the result.
    initial_layout(L.PCs, L.D, L.y, L.momentum, L.velocity, 0, L.N);
    const uint32_t N = static_cast<uint32_t>(L.N);
    for (uint32_t itr = 0; itr < T; ++itr) {
        const PhaseWeights w = phase_weights(itr, p1, p2);
        const bool scaled = local.enabled && w.phase_3;
        // `m` is read only when there are no lists. The caller passes both from the same matrices,
        // so the two forms describe the same pairs.
        if (lists != nullptr) {
            const PairLists view = lists->view();
            if (scaled)
                list_gradients<true>(L.y, view, w, local.h, L.gradients, 0, L.N);
            else
                list_gradients<false>(L.y, view, w, local.h, L.gradients, 0, L.N);
        } else if (scaled) {
            matrix_gradients<true>(L.y, m, w, local.h, L.gradients, L.N);
        } else {
            matrix_gradients<false>(L.y, m, w, local.h, L.gradients, L.N);
        }
        // Runs after the gradients of all cells are complete, because it moves the positions they
        // are computed from.
        adam_update(L.y, L.gradients, L.momentum, L.velocity, adam_step_size(itr, learning_rate), 0, L.N);
        // The new pairs are chosen from the positions just updated. On the pair-list path the
        // further list must then be rebuilt, while the matrix path reads the changed matrix
        // directly.
        if (local.resamples(itr, w)) {
            local.resample(L.y, N, itr, 0, L.N);
            if (lists != nullptr) lists->build(2, N);
        } else if (poll_due(itr) && !policy.check_signals()) {
            return false;
        }
    }
    return true;
}

// The parallel pair-list path: sections of equal shares of the cells, the lock released for the whole
// run and taken back only for the interrupt polls.
bool optimise_parallel(const Layout& L, ListSet& lists, const Local& local, uint32_t p1, uint32_t p2, uint32_t T,
                       float learning_rate, Threads threads) {
    FirstFailure failure;  // the sections neither allocate nor throw
    // One section object serves the whole run, so the lock is not released and taken again for
    // every step.
    Section section(threads, Lock::release, failure);
    auto run = [&](auto&& cells) { section.run(EqualShares{L.N}, cells); };
    run([&](uint64_t begin, uint64_t end) { initial_layout(L.PCs, L.D, L.y, L.momentum, L.velocity, begin, end); });
    const uint32_t N = static_cast<uint32_t>(L.N);
    // Taken once for all iterations, since lists.build writes into the arrays it already points
    // to.
    const PairLists view = lists.view();
    for (uint32_t itr = 0; itr < T; ++itr) {
        const PhaseWeights w = phase_weights(itr, p1, p2);
        // Computed once per iteration outside the blocks, so every cell is updated with the same
        // step size.
        const float lr_t = adam_step_size(itr, learning_rate);
        if (local.enabled && w.phase_3)
            run([&](uint64_t begin, uint64_t end) {
                list_gradients<true>(L.y, view, w, local.h, L.gradients, begin, end);
            });
        else
            run([&](uint64_t begin, uint64_t end) {
                list_gradients<false>(L.y, view, w, local.h, L.gradients, begin, end);
            });
        // A run of its own, separate from the gradients: a cell's gradient depends on its
        // partners' positions, which may belong to another block. Joining the two would let one
        // block move cells that another is still reading, and the result would depend on timing.
        run([&](uint64_t begin, uint64_t end) {
            adam_update(L.y, L.gradients, L.momentum, L.velocity, lr_t, begin, end);
        });
        if (local.resamples(itr, w)) {
            if (N != 0) run([&](uint64_t begin, uint64_t end) { local.resample(L.y, N, itr, begin, end); });
            // Done on the calling thread, after the blocks have written all new pairs and before
            // the next iteration's gradients read the list.
            lists.build(2, N);
        } else if (poll_due(itr) && !section.signals_ok()) {
            return false;
        }
    }
    return true;
}

PyObject* embed_pairs(const PairEmbedding& a) {
    const uint64_t N = a.PCs.shape(0);
    // Only an explicit 1 takes this path. A count of 0 goes to the pair-list paths even if the
    // team turns out to have a single thread, so it needs the list arrays.
    const bool matrix_path = a.num_threads == 1 && !a.match_parallel;
    // The matrix path never touches the lists, so they may be None there. In the return, the comma
    // operator sets the error first and then yields the null that the caller expects.
    if (!matrix_path)
        for (int k = 0; k < 6; ++k)
            if (!a.lists[k]->given()) return fail_none(list_names[k]), nullptr;
    if (!check_shapes(a, !matrix_path)) return nullptr;
    const uint32_t n_nb = static_cast<uint32_t>(a.neighbor_pairs.shape(1));
    const uint32_t n_mn = static_cast<uint32_t>(a.mid_near_pairs.shape(1));
    const uint32_t n_fp = static_cast<uint32_t>(a.further_pairs.shape(1));
    // The checks down to the iteration count come before the first write, so a call they refuse
    // leaves the caller's arrays as they were.
    if (!enough_cells_for_mid_near(N, n_mn) || !enough_cells_for_further(N, n_nb, n_fp)) return nullptr;
    // Summed in 64 bits, since three 32-bit counts can exceed 32 bits. The optimisers count
    // iterations in 32 bits, hence the limit.
    const uint64_t T = static_cast<uint64_t>(a.p1) + a.p2 + a.p3;
    if (T > UINT32_MAX) return fail_value("the three phases must have fewer than 2^32 iterations in all"), nullptr;

    // Neighbour pairs and the table checks.
    TableFlags flags;
    if (!neighbor_pairs_of(N, a.neighbors.data(), a.distances.data(), a.neighbors.shape(1), a.neighbor_pairs.data(),
                           n_nb, a.average_distances.data(), a.num_threads, flags))
        return nullptr;
    // first_short is below N only when some row was short. The test must come before any further
    // step, because the pairs are used from here on as indices of cells.
    if (flags.too_large || flags.self_neighbor || flags.first_short < N) return raise_table_error(a, flags), nullptr;

    // Mid-near pairs through the module's Python function, then further pairs.
    if (!call_sample_mid_near_pairs(a)) return nullptr;
    const uint32_t cells = static_cast<uint32_t>(N);
    // The product wraps at 2^32 before it is added to the 64-bit seed. With seed 0, 5 pairs and
    // 1,000 cells the further seed is 5,000; with 1,000,000,000 cells the product 5,000,000,000
    // becomes 705,032,704. Changing the width of this arithmetic would change the layouts of large
    // inputs.
    const uint64_t further_seed = a.seed + static_cast<uint32_t>(a.num_mid_near_pairs * cells);
    if (!further_pairs_of(cells, a.neighbor_pairs.data(), n_nb, a.further_pairs.data(), n_fp, further_seed,
                          a.num_threads))
        return nullptr;

    const Layout layout{a.PCs.data(), a.PCs.shape(1), a.embedding.data(), a.momentum.data(), a.velocity.data(),
                        a.gradients.data(), N};
    const PairMatrices matrices{a.neighbor_pairs.data(), n_nb, a.mid_near_pairs.data(), n_mn,
                                a.further_pairs.data(),  n_fp};
    // Both lengths come from max_distance: 10 gives a neighbour scale of 5 and a squared radius of
    // 100. The radius is kept squared so that it can be compared with squared distances.
    const Local local{a.local, a.max_distance * 0.5f, a.max_distance * a.max_distance, a.seed,
                      a.further_pairs.data(), a.neighbor_pairs.data(), n_nb, n_fp};
    // Ends here without building lists or allocating their scratch.
    if (matrix_path) {
        if (!optimise_serial(layout, matrices, nullptr, local, a.p1, a.p2, static_cast<uint32_t>(T), a.learning_rate))
            return nullptr;
        Py_RETURN_NONE;
    }

    // The pair-list paths: build the three lists (three threads at once when t > 2), poll once, optimise.
    const Threads threads = Threads::clamped(a.num_threads, N);
    // The caller's arrays receive the lists, and only the cursors are allocated here. All three
    // are sized before the section opens, so running out of memory is met on the calling thread.
    ListSet lists{matrices, {}, {}, {}};
    for (int k = 0; k < 3; ++k) {
        lists.indices[k] = a.lists[2 * k]->data();
        lists.indptr[k] = a.lists[2 * k + 1]->data();
        lists.cursors[k].resize(N);  // std::bad_alloc becomes MemoryError
    }
    // One list per block, whatever the size of the team. The three builds share no output and no
    // scratch, so they need no ordering among themselves.
    if (threads.blocks > 2) {
        FirstFailure failure;
        Section(Threads::always_parallel(3), Lock::release, failure).run_blocks([&](uint32_t k) {
            lists.build(static_cast<int>(k), cells);
        });
    } else {
        for (int k = 0; k < 3; ++k) lists.build(k, cells);
    }
    if (!policy.check_signals()) return nullptr;
    // The choice follows the clamped team, not num_threads. A run reduced to one thread takes the
    // serial pair-list form, which calls the same list kernel as the parallel one.
    const bool done = !threads.serial ? optimise_parallel(layout, lists, local, a.p1, a.p2, static_cast<uint32_t>(T),
                                                          a.learning_rate, threads)
                             : optimise_serial(layout, matrices, &lists, local, a.p1, a.p2, static_cast<uint32_t>(T),
                                               a.learning_rate);
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyObject* pacmap(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The names must stay in the order of the lambda's parameters below, since arguments are
    // matched to them by position.
    static constexpr auto sig = signature(
        "pacmap", "PCs", "embedding", "momentum", "velocity", "gradients", "average_distances", "neighbor_pairs",
        "mid_near_pairs", "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices",
        "mid_near_pair_indptr", "further_pair_indices", "further_pair_indptr", "neighbors", "distances",
        "num_neighbors", "num_extra_neighbors", "num_mid_near_pairs", "num_further_pairs", "num_phase_1_iterations",
        "num_phase_2_iterations", "num_phase_3_iterations", "learning_rate", "seed", "match_parallel",
        "neighbors_key", "num_threads");
    // The three unnamed parameters are num_neighbors, num_extra_neighbors and num_further_pairs.
    // They are converted, and so must have the right type, but the pair counts used are the widths
    // of the pair matrices. `self` is the module, captured for the lookup of
    // sample_mid_near_pairs.
    return call(sig, args, nargs, kwnames,
                [self](Matrix<const float> PCs, Matrix<float> embedding, Matrix<float> momentum, Matrix<float> velocity,
                       Matrix<float> gradients, Array<float> average_distances, Matrix<uint32_t> neighbor_pairs,
                       Matrix<uint32_t> mid_near_pairs, Matrix<uint32_t> further_pairs, ListArray nb_indices,
                       ListArray nb_indptr, ListArray mn_indices, ListArray mn_indptr, ListArray fp_indices,
                       ListArray fp_indptr, Matrix<const uint32_t> neighbors, Matrix<const float> distances, uint32_t,
                       uint32_t, uint32_t num_mid_near_pairs, uint32_t, uint32_t p1, uint32_t p2, uint32_t p3,
                       float learning_rate, uint64_t seed, bool match_parallel, TableKey neighbors_key,
                       uint32_t num_threads) -> PyObject* {
                    // The false and the 0.0f switch off LocalMAP's third phase. The braced struct
                    // refers to the lambda's parameters, which live until embed_pairs returns.
                    return embed_pairs({"pacmap()", self, PCs, embedding, momentum, velocity, gradients,
                                        average_distances, neighbor_pairs, mid_near_pairs, further_pairs,
                                        {&nb_indices, &nb_indptr, &mn_indices, &mn_indptr, &fp_indices, &fp_indptr},
                                        neighbors, distances, num_mid_near_pairs, p1, p2, p3, learning_rate, false,
                                        0.0f, seed, match_parallel, neighbors_key.object, num_threads});
                });
}

PyObject* localmap(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Same arguments as pacmap with max_distance added between learning_rate and seed. A change to
    // the shared ones has to be made in both signatures and both lambdas.
    static constexpr auto sig = signature(
        "localmap", "PCs", "embedding", "momentum", "velocity", "gradients", "average_distances", "neighbor_pairs",
        "mid_near_pairs", "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices",
        "mid_near_pair_indptr", "further_pair_indices", "further_pair_indptr", "neighbors", "distances",
        "num_neighbors", "num_extra_neighbors", "num_mid_near_pairs", "num_further_pairs", "num_phase_1_iterations",
        "num_phase_2_iterations", "num_phase_3_iterations", "learning_rate", "max_distance", "seed",
        "match_parallel", "neighbors_key", "num_threads");
    return call(sig, args, nargs, kwnames,
                [self](Matrix<const float> PCs, Matrix<float> embedding, Matrix<float> momentum, Matrix<float> velocity,
                       Matrix<float> gradients, Array<float> average_distances, Matrix<uint32_t> neighbor_pairs,
                       Matrix<uint32_t> mid_near_pairs, Matrix<uint32_t> further_pairs, ListArray nb_indices,
                       ListArray nb_indptr, ListArray mn_indices, ListArray mn_indptr, ListArray fp_indices,
                       ListArray fp_indptr, Matrix<const uint32_t> neighbors, Matrix<const float> distances, uint32_t,
                       uint32_t, uint32_t num_mid_near_pairs, uint32_t, uint32_t p1, uint32_t p2, uint32_t p3,
                       float learning_rate, float max_distance, uint64_t seed, bool match_parallel,
                       TableKey neighbors_key, uint32_t num_threads) -> PyObject* {
                    // Differs from pacmap in the step name used by messages, in `local` being true
                    // and in passing max_distance, from which the neighbour scale and the
                    // re-sampling radius are derived.
                    return embed_pairs({"localmap()", self, PCs, embedding, momentum, velocity, gradients,
                                        average_distances, neighbor_pairs, mid_near_pairs, further_pairs,
                                        {&nb_indices, &nb_indptr, &mn_indices, &mn_indptr, &fp_indices, &fp_indptr},
                                        neighbors, distances, num_mid_near_pairs, p1, p2, p3, learning_rate, true,
                                        max_distance, seed, match_parallel, neighbors_key.object, num_threads});
                });
}

// ---- UMAP -----------------------------------------------------------------------------------------------

PyObject* umap_fuzzy_weights(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("umap_fuzzy_weights", "distances", "data", "num_threads");
    return call(sig, args, nargs, kwnames,
                [](Matrix<const float> distances, Array<float> data, uint32_t num_threads) -> PyObject* {
                    const uint64_t N = distances.shape(0), K = distances.shape(1);
                    // The value every row is fitted to: the base-2 logarithm of the number of
                    // neighbours, so 16 columns give 4. It depends on the width only and is
                    // computed once for all blocks.
                    const float target = std::log2(static_cast<float>(static_cast<uint32_t>(K)));
                    FirstFailure failure;
                    run_section(Threads::serial_at_one(num_threads), Lock::release_if_held, failure, EqualShares{N},
                                [&](uint64_t begin, uint64_t end) {
                                    fuzzy_weight_rows(distances.data(), K, target, data.data(), begin, end);
                                });
                    if (raise_failure(failure)) return nullptr;
                    Py_RETURN_NONE;
                });
}

// The epochs of umap_optimize: with t <= 1 on the calling thread, each edge drawing from its head's
// stream; with t >= 2 one section per epoch, the edges in t contiguous blocks, block b drawing from
// stream b. An interrupt check follows every epoch.
template <class I>
bool umap_epochs(float* y, const I* head, const I* tail, const float* weights, uint32_t num_edges,
                 uint32_t num_iterations, float a, float b, float gamma, float initial_alpha,
                 uint32_t negative_sample_rate, uint32_t num_vertices, rng_state* states, Threads threads) {
    // With no iterations this is infinite, but the loop body that uses it then never runs.
    const float inv = 1.0f / static_cast<float>(num_iterations);
    for (uint32_t epoch = 0; epoch < num_iterations; ++epoch) {
        // Made once per epoch, because the step size changes with the epoch, and then shared
        // read-only by all edges.
        const Epoch e = epoch_constants(a, b, gamma, epoch_alpha(epoch, inv, initial_alpha), negative_sample_rate,
                                        num_vertices);
        if (!threads.serial) {
            FirstFailure failure;  // the edge steps neither allocate nor throw
            // The stream belongs to the block and the block bounds depend on the team size, so an
            // edge draws different numbers under a different thread count.
            run_section(threads, Lock::release, failure, EqualShares{num_edges}, [&](uint32_t block, uint64_t begin,
                                                                                     uint64_t end) {
                rng_state stream = states[block];  // a local copy: the streams share cache lines
                for (uint64_t k = begin; k < end; ++k)
                    edge_step<true>(policy, y, static_cast<uint32_t>(head[k]), static_cast<uint32_t>(tail[k]),
                                    weights[k], &stream, e);
                // Written back so that the next epoch continues the stream. Without it, every
                // epoch would repeat the same draws.
                states[block] = stream;
            });
        } else {
            for (uint64_t k = 0; k < num_edges; ++k) {
                // The state is used in place, so all edges with the same head draw in turn from
                // one stream, which carries on from epoch to epoch.
                const uint32_t u = static_cast<uint32_t>(head[k]);
                edge_step<false>(policy, y, u, static_cast<uint32_t>(tail[k]), weights[k], &states[u], e);
            }
        }
        // Reached on the calling thread after the epoch's section has ended, with the lock held
        // again as PyErr_CheckSignals requires.
        if (!policy.check_signals()) return false;
    }
    return true;
}

PyObject* umap_optimize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig =
        signature("umap_optimize", "embedding", "head", "tail", "weights", "num_iterations", "a", "b", "gamma",
                  "initial_alpha", "negative_sample_rate", "seed", "num_threads");
    // Position 1, counted from zero, is `head`; its element type becomes I, which types `tail`
    // too.
    return call<Select<signed_index, 1>>(
        sig, args, nargs, kwnames,
        []<class I>(Matrix<float> embedding, Array<const I> head, Array<const I> tail, Array<const float> weights,
                    uint32_t num_iterations, float a, float b, float gamma, float initial_alpha,
                    uint32_t negative_sample_rate, uint32_t seed, uint32_t num_threads) -> PyObject* {
            const uint32_t N = static_cast<uint32_t>(embedding.shape(0));
            if (N == 0) return fail_value("umap_optimize needs at least one vertex: embedding has no rows"), nullptr;
            float* y = embedding.data();
            // An all-zero (or all-NaN) start has no scale: 10 / 0 would turn the whole layout into NaN.
            const float m = largest_coordinate(y, 2 * static_cast<uint64_t>(N));
            // Written as a negated comparison because any comparison with NaN is false: `m <= 0`
            // would let a NaN through.
            if (!(m > 0.0f))
                return fail_value("embedding has no non-zero coordinate to scale the starting layout by"), nullptr;
            noinit_vector<rng_state> states(N);
            // One stream per vertex. The sum wraps at 32 bits, so seed 4,294,967,295 gives vertex
            // 1 the seed 0.
            for (uint32_t v = 0; v < N; ++v) states[v] = bemtor.srand(static_cast<uint32_t>(seed + v));
            umap_initial_layout(policy, y, N, states.data(), m);
            // Clamped by the number of vertices, not edges: `states` has one entry per vertex, and
            // in a parallel run each block takes one of the first entries.
            const Threads threads = Threads::clamped(num_threads, N);
            // The starting layout has used the vertex streams. A parallel run seeds the first
            // entries afresh as block streams, whereas a serial run goes on from where the vertex
            // streams stopped.
            if (!threads.serial)
                for (uint32_t k = 0; k < threads.blocks; ++k) states[k] = bemtor.srand(static_cast<uint32_t>(seed + k));
            if (!umap_epochs(y, head.data(), tail.data(), weights.data(), static_cast<uint32_t>(head.size()),
                             num_iterations, a, b, gamma, initial_alpha, negative_sample_rate, N, states.data(),
                             threads))
                return nullptr;
            Py_RETURN_NONE;
        });
}

// The last, all-null entry ends the table for the interpreter.
PyMethodDef methods[] = {
    TAMUL_METHOD(sample_mid_near_pairs, "Mid-near pairs of every cell: the second closest of six random cells."),
    TAMUL_METHOD(pacmap, "Two-dimensional PaCMAP layout from principal components and a neighbour table."),
    TAMUL_METHOD(localmap, "Two-dimensional LocalMAP layout: PaCMAP with a local third phase."),
    TAMUL_METHOD(umap_fuzzy_weights, "UMAP's fuzzy membership weight of every cell's nearest neighbours."),
    TAMUL_METHOD(umap_optimize, "UMAP's stochastic layout optimisation of a weighted graph, in place."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("embed",
    "Two-dimensional embeddings of cells: PaCMAP and LocalMAP from principal components and a\n"
    "nearest-neighbour table, and UMAP's fuzzy edge weights and layout optimisation.",
    methods);

}  // namespace
}  // namespace tamul::embed

PyMODINIT_FUNC PyInit_embed(void) {
    // Comes first, so that a failure here stops the import before anything is bound.
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    using tamul::bemtor::Fn;
    auto& table = tamul::embed::bemtor;
    // Lists what this module and its kernels call through the table. A kernel that starts to use
    // another function of bemtor needs it added here, since its slot otherwise stays null.
    if (!tamul::bemtor::bind(table, {Fn::srand, Fn::randint, Fn::random_uniform, Fn::random_normal, Fn::max_heap_sort,
                                     Fn::max_heap_replace_top}))
        return nullptr;
    // The module made here is the `self` that pacmap and localmap receive, and its dictionary is
    // where they look up sample_mid_near_pairs.
    return PyModule_Create(&tamul::embed::module_def);
}
