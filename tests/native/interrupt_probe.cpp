// A test-only module: exercises InterruptGuard on its own, around a parallel section whose blocks poll
// until a signal arrives or a deadline passes.
#include "tamul/py/module.h"

#include <unistd.h>

#include <chrono>

#include "tamul/interrupt.h"
#include "tamul/py/section.h"

namespace {

using namespace tamul::py;

// The interpreter's current wakeup descriptor, read by swapping it out and back.
bool current_wakeup_fd(long& fd) {
    Ref signal(PyImport_ImportModule("signal"));
    if (!signal) return false;
    Ref current(PyObject_CallMethod(signal.get(), "set_wakeup_fd", "i", -1));
    if (!current) return false;
    fd = PyLong_AsLong(current.get());
    Ref restored(PyObject_CallMethod(signal.get(), "set_wakeup_fd", "l", fd));
    return static_cast<bool>(restored);
}

// spin(num_threads, seconds) -> (interrupted, installed, wakeup_fd_during): num_threads blocks poll every
// millisecond until one receives a byte or `seconds` pass. After an interrupt the pending handlers run:
// their exception is raised, or (when none raises) interrupted is True. wakeup_fd_during is the wakeup
// descriptor while the guard lived (-2 off the main thread, where it cannot be read).
constexpr auto spin_sig = signature("spin", "num_threads", "seconds");
PyObject* spin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(spin_sig, args, nargs, kwnames, [](uint32_t num_threads, double seconds) -> PyObject* {
        tamul::InterruptGuard guard;
        if (!guard.ok()) return nullptr;
        long during = -2;
        if (guard.installed() && !current_wakeup_fd(during)) return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        {
            tamul::FirstFailure failure;
            tamul::py::ReleaseGil unlocked;
            tamul::run_blocks(num_threads, failure, [&](uint32_t) {
                while (!guard.poll() && std::chrono::steady_clock::now() < deadline) usleep(1000);
            });
        }
        const bool interrupted = guard.interrupted();
        if (interrupted && !guard.check_signals()) return nullptr;
        return Py_BuildValue("(OOl)", interrupted ? Py_True : Py_False, guard.installed() ? Py_True : Py_False,
                             during);
    });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(spin, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("interrupt_probe",
    nullptr,
    methods);

}  // namespace

PyMODINIT_FUNC PyInit_interrupt_probe(void) { return PyModule_Create(&module_def); }
