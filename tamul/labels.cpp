// labels: places text labels next to points on a plot's axes without overlaps, each joined to its point
// by a leader line. The texts are measured with the axes' own renderer and laid out in display pixels;
// only the final text centres and line ends go back to data coordinates.
#include "tamul/py/module.h"
// NumPy's native interface, for the working arrays and the sort of the background points.
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "labels/layout.h"
#include "tamul/fork_handler.h"
#include "tamul/py/defaults.h"
#include "tamul/py/function.h"
#include "tamul/py/ref.h"
#include "tamul/thousands.h"

namespace tamul::labels {
namespace {

using namespace tamul::py;

PyObject* numpy = nullptr;  // imported at module initialisation, kept for the process

// ---- small Python helpers ----------------------------------------------------------------------------

Ref get_attr(PyObject* obj, const char* name) { return Ref(PyObject_GetAttrString(obj, name)); }

// obj.name(*args), with the positional arguments borrowed.
template <class... A>
Ref call_method(PyObject* obj, const char* name, A... args) {
    Ref method = get_attr(obj, name);
    if (!method) return {};
    return Ref(PyObject_CallFunctionObjArgs(method.get(), static_cast<PyObject*>(args)..., nullptr));
}

Ref index_object(Py_ssize_t i) { return Ref(PyLong_FromSsize_t(i)); }

// texts[i] through the object's own integer indexing.
Ref item_at(PyObject* sequence, Py_ssize_t i) {
    Ref index = index_object(i);
    return index ? Ref(PyObject_GetItem(sequence, index.get())) : Ref();
}

// NumPy's column stacking np.c_[a, b].
Ref column_stack(PyObject* a, PyObject* b) {
    Ref c_ = get_attr(numpy, "c_");
    Ref pair(PyTuple_Pack(2, a, b));
    if (!c_ || !pair) return {};
    return Ref(PyObject_GetItem(c_.get(), pair.get()));
}

PyArrayObject* as_array(const Ref& r) { return reinterpret_cast<PyArrayObject*>(r.get()); }

// `obj` as a C-contiguous array of `type`: with `force`, any numeric input is converted (astype);
// without, only by safe casts (an object array holding None is refused, not read as NaN).
Ref cast_array(PyObject* obj, int type, bool force = true) {
    return Ref(PyArray_FROMANY(obj, type, 0, 0, NPY_ARRAY_IN_ARRAY | (force ? NPY_ARRAY_FORCECAST : 0)));
}

// `obj` cast to `type`, required to hold at least `rows` rows of two values; `what` names it in the
// error. Guards the reads below against a transform that returns something unexpected.
Ref cast_rows(PyObject* obj, int type, npy_intp rows, const char* what, bool force = true) {
    Ref array = cast_array(obj, type, force);
    if (!array) return {};
    PyArrayObject* a = as_array(array);
    if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != 2 || PyArray_DIM(a, 0) < rows) {
        PyErr_Format(PyExc_ValueError, "%s must be an array of %zd rows of two values", what,
                     static_cast<Py_ssize_t>(rows));
        return {};
    }
    return array;
}

Ref new_array(npy_intp rows, npy_intp columns, int type) {
    npy_intp shape[2] = {rows, columns};
    return Ref(PyArray_SimpleNew(columns == 0 ? 1 : 2, shape, type));
}

// The four numbers of `bounds`, unpacked as a 4-tuple would be, each rounded to float32.
bool unpack_bounds(PyObject* bounds, float (&out)[4]) {
    Ref iterator(PyObject_GetIter(bounds));
    if (!iterator) return false;
    Py_ssize_t got = 0;
    for (;; ++got) {
        Ref item(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) return false;
            break;
        }
        if (got == 4) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(4));
            return false;
        }
        const double v = PyFloat_AsDouble(item.get());
        if (v == -1.0 && PyErr_Occurred()) return false;
        out[got] = static_cast<float>(v);
    }
    if (got < 4) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
        return false;
    }
    return true;
}

