// What Harmony's kernels ask of the caller's policy: bemtor's functions, the signal checks, the progress
// lines and the errors of a run, and for its sections the interpreter lock and the report of a failure
// that cannot be raised. Each operation that returns bool returns false with the Python error set.
#pragma once
#include <concepts>
#include <cstdint>

#include "harmonize/formulas.h"
#include "tamul/parallel.h"
#include "tamul/policy.h"

namespace tamul::harmonize {

// without_lock(section) runs section() with the interpreter lock released (a held lock is taken back
// afterwards); report_unraisable(function, failure) hands a section's failure to the unraisable hook
// under the function's qualified name.
template <class P>
concept SectionPolicy = requires(P& policy, void (&section)(), const FirstFailure& failure) {
    policy.without_lock(section);
    policy.report_unraisable("function", failure);
};

template <class P>
concept HarmonyPolicy = BemtorPolicy<P> && SectionPolicy<P> &&
    requires(P& policy, float value, uint32_t iteration, const Objective& objective, Failure failure) {
        { policy.initial_line(value) } -> std::same_as<bool>;
        { policy.clustering_line(iteration, objective) } -> std::same_as<bool>;
        { policy.round_line(iteration, iteration, objective) } -> std::same_as<bool>;
        { policy.converged_line(iteration) } -> std::same_as<bool>;
        { policy.failed_line(iteration) } -> std::same_as<bool>;
        { policy.raise(failure) } -> std::same_as<bool>;  // sets the failure's exception
    };

}  // namespace tamul::harmonize
