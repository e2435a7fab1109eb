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
#include "tamul/noinit.h"
#include "tamul/parallel.h"
#include "tamul/py/errors.h"
#include "tamul/thousands.h"
#include "zentar/kernels.h"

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

// The serial form runs every loop on the calling thread with the interpreter lock held; the parallel form
// runs each as a section of exactly `blocks` logical blocks, block b taking the b-th contiguous share.
class Runner {
public:
    Runner(bool parallel, uint32_t blocks) : parallel_(parallel), blocks_(parallel ? blocks : 1) {}

    bool parallel() const { return parallel_; }
    uint32_t blocks() const { return blocks_; }

    // work(b, begin, end) over n items; a section with no items is not started. Items too cheap to be
    // worth a thread of their own run `grain` or more to a block, in fewer blocks (work then must not
    // rely on b covering every block). False when a block failed (parallel form; the serial form lets
    // std::bad_alloc through to the binding layer).
    template <class Work>
    bool over(uint64_t n, Work&& work, uint64_t grain = 1) {
        if (!parallel_) {
            if (n != 0) work(0u, uint64_t{0}, n);
            return true;
        }
        if (n != 0) {
            const uint32_t blocks = static_cast<uint32_t>(std::min<uint64_t>(blocks_, (n + grain - 1) / grain));
            run_blocks(blocks, failure_, [&](uint32_t b) {
                const Share share = equal_share(n, blocks, b);
                work(b, share.begin, share.end);
            });
        }
        return !failure_.failed();
    }

    // With the lock held, after a failed section or loop: the exception to raise is set (the serial form
    // has set it already). Always returns nullptr.
    PyObject* fail() {
        if (parallel_) failure_.raise();
        return nullptr;
    }

private:
    bool parallel_;
    uint32_t blocks_;
    FirstFailure failure_;
};

// Releases the interpreter lock for its lifetime in the parallel form only.
class Unlocked {
public:
    explicit Unlocked(const Runner& run) {
        if (run.parallel()) gil_.emplace();
    }

private:
    std::optional<ReleaseGil> gil_;
};

// ---- k-means|| ----------------------------------------------------------------------------------------

// Capacity reserved for a list expected to receive `expected` cells: never more than every cell (the
// double is clamped before it is narrowed, so any factor converts).
uint32_t reserve_for(double expected, uint32_t num_cells) {
    if (!(expected > 0)) return 0;
    return expected >= num_cells ? num_cells : static_cast<uint32_t>(expected);
}

