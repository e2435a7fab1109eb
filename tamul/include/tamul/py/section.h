// Sections as a module function runs them: the serial path or a section of T blocks, with the
// interpreter lock released or held, by a thread rule and a split rule (parallel.h). Here is what
// touches the interpreter around a section: releasing and retaking its lock, signal checks on the
// calling thread and raising a recorded failure.
//
//   FirstFailure failure;
//   py::run_section(Threads::clamped(num_threads, n), Lock::release, failure, EqualShares{n},
//                   [&](uint64_t begin, uint64_t end) { kernel(begin, end); });
//   if (py::raise_failure(failure)) return nullptr;
//
// or, for several sections (and serial steps between them) under one release of the lock:
//
//   py::Section section(Threads::clamped(num_threads, n), Lock::release, failure);
//   section.run(EqualShares{n}, ...);                // body(begin, end) or body(b, begin, end)
//   section.run_blocks([&](uint32_t b) { ... });     // body(b), b < section.blocks()
//   ... inside a block: if (!section.signals_ok()) return;
//   if (section.raise()) return nullptr;             // takes the lock back first
#pragma once
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tamul/parallel.h"
#include "tamul/py/python.h"
#include "tamul/py/retake_lock.h"

namespace tamul::py {

// ---- the interpreter lock -------------------------------------------------------------------------

// Releases the interpreter lock for its lifetime. `if_held` makes it a no-op on a thread that does not
// hold the lock (for native entry points callable from anywhere).
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    struct IfHeld {};
    explicit ReleaseGil(IfHeld) : state_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    // A guard that releases nothing (its checks run no handler).
    struct KeepHeld {};
    explicit ReleaseGil(KeepHeld) : state_(nullptr) {}
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;
    ~ReleaseGil() { reacquire(); }

    // Takes the lock back early (before raising or returning).
    void reacquire() {
        if (state_ != nullptr) take_lock_back(state_);
        state_ = nullptr;
    }

