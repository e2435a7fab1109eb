// Per-cell quality-control sums of a count matrix: each cell's total count, its count on mitochondrial
// genes and its number of stored entries, from CSR (cells as rows) or CSC (genes as columns) storage.
//
// Every stored value becomes an unsigned 32-bit count before it is added (count_as: the bit pattern
// of integers, truncation toward zero of floats), and every sum wraps modulo 2^32, so the sums do not
// depend on the order of the additions: any split of the work among threads gives the same results.
#pragma once
#include <cstdint>
#include <vector>

#include "tamul/numeric.h"

namespace tamul::velk {

// The mitochondrial share of a cell: both sums rounded to float32, then one single-precision division.
// A cell without counts gets 0 / 0 = NaN (or +inf when only wrapped sums made the total 0).
inline float mito_fraction_of(uint32_t mt_sum, uint32_t row_sum) {
    const float mt = static_cast<float>(mt_sum);
    const float total = static_cast<float>(row_sum);
    return mt / total;
}

// Keep flag of a cell: dropped without counts, or when its fraction lies above the threshold. An
// unordered comparison (NaN threshold) keeps the cell.
inline uint8_t keep_cell(uint32_t mt_sum, uint32_t row_sum, float max_mito_fraction) {
    if (row_sum == 0) return 0;
    return max_mito_fraction < mito_fraction_of(mt_sum, row_sum) ? 0 : 1;
}

// ---- CSR: one row at a time ------------------------------------------------------------------------

struct RowSums {
    uint32_t total = 0;
    uint32_t mt = 0;
};

// Reads:  data and indices at positions [s, e) of one row, mt_genes at the row's columns
// Writes: nothing; returns the row's total and mitochondrial counts
// Cost:   two passes over the row (it stays in cache): the total, which vectorises, then the
//         mitochondrial entries, found by one byte lookup per entry (rarely taken, so branched).
template <class T, class I>
inline RowSums csr_row_sums(const T* data, const I* indices, const uint8_t* mt_genes, int64_t s, int64_t e) {
    uint32_t total = 0, mt = 0;
    for (int64_t j = s; j < e; ++j) total += count_as<uint32_t>(data[j]);
    for (int64_t j = s; j < e; ++j)
        if (mt_genes[indices[j]] != 0) mt += count_as<uint32_t>(data[j]);
    return {total, mt};
}

// Reads:  the rows [begin, end) of the CSR matrix
// Writes: num_counts, num_genes_per_cell and mito_fraction at [begin, end)
// Cost:   csr_row_sums of each row; the callers give each thread one row range.
template <class T, class I>
void csr_metrics_rows(const T* data, const I* indices, const I* indptr, const uint8_t* mt_genes, uint32_t* num_counts,
                      uint32_t* num_genes_per_cell, float* mito_fraction, uint32_t begin, uint32_t end) {
    for (uint32_t r = begin; r < end; ++r) {
        const int64_t s = indptr[r], e = indptr[r + 1];
        const RowSums sums = csr_row_sums(data, indices, mt_genes, s, e);
        num_counts[r] = sums.total;
        num_genes_per_cell[r] = static_cast<uint32_t>(static_cast<uint64_t>(e) - static_cast<uint64_t>(s));
        mito_fraction[r] = mito_fraction_of(sums.mt, sums.total);
    }
}

// Reads:  the rows [begin, end) of the CSR matrix
// Writes: mito_mask at [begin, end)
// Cost:   csr_row_sums of each row; the callers give each thread one row range.
template <class T, class I>
void csr_mito_mask_rows(const T* data, const I* indices, const I* indptr, const uint8_t* mt_genes,
                        float max_mito_fraction, uint8_t* mito_mask, uint32_t begin, uint32_t end) {
    for (uint32_t r = begin; r < end; ++r) {
        const RowSums sums = csr_row_sums(data, indices, mt_genes, indptr[r], indptr[r + 1]);
        mito_mask[r] = keep_cell(sums.mt, sums.total, max_mito_fraction);
    }
}

// ---- CSC: scattering gene columns into per-cell counters -------------------------------------------

// Reads:  the gene columns [g_begin, g_end): their values, cell indices and mt_genes bytes
// Writes: through `cells`: add(c, v) for a stored count v of cell c on an ordinary gene, add_mt(c, v)
//         on a mitochondrial one
// Cost:   one pass over the columns' stored entries, one random access per entry into the counters.
//         With several threads each thread scatters its own gene range into its own counters, which
//         are merged per cell afterwards.
template <class I>
inline uint64_t cell_of(I index) {
    return static_cast<uint64_t>(index);
}

template <class T, class I, class Cells>
void csc_scatter_genes(const T* data, const I* indices, const I* indptr, const uint8_t* mt_genes, uint32_t g_begin,
                       uint32_t g_end, Cells& cells) {
    for (uint32_t g = g_begin; g < g_end; ++g) {
        const int64_t s = indptr[g], e = indptr[g + 1];
        if (mt_genes[g] != 0) {
            for (int64_t j = s; j < e; ++j) cells.add_mt(cell_of(indices[j]), count_as<uint32_t>(data[j]));
        } else {
            for (int64_t j = s; j < e; ++j) cells.add(cell_of(indices[j]), count_as<uint32_t>(data[j]));
        }
    }
}

// Counters of the metrics written straight into the outputs (the one-thread path).
struct MetricsCounters {
    uint32_t* num_counts;
    uint32_t* num_genes_per_cell;
    uint32_t* mt_sums;
    void add(uint64_t c, uint32_t v) {
        num_counts[c] += v;
        num_genes_per_cell[c] += 1;
    }
    void add_mt(uint64_t c, uint32_t v) {
        add(c, v);
        mt_sums[c] += v;
    }
};

// One thread's metrics counters. A cell's total and stored-entry count sit side by side, so an entry
// of an ordinary gene touches one cache line; mitochondrial totals (few genes) are kept apart.
struct CellTally {
    uint32_t total;
    uint32_t genes;
};
struct ThreadMetrics {
    std::vector<CellTally> tally;
    std::vector<uint32_t> mt_sums;