// Weights every candidate by the cells nearest to it, then picks num_clusters candidates into
// `centroids` by weighted k-means++ (the first one uniformly, whatever the weights); the weighted distances
// live in the first entries of `weighted`. False when a section failed.
bool select_centroids(Runner& run, const Cells& cells, const std::vector<uint32_t>& candidates,
                      const uint32_t* nearest_candidate, std::vector<uint32_t>& weights,
                      std::vector<std::vector<uint32_t>>& block_weights, float* centroids, float* weighted,
                      uint32_t num_clusters, uint64_t seed) {
    const uint32_t num_candidates = static_cast<uint32_t>(candidates.size()), blocks = run.blocks();
    const uint64_t row_bytes = uint64_t{cells.num_dimensions} * sizeof(float);
    // The last block counts into the weights themselves, the others into zeroed arrays added in block order.
    const bool counted = run.over(cells.num_cells, [&](uint32_t b, uint64_t begin, uint64_t end) {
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

    uint64_t selection_stream = bemtor.srand(seed - 2);
    const uint32_t p = bemtor.randint(num_candidates, &selection_stream);
    std::memcpy(centroids, cells.row(candidates[p]), row_bytes);
    if (num_clusters == 1) return true;

    auto update_weighted = [&](const float* centroid, bool keep_smaller) {
        return run.over(num_candidates, [&](uint32_t, uint64_t begin, uint64_t end) {
            weighted_distances(cells, candidates.data(), weights.data(), centroid, keep_smaller, begin, end,
                               weighted);
        }, small_items);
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

// k-means||: rounds of distance-squared sampling (each cell with its own random stream) collect candidate
// cells, each candidate is weighted by the cells nearest to it, and a weighted k-means++ pass picks
// num_clusters of them into `centroids`. `min_distances` is working storage. A cell is taken as a
// candidate at most once, so there are never more candidates than cells. Returns false with the Python
// error set (Py_None, not a new reference, on success).
PyObject* barbar_init(Runner& run, const Cells& cells, float* centroids, float* min_distances, uint32_t num_clusters,
                 float oversampling_factor, uint64_t seed, uint32_t num_init_iterations) {
    const uint32_t num_cells = cells.num_cells, d = cells.num_dimensions, blocks = run.blocks();
    const float l = static_cast<float>(num_clusters) * oversampling_factor;

    std::vector<uint32_t> candidates;
    const double expected_candidates = static_cast<double>(num_init_iterations) * 1.25 * static_cast<double>(l);
    candidates.reserve(reserve_for(expected_candidates, num_cells));
    std::vector<uint8_t> taken(num_cells, 0);
    uint64_t first_stream = bemtor.srand(seed - 1);
    const uint32_t first = bemtor.randint(num_cells, &first_stream);
    candidates.push_back(first);
    taken[first] = 1;

    noinit_vector<float> squared_norms(num_cells);
    bool ok;
    {
        Unlocked unlocked(run);
        ok = run.over(num_cells, [&](uint32_t, uint64_t begin, uint64_t end) {
            distances_to_first(cells, first, begin, end, min_distances, squared_norms.data());
        });
    }
    if (!ok) return run.fail();
    float phi = sum_in_order(0.0f, min_distances, num_cells);
    if (phi == 0.0f || std::isnan(phi)) return raise_value_error("all cells have the same principal component loadings");
    if (std::isinf(phi)) return potential_overflows();

    // Cells sampled by each block in one round, appended in block (that is, cell) order afterwards.
    std::vector<std::vector<uint32_t>> sampled(blocks);
    const double expected_per_block = static_cast<double>(l) * 1.25 / blocks;
    for (auto& list : sampled) list.reserve(reserve_for(expected_per_block, num_cells / blocks + 1));
    auto sample = [&](uint32_t round) {
        const float ratio = l / phi;
        for (auto& list : sampled) list.clear();
        return run.over(num_cells, [&](uint32_t b, uint64_t begin, uint64_t end) {
            sample_cells(policy, seed, round, ratio, begin, end, min_distances, taken.data(), sampled[b]);
        });
    };
    auto append_sampled = [&] {
        for (const auto& list : sampled) candidates.insert(candidates.end(), list.begin(), list.end());
    };

    {
        Unlocked unlocked(run);
        ok = sample(0);
    }
    if (!ok) return run.fail();
    append_sampled();

    std::vector<uint32_t> nearest_candidate(num_cells, 0);
    for (uint32_t p = 1; p < candidates.size(); ++p) nearest_candidate[candidates[p]] = p;

    std::vector<float> chunk_phi(cells.num_chunks);
    noinit_vector<float> new_candidate_rows;
    std::vector<noinit_vector<float>> candidate_distances(blocks);
    uint32_t processed = 1;
    for (uint32_t round = 1;;) {
        const uint32_t top = static_cast<uint32_t>(candidates.size()), num_new = top - processed;
        new_candidate_rows.resize(uint64_t{num_new} * d);
        ok = true;
        {
            Unlocked unlocked(run);
            if (num_new > 0) {
                const NewCandidates fresh{candidates.data(), processed, num_new, new_candidate_rows.data()};
                ok = run.over(num_new, [&](uint32_t, uint64_t begin, uint64_t end) {
                    gather_candidate_rows(cells, candidates.data(), processed, begin, end, new_candidate_rows.data());
                }, small_items);
                ok = ok && run.over(cells.num_chunks, [&](uint32_t b, uint64_t begin, uint64_t end) {
                    auto& buffer = candidate_distances[b];
                    const uint64_t needed = uint64_t{cells.max_chunk_cells()} * num_new;
                    if (buffer.size() < needed) buffer.resize(needed);
                    for (uint64_t chunk = begin; chunk < end; ++chunk)
                        chunk_phi[chunk] = update_chunk(policy, cells, static_cast<uint32_t>(chunk), fresh,
                                                        squared_norms.data(), min_distances,
                                                        nearest_candidate.data(), buffer.data());
                });
                if (ok) phi = sum_in_order(0.0f, chunk_phi.data(), chunk_phi.size());
            }
            // An infinite potential would make every ratio 0: nothing would ever be sampled again.
            ok = ok && !std::isinf(phi) && sample(round);
        }
        if (!ok) return std::isinf(phi) ? potential_overflows() : run.fail();
        append_sampled();
        // When a round has taken nothing and no cell is within reach of a non-zero draw (cell 0, whose
        // draw repeats every round, aside), every later round repeats this one: sampling can find no
        // further candidate. If the rounds cannot end otherwise (too few candidates, or a round bound that
        // the next round number passes: 0, 1 or already behind), they end now with enough candidates, as
        // they do at a zero potential; with too few, the farthest cell left is taken.
        bool no_draw_can_take = false;
        if (candidates.size() == top &&
            (candidates.size() < num_clusters || uint64_t{round} + 1 > num_init_iterations)) {
            const uint32_t farthest = unreachable_farthest_cell(taken.data(), min_distances, l / phi, num_cells);
            if (farthest != num_cells) {
                if (candidates.size() >= num_clusters) {
                    no_draw_can_take = true;
                } else {
                    candidates.push_back(farthest);
                    taken[farthest] = 1;
                    min_distances[farthest] = 0.0f;
                }
            }
        }
        for (uint32_t p = top; p < candidates.size(); ++p) nearest_candidate[candidates[p]] = p;
        processed = top;
        if (!policy.check_signals()) return nullptr;
        if (no_draw_can_take) break;

        if (candidates.size() == top && (phi == 0.0f || std::isnan(phi))) {
            if (candidates.size() < num_clusters) return too_few_distinct_cells(num_clusters);
            break;
        }
        ++round;
        if (candidates.size() == num_cells) break;
        if (round == num_init_iterations && candidates.size() >= num_clusters) break;
    }

    // Weights and the weighted k-means++ selection, all without the lock in the parallel form.
    const uint32_t num_candidates = static_cast<uint32_t>(candidates.size());
    std::vector<uint32_t> weights(num_candidates, 0);
    std::vector<std::vector<uint32_t>> block_weights(blocks - 1);
    {
        Unlocked unlocked(run);
        ok = select_centroids(run, cells, candidates, nearest_candidate.data(), weights, block_weights, centroids,
                              min_distances, num_clusters, seed);
    }
    return ok ? Py_None : run.fail();
}

// ---- Lloyd iterations ---------------------------------------------------------------------------------

// What the Lloyd loop works on: the cells, the two centroid buffers and the caller's outputs.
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

// The Lloyd iterations and the final assignment; returns the iteration count or nullptr with the error set.
// The parallel form releases the lock once per iteration, around the assignment section (chunks split
// among the blocks, each with its own distance tile and counts) and the update (one section over the
// clusters, two with the relocation between them when a cluster is empty), and once around the final
// assignment. The signal check, the objective sum and the stop tests run with the lock held.
PyObject* lloyd(Runner& run, const Lloyd& g, const Outputs& out, float sum_of_squared_norms, const Settings& settings) {
    const uint32_t num_clusters = g.num_clusters, d = g.cells.num_dimensions, blocks = run.blocks();
    const uint32_t num_chunks = g.cells.num_chunks;
    std::vector<float> norms(num_clusters);
    noinit_vector<float> chunk_sums(uint64_t{num_chunks} * g.centroid_values());
    // Per-block distance tiles and counts (the serial form counts into the output directly).
    std::vector<noinit_vector<float>> tiles(blocks);
    std::vector<std::vector<uint32_t>> block_counts(run.parallel() ? blocks : 0);
    if (!run.parallel()) tiles[0].resize(g.tile_values());

    float* current = out.centroids;
    float* next = out.centroids_new;
    uint32_t* counts = out.num_cells_per_cluster;

    auto compute_norms = [&] {
        return run.over(num_clusters, [&](uint32_t, uint64_t begin, uint64_t end) {
            centroid_norms(current, d, begin, end, norms.data());
        }, small_items);
    };
    // Assigns every chunk against `current`, with chunk sums or (final pass) without. The serial form
    // checks for signals after every 128th chunk.
    auto assign = [&](bool with_sums) -> bool {
        auto sums_of = [&](uint64_t chunk) {
            return with_sums ? chunk_sums.data() + chunk * g.centroid_values() : nullptr;
        };
        if (!run.parallel()) {
            std::fill_n(counts, num_clusters, 0u);
            if (with_sums) std::fill_n(next, g.centroid_values(), 0.0f);
            for (uint32_t chunk = 0; chunk < num_chunks; ++chunk) {
                assign_chunk(policy, g, chunk, current, norms.data(), out.cluster_labels, out.min_distances,
                             tiles[0].data(), counts, sums_of(chunk));
                if (chunk % 128 == 127 && !policy.check_signals()) return false;
            }
            return true;
        }
        return run.over(num_chunks, [&](uint32_t b, uint64_t begin, uint64_t end) {
            if (tiles[b].empty()) tiles[b].resize(g.tile_values());
            block_counts[b].assign(num_clusters, 0);
            for (uint64_t chunk = begin; chunk < end; ++chunk)
                assign_chunk(policy, g, static_cast<uint32_t>(chunk), current, norms.data(), out.cluster_labels,
                             out.min_distances, tiles[b].data(), block_counts[b].data(), sums_of(chunk));
        });
    };
    // The blocks' counts, added on the calling thread (a few integers per block and cluster).
    auto add_counts = [&] {
        if (run.parallel()) add_block_counts(block_counts, 0, num_clusters, counts);
    };
    // Refills the empty clusters with the cells farthest from their centroids; returns 0, or the number
    // of empty clusters when every cell lies on its centroid. The parallel form's relocation
    // (relocate_empty_clusters_parallel) cannot raise: without memory it reports and skips the relocation.
    auto relocate = [&]() -> uint32_t {
        auto attempt = [&]() -> uint32_t {
            const std::vector<uint32_t> empty = empty_clusters(counts, num_clusters);
            if (relocate_farthest_cells(policy, g, empty, current, next, out.cluster_labels, counts)) return 0;
            return static_cast<uint32_t>(empty.size());
        };
        if (!run.parallel()) return attempt();
        try {
            return attempt();
        } catch (const std::bad_alloc&) {
            py::report_unraisable("relocate_empty_clusters_parallel", PyErr_NoMemory);
            return 0;
        }
    };
    // New centroids from the chunk sums: added in chunk order, relocated into empty clusters, scaled, and
    // their norms taken for the next assignment. Each cluster's arithmetic is independent of the others',
    // so without an empty cluster the steps run in one section. Returns false when a section failed. A
    // failed relocation leaves `failed_relocation` at the number of empty clusters; the serial form then
    // stops before scaling.
    auto update = [&](uint32_t& failed_relocation) -> bool {
        auto scale = [&](uint64_t begin, uint64_t end) {
            scale_clusters(next, counts, d, begin, end);
            centroid_norms(next, d, begin, end, norms.data());
        };
        const bool any_empty = std::find(counts, counts + num_clusters, 0u) != counts + num_clusters;
        if (!any_empty) {
            return run.over(num_clusters, [&](uint32_t, uint64_t begin, uint64_t end) {
                add_chunk_sums(g, chunk_sums.data(), begin, end, next);
                scale(begin, end);
            });
        }
        if (!run.over(num_clusters, [&](uint32_t, uint64_t begin, uint64_t end) {
                add_chunk_sums(g, chunk_sums.data(), begin, end, next);
            }))
            return false;
        failed_relocation = relocate();
        if (failed_relocation != 0 && !run.parallel()) return true;
        return run.over(num_clusters, [&](uint32_t, uint64_t begin, uint64_t end) { scale(begin, end); });
    };

    bool ok;
    {
        Unlocked unlocked(run);
        ok = compute_norms();
    }
    if (!ok) return run.fail();
    uint32_t iteration = 0;
    float old_total = 0.0f;
    for (;;) {
        uint32_t failed_relocation = 0;
        {
            Unlocked unlocked(run);
            ok = assign(true);
            if (ok) {
                add_counts();
                ok = update(failed_relocation);
            }
        }
        if (!ok) return run.fail();
        if (failed_relocation != 0) return relocation_failed(num_clusters, failed_relocation);
        std::swap(current, next);
        if (!policy.check_signals()) return nullptr;
        ++iteration;
        if (iteration == settings.num_zentar_iterations) break;
        const float total = sum_in_order(sum_of_squared_norms, out.min_distances, g.cells.num_cells);
        if (iteration >= 2) {
            // A NaN on either side stops as well. Without an iteration cap the loop also ends once the
            // objective no longer decreases, which a tolerance of 0 (or below) would never see.
            const bool small_decrease = !(old_total - total >= old_total * settings.tolerance);
            const bool stalled = settings.num_zentar_iterations == 0 && !(total < old_total);
            if (small_decrease || stalled) break;
        }
        old_total = total;
    }

    // The final assignment, against the newest centroids (whose norms the last update took).
    {
        Unlocked unlocked(run);
        ok = assign(false);
        if (ok) add_counts();
    }
    if (!ok) return run.fail();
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

                    // Clamped to the chunks; is_mac takes the parallel form even for one thread, and with
                    // num_threads 0 uses the runtime's default team size (clamped alike).
                    uint32_t threads = clamped_threads(num_threads, cells.num_chunks);
                    if (is_mac && threads == 0) threads = clamped_threads(default_if_zero(0), cells.num_chunks);
                    Runner run(is_mac || runs_parallel(threads), threads);
                    // Every product is one chunk's: on its own thread, never a team of its own.
                    const SingleThreadBlas single_thread_products;

                    if (!zentar_barbar)
                        random_init(policy, cells, num_clusters, seed, centroids.data());
                    else if (barbar_init(run, cells, centroids.data(), min_distances.data(), num_clusters,
                                         oversampling_factor, seed, num_init_iterations) == nullptr)
                        return nullptr;

                    float sum_of_squared_norms = 0.0f;
                    if (!cell_norms.empty()) {
                        bool ok;
                        {
                            Unlocked unlocked(run);
                            ok = run.over(num_cells, [&](uint32_t, uint64_t begin, uint64_t end) {
                                squared_norms(cells, begin, end, cell_norms.data());
                            });
                        }
                        if (!ok) return run.fail();
                        sum_of_squared_norms = sum_in_order(0.0f, cell_norms.data(), num_cells);
                    } else {
                        for (uint32_t i = 0; i < num_cells; ++i)
                            sum_of_squared_norms += squared_norm(cells.row(i), cells.num_dimensions);
                    }

                    const Lloyd g{cells, num_clusters, cluster_tile_size(chunk_size, num_clusters)};
                    const Outputs out{cluster_labels.data(), centroids.data(), centroids_new.data(),
                                      num_cells_per_cluster.data(), min_distances.data()};
                    return lloyd(run, g, out, sum_of_squared_norms, Settings{num_zentar_iterations, tolerance});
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
    using tamul::bemtor::Fn;
    auto& table = tamul::zentar::bemtor;
    if (!tamul::bemtor::bind(table, {Fn::srand, Fn::randint, Fn::random_uniform, Fn::sgemm, Fn::partial_distances,
                                     Fn::min_heap_sort, Fn::min_heap_replace_top}))
        return nullptr;
    return PyModule_Create(&tamul::zentar::module_def);
}
