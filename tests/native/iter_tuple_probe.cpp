// A test-only module: drives the standard sort over IterTuple and tells which of its paths ran, by the
// kinds of operands its comparisons received. Partitioning compares two proxies; insertion sort a copy
// of a pair with a proxy; the heap-sort fallback's sift-up a proxy with a copy, which no other path does.
#include "tamul/py/module.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "tamul/iter_tuple.h"

namespace {

using namespace tamul::py;
using Iter = tamul::IterTuple<int64_t, uint64_t>;
using Ref = Iter::reference;
using Pair = Iter::value_type;

struct Counts {
    uint64_t proxy_proxy = 0, copy_proxy = 0, proxy_copy = 0, copy_copy = 0;
};

struct CountingLess {
    Counts* counts;
    bool operator()(const Ref& a, const Ref& b) const { return ++counts->proxy_proxy, a < b; }
    bool operator()(const Pair& a, const Ref& b) const { return ++counts->copy_proxy, a < b; }
    bool operator()(const Ref& a, const Pair& b) const { return ++counts->proxy_copy, a < b; }
    bool operator()(const Pair& a, const Pair& b) const { return ++counts->copy_copy, a < b; }
};

// sort_pairs(keys, values) -> (proxy_proxy, copy_proxy, proxy_copy, copy_copy): sorts the pairs by key
// in place and returns how many comparisons of each operand kind the sort made.
constexpr auto sort_pairs_sig = signature("sort_pairs", "keys", "values");
PyObject* sort_pairs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(sort_pairs_sig, args, nargs, kwnames, [](Array<int64_t> keys, Array<uint64_t> values) -> PyObject* {
        const auto n = static_cast<std::ptrdiff_t>(std::min(keys.size(), values.size()));
        Counts counts;
        std::sort(Iter(keys.data(), values.data()), Iter(keys.data() + n, values.data() + n), CountingLess{&counts});
        return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(counts.proxy_proxy),
                             static_cast<unsigned long long>(counts.copy_proxy),
                             static_cast<unsigned long long>(counts.proxy_copy),
                             static_cast<unsigned long long>(counts.copy_copy));
    });
}

// adversary(keys): fills keys with an input on which every partition of the standard sort is as bad as
// it can be, so that its depth limit sends it to heap sort. Built by sorting the positions with a
// comparator that fixes an element's value only when it must (McIlroy's adversary): undecided
// elements compare greater than decided ones, and of two undecided ones the likely pivot is decided.
constexpr auto adversary_sig = signature("adversary", "keys");
PyObject* adversary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(adversary_sig, args, nargs, kwnames, [](Array<int64_t> keys) -> PyObject* {
        const int64_t n = static_cast<int64_t>(keys.size());
        const int64_t undecided = n;
        std::vector<int64_t> value(n, undecided), positions(n);
        std::iota(positions.begin(), positions.end(), 0);
        int64_t decided = 0, candidate = -1;
        std::sort(positions.begin(), positions.end(), [&](int64_t x, int64_t y) {
            if (value[x] == undecided && value[y] == undecided) value[x == candidate ? x : y] = decided++;
            if (value[x] == undecided)
                candidate = x;
            else if (value[y] == undecided)
                candidate = y;
            return value[x] < value[y];
        });
        std::copy(value.begin(), value.end(), keys.data());
        Py_RETURN_NONE;
    });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(sort_pairs, nullptr),
    TAMUL_METHOD(adversary, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("iter_tuple_probe", nullptr, methods);

}  // namespace

PyMODINIT_FUNC PyInit_iter_tuple_probe(void) { return PyModule_Create(&module_def); }
