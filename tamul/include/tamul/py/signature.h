// Binding of a METH_FASTCALL | METH_KEYWORDS call to a function's declared parameters, selection of the
// element-type variant, and conversion of every argument in parameter order.
//
//   static constexpr auto sig = tamul::py::signature("bin_count", "arr", "counts", "num_threads");
//   static PyObject* bin_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//       return tamul::py::call<tamul::py::Select<tamul::any_index, 0>>(sig, args, nargs, kwnames,
//           []<class I>(Array<const I> arr, Array<uint32_t> counts, uint32_t num_threads) -> PyObject* {...});
//   }
//
// The lambda's parameter types declare each parameter's kind; Select<List, P> says that parameter P
// chooses the element type from List (the lambda's template parameters, in Select order). Later
// arrays of the chosen type are tied to it and report a dtype mismatch when they differ.
#pragma once
#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tamul/py/convert.h"
#include "tamul/types.h"

namespace tamul::py {

template <std::size_t N>
struct Signature {
    const char* name;
    std::array<const char*, N> params;
    std::size_t num_positional = N;  // parameters from here on are keyword-only
    std::size_t num_required = N;    // parameters from here on may be omitted

    constexpr Signature with_optional_from(std::size_t first_optional, std::size_t first_keyword_only = N) const {
        Signature s = *this;
        s.num_required = first_optional;
        s.num_positional = first_keyword_only;
        return s;
    }

    // Places every argument in its parameter's slot (nullptr where omitted); false with the Python
    // error set when the call does not fit the parameter list.
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::array<PyObject*, N>& slots) const {
        slots.fill(nullptr);
        const Py_ssize_t max_positional = static_cast<Py_ssize_t>(num_positional);
        if (nargs > max_positional) return count_error(nargs, false);
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        const Py_ssize_t num_keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        std::size_t used = 0;
        for (std::size_t p = static_cast<std::size_t>(nargs); p < N; ++p) {
            for (Py_ssize_t k = 0; k < num_keywords; ++k) {
                if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), params[p]) == 0) {
                    slots[p] = args[nargs + k];
                    ++used;
                    break;
                }
            }
            if (slots[p] == nullptr && p < num_required) return count_error(static_cast<Py_ssize_t>(p), true);
        }
        if (used == static_cast<std::size_t>(num_keywords)) return true;
        // Some keyword matched no unfilled parameter: name the first such keyword.
        for (Py_ssize_t k = 0; k < num_keywords; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t p = 0;
            while (p < N && PyUnicode_CompareWithASCIIString(key, params[p]) != 0) ++p;
            if (p < static_cast<std::size_t>(nargs)) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name, key);
                return false;
            }
            if (p == N) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
                return false;
            }
        }
        return true;
    }

private:
    bool count_error(Py_ssize_t given, bool too_few) const {
        const bool exact = num_required == num_positional;
        const Py_ssize_t expected = static_cast<Py_ssize_t>(too_few ? num_required : num_positional);
        const char* more_or_less = exact ? "exactly" : too_few ? "at least" : "at most";
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name,
                     more_or_less, expected, expected == 1 ? "" : "s", given);
        return false;
    }
};

template <class... Names>
constexpr Signature<sizeof...(Names)> signature(const char* name, Names... params) {
    return Signature<sizeof...(Names)>{name, {params...}};
}

// Parameter `Param` selects the element type from `List`.
template <class List, std::size_t Param>
struct Select {
    using types = List;
    static constexpr std::size_t param = Param;
};

