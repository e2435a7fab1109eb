"""Label placement: `label` with 50 labels over 100,000 background points on an Agg-rendered axes.

Reported: the whole call against one full draw of the same figure (the draw a user pays for anyway,
and that `label` itself makes once), and the two layout routines alone (through the test build of
the layout kernels) against the whole call. The answers are checked against each other: the layout
routines, fed with inputs prepared in NumPy from the axes as `label` prepares them, must give the
text centres that `label` drew, bit for bit."""
import os
import sys

import numpy as np

import common

sys.path.insert(0, os.path.join(common.ROOT, "tests"))

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

N_LABELS, N_POINTS = 50, 100_000
F = np.float32


def embedding(seed=0):
    """N_POINTS cells in N_LABELS Gaussian clusters; the labels go to the cluster medians."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, (N_LABELS, 2))
    which = rng.integers(0, N_LABELS, N_POINTS)
    cells = centres[which] + rng.normal(0, 1.0, (N_POINTS, 2))
    medians = np.array([np.median(cells[which == c], axis=0) for c in range(N_LABELS)])
    return cells, medians, [f"cluster {c}" for c in range(N_LABELS)]


def new_axes(cells):
    fig, ax = plt.subplots(figsize=(8, 8), dpi=100)
    ax.scatter(cells[:, 0], cells[:, 1], s=1)
    return fig, ax


def layout_inputs(ax, medians, texts, cells, padding=4.0, box_padding=4.0, fontsize=10.0, repulsion=1e-6,
                  seed=0):
    """The arrays and scalars `label` hands to its two layout routines, prepared with NumPy."""
    renderer = ax.figure.canvas.get_renderer()
    to_pixels = ax.transData.transform
    anchors = to_pixels(medians).astype(F)
    probe = ax.text(0, 0, "", fontsize=fontsize)
    extents = np.empty((len(texts), 2), F)
    for i, text in enumerate(texts):
        probe.set_text(text)
        extents[i] = probe.get_window_extent(renderer).size
    probe.remove()
    half_width = extents[:, 0] * 0.5 + box_padding
    half_height = extents[:, 1] * 0.5 + box_padding
    x0, y0, w, h = (F(v) for v in ax.bbox.bounds)
    labeled = (cells[:, :1] == medians[:, 0]) & (cells[:, 1:] == medians[:, 1])
    scatter = to_pixels(cells[~labeled.any(axis=1)]).astype(F)
    scatter = np.ascontiguousarray(scatter[np.argsort(scatter[:, 0])])
    sizes = 2 * half_width
    sizes = (sizes - sizes.min()) / np.ptp(sizes) if np.ptp(sizes) > 0 else np.full_like(sizes, 0.5)
    centers = anchors + np.random.default_rng(seed).normal(0, repulsion, anchors.shape).astype(F)
    S = np.sqrt(F(w * h))
    area = (x0, y0, F(x0 + w), F(y0 + h))
    return dict(centers=centers, anchors=anchors, half_width=half_width, half_height=half_height, scatter=scatter,
                sizes=sizes.astype(F), area=area, padding=F(padding), repulsion=F(F(S * S) * S * repulsion),
                min_sep2=F(S * S) * F(0.0004))


def run_layout(layout, p, attraction=0.05, max_iter=4000):
    centers = p["centers"].copy()
    velocity = np.zeros_like(centers)
    layout.repel_boxes(centers, p["half_width"], p["half_height"], p["anchors"], p["scatter"], p["padding"],
                       p["sizes"], velocity, *p["area"], attraction, p["repulsion"], p["min_sep2"], max_iter, True)
    ex, ey = np.empty(len(centers), F), np.empty(len(centers), F)
    layout.declutter(centers, p["anchors"], p["half_width"], p["half_height"], *p["area"], p["scatter"],
                     p["padding"], ex, ey)
    return centers


def run():
    from conftest import load_test_module

    level = common.best_level()
    label = common.mod("labels").label
    layout = load_test_module(level, "labels_layout")
    cells, medians, texts = embedding()
    sizes = f"{N_LABELS} labels, {N_POINTS:,} points"

    figures = []

    def whole_call():
        fig, ax = new_axes(cells)
        figures.append((fig, ax))
        label(ax, medians[:, 0], medians[:, 1], texts, cells[:, 0], cells[:, 1])

    def plain_draw():
        fig, ax = new_axes(cells)
        fig.canvas.draw()
        plt.close(fig)

    # Axes creation and the scatter are set-up, not part of either side: time them apart and subtract.
    def set_up_only():
        fig, _ = new_axes(cells)
        plt.close(fig)

    set_up = common.median_time(set_up_only, repeats=3)
    ours = common.median_time(whole_call, repeats=3) - set_up
    draw = common.median_time(plain_draw, repeats=3) - set_up

    fig, ax = figures[-1]
    drawn = np.array([t.get_position() for t in ax.texts])
    inputs = layout_inputs(ax, medians, texts, cells)
    centers = run_layout(layout, inputs)
    same = np.array_equal(ax.transData.inverted().transform(centers), drawn)
    layout_time = common.median_time(lambda: run_layout(layout, inputs), repeats=3)
    for f, _ in figures:
        plt.close(f)

    common.report("label (whole call)", sizes, 1, ours, draw, same, peer="one draw")
    common.report("label layout routines", sizes, 1, layout_time, ours, same, peer="whole call")
    print(f"{'':<38} background points in pixels kept by the layout: {len(inputs['scatter']):,}", flush=True)
    return same


if __name__ == "__main__":
    run()
