// Fork safety of the OpenMP runtime's thread pool.
//
// After a parallel region the runtime keeps the team's threads idle in a pool for the next region. A
// child made by fork() inherits the pool's records but none of its threads, so its first parallel
// region (ours, or that of any other user of the same runtime, such as NumPy's and SciPy's BLAS) waits
// for ever on threads that do not exist. Ending the forking thread's idle threads just before the fork
// leaves the child an empty pool, which it fills again; the parent starts new threads at its next region.
#pragma once
#include <omp.h>
#include <pthread.h>

#include "tamul/py/python.h"

namespace tamul {

// Registers the before-fork handler, once per loaded library (a second handler finds no thread left to
// end). Module init calls it; false with MemoryError set when the handler cannot be registered.
inline bool release_openmp_threads_before_fork() {
    static const int failed = pthread_atfork([] { omp_pause_resource_all(omp_pause_soft); }, nullptr, nullptr);
    if (failed == 0) return true;
    PyErr_NoMemory();
    return false;
}

}  // namespace tamul
