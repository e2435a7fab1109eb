// Row ranges of a thread team balanced by stored values.
#pragma once
#include <cstdint>
#include <type_traits>

#include "tamul/capi_types.h"

namespace tamul::bemtor {

// Each thread's share of stored values: nnz / num_threads, unsigned 32-bit for int32 offsets and
// signed 64-bit for int64 offsets.
template <class I>
inline uint64_t quota(I nnz, uint32_t num_threads) {
    if constexpr (std::is_same_v<I, int32_t>)
        return static_cast<uint32_t>(nnz) / num_threads;
    else
        return static_cast<uint64_t>(static_cast<int64_t>(nnz) / static_cast<int64_t>(num_threads));
}

// First position i in [0, n] with indptr[i] >= target (offsets compared as sign-extended unsigned
// 64-bit numbers, so a negative offset counts as larger than any target), capped at n.
// O(log n) bisection; assumes non-decreasing offsets.
template <class I>
inline uint32_t boundary(const I* indptr, uint32_t n, uint64_t target) {
    uint64_t lo = 0, count = static_cast<uint64_t>(n) + 1;
    while (count > 0) {
        const uint64_t half = count / 2;
        const uint64_t mid = lo + half;
        if (static_cast<uint64_t>(static_cast<int64_t>(indptr[mid])) < target) {
            lo = mid + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return lo < n ? static_cast<uint32_t>(lo) : n;
}

// Rows [start, end) of thread `thread_index` of a team of `num_threads`: boundary k is the first row
// whose offset reaches k x (nnz / num_threads); thread 0 starts at 0 and the last thread ends at the row
// count without a search. Reads `indptr` only; callable from any thread without the interpreter lock.
template <class I>
capi::thread_range get_thread_offset(capi::const_view indptr_view, uint32_t thread_index, uint32_t num_threads) {
    const I* indptr = static_cast<const I*>(indptr_view.data);
    const uint32_t n = static_cast<uint32_t>(indptr_view.size - 1);
    const uint64_t q = quota(indptr[n], num_threads);
    const uint32_t start = thread_index == 0 ? 0 : boundary(indptr, n, thread_index * q);
    const uint32_t end = thread_index + 1 == num_threads ? n : boundary(indptr, n, (thread_index + 1) * q);
    return {start, end};
}

// Every boundary at once: thread_offsets[0 .. num_threads], thread t's range being
// (thread_offsets[t], thread_offsets[t + 1]).
template <class I>
void get_thread_offsets(capi::const_view indptr_view, uint32_t* thread_offsets, uint32_t num_threads) {
    const I* indptr = static_cast<const I*>(indptr_view.data);
    const uint32_t n = static_cast<uint32_t>(indptr_view.size - 1);
    const uint64_t q = quota(indptr[n], num_threads);
    thread_offsets[0] = 0;
    for (uint32_t k = 1; k < num_threads; ++k) thread_offsets[k] = boundary(indptr, n, k * q);
    thread_offsets[num_threads] = n;
}

}  // namespace tamul::bemtor
