// Conversion of one bound argument to the C++ type that a Python function declares for it.
#pragma once
#include <cstdint>
#include <limits>

#include "tamul/py/array.h"
#include "tamul/py/errors.h"
#include "tamul/py/ref.h"

namespace tamul::py {

// A Python list (exactly `list`), borrowed for the call. Its items are borrowed too: a function that
// uses an item's memory after running Python code or without the interpreter lock holds a Ref to it.
struct List {
    PyObject* object = nullptr;
    Py_ssize_t size() const { return PyList_GET_SIZE(object); }
    PyObject* operator[](Py_ssize_t i) const { return PyList_GET_ITEM(object, i); }
};

// A list parameter that lets None through (object == Py_None), for functions whose first use of the
// list reports None with the interpreter's own error (fail_none_len, fail_none_subscript).
struct ListOrNone : List {
    bool is_none() const { return object == Py_None; }
};

// Any object, passed through unchecked (nullptr when an optional argument was omitted).
struct Object {
    PyObject* object = nullptr;
};

template <class T>
struct Converter;

template <class T, int Dims, unsigned Flags>
struct Converter<Array<T, Dims, Flags>> {
    static bool convert(PyObject* obj, const char* name, Array<T, Dims, Flags>& out) {
        return out.acquire(obj, name, Array<T, Dims, Flags>::is_optional);
    }
};

template <>
struct Converter<Object> {
    static bool convert(PyObject* obj, const char*, Object& out) {
        out.object = obj;
        return true;
    }
};

template <>
struct Converter<List> {
    static bool convert(PyObject* obj, const char* name, List& out) {
        if (obj == nullptr || obj == Py_None) return fail_none(name);
        if (!PyList_CheckExact(obj)) return fail_type(name, "list", obj);
        out.object = obj;
        return true;
    }
};

template <>
struct Converter<ListOrNone> {
    static bool convert(PyObject* obj, const char* name, ListOrNone& out) {
        if (obj == Py_None) {
            out.object = obj;
            return true;
        }
        return Converter<List>::convert(obj, name, out);
    }
};

// The integer 0, created once and kept for the life of the process.
inline PyObject* long_zero() {
    static PyObject* zero = PyLong_FromLong(0);
    return zero;
}

// Unsigned integers: the interpreter's index conversion, then the range texts of the binding layer.
// The type names are the ones users see in OverflowError messages. Every value above the type's range
// gets "value too large", however many bits it has; only a 64-bit parameter leaves values of 2^64 or
// more to the interpreter's own overflow message.
template <class U>
inline bool convert_unsigned(PyObject* obj, const char* name, U& out, const char* type_name) {
    if (obj == nullptr || obj == Py_None) return fail_none(name);
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) return false;
    int negative = PyObject_RichCompareBool(index, long_zero(), Py_LT);
    if (negative < 0) {
        Py_DECREF(index);
        return false;
    }
    if (negative) {
        Py_DECREF(index);
        return fail_negative(type_name);
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (std::numeric_limits<U>::digits >= std::numeric_limits<unsigned long long>::digits ||
            !PyErr_ExceptionMatches(PyExc_OverflowError))
            return false;
        PyErr_Clear();
        return fail_too_large(type_name);
    }
    if (value > std::numeric_limits<U>::max()) return fail_too_large(type_name);
    out = static_cast<U>(value);
    return true;
}

// Signed integers: a value outside the type's range on either side is "value too large".
template <class S>
inline bool convert_signed(PyObject* obj, const char* name, S& out, const char* type_name) {
    if (obj == nullptr || obj == Py_None) return fail_none(name);
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || value < std::numeric_limits<S>::min() || value > std::numeric_limits<S>::max())
        return fail_too_large(type_name);
    out = static_cast<S>(value);
    return true;
}

template <>
struct Converter<uint32_t> {
    static bool convert(PyObject* obj, const char* name, uint32_t& out) {
        return convert_unsigned(obj, name, out, "unsigned int");
    }
};

template <>
struct Converter<uint64_t> {
    static bool convert(PyObject* obj, const char* name, uint64_t& out) {
        return convert_unsigned(obj, name, out, "unsigned PY_LONG_LONG");
    }
};

template <>
struct Converter<int64_t> {
    static bool convert(PyObject* obj, const char* name, int64_t& out) {
        return convert_signed(obj, name, out, "PY_LONG_LONG");
    }
};

template <>
struct Converter<int32_t> {
    static bool convert(PyObject* obj, const char* name, int32_t& out) {
        return convert_signed(obj, name, out, "int");
    }
};

template <>
struct Converter<double> {
    static bool convert(PyObject* obj, const char* name, double& out) {
        if (obj == nullptr || obj == Py_None) return fail_none(name);
        const double value = PyFloat_AsDouble(obj);
        if (value == -1.0 && PyErr_Occurred()) return false;
        out = value;
        return true;
    }
};

template <>
struct Converter<float> {
    static bool convert(PyObject* obj, const char* name, float& out) {
        double wide = 0;
        if (!Converter<double>::convert(obj, name, wide)) return false;
        out = static_cast<float>(wide);
        return true;
    }
};

template <>
struct Converter<bool> {
    static bool convert(PyObject* obj, const char* name, bool& out) {
        if (obj == nullptr) return fail_none(name);
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
};

}  // namespace tamul::py
