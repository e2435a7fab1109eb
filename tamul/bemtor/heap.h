// k-best heaps over two parallel arrays (uint32 ids, float32 keys), positions counted from 1.
// A max-heap keeps the k smallest keys seen (its root is the one to evict), a min-heap the k largest.
#pragma once
#include <cstdint>

namespace tamul::bemtor {

// Sift-down of (key, id) from the root within positions 1 .. bound. Ties go to the right child and the
// entry sinks below children equal to it. With a NaN key the entry sinks to a leaf of a max-heap and
// stays at the root of a min-heap.
template <bool Max>
inline void sift_down(uint32_t* ids, float* keys, float key, uint32_t id, uint32_t bound) {
    uint64_t p = 1;
    while (2 * p <= bound) {
        uint64_t child = 2 * p;
        if (child < bound) {
            const float left = keys[child - 1], right = keys[child];
            if (Max ? !(left > right) : (left >= right)) ++child;
        }
        const float child_key = keys[child - 1];
        if (Max ? (key > child_key) : !(key >= child_key)) break;
        keys[p - 1] = child_key;
        ids[p - 1] = ids[child - 1];
        p = child;
    }
    keys[p - 1] = key;
    ids[p - 1] = id;
}

template <bool Max>
void heap_replace_top(uint32_t* ids, float* keys, uint32_t new_index, float new_key, uint32_t heap_size) {
    sift_down<Max>(ids, keys, new_key, new_index, heap_size);
}

// Removes the root; the first heap_size - 1 entries are the heap afterwards.
template <bool Max>
void heap_pop(uint32_t* ids, float* keys, uint32_t heap_size) {
    sift_down<Max>(ids, keys, keys[heap_size - 1], ids[heap_size - 1], heap_size);
}

// In place: a max-heap into increasing keys, a min-heap into decreasing keys. Not stable.
template <bool Max>
void heap_sort(uint32_t* ids, float* keys, uint32_t heap_size) {
    for (uint32_t m = heap_size; m >= 1; --m) {
        const float root_key = keys[0];
        const uint32_t root_id = ids[0];
        sift_down<Max>(ids, keys, keys[m - 1], ids[m - 1], m);
        keys[m - 1] = root_key;
        ids[m - 1] = root_id;
    }
}

}  // namespace tamul::bemtor
