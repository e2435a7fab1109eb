// One run of the Leiden method on a weighted undirected graph, maximising modularity with a resolution
// parameter: per iteration, queue-based local moving in a random node order, a deterministic
// refinement of the communities found, and aggregation of the refined communities into the next, smaller
// graph; until a sweep over all nodes of the current graph moves no node.
//
// The arithmetic is fixed so that a seed gives the same labels everywhere: weights are float32, every
// sum of weights is float64 (each weight widened before it is added), aggregate edge weights are rounded
// back to float32, operands are evaluated in the order written, and nothing is fused.
//
// Community identifiers are cell indices at every level: node i starts in community i, a moving node
// adopts the identifier a neighbour carries, and an aggregate node inherits the community of its root.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "bemtor_api.h"
#include "tamul/noinit.h"
#include "tamul/policy.h"

namespace tamul::orvane {

// How a run ended: communities formed, the first sweep moved no node, or the policy stopped it.
enum class RunEnd { communities, no_community, stopped };

// Nodes polled between signal checks in the sweep, the queue phase and refinement.
inline constexpr uint32_t check_mask = 0x1FFFF;

// The smallest power of two strictly greater than n (at least 2), as a 64-bit count: 2^32 for n of 2^31
// or more, where the 32-bit form would wrap to 0.
inline uint64_t ring_size(uint32_t n) {
    uint32_t mask = n;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    return static_cast<uint64_t>(mask) + 1;
}

// What a run asks of its caller's policy besides the signal checks: the progress points of each
// iteration, each returning false to stop the run (with the caller's error recorded).
template <class P>
concept LeidenPolicy = KernelPolicy<P> && requires(P& policy, uint32_t iteration, uint32_t num_nodes) {
    { policy.move_phase(iteration, num_nodes) } -> std::same_as<bool>;
    { policy.refinement(iteration) } -> std::same_as<bool>;
    { policy.aggregation(iteration) } -> std::same_as<bool>;
};

// The run's state. The policy receives the progress points and the signal checks.
template <class I>
class Leiden {
public:
    // Allocates every array of the run for num_cells nodes (throws std::bad_alloc) and computes the
    // degrees of the input graph.
    Leiden(const float* data, const I* indices, const I* indptr, uint32_t num_cells, float resolution,
           uint64_t* rng_state, bemtor::randint_fn* randint, uint32_t* final_communities)
        : num_cells_(num_cells), rng_state_(rng_state), randint_(randint), final_(final_communities),
          data_(data), indices_(indices), indptr_(indptr), num_nodes_(num_cells) {
        const uint64_t ring = ring_size(num_cells);
        queue_mask_ = static_cast<uint32_t>(ring - 1);
        node_order_.resize(num_cells);
        communities_.resize(num_cells);
        weighted_degrees_.resize(num_cells);
        community_weights_.resize(num_cells);
        refined_community_weights_.resize(num_cells);
        node_to_community_weights_.assign(num_cells, 0.0);
        queue_.resize(std::max<uint64_t>(ring, num_cells));
        in_queue_.assign((static_cast<uint64_t>(num_cells) + 63) / 64, 0);

        double total_weighted_degree = 0.0;
        for (uint32_t i = 0; i < num_cells; ++i) {
            double degree = 0.0;
            for (int64_t j = indptr[i]; j < static_cast<int64_t>(indptr[i + 1]); ++j)
                degree += static_cast<double>(data[j]);
            weighted_degrees_[i] = degree;
            community_weights_[i] = degree;
            communities_[i] = i;
            total_weighted_degree += degree;
        }
        scaled_resolution_ = static_cast<double>(resolution) / total_weighted_degree;
    }

