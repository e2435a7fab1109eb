// Label layout in display pixels: a damped force simulation that pushes label boxes apart and off
// points (repel_boxes), then deterministic repair rounds that remove what it leaves behind (declutter);
// before them the label boxes from the measured texts and the force scales from the area, after them
// the leader lines' ends.
//
// A label is an axis-aligned box given by its centre and half sizes, tied to an anchor point by a
// leader line. Every array is float32, C-contiguous; two-column arrays hold (x, y) rows. The routines
// trust their caller: every per-label array has n rows, the background points are sorted ascending by
// x, and every value is finite. Both run on the calling thread, allocate nothing and raise nothing.
//
// The one fused multiply-add of each routine is fused at every instruction-set level (std::fmaf, in
// software where the CPU lacks it), so a layout is the same at every level.
#pragma once
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include <immintrin.h>

namespace tamul::labels {

// Decay of the repulsion and attraction strengths, applied once per simulation iteration.
inline constexpr float REPULSION_DECAY = 0.99999f;
inline constexpr float ATTRACTION_DECAY = 0.9999f;
// Squared minimum separation, as a fraction of the squared mean pixel size of the axes.
inline constexpr float MIN_SEP2 = 0.0004f;

struct Point {
    float x, y;
};

inline Point load(const float* rows, uint64_t i) { return {rows[2 * i], rows[2 * i + 1]}; }
inline void store(float* rows, uint64_t i, Point p) {
    rows[2 * i] = p.x;
    rows[2 * i + 1] = p.y;
}
inline void swap_rows(float* rows, uint64_t i, uint64_t j) {
    std::swap(rows[2 * i], rows[2 * j]);
    std::swap(rows[2 * i + 1], rows[2 * j + 1]);
}

inline float cross(float ux, float uy, float vx, float vy) { return ux * vy - uy * vx; }

// Segments a-b and c-d cross properly: each separates the other's end points strictly (first the line
// through c-d is tested, then the line through a-b). Segments that touch, end on one another or lie on
// one line do not cross.
inline bool segments_cross(Point a, Point b, Point c, Point d) {
    const float ex = d.x - c.x, ey = d.y - c.y;
    if (!(cross(ex, ey, a.x - c.x, a.y - c.y) * cross(ex, ey, b.x - c.x, b.y - c.y) < 0.0f)) return false;
    const float fx = b.x - a.x, fy = b.y - a.y;
    return cross(fx, fy, c.x - a.x, c.y - a.y) * cross(fx, fy, d.x - a.x, d.y - a.y) < 0.0f;
}

// v clamped to [lo, hi]; the lower bound wins when lo > hi (a box larger than the area).
inline float clamp_low_wins(float v, float lo, float hi) { return std::max(lo, std::min(hi, v)); }

// First row of `points` (m rows, ascending by x) whose x is not below `bound`.
inline uint64_t first_at_or_right_of(const float* points, uint64_t m, float bound) {
    uint64_t lo = 0, hi = m;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (points[2 * mid] < bound)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// ---- background points by horizontal strips -----------------------------------------------------------

// The background points grouped into overlapping horizontal strips. The y range is cut into bands of
// equal height, and strip b holds the points of the bands b to b + strip_bands - 1, with their (x, y),
// in row order (so ascending by x). A label's y window, up to strip_bands - 1 bands high, lies inside
// one strip, so its walk over the points of its x window is one pass over a contiguous run of that
// strip: it sees the points that can touch the label in the same order as a walk over every point of
// the window, and skips the others.
struct BandIndex {
    static constexpr uint32_t strip_bands = 4;
    double y_min = 0.0;
    double band_height = 1.0;
    uint32_t num_bands = 0;
    std::vector<uint64_t> starts;  // num_bands + 1 offsets of the strips into points, in points
    std::vector<float> points;     // (x, y) of the points of strip 0, then strip 1, ...
    bool empty() const { return num_bands == 0; }
    uint32_t band_of(double y) const {
        const double b = std::floor((y - y_min) / band_height);
        if (!(b > 0.0)) return 0;
        return b >= num_bands ? num_bands - 1 : static_cast<uint32_t>(b);
    }
};

// Bands of height (2 * max_reach + 2) / (strip_bands - 1) px (max_reach: the largest half height a walk
// tests dy against), so that a window of +-(reach + 1) px meets at most strip_bands bands in a row.
//   Reads: scatter (m rows, finite). Cost: O(m), three passes. Allocates strip_bands * 2 m floats and
//   bands + 1 offsets.
inline void build_band_index(const float* scatter, uint64_t m, float max_reach, BandIndex& index) {
    index = BandIndex{};
    if (m == 0) return;  // an empty index walks every point of the window
    constexpr uint32_t k = BandIndex::strip_bands;
    double lo = scatter[1], hi = scatter[1];
    for (uint64_t r = 1; r < m; ++r) {
        lo = std::min(lo, static_cast<double>(scatter[2 * r + 1]));
        hi = std::max(hi, static_cast<double>(scatter[2 * r + 1]));
    }
    index.y_min = lo;
    index.band_height = (2.0 * std::max(0.0, static_cast<double>(max_reach)) + 2.0) / (k - 1);
    const double bands = std::floor((hi - lo) / index.band_height) + 1.0;
    index.num_bands = static_cast<uint32_t>(std::min(bands, static_cast<double>(std::min<uint64_t>(m, UINT32_MAX))));
    const uint32_t num_bands = index.num_bands;
    std::vector<uint64_t> band_size(num_bands, 0);
    for (uint64_t r = 0; r < m; ++r) ++band_size[index.band_of(scatter[2 * r + 1])];
    // Strip b starts where strip b - 1 ends; its size is that of its bands.
    index.starts.assign(num_bands + 1, 0);
    for (uint32_t b = 0; b < num_bands; ++b) {
        uint64_t size = 0;
        for (uint32_t t = b; t < std::min(b + k, num_bands); ++t) size += band_size[t];
        index.starts[b + 1] = index.starts[b] + size;
    }
    index.points.resize(2 * index.starts[num_bands]);
    std::vector<uint64_t> fill(index.starts.begin(), index.starts.end() - 1);
    // A point of band b belongs to the strips b - k + 1 to b; rows in order keep each strip in row order.
    for (uint64_t r = 0; r < m; ++r) {
        const uint32_t band = index.band_of(scatter[2 * r + 1]);
        for (uint32_t strip = band >= k - 1 ? band - (k - 1) : 0; strip <= band; ++strip) {
            index.points[2 * fill[strip]] = scatter[2 * r];
            index.points[2 * fill[strip] + 1] = scatter[2 * r + 1];
            ++fill[strip];
        }
    }
}

namespace detail {

// The points (x, y), ascending by x, that a label at height y with y reach `reach` walks over: the
// strip holding its window [y - reach - 1, y + reach + 1], or every row of scatter (without an index,
// or for a window taller than the strips were built for). Its walk starts at the first point whose x
// is not below the window's left edge; that is the row `first_at_or_right_of` finds in scatter.
struct WalkPoints {
    const float* points;
    uint64_t count;
};

inline WalkPoints walk_points(const BandIndex* index, const float* scatter, uint64_t m, float y, float reach) {
    if (index == nullptr || index->empty()) return {scatter, m};
    const double margin = static_cast<double>(reach) + 1.0;
    const uint32_t b0 = index->band_of(static_cast<double>(y) - margin);
    const uint32_t b1 = index->band_of(static_cast<double>(y) + margin);
    if (b1 - b0 >= BandIndex::strip_bands) return {scatter, m};
    const uint64_t from = index->starts[b0];
    return {index->points.data() + 2 * from, index->starts[b0 + 1] - from};
}

}  // namespace detail

// ---- force-directed layout ---------------------------------------------------------------------------

// pad_text_boxes: the label boxes around the measured texts.
//   Reads:  extents (n rows of text width, height).
//   Writes: half_width, half_height (n each): half the text's size plus box_padding.
inline void pad_text_boxes(const float* extents, uint64_t n, float box_padding, float* half_width,
                           float* half_height) {
    for (uint64_t i = 0; i < n; ++i) {
        half_width[i] = extents[2 * i] * 0.5f + box_padding;
        half_height[i] = extents[2 * i + 1] * 0.5f + box_padding;
    }
}

struct RepelParams {
    float padding;                   // clearance kept between a box and any anchor or background point
    float x_lo, y_lo, x_hi, y_hi;    // the area the boxes stay in
    float attraction;                // initial spring strength toward the own anchor
    float repulsion;                 // initial repulsion strength
    float min_sep2;                  // floor of every squared distance in the force law
    uint32_t max_iter;
};

// The simulation's parameters for an area of `bounds` (x0, y0, width, height in pixels): the repulsion
// is scaled by S^3 and the distance floor by S^2, with S = sqrt(width * height) the area's mean side.
inline RepelParams area_repel_params(const float (&bounds)[4], float padding, float attraction, double repulsion,
                                     uint32_t max_iter) {
    const float bx0 = bounds[0], by0 = bounds[1], bw = bounds[2], bh = bounds[3];
    const float S = std::sqrt(bw * bh);
    const float S2 = S * S;
    RepelParams p{};
    p.padding = padding;
    p.x_lo = bx0;
    p.y_lo = by0;
    p.x_hi = bx0 + bw;
    p.y_hi = by0 + bh;
    p.attraction = attraction;
    p.repulsion = static_cast<float>(static_cast<double>(S2 * S) * repulsion);
    p.min_sep2 = S2 * MIN_SEP2;
    p.max_iter = max_iter;
    return p;
}

namespace detail {

// Force accumulator: of each contribution the component along the axis of the smaller offset counts
// twice (the doubled component is added in double precision), which slides boxes past each other
// sideways instead of pushing them head-on.
struct Force {
    float x = 0.0f, y = 0.0f;
    void add(float dx, float dy, float f) {
        const float cx = dx * f, cy = dy * f;
        // Without branches, for the axis is a coin toss in a crowd: a float sum formed in double and
        // rounded once is the float sum, so both cases are one double sum with a factor of 1 or 2.
        const bool x_larger = std::fabs(dx) > std::fabs(dy);
        const double kx = x_larger ? 1.0 : 2.0, ky = x_larger ? 2.0 : 1.0;
        x = static_cast<float>(kx * static_cast<double>(cx) + static_cast<double>(x));
        y = static_cast<float>(ky * static_cast<double>(cy) + static_cast<double>(y));
    }
};

// x^1.5 rounded to float exactly as std::pow(x, 1.5f) gives it, at a fraction of its cost. x * sqrt(x)
// in double lies within 2^-51 of the exact power, so its rounding to float is the correct one, and
// the one pow gives, unless it lies within a sixty-fourth of a float ulp of a rounding boundary (where
// pow's own small error decides) or outside the normal float range: those few values go to pow.
// Checked against pow for every float bit pattern.
inline float pow_three_halves(float x) {
    const double d = x;
    const double y = d * std::sqrt(d);
    const uint64_t dropped = std::bit_cast<uint64_t>(y) & ((uint64_t{1} << 29) - 1);  // bits below a float's
    constexpr uint64_t half = uint64_t{1} << 28;
    const uint64_t from_boundary = dropped > half ? dropped - half : half - dropped;
    if (y >= 0x1p-126 && y <= FLT_MAX && from_boundary > (uint64_t{1} << 22)) return static_cast<float>(y);
    return std::pow(x, 1.5f);
}

// Inverse-square-like push of strength `strength` along (dx, dy), with the squared distance floored.
inline float push_strength(float strength, float dx, float dy, float min_sep2) {
    const float r2 = std::max(min_sep2, dx * dx + dy * dy);
    return strength / pow_three_halves(r2);
}

// max(0, v) (0 for NaN), as one max instruction: the compiler would otherwise branch on the sign,
// which is a coin toss for the points around a box.
inline float positive_part(float v) { return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(v), _mm_setzero_ps())); }

// Squared distance from a point at offset (dx, dy) of a box centre to the box of half sizes hw, hh.
inline float gap2(float dx, float dy, float hw, float hh) {
    const float gx = positive_part(std::fabs(dx) - hw);
    const float gy = positive_part(std::fabs(dy) - hh);
    return gx * gx + gy * gy;
}

// Background points that touch a box, kept a chunk at a time and then pushed, in the order offered.
struct PointContacts {
    static constexpr uint32_t capacity = 256;
    float dx[capacity], dy[capacity];
    uint32_t size = 0;
    // Keeps the offset of a point only if it touches; written either way, so that it needs no branch.
    void offer(float point_dx, float point_dy, bool touches) {
        dx[size] = point_dx;
        dy[size] = point_dy;
        size += touches;
    }
    bool full() const { return size == capacity; }
    // Adds the pushes of the kept points to `force`, in order, and returns their count.
    uint32_t push(Force& force, float strength, float min_sep2) {
        const uint32_t kept = size;
        for (uint32_t k = 0; k < kept; ++k) force.add(dx[k], dy[k], push_strength(strength, dx[k], dy[k], min_sep2));
        size = 0;
        return kept;
    }
};

// Swaps label i with every later-found label j whose centre-anchor segment crosses that of i; returns
// the number of swaps.
inline uint32_t untangle_label(float* positions, const float* anchors, uint64_t n, uint64_t i) {
    uint32_t swaps = 0;
    const Point ai = load(anchors, i);
    for (uint64_t j = 0; j < n; ++j) {
        if (j == i) continue;
        if (segments_cross(load(positions, i), ai, load(positions, j), load(anchors, j))) {
            swap_rows(positions, i, j);
            ++swaps;
        }
    }
    return swaps;
}

}  // namespace detail

