// Shared-nearest-neighbour graph of a k-nearest-neighbour table: two cells are joined when their
// self-inclusive neighbourhoods (the cell and the k cells its row lists) share at least
// `min_shared_neighbors` members, with the Jaccard index of the two neighbourhoods as weight.
//
// A reverse-neighbour index (which cells list cell c) lets every row gather the cells it shares a
// neighbour with directly: each such cell occurs among the row's candidates once per shared neighbour,
// so its number of occurrences is the number of shared neighbours of the pair.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tamul/noinit.h"

namespace tamul::mesk {

// The caller's table: row i lists the k neighbours of cell i.
struct NeighborTable {
    const uint32_t* entries;
    uint64_t row_stride;
    uint32_t k;
    const uint32_t* row(uint32_t i) const { return entries + static_cast<uint64_t>(i) * row_stride; }
};

// For each cell c, the cells whose rows list c, in ascending order, once per listing.
struct ReverseIndex {
    std::vector<uint64_t> indptr;     // num_cells + 1 list starts
    noinit_vector<uint32_t> indices;  // num_cells x k entries

    const uint32_t* begin(uint32_t c) const { return indices.data() + indptr[c]; }
    const uint32_t* end(uint32_t c) const { return indices.data() + indptr[c + 1]; }
};

// Reads:  rows 0 .. num_cells - 1 of the table
// Writes: index.indptr (zero-filled here, then listing counts per cell); returns the total number of
//         listings, or stops at the first entry (row-major) that is not below num_cells and reports it
//         through `bad` (true)
// Cost:   one pass over the table
inline uint64_t count_listings(const NeighborTable& table, uint32_t num_cells, ReverseIndex& index, bool& bad) {
    index.indptr.assign(static_cast<uint64_t>(num_cells) + 1, 0);
    uint64_t total = 0;
    bad = false;
    for (uint32_t i = 0; i < num_cells; ++i) {
        const uint32_t* row = table.row(i);
        for (uint32_t j = 0; j < table.k; ++j) {
            const uint32_t n = row[j];
            if (n >= num_cells) {
                bad = true;
                return total;
            }
            ++index.indptr[n];
            ++total;
        }
    }
    return total;
}

// Reads:  the table and the listing counts of count_listings
// Writes: index (list starts and the ascending lists)
// Cost:   one counting sort over the table
inline void sort_listings(const NeighborTable& table, uint32_t num_cells, uint64_t total, ReverseIndex& index) {
    uint64_t running = 0;
    for (uint32_t c = 0; c < num_cells; ++c) {
        const uint64_t count = index.indptr[c];
        index.indptr[c] = running;
        running += count;
    }
    index.indptr[num_cells] = total;
    index.indices.resize(total);
    for (uint32_t i = 0; i < num_cells; ++i) {
        const uint32_t* row = table.row(i);
        for (uint32_t j = 0; j < table.k; ++j) index.indices[index.indptr[row[j]]++] = i;
    }
    // Each start has moved to the next list's start: shift them back up by one place.
    for (uint32_t c = num_cells; c > 0; --c) index.indptr[c] = index.indptr[c - 1];
    index.indptr[0] = 0;
}

// A block's scratch for its rows: the distinct candidates of the current row and, per cell, how often
// it occurs among them. The counts are zero between rows (each row resets the entries it raised).
struct RowScratch {
    std::vector<uint32_t> distinct;
    std::vector<uint32_t> counts;

