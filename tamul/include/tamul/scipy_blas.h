// Binding of the single-precision BLAS routines sgemm and sgemv from SciPy's table of native BLAS
// routines (the __pyx_capi__ dictionary of scipy.linalg.cython_blas), for the modules that call BLAS
// directly rather than through bemtor's table.
#pragma once
#include <vector>

#include "tamul/capi.h"

namespace tamul::capi {

// SciPy's BLAS table names its float type by its own typedef; the texts are SciPy's, byte for byte.
#define TAMUL_SCIPY_FLOAT "__pyx_t_5scipy_6linalg_11cython_blas_s *"
inline constexpr const char* scipy_sgemm_signature =
    "void (char *, char *, int *, int *, int *, " TAMUL_SCIPY_FLOAT ", " TAMUL_SCIPY_FLOAT ", int *, " TAMUL_SCIPY_FLOAT
    ", int *, " TAMUL_SCIPY_FLOAT ", " TAMUL_SCIPY_FLOAT ", int *)";
inline constexpr const char* scipy_sgemv_signature =
    "void (char *, int *, int *, " TAMUL_SCIPY_FLOAT ", " TAMUL_SCIPY_FLOAT ", int *, " TAMUL_SCIPY_FLOAT
    ", int *, " TAMUL_SCIPY_FLOAT ", " TAMUL_SCIPY_FLOAT ", int *)";
#undef TAMUL_SCIPY_FLOAT

// Stores the addresses of SciPy's sgemm and sgemv in the function pointers that `sgemm_target` and
// `sgemv_target` point to. Returns false with the Python error set.
inline bool bind_scipy_blas(void* sgemm_target, void* sgemv_target) {
    std::vector<Import> imports{{"", "sgemm", scipy_sgemm_signature, sgemm_target},
                                {"", "sgemv", scipy_sgemv_signature, sgemv_target}};
    return bind("scipy.linalg.cython_blas", "__pyx_capi__", imports);
}

}  // namespace tamul::capi