// repel_boxes: moves the box centres by a damped force simulation until an iteration finds no contact
// and makes no swap, or after max_iter iterations.
//   Reads:  half_width, half_height, anchors, sizes (n each), scatter (m rows, ascending by x).
//   Writes: positions and velocity (n rows each), in place.
//   Cost:   per iteration O(n^2) box and anchor tests, plus per label one binary search in scatter and
//           a walk over the points within its x window: all of them, or with `bands` (built from
//           scatter with a max_reach of at least padding + every half height) those of the bands near
//           the box; both walks give the same result.
// Labels are treated in order within an iteration, each seeing the centres already moved before it.
inline void repel_boxes(float* positions, const float* half_width, const float* half_height, const float* anchors,
                        uint64_t n, const float* scatter, uint64_t m, const float* sizes, float* velocity,
                        const RepelParams& p, const BandIndex* bands = nullptr) {
    if (p.max_iter == 0 || n == 0) return;
    const float padding = p.padding;
    const float pad2 = padding * padding;
    const double pad100 = static_cast<double>(padding) * 100.0;
    float repulsion = p.repulsion;
    float attraction = p.attraction;
    for (uint32_t iteration = 1;; ++iteration) {
        repulsion *= REPULSION_DECAY;
        attraction *= ATTRACTION_DECAY;
        const float point_strength = static_cast<float>(static_cast<double>(repulsion) * pad100);
        const bool every_fifth = iteration % 5 == 0;
        uint32_t activity = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const float hw = half_width[i], hh = half_height[i];
            const Point c = load(positions, i);
            const Point a = load(anchors, i);
            detail::Force force;
            uint32_t contacts = 0;
            // Overlapping label boxes push each other apart.
            for (uint64_t j = 0; j < n; ++j) {
                if (j == i) continue;
                const float dx = c.x - positions[2 * j], dy = c.y - positions[2 * j + 1];
                if (std::fabs(dx) < hw + half_width[j] && std::fabs(dy) < hh + half_height[j]) {
                    force.add(dx, dy, detail::push_strength(repulsion, dx, dy, p.min_sep2));
                    ++contacts;
                }
            }
            // Anchors (the own one included) within `padding` of the box push it away.
            const float reach_x = padding + hw, reach_y = padding + hh;
            for (uint64_t k = 0; k < n; ++k) {
                const float dx = c.x - anchors[2 * k], dy = c.y - anchors[2 * k + 1];
                if (std::fabs(dx) <= reach_x && std::fabs(dy) <= reach_y && detail::gap2(dx, dy, hw, hh) <= pad2) {
                    force.add(dx, dy, detail::push_strength(point_strength, dx, dy, p.min_sep2));
                    ++contacts;
                }
            }
            // So do background points; only those in the box's x window (and near its y) are visited.
            if (m > 0) {
                const detail::WalkPoints walk = detail::walk_points(bands, scatter, m, c.y, reach_y);
                detail::PointContacts touching;
                for (uint64_t e = first_at_or_right_of(walk.points, walk.count, c.x - reach_x); e < walk.count; ++e) {
                    const float dx = c.x - walk.points[2 * e], dy = c.y - walk.points[2 * e + 1];
                    if (dx < -reach_x) break;
                    // Whether a point of a crowd touches is a coin toss: tested without branches.
                    const bool touches =
                        !(dy < -reach_y) & !(dy > reach_y) & !(detail::gap2(dx, dy, hw, hh) > pad2);
                    touching.offer(dx, dy, touches);
                    if (touching.full()) contacts += touching.push(force, point_strength, p.min_sep2);
                }
                contacts += touching.push(force, point_strength, p.min_sep2);
            }
            // A box that touches nothing is pulled back toward its anchor.
            if (contacts == 0) force = {attraction * (a.x - c.x), attraction * (a.y - c.y)};
            // Crowded, wide labels keep more of their velocity.
            const double base = contacts <= 10 ? 1.0 + 0.05 * contacts : 1.5;
            const float keep = static_cast<float>(base * (static_cast<double>(sizes[i]) + 1e-6) * 0.7);
            const float vx = std::fmaf(keep, velocity[2 * i], force.x);
            const float vy = std::fmaf(keep, velocity[2 * i + 1], force.y);
            store(velocity, i, {vx, vy});
            Point next{c.x + vx, c.y + vy};
            next.x = clamp_low_wins(next.x, p.x_lo + hw, p.x_hi - hw);
            next.y = clamp_low_wins(next.y, p.y_lo + hh, p.y_hi - hh);
            // Tether: no farther than twice the half width from the anchor (may leave the area).
            const float ox = next.x - a.x, oy = next.y - a.y;
            const float dist = std::sqrt(ox * ox + oy * oy);
            if (dist > 2.0f * hw) {
                const float inv = 1.0f / dist;
                next = {a.x + ox * inv * 2.0f * hw, a.y + oy * inv * 2.0f * hw};
            }
            store(positions, i, next);
            activity += contacts;
            if (activity == 0 || every_fifth) activity += detail::untangle_label(positions, anchors, n, i);
        }
        if (activity == 0 || iteration >= p.max_iter) return;
    }
}

