"""Tests of labels: the two layout routines on hand-made boxes, and `label` drawing on Matplotlib axes
rendered with the Agg backend."""
import os
import pickle
import signal

import numpy as np
import pytest

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from conftest import LEVELS, assert_same_bits, load_test_module, mod  # noqa: E402

F, D = np.float32, np.float64
ATTRACTION_DECAY = F(0.9999)


@pytest.fixture
def layout(level):
    return load_test_module(level, "labels_layout")


def rows(*points):
    return np.array(points, dtype=F).reshape(-1, 2)


def column(*values):
    return np.array(values, dtype=F)


NO_POINTS = np.empty((0, 2), F)


def repel(layout, positions, half_width, half_height, anchors, scatter=NO_POINTS, padding=2.0, sizes=None,
          area=(0, 0, 1000, 1000), attraction=0.05, repulsion=100.0, min_sep2=100.0, max_iter=1, banded=False):
    n = len(positions)
    velocity = np.zeros((n, 2), F)
    sizes = np.full(n, 0.5, F) if sizes is None else sizes
    layout.repel_boxes(positions, half_width, half_height, anchors, scatter, padding, sizes, velocity, *area,
                       attraction, repulsion, min_sep2, max_iter, banded)
    return velocity


def declutter(layout, positions, anchors, half_width, half_height, scatter=NO_POINTS, padding=2.0,
              area=(0, 0, 200, 200)):
    n = len(positions)
    ex, ey = np.full(n, np.nan, F), np.full(n, np.nan, F)
    layout.declutter(positions, anchors, half_width, half_height, *area, scatter, padding, ex, ey)
    return np.c_[ex, ey]


# ---- force-directed layout -------------------------------------------------------------------------------


@pytest.mark.parametrize("n, max_iter", [(0, 5), (2, 0)])
def test_repel_nothing_to_do_leaves_arrays(layout, n, max_iter):
    positions = np.arange(2 * n, dtype=F).reshape(n, 2) * 50
    before = positions.copy()
    velocity = repel(layout, positions, np.full(n, 5, F), np.full(n, 5, F), positions.copy() + 1, max_iter=max_iter)
    np.testing.assert_array_equal(positions, before)
    np.testing.assert_array_equal(velocity, 0)


@pytest.mark.parametrize("gap", [0.0, 3.0])
def test_repel_boxes_that_only_touch_feel_only_the_spring(layout, gap):
    # Two boxes side by side whose x offset equals (or exceeds) the sum of their half widths: no contact,
    # so the first iteration is quiet and each box moves once by the decayed spring toward its anchor.
    positions = rows((100, 100), (120 + gap, 100))
    anchors = rows((100, 115), (120 + gap, 85))
    start = positions.copy()
    velocity = repel(layout, positions, column(10, 10), column(5, 5), anchors, max_iter=50)
    spring = F(F(0.05) * ATTRACTION_DECAY) * (anchors - start)
    np.testing.assert_array_equal(velocity, spring)
    np.testing.assert_array_equal(positions, start + spring)


def test_repel_overlapping_boxes_pushed_apart_symmetrically(layout):
    # Two equal boxes overlapping side by side, each on its own anchor: all forces act along x, so the
    # boxes move apart in opposite directions and stay on their row; each moves by at least half the
    # overlap, and by about as much as the other (labels move in turn, so not exactly as much).
    positions = rows((95, 100), (105, 100))
    anchors = positions.copy()
    repel(layout, positions, column(10, 10), column(5, 5), anchors, padding=0.0, max_iter=500)
    np.testing.assert_array_equal(positions[:, 1], [100, 100])
    left, right = 95 - positions[0, 0], positions[1, 0] - 105
    assert left >= 5 and right >= 5  # no longer overlapping
    assert abs(left - right) < 0.2 * (left + right)


def test_repel_overlap_contact_differs_from_spring(layout):
    # The same pair as above but overlapping by one pixel: the contact replaces the spring.
    positions = rows((100, 100), (119, 100))
    anchors = rows((100, 115), (119, 85))
    start = positions.copy()
    repel(layout, positions, column(10, 10), column(5, 5), anchors)
    assert positions[0, 0] < start[0, 0] and positions[1, 0] > start[1, 0]


def test_repel_swaps_crossing_leader_segments(layout):
    # Centre-to-anchor segments of the two labels cross; no box touches anything, so label 0 is untangled
    # in the first iteration and takes the centre of label 1.
    positions = rows((10, 10), (0, 12))
    anchors = rows((0, 0), (10, 0))
    half_width, half_height = column(8, 8), column(0.5, 0.5)
    old_second = positions[1].copy()
    repel(layout, positions, half_width, half_height, anchors, padding=1.0)
    np.testing.assert_array_equal(positions[0], old_second)


