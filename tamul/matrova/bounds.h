// Bounds checks of index arrays and wrap-around of negative indices.
//
// A signed index x is valid for an axis of `length` items when -length <= x < length; a negative valid
// index stands for x + length. No length <= 0 admits any index, so the bounds are formed only for a
// positive length, where -length cannot overflow.
//
// The scans work in chunks of `bounds_chunk` entries: a chunk is tested as a whole with loops that
// vectorise, and only a chunk that holds a bad entry is walked one entry at a time. A parallel block
// reads its stop status before each chunk.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tamul/numeric.h"

namespace tamul::matrova {

inline constexpr uint64_t bounds_chunk = 4096;

// The valid range of a signed index type for `length` items.
template <class I>
struct SignedBounds {
    I length;
    bool any_valid() const { return length > 0; }
    bool out_of_bounds(I x) const { return !any_valid() || x < static_cast<I>(-length) || x >= length; }
    bool negative(I x) const { return x < 0; }  // of an entry known to be in bounds
};

// Reads:  x[begin .. end - 1] (unsigned indices); Cost: O(end - begin) until the first bad chunk.
// Returns true when some entry, compared as unsigned, is at least `length`.
template <class U, class Stop>
bool any_at_least(const U* x, uint64_t begin, uint64_t end, uint64_t length, Stop&& stop) {
    if (length > std::numeric_limits<U>::max()) return false;  // no entry reaches it
    const U limit = static_cast<U>(length);
    for (uint64_t c = begin; c < end; c += bounds_chunk) {
        if (stop()) return false;
        const uint64_t e = std::min(end, c + bounds_chunk);
        unsigned bad = 0;
        for (uint64_t i = c; i < e; ++i) bad |= x[i] >= limit;
        if (bad != 0) return true;
    }
    return false;
}

// What a scan of signed indices found.
struct SignedScan {
    bool out_of_bounds = false;  // stopped at an out-of-bounds entry
    bool negative = false;       // met an in-bounds negative entry before stopping
};

// Reads:  x[begin .. end - 1] (P is I, or const I without `wrap`); stops at the first out-of-bounds
//         entry. With `wrap`, each in-bounds
//         negative entry before it is replaced by x + length, and the entries from it on stay as
//         they were.
// Cost:   O(end - begin) until the first bad entry.
// `on_negative` runs once per chunk that holds in-bounds negative entries (before the chunk's bad
// entry, if any), so a parallel block can publish the flag early.
template <bool wrap, class P, class I, class Stop, class OnNegative>
SignedScan scan_signed(P* x, uint64_t begin, uint64_t end, SignedBounds<I> bounds, Stop&& stop,
                       OnNegative&& on_negative) {
    SignedScan found;
    if (begin < end && !bounds.any_valid()) {
        found.out_of_bounds = !stop();
        return found;
    }
    const I low = static_cast<I>(-bounds.length), high = bounds.length;
    for (uint64_t c = begin; c < end; c += bounds_chunk) {
        if (stop()) return found;
        const uint64_t e = std::min(end, c + bounds_chunk);
        unsigned bad = 0, negative = 0;
        for (uint64_t i = c; i < e; ++i) {
            bad |= static_cast<unsigned>(x[i] < low) | static_cast<unsigned>(x[i] >= high);
            negative |= static_cast<unsigned>(x[i] < 0);
        }
        if (bad == 0) {
            if (negative) {
                found.negative = true;
                on_negative();
                if constexpr (wrap)
                    for (uint64_t i = c; i < e; ++i) x[i] = x[i] < 0 ? static_cast<I>(x[i] + high) : x[i];
            }
            continue;
        }
        // The chunk holds the first bad entry of this scan: walk up to it.
        uint64_t i = c;
        bool negative_before = false;
        for (; !bounds.out_of_bounds(x[i]); ++i) {
            if (x[i] < 0) {
                negative_before = true;
                if constexpr (wrap) x[i] = static_cast<I>(x[i] + high);
            }
        }
        if (negative_before) {
            found.negative = true;
            on_negative();
        }
        found.out_of_bounds = true;
        return found;
    }
    return found;
}

// Writes: x[i] + length in the index type's wrapping arithmetic for every x[i] < 0 of [begin, end),
//         with no bounds test (an entry below -length stays negative). Cost: O(end - begin).
template <class I>
void wrap_negative(I* x, uint64_t begin, uint64_t end, I length) {
    for (uint64_t i = begin; i < end; ++i) x[i] = x[i] < 0 ? wrapping_add(x[i], length) : x[i];
}

}  // namespace tamul::matrova
