// Histogram of small non-negative integers into caller-allocated bins.
//
// Reads arr[0 .. n) (bin numbers, unchecked: each must be below num_bins) and optionally weights[0 .. n);
// writes counts[0 .. num_bins), discarding what it held. O(n + T x num_bins).
// Parallel scheme for T >= 2 blocks: contiguous shares of ceil(n / T) elements; blocks 0 .. T-2 count
// into private bins, the last block straight into `counts`; the privates are then added into `counts`
// in block order. Integer counts wrap in their width; float sums depend on T.
#pragma once
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "tamul/noinit.h"
#include "tamul/numeric.h"
#include "tamul/parallel.h"

namespace tamul::bemtor {

// Unit weights.
struct Ones {};

// Adds 1 (unit weights) or weights[i] to bins[arr[i]] for i in [begin, end); integer bins wrap.
template <class C, class I, class W>
inline void count_range(const I* arr, const W* weights, uint64_t begin, uint64_t end, C* bins) {
    for (uint64_t i = begin; i < end; ++i) {
        const auto bin = arr[i];  // signed types index as signed, unsigned as unsigned
        if constexpr (std::is_same_v<W, Ones>)
            bins[bin] = wrapping_add(bins[bin], C{1});
        else
            bins[bin] = add_in_type(bins[bin], weights[i]);
    }
}

template <class C>
inline void add_bins(C* into, const C* from, uint64_t num_bins) {
    for (uint64_t b = 0; b < num_bins; ++b) into[b] = add_in_type(into[b], from[b]);
}

template <class C, class I, class W>
void bin_count_serial(const I* arr, const W* weights, uint64_t n, C* counts, uint64_t num_bins) {
    std::fill(counts, counts + num_bins, C{});
    count_range(arr, weights, 0, n, counts);
}

// The parallel path with `blocks` >= 2. `release` is called with the work to run without the
// interpreter lock (so each caller decides whether and how to release it). Records an allocation
// failure in `failure` and then skips the merge.
template <class C, class I, class W, class Release>
void bin_count_parallel(const I* arr, const W* weights, uint64_t n, C* counts, uint64_t num_bins, uint32_t blocks,
                        FirstFailure& failure, Release&& release) {
    std::vector<noinit_vector<C>> privates;
    try {
        privates.resize(blocks - 1);
    } catch (const std::bad_alloc&) {
        failure.record(Failure::no_memory);
        return;
    }
    release([&] {
        run_blocks(blocks, failure, [&](uint32_t b) {
            const Share share = equal_share(n, blocks, b);
            if (b + 1 == blocks) {
                std::fill(counts, counts + num_bins, C{});
                count_range(arr, weights, share.begin, share.end, counts);
            } else {
                privates[b].assign(num_bins, C{});
                count_range(arr, weights, share.begin, share.end, privates[b].data());
            }
        });
    });
    if (failure.failed()) return;
    for (uint32_t b = 0; b + 1 < blocks; ++b) add_bins(counts, privates[b].data(), num_bins);
}

}  // namespace tamul::bemtor
