// The has_sorted_indices / has_canonical_format flags of CSR rows, learnt while the rows are read.
// Only neighbouring column indices inside one row are compared: rows are never compared with each
// other, and the row offsets are not tested.
#pragma once
#include <atomic>
#include <cstdint>

namespace tamul {

struct RowOrderFlags {
    bool canonical = true;  // no pair inside a row with previous >= current
    bool sorted = true;     // no pair inside a row with previous > current

    // Adds the pairs of the row stored at indices[begin .. end - 1].
    template <class I>
    void scan(const I* indices, int64_t begin, int64_t end) {
        bool canonical_row = true, sorted_row = true;
        for (int64_t j = begin + 1; j < end; ++j) {
            canonical_row &= indices[j - 1] < indices[j];
            sorted_row &= indices[j - 1] <= indices[j];
        }
        canonical &= canonical_row;
        sorted &= sorted_row;
    }
};

// The two flags of a whole call, shared by the blocks of a section: they start set and are only ever
// cleared (by an atomic exchange), so the order in which blocks clear them does not matter.
struct SharedRowOrderFlags {
    std::atomic<int> canonical{1};
    std::atomic<int> sorted{1};

    void clear_from(const RowOrderFlags& found) {
        if (!found.canonical) canonical.exchange(0, std::memory_order_relaxed);
        if (!found.sorted) sorted.exchange(0, std::memory_order_relaxed);
    }
    RowOrderFlags get() const { return {canonical.load() != 0, sorted.load() != 0}; }
};

}  // namespace tamul
