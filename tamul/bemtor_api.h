// What bemtor exports to the other modules: one declaration per native function. That one line gives
// the function-pointer type, the capsule's signature text and the table keys, so the exporter and every
// importer derive them alike.
//
// Kernels take these types and the table with no Python in sight. An importer keeps a
// `tamul::bemtor::Table`, binds what it uses while it initialises (bemtor_import.h), and then calls
// through the pointers, from any thread:
//
//   static tamul::bemtor::Table bemtor;
//   ... in PyInit: if (!tamul::bemtor::bind(bemtor, {tamul::bemtor::Fn::get_thread_offset})) return nullptr;
//   ... in a kernel: auto [start, end] = tamul::bemtor::thread_offset(bemtor, indptr, length, t, T);
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "tamul/capi_types.h"
#include "tamul/parallel.h"
#include "tamul/types.h"

namespace tamul::bemtor {

using capi::const_view;
using capi::thread_range;
using capi::view;
using rng_state = uint64_t;

// The table, in the order it is filled. PLAIN(name, type) is a function with one form; GENERIC(name,
// type, list) a type-generic one with a variant per element type of `list` (its first view parameter).
#define TAMUL_BEMTOR_TABLE(PLAIN, GENERIC)                                                                  \
    PLAIN(norm, float(const_view))                                                                          \
    PLAIN(random_normal, float(rng_state*))                                                                 \
    PLAIN(random_uniform, float(rng_state*))                                                                \
    GENERIC(get_thread_offset, thread_range(const_view, uint32_t, uint32_t), signed_index)                  \
    PLAIN(srand, rng_state(uint64_t))                                                                       \
    PLAIN(rand, uint32_t(rng_state*))                                                                       \
    PLAIN(randint, uint32_t(uint32_t, rng_state*))                                                          \
    GENERIC(bin_count_nogil, void(const_view, view, uint32_t), any_index)                                   \
    GENERIC(get_thread_offsets, void(const_view, uint32_t*, uint32_t), signed_index)                        \
    PLAIN(sgemm, void(char, char, int32_t, int32_t, int32_t, float, const float*, int32_t, const float*,     \
                      int32_t, float, float*, int32_t))                                                     \
    PLAIN(sgemv, void(char, int32_t, int32_t, float, const float*, int32_t, const float*, int32_t, float,   \
                      float*, int32_t))                                                                     \
    PLAIN(partial_distances,                                                                                \
          void(const float*, const float*, const float*, float*, uint32_t, uint32_t, uint32_t, uint32_t))   \
    PLAIN(max_heap_pop, void(uint32_t*, float*, uint32_t))                                                  \
    PLAIN(max_heap_sort, void(uint32_t*, float*, uint32_t))                                                 \
    PLAIN(min_heap_pop, void(uint32_t*, float*, uint32_t))                                                  \
    PLAIN(min_heap_sort, void(uint32_t*, float*, uint32_t))                                                 \
    PLAIN(max_heap_replace_top, void(uint32_t*, float*, uint32_t, float, uint32_t))                         \
    PLAIN(min_heap_replace_top, void(uint32_t*, float*, uint32_t, float, uint32_t))

#define TAMUL_STRIP(...) __VA_ARGS__

// Function types: bemtor::norm_fn, bemtor::get_thread_offset_fn, ...
#define TAMUL_DECLARE_TYPE(name, type, ...) using name##_fn = type;
TAMUL_BEMTOR_TABLE(TAMUL_DECLARE_TYPE, TAMUL_DECLARE_TYPE)
#undef TAMUL_DECLARE_TYPE

// Element-type sets of the generic functions.
#define TAMUL_IGNORE(...)
#define TAMUL_DECLARE_LIST(name, type, list) using name##_types = list;
TAMUL_BEMTOR_TABLE(TAMUL_IGNORE, TAMUL_DECLARE_LIST)
#undef TAMUL_DECLARE_LIST

enum class Fn {
#define TAMUL_DECLARE_ID(name, ...) name,
    TAMUL_BEMTOR_TABLE(TAMUL_DECLARE_ID, TAMUL_DECLARE_ID)
#undef TAMUL_DECLARE_ID
};

// An importer's bound addresses (null where not bound).
struct Table {
#define TAMUL_DECLARE_PLAIN(name, type) name##_fn* name = nullptr;
#define TAMUL_DECLARE_GENERIC(name, type, list) std::array<name##_fn*, list::size> name{};
    TAMUL_BEMTOR_TABLE(TAMUL_DECLARE_PLAIN, TAMUL_DECLARE_GENERIC)
#undef TAMUL_DECLARE_PLAIN
#undef TAMUL_DECLARE_GENERIC
};

// The name of a variant's view type inside its bracketed key, as in "get_thread_offset[const int[::1]]".
template <class T>
inline const char* view_key_text() {
    if constexpr (std::is_same_v<T, int32_t>) return "const int[::1]";
    else if constexpr (std::is_same_v<T, uint32_t>) return "const unsigned int[::1]";
    else if constexpr (std::is_same_v<T, int64_t>) return "const long long[::1]";
    else if constexpr (std::is_same_v<T, uint64_t>) return "const unsigned long long[::1]";
}

inline std::string index_key(const char* name, std::size_t variant) {
    return "__vorn_fuse_" + std::to_string(variant) + name;
}
template <class T>
inline std::string bracket_key(const char* name) {
    return std::string(name) + "[" + view_key_text<T>() + "]";
}

// ---- typed calls through a bound table ----------------------------------------------------------------

// Rows [start, end) of thread `thread_index` of `num_threads` over `indptr` (length entries).
template <class I>
inline thread_range thread_offset(const Table& table, const I* indptr, uint64_t length, uint32_t thread_index,
                                  uint32_t num_threads) {
    return table.get_thread_offset[index_of_v<I, get_thread_offset_types>](const_view{indptr, length},
                                                                           thread_index, num_threads);
}

// The stored-value balance split (parallel.h) of the rows an indptr of `length` entries describes:
// block b of T takes the rows get_thread_offset gives thread b of a team of T.
template <class I>
inline auto stored_value_shares(const Table& table, const I* indptr, uint64_t length) {
    auto offsets = [&table, indptr, length](uint32_t b, uint32_t blocks) {
        return thread_offset(table, indptr, length, b, blocks);
    };
    return StoredValueShares<decltype(offsets)>{length - 1, offsets};
}

// Counts of the values of arr (length n) into counts (num_bins). Returns false when bin_count_nogil
// failed (it reports failures only through the unraisable-exception hook, leaving counts undefined):
// on success the counts add up to n. A failure before its parallel section leaves counts as they were,
// so they are cleared first: earlier contents that happen to add up to n must not pass the test.
template <class I>
inline bool bin_count_checked(const Table& table, const I* arr, uint64_t n, uint32_t* counts, uint64_t num_bins,
                              uint32_t num_threads) {
    std::fill(counts, counts + num_bins, uint32_t{0});
    table.bin_count_nogil[index_of_v<I, bin_count_nogil_types>](const_view{arr, n}, view{counts, num_bins},
                                                               num_threads);
    uint32_t total = 0;
    for (uint64_t b = 0; b < num_bins; ++b) total += counts[b];
    return total == static_cast<uint32_t>(n);
}

}  // namespace tamul::bemtor
