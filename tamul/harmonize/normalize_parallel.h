// The native in-place row normalisation that the multi-threaded Harmony calls on its centroid and
// embedding matrices.
#pragma once
#include <cstdint>

#include "harmonize/policy.h"
#include "harmonize/row_norm.h"
#include "tamul/parallel.h"

namespace tamul::harmonize {

// Scales every row of the row-major matrix arr (rows x cols) to unit length in place, always in one
// parallel section (unless there are no rows) of min(num_threads, rows) threads, the runtime's default
// team size for 0, each thread taking one contiguous block of rows. Callable with or without the
// interpreter lock: the policy releases a held lock for the section and takes it back. Raises nothing;
// should the section ever fail, the policy reports the failure to the unraisable-exception hook under
// the helper's name and the matrix is left undefined.
template <SectionPolicy P>
void normalize_rows_inplace_parallel(P& policy, float* arr, uint64_t rows, uint64_t cols, uint32_t num_threads) {
    if (rows == 0) return;
    const uint32_t team = static_cast<uint32_t>(std::min<uint64_t>(default_if_zero(num_threads), rows));
    FirstFailure failure;
    policy.without_lock([&] {
        run_blocks(team, failure, [&](uint32_t b) {
            const Share share = equal_share(rows, team, b);
            normalize_rows_range(arr, arr, cols, share.begin, share.end);
        });
    });
    if (failure.failed()) policy.report_unraisable("normalize_rows_inplace_parallel", failure);
}

}  // namespace tamul::harmonize
