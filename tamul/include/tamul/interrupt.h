// InterruptGuard: lets a long parallel section that runs without the interpreter lock notice Ctrl-C.
//
// The interpreter's C-level signal handler writes one byte to its signal wakeup descriptor. While a guard
// lives, that descriptor is the write end of a private socket pair (installed only on the interpreter's
// main thread, the one whose signals the interpreter handles); workers poll the read end with a
// non-blocking one-byte receive at points of their choosing and stop once any of them has received a
// byte. After the join the calling thread decides what the interrupt means: check_signals() runs the
// interpreter's handlers, whose exception (normally KeyboardInterrupt) the call then raises.
//
//   InterruptGuard guard;                 // lock held
//   if (!guard.ok()) return nullptr;      // OSError etc. already set
//   { ReleaseGil unlocked; ... workers: if (guard.poll()) stop; ... }
//   if (guard.interrupted() && !guard.check_signals()) return nullptr;
//
// On destruction (lock held, in every case) the previous wakeup descriptor is restored and both sockets
// are closed. An exception being raised at that moment is kept.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "tamul/py/errors.h"
#include "tamul/py/ref.h"

namespace tamul {

class InterruptGuard {
public:
    // With the interpreter lock held. On failure ok() is false with the Python error set, and nothing
    // is left installed.
    InterruptGuard() { ok_ = open(); }
    ~InterruptGuard() { close(); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    bool ok() const { return ok_; }
    // True when the guard replaced the wakeup descriptor (the calling thread is the main thread).
    bool installed() const { return installed_; }

    // Any thread, without the lock: receives at most one byte without waiting; a byte sets the shared
    // flag. Returns the flag (set by this poll or an earlier one of any thread).
    bool poll() noexcept {
        char signal_byte;
        if (::recv(fds_[0], &signal_byte, 1, MSG_DONTWAIT) == 1) interrupted_.fetch_or(1, std::memory_order_acq_rel);
        return interrupted();
    }
    bool interrupted() const noexcept { return interrupted_.load(std::memory_order_acquire) != 0; }

    // Calling thread, lock held, after the join: discards the bytes still waiting, clears the flag and
    // runs the interpreter's pending signal handlers. Returns false with the handler's exception set
    // when one raised; true when none did (the section may go on).
    bool check_signals() {
        char sink[64];
        while (::recv(fds_[0], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        interrupted_.store(0, std::memory_order_release);
        return PyErr_CheckSignals() == 0;
    }

private:
    // 1 on the interpreter's main thread, 0 elsewhere, -1 with the error set.
    static int on_main_thread() {
        py::Ref threading(PyImport_ImportModule("threading"));
        if (!threading) return -1;
        py::Ref main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
        if (!main) return -1;
        py::Ref ident(PyObject_GetAttrString(main.get(), "ident"));
        if (!ident) return -1;
        if (ident.get() == Py_None) return 0;
        const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
        if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
        return main_ident == PyThread_get_thread_ident() ? 1 : 0;
    }

    // signal.set_wakeup_fd(fd); stores the previous descriptor in `previous`.
    static bool set_wakeup_fd(int fd, int* previous) {
        py::Ref signal(PyImport_ImportModule("signal"));
        if (!signal) return false;
        py::Ref result(PyObject_CallMethod(signal.get(), "set_wakeup_fd", "i", fd));
        if (!result) return false;
        const long old = PyLong_AsLong(result.get());
        if (old == -1 && PyErr_Occurred()) return false;
        if (previous != nullptr) *previous = static_cast<int>(old);
        return true;
    }

    bool open() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
            fds_[0] = fds_[1] = -1;
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        const int main = on_main_thread();
        if (main < 0) return false;
        if (main == 1) {
            if (!set_wakeup_fd(fds_[1], &old_fd_)) return false;
            installed_ = true;
        }
        return true;
    }

    void close() {
        py::SavedError saved;
        if (installed_ && !set_wakeup_fd(old_fd_, nullptr)) {
            // The previous descriptor is no longer valid: leave none rather than our closed socket.
            PyErr_WriteUnraisable(nullptr);
            if (!set_wakeup_fd(-1, nullptr)) PyErr_Clear();
        }
        installed_ = false;
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[0] = fds_[1] = -1;
    }

    int fds_[2] = {-1, -1};  // read end, write end
    int old_fd_ = -1;
    bool installed_ = false;
    bool ok_ = false;
    std::atomic<uint32_t> interrupted_{0};
};

}  // namespace tamul
