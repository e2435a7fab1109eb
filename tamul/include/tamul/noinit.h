// An allocator adaptor under which resize() leaves new elements uninitialised: for scratch buffers
// that are written before they are read. Buffers that must start at zero are filled explicitly.
#pragma once
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamul {

template <class T, class Base = std::allocator<T>>
class noinit_adaptor : public Base {
    using traits = std::allocator_traits<Base>;

public:
    template <class U>
    struct rebind {
        using other = noinit_adaptor<U, typename traits::template rebind_alloc<U>>;
    };

    using Base::Base;
    noinit_adaptor() = default;
    template <class U, class B>
    noinit_adaptor(const noinit_adaptor<U, B>& other) noexcept : Base(other) {}

    // Value-initialisation becomes default-initialisation (no zero fill for trivial types).
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        traits::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
    }
};

template <class T>
using noinit_vector = std::vector<T, noinit_adaptor<T>>;

}  // namespace tamul