    // Sized and zeroed by the thread that uses them (may throw std::bad_alloc).
    void reset(uint64_t num_cells) {
        tally.assign(num_cells, CellTally{0, 0});
        mt_sums.assign(num_cells, 0);
    }
    void add(uint64_t c, uint32_t v) {
        tally[c].total += v;
        tally[c].genes += 1;
    }
    void add_mt(uint64_t c, uint32_t v) {
        add(c, v);
        mt_sums[c] += v;
    }
};

// One thread's keep-mask counters: total and mitochondrial count per cell.
struct ThreadMaskSums {
    std::vector<uint32_t> row_sums;
    std::vector<uint32_t> mt_sums;

    void reset(uint64_t num_cells) {
        row_sums.assign(num_cells, 0);
        mt_sums.assign(num_cells, 0);
    }
    void add(uint64_t c, uint32_t v) { row_sums[c] += v; }
    void add_mt(uint64_t c, uint32_t v) {
        row_sums[c] += v;
        mt_sums[c] += v;
    }
};

// Reads:  entry c of every thread's counters, for the cells [begin, end)
// Writes: num_counts, num_genes_per_cell and mito_fraction at [begin, end)
// Cost:   O((end - begin) x threads); cells are split into equal contiguous shares among threads.
inline void merge_metrics(const std::vector<ThreadMetrics>& threads, uint32_t* num_counts,
                          uint32_t* num_genes_per_cell, float* mito_fraction, uint64_t begin, uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) {
        uint32_t total = 0, genes = 0, mt = 0;
        for (const ThreadMetrics& t : threads) {
            total += t.tally[c].total;
            genes += t.tally[c].genes;
            mt += t.mt_sums[c];
        }
        num_counts[c] = total;
        num_genes_per_cell[c] = genes;
        mito_fraction[c] = mito_fraction_of(mt, total);
    }
}

// Reads:  entry c of every thread's counters, for the cells [begin, end)
// Writes: mito_mask at [begin, end)
// Cost:   O((end - begin) x threads); cells are split into equal contiguous shares among threads.
inline void merge_mito_mask(const std::vector<ThreadMaskSums>& threads, float max_mito_fraction, uint8_t* mito_mask,
                            uint64_t begin, uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) {
        uint32_t total = 0, mt = 0;
        for (const ThreadMaskSums& t : threads) {
            total += t.row_sums[c];
            mt += t.mt_sums[c];
        }
        mito_mask[c] = keep_cell(mt, total, max_mito_fraction);
    }
}

}  // namespace tamul::velk
