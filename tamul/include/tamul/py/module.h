// Method-table and module-creation helpers shared by every module.
#pragma once
#include "tamul/py/signature.h"

// One method-table entry of a METH_FASTCALL | METH_KEYWORDS function.
#define TAMUL_METHOD(function, doc) \
    { #function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function)), METH_FASTCALL | METH_KEYWORDS, doc }

namespace tamul::py {

// The definition of a single-phase module with no per-module state.
inline PyModuleDef module_definition(const char* name, const char* doc, PyMethodDef* methods) {
    return {PyModuleDef_HEAD_INIT, name, doc, -1, methods, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace tamul::py
