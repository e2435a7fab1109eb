// The binding layer's argument-error texts, each formatted in one place, the report of failures that
// cannot be raised, and the exception net that turns C++ exceptions into Python ones at every face.
#pragma once
#include <cxxabi.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "tamul/allocation.h"
#include "tamul/py/dtype.h"
#include "tamul/py/retake_lock.h"

namespace tamul::py {

inline bool fail_none(const char* name) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", name);
    return false;
}

inline bool fail_type(const char* name, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(got)->tp_name);
    return false;
}

inline bool fail_dtype(const char* expected, ElementType got, const char* got_format) {
    const char* got_name = element_type_name(got);
    if (got_name != nullptr)
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got '%s'", "'", expected, "'",
                     got_name);
    else
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got '%s'", "'", expected, "'",
                     got_format ? got_format : "?");
    return false;
}

inline bool fail_no_signature() {
    PyErr_SetString(PyExc_TypeError, "No matching signature found");
    return false;
}

// A number outside the range of the C type named `type_name`.
inline bool fail_negative(const char* type_name) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", type_name);
    return false;
}
inline bool fail_too_large(const char* type_name) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", type_name);
    return false;
}

// An object (a list element, an attribute) that is not of the type a function reads it as.
inline bool fail_cannot_convert(PyObject* got, const char* type_name) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(got)->tp_name, type_name);
    return false;
}

// None where a function takes the length of a list, or its first item: the interpreter's own error of
// that operation on None.
// A row-pointer array (indptr, Ap) holds at least its leading 0; a count derived from an empty one would
// wrap. False, with ValueError "<name> must have at least one entry" set, when it is empty.
inline bool refuse_empty_pointers(uint64_t length, const char* name) {
    if (length != 0) return true;
    PyErr_Format(PyExc_ValueError, "%s must have at least one entry", name);
    return false;
}

// ValueError with a module's own message; false, like the other fail_ helpers.
inline bool fail_value(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}
inline bool fail_value(const std::string& message) { return fail_value(message.c_str()); }

// The same for a function body that returns its result object: `return raise_value_error(...)`.
inline PyObject* raise_value_error(const char* message) {
    fail_value(message);
    return nullptr;
}
inline PyObject* raise_value_error(const std::string& message) { return raise_value_error(message.c_str()); }

inline bool fail_none_len() {
    if (PyObject_Size(Py_None) >= 0) PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return false;
}
inline bool fail_none_subscript() {
    PyObject* zero = PyLong_FromLong(0);
    if (zero == nullptr) return false;
    PyObject* item = PyObject_GetItem(Py_None, zero);
    Py_DECREF(zero);
    Py_XDECREF(item);
    if (item != nullptr) PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return false;
}

// Keeps the exception being raised (if any) aside for its lifetime, so that cleanup code can call the
// interpreter; the exception is set again on destruction.
class SavedError {
public:
#if PY_VERSION_HEX >= 0x030C0000
    SavedError() : exc_(PyErr_GetRaisedException()) {}
    ~SavedError() {
        if (exc_ != nullptr) PyErr_SetRaisedException(exc_);
    }
#else
    SavedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~SavedError() {
        if (type_ != nullptr) PyErr_Restore(type_, value_, traceback_);
    }
#endif
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

// ---- failures that cannot be raised -------------------------------------------------------------------

// Whether the exception is also printed, with its traceback, to standard error before the hook sees it.
enum class Echo { none, printed };

// For a function that has no error return (it runs without the interpreter lock, or its caller cannot
// be told): takes the lock for the report, from any thread, held or not; sets the failure's exception
// through `set_error` (which may run twice: once more for the printed copy) and hands it to the
// interpreter's hook for unraisable exceptions with `where`, the function's name, as the object. An
// error the caller had set stays set. While the interpreter exits, a thread it refuses the lock to
// drops the report rather than wait for good (a section's worker would hold up its calling thread).
template <class SetError>
void report_unraisable(const char* where, SetError&& set_error, Echo echo = Echo::none) {
    if (lock_refused_to_this_thread()) return;
    const PyGILState_STATE gil = ensure_lock();
    {
        SavedError pending;
        if (echo == Echo::printed) {
            set_error();
            PyErr_PrintEx(0);
        }
        PyObject* context = PyUnicode_FromString(where);
        set_error();
        PyErr_WriteUnraisable(context);
        Py_XDECREF(context);
    }
    PyGILState_Release(gil);
}

// ---- the exception net ------------------------------------------------------------------------------
//
// No C++ exception may leave a function that the interpreter or another module calls: it would end the
// process. Every such face catches everything and turns it into a Python exception here.

#ifdef TAMUL_MODULE_NAME
inline constexpr const char* net_module_name = TAMUL_MODULE_NAME;
#else
inline constexpr const char* net_module_name = "tamul";
#endif
#ifdef TAMUL_PACKAGE
inline constexpr const char* net_package_name = TAMUL_PACKAGE;
#else
inline constexpr const char* net_package_name = "tamul";
#endif

namespace detail {

// A thread's forced unwind (pthread_exit, also from a lock taken back during interpreter exit) is no
// error: it must go on to the thread's end, so every net rethrows it. Call only inside a catch handler.
// A forced unwind carries no exception object, so its handler binds a reference to null: the runtime's
// own way of catching it, which UndefinedBehaviorSanitizer would stop at.
__attribute__((no_sanitize("null"))) inline void pass_forced_unwind() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

}  // namespace detail

using tamul::handling_allocation_failure;  // in tamul/allocation.h, shared with the sections

// Inside a catch handler, with the interpreter lock held: sets the Python exception for the C++
// exception being handled and returns nullptr. A failed allocation becomes MemoryError; anything else
// SystemError "<module>.<function>: unexpected internal error: ...".
inline PyObject* raise_from_current_exception(const char* function) {
    detail::pass_forced_unwind();
    if (handling_allocation_failure()) return PyErr_NoMemory();
    try {
        throw;
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "%s.%s: unexpected internal error: %.500s", net_module_name, function,
                     e.what());
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "%s.%s: unexpected internal error: an exception of unknown type",
                     net_module_name, function);
    }
    return nullptr;
}

// A function's name as a template argument (a string literal), for the nets of method-table entries and
// published native functions.
template <std::size_t N>
struct FunctionName {
    char text[N];
    constexpr FunctionName(const char (&name)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
    }
};

// Runs a Python face's work, body() -> PyObject* (nullptr with the error set), inside the net. The
// lock must be held when body() returns or throws (scoped releases inside it have been unwound).
template <class Body>
PyObject* netted(const char* function, Body&& body) {
    try {
        return body();
    } catch (...) {
        return raise_from_current_exception(function);
    }
}

// Inside a catch handler, with or without the interpreter lock: for a native function that has no
// error return. The exception, turned as above, goes to the interpreter's hook for unraisable
// exceptions under "<package>.<module>.<function>"; the caller returns with its output undefined.
inline void report_current_exception_unraisable(const char* function) {
    detail::pass_forced_unwind();
    char where[256];  // no allocation that could throw inside the handler
    std::snprintf(where, sizeof where, "%s.%s.%s", net_package_name, net_module_name, function);
    report_unraisable(where, [function] { raise_from_current_exception(function); });
}

}  // namespace tamul::py