// ---- clean-up ----------------------------------------------------------------------------------------

struct DeclutterParams {
    float x_lo, y_lo, x_hi, y_hi;  // the area the boxes stay in
    float padding;                 // clearance kept between a box and its own anchor
};

namespace detail {

// The point of [c - h, c + h] nearest to a.
inline float nearest_in(float a, float c, float h) {
    const float lo = c - h;
    return a < lo ? lo : std::min(c + h, a);
}

inline void line_end(const float* positions, const float* anchors, const float* half_width,
                     const float* half_height, uint64_t i, float* ex, float* ey) {
    ex[i] = nearest_in(anchors[2 * i], positions[2 * i], half_width[i]);
    ey[i] = nearest_in(anchors[2 * i + 1], positions[2 * i + 1], half_height[i]);
}

// Liang-Barsky clipping of a + t d, t in [0, 1], against the slab [lo, hi] of one axis; false when the
// segment misses it.
inline bool clip_axis(float a, float d, float lo, float hi, float& t0, float& t1) {
    if (static_cast<double>(std::fabs(d)) < 1e-12) return !(a < lo || a > hi);
    const float ps[2] = {-d, d};
    const float qs[2] = {a - lo, hi - a};
    for (int e = 0; e < 2; ++e) {
        const float r = qs[e] / ps[e];
        if (ps[e] < 0.0f) {
            if (r > t1) return false;
            if (r > t0) t0 = r;
        } else if (ps[e] > 0.0f) {
            if (r < t0) return false;
            if (r < t1) t1 = r;
        }
    }
    return true;
}

// Moves box centre p (half sizes hw, hh) off a point at offset (dx, dy) = p - point lying inside it,
// along the axis of the smaller penetration (x on ties), so that the point ends on the box edge.
inline void push_off_point(float& px, float& py, float dx, float dy, float hw, float hh) {
    const float penx = hw - std::fabs(dx), peny = hh - std::fabs(dy);
    if (penx > peny)
        py = dy < 0.0f ? py - peny : py + peny;
    else
        px = dx < 0.0f ? px - penx : px + penx;
}

// The arrays of one declutter call, shared by its steps. Each step below writes positions in place
// (and the line-end steps ex, ey), and reports whether it moved anything.
struct Clutter {
    float* positions;
    const float* anchors;
    const float* half_width;
    const float* half_height;
    uint64_t n;
    const float* scatter;  // m rows, ascending by x
    uint64_t m;
    float* ex;
    float* ey;
    const DeclutterParams& p;
};

inline void set_line_ends(const Clutter& c) {
    for (uint64_t i = 0; i < c.n; ++i) line_end(c.positions, c.anchors, c.half_width, c.half_height, i, c.ex, c.ey);
}

// Swaps the two labels of every pair whose leader lines cross, renewing both line ends at once, so that
// later pairs see the lines after the swap.
inline bool swap_crossing_lines(const Clutter& c) {
    bool changed = false;
    for (uint64_t i = 0; i < c.n; ++i) {
        for (uint64_t j = i + 1; j < c.n; ++j) {
            const Point ai = load(c.anchors, i), aj = load(c.anchors, j);
            const Point ei{c.ex[i], c.ey[i]}, ej{c.ex[j], c.ey[j]};
            if (segments_cross(ai, ei, aj, ej)) {
                swap_rows(c.positions, i, j);
                line_end(c.positions, c.anchors, c.half_width, c.half_height, i, c.ex, c.ey);
                line_end(c.positions, c.anchors, c.half_width, c.half_height, j, c.ex, c.ey);
                changed = true;
            }
        }
    }
    return changed;
}

// Label i's leader line from anchor a to end (ex_i, ey_i): its unit normal and its bounding box.
struct LeaderLine {
    Point a;
    float dx, dy;  // end - anchor
    float nx, ny;  // unit normal
    double x_lo, x_hi, y_lo, y_hi;
};

// Moves box j sideways off leader line `line` until it clears it by 1.5 px; true when it moved.
inline bool push_box_off_line(const Clutter& c, const LeaderLine& line, uint64_t j) {
    const Point a = line.a;
    const Point q = load(c.positions, j);
    const float hwj = c.half_width[j], hhj = c.half_height[j];
    const double qx = q.x, qy = q.y, dhw = hwj, dhh = hhj;
    if (qx - dhw - 0.5 > line.x_hi || qx + dhw + 0.5 < line.x_lo || qy - dhh - 0.5 > line.y_hi ||
        qy + dhh + 0.5 < line.y_lo)
        return false;
    float t0 = 0.0f, t1 = 1.0f;
    if (!clip_axis(a.x, line.dx, q.x - hwj - 0.5f, q.x + hwj + 0.5f, t0, t1)) return false;
    if (!clip_axis(a.y, line.dy, q.y - hhj - 0.5f, q.y + hhj + 0.5f, t0, t1)) return false;
    if (!(t0 < t1)) return false;
    const float s = line.nx * (q.x - a.x) + line.ny * (q.y - a.y);
    const float r = std::fabs(line.nx * hwj) + std::fabs(line.ny * hhj);
    const float push = static_cast<float>((static_cast<double>(r) + 1.5) - std::fabs(static_cast<double>(s)));
    if (!(push > 0.0f)) return false;
    const float signed_push = s >= 0.0f ? push : -push;
    store(c.positions, j, {std::fmaf(signed_push, line.nx, q.x), std::fmaf(signed_push, line.ny, q.y)});
    return true;
}

// Boxes lying on another label's leader line move sideways off it; lines shorter than 1e-6 px are
// skipped.
inline bool clear_leader_lines(const Clutter& c) {
    bool changed = false;
    for (uint64_t i = 0; i < c.n; ++i) {
        const Point a = load(c.anchors, i);
        const float ex_i = c.ex[i], ey_i = c.ey[i];
        const float dx = ex_i - a.x, dy = ey_i - a.y;
        const float len = std::sqrt(dx * dx + dy * dy);
        if (static_cast<double>(len) < 1e-6) continue;
        const float inv = 1.0f / len;
        const LeaderLine line{a,
                              dx,
                              dy,
                              -dy * inv,
                              dx * inv,
                              std::min(a.x, ex_i),
                              std::max(a.x, ex_i),
                              std::min(a.y, ey_i),
                              std::max(a.y, ey_i)};
        for (uint64_t j = 0; j < c.n; ++j)
            if (j != i) changed |= push_box_off_line(c, line, j);
    }
    return changed;
}

// Box i, centred at `centre`, pushed off every other label's anchor lying inside it.
inline bool push_off_other_anchors(const Clutter& c, uint64_t i, Point& centre) {
    const float hw = c.half_width[i], hh = c.half_height[i];
    bool changed = false;
    for (uint64_t k = 0; k < c.n; ++k) {
        if (k == i) continue;
        const float dx = centre.x - c.anchors[2 * k], dy = centre.y - c.anchors[2 * k + 1];
        if (std::fabs(dx) < hw && std::fabs(dy) < hh) {
            push_off_point(centre.x, centre.y, dx, dy, hw, hh);
            changed = true;
        }
    }
    return changed;
}

// Box i pushed off the background points inside it, walking those of its x range in order.
inline bool push_off_background(const Clutter& c, uint64_t i, Point& centre) {
    if (c.m == 0) return false;
    const float hw = c.half_width[i], hh = c.half_height[i];
    bool changed = false;
    for (uint64_t s = first_at_or_right_of(c.scatter, c.m, centre.x - hw); s < c.m; ++s) {
        const float dx = centre.x - c.scatter[2 * s], dy = centre.y - c.scatter[2 * s + 1];
        if (dx < -hw) break;
        if (std::fabs(dy) >= hh) continue;
        push_off_point(centre.x, centre.y, dx, dy, hw, hh);
        changed = true;
    }
    return changed;
}

// Box i moved off its own anchor when that lies within `padding` of it: to the nearest of right, left,
// above and below whose box fits the area (earlier wins ties); left where it is when none fits.
inline bool step_off_own_anchor(const Clutter& c, uint64_t i, Point& centre) {
    const float hw = c.half_width[i], hh = c.half_height[i];
    const DeclutterParams& p = c.p;
    const float px = centre.x, py = centre.y;
    const float ax = c.anchors[2 * i], ay = c.anchors[2 * i + 1];
    if (!(std::fabs(px - ax) < p.padding + hw && std::fabs(py - ay) < p.padding + hh)) return false;
    const Point candidates[4] = {{ax + hw + p.padding, py},
                                 {ax - hw - p.padding, py},
                                 {px, ay + hh + p.padding},
                                 {px, ay - hh - p.padding}};
    int best = -1;
    float best_move = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const Point cand = candidates[k];
        if (!(p.x_lo <= cand.x - hw && cand.x + hw <= p.x_hi && p.y_lo <= cand.y - hh && cand.y + hh <= p.y_hi))
            continue;
        const float move = k < 2 ? std::fabs(cand.x - px) : std::fabs(cand.y - py);
        if (best < 0 || move < best_move) {
            best = k;
            best_move = move;
        }
    }
    if (best < 0) return false;
    centre = candidates[best];
    return true;
}