    // Called only by the thread that created the guard: takes the lock, runs the interpreter's pending
    // signal handlers and releases it again. Returns false when a handler raised; its exception stays set
    // on this thread and is raised after the join. Once one has, later checks (of the same thread's later
    // blocks) run no handler: Python code must not run with an exception set, and the first one is kept.
    bool check_signals() {
        if (state_ == nullptr) return true;
        take_lock_back(state_);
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
// While the interpreter exits it refuses the lock to every thread but the one that finalizes; then
// the handshake is skipped, since a worker would wait for good while its calling thread waits for it.
inline void pass_interpreter_lock() {
    if (lock_refused_to_this_thread()) return;
    const PyGILState_STATE state = ensure_lock();
    PyGILState_Release(state);
}

// ---- failures and signals -------------------------------------------------------------------------

// With the interpreter lock held: sets the Python exception for the recorded failure and returns true,
// or returns false when nothing failed. An interrupt's exception is already set on the calling thread
// by the signal check that found it. A C++ exception that a block let out (other than a failed
// allocation) is thrown again instead, for the face's net: SystemError naming the function, as on the
// serial path.
inline bool raise_failure(const FirstFailure& failure) {
    failure.rethrow_if_thrown();
    switch (failure.get()) {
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

// An interrupt check at a check point of a block running under `unlocked` (the guard the calling thread
// created for the section). Returns false, with the failure recorded, when a signal handler raised.
// Blocks on other threads return true at once: their signal checks could never run a handler.
inline bool section_signals_ok(ReleaseGil& unlocked, FirstFailure& failure) {
    if (!is_calling_thread() || unlocked.check_signals()) return true;
    failure.record(Failure::interrupted);
    return false;
}

// ---- the runner -----------------------------------------------------------------------------------

// What a section does with the interpreter lock: releases it (the caller holds it), keeps it, or
// releases it when the calling thread holds it (native entry points callable from anywhere).
enum class Lock { release, hold, release_if_held };

// The sections of one call by one thread rule. On the serial path nothing is released and every run
// is one call on the calling thread; otherwise the lock is released as `lock` says from construction
// until reacquire() or destruction, and each run is a section of blocks() blocks.
class Section {
public:
    Section(Threads threads, Lock lock, FirstFailure& failure)
        : threads_(threads), failure_(failure), unlocked_(release(threads.serial ? Lock::hold : lock)) {}
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    bool serial() const { return threads_.serial; }
    uint32_t blocks() const { return threads_.blocks; }
    FirstFailure& failure() const { return failure_; }

    // body(begin, end), or body(b, begin, end), over the split: split.whole() on the serial path (with b
    // = 0), block b's split.share(b, blocks()) in a section. A split with no items starts no threads.
    // Each run returns false once a block has failed (on the serial path failures propagate as C++
    // exceptions, except a signal check's).
    template <class Split, class Body>
    bool run(const Split& split, Body&& body) {
        const Share whole = split.whole();
        if (threads_.serial) {
            call(body, 0u, whole);
        } else if (whole.begin != whole.end) {
            const uint32_t blocks = threads_.blocks;
            tamul::run_blocks(blocks, failure_, [&](uint32_t b) { call(body, b, split.share(b, blocks)); });
        }
        return !failure_.failed();
    }

    // The same for items too cheap to be worth a block each: blocks of at least `grain` items, so
    // min(blocks(), ceil(items / grain)) of them (the body must not rely on b covering every block).
    // No items run nothing, on the serial path too.
    template <class Split, class Body>
    bool run_in_grains(uint64_t grain, const Split& split, Body&& body) {
        const Share whole = split.whole();
        const uint64_t items = whole.end - whole.begin;
        if (items == 0) return !failure_.failed();
        if (threads_.serial) {
            call(body, 0u, whole);
        } else {
            const uint64_t grains = (items + grain - 1) / grain;
            const uint32_t blocks = static_cast<uint32_t>(std::min<uint64_t>(threads_.blocks, grains));
            tamul::run_blocks(blocks, failure_, [&](uint32_t b) { call(body, b, split.share(b, blocks)); });
        }
        return !failure_.failed();
    }

    // body(b) for every block b of a section; body(0) on the serial path.
    template <class Body>
    bool run_blocks(Body&& body) {
        if (threads_.serial)
            body(0u);
        else
            tamul::run_blocks(threads_.blocks, failure_, body);
        return !failure_.failed();
    }

    // For a section made with Lock::hold: a guard that releases the lock for its lifetime, on the
    // parallel path only (the serial path keeps it).
    ReleaseGil release_lock() const { return threads_.serial ? ReleaseGil(ReleaseGil::KeepHeld{}) : ReleaseGil(); }

    // At a check point: the calling thread runs the interpreter's pending signal handlers (on the serial
    // path with the lock it holds; in a section, where the lock is released, by taking it back for the
    // check; other threads at once return true). False, with the failure recorded, when a handler raised.
    bool signals_ok() {
        if (!threads_.serial) return section_signals_ok(unlocked_, failure_);
        if (PyErr_Occurred() == nullptr && PyErr_CheckSignals() == 0) return true;
        failure_.record(Failure::interrupted);
        return false;
    }

    // Takes the lock back early (before raising or returning).
    void reacquire() { unlocked_.reacquire(); }

    // Takes the lock back and raises the recorded failure: true when one was raised.
    bool raise() {
        reacquire();
        return raise_failure(failure_);
    }

private:
    static ReleaseGil release(Lock lock) {
        switch (lock) {
            case Lock::release: return ReleaseGil();
            case Lock::release_if_held: return ReleaseGil(ReleaseGil::IfHeld{});
            case Lock::hold: break;
        }
        return ReleaseGil(ReleaseGil::KeepHeld{});
    }

    template <class Body>
    static void call(Body& body, uint32_t b, Share share) {
        if constexpr (std::is_invocable_v<Body&, uint32_t, uint64_t, uint64_t>)
            body(b, share.begin, share.end);
        else
            body(share.begin, share.end);
    }

    Threads threads_;
    FirstFailure& failure_;
    ReleaseGil unlocked_;
};

// One section (or the serial path): see Section::run.
template <class Split, class Body>
void run_section(Threads threads, Lock lock, FirstFailure& failure, const Split& split, Body&& body) {
    Section section(threads, lock, failure);
    section.run(split, body);
}

}  // namespace tamul::py
