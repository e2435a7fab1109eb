// scalix: trimmed-mean normalisation factors of pseudobulk samples, delivered as effective library
// sizes (factor x library size, the factors rescaled to a geometric mean of 1).
//
// Every sample's factor is computed by the same expressions on every path, and the rescaling runs on
// the calling thread after all samples are done, so the result does not depend on the thread count.
#include "tamul/py/module.h"

#include <vector>

#include "scalix/tmm.h"
#include "tamul/fork_handler.h"
#include "tamul/py/section.h"

namespace tamul::scalix {
namespace {

using namespace tamul::py;

using library_size_types = type_list<int64_t, uint64_t, float, double>;

// Clamped over samples: T = min(num_threads, S) >= 2 runs T blocks of contiguous samples without the
// interpreter lock, each with its own work set; otherwise one work set on the calling thread. A block
// whose work set cannot be allocated computes none of its samples; MemoryError is raised after the
// join, before the rescaling. O(S G) time (the rankings are radix sorts); G x 40 to 48 bytes of
// scratch per block.
constexpr auto calc_scalix_sig = signature("calc_scalix", "X", "logratio_trim", "sum_trim", "A_cutoff", "ref_sample",
                                           "scalix", "library_size", "num_threads");
PyObject* calc_scalix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<Select<numeric, 0>, Select<library_size_types, 6>>(
        calc_scalix_sig, args, nargs, kwnames,
        []<class T, class L>(Matrix<const T> X, float logratio_trim, float sum_trim, float A_cutoff,
                             uint32_t ref_sample, Array<float> scalix, Array<L> library_size,
                             uint32_t num_threads) -> PyObject* {
            const auto S = static_cast<uint32_t>(X.shape(0));
            const auto G = static_cast<uint32_t>(X.shape(1));
            if (S == 0) return raise_value_error("X has no samples (rows)");
            if (G == 0) return raise_value_error("X has no genes (columns)");
            const L* sizes = library_size.data();

            const float ref_size = static_cast<float>(sizes[ref_sample]);
            std::vector<float> inverse_relative_size(S);
            for (uint32_t i = 0; i < S; ++i) inverse_relative_size[i] = inverse_relative(ref_size, sizes[i]);
            const float inverse_ref_size = inverse_of(sizes[ref_sample]);
            const T* ref_row = X.data() + static_cast<uint64_t>(ref_sample) * G;
            std::vector<float> log_normalized_ref(G);
            for (uint32_t j = 0; j < G; ++j) log_normalized_ref[j] = log_normalized(ref_row[j], inverse_ref_size);

            const Reference<T> ref{ref_row, log_normalized_ref.data(), inverse_ref_size};
            const Trimming trim{logratio_trim, sum_trim, A_cutoff};
            auto samples = [&](uint64_t begin, uint64_t end, WorkSet<T>& w) {
                for (uint64_t i = begin; i < end; ++i)
                    scalix[i] = sample_factor(X.data() + i * G, ref, G, inverse_of(sizes[i]),
                                              inverse_relative_size[i], trim, w);
            };

            // Proportional shares of the samples; the serial path's allocation failure propagates as
            // MemoryError, a block's is recorded.
            FirstFailure failure;
            run_section(Threads::clamped(num_threads, S), Lock::release, failure, ProportionalShares{S},
                        [&](uint64_t begin, uint64_t end) {
                            WorkSet<T> w;
                            w.resize(G);  // std::bad_alloc in a block: recorded, its samples are skipped
                            samples(begin, end, w);
                        });
            if (raise_failure(failure)) return nullptr;
            effective_library_sizes(scalix.data(), sizes, S);
            Py_RETURN_NONE;
        });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(calc_scalix,
                 "Effective library sizes of pseudobulk samples from weighted trimmed-mean normalisation factors."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("scalix",
    "Trimmed-mean normalisation of pseudobulk samples: weighted trimmed means of log ratios against a\n"
    "reference sample, delivered as effective library sizes.",
    methods);

}  // namespace
}  // namespace tamul::scalix

PyMODINIT_FUNC PyInit_scalix(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    return PyModule_Create(&tamul::scalix::module_def);
}
