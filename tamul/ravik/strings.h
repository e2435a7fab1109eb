// Variable-length strings of an HDF5 file: the stored reference records, the global heap collections
// they point into, and the packing of a dataset's strings into one offsets array and one bytes array.
//
// Reference record (ref_size = offset_size + 8 bytes, little-endian): 4 bytes of sequence length
// (ignored), the collection's file address (offset_size bytes; 0: no data), the object index (4 bytes).
//
// Global heap collection: "GCOL", version, 3 reserved bytes and the collection size (length_size bytes,
// the whole collection, header included), padded to header_size; then the objects back to back. An
// object: index (2 bytes; 0 marks the free space, which ends the objects), reference count (2),
// reserved (4), data size (length_size), padded to header_size; then the data, padded to a multiple of
// 8. The headers are padded to 8 bytes whatever the length size, so header_size is 16 for length sizes
// 1 to 8. Everything read from a collection is bounded by the collection's own size before it is used.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tamul/noinit.h"

namespace tamul::ravik {

inline constexpr uint32_t max_field_bytes = 8;          // widest offset or length field that fits 64 bits
inline constexpr uint64_t max_heap_object_index = 65535;  // object indices are 16-bit in a collection
inline constexpr uint64_t parallel_gather_strings = 10000;

inline uint64_t round_up_8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }
inline uint32_t reference_size(uint32_t offset_size) { return offset_size + 8; }
inline uint32_t heap_header_size(uint32_t length_size) { return static_cast<uint32_t>(round_up_8(length_size + 8)); }

// A little-endian field of `width` (at most 8) bytes, zero-extended.
inline uint64_t read_field(const uint8_t* p, uint32_t width) {
    uint64_t v = 0;
    std::memcpy(&v, p, width);  // x86-64 is little-endian: the bytes fill the value from its low end
    return v;
}

// Reads:  records [begin, end) of a reference table
// Writes: addresses[k] and object_indices[k] of those records
// Cost:   one pass
inline void decode_references(const uint8_t* raw, uint32_t offset_size, uint64_t begin, uint64_t end,
                              uint64_t* addresses, uint32_t* object_indices) {
    const uint32_t ref_size = reference_size(offset_size);
    for (uint64_t k = begin; k < end; ++k) {
        const uint8_t* record = raw + k * ref_size;
        addresses[k] = read_field(record + 4, offset_size);
        object_indices[k] = static_cast<uint32_t>(read_field(record + 4 + offset_size, 4));
    }
}

// Sorts string numbers by address as unsigned 64-bit values.
struct AddressCompare {
    const uint64_t* addresses_data;
    bool operator()(uint32_t a, uint32_t b) const { return addresses_data[a] < addresses_data[b]; }
};

// The string's length: the object size, less one trailing zero byte.
inline uint64_t string_length(const uint8_t* data, uint64_t object_size) {
    return object_size != 0 && data[object_size - 1] == 0 ? object_size - 1 : object_size;
}

// Reads:  one collection, buffer[start, end)
// Calls:  visit(index, data_position, length) for every object before the free space, in file order,
//         with the position of its data in `buffer`; data_position + length <= end always holds
// Stops at the free space (index 0), at an object whose data would run past `end`, and where fewer
// than header_size bytes remain.
template <class Visit>
void for_each_heap_object(const uint8_t* buffer, uint64_t start, uint64_t end, uint32_t length_size, Visit&& visit) {
    const uint64_t header = heap_header_size(length_size);
    if (end - start < header) return;
    uint64_t position = start + header;
    while (position <= end && end - position >= header) {
        const uint64_t index = read_field(buffer + position, 2);
        const uint64_t size = read_field(buffer + position + 8, length_size);
        if (index == 0) return;
        const uint64_t data = position + header;
        if (size > end - data) return;
        visit(index, data, string_length(buffer + data, size));
        position = data + round_up_8(size);
    }
}

// One thread's row of the object lookup: per object index, its data position and string length in the
// collection being resolved. Entries are zero outside a collection's resolution: the thread clears
// what it recorded before it moves on, so that no index carries over between collections.
struct ObjectLookup {
    uint64_t* positions;
    uint64_t* lengths;
    uint64_t stride;  // indices 0 .. stride - 1 are recorded; others resolve to empty strings
};

// The largest of n object indices (0 for none).
inline uint64_t largest_object_index(const uint32_t* object_indices, uint64_t n) {
    uint64_t largest = 0;
    for (uint64_t k = 0; k < n; ++k) largest = std::max<uint64_t>(largest, object_indices[k]);
    return largest;
}

// The entries of a lookup row for strings whose object indices reach `max_object_index`: object
// indices are 16-bit inside a collection, so no row needs more than 65536; indices beyond resolve to
// empty strings.
inline uint64_t object_lookup_stride(uint64_t max_object_index) {
    return std::min(max_object_index, max_heap_object_index) + 1;
}

// Reads:  one collection, buffer[start, end); the dataset's sorted string numbers of positions
//         [first, last) (the strings of this collection) and their object indices
// Writes: for each of those strings s: lengths[s + 1] (the dataset's offsets array, not yet summed)
//         and string_positions[s]; leaves the lookup row cleared
// Cost:   two walks over the collection's object headers and one pass over its strings
inline void resolve_collection(const uint8_t* buffer, uint64_t start, uint64_t end, uint32_t length_size,
                               const uint32_t* sorted_orders, uint64_t first, uint64_t last,
                               const uint32_t* object_indices, const ObjectLookup& row, int64_t* lengths,
                               uint64_t* string_positions) {
    for_each_heap_object(buffer, start, end, length_size, [&](uint64_t index, uint64_t data, uint64_t length) {
        if (index < row.stride) {
            row.positions[index] = data;
            row.lengths[index] = length;
        }
    });
    for (uint64_t p = first; p < last; ++p) {
        const uint32_t s = sorted_orders[p];
        const uint64_t k = object_indices[s];
        const bool known = k < row.stride;
        lengths[s + 1] = known ? static_cast<int64_t>(row.lengths[k]) : 0;
        string_positions[s] = known ? row.positions[k] : 0;
    }
    for_each_heap_object(buffer, start, end, length_size, [&](uint64_t index, uint64_t, uint64_t) {
        if (index < row.stride) row.positions[index] = row.lengths[index] = 0;
    });
}

// Writes: offsets[s] = total length of strings 0 .. s - 1, for s = 1 .. n (offsets[s + 1] held string
//         s's length on entry, offsets[0] is 0). Returns false, with the offsets partly summed, when the
//         total does not fit a signed 64-bit offset.
inline bool running_sums(int64_t* offsets, uint64_t n) {
    uint64_t total = 0;
    for (uint64_t s = 1; s <= n; ++s) {
        if (__builtin_add_overflow(total, static_cast<uint64_t>(offsets[s]), &total) ||
            total > static_cast<uint64_t>(INT64_MAX))
            return false;
        offsets[s] = static_cast<int64_t>(total);
    }
    return true;
}

// Reads:  string_positions and offsets of strings [begin, end), the collection buffer
// Writes: out[offsets[s], offsets[s + 1]) for each of those strings
inline void copy_strings(const uint8_t* buffer, const uint64_t* string_positions, const int64_t* offsets,
                         uint64_t begin, uint64_t end, uint8_t* out) {
    for (uint64_t s = begin; s < end; ++s) {
        const int64_t length = offsets[s + 1] - offsets[s];
        if (length != 0) std::memcpy(out + offsets[s], buffer + string_positions[s], static_cast<std::size_t>(length));
    }
}

}  // namespace tamul::ravik