// ---- the steps of one call ---------------------------------------------------------------------------

struct Options {
    double attraction, repulsion, padding, box_padding, fontsize, linewidth;
    PyObject* max_iter;  // a Python int
    PyObject* seed;      // a Python int
    PyObject* linecolor;
};

// Width and height in pixels of every text drawn at `fontsize`, measured with one text artist whose
// string changes; the artist is taken off the axes again, also when a measurement fails.
bool measure_texts(PyObject* ax, PyObject* texts, Py_ssize_t n, PyObject* renderer, double fontsize,
                   std::vector<float>& extents) {
    Ref text = get_attr(ax, "text");
    Ref args(Py_BuildValue("(iis)", 0, 0, ""));
    Ref kwargs(Py_BuildValue("{s:d}", "fontsize", fontsize));
    if (!text || !args || !kwargs) return false;
    Ref probe(PyObject_Call(text.get(), args.get(), kwargs.get()));
    if (!probe) return false;
    extents.assign(2 * static_cast<size_t>(n), 0.0f);
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        Ref item = item_at(texts, i);
        ok = item && call_method(probe.get(), "set_text", item.get());
        Ref extent = ok ? call_method(probe.get(), "get_window_extent", renderer) : Ref();
        Ref size = extent ? get_attr(extent.get(), "size") : Ref();
        ok = static_cast<bool>(size);
        for (Py_ssize_t k = 0; ok && k < 2; ++k) {
            Ref value(PySequence_GetItem(size.get(), k));
            const double v = value ? PyFloat_AsDouble(value.get()) : -1.0;
            ok = value && !(v == -1.0 && PyErr_Occurred());
            extents[2 * i + k] = static_cast<float>(v);
        }
    }
    if (!ok) {
        SavedError pending;
        Ref removed = call_method(probe.get(), "remove");
        if (!removed) PyErr_Clear();  // the measurement's error is the one raised
        return false;
    }
    return static_cast<bool>(call_method(probe.get(), "remove"));
}

