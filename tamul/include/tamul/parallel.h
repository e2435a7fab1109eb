// Thread-count rules, logical blocks, release of the interpreter lock and first-error capture.
//
// A section of T logical blocks runs block(b) for every b in [0, T) exactly once, whatever team the
// OpenMP runtime grants (OMP_THREAD_LIMIT, OMP_DYNAMIC and nesting can give fewer threads than asked).
// Per-block state is indexed by block number, never by omp_get_thread_num(), so results depend on T
// alone. Blocks of one section must not wait for each other (no barriers inside a block).
#pragma once
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "tamul/py/errors.h"
#include "tamul/py/retake_lock.h"

namespace tamul {

// ---- thread-count rules -------------------------------------------------------------------------

// Clamped: t = min(num_threads, work items); t >= 2 runs parallel, t <= 1 (0 included) serially.
inline uint32_t clamped_threads(uint32_t num_threads, uint64_t work_items) {
    return static_cast<uint32_t>(std::min<uint64_t>(num_threads, work_items));
}
inline bool runs_parallel(uint32_t clamped) { return clamped >= 2; }

// Serial-at-one: 1 runs serially; any other value runs a section, 0 meaning the default team size.
inline bool serial_at_one(uint32_t num_threads) { return num_threads == 1; }

// The runtime's default team size stands in for 0.
inline uint32_t default_if_zero(uint32_t num_threads) {
    return num_threads != 0 ? num_threads : static_cast<uint32_t>(std::max(1, omp_get_max_threads()));
}

// The largest physical team ever started: a few times the core count. More logical blocks than this
// share threads; a huge num_threads must not make the runtime fail to create threads.
inline uint32_t physical_thread_cap() {
    static const uint32_t cap = static_cast<uint32_t>(std::max(4, 4 * omp_get_num_procs()));
    return cap;
}

// ---- failures inside a section ------------------------------------------------------------------

enum class Failure : int { none = 0, no_memory = 1, interrupted = 2, other = 3 };

// The first failure of a section, recorded atomically by whichever block meets it. Workers never call
// the Python API; the calling thread turns the record into an exception after the join.
class FirstFailure {
public:
    // Returns true when this call was the first to record.
    bool record(Failure f) {
        int expected = 0;
        return code_.compare_exchange_strong(expected, static_cast<int>(f), std::memory_order_acq_rel);
    }
    bool failed() const { return code_.load(std::memory_order_acquire) != 0; }
    Failure get() const { return static_cast<Failure>(code_.load(std::memory_order_acquire)); }

    // With the interpreter lock held: sets the Python exception for the recorded failure and returns
    // true, or returns false when nothing failed. An interrupt's exception is already set on the calling
    // thread by the signal check that found it.
    bool raise() const {
        switch (get()) {
            case Failure::none: return false;
            case Failure::no_memory: PyErr_NoMemory(); return true;
            case Failure::interrupted:
                if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
                return true;
            case Failure::other:
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "internal error in a parallel section");
                return true;
        }
        return true;
    }

private:
    std::atomic<int> code_{0};
};

// ---- the interpreter lock -------------------------------------------------------------------------

// Releases the interpreter lock for its lifetime. `if_held` makes it a no-op on a thread that does not
// hold the lock (for native entry points callable from anywhere).
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    struct IfHeld {};
    explicit ReleaseGil(IfHeld) : state_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;
    ~ReleaseGil() { reacquire(); }

    // Takes the lock back early (before raising or returning).
    void reacquire() {
        if (state_ != nullptr) py::take_lock_back(state_);
        state_ = nullptr;
    }

    // Called only by the thread that created the guard: takes the lock, runs the interpreter's pending
    // signal handlers and releases it again. Returns false when a handler raised; its exception stays set
    // on this thread and is raised after the join. Once one has, later checks (of the same thread's later
    // blocks) run no handler: Python code must not run with an exception set, and the first one is kept.
    bool check_signals() {
        if (state_ == nullptr) return true;
        py::take_lock_back(state_);
        const bool ok = PyErr_Occurred() == nullptr && PyErr_CheckSignals() == 0;
        state_ = PyEval_SaveThread();
        return ok;
    }

private:
    PyThreadState* state_;
};

// Takes the interpreter lock from a worker and releases it at once, doing no work under it: the
// handshake some sections make when a block starts and when it ends. Callable on any thread while the
// section's calling thread has released the lock.
inline void pass_interpreter_lock() {
    const PyGILState_STATE state = py::ensure_lock();
    PyGILState_Release(state);
}

// ---- logical blocks -----------------------------------------------------------------------------

// True on the thread that started the current section (the one that holds the interpreter's thread
// state): only it may check for signals.
inline bool is_calling_thread() { return omp_get_thread_num() == 0; }

// Runs block(b); no C++ exception leaves it (a parallel region must not be left by one): it is recorded,
// a failed allocation (a container past its largest size too) as no_memory.
template <class Block>
void run_one_block(Block& block, uint32_t b, FirstFailure& failure) noexcept {
    try {
        block(b);
    } catch (...) {
        failure.record(py::handling_allocation_failure() ? Failure::no_memory : Failure::other);
    }
}

// Runs block(b) for b = 0 .. num_blocks - 1, each exactly once, on at most physical_thread_cap()
// threads. A C++ exception escaping a block is recorded in `failure` (a failed allocation as no_memory)
// instead of leaving the parallel region; that block stops, the others go on.
template <class Block>
void run_blocks(uint32_t num_blocks, FirstFailure& failure, Block&& block) {
    if (num_blocks == 0) return;
    const int team = static_cast<int>(std::min(num_blocks, physical_thread_cap()));
#pragma omp parallel num_threads(team)
    {
        // 64-bit block counter: with num_blocks near 2^32, a 32-bit b + granted would wrap and rerun blocks.
        const uint64_t granted = static_cast<uint64_t>(omp_get_num_threads());
        for (uint64_t b = static_cast<uint64_t>(omp_get_thread_num()); b < num_blocks; b += granted)
            run_one_block(block, static_cast<uint32_t>(b), failure);
    }
}

// Block b's share [begin, end) of n items split into `blocks` contiguous shares of ceil(n / blocks).
struct Share {
    uint64_t begin, end;
};
inline Share equal_share(uint64_t n, uint32_t blocks, uint32_t b) {
    const uint64_t chunk = (n + blocks - 1) / blocks;
    const uint64_t begin = std::min<uint64_t>(static_cast<uint64_t>(b) * chunk, n);
    const uint64_t end = b + 1 == blocks ? n : std::min<uint64_t>(begin + chunk, n);
    return {begin, std::max(begin, end)};
}

}  // namespace tamul
