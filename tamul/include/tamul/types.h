// Element-type sets of the type-generic kernels and compile-time helpers over them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tamul {

template <class... Ts>
struct type_list {
    static constexpr std::size_t size = sizeof...(Ts);
};

// Values and counts of the sparse kernels.
using numeric = type_list<int32_t, uint32_t, int64_t, uint64_t, float, double>;
// indices and indptr of one matrix.
using signed_index = type_list<int32_t, int64_t>;
// Selections, labels and bins.
using any_index = type_list<int32_t, uint32_t, int64_t, uint64_t>;
// Values a kernel only moves: 4-byte and 8-byte patterns.
using value_bits = type_list<uint32_t, uint64_t>;

namespace detail {
template <std::size_t I, class List>
struct type_at;
template <std::size_t I, class T, class... Ts>
struct type_at<I, type_list<T, Ts...>> : type_at<I - 1, type_list<Ts...>> {};
template <class T, class... Ts>
struct type_at<0, type_list<T, Ts...>> {
    using type = T;
};
}  // namespace detail

template <std::size_t I, class List>
using type_at = typename detail::type_at<I, List>::type;

// Position of T in a type list (a compile error when absent).
template <class T, class List>
struct index_of;
template <class T, class... Ts>
struct index_of<T, type_list<Ts...>> {
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<T, Ts>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i)
            if (same[i]) return i;
        return sizeof...(Ts);
    }();
    static_assert(value < sizeof...(Ts), "type is not in the list");
};
template <class T, class List>
inline constexpr std::size_t index_of_v = index_of<T, List>::value;

// Calls f.template operator()<T>() for the type at runtime position `index` of List.
template <class List, class F>
decltype(auto) visit_type(std::size_t index, F&& f);

template <class... Ts, class F>
decltype(auto) visit_type_impl(type_list<Ts...>, std::size_t index, F&& f) {
    using R = decltype(f.template operator()<type_at<0, type_list<Ts...>>>());
    if constexpr (std::is_void_v<R>) {
        std::size_t i = 0;
        ((i++ == index ? (f.template operator()<Ts>(), true) : false) || ...);
    } else {
        R result{};
        std::size_t i = 0;
        ((i++ == index ? (result = f.template operator()<Ts>(), true) : false) || ...);
        return result;
    }
}

template <class List, class F>
decltype(auto) visit_type(std::size_t index, F&& f) {
    return visit_type_impl(List{}, index, static_cast<F&&>(f));
}

}  // namespace tamul
