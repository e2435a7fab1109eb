// Reports of failures that cannot be raised: a function that runs without the interpreter lock, or has
// no error return, hands its failure to the interpreter's hook for unraisable exceptions.
#pragma once
#include "tamul/py/python.h"

namespace tamul::py {

// Whether the exception is also printed, with its traceback, to standard error before the hook sees it.
enum class Echo { none, printed };

// Takes the interpreter lock for the report (from any thread, held or not), sets the failure's exception
// through `set_error` and hands it to the unraisable-exception hook with `where`, the function's name,
// as the object. `set_error` may run twice (once more for the printed copy).
template <class SetError>
void report_unraisable(const char* where, SetError&& set_error, Echo echo = Echo::none) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    if (echo == Echo::printed) {
        set_error();
        PyErr_PrintEx(0);
    }
    PyObject* context = PyUnicode_FromString(where);
    set_error();
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
    PyGILState_Release(gil);
}

}  // namespace tamul::py
