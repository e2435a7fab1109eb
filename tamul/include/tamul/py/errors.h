// The binding layer's argument-error texts, each formatted in one place.
#pragma once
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

}  // namespace tamul::py