def test_repel_keeps_touching_segments(layout):
    # Label 1's segment ends on label 0's segment: touching is not crossing, and only the springs act.
    positions = rows((10, 10), (18, 12))
    anchors = rows((0, 0), (5, 5))
    start = positions.copy()
    repel(layout, positions, column(8, 8), column(0.5, 0.5), anchors, padding=1.0)
    spring = F(F(0.05) * ATTRACTION_DECAY) * (anchors - start)
    np.testing.assert_array_equal(positions, start + spring)


def test_repel_background_point_pushes_box(layout):
    # A background point just below the box pushes it up; without it the box only feels the spring.
    positions = rows((100, 100))
    anchors = rows((100, 130))
    with_point = positions.copy()
    repel(layout, with_point, column(10), column(5), anchors, scatter=rows((50, 0), (101, 94), (300, 0)))
    repel(layout, positions, column(10), column(5), anchors)
    assert with_point[0, 1] > 100 + 0.0 and with_point[0, 1] != positions[0, 1]


@pytest.mark.parametrize("spread", [40.0, 400.0, 4000.0])
def test_repel_band_walk_matches_full_walk(layout, spread):
    # The background walk through the band index sees the same points in the same order as the walk
    # over every point of the x window: equal results, bit for bit (points on band edges included).
    rng = np.random.default_rng(7)
    scatter = rng.uniform(0, 400, (3000, 2)).astype(F)
    scatter[:, 1] = (scatter[:, 1] - 200) * (spread / 400) + 200
    scatter[::7, 1] = np.round(scatter[::7, 1] / 8) * 8  # many equal y values, some on band edges
    scatter = scatter[np.argsort(scatter[:, 0], kind="stable")]
    anchors = rng.uniform(50, 350, (12, 2)).astype(F)
    half_width, half_height = rng.uniform(10, 30, 12).astype(F), rng.uniform(4, 9, 12).astype(F)
    results = []
    for banded in (False, True):
        positions = anchors.copy()
        velocity = repel(layout, positions, half_width, half_height, anchors, scatter=scatter, padding=4.0,
                         area=(0, 0, 400, 400), max_iter=300, banded=banded)
        results.append((positions, velocity))
    assert_same_bits(results[0][0], results[1][0])
    assert_same_bits(results[0][1], results[1][1])


def test_repel_tether_pulls_back_onto_circle(layout):
    # A box far from its anchor (beyond twice its half width) ends exactly on that circle.
    positions = rows((100, 100))
    anchors = rows((100, 200))
    repel(layout, positions, column(10), column(5), anchors, attraction=0.0)
    np.testing.assert_allclose(np.hypot(*(positions[0] - anchors[0])), 20, rtol=1e-6)


def crowd(case):
    """Seven labels of a crowded corner: boxes overlapping each other, anchors and background points
    near and under them, labels far from their anchors, some boxes clamped at the area's edge. In the
    "swapped" case each label starts on another label's anchor, so leader lines cross and anchors lie
    in boxes, and the padding keeps labels off their own anchors."""
    rng = np.random.default_rng(11)
    anchors = np.r_[rng.uniform(20, 60, (5, 2)), [[8, 90], [95, 12]]].astype(F)
    positions = (anchors + rng.normal(0, 6, anchors.shape)).astype(F)
    positions[5] = (60, 40)  # far from its anchor: tethered
    half_width, half_height = rng.uniform(6, 14, 7).astype(F), rng.uniform(3, 6, 7).astype(F)
    scatter = rng.uniform(0, 100, (40, 2)).astype(F)
    scatter = scatter[np.argsort(scatter[:, 0], kind="stable")]
    sizes = rng.uniform(0, 1, 7).astype(F)
    padding = 2.0
    if case == "swapped":
        positions = anchors[[3, 0, 4, 1, 2, 6, 5]] + F(0.5)
        padding = 7.0
    return dict(positions=positions, anchors=anchors, half_width=half_width, half_height=half_height,
                scatter=scatter, sizes=sizes, area=(F(0), F(0), F(100), F(100)), padding=padding)


CROWDS = [(case, max_iter) for case in ("jittered", "swapped") for max_iter in (0, 3, 40)]


@pytest.fixture(scope="module")
def crowd_reference():
    """Both routines on each crowd, as the steps written out with NumPy scalars give them."""
    import labels_reference

    results = {}
    for case, max_iter in CROWDS:
        c = crowd(case)
        positions, velocity = c["positions"].copy(), np.zeros_like(c["positions"])
        labels_reference.repel_boxes(positions, c["half_width"], c["half_height"], c["anchors"], c["scatter"],
                                     c["padding"], c["sizes"], velocity, *c["area"], 0.05, 50.0, 4.0, max_iter)
        forced = positions.copy()
        ex, ey = np.empty(len(positions), F), np.empty(len(positions), F)
        labels_reference.declutter(positions, c["anchors"], c["half_width"], c["half_height"], *c["area"],
                                   c["scatter"], c["padding"], ex, ey)
        results[case, max_iter] = forced, velocity, positions, np.c_[ex, ey]
    return results


