// harmonize: Harmony batch integration of principal components (chunked multi-threaded form and the
// single-threaded reference form), row normalisation to unit length, and label transfer by
// nearest-neighbour votes.
#include "tamul/py/module.h"

#include <cstdint>
#include <string>
#include <vector>

#include "bemtor_import.h"
#include "harmonize/formulas.h"
#include "harmonize/harmony.h"
#include "harmonize/label_transfer.h"
#include "harmonize/normalize_parallel.h"
#include "harmonize/problem.h"
#include "harmonize/reference.h"
#include "harmonize/row_norm.h"
#include "tamul/fork_handler.h"
#include "tamul/noinit.h"
#include "tamul/py/section.h"
#include "tamul/py/ref.h"
#include "tamul/py/errors.h"
#include "tamul/scipy_blas.h"

namespace tamul::harmonize {
namespace {

using namespace tamul::py;

// PyInit_harmonize fills this table before it creates the module object, so the methods below use
// it without testing it. It asks for a fixed list of functions; code that calls a further one
// through this table must add it to that list.
tamul::bemtor::Table bemtor;  // bound at import

// ---- row normalisation -------------------------------------------------------------------------------

PyObject* normalize_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The names stand in the order of the lambda's parameters below, and call receives both, so a
    // parameter added, removed or moved in one has to change in the other.
    static constexpr auto sig = signature("normalize_rows", "arr", "out", "num_threads");
    return call(sig, args, nargs, kwnames,
                [](Matrix<const float> arr, Matrix<float> out, uint32_t num_threads) -> PyObject* {
                    const uint64_t rows = static_cast<uint32_t>(arr.shape(0));
                    const uint64_t cols = static_cast<uint32_t>(arr.shape(1));
                    FirstFailure failure;  // the row loop neither allocates nor throws
                    // Each block receives its own row range [begin, end) and works on raw
                    // pointers, touching no Python object; that is what permits running it with
                    // the interpreter lock released.
                    run_section(Threads::clamped(num_threads, rows), Lock::release, failure, EqualShares{rows},
                                [&](uint64_t begin, uint64_t end) {
                                    normalize_rows_range(arr.data(), out.data(), cols, begin, end);
                                });
                    Py_RETURN_NONE;
                });
}

// ---- label transfer ----------------------------------------------------------------------------------

PyObject* label_transfer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig =
        signature("label_transfer", "neighbors", "original_cell_type_column", "num_cell_types", "cell_types",
                  "confidences", "next_best_cell_types", "next_best_confidences", "num_threads");
    return call(
        sig, args, nargs, kwnames,
        [](Matrix<const uint32_t> neighbors, Array<const uint32_t> original_cell_type_column,
           uint32_t num_cell_types, Array<uint32_t> cell_types, Array<float> confidences,
           Optional<uint32_t> next_best_cell_types, Optional<float> next_best_confidences,
           uint32_t num_threads) -> PyObject* {
            // The vote always reads the counts of labels 0 and 1, and the second labels need somewhere
            // to put their fractions.
            if (num_cell_types < 2) {
                // With num_cell_types = 1 the counts array allocated below would have one element,
                // and reading the count of label 1 would run past its end.
                PyErr_SetString(PyExc_ValueError, "num_cell_types must be at least 2");
                return nullptr;
            }
            // An array that is given but empty counts as absent: the confidences are then not
            // required, and both second-label pointers below become null.
            const bool second_labels = next_best_cell_types.given() && !next_best_cell_types.empty();
            // The reverse case is accepted: next_best_confidences without next_best_cell_types
            // raises nothing and is ignored, because its pointer also depends on second_labels.
            if (second_labels && !next_best_confidences.given()) {
                PyErr_SetString(PyExc_ValueError,
                                "next_best_confidences must not be None when next_best_cell_types is given");
                return nullptr;
            }
            const uint64_t num_cells = neighbors.shape(0);
            const uint64_t num_neighbors = static_cast<uint32_t>(neighbors.shape(1));
            // Filled by position, so the order must match the fields of LabelVotes. It holds raw
            // pointers, and the wrappers in the parameters must outlive the section. The
            // reciprocal is computed in double and rounded to float once, for example 0.05 for 20
            // neighbours.
            const LabelVotes votes{neighbors.data(),
                                   original_cell_type_column.data(),
                                   num_neighbors,
                                   num_cell_types,
                                   static_cast<float>(1.0 / static_cast<double>(num_neighbors)),
                                   cell_types.data(),
                                   confidences.data(),
                                   second_labels ? next_best_cell_types.data() : nullptr,
                                   second_labels ? next_best_confidences.data() : nullptr};
            // Clamped over the cells, equal shares; each block counts votes in an array of its own, sized
            // by its own thread (the serial path's allocation failure propagates as MemoryError).
            FirstFailure failure;
            run_section(Threads::clamped(num_threads, num_cells), Lock::release, failure, EqualShares{num_cells},
                        [&](uint64_t begin, uint64_t end) {
                            noinit_vector<uint32_t> counts(num_cell_types);
                            transfer_labels_range(votes, counts.data(), begin, end);
                        });
            // Runs after the section has ended, because setting a Python exception needs the
            // interpreter lock. On failure the output arrays may already hold the results of
            // blocks that finished.
            if (raise_failure(failure)) return nullptr;
            Py_RETURN_NONE;
        });
}