    template <LeidenPolicy P>
    RunEnd run(P& policy) {
        for (;;) {
            if (!policy.move_phase(iteration_, num_nodes_)) return RunEnd::stopped;
            if (num_nodes_ == 0) return finish();
            shuffle_nodes();
            bool any_moved = false;
            queue_head_ = queue_tail_ = 0;
            for (uint32_t p = 0; p < num_nodes_; ++p) {
                if (node_step(node_order_[p])) any_moved = true;
                if ((p & check_mask) == check_mask && !policy.check_signals()) return RunEnd::stopped;
            }
            if (!any_moved) return finish();
            while (queue_head_ != queue_tail_) {
                const uint32_t u = queue_[queue_head_ & queue_mask_];
                clear_queued(u);
                node_step(u);
                ++queue_head_;
                if ((queue_head_ & check_mask) == check_mask && !policy.check_signals()) return RunEnd::stopped;
            }
            if (!policy.refinement(iteration_)) return RunEnd::stopped;
            if (!refine(policy)) return RunEnd::stopped;
            renumber_refined();
            if (!policy.aggregation(iteration_)) return RunEnd::stopped;
            map_cells();
            group_members();
            aggregate();
        }
    }

    // Scratch the caller may reuse after a run that formed communities: num_cells entries each.
    uint32_t* node_order() { return node_order_.data(); }
    uint32_t* queue() { return queue_.data(); }

private:
    uint32_t* refined() { return iteration_ == 0 ? final_ : own_refined_.data(); }

    bool queued(uint32_t v) const { return (in_queue_[v >> 6] >> (v & 63)) & 1; }
    void set_queued(uint32_t v) { in_queue_[v >> 6] |= uint64_t{1} << (v & 63); }
    void clear_queued(uint32_t v) { in_queue_[v >> 6] &= ~(uint64_t{1} << (v & 63)); }

    // The entry range of u's row, without the self-loop that aggregation stores first.
    void row_of(uint32_t u, int64_t& start, int64_t& end) const {
        start = indptr_[u];
        end = indptr_[u + 1];
        if (iteration_ != 0 && start < end && static_cast<int64_t>(indices_[start]) == u) ++start;
    }

    // Inside-out shuffle of the current level's nodes.
    void shuffle_nodes() {
        for (uint32_t i = 0; i < num_nodes_; ++i) {
            const uint32_t j = randint_(i + 1, rng_state_);
            node_order_[i] = node_order_[j];
            node_order_[j] = i;
        }
    }

    // One move attempt of node u: to the neighbouring community of the largest gain, the community met
    // first in the row among equal gains, only when the gain beats staying. A move queues the neighbours
    // that lie outside the new community and are not queued yet. Returns whether u moved.
    bool node_step(uint32_t u) {
        const uint32_t community = communities_[u];
        const double k = weighted_degrees_[u];
        int64_t start, end;
        row_of(u, start, end);
        double* const weights_to = node_to_community_weights_.data();
        for (int64_t j = start; j < end; ++j) weights_to[communities_[indices_[j]]] += static_cast<double>(data_[j]);
        const double srk = scaled_resolution_ * k;
        const double base_delta = (k - community_weights_[community]) * srk + weights_to[community];
        weights_to[community] = 0;
        if (start == end) return false;
        double best_delta = base_delta;
        uint32_t best = community;
        for (int64_t j = start; j < end; ++j) {
            const uint32_t c = communities_[indices_[j]];
            const double w = weights_to[c];
            if (w > 0) {
                weights_to[c] = 0;
                const double delta = w - community_weights_[c] * srk;
                if (delta > best_delta) {
                    best_delta = delta;
                    best = c;
                }
            }
        }
        if (!(best_delta > base_delta)) return false;
        communities_[u] = best;
        community_weights_[best] += k;
        community_weights_[community] -= k;
        for (int64_t j = start; j < end; ++j) {
            const uint32_t v = static_cast<uint32_t>(indices_[j]);
            if (communities_[v] != best && !queued(v)) {
                set_queued(v);
                queue_[queue_tail_ & queue_mask_] = v;
                ++queue_tail_;
            }
        }
        return true;
    }

