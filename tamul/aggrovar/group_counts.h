// Group-wise sums and stored-entry counts of a cells x genes count matrix, from CSR (cells as rows,
// groups as runs of listed cells) or CSC (genes as columns, groups as a per-cell group number).
//
// One recording loop per layout, parameterised by a sink that says what a stored entry adds to its
// output cell: its count modulo 2^32 (sums), 1 (stored-entry counts), or 1 and its float64 value
// (counts and totals). Integer outputs wrap modulo 2^32, so their order of addition never matters;
// float64 totals are added in the order the loops state.
#pragma once
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "tamul/numeric.h"

namespace tamul::aggrovar {

// A stored value modulo 2^32: integers keep their low 32 bits (negative values subtract); floats are
// truncated toward zero to a signed 64-bit integer first, NaN, infinities and magnitudes of 2^63 or
// more counting 0.
template <class T>
inline uint32_t count_mod32(T value) {
    if constexpr (std::is_floating_point_v<T>)
        return low_bits<uint32_t>(truncate_to_int64(value, 0));
    else
        return low_bits<uint32_t>(value);
}

// ---- cell groups ---------------------------------------------------------------------------------

// Groups as runs of listed cells: group g lists group_indices[start(g) .. end(g)). An end below its
// start is an empty group.
struct CellGroups {
    const uint32_t* group_indices;
    const uint32_t* group_ends;
    uint32_t num_groups;

    uint64_t start(uint32_t g) const { return g == 0 ? 0 : group_ends[g - 1]; }
    uint64_t end(uint32_t g) const { return std::max<uint64_t>(start(g), group_ends[g]); }
};

// Positions [begin, end) of block r's share of a group of n listed cells split among `blocks`: shares
// of ceil(n / blocks) cells in block order, so the last shares may be short or empty. 64-bit throughout.
struct CellShare {
    uint64_t begin, end;
};
inline CellShare cell_share(uint64_t group_start, uint64_t group_end, uint32_t blocks, uint32_t r) {
    const uint64_t n = group_end - group_start;
    const uint64_t chunk = (n + blocks - 1) / blocks;
    const uint64_t begin = group_start + std::min<uint64_t>(n, static_cast<uint64_t>(r) * chunk);
    return {begin, std::min(begin + chunk, group_end)};
}

// ---- sinks: what a stored entry k adds at output offset `at` ---------------------------------------

// The CSC loops add a column's entries into a small buffer of one column of every group (in cache,
// where the output column is strided by the number of columns), then move it into the output. The
// buffer lives on the stack, so it is used only up to this many groups.
inline constexpr uint64_t buffered_groups = 1024;

template <class T>
struct SumSink {
    const T* data;
    uint32_t* sums;
    void clear(uint64_t at, uint64_t n) const { std::fill_n(sums + at, n, 0u); }
    void add(uint64_t at, int64_t k) const { sums[at] += count_mod32(data[k]); }

    struct Column {
        uint32_t sums[buffered_groups];
    };
    SumSink over(Column& column) const { return {data, column.sums}; }
    void store(const SumSink& column, uint64_t rows, uint64_t stride, uint64_t c) const {
        for (uint64_t g = 0; g < rows; ++g) sums[g * stride + c] = column.sums[g];
    }
};

struct CountSink {
    uint32_t* nnz;
    void clear(uint64_t at, uint64_t n) const { std::fill_n(nnz + at, n, 0u); }
    void add(uint64_t at, int64_t) const { nnz[at] += 1; }

    struct Column {
        uint32_t nnz[buffered_groups];
    };
    CountSink over(Column& column) const { return {column.nnz}; }
    void store(const CountSink& column, uint64_t rows, uint64_t stride, uint64_t c) const {
        for (uint64_t g = 0; g < rows; ++g) nnz[g * stride + c] = column.nnz[g];
    }
};

// int64 and uint64 values round to the nearest float64 (ties to even); the rest convert exactly.
template <class T>
struct CountTotalSink {
    const T* data;
    uint32_t* nnz;
    double* total;
    void clear(uint64_t at, uint64_t n) const {
        std::fill_n(nnz + at, n, 0u);
        std::fill_n(total + at, n, 0.0);
    }
    void add(uint64_t at, int64_t k) const {
        nnz[at] += 1;
        total[at] = static_cast<double>(data[k]) + total[at];
    }

