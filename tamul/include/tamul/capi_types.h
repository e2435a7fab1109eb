// The C types passed through native function tables, and the signature texts that name them, with no
// Python in them: kernels take these views, and the tables' exporter and importers compare the texts.
#pragma once
#include <cstdint>
#include <string>

namespace tamul::capi {

// A view passed through a table: data address and element count, one struct for every element type.
struct view {
    void* data;
    uint64_t size;
};
struct const_view {
    const void* data;
    uint64_t size;
};
// A (start, end) pair of rows.
struct thread_range {
    uint32_t start;
    uint32_t end;
};

template <class T>
struct type_text;
#define TAMUL_TYPE_TEXT(type, text) \
    template <>                     \
    struct type_text<type> {        \
        static std::string get() { return text; } \
    };
TAMUL_TYPE_TEXT(void, "void")
TAMUL_TYPE_TEXT(char, "char")
TAMUL_TYPE_TEXT(float, "float")
TAMUL_TYPE_TEXT(double, "double")
TAMUL_TYPE_TEXT(int32_t, "int32_t")
TAMUL_TYPE_TEXT(uint32_t, "uint32_t")
TAMUL_TYPE_TEXT(int64_t, "int64_t")
TAMUL_TYPE_TEXT(uint64_t, "uint64_t")
TAMUL_TYPE_TEXT(view, "view")
TAMUL_TYPE_TEXT(const_view, "const view")
TAMUL_TYPE_TEXT(thread_range, "thread_range")
#undef TAMUL_TYPE_TEXT
template <class T>
struct type_text<T*> {
    static std::string get() { return type_text<T>::get() + " *"; }
};
template <class T>
struct type_text<const T*> {
    static std::string get() { return "const " + type_text<T>::get() + " *"; }
};

template <class F>
struct signature_of;
template <class R, class... A>
struct signature_of<R(A...)> {
    // "result (parameter, parameter, ...)", the form of a declaration without parameter names.
    static const char* text() {
        static const std::string value = [] {
            std::string s = type_text<R>::get() + " (";
            const char* sep = "";
            ((s += sep, s += type_text<A>::get(), sep = ", "), ...);
            return s + ")";
        }();
        return value.c_str();
    }
};

}  // namespace tamul::capi
