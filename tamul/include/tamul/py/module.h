// Method-table and module-creation helpers shared by every module.
#pragma once
#include "tamul/py/signature.h"

// One method-table entry of a METH_FASTCALL | METH_KEYWORDS function, entered through the exception net.
#define TAMUL_METHOD(function, doc) \
    { #function, ::tamul::py::netted_method_entry<function, #function>(), METH_FASTCALL | METH_KEYWORDS, doc }

namespace tamul::py {

// A method-table function behind the net, so that one written without `call` (which has its own net,
// under the signature's name) cannot let an exception out either.
template <auto Function, FunctionName Name>
PyObject* netted_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return netted(Name.text, [&] { return Function(self, args, nargs, kwnames); });
}

template <auto Function, FunctionName Name>
PyCFunction netted_method_entry() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&netted_method<Function, Name>));
}

// The definition of a single-phase module with no per-module state.
inline PyModuleDef module_definition(const char* name, const char* doc, PyMethodDef* methods) {
    return {PyModuleDef_HEAD_INIT, name, doc, -1, methods, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace tamul::py
