// Marker-gene statistics of one cell type (one row of genes): detection rates, fold changes of the
// rate against all other cells, candidate marks, and the Pareto front of the candidates over the two
// measures. All arithmetic is float32, rounded at every step.
#pragma once
#include <cstdint>

namespace tamul::aggrovar {

// Reads:  count[0 .. G), the cell type's cell count
// Writes: rate[0 .. G) = (1 / num_cells) x count, the product of the rounded reciprocal (so 9 of 10
//         cells gives one unit in the last place above 9 / 10 in float32)
// Cost:   G products.
inline void detection_rates(const uint32_t* count, uint32_t num_cells, float* rate, uint64_t G) {
    const float inverse = 1.0f / static_cast<float>(num_cells);
    for (uint64_t j = 0; j < G; ++j) rate[j] = inverse * static_cast<float>(count[j]);
}

// Inputs of one cell type's fold changes. Background counts are unsigned 32-bit differences, so
// inconsistent totals wrap instead of failing.
struct CellTypeRow {
    const uint32_t* count;
    const uint32_t* total_count;
    uint32_t num_cells;
    uint32_t total_num_cells;
};

// Reads:  the row's counts and the genes' total counts
// Writes: rate[0 .. G) as detection_rates, and fc[0 .. G) = (rate x background cells) / background count
//         (a zero background count gives +inf, or NaN when the numerator is 0 or NaN)
// Cost:   G products and divisions.
inline void rates_and_fold_changes(const CellTypeRow& row, float* rate, float* fc, uint64_t G) {
    const float inverse = 1.0f / static_cast<float>(row.num_cells);
    const float background_cells = static_cast<float>(static_cast<uint32_t>(row.total_num_cells - row.num_cells));
    for (uint64_t j = 0; j < G; ++j) {
        const float r = inverse * static_cast<float>(row.count[j]);
        const float background_count = static_cast<float>(static_cast<uint32_t>(row.total_count[j] - row.count[j]));
        rate[j] = r;
        fc[j] = (r * background_cells) / background_count;
    }
}

// Writes: mark[j] = 1 when rate[j] >= min_rate and fc[j] >= min_fc (ordered comparisons, so NaN never
//         passes), else 0
inline void candidate_marks(const float* rate, const float* fc, float min_rate, float min_fc, uint8_t* mark,
                            uint64_t G) {
    for (uint64_t j = 0; j < G; ++j) mark[j] = (rate[j] >= min_rate) & (fc[j] >= min_fc);
}

// Two values differ when both are numbers and unequal; NaN counts as equal to anything.
inline bool differ(float a, float b) { return a < b || a > b; }

// Serial form of the Pareto front of one row, in place. A marked gene is cleared by the first gene,
// among those still marked at that moment, that it beats in neither measure (x > y, false with NaN);
// genes are visited in index order, so a gene cleared earlier no longer clears others.
// Cost: up to G^2 comparisons; unmarked genes are skipped before their values are read.
inline void pareto_front_serial(const float* dr, const float* fc, uint8_t* mark, uint64_t G) {
    for (uint64_t gene = 0; gene < G; ++gene) {
        if (mark[gene] == 0) continue;
        for (uint64_t other = 0; other < G; ++other) {
            if (other == gene || mark[other] == 0) continue;
            if (!(dr[gene] > dr[other]) && !(fc[gene] > fc[other])) {
                mark[gene] = 0;
                break;
            }
        }
    }
}

// Parallel form: every gene of the row may clear a marked gene, marked or not, when the marked gene
// beats it in neither measure and, for an exact tie, when it comes later; so among exactly equal
// candidates the highest index survives. Independent of the order in which genes are visited.
// Cost: up to G^2 comparisons for a row whose genes are all marked.
inline void pareto_front_any(const float* dr, const float* fc, uint8_t* mark, uint64_t G) {
    for (uint64_t gene = 0; gene < G; ++gene) {
        if (mark[gene] == 0) continue;
        const float d = dr[gene], f = fc[gene];
        for (uint64_t other = 0; other < G; ++other) {
            if (other == gene) continue;
            const bool beaten = !(d > dr[other]) && !(f > fc[other]);
            if (beaten && (other > gene || differ(d, dr[other]) || differ(f, fc[other]))) {
                mark[gene] = 0;
                break;
            }
        }
    }
}

}  // namespace tamul::aggrovar
