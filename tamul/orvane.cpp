// orvane: Leiden community detection of a weighted cell graph, at one resolution on the calling thread
// (with progress lines), or at several resolutions at once on a thread team; communities smaller than
// min_cluster_size are dissolved by giving their cells the label of a nearest neighbour.
#include "tamul/py/module.h"

#include <atomic>
#include <string>

#include "bemtor_import.h"
#include "orvane/leiden.h"
#include "tamul/fork_handler.h"
#include "tamul/interrupt.h"
#include "tamul/py/section.h"
#include "tamul/thousands.h"

namespace tamul::orvane {
namespace {

using namespace tamul::py;

// Only srand and randint are requested by PyInit_orvane, so another function of the table has to
// join that list before code here may call it.
tamul::bemtor::Table bemtor;  // bound at import

// Weights that are zero, negative, infinite or NaN break the run's bookkeeping (scratch sums that never
// return to zero, aggregate rows beyond their capacity) and can make local moving cycle without end.
bool refuse_bad_weights(const Array<float>& data, uint64_t nnz) {
    // Returns true when the weights are acceptable, and false with a ValueError set. The entry
    // count comes from the caller's last row pointer, so it is capped by the array's real length:
    // a pointer of -1 converts to 2^64 - 1 and the scan still stops at data.size().
    if (weights_positive_finite(data.data(), std::min<uint64_t>(nnz, data.size()))) return true;
    PyErr_SetString(PyExc_ValueError, "the graph's weights (data) must all be positive and finite");
    return false;
}

// Without a table the result has a null pointer and k = 0. The stride is carried apart from the
// column count, so rows need not lie back to back in memory.
NeighborRows rows_of(const Array<const uint32_t, 2, optional>& neighbors) {
    if (!neighbors.given()) return {nullptr, 0, 0};
    return {neighbors.data(), neighbors.row_stride(), neighbors.shape(1)};
}

// ---- messages -----------------------------------------------------------------------------------------------

// The resolution as the interpreter writes a float: " (resolution = 0.10000000149011612)".
std::string resolution_suffix(float resolution) {
    // The float is widened to double first, which is why 0.1f prints with its extra digits.
    // Py_DTSF_ADD_DOT_0 keeps a whole value recognisable as a float: 2 is written as 2.0.
    char* text = PyOS_double_to_string(static_cast<double>(resolution), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    // A null text costs only the suffix: the message is still raised, and its PyErr_SetString
    // replaces whatever error the conversion left.
    if (text == nullptr) return {};
    std::string suffix = std::string(" (resolution = ") + text + ")";
    // The text was allocated by the interpreter and goes back through PyMem_Free, after the string
    // above has copied it.
    PyMem_Free(text);
    return suffix;
}

// Sets the exception only; callers return nullptr themselves. The suffix is empty for a
// single-resolution call and names the resolution when there are several. The hint needs a
// resolution strictly above 1, so a run at exactly 1.0 gets the plain sentence.
void fail_no_community(float resolution, const std::string& suffix) {
    std::string message = "every cell ended up in a cluster by itself";
    if (resolution > 1.0f) message += "; consider decreasing resolution";
    PyErr_SetString(PyExc_ValueError, (message + suffix).c_str());
}

// For the two failing outcomes only: whatever is not no_table is worded as a cell without a usable
// neighbour, so passing a successful labelling would raise a false message. Needs the interpreter
// lock.
void fail_labelling(const Labelling& labelling, const NeighborRows& neighbors, uint32_t min_cluster_size,
                    float resolution, const std::string& suffix) {
    if (labelling.outcome == Labelling::no_table) {
        // The same type and text Python gives for iterating over None, which is what an omitted
        // neighbour table amounts to. The suffix is not used here.
        PyErr_SetString(PyExc_TypeError, "'NoneType' is not iterable");
        return;
    }
    std::string message = "cell " + std::to_string(labelling.cell) + " and all of its " +
                          with_thousands(neighbors.k) +
                          " nearest neighbors are in clusters smaller than min_cluster_size (" +
                          with_thousands(min_cluster_size) +
                          "), so it cannot be assigned a cluster label; consider decreasing min_cluster_size";
    if (resolution > 1.0f) message += " and/or resolution";
    PyErr_SetString(PyExc_ValueError, (message + suffix).c_str());
}

// ---- one resolution, on the calling thread ------------------------------------------------------------------

// The caller's side of a clustering. On the calling thread, with the interpreter lock held: progress
// lines through the interpreter's print (when verbose) and the interpreter's signal checks. On a team's
// thread, without the lock: no lines, and the guard polled at the check points.
class Policy {
public:
    static Policy printing(bool verbose) { return Policy(verbose, nullptr); }
    // Verbose is fixed to false here, and that is what keeps the progress methods away from the
    // interpreter on threads that do not hold its lock.
    static Policy polling(InterruptGuard& guard) { return Policy(false, &guard); }

    // The progress methods and check_signals share one convention: true means carry on, false
    // means stop. With a printing policy, false also means that a Python exception is already set,
    // and orvane relies on that when it returns nullptr for a stopped run.
    bool move_phase(uint32_t iteration, uint32_t num_nodes) const {
        return print(head(iteration) + ", move phase: " + with_thousands(num_nodes) + " nodes");
    }
    bool refinement(uint32_t iteration) const { return print(head(iteration) + ", refinement"); }
    bool aggregation(uint32_t iteration) const { return print(head(iteration) + ", aggregation"); }
    // Both sources are negated into the same sense: poll() is true once an interrupt is seen,
    // while PyErr_CheckSignals() gives 0 when no handler raised.
    bool check_signals() const { return guard_ != nullptr ? !guard_->poll() : PyErr_CheckSignals() == 0; }

private:
    Policy(bool verbose, InterruptGuard* guard) : verbose_(verbose), guard_(guard) {}

    static std::string head(uint32_t iteration) { return "Orvane iteration " + with_thousands(iteration); }

    bool print(const std::string& line) const {
        // This return has to stay ahead of every Python call, because polling policies come
        // through here without the interpreter lock.
        if (!verbose_) return true;
        // Looked up for each line, so a print replaced in builtins takes effect. The dictionary
        // returns a borrowed reference, hence no Ref around it.
        PyObject* print_function = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
        if (print_function == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "print is not available");
            return false;
        }
        Ref text(PyUnicode_FromString(line.c_str()));
        if (!text) return false;
        Ref result(PyObject_CallOneArg(print_function, text.get()));
        // A null result means print itself raised; its exception stays set and false ends the run.
        return static_cast<bool>(result);
    }

    bool verbose_;
    InterruptGuard* guard_;  // null on the calling thread
};
// Checks the concept here, so a changed or missing method is reported at this line and not deep
// inside the Leiden templates.
static_assert(LeidenPolicy<Policy>);

// The names stand in the order of the lambda's parameters below; a change to one list needs the
// same change in the other.
constexpr auto orvane_sig = signature("orvane", "data", "indices", "indptr", "neighbors", "final_communities",
                                      "resolution", "min_cluster_size", "seed", "verbose");
PyObject* orvane(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 1>>(orvane_sig, args, nargs, kwnames,
        []<class I>(Array<float> data, Array<I> indices, Array<I> indptr, Array<const uint32_t, 2, optional> neighbors,
                    Array<uint32_t> final_communities, float resolution, uint32_t min_cluster_size, uint64_t seed,
                    bool verbose) -> PyObject* {
            // The state lives on this frame and the run receives its address, so it must be
            // declared before the run and outlive it.
            uint64_t rng_state = bemtor.srand(seed);
            // Must come before the subtraction: with an empty indptr, size() - 1 cast to uint32
            // would give 4294967295 cells.
            if (!refuse_empty_pointers(indptr.size(), "indptr")) return nullptr;
            const uint32_t num_cells = static_cast<uint32_t>(indptr.size() - 1);
            if (num_cells == 0) {
                PyErr_SetString(PyExc_ValueError, "the graph has no nodes (indptr has a single entry)");
                return nullptr;
            }
            // The last row pointer is the number of stored entries, so spare elements of data
            // beyond it are not checked.
            if (!refuse_bad_weights(data, static_cast<uint64_t>(indptr[num_cells]))) return nullptr;

            Leiden<I> run(data.data(), indices.data(), indptr.data(), num_cells, resolution, &rng_state, bemtor.randint,
                          final_communities.data());
            Policy policy = Policy::printing(verbose);
            // A stopped run already has its exception set by print or by a signal handler. For
            // no_community the comma expression sets the exception first and then yields nullptr.
            switch (run.run(policy)) {
                case RunEnd::stopped: return nullptr;
                case RunEnd::no_community: return fail_no_community(resolution, ""), nullptr;
                case RunEnd::communities: break;
            }
            const NeighborRows rows = rows_of(neighbors);
            // Works in place on final_communities. The run must still be alive, since its node
            // order and queue are handed over.
            const Labelling labelling = number_and_dissolve(final_communities.data(), num_cells, min_cluster_size,
                                                            rows, run.node_order(), run.queue());
            // Only these two outcomes are errors; too_large and self_neighbors still deliver
            // labels and are reported as flags below.
            if (labelling.outcome == Labelling::no_table || labelling.outcome == Labelling::no_neighbor)
                return fail_labelling(labelling, rows, min_cluster_size, resolution, ""), nullptr;
            // An outcome is a single value, so at most one of the two flags is True. The O format
            // takes its own references to the borrowed True and False.
            return Py_BuildValue("(IOO)", labelling.num_final_communities,
                                 labelling.outcome == Labelling::too_large ? Py_True : Py_False,
                                 labelling.outcome == Labelling::self_neighbors ? Py_True : Py_False);
        });
}

// ---- several resolutions, one per thread ------------------------------------------------------------------

// What a multi-resolution call needs to word its first failure after the join: the resolution, and
// for a failed labelling its outcome. Interrupts and allocation failures are the failure's own kinds.
struct Rejection {
    // The kind stays none for interrupts and failed allocations, which are recorded without a
    // payload.
    enum Kind { none, no_community, bad_labelling } kind = none;
    float resolution = 0;
    Labelling labelling;
};
using ClusteringFailure = FirstFailureWith<Rejection>;

// Lock held, after the join: raises the recorded failure.
void raise_clustering_failure(const ClusteringFailure& failure, InterruptGuard& guard, const NeighborRows& rows,
                              uint32_t min_cluster_size) {
    // Failures are sorted from the most specific: interrupts by the failure's kind, then the
    // payload's kinds, and what remains, such as no_memory, goes to raise_failure.
    const Rejection& r = failure.payload();
    if (failure.get() == Failure::interrupted) {
        // The signal's own handler raises (normally KeyboardInterrupt), which also consumes it.
        if (guard.check_signals()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } else if (r.kind == Rejection::no_community) {
        fail_no_community(r.resolution, resolution_suffix(r.resolution));
    } else if (r.kind == Rejection::bad_labelling) {
        // The suffix is skipped for no_table because fail_labelling ignores it there.
        fail_labelling(r.labelling, rows, min_cluster_size, r.resolution,
                       r.labelling.outcome == Labelling::no_table ? "" : resolution_suffix(r.resolution));
    } else {
        raise_failure(failure);
    }
}

// Set by any thread and read after the join. Each flag means that at least one resolution had that
// outcome, not which one.
struct SharedFlags {
    std::atomic<uint32_t> too_large{0}, self_neighbors{0};
};

// One complete clustering at `resolution` into `row`: returns true with its count of kept communities in
// `count`, or false after recording its failure.
template <class I>
bool cluster_one(const Array<float>& data, const Array<I>& indices, const Array<I>& indptr, const NeighborRows& rows,
                 uint32_t* row, float resolution, uint32_t min_cluster_size, uint64_t seed, InterruptGuard& guard,
                 SharedFlags& flags, ClusteringFailure& failure, uint32_t& count) {
    // Every resolution starts again from the same seed with a state of its own, so a row does not
    // depend on which thread computes it or on what ran before.
    uint64_t rng_state = bemtor.srand(seed);
    const uint32_t num_cells = static_cast<uint32_t>(indptr.size() - 1);
    const Rejection no_community{Rejection::no_community, resolution, {}};
    // No exception can be raised without the lock, so an empty graph is recorded as no_community
    // and worded later.
    if (num_cells == 0) {
        failure.record(Failure::other, no_community);
        return false;
    }
    // Covers the construction, the run and the labelling, so a failed allocation becomes a
    // recorded failure and does not leave a team thread as an exception.
    try {
        Leiden<I> run(data.data(), indices.data(), indptr.data(), num_cells, resolution, &rng_state, bemtor.randint,
                      row);
        Policy policy = Policy::polling(guard);
        switch (run.run(policy)) {
            // Under a polling policy the progress methods always return true, so a stop can only
            // come from the guard.
            case RunEnd::stopped: failure.record(Failure::interrupted); return false;
            case RunEnd::no_community: failure.record(Failure::other, no_community); return false;
            case RunEnd::communities: break;
        }
        const Labelling labelling =
            number_and_dissolve(row, num_cells, min_cluster_size, rows, run.node_order(), run.queue());
        switch (labelling.outcome) {
            case Labelling::labelled: break;
            case Labelling::too_large: flags.too_large.fetch_or(1); break;
            case Labelling::self_neighbors: flags.self_neighbors.fetch_or(1); break;
            case Labelling::no_table:
            case Labelling::no_neighbor:
                failure.record(Failure::other, Rejection{Rejection::bad_labelling, resolution, labelling});
                return false;
        }
        // Written on success only; the caller stores it only when true is returned.
        count = labelling.num_final_communities;
        return true;
    } catch (const std::bad_alloc&) {
        failure.record(Failure::no_memory);
        return false;
    }
}

constexpr auto orvane_multiresolution_sig =
    signature("orvane_multiresolution", "data", "indices", "indptr", "neighbors", "final_communities",
              "num_final_communities", "resolutions", "min_cluster_size", "seed", "num_threads");
PyObject* orvane_multiresolution(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<signed_index, 1>>(orvane_multiresolution_sig, args, nargs, kwnames,
        []<class I>(Array<float> data, Array<I> indices, Array<I> indptr, Array<const uint32_t, 2, optional> neighbors,
                    Array<uint32_t, 2> final_communities, Array<uint32_t> num_final_communities,
                    Array<const float, 1, optional> resolutions, uint32_t min_cluster_size, uint64_t seed,
                    uint32_t num_threads) -> PyObject* {
            if (!refuse_empty_pointers(indptr.size(), "indptr")) return nullptr;
            const uint64_t num_cells = indptr.size() - 1;
            // Without cells there are no weights to check; cluster_one rejects such a graph for
            // each resolution it is given.
            if (num_cells != 0 && !refuse_bad_weights(data, static_cast<uint64_t>(indptr[num_cells]))) return nullptr;
            const NeighborRows rows = rows_of(neighbors);
            const uint32_t num_resolutions = static_cast<uint32_t>(resolutions.size());

            // Created while the interpreter lock is still held, and declared outside the section
            // so that it is still there for raise_clustering_failure.
            InterruptGuard guard;
            if (!guard.ok()) return nullptr;
            SharedFlags flags;
            ClusteringFailure failure;
            {
                // Always parallel, no more blocks than resolutions (surplus threads stay idle), each block
                // taking its share as a static schedule deals them.
                Section section(Threads::always_parallel(num_threads).at_most(num_resolutions), Lock::release,
                                failure);
                section.run(RemainderShares{num_resolutions}, [&](uint64_t begin, uint64_t end) {
                    for (uint64_t r = begin; r < end; ++r) {
                        // Checked between resolutions, so after a failure no thread starts another
                        // one. Rows finished earlier keep their results even though the call
                        // raises.
                        if (failure.failed()) return;
                        uint32_t count = 0;
                        // The stride counts elements, not bytes. Each r has its own row and its
                        // own count, so the threads write without locking.
                        uint32_t* row = final_communities.data() + r * final_communities.row_stride();
                        if (cluster_one(data, indices, indptr, rows, row, resolutions[r], min_cluster_size, seed,
                                        guard, flags, failure, count))
                            num_final_communities[r] = count;
                    }
                });
            }
            // Placed after the section's scope, because raising and building the result both need
            // the interpreter lock that the section gave up.
            if (failure.failed()) return raise_clustering_failure(failure, guard, rows, min_cluster_size), nullptr;
            return Py_BuildValue("(OO)", flags.too_large.load() ? Py_True : Py_False,
                                 flags.self_neighbors.load() ? Py_True : Py_False);
        });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(orvane, "Leiden clustering at one resolution; returns (num_final_communities, too_large, "
                         "self_neighbors)."),
    TAMUL_METHOD(orvane_multiresolution, "Leiden clustering at several resolutions in parallel; returns "
                                         "(too_large, self_neighbors)."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("orvane",
    "Leiden community detection of a weighted cell graph, at one resolution or at several in parallel,\n"
    "with dissolution of small communities through the nearest-neighbour table.",
    methods);

}  // namespace
}  // namespace tamul::orvane

// The table is bound before the module exists, since orvane and cluster_one call through it
// without checking. A failed step returns nullptr, which makes the import fail.
PyMODINIT_FUNC PyInit_orvane(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    if (!tamul::bemtor::bind(tamul::orvane::bemtor, {tamul::bemtor::Fn::srand, tamul::bemtor::Fn::randint}))
        return nullptr;
    return PyModule_Create(&tamul::orvane::module_def);
}