@pytest.mark.parametrize("case, max_iter", CROWDS)
@pytest.mark.parametrize("banded", [False, True])
def test_layout_equals_step_by_step_reference(layout, crowd_reference, case, max_iter, banded):
    # Both routines, against the same steps written out with NumPy scalars (one rounding per operation).
    c = crowd(case)
    forced, velocity, final, ends = crowd_reference[case, max_iter]
    positions = c["positions"].copy()
    got_velocity = repel(layout, positions, c["half_width"], c["half_height"], c["anchors"], scatter=c["scatter"],
                         padding=c["padding"], sizes=c["sizes"], area=c["area"], repulsion=50.0, min_sep2=4.0,
                         max_iter=max_iter, banded=banded)
    assert_same_bits(positions, forced)
    assert_same_bits(got_velocity, velocity)
    got_ends = declutter(layout, positions, c["anchors"], c["half_width"], c["half_height"], scatter=c["scatter"],
                         padding=c["padding"], area=c["area"])
    assert_same_bits(positions, final)
    assert_same_bits(got_ends, ends)


def float_bits(value):
    return int(np.array(value, F).view(np.uint32))


@pytest.mark.parametrize("first, last", [
    (2.0**7, 2.0**9),     # squared distances of a typical layout, both parities of the exponent
    (2.0**-85, 2.0**-83),  # powers near the smallest normal float, and below
    (2.0**84, 2.0**86),   # powers near the largest float, and beyond
    (0.0, 2.0**-140),     # zero and subnormal squared distances
    (np.inf, -np.float32(2.0**-140)),  # infinity, NaN and negative patterns
])
def test_repel_force_power_equals_pow(layout, first, last):
    # The force law's r^1.5 comes from a cheaper formula than pow; it must round like pow everywhere
    # (in each binade some thousand values lie so near a rounding boundary that pow's own error decides).
    assert layout.three_halves_mismatches(float_bits(first), float_bits(last)) == 0


# ---- clean-up --------------------------------------------------------------------------------------------


def test_declutter_no_labels(layout):
    positions = np.empty((0, 2), F)
    ends = declutter(layout, positions, positions.copy(), column(), column())
    assert ends.shape == (0, 2)


@pytest.mark.parametrize("second, expected", [
    # Overlap of 10 px in x and 10 px in y: a tie separates along x, half the overlap each.
    ((105, 100), [(90, 100), (110, 100)]),
    # Overlap of 10 px in x and 8 px in y: separated along y, the lower box down, the upper one up.
    ((105, 102), [(95, 96), (105, 106)]),
    # Offset equal to the sum of the half widths: touching, not overlapping.
    ((115, 100), [(95, 100), (115, 100)]),
])
def test_declutter_separates_overlapping_pair_symmetrically(layout, second, expected):
    positions = rows((95, 100), second)
    anchors = rows((70, positions[0, 1]), (140, positions[1, 1]))
    declutter(layout, positions, anchors, column(10, 10), column(5, 5))
    np.testing.assert_array_equal(positions, rows(*expected))


def test_declutter_runs_another_round_after_a_second_separation_pass(layout):
    # The first separation pass moves the pair apart and the second finds no overlap: the clean-up is not
    # done yet, and the next round's line ends are those of the separated boxes.
    positions = rows((95, 100), (105, 100))
    ends = declutter(layout, positions, rows((70, 100), (140, 100)), column(10, 10), column(5, 5))
    np.testing.assert_array_equal(positions, rows((90, 100), (110, 100)))
    np.testing.assert_array_equal(ends, rows((80, 100), (120, 100)))

def test_declutter_removes_crossing_leader_lines(layout):
    # Label 0's line runs from (0, 0) up to the right, label 1's from (40, 0) up to the left: swapped,
    # both lines are vertical.
    positions = rows((40, 30), (0, 30))
    anchors = rows((0, 0), (40, 0))
    ends = declutter(layout, positions, anchors, column(2, 2), column(2, 2), area=(-100, -100, 100, 100))
    np.testing.assert_array_equal(positions, rows((0, 30), (40, 30)))
    np.testing.assert_array_equal(ends, rows((0, 28), (40, 28)))


def test_declutter_moves_box_off_other_leader_line(layout):
    # Label 1's box lies on label 0's vertical line x = 0: it moves sideways (away from the line, on the
    # side of its centre) until it clears the line by 1.5 px.
    positions = rows((0, 50), (-0.5, 20))
    anchors = rows((0, 0), (-30, 20))
    ends = declutter(layout, positions, anchors, column(2, 2), column(2, 2), area=(-100, -100, 100, 100))
    np.testing.assert_array_equal(positions, rows((0, 50), (-3.5, 20)))
    np.testing.assert_array_equal(ends, rows((0, 48), (-5.5, 20)))