    void number_root(uint32_t i) {
        queue_[i] = num_refined_;        // original_to_contiguous
        node_order_[num_refined_] = i;   // contiguous_to_original
        ++num_refined_;
    }

    // Refinement, in node index order: a node still alone joins the refined community (inside its own
    // community) of the largest positive gain, or stays the root of its own. A node that others joined
    // is a root. Joined roots are marked in the in-queue bits (all clear after the queue phase, and
    // cleared again at the root's turn); a node never takes its own singleton as a candidate, which a
    // self-loop of the input graph would otherwise offer.
    template <LeidenPolicy P>
    bool refine(P& policy) {
        uint32_t* const rc = refined();
        double* const weights_to = node_to_community_weights_.data();
        for (uint32_t i = 0; i < num_nodes_; ++i) {
            rc[i] = i;
            refined_community_weights_[i] = weighted_degrees_[i];
        }
        num_refined_ = 0;
        for (uint32_t i = 0; i < num_nodes_; ++i) {
            if (queued(i)) {
                clear_queued(i);
                number_root(i);
                continue;
            }
            int64_t start, end;
            row_of(i, start, end);
            const uint32_t unrefined_community = communities_[i];
            for (int64_t j = start; j < end; ++j) weights_to[rc[indices_[j]]] += static_cast<double>(data_[j]);
            bool joined = false;
            if (start < end) {
                const double srk = scaled_resolution_ * weighted_degrees_[i];
                double best_delta = 0.0;
                uint32_t best = i;
                for (int64_t j = start; j < end; ++j) {
                    const uint32_t v = static_cast<uint32_t>(indices_[j]);
                    const uint32_t r = rc[v];
                    const double w = weights_to[r];
                    if (w > 0) {
                        weights_to[r] = 0;
                        if (r != i && communities_[v] == unrefined_community) {
                            const double delta = w - refined_community_weights_[r] * srk;
                            if (delta > best_delta) {
                                best_delta = delta;
                                best = r;
                            }
                        }
                    }
                }
                if (best_delta > 0) {
                    rc[i] = best;
                    refined_community_weights_[best] += weighted_degrees_[i];
                    if (best > i) set_queued(best);  // lower roots have been numbered already
                    joined = true;
                }
            }
            if (!joined) number_root(i);
            if ((i & check_mask) == check_mask && !policy.check_signals()) return false;
        }
        return true;
    }

    // Contiguous refined identifiers in root order; aggregate node c starts in its root's community with
    // the summed degree of its members.
    void renumber_refined() {
        uint32_t* const rc = refined();
        if (iteration_ == 0) community_node_indptr_.resize(static_cast<uint64_t>(num_refined_) + 1);
        std::fill_n(community_node_indptr_.begin(), num_refined_, 0u);
        for (uint32_t i = 0; i < num_nodes_; ++i) {
            rc[i] = queue_[rc[i]];
            ++community_node_indptr_[rc[i]];
        }
        for (uint32_t c = 0; c < num_refined_; ++c) {
            const uint32_t root = node_order_[c];
            communities_[c] = communities_[root];
            weighted_degrees_[c] = refined_community_weights_[root];
        }
    }

    // After this, final_[i] is the node of the next level that holds cell i.
    void map_cells() {
        if (iteration_ == 0) return;  // refined() was final_ itself
        const uint32_t* rc = own_refined_.data();
        for (uint32_t i = 0; i < num_cells_; ++i) final_[i] = rc[final_[i]];
    }

    // community_nodes (in node_order_): the members of each refined community, in increasing index.
    void group_members() {
        const uint32_t* rc = refined();
        uint32_t running = 0;
        for (uint32_t c = 0; c < num_refined_; ++c) {
            running += community_node_indptr_[c];
            community_node_indptr_[c] = running;
        }
        community_node_indptr_[num_refined_] = num_nodes_;
        for (uint32_t i = num_nodes_; i-- > 0;) {
            const uint32_t c = rc[i];
            node_order_[--community_node_indptr_[c]] = i;
        }
    }