// Background points in pixels, ascending by x: the points of (x_scatter, y_scatter) that are not
// equal in both data coordinates to one of the n anchors `xy`, mapped by `to_pixels`, and ordered by
// NumPy's default argsort of their pixel x.
bool background_pixels(PyObject* x_scatter, PyObject* y_scatter, PyArrayObject* xy, npy_intp n,
                       PyObject* to_pixels, std::vector<float>& scatter) {
    scatter.clear();
    if (x_scatter == nullptr || x_scatter == Py_None) return true;
    Ref stacked = column_stack(x_scatter, y_scatter ? y_scatter : Py_None);
    if (!stacked) return false;
    // Compared as float64, the type NumPy compares mixed numeric coordinates in; no unsafe casts.
    Ref points = cast_rows(stacked.get(), NPY_FLOAT64, 0, "the stacked background points", false);
    Ref anchors = cast_array(reinterpret_cast<PyObject*>(xy), NPY_FLOAT64, false);
    if (!points || !anchors) return false;
    const npy_intp m0 = PyArray_DIM(as_array(points), 0);
    const double* p = static_cast<const double*>(PyArray_DATA(as_array(points)));
    const double* a = static_cast<const double*>(PyArray_DATA(as_array(anchors)));

    // Anchors sorted by (x, y), so that each point is looked up by binary search; NaN never equals.
    std::vector<std::pair<double, double>> sorted_anchors;
    for (npy_intp j = 0; j < n; ++j)
        if (!std::isnan(a[2 * j]) && !std::isnan(a[2 * j + 1])) sorted_anchors.emplace_back(a[2 * j], a[2 * j + 1]);
    std::sort(sorted_anchors.begin(), sorted_anchors.end());
    std::vector<npy_intp> kept_rows;
    for (npy_intp k = 0; k < m0; ++k) {
        const std::pair<double, double> point{p[2 * k], p[2 * k + 1]};
        const auto it = std::lower_bound(sorted_anchors.begin(), sorted_anchors.end(), point);
        const bool on_anchor = it != sorted_anchors.end() && it->first == point.first && it->second == point.second;
        if (!on_anchor) kept_rows.push_back(k);
    }
    const npy_intp m = static_cast<npy_intp>(kept_rows.size());
    if (m == 0) return true;

    // The kept rows in the stacked element type: a non-affine transform (a log scale) computes in the
    // type it is given, so a float64 copy of float32 points would map to other pixels.
    npy_intp m_shape[1] = {m};
    Ref rows(PyArray_SimpleNew(1, m_shape, NPY_INTP));
    if (!rows) return false;
    std::copy(kept_rows.begin(), kept_rows.end(), static_cast<npy_intp*>(PyArray_DATA(as_array(rows))));
    Ref kept(PyArray_TakeFrom(as_array(stacked), rows.get(), 0, nullptr, NPY_RAISE));
    if (!kept) return false;
    Ref mapped(PyObject_CallOneArg(to_pixels, kept.get()));
    Ref pixels = mapped ? cast_rows(mapped.get(), NPY_FLOAT32, m, "the background points in pixels") : Ref();
    if (!pixels) return false;
    const float* px = static_cast<const float*>(PyArray_DATA(as_array(pixels)));
    Ref column_x = new_array(m, 0, NPY_FLOAT32);
    if (!column_x) return false;
    float* cx = static_cast<float*>(PyArray_DATA(as_array(column_x)));
    for (npy_intp k = 0; k < m; ++k) cx[k] = px[2 * k];
    Ref order(PyArray_ArgSort(as_array(column_x), 0, NPY_QUICKSORT));
    if (!order) return false;
    const npy_intp* rank = static_cast<const npy_intp*>(PyArray_DATA(as_array(order)));
    // Points without a finite pixel position (NaN coordinates) are not drawn, and would make the
    // forces of the layout NaN: they are left out.
    scatter.reserve(2 * static_cast<size_t>(m));
    for (npy_intp k = 0; k < m; ++k) {
        const float sx = px[2 * rank[k]], sy = px[2 * rank[k] + 1];
        if (!std::isfinite(sx) || !std::isfinite(sy)) continue;
        scatter.push_back(sx);
        scatter.push_back(sy);
    }
    return true;
}