@pytest.mark.parametrize("box", [
    (70, 44.75),  # below the line y = x: the corner of its box grown by 0.5 px stays 0.25 px below it
    (44.75, 70),  # the same above it
])
def test_declutter_keeps_box_beside_diagonal_leader_line(layout, box):
    # Label 0's line runs from (10, 10) to its box's corner at (82, 82); label 1's box lies within the
    # line's bounding rectangle but off the line: the clipping rejects it and nothing moves.
    positions = rows((85, 85), box)
    anchors = rows((10, 10), (box[0] + 15, box[1]))
    ends = declutter(layout, positions, anchors, column(3, 12), column(3, 12), area=(0, 0, 100, 100))
    np.testing.assert_array_equal(positions, rows((85, 85), box))
    np.testing.assert_array_equal(ends[0], (82, 82))


@pytest.mark.parametrize("point, expected", [
    ((52, 49), (50, 54)),  # inside: off along y, the smaller penetration; the point ends on the edge
    ((43, 51), (53, 50)),  # inside near the left edge: off along x
    ((40, 50), (50, 50)),  # on the left edge: inside, moved by 0 (the rounds still end)
    ((50, 45), (50, 50)),  # on the bottom edge: not inside
])
def test_declutter_pushes_box_off_background_point(layout, point, expected):
    positions = rows((50, 50))
    scatter = rows((0, 0), point, (150, 60))
    declutter(layout, positions, rows((50, 80)), column(10), column(5), scatter=scatter)
    np.testing.assert_array_equal(positions, rows(expected))


def test_declutter_anchor_on_box_edge_is_not_inside(layout):
    # Label 1's anchor lies on the right edge of box 0 and inside its own small box (a line of length 0,
    # which pushes nothing): box 0 stays.
    positions = rows((50, 50), (61, 50))
    declutter(layout, positions, rows((50, 80), (60, 50)), column(10, 1), column(5, 1), padding=0.0)
    np.testing.assert_array_equal(positions, rows((50, 50), (61, 50)))


def test_declutter_pushes_box_off_other_anchor_and_line(layout):
    # Label 1's anchor lies inside box 0, and its line runs from there out to its far box.
    positions = rows((50, 50), (150, 150))
    anchors = rows((50, 80), (58, 50))
    half_width, half_height = column(10, 2), column(5, 2)
    ends = declutter(layout, positions, anchors, half_width, half_height)
    box = np.r_[positions[0] - (10, 5), positions[0] + (10, 5)]
    assert not strictly_inside(anchors[1:], box, margin=0).any()
    # The segment from anchor 1 to its end stays out of box 0.
    t = np.linspace(0, 1, 201)[:, None]
    assert not strictly_inside(anchors[1] + t * (ends[1] - anchors[1]), box, margin=0).any()


@pytest.mark.parametrize("half, area, expected", [
    ((10, 5), (0, 0, 100, 100), (50, 57)),  # above and below are nearest; above wins the tie
    ((10, 5), (0, 0, 100, 60), (50, 43)),   # above does not fit the area
    ((3, 10), (0, 0, 100, 100), (55, 50)),  # right and left are nearest; right wins the tie
    ((10, 5), (40, 40, 60, 60), (50, 50)),  # nothing fits: the label stays
])
def test_declutter_moves_label_off_own_anchor(layout, half, area, expected):
    positions = rows((50, 50))
    declutter(layout, positions, rows((50, 50)), column(half[0]), column(half[1]), area=area)
    np.testing.assert_array_equal(positions, rows(expected))


@pytest.mark.parametrize("start, half_width, expected, end", [
    ((5, 50), 10, (10, 50), (15, 45)),
    ((70, 50), 60, (60, 50), (40, 45)),  # wider than the area: the left bound wins
])
def test_declutter_clamps_into_area_and_ends_at_clamped_anchor(layout, start, half_width, expected, end):
    # Nothing to repair: one round clamps the box into the area; the end is the anchor clamped into the
    # box as it was before the clamping.
    positions = rows(start)
    ends = declutter(layout, positions, rows((40, 30)), column(half_width), column(5), area=(0, 0, 100, 100))
    np.testing.assert_array_equal(positions, rows(expected))
    np.testing.assert_array_equal(ends, rows(end))


# ---- label on Matplotlib axes ----------------------------------------------------------------------------

CLUSTERS = [(0, 0), (5, 5), (0, 5), (5, 0), (2.5, 2.5), (5, 2.5)]