    struct Buffers {
        std::vector<float, noinit_adaptor<float>> data;
        std::vector<I, noinit_adaptor<I>> indices;
        std::vector<I, noinit_adaptor<I>> indptr;
        bool sized = false;
    };

    // The aggregate graph: row c holds its self-loop first (when non-zero: the weight inside refined
    // community c, each edge once), then the other refined communities in the order first met.
    void aggregate() {
        Buffers& out = (iteration_ & 1) == 0 ? even_ : odd_;
        if (!out.sized) {
            const uint64_t nnz = static_cast<uint64_t>(static_cast<int64_t>(indptr_[num_nodes_]));
            const uint64_t square = static_cast<uint64_t>(num_refined_) * num_refined_;
            out.data.resize(std::min(nnz, square));
            out.indices.resize(std::min(nnz, square));
            out.indptr.resize(static_cast<uint64_t>(num_refined_) + 1);
            out.sized = true;
        }
        const uint32_t* rc = refined();
        const uint32_t* community_nodes = node_order_.data();
        uint32_t* const touched = queue_.data();
        double* const weights_to = node_to_community_weights_.data();
        uint64_t edges_written = 0;
        out.indptr[0] = 0;
        for (uint32_t c = 0; c < num_refined_; ++c) {
            uint32_t num_touched = 0;
            for (uint32_t m = community_node_indptr_[c]; m < community_node_indptr_[c + 1]; ++m) {
                const uint32_t u = community_nodes[m];
                int64_t start = indptr_[u];
                const int64_t end = indptr_[u + 1];
                if (iteration_ != 0 && start < end && static_cast<int64_t>(indices_[start]) == u) {
                    if (weights_to[c] == 0.0) touched[num_touched++] = c;
                    weights_to[c] += 2.0 * static_cast<double>(data_[start]);
                    ++start;
                }
                for (int64_t j = start; j < end; ++j) {
                    const uint32_t t = rc[indices_[j]];
                    if (weights_to[t] == 0.0) touched[num_touched++] = t;
                    weights_to[t] += static_cast<double>(data_[j]);
                }
            }
            const double self_loop = weights_to[c] * 0.5;
            weights_to[c] = self_loop;
            if (self_loop != 0) {
                out.indices[edges_written] = static_cast<I>(c);
                out.data[edges_written] = static_cast<float>(self_loop);
                ++edges_written;
                weights_to[c] = 0;
            }
            for (uint32_t t = 0; t < num_touched; ++t) {
                const uint32_t target = touched[t];
                if (target == c) continue;
                out.indices[edges_written] = static_cast<I>(target);
                out.data[edges_written] = static_cast<float>(weights_to[target]);
                ++edges_written;
                weights_to[target] = 0;
            }
            out.indptr[c + 1] = static_cast<I>(edges_written);
        }
        if (iteration_ == 0) own_refined_.resize(num_cells_);
        data_ = out.data.data();
        indices_ = out.indices.data();
        indptr_ = out.indptr.data();
        num_nodes_ = num_refined_;
        ++iteration_;
    }

    RunEnd finish() {
        if (iteration_ == 0) return RunEnd::no_community;
        for (uint32_t i = 0; i < num_cells_; ++i) final_[i] = communities_[final_[i]];
        return RunEnd::communities;
    }

    const uint32_t num_cells_;
    uint64_t* const rng_state_;
    bemtor::randint_fn* const randint_;
    uint32_t* const final_;

    // The current level: the caller's graph in iteration 0, then an aggregate buffer.
    const float* data_;
    const I* indices_;
    const I* indptr_;
    uint32_t num_nodes_;
    uint32_t iteration_ = 0;
    uint32_t num_refined_ = 0;
    double scaled_resolution_ = 0;