    struct Column {
        uint32_t nnz[buffered_groups];
        double total[buffered_groups];
    };
    CountTotalSink over(Column& column) const { return {data, column.nnz, column.total}; }
    void store(const CountTotalSink& column, uint64_t rows, uint64_t stride, uint64_t c) const {
        for (uint64_t g = 0; g < rows; ++g) {
            nnz[g * stride + c] = column.nnz[g];
            total[g * stride + c] = column.total[g];
        }
    }
};

// ---- CSR: output column of a matrix column ---------------------------------------------------------

struct EveryGene {
    static constexpr bool skips = false;
    template <class I>
    int64_t operator()(I column) const {
        return static_cast<int64_t>(column);
    }
};

// gene_map[column] is the output column, -1 (and only -1) a gene outside the subset.
struct GeneSubset {
    static constexpr bool skips = true;
    const int32_t* gene_map;
    template <class I>
    int64_t operator()(I column) const {
        return gene_map[column];
    }
};

// Reads:  the rows of the cells group_indices[first .. last) in list order, each in storage order
// Writes: through sink, at row_offset + the output column of each stored entry
// Cost:   one pass over those rows' stored entries, one random access into the output row per entry.
template <class I, class Columns, class Sink>
void record_cells(const I* indices, const I* indptr, const uint32_t* group_indices, uint64_t first, uint64_t last,
                  Columns columns, const Sink& sink, uint64_t row_offset) {
    for (uint64_t p = first; p < last; ++p) {
        const uint32_t x = group_indices[p];
        const int64_t s = indptr[x], e = indptr[x + 1];
        for (int64_t k = s; k < e; ++k) {
            const int64_t column = columns(indices[k]);
            if constexpr (Columns::skips)
                if (column == -1) continue;
            sink.add(row_offset + static_cast<uint64_t>(column), k);
        }
    }
}

// Reads:  the rows of the cells of groups [g_begin, g_end)
// Writes: rows [g_begin, g_end) of the output (num_columns each): cleared, then filled through sink
// Cost:   record_cells of each group; callers give each thread one contiguous block of groups.
template <class I, class Columns, class Sink>
void record_groups(const I* indices, const I* indptr, const CellGroups& groups, uint64_t g_begin, uint64_t g_end,
                   uint64_t num_columns, Columns columns, const Sink& sink) {
    for (uint64_t g = g_begin; g < g_end; ++g) {
        const uint64_t row = g * num_columns;
        sink.clear(row, num_columns);
        const auto group = static_cast<uint32_t>(g);
        record_cells(indices, indptr, groups.group_indices, groups.start(group), groups.end(group), columns, sink, row);
    }
}

// ---- CSC: matrix column of an output column --------------------------------------------------------

struct SameColumn {
    uint64_t operator()(uint64_t column) const { return column; }
};

// Output column c counts the matrix column gene_map[c]; entries may repeat.
struct ListedColumn {
    const uint32_t* gene_map;
    uint64_t operator()(uint64_t column) const { return gene_map[column]; }
};

// Adds the stored entries [s, e) of one matrix column through sink at offset_of(group of the entry's
// cell); with HasMissing, cells of group -1 are skipped.
template <bool HasMissing, class I, class Sink, class Offset>
inline void record_column(const I* indices, int64_t s, int64_t e, const int32_t* group_map, const Sink& sink,
                          Offset offset_of) {
    for (int64_t k = s; k < e; ++k) {
        const int32_t group = group_map[indices[k]];
        if constexpr (HasMissing)
            if (group == -1) continue;
        sink.add(offset_of(static_cast<uint64_t>(static_cast<uint32_t>(group))), k);
    }
}

// Reads:  the matrix columns of output columns [begin, end), each in storage order, and group_map at
//         their rows
// Writes: output columns [begin, end) of all num_rows groups (with up to buffered_groups groups each
//         column is assembled in a stack buffer and then stored whole, else the entries are added in
//         place, where the caller has zeroed them)
// Cost:   one pass over those columns' stored entries, plus num_rows stores per column when buffered;
//         output columns are disjoint between threads, so each output cell is written by one thread.
template <bool HasMissing, class I, class MatrixColumn, class Sink>
void record_columns(const I* indices, const I* indptr, const int32_t* group_map, MatrixColumn matrix_column,
                    uint64_t num_rows, uint64_t num_columns, uint64_t begin, uint64_t end, const Sink& sink) {
    if (num_rows <= buffered_groups) {
        typename Sink::Column buffer;
        const Sink column_sink = sink.over(buffer);
        for (uint64_t column = begin; column < end; ++column) {
            const uint64_t j = matrix_column(column);
            column_sink.clear(0, num_rows);
            record_column<HasMissing>(indices, indptr[j], indptr[j + 1], group_map, column_sink,
                                      [](uint64_t group) { return group; });
            sink.store(column_sink, num_rows, num_columns, column);
        }
        return;
    }
    for (uint64_t column = begin; column < end; ++column) {
        const uint64_t j = matrix_column(column);
        record_column<HasMissing>(indices, indptr[j], indptr[j + 1], group_map, sink,
                                  [&](uint64_t group) { return group * num_columns + column; });
    }
}

template <class I, class MatrixColumn, class Sink>
void record_columns(bool has_missing, const I* indices, const I* indptr, const int32_t* group_map,
                    MatrixColumn matrix_column, uint64_t num_rows, uint64_t num_columns, uint64_t begin,
                    uint64_t end, const Sink& sink) {
    if (has_missing)
        record_columns<true>(indices, indptr, group_map, matrix_column, num_rows, num_columns, begin, end, sink);
    else
        record_columns<false>(indices, indptr, group_map, matrix_column, num_rows, num_columns, begin, end, sink);
}

}  // namespace tamul::aggrovar
