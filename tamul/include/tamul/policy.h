// The policy object: what a kernel templated on it may ask of its caller. Kernels include no Python;
// whatever touches the interpreter (progress lines, signal checks, the lock around sections, errors
// that have no return path) or the outside world (reads, waits) reaches them through the policy that
// the module's binding code hands in. Each module names its policy type `Policy`, in its own
// namespace; a module constrains its kernels with `KernelPolicy` or with a refinement of it that adds
// what its kernels ask for besides.
#pragma once
#include <concepts>

namespace tamul {

namespace bemtor {
struct Table;
}

// What every policy answers: whether the call goes on. check_signals() runs the interpreter's pending
// signal handlers (or polls for an interrupt) and returns false when the call is to stop, the reason
// kept by the policy until the caller raises it.
template <class P>
concept KernelPolicy = requires(P& policy) {
    { policy.check_signals() } -> std::same_as<bool>;
};

// A policy that also hands its kernels the functions the module bound from bemtor at import.
template <class P>
concept BemtorPolicy = KernelPolicy<P> && requires(const P& policy) {
    { policy.bemtor() } -> std::same_as<const bemtor::Table&>;
};

}  // namespace tamul
