// Concatenation of arrays, back to back, into one result, with the work cut into fixed-size chunks.
//
// Chunk layout: array i's units (bytes of a dense array, entries of a row-pointer array) are cut into
// chunks of `chunk_units` counted from the array's own first unit, its last chunk holding the remaining
// 1 .. chunk_units units. Chunks are numbered globally in list order, never straddle two arrays, and chunk
// k of array i lands at the same distance from array i's offset in the result. Thread b of T takes chunks
// [b x total / T, (b + 1) x total / T), so shares differ by at most one chunk, and copies each run of its
// chunks inside one array in one piece: the threads write disjoint ranges of the result.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tamul/numeric.h"

namespace tamul::bemtor {

struct ChunkLayout {
    explicit ChunkLayout(uint64_t units_per_chunk, std::size_t num_arrays) : chunk_units(units_per_chunk) {
        units.reserve(num_arrays);
        unit_offset.reserve(num_arrays);
        chunk_count.reserve(num_arrays);
        chunk_offset.reserve(num_arrays);
    }

    // Appends the next array, of `n` units.
    void add(uint64_t n) {
        const uint64_t chunks = (n + chunk_units - 1) / chunk_units;
        units.push_back(n);
        unit_offset.push_back(total_units);
        chunk_count.push_back(chunks);
        chunk_offset.push_back(total_chunks);
        total_units += n;
        total_chunks += chunks;
    }

    uint64_t chunk_units;
    std::vector<uint64_t> units, unit_offset, chunk_count, chunk_offset;
    uint64_t total_units = 0, total_chunks = 0;
};

// Block b's chunks of T blocks, [floor(b x total / T), floor((b + 1) x total / T)), computed exactly.
struct ChunkRange {
    uint64_t begin, end;
};
inline ChunkRange chunk_share(uint64_t total_chunks, uint32_t blocks, uint32_t b) {
    using wide = unsigned __int128;
    return {static_cast<uint64_t>(wide(b) * total_chunks / blocks),
            static_cast<uint64_t>(wide(b + 1) * total_chunks / blocks)};
}

// Walks chunks [begin, end) run by run: piece(i, first, count, p, q) handles units [first, first + count)
// of array i, which are chunks [p, q) (an array without chunks in the range gives count 0 and p == q).
// piece returns false to stop after its run. Returns the chunk the walk reached (end when it finished).
template <class Piece>
uint64_t walk_chunks(const ChunkLayout& layout, uint64_t begin, uint64_t end, Piece&& piece) {
    if (begin >= end) return end;
    std::size_t i = 0;
    while (layout.chunk_offset[i] + layout.chunk_count[i] <= begin) ++i;  // linear in the arrays
    uint64_t p = begin;
    while (p < end) {
        const uint64_t d = p - layout.chunk_offset[i];
        const uint64_t n = std::min(layout.chunk_count[i] - d, end - p);
        const uint64_t first = d * layout.chunk_units;
        const uint64_t count = std::min(n * layout.chunk_units, layout.units[i] - first);
        const uint64_t q = p + n;
        const bool go_on = piece(i, first, count, p, q);
        p = q;
        ++i;
        if (!go_on) break;
    }
    return p;
}

// ---- dense arrays -----------------------------------------------------------------------------------

// Units of a dense concatenation are bytes; a chunk is 64 bytes.
inline constexpr uint64_t dense_chunk_bytes = 64;
// Parallel copies poll for an interrupt when a piece reaches a multiple of 2^19 chunks (32 MiB).
inline constexpr uint64_t dense_poll_chunks = uint64_t{1} << 19;
// The serial copy checks for signals after every piece of at most 32 MiB.
inline constexpr uint64_t dense_serial_piece_bytes = uint64_t{1} << 25;

// Copies chunks [begin, end) of the byte layout from sources[i] into result (one memory copy per run).
// After a run that reaches a multiple of dense_poll_chunks it calls interrupted(), and stops when that
// returns true. Returns the chunk reached, from which a resumed copy goes on.
template <class Interrupted>
uint64_t copy_dense_chunks(const ChunkLayout& layout, const char* const* sources, char* result, uint64_t begin,
                           uint64_t end, Interrupted&& interrupted) {
    return walk_chunks(layout, begin, end, [&](std::size_t i, uint64_t first, uint64_t count, uint64_t p, uint64_t q) {
        if (count > 0) std::memcpy(result + layout.unit_offset[i] + first, sources[i] + first, count);
        if ((p ^ q) >= dense_poll_chunks) return !interrupted();
        return true;
    });
}

// The serial copy: every array in order, in pieces of at most dense_serial_piece_bytes, calling
// signals_ok() after each piece (an empty array has none) and stopping when it returns false.
// Returns false when stopped.
template <class SignalsOk>
bool copy_dense_serial(const ChunkLayout& layout, const char* const* sources, char* result, SignalsOk&& signals_ok) {
    for (std::size_t i = 0; i < layout.units.size(); ++i) {
        for (uint64_t copied = 0; copied < layout.units[i];) {
            const uint64_t piece = std::min(layout.units[i] - copied, dense_serial_piece_bytes);
            std::memcpy(result + layout.unit_offset[i] + copied, sources[i] + copied, piece);
            copied += piece;
            if (!signals_ok()) return false;
        }
    }
    return true;
}

// ---- row pointers -------------------------------------------------------------------------------------

// Chunks of 64 bytes of result: 16 int32 or 8 int64 entries.
template <class I>
inline constexpr uint64_t indptr_chunk_entries = 64 / sizeof(I);

// Writes chunks [begin, end) of the entry layout: array i's entries (sources[i], the entries after its
// leading 0) at result[unit_offset[i] ..], array 0's copied unchanged, every other array's plus shifts[i]
// with wrap-around in I. One memory copy or one add-and-store loop per run.
template <class I>
void shift_indptr_chunks(const ChunkLayout& layout, const I* const* sources, const I* shifts, I* result,
                         uint64_t begin, uint64_t end) {
    walk_chunks(layout, begin, end, [&](std::size_t i, uint64_t first, uint64_t count, uint64_t, uint64_t) {
        const I* from = sources[i] + first;
        I* to = result + layout.unit_offset[i] + first;
        if (i == 0) {
            if (count > 0) std::memcpy(to, from, count * sizeof(I));
        } else {
            const I shift = shifts[i];
            for (uint64_t k = 0; k < count; ++k) to[k] = wrapping_add(from[k], shift);
        }
        return true;
    });
}

}  // namespace tamul::bemtor
