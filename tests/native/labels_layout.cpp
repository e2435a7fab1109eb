// A test-only module: the two label layout routines of `labels`, callable on hand-made boxes.
#include "tamul/py/module.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "labels/layout.h"

namespace {

using namespace tamul::py;
using tamul::labels::DeclutterParams;
using tamul::labels::RepelParams;

// These names stand in the same order as the lambda's parameters below. Several neighbours share a
// type, so swapping two on one side only would still compile and could mix up the values.
constexpr auto repel_sig =
    signature("repel_boxes", "positions", "half_width", "half_height", "anchors", "scatter", "padding", "sizes",
              "velocity", "x_lo", "y_lo", "x_hi", "y_hi", "attraction", "repulsion", "min_sep2", "max_iter", "banded");
PyObject* repel_boxes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(repel_sig, args, nargs, kwnames,
                [](Matrix<float> positions, Array<const float> half_width, Array<const float> half_height,
                   Matrix<const float> anchors, Matrix<const float> scatter, float padding, Array<const float> sizes,
                   Matrix<float> velocity, float x_lo, float y_lo, float x_hi, float y_hi, float attraction,
                   float repulsion, float min_sep2, uint32_t max_iter, bool banded) -> PyObject* {
                    // Filled by position, with padding first, whereas DeclutterParams below takes
                    // it last. A slip among the floats would go unnoticed by the compiler.
                    const RepelParams p{padding, x_lo, y_lo, x_hi, y_hi, attraction, repulsion, min_sep2, max_iter};
                    // With `banded`, the background walk goes through the band index, as label's does.
                    tamul::labels::BandIndex bands;
                    // The furthest vertical reach of a box: the tallest half height plus padding.
                    // With padding 2 and half heights 3 and 5 it goes 2, 5, 7; with no boxes it
                    // stays at padding.
                    float max_reach = padding;
                    for (float h : half_height) max_reach = std::max(max_reach, padding + h);
                    // Built before the layout call, which gets only a pointer to the index, so
                    // bands has to outlive that call.
                    if (banded) tamul::labels::build_band_index(scatter.data(), scatter.shape(0), max_reach, bands);
                    // The box count is the first dimension of positions. A null last argument
                    // means no band index. Since positions and velocity are overwritten, comparing
                    // banded with unbanded runs takes fresh copies of both.
                    tamul::labels::repel_boxes(positions.data(), half_width.data(), half_height.data(),
                                               anchors.data(), positions.shape(0), scatter.data(), scatter.shape(0),
                                               sizes.data(), velocity.data(), p, banded ? &bands : nullptr);
                    Py_RETURN_NONE;
                });
}

constexpr auto declutter_sig = signature("declutter", "positions", "anchors", "half_width", "half_height", "x_lo",
                                         "y_lo", "x_hi", "y_hi", "scatter", "padding", "ex", "ey");
PyObject* declutter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(declutter_sig, args, nargs, kwnames,
                [](Matrix<float> positions, Matrix<const float> anchors, Array<const float> half_width,
                   Array<const float> half_height, float x_lo, float y_lo, float x_hi, float y_hi,
                   Matrix<const float> scatter, float padding, Array<float> ex, Array<float> ey) -> PyObject* {
                    // By position again, here with the bounds first and padding at the end.
                    const DeclutterParams p{x_lo, y_lo, x_hi, y_hi, padding};
                    tamul::labels::declutter(positions.data(), anchors.data(), half_width.data(), half_height.data(),
                                             positions.shape(0), scatter.data(), scatter.shape(0), ex.data(),
                                             ey.data(), p);
                    Py_RETURN_NONE;
                });
}

// How many float bit patterns in [first, last) the layout's x^1.5 gives otherwise than std::pow.
constexpr auto mismatches_sig = signature("three_halves_mismatches", "first", "last");
PyObject* three_halves_mismatches(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(mismatches_sig, args, nargs, kwnames, [](uint64_t first, uint64_t last) -> PyObject* {
        uint64_t mismatches = 0;
        // The counter is 64 bits wide so that it can step past UINT32_MAX and end the loop; a
        // 32-bit one would wrap to 0. A last of 2^32 therefore covers every float, and first >=
        // last gives 0.
        for (uint64_t bits = first; bits < last && bits <= UINT32_MAX; ++bits) {
            const float x = std::bit_cast<float>(static_cast<uint32_t>(bits));
            // Compared as bits because == would call equal NaNs different and +0 and -0 the same.
            // The 1.5f keeps std::pow in single precision.
            mismatches += std::bit_cast<uint32_t>(tamul::labels::detail::pow_three_halves(x)) !=
                          std::bit_cast<uint32_t>(std::pow(x, 1.5f));
        }
        return PyLong_FromUnsignedLongLong(mismatches);
    });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(repel_boxes, "The force-directed label layout, in place on positions and velocity."),
    TAMUL_METHOD(declutter, "The label clean-up rounds, in place on positions; writes the line ends."),
    TAMUL_METHOD(three_halves_mismatches, "Count of floats whose x^1.5 differs from std::pow's."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("labels_layout", "Label layout routines for tests.", methods);

}  // namespace

// Python's import looks for PyInit_ followed by the module name, so this name and the string in
// module_def change together.
PyMODINIT_FUNC PyInit_labels_layout(void) { return PyModule_Create(&module_def); }
