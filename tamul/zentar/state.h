// The state that the steps of one zentar call share: the scratch of the Lloyd iterations and what
// k-means|| carries from round to round, with the bookkeeping steps that need no thread team and no
// interpreter (stop tests, candidate positions, the end of the rounds).
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

#include "tamul/noinit.h"
#include "zentar/kernels.h"

namespace tamul::zentar {

// ---- Lloyd iterations ------------------------------------------------------------------------------

// The caller's arrays the iterations write.
struct Outputs {
    uint32_t* cluster_labels;
    float* centroids;
    float* centroids_new;
    uint32_t* num_cells_per_cluster;
    float* min_distances;
};

struct Settings {
    uint32_t num_zentar_iterations;
    float tolerance;
};

// Scratch made once per call and reused by every pass, and the roles of the two centroid buffers.
struct LloydScratch {
    std::vector<float> norms;          // squared norms of the centroids in `current`
    noinit_vector<float> chunk_sums;   // per chunk, num_clusters x num_dimensions coordinate sums
    std::vector<noinit_vector<float>> tiles;           // per block, a distance tile
    std::vector<std::vector<uint32_t>> block_counts;   // per block (parallel form), cells per cluster
    float* current;  // the centroids this pass assigns against
    float* next;     // the centroids it forms

    LloydScratch(const Lloyd& g, const Outputs& out, bool parallel, uint32_t blocks)
        : norms(g.num_clusters),
          chunk_sums(uint64_t{g.cells.num_chunks} * g.centroid_values()),
          tiles(blocks),
          block_counts(parallel ? blocks : 0),
          current(out.centroids),
          next(out.centroids_new) {
        // The serial form counts into the output directly and has one tile, made here.
        if (!parallel) tiles[0].resize(g.tile_values());
    }