    noinit_vector<uint32_t> node_order_;  // also contiguous_to_original and community_nodes
    noinit_vector<uint32_t> communities_;
    noinit_vector<double> weighted_degrees_;
    noinit_vector<double> community_weights_;
    noinit_vector<double> refined_community_weights_;
    std::vector<double> node_to_community_weights_;  // zero between uses
    noinit_vector<uint32_t> queue_;                  // also original_to_contiguous and touched communities
    std::vector<uint64_t> in_queue_;                 // also the joined-root marks of refinement
    uint32_t queue_mask_ = 0;
    uint32_t queue_head_ = 0, queue_tail_ = 0;
    noinit_vector<uint32_t> own_refined_;
    noinit_vector<uint32_t> community_node_indptr_;
    Buffers even_, odd_;
};

// ---- numbering of kept communities and dissolution of small ones -----------------------------------------

struct Labelling {
    enum Outcome { labelled, too_large, self_neighbors, no_table, no_neighbor };
    uint32_t num_final_communities = 0;
    Outcome outcome = labelled;
    uint32_t cell = 0;  // the cell at which a flag or an error stopped the relabelling
};

// The caller's neighbour table, or none (entries null).
struct NeighborRows {
    const uint32_t* entries;
    uint64_t row_stride;
    uint64_t k;
};

// Reads:  final_communities (community identifiers, cell indices), and rows of `neighbors` for the cells
//         of communities below min_cluster_size, up to their first usable entry
// Writes: final_communities: labels 0 .. kept - 1 numbered in increasing identifier order; a cell of a
//         dissolved community takes the label of its first usable neighbour (a lower-index one, already
//         labelled, or a higher-index one of a kept community). community_sizes and original_to_contiguous
//         are scratch of num_cells entries.
// Cost:   O(num_cells) plus the rows read; stops at the first bad entry or unlabelled cell.
inline Labelling number_and_dissolve(uint32_t* final_communities, uint32_t num_cells, uint32_t min_cluster_size,
                                     const NeighborRows& neighbors, uint32_t* community_sizes,
                                     uint32_t* original_to_contiguous) {
    Labelling result;
    std::fill_n(community_sizes, num_cells, 0u);
    for (uint32_t i = 0; i < num_cells; ++i) ++community_sizes[final_communities[i]];
    for (uint32_t c = 0; c < num_cells; ++c)
        if (community_sizes[c] >= min_cluster_size) original_to_contiguous[c] = result.num_final_communities++;
    for (uint32_t i = 0; i < num_cells; ++i) {
        const uint32_t c = final_communities[i];
        if (community_sizes[c] >= min_cluster_size) {
            final_communities[i] = original_to_contiguous[c];
            continue;
        }
        result.cell = i;
        if (neighbors.entries == nullptr) {
            result.outcome = Labelling::no_table;
            return result;
        }
        const uint32_t* row = neighbors.entries + static_cast<uint64_t>(i) * neighbors.row_stride;
        bool labelled = false;
        for (uint64_t j = 0; j < neighbors.k && !labelled; ++j) {
            const uint32_t v = row[j];
            if (v >= num_cells) {
                result.outcome = Labelling::too_large;
                return result;
            }
            if (v == i) {
                result.outcome = Labelling::self_neighbors;
                return result;
            }
            if (v < i) {
                final_communities[i] = final_communities[v];
                labelled = true;
            } else if (community_sizes[final_communities[v]] >= min_cluster_size) {
                final_communities[i] = original_to_contiguous[final_communities[v]];
                labelled = true;
            }
        }
        if (!labelled) {
            result.outcome = Labelling::no_neighbor;
            return result;
        }
    }
    return result;
}

// Reads:  data (the stored weights)
// Writes: nothing; true when every weight is positive and finite, the graphs the run is defined for
inline bool weights_positive_finite(const float* data, uint64_t nnz) {
    bool ok = true;
    for (uint64_t j = 0; j < nnz; ++j) ok &= data[j] > 0.0f && data[j] <= 3.40282347e+38f;
    return ok;
}

}  // namespace tamul::orvane