    RowScratch(uint32_t num_cells, uint64_t reserve_size) : counts(num_cells, 0) { distinct.reserve(reserve_size); }
};

// The candidates of row i, each counted once per occurrence: the cells whose rows list i, then for each
// neighbour n of i, n itself and every other cell that lists n. The count of a cell c is the number of
// members that the neighbourhoods of i and c share (twice the self-listings for c = i).
inline void gather_candidates(const NeighborTable& table, const ReverseIndex& index, uint32_t i, RowScratch& row,
                              uint32_t end) {
    if (i + 1 < end) {  // the next row's list starts, for the prefetches of its own turn
        const uint32_t* next = table.row(i + 1);
        for (uint32_t j = 0; j < table.k; ++j) __builtin_prefetch(&index.indptr[next[j]]);
    }
    row.distinct.clear();
    uint32_t* const counts = row.counts.data();
    auto add = [&](uint32_t c) {
        if (counts[c]++ == 0) row.distinct.push_back(c);
    };
    const uint32_t* entries = table.row(i);
    // The neighbours' lists lie at random places: start loading all of them before counting any.
    for (uint32_t j = 0; j < table.k; ++j) __builtin_prefetch(index.begin(entries[j]));
    for (const uint32_t* r = index.begin(i); r != index.end(i); ++r) add(*r);
    for (uint32_t j = 0; j < table.k; ++j) {
        const uint32_t n = entries[j];
        add(n);
        for (const uint32_t* r = index.begin(n); r != index.end(n); ++r)
            if (*r != i) add(*r);
    }
}

// The Jaccard weight of a pair with s shared members: s / (2(k + 1) - s), the difference taken in
// unsigned 32-bit arithmetic, both operands rounded to float32, one single-precision division.
inline float jaccard_weight(uint32_t s, uint32_t twice_num_neighbors_plus_one) {
    return static_cast<float>(s) / static_cast<float>(twice_num_neighbors_plus_one - s);
}

// Where row i of the graph goes: row i itself, or map[i] in full-dataset coordinates.
struct RowPlace {
    const int64_t* map;  // null without a quality-control map
    uint64_t row(uint32_t i) const { return map ? static_cast<uint64_t>(map[i]) : i; }
    uint32_t column(uint32_t c) const { return map ? static_cast<uint32_t>(map[c]) : c; }
};

// Reads:  rows [begin, end) of the table and the reverse index
// Writes: indptr[place.row(i) + 1] = number of candidates of row i shared at least min_shared times
// Cost:   per row, one pass over its about (k + 1)^2 candidates; `stop()` is asked before each row
template <class Stop>
void count_rows(const NeighborTable& table, const ReverseIndex& index, RowPlace place, uint32_t min_shared,
                uint32_t begin, uint32_t end, int64_t* indptr, RowScratch& row, Stop&& stop) {
    for (uint32_t i = begin; i < end; ++i) {
        if (stop()) return;
        gather_candidates(table, index, i, row, end);
        uint32_t kept = 0;
        for (const uint32_t c : row.distinct) {
            kept += row.counts[c] >= min_shared;
            row.counts[c] = 0;
        }
        indptr[place.row(i) + 1] = kept;
    }
}

// Reads:  rows [begin, end) of the table, the reverse index and the prefix-summed indptr
// Writes: indices and data at each row's range of the graph: its kept candidates in ascending order
//         (full-dataset numbers with a map) and their Jaccard weights
// Cost:   as count_rows, plus a sort of the row's kept candidates
template <class Stop>
void fill_rows(const NeighborTable& table, const ReverseIndex& index, RowPlace place, uint32_t min_shared,
               uint32_t begin, uint32_t end, const int64_t* indptr, uint32_t* indices, float* data,
               RowScratch& row, Stop&& stop) {
    const uint32_t twice_num_neighbors_plus_one = 2 * (table.k + 1);
    for (uint32_t i = begin; i < end; ++i) {
        if (stop()) return;
        gather_candidates(table, index, i, row, end);
        std::size_t num_kept = 0;
        for (const uint32_t c : row.distinct) {
            if (row.counts[c] >= min_shared)
                row.distinct[num_kept++] = c;
            else
                row.counts[c] = 0;
        }
        std::sort(row.distinct.begin(), row.distinct.begin() + num_kept);
        int64_t pos = indptr[place.row(i)];
        for (std::size_t p = 0; p < num_kept; ++p) {
            const uint32_t c = row.distinct[p];
            indices[pos] = place.column(c);
            data[pos] = jaccard_weight(row.counts[c], twice_num_neighbors_plus_one);
            row.counts[c] = 0;
            ++pos;
        }
    }
}

}  // namespace tamul::mesk