namespace detail {

template <class M>
struct method_traits;
template <class C, class R, class... A>
struct method_traits<R (C::*)(A...) const> {
    using args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct method_traits<R (C::*)(A...)> {
    using args = std::tuple<std::remove_cvref_t<A>...>;
};

template <class F, class... Ts>
auto call_operator() {
    if constexpr (sizeof...(Ts) == 0)
        return &F::operator();
    else
        return &F::template operator()<Ts...>;
}

// Position of a selecting array's element type in its list, or List::size when none fits.
template <class List>
std::size_t selected_index(ElementType got) {
    std::size_t found = List::size;
    std::size_t i = 0;
    [&]<class... Ts>(type_list<Ts...>) {
        ((found == List::size && element_type_of<Ts>() == got ? (found = i) : 0, ++i), ...);
    }(List{});
    return found;
}

inline bool element_type_of_argument(PyObject* obj, const char* name, ElementType& out) {
    if (obj == nullptr || obj == Py_None) return fail_none(name);
    if (!PyObject_CheckBuffer(obj)) return fail_no_signature();
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) return false;
    out = classify_format(view.format, view.itemsize);
    PyBuffer_Release(&view);
    return true;
}

template <class F, std::size_t N, class... Ts>
PyObject* convert_and_call(const Signature<N>& sig, const std::array<PyObject*, N>& slots, F& f) {
    using Args = typename method_traits<decltype(call_operator<F, Ts...>())>::args;
    static_assert(std::tuple_size_v<Args> == N, "the lambda must take one argument per declared parameter");
    Args converted;
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (Converter<std::tuple_element_t<I, Args>>::convert(slots[I], sig.params[I], std::get<I>(converted)) &&
                ...);
    }(std::make_index_sequence<N>{});
    if (!ok) return nullptr;
    return std::apply(
        [&](auto&... a) -> PyObject* {
            if constexpr (sizeof...(Ts) == 0)
                return f(std::move(a)...);
            else
                return f.template operator()<Ts...>(std::move(a)...);
        },
        converted);
}

template <class Pending, class Chosen>
struct Dispatch;

template <class... Chosen>
struct Dispatch<type_list<>, type_list<Chosen...>> {
    template <class F, std::size_t N>
    static PyObject* run(const std::size_t*, const Signature<N>& sig, const std::array<PyObject*, N>& slots, F& f) {
        return convert_and_call<F, N, Chosen...>(sig, slots, f);
    }
};

template <class S, class... Rest, class... Chosen>
struct Dispatch<type_list<S, Rest...>, type_list<Chosen...>> {
    template <class F, std::size_t N>
    static PyObject* run(const std::size_t* index, const Signature<N>& sig, const std::array<PyObject*, N>& slots,
                         F& f) {
        return visit_type<typename S::types>(*index, [&]<class T>() -> PyObject* {
            return Dispatch<type_list<Rest...>, type_list<Chosen..., T>>::run(index + 1, sig, slots, f);
        });
    }
};

}  // namespace detail

// Binds, selects and converts, then calls f with the converted arguments; returns f's result, or
// nullptr with the Python error set. The whole call runs inside the exception net: a C++ exception
// from f (scratch that cannot be allocated, a container past its largest size, any other) becomes the
// net's Python exception, raised with the lock held once every ReleaseGil inside f and the converted
// arguments have been unwound.
template <class... Selects, std::size_t N, class F>
PyObject* call(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, F&& f) {
    return netted(sig.name, [&]() -> PyObject* {
        std::array<PyObject*, N> slots;
        if (!sig.bind(args, nargs, kwnames, slots)) return nullptr;
        std::array<std::size_t, sizeof...(Selects) + 1> chosen{};
        [[maybe_unused]] std::size_t k = 0;
        const bool selected = ([&] {
            ElementType type;
            if (!detail::element_type_of_argument(slots[Selects::param], sig.params[Selects::param], type))
                return false;
            chosen[k] = detail::selected_index<typename Selects::types>(type);
            if (chosen[k++] == Selects::types::size) return fail_no_signature();
            return true;
        }() && ...);
        if (!selected) return nullptr;
        return detail::Dispatch<type_list<Selects...>, type_list<>>::run(chosen.data(), sig, slots, f);
    });
}

}  // namespace tamul::py
