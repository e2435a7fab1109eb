// Single-precision products forwarded to the BLAS bound from SciPy at import, partial squared
// distances and the Euclidean norm.
#pragma once
#include <cmath>
#include <cstdint>

#include "tamul/capi_types.h"
#include "tamul/fused.h"

namespace tamul::bemtor {

// The Fortran-style BLAS routines: every argument by address.
using blas_sgemm_fn = void(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*, float*, float*,
                           int*);
using blas_sgemv_fn = void(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);

// Set once while bemtor initialises, read-only afterwards.
inline blas_sgemm_fn* blas_sgemm = nullptr;
inline blas_sgemv_fn* blas_sgemv = nullptr;

// c = alpha op(a) op(b) + beta c, column-major; scalars by value.
inline void sgemm(char transa, char transb, int32_t m, int32_t n, int32_t k, float alpha, const float* a,
                  int32_t lda, const float* b, int32_t ldb, float beta, float* c, int32_t ldc) {
    blas_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(b), &ldb,
               &beta, c, &ldc);
}

// y = alpha op(a) x + beta y, column-major; scalars by value.
inline void sgemv(char trans, int32_t m, int32_t n, float alpha, const float* a, int32_t lda, const float* x,
                  int32_t incx, float beta, float* y, int32_t incy) {
    blas_sgemv(&trans, &m, &n, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(x), &incx, &beta, y, &incy);
}

// partial_dists[i * dist_stride + j] = target_sq_norms[j] - 2 queries_i . targets_j for every query
// row i and target row j (row-major inputs of num_dims values): the squared distance less the query's
// own squared norm. One BLAS product; entries beyond num_targets in each row are left alone.
inline void partial_distances(const float* queries, const float* targets, const float* target_sq_norms,
                              float* partial_dists, uint32_t num_queries, uint32_t num_targets, uint32_t dist_stride,
                              uint32_t num_dims) {
    if (num_queries > 0 && num_targets > 0)
        for (uint32_t i = 0; i < num_queries; ++i)
            for (uint32_t j = 0; j < num_targets; ++j) partial_dists[i * dist_stride + j] = target_sq_norms[j];
    sgemm('T', 'N', static_cast<int32_t>(num_targets), static_cast<int32_t>(num_queries),
          static_cast<int32_t>(num_dims), -2.0f, targets, static_cast<int32_t>(num_dims), queries,
          static_cast<int32_t>(num_dims), 1.0f, partial_dists, static_cast<int32_t>(dist_stride));
}

// Euclidean norm in float32; at the levels with FMA each square is added by one fused multiply-add.
inline float norm(capi::const_view x_view) {
    const float* x = static_cast<const float*>(x_view.data);
    float s = 0.0f;
    for (uint64_t i = 0; i < x_view.size; ++i) {
        s = fused_multiply_add(x[i], x[i], s);
    }
    return std::sqrt(s);
}

}  // namespace tamul::bemtor