@pytest.fixture(scope="module")
def clusters():
    rng = np.random.default_rng(3)
    points = np.concatenate([np.array(c) + rng.normal(0, 0.5, (100, 2)) for c in CLUSTERS])
    return points, np.array(CLUSTERS, float), [f"group {i}" for i in range(len(CLUSTERS))]


def scatter_axes(points, size=3.0):
    fig, ax = plt.subplots(figsize=(size, size), dpi=72)
    ax.scatter(points[:, 0], points[:, 1], s=2)
    return fig, ax


def limits(ax):
    ax.figure.canvas.draw()
    return ax.get_xlim() + ax.get_ylim()


def text_positions(ax):
    return np.array([t.get_position() for t in ax.texts])


@pytest.fixture
def figures():
    made = []
    yield made
    for fig in made:
        plt.close(fig)


def realistic_plot(level, path=None, clusters=20, points=5000, seed=1):
    """A realistic embedding plot (`clusters` Gaussian clusters, `points` cells) labelled at the cluster
    medians; written to `path` when given. The closing look at the layout used
    realistic_plot(3, "/tmp/labels_realistic.png")."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, (clusters, 2))
    which = rng.integers(0, clusters, points)
    cells = centres[which] + rng.normal(0, 0.8, (points, 2))
    fig, ax = plt.subplots(figsize=(7, 7), dpi=100)
    ax.scatter(cells[:, 0], cells[:, 1], s=3, c=which, cmap="tab20")
    medians = np.array([np.median(cells[which == c], axis=0) for c in range(clusters)])
    before = limits(ax)
    mod(level, "labels").label(ax, medians[:, 0], medians[:, 1], [f"cluster {c}" for c in range(clusters)],
                               cells[:, 0], cells[:, 1])
    if path:
        fig.savefig(path)
    return fig, ax, medians, cells, before


def pixel_boxes(ax):
    renderer = ax.figure.canvas.get_renderer()
    return np.array([t.get_window_extent(renderer).extents for t in ax.texts])  # x0, y0, x1, y1


def assert_apart(boxes):
    """No two of the (x0, y0, x1, y1) boxes overlap."""
    for i, j in zip(*np.triu_indices(len(boxes), 1)):
        a, b = boxes[i], boxes[j]
        assert a[2] <= b[0] or b[2] <= a[0] or a[3] <= b[1] or b[3] <= a[1], (i, j)


def segments_cross(a, b, c, d):
    """Segments a-b and c-d cross properly (each separates the other's ends)."""
    def side(p, q, r):
        return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])
    return side(c, d, a) * side(c, d, b) < 0 and side(a, b, c) * side(a, b, d) < 0


def strictly_inside(points_px, box, margin=0.5):
    x0, y0, x1, y1 = box
    return ((points_px[:, 0] > x0 + margin) & (points_px[:, 0] < x1 - margin)
            & (points_px[:, 1] > y0 + margin) & (points_px[:, 1] < y1 - margin))


def test_label_layout_on_realistic_plot(level, figures):
    fig, ax, medians, cells, before = realistic_plot(level)
    figures.append(fig)
    assert limits(ax) == before
    assert [t.get_text() for t in ax.texts] == [f"cluster {c}" for c in range(20)]
    assert len(ax.lines) == 20
    boxes = pixel_boxes(ax)
    assert_apart(boxes)
    # Crowded clusters leave no free place for some labels: a few cells may end under a text, never many.
    cells_px = ax.transData.transform(cells)
    medians_px = ax.transData.transform(medians)
    assert sum(strictly_inside(cells_px, box).sum() for box in boxes) <= 20
    # Every line starts at its point, exactly, and ends on (or in) its text box.
    for i, (line, box) in enumerate(zip(ax.lines, boxes)):
        xs, ys = line.get_data()
        assert (xs[0], ys[0]) == tuple(medians[i])
        end = ax.transData.transform([[xs[1], ys[1]]])[0]
        nearest = np.clip(medians_px[i], box[:2], box[2:])
        np.testing.assert_allclose(end, nearest, atol=1.5)
    # No two leader lines cross.
    segments = [ax.transData.transform(line.get_xydata()) for line in ax.lines]
    for i, j in zip(*np.triu_indices(len(segments), 1)):
        assert not segments_cross(*segments[i], *segments[j]), (i, j)


