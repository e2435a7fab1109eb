// The native in-place row normalisation that the multi-threaded Harmony calls on its centroid and
// embedding matrices.
#pragma once
#include <cstdint>

#include "harmonize/row_norm.h"
#include "tamul/parallel.h"

namespace tamul::harmonize {

// Scales every row of the row-major matrix arr (rows x cols) to unit length in place, always in one
// parallel section (unless there are no rows) of min(num_threads, rows) threads, the runtime's default
// team size for 0, each thread taking one contiguous block of rows. Callable with or without the
// interpreter lock: a held lock is released for the section and taken back. Raises nothing; should the
// section ever fail, the failure goes to the unraisable-exception hook under the helper's name and the
// matrix is left undefined.
inline void normalize_rows_inplace_parallel(float* arr, uint64_t rows, uint64_t cols, uint32_t num_threads) {
    if (rows == 0) return;
    const uint32_t team = static_cast<uint32_t>(std::min<uint64_t>(default_if_zero(num_threads), rows));
    FirstFailure failure;
    {
        ReleaseGil unlocked{ReleaseGil::IfHeld{}};
        run_blocks(team, failure, [&](uint32_t b) {
            const Share share = equal_share(rows, team, b);
            normalize_rows_range(arr, arr, cols, share.begin, share.end);
        });
    }
    if (failure.failed()) {
        const PyGILState_STATE gil = py::ensure_lock();
        failure.raise();
        PyObject* context = PyUnicode_FromString(TAMUL_PACKAGE ".harmonize.normalize_rows_inplace_parallel");
        PyErr_WriteUnraisable(context);
        Py_XDECREF(context);
        PyGILState_Release(gil);
    }
}

}  // namespace tamul::harmonize