// Points inside boxes, then the own anchor too close to the box; each box in turn, seeing the boxes
// already moved before it.
inline bool clear_points(const Clutter& c) {
    bool changed = false;
    for (uint64_t i = 0; i < c.n; ++i) {
        Point centre = load(c.positions, i);
        changed |= push_off_other_anchors(c, i, centre);
        changed |= push_off_background(c, i, centre);
        changed |= step_off_own_anchor(c, i, centre);
        store(c.positions, i, centre);
    }
    return changed;
}

// One pass over every pair of boxes, moving both halfway apart along the axis of the smaller overlap;
// true when a pair overlapped.
inline bool separation_pass(const Clutter& c) {
    bool moved = false;
    float* positions = c.positions;
    for (uint64_t i = 0; i < c.n; ++i) {
        for (uint64_t j = i + 1; j < c.n; ++j) {
            const float dx = positions[2 * i] - positions[2 * j];
            const float dy = positions[2 * i + 1] - positions[2 * j + 1];
            const float ox = c.half_width[i] + c.half_width[j] - std::fabs(dx);
            const float oy = c.half_height[i] + c.half_height[j] - std::fabs(dy);
            if (ox <= 0.0f || oy <= 0.0f) continue;
            const int axis = ox > oy ? 1 : 0;
            const float half = 0.5f * (axis == 1 ? oy : ox);
            const float offset = axis == 1 ? dy : dx;
            if (offset < 0.0f) {
                positions[2 * i + axis] -= half;
                positions[2 * j + axis] += half;
            } else {
                positions[2 * i + axis] += half;
                positions[2 * j + axis] -= half;
            }
            moved = true;
        }
    }
    return moved;
}

