// zentar: k-means clustering of cells (the rows of a float32 matrix) with random or k-means|| starting
// centroids, Lloyd iterations over fixed-size chunks of cells whose sums do not depend on the thread
// count, and relocation of the cells farthest from their centroids into clusters left empty.
#include "tamul/py/module.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bemtor_import.h"
#include "tamul/blas_threads.h"
#include "tamul/fork_handler.h"
#include "tamul/noinit.h"
#include "tamul/py/section.h"
#include "tamul/py/errors.h"
#include "tamul/thousands.h"
#include "zentar/kernels.h"
#include "zentar/state.h"

namespace tamul::zentar {
namespace {

using namespace tamul::py;

tamul::bemtor::Table bemtor;  // bound at import

// What the kernels and the loops on the calling thread ask of the caller: bemtor's functions, and the
// interpreter's signal check (with the lock held).
struct Policy {
    const tamul::bemtor::Table& bemtor() const { return zentar::bemtor; }
    bool check_signals() const { return PyErr_CheckSignals() == 0; }
};
constexpr Policy policy;

// ---- messages ---------------------------------------------------------------------------------------

PyObject* too_few_distinct_cells(uint32_t num_clusters) {
    return raise_value_error("num_clusters (" + with_thousands(num_clusters) +
                       ") is greater than the number of cells with distinct principal component loadings; "
                       "decrease num_clusters");
}

PyObject* relocation_failed(uint32_t num_clusters, uint32_t num_empty) {
    // Every cell lies on the centroid of one of the non-empty clusters, whose centroids are distinct
    // (ties go to the lower cluster, so a duplicate centroid gets no cell): that many distinct positions.
    return raise_value_error("num_clusters (" + with_thousands(num_clusters) +
                       ") is greater than the number of cells with distinct principal component loadings (" +
                       with_thousands(num_clusters - num_empty) + "); decrease num_clusters");
}

PyObject* potential_overflows() {
    return raise_value_error("the k-means|| potential of X overflows float32 (its values are too large); scale X down");
}

// Items per block below which a section over candidates or clusters (a few dozen operations per item)
// would cost more to start than its work.
constexpr uint64_t small_items = 2048;

// ---- how one call runs its loops ----------------------------------------------------------------------
//
// One Section for the call, made with the lock held: the serial form runs every loop on the calling
// thread with the lock held; the parallel form runs each as a section of equal shares (run_in_grains),
// releasing the lock around groups of them (release_lock).

// ---- k-means|| ----------------------------------------------------------------------------------------

// Weights every candidate by the cells nearest to it. The last block counts into the weights themselves,
// the others into zeroed arrays added in block order. False when a section failed.
bool weigh_candidates(Section& section, uint32_t num_cells, uint32_t num_candidates, const uint32_t* nearest_candidate,
                      std::vector<uint32_t>& weights, std::vector<std::vector<uint32_t>>& block_weights) {
    const uint32_t blocks = section.blocks();
    const EqualShares cells{num_cells};
    const bool counted = section.run_in_grains(1, cells, [&](uint32_t b, uint64_t begin, uint64_t end) {
        uint32_t* w = weights.data();
        if (b + 1 != blocks) {
            block_weights[b].assign(num_candidates, 0);
            w = block_weights[b].data();
        }
        count_nearest(nearest_candidate, begin, end, w);
    });
    if (!counted) return false;
    for (const auto& block : block_weights)
        for (uint32_t c = 0; c < num_candidates && !block.empty(); ++c) weights[c] += block[c];
    return true;
}

// Weights every candidate, then picks num_clusters candidates into `centroids` by weighted k-means++ (the
// first one uniformly, whatever the weights); the weighted distances live in the first entries of
// `weighted`. False when a section failed.
bool select_centroids(Section& section, const Cells& cells, const std::vector<uint32_t>& candidates,
                      const uint32_t* nearest_candidate, std::vector<uint32_t>& weights,
                      std::vector<std::vector<uint32_t>>& block_weights, float* centroids, float* weighted,
                      uint32_t num_clusters, uint64_t seed) {
    const uint32_t num_candidates = static_cast<uint32_t>(candidates.size());
    const uint64_t row_bytes = uint64_t{cells.num_dimensions} * sizeof(float);
    if (!weigh_candidates(section, cells.num_cells, num_candidates, nearest_candidate, weights, block_weights))
        return false;

    uint64_t selection_stream = bemtor.srand(seed - 2);
    const uint32_t p = bemtor.randint(num_candidates, &selection_stream);
    std::memcpy(centroids, cells.row(candidates[p]), row_bytes);
    if (num_clusters == 1) return true;

    auto update_weighted = [&](const float* centroid, bool keep_smaller) {
        return section.run_in_grains(small_items, EqualShares{num_candidates}, [&](uint64_t begin, uint64_t end) {
            weighted_distances(cells, candidates.data(), weights.data(), centroid, keep_smaller, begin, end,
                               weighted);
        });
    };
    if (!update_weighted(centroids, false)) return false;
    float total = sum_in_order(0.0f, weighted, num_candidates);
    for (uint32_t k = 1; k < num_clusters; ++k) {
        const float u = bemtor.random_uniform(&selection_stream);
        const uint32_t chosen = draw_weighted(u, total, weighted, num_candidates);
        weighted[chosen] = 0.0f;
        float* centroid = centroids + uint64_t{k} * cells.num_dimensions;
        std::memcpy(centroid, cells.row(candidates[chosen]), row_bytes);
        if (k + 1 == num_clusters) break;
        if (!update_weighted(centroid, true)) return false;
        total = sum_in_order(0.0f, weighted, num_candidates);
    }
    return true;
}

// Measures every cell against the first candidate (min_distances) and takes its squared norm, without
// the lock in the parallel form; then phi = the sum of the distances. Nullptr with the error set when a
// section failed or the potential rules out sampling (Py_None, not a new reference, otherwise).
PyObject* measure_from_first_candidate(Section& section, const Cells& cells, CandidateRounds& r, float* min_distances) {
    r.squared_norms.resize(cells.num_cells);
    const uint32_t first = r.candidates[0];
    bool ok;
    {
        const auto unlocked = section.release_lock();
        ok = section.run_in_grains(1, EqualShares{cells.num_cells}, [&](uint64_t begin, uint64_t end) {
            distances_to_first(cells, first, begin, end, min_distances, r.squared_norms.data());
        });
    }
    if (!ok) return section.raise(), nullptr;
    r.phi = sum_in_order(0.0f, min_distances, cells.num_cells);
    if (r.phi == 0.0f || std::isnan(r.phi))
        return raise_value_error("all cells have the same principal component loadings");
    if (std::isinf(r.phi)) return potential_overflows();
    return Py_None;
}

// Distance-squared sampling of round `round` into the blocks' lists, at the ratio l / phi. False when a
// section failed.
bool sample_round(Section& section, CandidateRounds& r, uint64_t seed, uint32_t round, uint32_t num_cells,
                  float* min_distances) {
    const float ratio = r.l / r.phi;
    for (auto& list : r.sampled) list.clear();
    return section.run_in_grains(1, EqualShares{num_cells}, [&](uint32_t b, uint64_t begin, uint64_t end) {
        sample_cells(policy, seed, round, ratio, begin, end, min_distances, r.taken.data(), r.sampled[b]);
    });
}

// Measures every cell against the candidates from `processed` to `top`, gathered into one matrix, chunk
// by chunk; phi becomes the sum of the chunks' potentials, in chunk order. False when a section failed.
bool update_distances(Section& section, const Cells& cells, CandidateRounds& r, uint32_t top, float* min_distances) {
    const uint32_t num_new = top - r.processed;
    const NewCandidates fresh{r.candidates.data(), r.processed, num_new, r.new_candidate_rows.data()};
    bool ok = section.run_in_grains(small_items, EqualShares{num_new}, [&](uint64_t begin, uint64_t end) {
        gather_candidate_rows(cells, r.candidates.data(), r.processed, begin, end, r.new_candidate_rows.data());
    });
    ok = ok && section.run_in_grains(1, EqualShares{cells.num_chunks}, [&](uint32_t b, uint64_t begin, uint64_t end) {
        auto& buffer = r.candidate_distances[b];
        const uint64_t needed = uint64_t{cells.max_chunk_cells()} * num_new;
        if (buffer.size() < needed) buffer.resize(needed);
        for (uint64_t chunk = begin; chunk < end; ++chunk)
            r.chunk_phi[chunk] = update_chunk(policy, cells, static_cast<uint32_t>(chunk), fresh,
                                              r.squared_norms.data(), min_distances, r.nearest_candidate.data(),
                                              buffer.data());
    });
    if (ok) r.phi = sum_in_order(0.0f, r.chunk_phi.data(), r.chunk_phi.size());
    return ok;
}

// Rounds 1, 2, ...: each updates the distances against the candidates of the round before and samples
// again, without the lock in the parallel form; the new candidates' positions, the signal check and the
// end test run with it. Nullptr with the error set (Py_None, not a new reference, on success).
PyObject* sample_later_rounds(Section& section, const Cells& cells, CandidateRounds& r, float* min_distances,
                              uint32_t num_clusters, uint64_t seed, uint32_t num_init_iterations) {
    const uint32_t num_cells = cells.num_cells;
    for (uint32_t round = 1;;) {
        const uint32_t top = static_cast<uint32_t>(r.candidates.size()), num_new = top - r.processed;
        r.new_candidate_rows.resize(uint64_t{num_new} * cells.num_dimensions);
        bool ok = true;
        {
            const auto unlocked = section.release_lock();
            if (num_new > 0) ok = update_distances(section, cells, r, top, min_distances);
            // An infinite potential would make every ratio 0: nothing would ever be sampled again.
            ok = ok && !std::isinf(r.phi) && sample_round(section, r, seed, round, num_cells, min_distances);
        }
        if (!ok) return std::isinf(r.phi) ? potential_overflows() : (section.raise(), nullptr);
        append_sampled(r);
        const bool stuck = no_draw_can_take(r, top, round, num_clusters, num_init_iterations, min_distances,
                                            num_cells);
        mark_own_nearest(r, top);
        r.processed = top;
        if (!policy.check_signals()) return nullptr;
        if (stuck) return Py_None;
        switch (rounds_end(r, top, round + 1, num_clusters, num_init_iterations, num_cells)) {
            case RoundsEnd::too_few_candidates: return too_few_distinct_cells(num_clusters);
            case RoundsEnd::enough_candidates: return Py_None;
            case RoundsEnd::go_on: ++round;
        }
    }
}

// k-means||: rounds of distance-squared sampling (each cell with its own random stream) collect candidate
// cells, each candidate is weighted by the cells nearest to it, and a weighted k-means++ pass picks
// num_clusters of them into `centroids`. `min_distances` is working storage. A cell is taken as a
// candidate at most once, so there are never more candidates than cells. Returns nullptr with the Python
// error set (Py_None, not a new reference, on success).
PyObject* barbar_init(Section& section, const Cells& cells, float* centroids, float* min_distances,
                      uint32_t num_clusters, float oversampling_factor, uint64_t seed, uint32_t num_init_iterations) {
    const uint32_t num_cells = cells.num_cells, blocks = section.blocks();
    CandidateRounds r;
    r.l = static_cast<float>(num_clusters) * oversampling_factor;
    take_first_candidate(policy, r, num_cells, seed, num_init_iterations);
    if (measure_from_first_candidate(section, cells, r, min_distances) == nullptr) return nullptr;

    reserve_sampled(r, blocks, num_cells);
    bool ok;
    {
        const auto unlocked = section.release_lock();
        ok = sample_round(section, r, seed, 0, num_cells, min_distances);
    }
    if (!ok) return section.raise(), nullptr;
    append_sampled(r);
    r.nearest_candidate.assign(num_cells, 0);
    mark_own_nearest(r, 1);

    r.chunk_phi.resize(cells.num_chunks);
    r.candidate_distances.resize(blocks);
    if (sample_later_rounds(section, cells, r, min_distances, num_clusters, seed, num_init_iterations) == nullptr)
        return nullptr;

    // Weights and the weighted k-means++ selection, all without the lock in the parallel form.
    const uint32_t num_candidates = static_cast<uint32_t>(r.candidates.size());
    std::vector<uint32_t> weights(num_candidates, 0);
    std::vector<std::vector<uint32_t>> block_weights(blocks - 1);
    {
        const auto unlocked = section.release_lock();
        ok = select_centroids(section, cells, r.candidates, r.nearest_candidate.data(), weights, block_weights,
                              centroids, min_distances, num_clusters, seed);
    }
    return ok ? Py_None : (section.raise(), nullptr);
}

// ---- Lloyd iterations ---------------------------------------------------------------------------------

// The squared norms of the centroids in `current`. False when a section failed.
bool compute_centroid_norms(Section& section, const Lloyd& g, LloydScratch& s) {
    return section.run_in_grains(small_items, EqualShares{g.num_clusters}, [&](uint64_t begin, uint64_t end) {
        centroid_norms(s.current, g.cells.num_dimensions, begin, end, s.norms.data());
    });
}

// The serial form's assignment: chunks in order into the output counts, with a signal check after every
// 128th chunk. False with the error set when a signal's handler raised.
bool assign_serially(const Lloyd& g, const Outputs& out, LloydScratch& s, bool with_sums) {
    std::fill_n(out.num_cells_per_cluster, g.num_clusters, 0u);
    if (with_sums) std::fill_n(s.next, g.centroid_values(), 0.0f);
    for (uint32_t chunk = 0; chunk < g.cells.num_chunks; ++chunk) {
        assign_chunk(policy, g, chunk, s.current, s.norms.data(), out.cluster_labels, out.min_distances,
                     s.tiles[0].data(), out.num_cells_per_cluster, s.sums_of(g, chunk, with_sums));
        if (chunk % 128 == 127 && !policy.check_signals()) return false;
    }
    return true;
}

// Assigns every chunk against `current`, with chunk sums or (final pass) without; the parallel form
// counts per block, each block sizing its tile the first time. False when a section failed.
bool assign_chunks(Section& section, const Lloyd& g, const Outputs& out, LloydScratch& s, bool with_sums) {
    if (section.serial()) return assign_serially(g, out, s, with_sums);
    return section.run_in_grains(1, EqualShares{g.cells.num_chunks}, [&](uint32_t b, uint64_t begin, uint64_t end) {
        if (s.tiles[b].empty()) s.tiles[b].resize(g.tile_values());
        s.block_counts[b].assign(g.num_clusters, 0);
        for (uint64_t chunk = begin; chunk < end; ++chunk)
            assign_chunk(policy, g, static_cast<uint32_t>(chunk), s.current, s.norms.data(), out.cluster_labels,
                         out.min_distances, s.tiles[b].data(), s.block_counts[b].data(),
                         s.sums_of(g, chunk, with_sums));
    });
}

// The blocks' counts, added on the calling thread (a few integers per block and cluster).
void add_counts(const Section& section, const Lloyd& g, const Outputs& out, const LloydScratch& s) {
    if (!section.serial()) add_block_counts(s.block_counts, 0, g.num_clusters, out.num_cells_per_cluster);
}

// Refills the empty clusters with the cells farthest from their centroids; returns 0, or the number
// of empty clusters when every cell lies on its centroid. The parallel form's relocation
// (relocate_empty_clusters_parallel) cannot raise: without memory it reports and skips the relocation.
uint32_t relocate(const Section& section, const Lloyd& g, const Outputs& out, LloydScratch& s) {
    auto attempt = [&]() -> uint32_t {
        uint32_t* counts = out.num_cells_per_cluster;
        const std::vector<uint32_t> empty = empty_clusters(counts, g.num_clusters);
        if (relocate_farthest_cells(policy, g, empty, s.current, s.next, out.cluster_labels, counts)) return 0;
        return static_cast<uint32_t>(empty.size());
    };
    if (section.serial()) return attempt();
    try {
        return attempt();
    } catch (const std::bad_alloc&) {
        py::report_unraisable("relocate_empty_clusters_parallel", PyErr_NoMemory);
        return 0;
    }
}

// New centroids from the chunk sums: added in chunk order, relocated into empty clusters, scaled, and
// their norms taken for the next assignment. Each cluster's arithmetic is independent of the others',
// so without an empty cluster the steps run in one section. Returns false when a section failed. A
// failed relocation leaves `failed_relocation` at the number of empty clusters; the serial form then
// stops before scaling.
bool update_centroids(Section& section, const Lloyd& g, const Outputs& out, LloydScratch& s,
                      uint32_t& failed_relocation) {
    const uint32_t num_clusters = g.num_clusters, d = g.cells.num_dimensions;
    const uint32_t* counts = out.num_cells_per_cluster;
    auto scale = [&](uint64_t begin, uint64_t end) {
        scale_clusters(s.next, counts, d, begin, end);
        centroid_norms(s.next, d, begin, end, s.norms.data());
    };
    const bool any_empty = std::find(counts, counts + num_clusters, 0u) != counts + num_clusters;
    if (!any_empty) {
        return section.run_in_grains(1, EqualShares{num_clusters}, [&](uint64_t begin, uint64_t end) {
            add_chunk_sums(g, s.chunk_sums.data(), begin, end, s.next);
            scale(begin, end);
        });
    }
    if (!section.run_in_grains(1, EqualShares{num_clusters}, [&](uint64_t begin, uint64_t end) {
            add_chunk_sums(g, s.chunk_sums.data(), begin, end, s.next);
        }))
        return false;
    failed_relocation = relocate(section, g, out, s);
    if (failed_relocation != 0 && section.serial()) return true;
    return section.run_in_grains(1, EqualShares{num_clusters},
                                 [&](uint64_t begin, uint64_t end) { scale(begin, end); });
}

// One iteration's work without the lock in the parallel form: the assignment with chunk sums, the
// counts and the new centroids. False when a section failed; `failed_relocation` as update_centroids.
bool assign_and_update(Section& section, const Lloyd& g, const Outputs& out, LloydScratch& s,
                       uint32_t& failed_relocation) {
    const auto unlocked = section.release_lock();
    if (!assign_chunks(section, g, out, s, true)) return false;
    add_counts(section, g, out, s);
    return update_centroids(section, g, out, s, failed_relocation);
}

// The Lloyd iterations and the final assignment; returns the iteration count or nullptr with the error set.
// The parallel form releases the lock once per iteration, around the assignment section (chunks split
// among the blocks, each with its own distance tile and counts) and the update (one section over the
// clusters, two with the relocation between them when a cluster is empty), and once around the final
// assignment. The signal check, the objective sum and the stop tests run with the lock held.
PyObject* lloyd(Section& section, const Lloyd& g, const Outputs& out, float sum_of_squared_norms,
                const Settings& settings) {
    LloydScratch s(g, out, !section.serial(), section.blocks());
    bool ok;
    {
        const auto unlocked = section.release_lock();
        ok = compute_centroid_norms(section, g, s);
    }
    if (!ok) return section.raise(), nullptr;
    uint32_t iteration = 0;
    float old_total = 0.0f;
    for (;;) {
        uint32_t failed_relocation = 0;
        if (!assign_and_update(section, g, out, s, failed_relocation)) return section.raise(), nullptr;
        if (failed_relocation != 0) return relocation_failed(g.num_clusters, failed_relocation);
        std::swap(s.current, s.next);
        if (!policy.check_signals()) return nullptr;
        ++iteration;
        if (iteration == settings.num_zentar_iterations) break;
        const float total = sum_in_order(sum_of_squared_norms, out.min_distances, g.cells.num_cells);
        if (converged(iteration, old_total, total, settings)) break;
        old_total = total;
    }

    // The final assignment, against the newest centroids (whose norms the last update took).
    {
        const auto unlocked = section.release_lock();
        ok = assign_chunks(section, g, out, s, false);
        if (ok) add_counts(section, g, out, s);
    }
    if (!ok) return section.raise(), nullptr;
    return PyLong_FromUnsignedLong(iteration);
}

// ---- entry --------------------------------------------------------------------------------------------

bool all_finite(const float* values, uint64_t n) {
    uint32_t non_finite = 0;
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        non_finite |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    return non_finite == 0;
}

// Shapes and values the algorithm needs; every refusal happens before any output is written.
PyObject* refuse(const Matrix<const float>& X, const Array<uint32_t>& cluster_labels, const Matrix<float>& centroids,
                 const Matrix<float>& centroids_new, const Array<uint32_t>& num_cells_per_cluster,
                 const Array<float>& min_distances, const Optional<float>& cell_norms, bool zentar_barbar,
                 float oversampling_factor, uint32_t chunk_size) {
    const uint64_t num_cells = X.shape(0), num_clusters = centroids.shape(0), num_dimensions = centroids.shape(1);
    if (num_cells == 0 || num_clusters == 0 || num_dimensions == 0)
        return raise_value_error("zentar needs at least one cell, one cluster and one dimension (X has shape (" +
                           with_thousands(num_cells) + ", " + with_thousands(X.shape(1)) + "), centroids (" +
                           with_thousands(num_clusters) + ", " + with_thousands(num_dimensions) + "))");
    if (X.shape(1) != num_dimensions)
        return raise_value_error("X and centroids must have the same number of columns");
    if (centroids_new.shape(0) != num_clusters || centroids_new.shape(1) != num_dimensions)
        return raise_value_error("centroids_new must have the shape of centroids");
    if (cluster_labels.size() != num_cells || min_distances.size() != num_cells)
        return raise_value_error("cluster_labels and min_distances must have one entry per row of X");
    if (num_cells_per_cluster.size() != num_clusters)
        return raise_value_error("num_cells_per_cluster must have one entry per row of centroids");
    if (cell_norms.size() != 0 && cell_norms.size() != num_cells)
        return raise_value_error("cell_norms must have one entry per row of X, or none");
    if (num_cells > UINT32_MAX) return raise_value_error("X has more than 4,294,967,295 rows");
    if (chunk_size == 0) return raise_value_error("chunk_size must be at least 1");
    if (num_clusters > num_cells)
        return raise_value_error("num_clusters (" + with_thousands(num_clusters) + ") is greater than the number of cells (" +
                           with_thousands(num_cells) + "); decrease num_clusters");
    if (zentar_barbar && !(oversampling_factor > 0.0f))
        return raise_value_error("oversampling_factor must be a positive number");
    if (!all_finite(X.data(), X.size())) return raise_value_error("X contains NaN or infinite values");
    return Py_None;  // not an error
}

PyObject* zentar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig =
        signature("zentar", "X", "cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster",
                  "min_distances", "cell_norms", "zentar_barbar", "num_init_iterations", "num_zentar_iterations",
                  "tolerance", "oversampling_factor", "chunk_size", "seed", "is_mac", "num_threads");
    return call(sig, args, nargs, kwnames,
                [](Matrix<const float> X, Array<uint32_t> cluster_labels, Matrix<float> centroids,
                   Matrix<float> centroids_new, Array<uint32_t> num_cells_per_cluster, Array<float> min_distances,
                   Optional<float> cell_norms, bool zentar_barbar, uint32_t num_init_iterations,
                   uint32_t num_zentar_iterations, float tolerance, float oversampling_factor, uint32_t chunk_size,
                   uint64_t seed, bool is_mac, uint32_t num_threads) -> PyObject* {
                    if (refuse(X, cluster_labels, centroids, centroids_new, num_cells_per_cluster, min_distances,
                               cell_norms, zentar_barbar, oversampling_factor, chunk_size) == nullptr)
                        return nullptr;
                    const uint32_t num_cells = static_cast<uint32_t>(X.shape(0));
                    const uint32_t num_clusters = static_cast<uint32_t>(centroids.shape(0));
                    const Cells cells{X.data(), num_cells, static_cast<uint32_t>(centroids.shape(1)), chunk_size,
                                      num_chunks_of(num_cells, chunk_size)};

                    // Clamped to the chunks; is_mac takes the parallel form even for one thread (always
                    // parallel, clamped alike), num_threads 0 then meaning the runtime's default team size.
                    const Threads threads = is_mac
                                                ? Threads::always_parallel(num_threads).at_most(cells.num_chunks)
                                                : Threads::clamped(num_threads, cells.num_chunks);
                    FirstFailure failure;
                    Section section(threads, Lock::hold, failure);
                    // Every product is one chunk's: on its own thread, never a team of its own.
                    const SingleThreadBlas single_thread_products;

                    if (!zentar_barbar)
                        random_init(policy, cells, num_clusters, seed, centroids.data());
                    else if (barbar_init(section, cells, centroids.data(), min_distances.data(), num_clusters,
                                         oversampling_factor, seed, num_init_iterations) == nullptr)
                        return nullptr;

                    float sum_of_squared_norms = 0.0f;
                    if (!cell_norms.empty()) {
                        bool ok;
                        {
                            const auto unlocked = section.release_lock();
                            ok = section.run_in_grains(1, EqualShares{num_cells}, [&](uint64_t begin, uint64_t end) {
                                squared_norms(cells, begin, end, cell_norms.data());
                            });
                        }
                        if (!ok) return section.raise(), nullptr;
                        sum_of_squared_norms = sum_in_order(0.0f, cell_norms.data(), num_cells);
                    } else {
                        for (uint32_t i = 0; i < num_cells; ++i)
                            sum_of_squared_norms += squared_norm(cells.row(i), cells.num_dimensions);
                    }

                    const Lloyd g{cells, num_clusters, cluster_tile_size(chunk_size, num_clusters)};
                    const Outputs out{cluster_labels.data(), centroids.data(), centroids_new.data(),
                                      num_cells_per_cluster.data(), min_distances.data()};
                    return lloyd(section, g, out, sum_of_squared_norms, Settings{num_zentar_iterations, tolerance});
                });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(zentar,
                 "k-means clustering of the rows of X with random or k-means|| starting centroids; returns the "
                 "number of Lloyd iterations (odd: the final centroids are in centroids_new, even: in centroids)."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("zentar",
    "k-means clustering of cells with random or k-means|| initialisation, chunked Lloyd iterations\n"
    "whose results do not depend on the thread count, and empty-cluster relocation.",
    methods);

}  // namespace
}  // namespace tamul::zentar

PyMODINIT_FUNC PyInit_zentar(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    using tamul::bemtor::Fn;
    auto& table = tamul::zentar::bemtor;
    if (!tamul::bemtor::bind(table, {Fn::srand, Fn::randint, Fn::random_uniform, Fn::sgemm, Fn::partial_distances,
                                     Fn::min_heap_sort, Fn::min_heap_replace_top}))
        return nullptr;
    return PyModule_Create(&tamul::zentar::module_def);
}