// ---- Harmony ---------------------------------------------------------------------------------------

// A progress line built from pieces: texts, counts formatted with "," (thousands grouping) and values
// formatted with ".2f", both as Python formats them.
class Line {
public:
    Line& text(const char* s) {
        line_ += s;
        return *this;
    }
    // 1234567 becomes "1,234,567". The new Python integer is handed straight to formatted, which
    // takes over the reference and also deals with a null from a failed allocation.
    Line& count(uint64_t n) { return formatted(PyLong_FromUnsignedLongLong(n), ","); }
    Line& value(float v) { return formatted(PyFloat_FromDouble(static_cast<double>(v)), ".2f"); }
    // Appends the ending only, so the word comes first: 1 gives "iteration", while 0 and 2 give
    // "iterations".
    Line& plural(uint64_t n) { return text(n == 1 ? "" : "s"); }
    Line& metrics(const Objective& o) {
        return text("objective = ")
            .value(o.objective)
            .text(" (k-means error = ")
            .value(o.kmeans_error)
            .text(", entropy term = ")
            .value(o.entropy_term)
            .text(", diversity penalty = ")
            .value(o.diversity_penalty)
            .text(")");
    }

    // One call of the interpreter's print; false with its exception set.
    bool print() {
        // A piece that failed has left its exception pending. Stopping here keeps that exception
        // and avoids printing a line with a gap in it.
        if (failed_) return false;
        Ref builtins(PyImport_ImportModule("builtins"));
        if (!builtins) return false;
        // Looked up afresh for each line, so a replacement of builtins.print made by the user
        // takes effect at once.
        Ref print(PyObject_GetAttrString(builtins.get(), "print"));
        if (!print) return false;
        Ref text(PyUnicode_FromStringAndSize(line_.data(), static_cast<Py_ssize_t>(line_.size())));
        if (!text) return false;
        Ref result(PyObject_CallOneArg(print.get(), text.get()));
        return static_cast<bool>(result);
    }

private:
    // Takes ownership of number, which may be null when its creation failed. The first failure
    // marks the whole line as failed, so callers can chain pieces and test only the result of
    // print.
    Line& formatted(PyObject* number, const char* spec) {
        // Wrapped before the test below, so that a number arriving after an earlier failure is
        // still released.
        Ref owned(number);
        if (failed_ || !owned) {
            failed_ = true;
            return *this;
        }
        Ref piece(PyObject_Format(owned.get(), Ref(PyUnicode_FromString(spec)).get()));
        // The UTF-8 buffer belongs to piece and lives only as long as it does, so the text is
        // copied into line_ before this function returns.
        const char* utf8 = piece ? PyUnicode_AsUTF8(piece.get()) : nullptr;
        if (utf8 == nullptr) {
            failed_ = true;
            return *this;
        }
        line_ += utf8;
        return *this;
    }