// Label widths mapped onto [0, 1]; all 0.5 when they do not spread (a NaN range does not).
void width_sizes(const std::vector<float>& half_width, std::vector<float>& sizes) {
    sizes.resize(half_width.size());
    for (size_t i = 0; i < sizes.size(); ++i) sizes[i] = 2.0f * half_width[i];
    bool any_nan = false;
    float lo = INFINITY, hi = -INFINITY;
    for (float s : sizes) {
        any_nan |= std::isnan(s);
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    const float range = any_nan ? NAN : hi - lo;  // NaN propagates through the range, as in NumPy
    if (range > 0.0f) {
        for (float& s : sizes) s = (s - lo) / range;
    } else {
        std::fill(sizes.begin(), sizes.end(), 0.5f);
    }
}

// Start positions: the anchors plus NumPy's default_rng(seed).normal(0, repulsion, (n, 2)) as float32.
bool jittered_starts(PyObject* seed, double repulsion, const float* anchors, npy_intp n, float* centers) {
    Ref random = get_attr(numpy, "random");
    Ref rng = random ? call_method(random.get(), "default_rng", seed) : Ref();
    Ref location(PyLong_FromLong(0));
    Ref scale(PyFloat_FromDouble(repulsion));
    Ref shape(Py_BuildValue("(nn)", n, static_cast<npy_intp>(2)));
    if (!rng || !location || !scale || !shape) return false;
    Ref drawn = call_method(rng.get(), "normal", location.get(), scale.get(), shape.get());
    Ref jitter = drawn ? cast_rows(drawn.get(), NPY_FLOAT32, n, "the start jitter") : Ref();
    if (!jitter) return false;
    const float* j = static_cast<const float*>(PyArray_DATA(as_array(jitter)));
    for (npy_intp k = 0; k < 2 * n; ++k) centers[k] = anchors[k] + j[k];
    return true;
}

// ax.text(...) for one label, centred on its box, then its leader line from the anchor to the box.
// The line is added without a request to rescale the axes, whose limits the layout was computed for.
bool draw_label(PyObject* ax, PyObject* text, const double* center, PyObject* anchor_x, PyObject* anchor_y,
                const double* end, const Options& o) {
    Ref text_method = get_attr(ax, "text");
    Ref text_args(Py_BuildValue("(ddO)", center[0], center[1], text));
    Ref text_kwargs(Py_BuildValue("{s:d,s:s,s:s}", "fontsize", o.fontsize, "ha", "center", "va", "center"));
    if (!text_method || !text_args || !text_kwargs) return false;
    if (!Ref(PyObject_Call(text_method.get(), text_args.get(), text_kwargs.get()))) return false;

    Ref plot_method = get_attr(ax, "plot");
    Ref line_args(Py_BuildValue("([Od][Od])", anchor_x, end[0], anchor_y, end[1]));
    Ref line_kwargs(Py_BuildValue("{s:d,s:O,s:O,s:O}", "lw", o.linewidth, "color", o.linecolor, "scalex", Py_False,
                                  "scaley", Py_False));
    if (!plot_method || !line_args || !line_kwargs) return false;
    return static_cast<bool>(Ref(PyObject_Call(plot_method.get(), line_args.get(), line_kwargs.get())));
}

// What the steps of one call share; pixels are display pixels of the axes.
struct Placement {
    npy_intp n = 0;                              // the number of texts
    Ref anchors;                                 // x and y stacked: n or more (x, y) rows, as given
    Ref anchors_px;                              // float32 rows: the same in pixels
    std::vector<float> half_width, half_height;  // the label boxes: each text plus box_padding around it
    float area[4] = {};                          // the axes' bounds in pixels: x0, y0, width, height
    std::vector<float> scatter;                  // background points in pixels, ascending by x
    Ref centers;                                 // float32 (n, 2): the layout's box centres
    Ref ends;                                    // float32 (n, 2): the leader lines' ends at the texts
};

// The data of an array held by `r`.
template <class T>
T* data_of(const Ref& r) {
    return static_cast<T*>(PyArray_DATA(as_array(r)));
}

// The transforms of the axes, taken after one draw of the figure, so that limits and layout are final.
struct AxesTransforms {
    Ref renderer;
    Ref to_pixels;  // transData.transform
    Ref to_data;    // transData.inverted().transform
};

// x and y stacked into p.anchors; the layout reads one anchor per text, so fewer are refused, before
// anything is drawn.
bool stack_anchors(PyObject* x, PyObject* y, Placement& p) {
    p.anchors = column_stack(x, y);
    if (!p.anchors) return false;
    if (!PyArray_Check(p.anchors.get()) || PyArray_NDIM(as_array(p.anchors)) != 2 ||
        PyArray_DIM(as_array(p.anchors), 1) != 2) {
        PyErr_SetString(PyExc_ValueError, "x and y must be one-dimensional sequences of coordinates");
        return false;
    }
    const npy_intp num_points = PyArray_DIM(as_array(p.anchors), 0);
    if (num_points < p.n) {
        PyErr_Format(PyExc_ValueError, "x and y hold fewer values (%s) than texts (%s)",
                     tamul::with_thousands(static_cast<uint64_t>(num_points)).c_str(),
                     tamul::with_thousands(static_cast<uint64_t>(p.n)).c_str());
        return false;
    }
    return true;
}

bool draw_and_take_transforms(PyObject* ax, AxesTransforms& axes) {
    Ref figure = get_attr(ax, "figure");
    Ref canvas = figure ? get_attr(figure.get(), "canvas") : Ref();
    if (!canvas || !call_method(canvas.get(), "draw")) return false;
    axes.renderer = call_method(canvas.get(), "get_renderer");
    Ref trans_data = axes.renderer ? get_attr(ax, "transData") : Ref();
    axes.to_pixels = trans_data ? get_attr(trans_data.get(), "transform") : Ref();
    Ref inverted = axes.to_pixels ? call_method(trans_data.get(), "inverted") : Ref();
    axes.to_data = inverted ? get_attr(inverted.get(), "transform") : Ref();
    return static_cast<bool>(axes.to_data);
}

bool map_anchors(const AxesTransforms& axes, Placement& p) {
    Ref mapped(PyObject_CallOneArg(axes.to_pixels.get(), p.anchors.get()));
    const npy_intp num_points = PyArray_DIM(as_array(p.anchors), 0);
    p.anchors_px = mapped ? cast_rows(mapped.get(), NPY_FLOAT32, num_points, "the anchors in pixels") : Ref();
    return static_cast<bool>(p.anchors_px);
}

bool measure_boxes(PyObject* ax, PyObject* texts, const AxesTransforms& axes, const Options& o, Placement& p) {
    std::vector<float> extents;
    if (!measure_texts(ax, texts, p.n, axes.renderer.get(), o.fontsize, extents)) return false;
    p.half_width.resize(p.n);
    p.half_height.resize(p.n);
    pad_text_boxes(extents.data(), p.n, static_cast<float>(o.box_padding), p.half_width.data(), p.half_height.data());
    return true;
}

bool read_area(PyObject* ax, Placement& p) {
    Ref bbox = get_attr(ax, "bbox");
    Ref bounds = bbox ? get_attr(bbox.get(), "bounds") : Ref();
    return bounds && unpack_bounds(bounds.get(), p.area);
}

// The force simulation from the jittered starts, then the clean-up, into p.centers. max_iter is
// converted only after the jitter is drawn. A signal that arrived meanwhile is handled after each of
// the two routines. False with the error set.
bool lay_out(const Options& o, Placement& p) {
    const npy_intp n = p.n;
    std::vector<float> sizes;
    width_sizes(p.half_width, sizes);
    p.centers = new_array(n, 2, NPY_FLOAT32);
    if (!p.centers) return false;
    float* centers = data_of<float>(p.centers);
    const float* xy_px = data_of<const float>(p.anchors_px);
    if (!jittered_starts(o.seed, o.repulsion, xy_px, n, centers)) return false;
    std::vector<float> velocity(2 * static_cast<size_t>(n), 0.0f);

    uint32_t max_iter;
    if (!Converter<uint32_t>::convert(o.max_iter, "max_iter", max_iter)) return false;
    const float padding = static_cast<float>(o.padding);
    const RepelParams repel =
        area_repel_params(p.area, padding, static_cast<float>(o.attraction), o.repulsion, max_iter);
    const uint64_t m = p.scatter.size() / 2;
    const float* scatter = p.scatter.data();
    BandIndex bands;
    build_band_index(scatter, m, padding + *std::max_element(p.half_height.begin(), p.half_height.end()), bands);
    repel_boxes(centers, p.half_width.data(), p.half_height.data(), xy_px, n, scatter, m, sizes.data(),
                velocity.data(), repel, &bands);
    if (PyErr_CheckSignals() < 0) return false;

    std::vector<float> ex(n), ey(n);
    const DeclutterParams clean{repel.x_lo, repel.y_lo, repel.x_hi, repel.y_hi, padding};
    declutter(centers, xy_px, p.half_width.data(), p.half_height.data(), n, scatter, m, ex.data(), ey.data(), clean);
    return PyErr_CheckSignals() >= 0;
}

// The line ends, from the final centres, into p.ends.
bool end_lines(const Options& o, Placement& p) {
    p.ends = new_array(p.n, 2, NPY_FLOAT32);
    if (!p.ends) return false;
    leader_line_ends(data_of<const float>(p.centers), data_of<const float>(p.anchors_px), p.half_width.data(),
                     p.half_height.data(), p.n, static_cast<float>(o.box_padding), data_of<float>(p.ends));
    return true;
}

// The centres and line ends mapped back to data coordinates, then every label drawn in order: its
// text, then its line from the anchor as given.
bool draw_labels(PyObject* ax, PyObject* texts, const AxesTransforms& axes, const Options& o, const Placement& p) {
    PyObject* to_data = axes.to_data.get();
    Ref centers_mapped(PyObject_CallOneArg(to_data, p.centers.get()));
    Ref centers_data = centers_mapped ? cast_rows(centers_mapped.get(), NPY_FLOAT64, p.n, "the text centres") : Ref();
    Ref ends_mapped = centers_data ? Ref(PyObject_CallOneArg(to_data, p.ends.get())) : Ref();
    Ref ends_data = ends_mapped ? cast_rows(ends_mapped.get(), NPY_FLOAT64, p.n, "the line ends") : Ref();
    if (!ends_data) return false;
    const double* cd = data_of<const double>(centers_data);
    const double* ed = data_of<const double>(ends_data);

    PyArrayObject* xy = as_array(p.anchors);
    for (npy_intp i = 0; i < p.n; ++i) {
        Ref text = item_at(texts, i);
        Ref anchor_x(text ? PyArray_GETITEM(xy, static_cast<const char*>(PyArray_GETPTR2(xy, i, 0))) : nullptr);
        Ref anchor_y(anchor_x ? PyArray_GETITEM(xy, static_cast<const char*>(PyArray_GETPTR2(xy, i, 1))) : nullptr);
        if (!anchor_y || !draw_label(ax, text.get(), cd + 2 * i, anchor_x.get(), anchor_y.get(), ed + 2 * i, o))
            return false;
    }
    return true;
}

PyObject* place_labels(PyObject* ax, PyObject* x, PyObject* y, PyObject* texts, PyObject* x_scatter,
                       PyObject* y_scatter, const Options& o) {
    const Py_ssize_t count = PyObject_Length(texts);
    if (count < 0) return nullptr;
    Placement p;
    p.n = static_cast<npy_intp>(static_cast<uint32_t>(count));
    AxesTransforms axes;
    const bool prepared = stack_anchors(x, y, p) && draw_and_take_transforms(ax, axes) && map_anchors(axes, p) &&
                          measure_boxes(ax, texts, axes, o, p) && read_area(ax, p) &&
                          background_pixels(x_scatter, y_scatter, as_array(p.anchors), p.n, axes.to_pixels.get(),
                                            p.scatter);
    if (!prepared) return nullptr;
    if (p.n == 0) {
        PyErr_SetString(PyExc_ValueError, "texts is empty: there is nothing to label");
        return nullptr;
    }
    if (!lay_out(o, p) || !end_lines(o, p) || !draw_labels(ax, texts, axes, o, p)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* label(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig =
        signature("label", "ax", "x", "y", "texts", "x_scatter", "y_scatter", "attraction", "repulsion", "max_iter",
                  "seed", "padding", "box_padding", "fontsize", "linewidth", "linecolor")
            .with_optional_from(4, 6);
    return call(sig, args, nargs, kwnames,
                [](Object ax, Object x, Object y, Object texts, Object x_scatter, Object y_scatter,
                   FloatOr<0.05> attraction, FloatOr<1e-6> repulsion, IntOr<4000> max_iter, IntOr<0> seed,
                   FloatOr<4.0> padding, FloatOr<4.0> box_padding, FloatOr<10.0> fontsize, FloatOr<0.6> linewidth,
                   Object linecolor) -> PyObject* {
                    Ref default_color = linecolor.object ? Ref() : Ref(PyUnicode_FromString("0.45"));
                    if (!linecolor.object && !default_color) return nullptr;
                    const Options o{attraction.value,   repulsion.value, padding.value,      box_padding.value,
                                    fontsize.value,     linewidth.value, max_iter.value.get(), seed.value.get(),
                                    linecolor.object ? linecolor.object : default_color.get()};
                    return place_labels(ax.object, x.object, y.object, texts.object, x_scatter.object,
                                        y_scatter.object, o);
                });
}

constexpr const char* label_signature =
    "(ax, x, y, texts, x_scatter=None, y_scatter=None, *, attraction=0.05, repulsion=1e-06, max_iter=4000, "
    "seed=0, padding=4.0, box_padding=4.0, fontsize=10.0, linewidth=0.6, linecolor='0.45')";

constexpr const char* label_doc =
    "Places one text label next to each point (x[i], y[i]) of a Matplotlib axes, with a leader line\n"
    "from the point to the label, so that labels do not overlap each other, the labelled points or\n"
    "the background points. Draw the scatter first: the layout is computed once, in display\n"
    "pixels, for the axes' current limits and size. Returns None.\n\n"
    "ax          the axes to measure on and draw on\n"
    "x, y        data coordinates of the points to label, one per text, in the order of texts\n"
    "texts       the label strings (any sequence with a length and integer indexing); each item\n"
    "            is given to the axes unchanged\n"
    "x_scatter, y_scatter\n"
    "            data coordinates of background points that labels are kept off; None (the\n"
    "            default) means none; points equal to a labelled point are ignored\n"
    "attraction  float, strength of the spring pulling a label that touches nothing back to its\n"
    "            point\n"
    "repulsion   float, strength of the repulsion between labels and from points; also the\n"
    "            standard deviation, in pixels, of the start jitter\n"
    "max_iter    int, the largest number of force-simulation iterations\n"
    "seed        int, seed of numpy.random.default_rng for the start jitter: equal inputs on an\n"
    "            equal axes give equal layouts\n"
    "padding     float, pixels kept clear between a label box and any point\n"
    "box_padding float, pixels added to the text on every side to form the label box\n"
    "fontsize    float, font size in points, for measuring and drawing\n"
    "linewidth   float, width of the leader lines in points\n"
    "linecolor   colour of the leader lines, in any form the axes accept";

// label as a function object with its defaults and annotations, added to the module.
bool add_label(PyObject* module) {
    Ref defaults(Py_BuildValue("(OO)", Py_None, Py_None));
    Ref kwdefaults(Py_BuildValue("{s:d,s:d,s:i,s:i,s:d,s:d,s:d,s:d,s:s}", "attraction", 0.05, "repulsion", 1e-6,
                                 "max_iter", 4000, "seed", 0, "padding", 4.0, "box_padding", 4.0, "fontsize", 10.0,
                                 "linewidth", 0.6, "linecolor", "0.45"));
    Ref annotations(Py_BuildValue("{s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s}", "attraction", "float",
                                  "repulsion", "float", "max_iter", "int", "seed", "int", "padding", "float",
                                  "box_padding", "float", "fontsize", "float", "linewidth", "float", "return",
                                  "None"));
    if (!defaults || !kwdefaults || !annotations) return false;
    return make_function(module, "label", label, label_doc, label_signature, defaults.get(), kwdefaults.get(),
                         annotations.get()) != nullptr;
}

PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = module_definition("labels",
    "Label placement on plots: text labels next to points of a Matplotlib axes, joined to them by\n"
    "leader lines. The texts are measured with the axes' renderer; a damped force simulation in\n"
    "display pixels pushes the label boxes apart and off the points, swaps labels whose leader lines\n"
    "cross and pulls free labels back to their points; deterministic clean-up rounds then remove\n"
    "the crossings, boxes on leader lines or points, and overlaps it leaves behind.",
    methods);

}  // namespace
}  // namespace tamul::labels

PyMODINIT_FUNC PyInit_labels(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    tamul::labels::numpy = PyImport_ImportModule("numpy");
    if (tamul::labels::numpy == nullptr || _import_array() < 0) return nullptr;
    PyObject* module = PyModule_Create(&tamul::labels::module_def);
    // NumPy is also the module's `np`, as after `import numpy as np`.
    if (module != nullptr && (PyModule_AddObjectRef(module, "np", tamul::labels::numpy) < 0 ||
                              !tamul::labels::add_label(module)))
        Py_CLEAR(module);
    return module;
}