@pytest.mark.parametrize("case", ["widths", "equal widths", "log axes, float32 background"])
def test_label_hands_layout_the_prepared_inputs(level, clusters, figures, case):
    # label's preparation (pixels, measured boxes, sizes, start jitter, force scales, line ends) done
    # with NumPy, then the layout routines on it: the texts and lines drawn are those of the result.
    # Texts of equal widths all get the middle size; on log axes the transform's logarithm works in the
    # type of the points given, so float32 background points map to other pixels than their float64 copy.
    points, anchors, _ = clusters
    texts = [f"{'g' * (i + 1)} {i}" for i in range(len(anchors))]  # of different widths
    if case == "equal widths":
        texts = ["same"] * len(anchors)
    options = dict(attraction=0.1, repulsion=0.3, max_iter=60, seed=5, padding=3.0, box_padding=2.0, fontsize=8.0)
    if case.startswith("log"):
        points, anchors = (points + 10).astype(F), anchors + 10
    fig, ax = scatter_axes(points)
    if case.startswith("log"):
        ax.set_xscale("log")
        ax.set_yscale("log")
    figures.append(fig)
    mod(level, "labels").label(ax, anchors[:, 0], anchors[:, 1], texts, points[:, 0], points[:, 1], **options)
    to_pixels = ax.transData.transform
    anchors_px = to_pixels(anchors).astype(F)
    probe = ax.text(0, 0, "", fontsize=8.0)
    extents = np.array([(probe.set_text(t), probe.get_window_extent(ax.figure.canvas.get_renderer()).size)[1]
                        for t in texts], F)
    probe.remove()
    half_width, half_height = extents[:, 0] * 0.5 + 2.0, extents[:, 1] * 0.5 + 2.0
    x0, y0, w, h = (F(v) for v in ax.bbox.bounds)
    scatter = to_pixels(np.c_[points[:, 0], points[:, 1]]).astype(F)
    scatter = np.ascontiguousarray(scatter[np.argsort(scatter[:, 0])])
    widths = 2 * half_width
    spread = np.ptp(widths)
    sizes = ((widths - widths.min()) / spread).astype(F) if spread > 0 else np.full(len(texts), 0.5, F)
    centers = anchors_px + np.random.default_rng(5).normal(0, 0.3, anchors_px.shape).astype(F)
    S = np.sqrt(F(w * h))
    area = (x0, y0, F(x0 + w), F(y0 + h))
    velocity = np.zeros_like(centers)
    layout = load_test_module(level, "labels_layout")
    layout.repel_boxes(centers, half_width, half_height, anchors_px, scatter, 3.0, sizes, velocity, *area, 0.1,
                       F(D(F(F(S * S) * S)) * 0.3), F(S * S) * F(0.0004), 60, True)
    declutter(layout, centers, anchors_px, half_width, half_height, scatter=scatter, padding=3.0, area=area)
    text_half = np.c_[half_width, half_height] - F(2.0)
    ends = np.clip(anchors_px, centers - text_half, centers + text_half)
    np.testing.assert_array_equal(text_positions(ax), ax.transData.inverted().transform(centers))
    np.testing.assert_array_equal([line.get_xydata()[1] for line in ax.lines], ax.transData.inverted().transform(ends))
    assert [t.get_fontsize() for t in ax.texts] == [8.0] * len(texts)


def test_label_keeps_axes_limits(level, figures):
    # Points on one row: every label sits off the data range, in the margin. Lines added with autoscaling
    # would shrink the y limits to the labels' extent.
    xs = np.linspace(0, 10, 41)
    fig, ax = scatter_axes(np.c_[xs, np.zeros_like(xs)])
    figures.append(fig)
    before = limits(ax)
    mod(level, "labels").label(ax, np.array([5.0, 2.0]), np.array([0.0, 0.0]), ["five", "two"], xs,
                               np.zeros_like(xs))
    assert limits(ax) == before
    for line in list(ax.lines):
        ax.plot(*line.get_data())
    assert limits(ax) != before  # the fixture shows the fault it guards against


def test_label_equal_inputs_give_equal_layouts(clusters, figures):
    points, anchors, texts = clusters

    def layout(level, **keywords):
        keywords.setdefault("max_iter", 300)
        fig, ax = scatter_axes(points)
        figures.append(fig)
        mod(level, "labels").label(ax, anchors[:, 0], anchors[:, 1], texts, points[:, 0], points[:, 1], **keywords)
        return text_positions(ax), np.array([line.get_xydata() for line in ax.lines])

    first = layout(LEVELS[0])
    for level in LEVELS:  # every level gives the same layout
        again = layout(level)
        np.testing.assert_array_equal(again[0], first[0])
        np.testing.assert_array_equal(again[1], first[1])
    # The start jitter (its scale is `repulsion` pixels) changes with the seed; seen here where the
    # clean-up alone moves the jittered starts.
    jittered = layout(LEVELS[0], repulsion=0.5, max_iter=0)[0]
    np.testing.assert_array_equal(layout(LEVELS[0], repulsion=0.5, max_iter=0)[0], jittered)
    assert not np.array_equal(layout(LEVELS[0], repulsion=0.5, max_iter=0, seed=1)[0], jittered)
    # max_iter converts toward zero, and changes the layout.
    np.testing.assert_array_equal(layout(LEVELS[0], max_iter=10.9)[0], layout(LEVELS[0], max_iter=10)[0])
    assert not np.array_equal(layout(LEVELS[0], max_iter=11)[0], layout(LEVELS[0], max_iter=10)[0])


