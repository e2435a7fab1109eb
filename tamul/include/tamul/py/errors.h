// The binding layer's argument-error texts, each formatted in one place.
#pragma once
#include <string>

#include "tamul/py/dtype.h"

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

}  // namespace tamul::py
