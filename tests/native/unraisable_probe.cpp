// A test-only module: reports a MemoryError through the shared unraisable reporter, on the calling
// thread with the interpreter lock held or on a thread that has never held it, as the modules' helpers
// without an error return do.
#include "tamul/py/module.h"

#include <thread>

#include "tamul/py/section.h"
#include "tamul/py/errors.h"

namespace {

using namespace tamul::py;

// report(printed, other_thread) -> None, the report made under the name "unraisable_probe.helper".
constexpr auto report_sig = signature("report", "printed", "other_thread");
PyObject* report(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(report_sig, args, nargs, kwnames, [](bool printed, bool other_thread) -> PyObject* {
        const Echo echo = printed ? Echo::printed : Echo::none;
        auto helper = [echo] { report_unraisable("unraisable_probe.helper", PyErr_NoMemory, echo); };
        if (other_thread) {
            tamul::py::ReleaseGil unlocked;
            std::thread(helper).join();
        } else {
            helper();
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(report, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("unraisable_probe", nullptr, methods);

}  // namespace

PyMODINIT_FUNC PyInit_unraisable_probe(void) { return PyModule_Create(&module_def); }
