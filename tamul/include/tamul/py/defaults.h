// Parameter kinds that may be omitted and then take a default: for functions with keyword parameters
// whose defaults are part of the interface. Declare the signature with with_optional_from(...) so that
// the binding layer lets them be omitted.
#pragma once
#include "tamul/py/convert.h"

namespace tamul::py {

// A real number, converted by the interpreter's float conversion (its own TypeError for None or a
// string); `Default` when omitted.
template <double Default>
struct FloatOr {
    double value = Default;
};

template <double Default>
struct Converter<FloatOr<Default>> {
    static bool convert(PyObject* obj, const char*, FloatOr<Default>& out) {
        if (obj == nullptr) return true;
        out.value = PyFloat_AsDouble(obj);
        return !(out.value == -1.0 && PyErr_Occurred());
    }
};

// A Python int: an int (or subclass) unchanged, any other number by integer conversion (toward zero,
// so 10.9 gives 10); `Default` when omitted. Anything that is not a number is refused with the
// incorrect-type text naming `int`. The value stays a Python int, so its range is checked where it
// is used.
template <long Default>
struct IntOr {
    Ref value;
};

template <long Default>
struct Converter<IntOr<Default>> {
    static bool convert(PyObject* obj, const char* name, IntOr<Default>& out) {
        if (obj == nullptr)
            out.value = Ref(PyLong_FromLong(Default));
        else if (PyLong_Check(obj))
            out.value = Ref::borrow(obj);
        else if (PyNumber_Check(obj))
            out.value = Ref(PyNumber_Long(obj));
        else
            return fail_type(name, "int", obj);
        return static_cast<bool>(out.value);
    }
};

}  // namespace tamul::py