inline void clamp_into_area(const Clutter& c) {
    const DeclutterParams& p = c.p;
    for (uint64_t i = 0; i < c.n; ++i) {
        c.positions[2 * i] = clamp_low_wins(c.positions[2 * i], p.x_lo + c.half_width[i], p.x_hi - c.half_width[i]);
        c.positions[2 * i + 1] =
            clamp_low_wins(c.positions[2 * i + 1], p.y_lo + c.half_height[i], p.y_hi - c.half_height[i]);
    }
}

// Separation passes, each followed by clamping into the area, until one finds no overlap (at most
// 200); true when the first already found none.
inline bool separate_boxes(const Clutter& c) {
    for (uint32_t pass = 0; pass < 200; ++pass) {
        const bool moved = separation_pass(c);
        clamp_into_area(c);
        if (!moved) return pass == 0;
    }
    return false;
}

}  // namespace detail

// declutter: repairs the layout in rounds of (1) leader-line ends, (2) swapping labels whose leader
// lines cross, (3) pushing boxes off other labels' leader lines, (4) pushing boxes off anchors and
// background points inside them and off their own anchor, and (5) pairwise separation passes with
// clamping into the area. Stops at the first round in which steps 2 to 4 move nothing and the first
// separation pass finds no overlap, or after 6 n + 6 rounds.
//   Reads:  anchors, half_width, half_height (n each), scatter (m rows, ascending by x).
//   Writes: positions (n rows, in place); ex, ey (n each): the line ends of the last round.
//   Cost:   per round O(n^2) for steps 2, 3 and 5 (up to 200 passes), plus per label one binary search
//           in scatter and a walk over the points within the box's x range.
inline void declutter(float* positions, const float* anchors, const float* half_width, const float* half_height,
                      uint64_t n, const float* scatter, uint64_t m, float* ex, float* ey,
                      const DeclutterParams& p) {
    if (n == 0) return;
    const detail::Clutter clutter{positions, anchors, half_width, half_height, n, scatter, m, ex, ey, p};
    const uint32_t max_rounds = static_cast<uint32_t>(6 * n + 6);
    for (uint32_t round = 0; round < max_rounds; ++round) {
        detail::set_line_ends(clutter);
        bool changed = detail::swap_crossing_lines(clutter);
        changed |= detail::clear_leader_lines(clutter);
        changed |= detail::clear_points(clutter);
        const bool first_pass_clear = detail::separate_boxes(clutter);
        if (first_pass_clear && !changed) return;
    }
}

// ---- leader lines ------------------------------------------------------------------------------------

// leader_line_ends: where each leader line meets its text, the point of the text box (the label box
// less box_padding on every side) nearest to the anchor.
//   Reads:  centers, anchors (n rows), half_width, half_height (n each).
//   Writes: ends (n rows).
inline void leader_line_ends(const float* centers, const float* anchors, const float* half_width,
                             const float* half_height, uint64_t n, float box_padding, float* ends) {
    for (uint64_t i = 0; i < n; ++i) {
        const float hx = half_width[i] - box_padding, hy = half_height[i] - box_padding;
        for (int axis = 0; axis < 2; ++axis) {
            const float anchor = anchors[2 * i + axis], c = centers[2 * i + axis];
            const float h = axis == 0 ? hx : hy;
            const float lo = c - h, hi = c + h;
            ends[2 * i + axis] = anchor < lo ? lo : hi < anchor ? hi : anchor;
        }
    }
}

}  // namespace tamul::labels