    // Chunk `chunk`'s block of sums, or null when a pass forms no sums.
    float* sums_of(const Lloyd& g, uint64_t chunk, bool with_sums) {
        return with_sums ? chunk_sums.data() + chunk * g.centroid_values() : nullptr;
    }
};

// After iteration `iteration` (counted from 1) with objective `total`: whether the loop ends. From the
// second iteration on it ends on a decrease below old_total x tolerance (a NaN on either side stops as
// well); without an iteration cap also once the objective no longer decreases, which a tolerance of 0
// (or below) would never see.
inline bool converged(uint32_t iteration, float old_total, float total, const Settings& settings) {
    if (iteration < 2) return false;
    const bool small_decrease = !(old_total - total >= old_total * settings.tolerance);
    const bool stalled = settings.num_zentar_iterations == 0 && !(total < old_total);
    return small_decrease || stalled;
}

// ---- k-means|| -------------------------------------------------------------------------------------

// Capacity reserved for a list expected to receive `expected` cells: never more than every cell (the
// double is clamped before it is narrowed, so any factor converts).
inline uint32_t reserve_for(double expected, uint32_t num_cells) {
    if (!(expected > 0)) return 0;
    return expected >= num_cells ? num_cells : static_cast<uint32_t>(expected);
}

// What the rounds of k-means|| carry from one to the next. The buffers are sized by the steps that
// first need them.
struct CandidateRounds {
    float l;                                    // cells expected per round: num_clusters x factor
    std::vector<uint32_t> candidates;           // cells in the order taken
    std::vector<uint8_t> taken;                 // per cell, 1 once a candidate
    noinit_vector<float> squared_norms;         // per cell
    std::vector<uint32_t> nearest_candidate;    // per cell, the position of its nearest candidate
    std::vector<std::vector<uint32_t>> sampled; // per block, the cells it sampled this round
    float phi = 0.0f;                           // the potential: the sum of min_distances
    uint32_t processed = 1;                     // candidates the distances account for
    // Distance-update scratch.
    std::vector<float> chunk_phi;               // per chunk, its share of phi
    noinit_vector<float> new_candidate_rows;    // the rows of the candidates since the last update
    std::vector<noinit_vector<float>> candidate_distances;  // per block, a chunk x new candidates buffer
};

// Takes the first candidate, uniformly from its own stream, into a list reserved for the expected
// candidates.
template <BemtorPolicy P>
inline void take_first_candidate(const P& policy, CandidateRounds& r, uint32_t num_cells, uint64_t seed,
                                 uint32_t num_init_iterations) {
    const double expected_candidates = static_cast<double>(num_init_iterations) * 1.25 * static_cast<double>(r.l);
    r.candidates.reserve(reserve_for(expected_candidates, num_cells));
    r.taken.assign(num_cells, 0);
    uint64_t first_stream = policy.bemtor().srand(seed - 1);
    const uint32_t first = policy.bemtor().randint(num_cells, &first_stream);
    r.candidates.push_back(first);
    r.taken[first] = 1;
}

// One list of sampled cells per block, reserved for its expected share of a round.
inline void reserve_sampled(CandidateRounds& r, uint32_t blocks, uint32_t num_cells) {
    r.sampled.resize(blocks);
    const double expected_per_block = static_cast<double>(r.l) * 1.25 / blocks;
    for (auto& list : r.sampled) list.reserve(reserve_for(expected_per_block, num_cells / blocks + 1));
}

// Appends the cells each block sampled, in block (that is, cell) order.
inline void append_sampled(CandidateRounds& r) {
    for (const auto& list : r.sampled) r.candidates.insert(r.candidates.end(), list.begin(), list.end());
}

// Makes every candidate from position `from` on its own nearest.
inline void mark_own_nearest(CandidateRounds& r, uint32_t from) {
    for (uint32_t p = from; p < r.candidates.size(); ++p) r.nearest_candidate[r.candidates[p]] = p;
}

// After round `round` took no cell (`top` candidates before and after it): when no cell is within
// reach of a non-zero draw (cell 0, whose draw repeats every round, aside), every later round repeats
// this one and sampling can find no further candidate. If the rounds cannot end otherwise (too few
// candidates, or a round bound that the next round number passes: 0, 1 or already behind), they end now
// with enough candidates, as they do at a zero potential (returns true); with too few, the farthest cell
// left is taken.
inline bool no_draw_can_take(CandidateRounds& r, uint32_t top, uint32_t round, uint32_t num_clusters,
                             uint32_t num_init_iterations, float* min_distances, uint32_t num_cells) {
    if (r.candidates.size() != top ||
        (r.candidates.size() >= num_clusters && uint64_t{round} + 1 <= num_init_iterations))
        return false;
    const uint32_t farthest = unreachable_farthest_cell(r.taken.data(), min_distances, r.l / r.phi, num_cells);
    if (farthest == num_cells) return false;
    if (r.candidates.size() >= num_clusters) return true;
    r.candidates.push_back(farthest);
    r.taken[farthest] = 1;
    min_distances[farthest] = 0.0f;
    return false;
}

enum class RoundsEnd { go_on, enough_candidates, too_few_candidates };

// The end test after a round (`top` candidates before it), before round `next_round`: a round that took
// nothing at a zero (or NaN) potential ends the rounds, with or without enough candidates; so do every
// cell taken, and the round bound once there are num_clusters candidates.
inline RoundsEnd rounds_end(const CandidateRounds& r, uint32_t top, uint32_t next_round, uint32_t num_clusters,
                            uint32_t num_init_iterations, uint32_t num_cells) {
    if (r.candidates.size() == top && (r.phi == 0.0f || std::isnan(r.phi)))
        return r.candidates.size() < num_clusters ? RoundsEnd::too_few_candidates : RoundsEnd::enough_candidates;
    if (r.candidates.size() == num_cells) return RoundsEnd::enough_candidates;
    if (next_round == num_init_iterations && r.candidates.size() >= num_clusters)
        return RoundsEnd::enough_candidates;
    return RoundsEnd::go_on;
}

}  // namespace tamul::zentar
