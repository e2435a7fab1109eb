// Products on one thread: the BLAS behind bemtor's sgemm (OpenBLAS built on OpenMP) starts a team of
// omp_get_max_threads() threads for a product made outside an active parallel section, and a kernel that
// makes many small products on its serial path (or in a section of one thread) would then fork and join
// a whole team for each of them. Inside sections of two or more threads the BLAS already stays on the
// calling thread.
#pragma once
#include <omp.h>

namespace tamul {

// For its lifetime, the calling thread's default team size is 1 (so that the BLAS runs on it); the
// previous size is restored afterwards. Sections that name their team size are not affected.
class SingleThreadBlas {
public:
    SingleThreadBlas() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~SingleThreadBlas() { omp_set_num_threads(previous_); }
    SingleThreadBlas(const SingleThreadBlas&) = delete;
    SingleThreadBlas& operator=(const SingleThreadBlas&) = delete;

private:
    int previous_;
};

}  // namespace tamul
