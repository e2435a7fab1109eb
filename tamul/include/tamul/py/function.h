// Module functions that carry the attributes of a Python function: __defaults__, __kwdefaults__ and
// __annotations__, besides __name__, __qualname__, __module__, __doc__ and the __text_signature__ that
// inspect.signature reads. For functions whose defaults and annotations are part of their interface;
// a plain method-table entry (TAMUL_METHOD) cannot carry them.
//
//   PyObject* f = make_function(module, "label", label, doc, text_signature, defaults, kwdefaults,
//                               annotations);     // steals nothing; adds f to the module as `label`
//
// The object is called through vectorcall, straight into the METH_FASTCALL | METH_KEYWORDS function,
// with the module as its first argument, inside the exception net.
#pragma once
#include <cstddef>

#include "tamul/py/errors.h"

namespace tamul::py {

using FastcallKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

namespace detail {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FastcallKeywords function;
    const char* function_name;  // for the exception net; outlives the object
    PyObject* self;             // the module
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* text_signature;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
};

inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    return netted(f->function_name, [&] { return f->function(f->self, args, PyVectorcall_NARGS(nargsf), kwnames); });
}

inline int function_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(obj);
    Py_VISIT(f->self);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    return 0;
}

inline int function_clear(PyObject* obj) {
    auto* f = reinterpret_cast<FunctionObject*>(obj);
    Py_CLEAR(f->self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->text_signature);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    return 0;
}

inline void function_dealloc(PyObject* obj) {
    PyObject_GC_UnTrack(obj);
    function_clear(obj);
    PyObject_GC_Del(obj);
}

inline PyObject* function_repr(PyObject* obj) {
    return PyUnicode_FromFormat("<built-in function %U>", reinterpret_cast<FunctionObject*>(obj)->name);
}

// A function looked up on a class or instance stays itself (no binding), as a built-in function does.
inline PyObject* function_get(PyObject* obj, PyObject*, PyObject*) { return Py_NewRef(obj); }

template <PyObject* FunctionObject::*Field>
PyObject* function_field(PyObject* obj, void*) {
    PyObject* value = reinterpret_cast<FunctionObject*>(obj)->*Field;
    return Py_NewRef(value ? value : Py_None);
}

inline PyGetSetDef function_fields[] = {
    {"__name__", function_field<&FunctionObject::name>, nullptr, nullptr, nullptr},
    {"__qualname__", function_field<&FunctionObject::qualname>, nullptr, nullptr, nullptr},
    {"__module__", function_field<&FunctionObject::module_name>, nullptr, nullptr, nullptr},
    {"__doc__", function_field<&FunctionObject::doc>, nullptr, nullptr, nullptr},
    {"__text_signature__", function_field<&FunctionObject::text_signature>, nullptr, nullptr, nullptr},
    {"__defaults__", function_field<&FunctionObject::defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_field<&FunctionObject::kwdefaults>, nullptr, nullptr, nullptr},
    {"__annotations__", function_field<&FunctionObject::annotations>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, as module-level functions are: the name to look up in its module.
inline PyObject* function_reduce(PyObject* obj, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(obj)->qualname);
}

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// One type per module that uses it (each extension module is its own shared library).
inline PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // as PyVarObject_HEAD_INIT would
        t.tp_name = "tamul.function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_dealloc = function_dealloc;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_repr = function_repr;
        t.tp_descr_get = function_get;
        t.tp_getset = function_fields;
        t.tp_methods = function_methods;
        t.tp_doc = "A function of a native module, with its defaults and annotations.";
        return t;
    }();
    static const bool ready = PyType_Ready(&type) == 0;
    return ready ? &type : nullptr;
}

}  // namespace detail

// Creates the function, adds it to `module` under `name` and returns a borrowed reference (nullptr
// with the error set on failure). `name` must outlive the function (a string literal); `defaults` (a
// tuple), `kwdefaults` and `annotations` (dicts) are borrowed and kept.
inline PyObject* make_function(PyObject* module, const char* name, FastcallKeywords function, const char* doc,
                               const char* text_signature, PyObject* defaults, PyObject* kwdefaults,
                               PyObject* annotations) {
    PyTypeObject* type = detail::function_type();
    if (type == nullptr) return nullptr;
    auto* f = PyObject_GC_New(detail::FunctionObject, type);
    if (f == nullptr) return nullptr;
    f->vectorcall = detail::function_vectorcall;
    f->function = function;
    f->function_name = name;
    f->self = Py_NewRef(module);
    f->name = PyUnicode_FromString(name);
    f->qualname = Py_XNewRef(f->name);
    f->module_name = PyModule_GetNameObject(module);
    f->doc = PyUnicode_FromString(doc);
    f->text_signature = PyUnicode_FromString(text_signature);
    f->defaults = Py_NewRef(defaults);
    f->kwdefaults = Py_NewRef(kwdefaults);
    f->annotations = Py_NewRef(annotations);
    PyObject_GC_Track(f);
    PyObject* obj = reinterpret_cast<PyObject*>(f);
    if (f->name == nullptr || f->module_name == nullptr || f->doc == nullptr || f->text_signature == nullptr ||
        PyModule_AddObjectRef(module, name, obj) < 0) {
        Py_DECREF(obj);
        return nullptr;
    }
    Py_DECREF(obj);  // the module holds it
    return obj;
}

}  // namespace tamul::py