    std::string line_;
    // Once set it is never cleared, and it implies a pending Python exception. Later calls to text
    // still append, but print discards the result.
    bool failed_ = false;
};

// The Python side of a Harmony run: bemtor's functions, progress lines, signal checks, errors and the
// interpreter lock.
// `lock_released` says whether the run holds the interpreter lock when it calls in: if not, each call
// takes it for its duration.
class Policy {
public:
    // lock_released must match the real state of the calling thread: harmony passes true and runs
    // inside ReleaseGil, harmony_original passes false and keeps the lock. Passing false without
    // holding the lock would let the methods below call Python unprotected.
    Policy(bool verbose, bool lock_released) : verbose_(verbose), lock_released_(lock_released) {}

    // The qualifier is needed because inside the class the plain name bemtor means this method and
    // not the table.
    const tamul::bemtor::Table& bemtor() const { return harmonize::bemtor; }

    bool initial_line(float objective) {
        return print([&](Line& l) { l.text("Initialization is complete: objective = ").value(objective); });
    }
    bool clustering_line(uint32_t iteration, const Objective& o) {
        return print([&](Line& l) { l.text("Clustering iteration ").count(iteration).text(": ").metrics(o); });
    }
    // The usual form is "Completed 1 of 10 iterations: ...", where the plural follows the maximum.
    // When the maximum is 2147483647 the " of N" part is dropped and the plural follows the
    // iteration, giving "Completed 1 iteration: ...".
    bool round_line(uint32_t iteration, uint32_t max_iterations, const Objective& o) {
        return print([&](Line& l) {
            l.text("Completed ").count(iteration);
            if (max_iterations == 2147483647u)
                l.text(" iteration").plural(iteration);
            else
                l.text(" of ").count(max_iterations).text(" iteration").plural(max_iterations);
            l.text(": ").metrics(o);
        });
    }
    bool converged_line(uint32_t iteration) {
        return print([&](Line& l) { l.text("Reached convergence after ").count(iteration).text(" iteration").plural(iteration); });
    }
    bool failed_line(uint32_t max_iterations) {
        return print([&](Line& l) {
            l.text("Failed to converge after ").count(max_iterations).text(" iteration").plural(max_iterations);
        });
    }

    // The interpreter's pending signal handlers; false with the handler's exception set.
    bool check_signals() {
        // Handlers run Python code, so the lock must be held here. Python runs them on its main
        // thread only; a call from another thread returns 0 and leaves them pending.
        Locked lock(lock_released_);
        return PyErr_CheckSignals() == 0;
    }

    // Sets the exception of a failure inside a parallel section; returns false.
    bool raise(Failure failure) {
        // The exception is stored in the calling thread's Python state and stays there after the
        // lock is given up again, so harmony can still return nullptr with it set. Every failure
        // kind except Failure::other becomes MemoryError.
        Locked lock(lock_released_);
        if (failure == Failure::other)
            PyErr_SetString(PyExc_TypeError, "the diversity penalty's ratio is a complex power of a negative base");
        else
            PyErr_NoMemory();
        return false;
    }

    // Runs section() without the interpreter lock, releasing it for the section when the run holds it.
    template <class Section>
    void without_lock(Section&& section) {
        // A run that has already given up the lock has none to release, so the section is called
        // directly. The return form also requires section() to return void.
        if (lock_released_) return section();
        ReleaseGil unlocked;
        section();
    }

    // A section's failure, for a helper that cannot raise, under the helper's qualified name.
    void report_unraisable(const char* function, const FirstFailure& failure) {
        const std::string where = std::string(TAMUL_PACKAGE ".harmonize.") + function;
        // The py:: prefix selects the free function; the plain name would find this method.
        // raise_failure may rethrow a C++ exception from a block, and the catch turns it into a
        // Python exception so that it does not leave the callback.
        py::report_unraisable(where.c_str(), [&] {
            try {
                raise_failure(failure);
            } catch (...) {  // a block's own exception, thrown again: reported as the net would raise it
                py::raise_from_current_exception(function);
            }
        });
    }

private:
    // Holds the interpreter lock for its lifetime when the run has released it.
    class Locked {
    public:
        explicit Locked(bool take) : taken_(take) {
            if (taken_) state_ = py::ensure_lock();
        }
        // Must run on the thread that took the lock, which the scoped use in this class ensures.
        // state_ has a meaning only when taken_ is true.
        ~Locked() {
            if (taken_) PyGILState_Release(state_);
        }
        // A copy would release the same lock state a second time.
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        bool taken_;
        PyGILState_STATE state_{};
    };