def test_label_drops_background_points_on_anchors(level, figures):
    anchors = np.array([[0.0, 0.0], [0.2, 3.0]])
    label = mod(level, "labels").label

    def layout(x_scatter, y_scatter):
        fig, ax = scatter_axes(np.array([[-2.0, -2.0], [2.0, 4.0]]))
        figures.append(fig)
        label(ax, anchors[:, 0], anchors[:, 1], ["first", "second"], x_scatter, y_scatter, max_iter=300)
        return text_positions(ax)

    none = layout(None, None)
    np.testing.assert_array_equal(layout(anchors[:, 0], anchors[:, 1]), none)  # both dropped
    assert not np.array_equal(layout(anchors[:, 0] + 1e-6, anchors[:, 1]), none)  # kept, they push
    np.testing.assert_array_equal(layout(None, anchors[:, 1]), none)  # y_scatter alone is not looked at
    # The x of one anchor with the y of the other is a background point like any other.
    assert not np.array_equal(layout([0.2], [0.0]), none)
    # Points without coordinates are not drawn and are left out.
    np.testing.assert_array_equal(layout([np.nan, 0.3], [0.5, np.nan]), none)


def test_label_keeps_texts_off_points(level, clusters, figures):
    # Background points put where the labels sit without them: the labels move off them, and off each
    # other and the other labels' points.
    points, anchors, texts = clusters
    label = mod(level, "labels").label
    fig, ax = scatter_axes(points)
    figures.append(fig)
    label(ax, anchors[:, 0], anchors[:, 1], texts)
    blockers = text_positions(ax)
    fig, ax = scatter_axes(points)
    figures.append(fig)
    label(ax, anchors[:, 0], anchors[:, 1], texts, blockers[:, 0], blockers[:, 1])
    boxes = pixel_boxes(ax)
    assert_apart(boxes)
    blockers_px = ax.transData.transform(blockers)
    anchors_px = ax.transData.transform(anchors)
    for i, box in enumerate(boxes):
        assert not strictly_inside(blockers_px, box).any(), i
        assert not strictly_inside(np.delete(anchors_px, i, axis=0), box).any(), i


def test_label_hands_texts_to_axes_unchanged(level, figures):
    fig, ax = scatter_axes(np.zeros((1, 2)))
    figures.append(fig)
    mod(level, "labels").label(ax, [0.0, 1.0], [0.0, 1.0], (7, 2.5))
    assert [t.get_text() for t in ax.texts] == ["7", "2.5"]
    assert [line.get_xydata()[0].tolist() for line in ax.lines] == [[0, 0], [1, 1]]


def test_label_line_ends_at_anchor_inside_its_text(level, figures):
    # A negative padding lets each label stay on its point: the line then ends at the point itself.
    fig, ax = scatter_axes(np.array([[0.0, 0.0], [4.0, 4.0]]))
    figures.append(fig)
    mod(level, "labels").label(ax, [1.0, 3.0], [1.0, 3.0], ["a", "b"], padding=-1000.0)
    for line, anchor in zip(ax.lines, [(1.0, 1.0), (3.0, 3.0)]):
        start, end = line.get_xydata()
        assert tuple(start) == anchor
        np.testing.assert_allclose(end, anchor, rtol=1e-5)
    np.testing.assert_allclose(text_positions(ax), [(1.0, 1.0), (3.0, 3.0)], rtol=1e-5)


class Unprintable:
    """A label the axes cannot turn into a string: its measurement fails."""

    def __str__(self):
        raise RuntimeError("no text for this label")


class BoundsAxes:
    """The axes, except for a bbox whose bounds hold `count` numbers."""

    def __init__(self, ax, count):
        self._ax = ax
        bounds = (tuple(ax.bbox.bounds) + (0.0,) * count)[:count]
        self.bbox = type("Box", (), {"bounds": bounds})()

    def __getattr__(self, name):
        return getattr(self._ax, name)


