// Label transfer by nearest-neighbour votes: the most common label among each query cell's
// neighbours, its vote fraction, and optionally the second most common label with its fraction.
#pragma once
#include <algorithm>
#include <cstdint>

namespace tamul::harmonize {

struct LabelVotes {
    const uint32_t* neighbors;        // num_cells x num_neighbors reference-cell indices
    const uint32_t* reference_labels; // label code of every reference cell, each below num_cell_types
    uint64_t num_neighbors;
    uint32_t num_cell_types;          // at least 2
    float inv_num_neighbors;          // float32 rounding of 1 / num_neighbors formed in double
    uint32_t* cell_types;
    float* confidences;
    uint32_t* next_best_cell_types;   // null when the second labels are not wanted
    float* next_best_confidences;
};

// Reads the neighbour rows [begin, end) and writes those cells' outputs. `counts` holds num_cell_types
// counters, cleared for every cell. The scan over the labels uses strict comparisons, so a tie never
// displaces a label found earlier: the best is the lowest label with the largest count.
// Cost: num_neighbors + 2 x num_cell_types a cell; no allocation.
inline void transfer_labels_range(const LabelVotes& v, uint32_t* counts, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        std::fill_n(counts, v.num_cell_types, 0u);
        const uint32_t* row = v.neighbors + i * v.num_neighbors;
        for (uint64_t j = 0; j < v.num_neighbors; ++j) ++counts[v.reference_labels[row[j]]];
        uint32_t best = counts[0] >= counts[1] ? 0 : 1;
        uint32_t max_count = counts[best];
        if (v.next_best_cell_types == nullptr) {
            for (uint32_t c = 2; c < v.num_cell_types; ++c)
                if (counts[c] > max_count) {
                    best = c;
                    max_count = counts[c];
                }
        } else {
            uint32_t second = 1 - best;
            uint32_t second_max_count = counts[second];
            for (uint32_t c = 2; c < v.num_cell_types; ++c) {
                if (counts[c] > max_count) {
                    second = best;
                    second_max_count = max_count;
                    best = c;
                    max_count = counts[c];
                } else if (counts[c] > second_max_count) {
                    second = c;
                    second_max_count = counts[c];
                }
            }
            v.next_best_cell_types[i] = second;
            v.next_best_confidences[i] = static_cast<float>(second_max_count) * v.inv_num_neighbors;
        }
        v.cell_types[i] = best;
        v.confidences[i] = static_cast<float>(max_count) * v.inv_num_neighbors;
    }
}

}  // namespace tamul::harmonize