    // Takes a function that builds the line instead of a finished line, so a quiet run neither
    // takes the lock nor formats a number. A quiet call returns true, which callers cannot tell
    // from a successful print.
    template <class Build>
    bool print(Build&& build) {
        if (!verbose_) return true;
        // Taken before the line is built, since formatting the numbers already creates Python
        // objects, and held until print has returned.
        Locked lock(lock_released_);
        Line line;
        build(line);
        return line.print();
    }

    bool verbose_;
    bool lock_released_;
};

// The parameters that both forms take, in their order; `harmony` adds num_threads.
#define TAMUL_HARMONY_PARAMETERS                                                                            \
    "PCs", "Z", "Y", "R", "batch_labels", "num_batches", "max_iterations", "max_clustering_iterations",     \
        "block_proportion", "tolerance", "early_stopping", "clustering_tolerance", "theta", "tau", "alpha", \
        "sigma", "chunk_size", "seed", "verbose"

// The call's arrays and numbers as one Problem.
Problem problem_of(const Matrix<const float>& PCs, const Matrix<float>& Z, const Matrix<float>& Y,
                   const Matrix<float>& R, const Array<const uint32_t>& batch_labels, uint32_t num_batches,
                   uint32_t max_iterations, uint32_t max_clustering_iterations, float block_proportion,
                   float tolerance, bool early_stopping, float clustering_tolerance, float theta, float tau,
                   float alpha, float sigma, uint32_t chunk_size, uint64_t seed, bool verbose) {
    // Filled by position, so the order must follow the fields of Problem. The sizes come from both
    // dimensions of Z and the rows of Y; the other arrays contribute only their pointers and must
    // agree with those sizes. The arrays must outlive the Problem.
    return Problem{PCs.data(),    Z.data(),         Y.data(),      R.data(),
                   batch_labels.data(), Z.shape(0), Z.shape(1),  Y.shape(0),
                   num_batches,   max_iterations,   max_clustering_iterations,
                   block_proportion, tolerance,     early_stopping, clustering_tolerance,
                   theta,         tau,              alpha,         sigma,
                   chunk_size,    seed,             verbose};
}

// ValueError for a refused call; false when refused.
bool accept(Problem& p, bool products_over_all_cells) {
    // refusal returns null for an acceptable call and the message otherwise. derive modifies p and
    // runs only on accepted values, so accept has to come before p is handed to a run.
    if (const char* reason = p.refusal(products_over_all_cells)) {
        PyErr_SetString(PyExc_ValueError, reason);
        return false;
    }
    p.derive();
    return true;
}