@pytest.mark.parametrize("call, error, message", [
    (lambda f, ax: f(ax, [1.0], [1.0], []), ValueError, None),
    (lambda f, ax: f(ax, [1.0], [1.0], ["a", "b"]), ValueError, "x and y hold fewer values (1) than texts (2)"),
    (lambda f, ax: f(ax, [1.0], [1.0, 2.0], ["a", "b"]), ValueError, None),
    (lambda f, ax: f(ax, [1.0], [1.0], ["a"], max_iter=-1), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda f, ax: f(ax, [1.0], [1.0], ["a"], max_iter=2**32), OverflowError,
     "value too large to convert to unsigned int"),
    (lambda f, ax: f(ax, [1.0], [1.0], ["a"], max_iter=None), TypeError,
     "Argument 'max_iter' has incorrect type (expected int, got NoneType)"),
    (lambda f, ax: f(ax, [1.0], [1.0], ["a"], seed="1"), TypeError,
     "Argument 'seed' has incorrect type (expected int, got str)"),
    # The start jitter is drawn before max_iter is converted: NumPy's refusal of the seed is raised.
    (lambda f, ax: f(ax, [1.0], [1.0], ["a"], seed=-1, max_iter=-1), ValueError, None),
    (lambda f, ax: f(ax, [1.0], [1.0], ["a"], [1.0, 2.0]), ValueError, None),  # x_scatter without y_scatter
    (lambda f, ax: f(ax, [1.0], [1.0], ["a"], None, None, 0.05), TypeError,
     "label() takes at most 6 positional arguments (7 given)"),
    (lambda f, ax: f(BoundsAxes(ax, 3), [1.0], [1.0], ["a"]), ValueError, "need more than 3 values to unpack"),
    (lambda f, ax: f(BoundsAxes(ax, 5), [1.0], [1.0], ["a"]), ValueError, "too many values to unpack (expected 4)"),
    # The second text fails to be measured: the measuring text is taken off the axes again.
    (lambda f, ax: f(ax, [1.0, 2.0], [1.0, 2.0], ["a", Unprintable()]), RuntimeError, "no text for this label"),
])
def test_label_errors_draw_nothing(level, figures, call, error, message):
    fig, ax = scatter_axes(np.array([[0.0, 0.0], [2.0, 2.0]]))
    figures.append(fig)
    before = limits(ax)
    with pytest.raises(error) as raised:
        call(mod(level, "labels").label, ax)
    if message:
        assert str(raised.value) == message
    assert len(ax.texts) == 0 and len(ax.lines) == 0
    assert limits(ax) == before


def test_label_colour_refused_by_axes_after_first_text(level, figures):
    fig, ax = scatter_axes(np.array([[0.0, 0.0], [2.0, 2.0]]))
    figures.append(fig)
    with pytest.raises(ValueError):
        mod(level, "labels").label(ax, [0.0, 2.0], [0.0, 2.0], ["a", "b"], linecolor="no such colour")
    assert [t.get_text() for t in ax.texts] == ["a"] and len(ax.lines) == 0


def test_label_interrupt_during_layout_draws_nothing(level, figures):
    # Crowded labels keep the force simulation busy; a timer signal that arrives while it runs is
    # handled after it, from the caller's frame, and its exception propagates with nothing drawn.
    fig, ax = scatter_axes(np.zeros((1, 2)))
    figures.append(fig)
    label = mod(level, "labels").label

    def run_label():
        label(ax, np.zeros(80), np.zeros(80), ["crowded"] * 80, max_iter=2000)

    def handler(signum, frame):
        if frame is not None and frame.f_code is run_label.__code__:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
        with pytest.raises(KeyboardInterrupt):
            run_label()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(ax.texts) == 0 and len(ax.lines) == 0


def test_label_signature(level):
    import inspect

    label = mod(level, "labels").label
    keyword_defaults = {"attraction": 0.05, "repulsion": 1e-6, "max_iter": 4000, "seed": 0, "padding": 4.0,
                        "box_padding": 4.0, "fontsize": 10.0, "linewidth": 0.6, "linecolor": "0.45"}
    assert label.__defaults__ == (None, None)
    assert label.__kwdefaults__ == keyword_defaults
    assert label.__annotations__ == {**{k: "float" for k in ("attraction", "repulsion", "padding", "box_padding",
                                                            "fontsize", "linewidth")},
                                     "max_iter": "int", "seed": "int", "return": "None"}
    parameters = inspect.signature(label).parameters
    assert list(parameters)[:6] == ["ax", "x", "y", "texts", "x_scatter", "y_scatter"]
    assert {k: p.default for k, p in parameters.items() if p.kind == p.KEYWORD_ONLY} == keyword_defaults
    assert [parameters["x_scatter"].default, parameters["y_scatter"].default] == [None, None]
    assert label.__doc__ and mod(level, "labels").__doc__
    assert pickle.loads(pickle.dumps(label)) is label


def test_label_module_namespace(level):
    # The module imports NumPy as np; its layout constants are not attributes.
    labels = mod(level, "labels")
    assert labels.np is np
    assert not {"MIN_SEP2", "REPULSION_DECAY", "ATTRACTION_DECAY"} & set(dir(labels))


if os.environ.get("TAMUL_WRITE_LABELS_PNG"):
    # TAMUL_WRITE_LABELS_PNG=/tmp/labels_realistic.png python3 -m pytest tests/test_labels.py -k realistic
    def test_write_realistic_png():
        realistic_plot(max(LEVELS), os.environ["TAMUL_WRITE_LABELS_PNG"])
