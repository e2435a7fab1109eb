// Method-table and module-creation helpers shared by every module.
#pragma once
#include "tamul/py/signature.h"

// One method-table entry of a METH_FASTCALL | METH_KEYWORDS function.
#define TAMUL_METHOD(function, doc) \
    { #function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function)), METH_FASTCALL | METH_KEYWORDS, doc }