// Runs the chunked form with the interpreter lock released for the whole computation; the policy
// takes it back briefly for progress lines, signal checks and errors.
PyObject* harmony(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("harmony", TAMUL_HARMONY_PARAMETERS, "num_threads");
    return call(sig, args, nargs, kwnames,
                [](Matrix<const float> PCs, Matrix<float> Z, Matrix<float> Y, Matrix<float> R,
                   Array<const uint32_t> batch_labels, uint32_t num_batches, uint32_t max_iterations,
                   uint32_t max_clustering_iterations, float block_proportion, float tolerance,
                   bool early_stopping, float clustering_tolerance, float theta, float tau, float alpha,
                   float sigma, uint32_t chunk_size, uint64_t seed, bool verbose,
                   uint32_t num_threads) -> PyObject* {
                    Problem p = problem_of(PCs, Z, Y, R, batch_labels, num_batches, max_iterations,
                                           max_clustering_iterations, block_proportion, tolerance,
                                           early_stopping, clustering_tolerance, theta, tau, alpha, sigma,
                                           chunk_size, seed, verbose);
                    // The thread count is not part of Problem, so refusal cannot test it. Coming
                    // first, this message wins when other arguments are refused as well.
                    if (num_threads == 0) {
                        PyErr_SetString(PyExc_ValueError, "num_threads must be at least 1");
                        return nullptr;
                    }
                    if (!accept(p, false)) return nullptr;
                    Policy policy(verbose, true);
                    // Built while the lock is still held, after p and policy, so both outlive it.
                    ChunkedHarmony<Policy> run(p, num_threads, policy);
                    bool ok;
                    {
                        // The inner scope ends before the result is examined, so the lock is held
                        // again when the method returns to Python.
                        ReleaseGil unlocked;
                        ok = run.run();
                    }
                    // False has to mean that a Python exception is already set, as the policy's
                    // failing calls leave it; returning nullptr without one makes the interpreter
                    // raise SystemError.
                    if (!ok) return nullptr;
                    Py_RETURN_NONE;
                });
}

// Runs the reference form on the calling thread with the interpreter lock held, except in sections
// passed to the policy's without_lock. Unlike harmony, it asks accept to apply the
// products_over_all_cells variant of the refusal test.
PyObject* harmony_original(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("harmony_original", TAMUL_HARMONY_PARAMETERS);
    return call(sig, args, nargs, kwnames,
                [](Matrix<const float> PCs, Matrix<float> Z, Matrix<float> Y, Matrix<float> R,
                   Array<const uint32_t> batch_labels, uint32_t num_batches, uint32_t max_iterations,
                   uint32_t max_clustering_iterations, float block_proportion, float tolerance,
                   bool early_stopping, float clustering_tolerance, float theta, float tau, float alpha,
                   float sigma, uint32_t chunk_size, uint64_t seed, bool verbose) -> PyObject* {
                    Problem p = problem_of(PCs, Z, Y, R, batch_labels, num_batches, max_iterations,
                                           max_clustering_iterations, block_proportion, tolerance,
                                           early_stopping, clustering_tolerance, theta, tau, alpha, sigma,
                                           chunk_size, seed, verbose);
                    if (!accept(p, true)) return nullptr;
                    Policy policy(verbose, false);
                    ReferenceHarmony<Policy> run(p, policy);
                    if (!run.run()) return nullptr;
                    Py_RETURN_NONE;
                });
}

// The null entry ends the table. The array needs static storage because the module's functions
// keep pointing into it.
PyMethodDef methods[] = {
    TAMUL_METHOD(harmony, "Harmony batch integration of principal components, chunked over threads."),
    TAMUL_METHOD(harmony_original, "Harmony batch integration of principal components on the calling thread."),
    TAMUL_METHOD(normalize_rows, "Scales every row of a float32 matrix to unit Euclidean length."),
    TAMUL_METHOD(label_transfer, "Most common label (and optionally the second) among each cell's neighbours."),
    {nullptr, nullptr, 0, nullptr},
};

// Not const, because the interpreter writes to the definition when it creates the module.
PyModuleDef module_def = module_definition("harmonize",
    "Harmony batch integration of principal components, row normalisation and label transfer\n"
    "by nearest-neighbour votes.",
    methods);

}  // namespace
}  // namespace tamul::harmonize

// All binding happens before the module object is created, so no method can be called with a table
// or BLAS pointer still unset. Any step that fails makes the import fail.
PyMODINIT_FUNC PyInit_harmonize(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    using tamul::bemtor::Fn;
    if (!tamul::bemtor::bind(tamul::harmonize::bemtor, {Fn::srand, Fn::randint, Fn::bin_count_nogil})) return nullptr;
    // Stores SciPy's sgemm and sgemv in two variables of tamul::bemtor, separate from the table
    // bound above.
    if (!tamul::capi::bind_scipy_blas(&tamul::bemtor::blas_sgemm, &tamul::bemtor::blas_sgemv)) return nullptr;
    return PyModule_Create(&tamul::harmonize::module_def);
}
