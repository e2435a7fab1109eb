// Taking the interpreter lock back while the interpreter may be exiting.
//
// Once the interpreter has begun to finalize, any thread other than the finalizing one that asks for the
// lock is ended by the interpreter with pthread_exit (up to 3.13). That forced unwind aborts the process
// ("terminate called without an active exception") at the first frame that cannot unwind: a noexcept
// function, a destructor, a parallel region. So such a thread, typically a daemon thread inside a long
// call when the main thread exits, waits here for the process to end instead, as the interpreter itself
// makes it do from 3.14 on. Every place that takes the lock goes through take_lock_back or ensure_lock.
#pragma once
#include <cxxabi.h>
#include <unistd.h>

#include "tamul/py/python.h"

namespace tamul::py {

// Read without the lock (the interpreter keeps the flag atomic).
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The interpreter finalizes on the process's main thread; it alone may still take the lock then.
inline bool lock_refused_to_this_thread() noexcept { return interpreter_finalizing() && ::gettid() != ::getpid(); }

[[noreturn]] inline void wait_for_process_exit() noexcept {
    for (;;) ::pause();
}

// Runs `take`, a call that takes the lock, unless the interpreter would end this thread in it.
template <class Take>
decltype(auto) take_lock_safely(Take&& take) {
    if (lock_refused_to_this_thread()) wait_for_process_exit();
    try {
        return take();
    } catch (abi::__forced_unwind&) {
        // Finalization began between the check and the call, and the interpreter is ending this thread.
        // The lock was left free; stay here rather than unwind.
        wait_for_process_exit();
    }
}

// PyEval_RestoreThread(state) for a thread that released the lock.
inline void take_lock_back(PyThreadState* state) {
    take_lock_safely([state] { PyEval_RestoreThread(state); });
}

// PyGILState_Ensure(), on any thread.
inline PyGILState_STATE ensure_lock() {
    return take_lock_safely([] { return PyGILState_Ensure(); });
}

}  // namespace tamul::py
