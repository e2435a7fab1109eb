// Element types as the binding layer sees them: classified by kind and item size from a buffer's
// format, never by NumPy's type numbers (int64 has two of those on Linux).
#pragma once
#include <cstdint>
#include <type_traits>

#include "tamul/py/python.h"

namespace tamul::py {

enum class Kind : char { signed_int = 'i', unsigned_int = 'u', floating = 'f', boolean = 'b', other = '?' };

struct ElementType {
    Kind kind = Kind::other;
    Py_ssize_t size = 0;
    bool operator==(const ElementType&) const = default;
};

template <class T>
constexpr ElementType element_type_of() {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, bool>) return {Kind::boolean, 1};
    else if constexpr (std::is_floating_point_v<U>) return {Kind::floating, sizeof(U)};
    else if constexpr (std::is_signed_v<U>) return {Kind::signed_int, sizeof(U)};
    else return {Kind::unsigned_int, sizeof(U)};
}

// The C name used in buffer messages.
inline const char* element_type_name(ElementType t) {
    switch (t.kind) {
        case Kind::boolean: return t.size == 1 ? "bool" : nullptr;
        case Kind::floating: return t.size == 4 ? "float" : t.size == 8 ? "double" : t.size == 2 ? "half" : nullptr;
        case Kind::signed_int:
            return t.size == 1 ? "signed char" : t.size == 2 ? "short" : t.size == 4 ? "int" : t.size == 8 ? "long long" : nullptr;
        case Kind::unsigned_int:
            return t.size == 1   ? "unsigned char"
                   : t.size == 2 ? "unsigned short"
                   : t.size == 4 ? "unsigned int"
                   : t.size == 8 ? "unsigned long long"
                                 : nullptr;
        default: return nullptr;
    }
}

// Classifies a buffer's struct-module format of one native-order scalar. Anything else (byte-swapped,
// complex, records) is Kind::other.
inline ElementType classify_format(const char* format, Py_ssize_t itemsize) {
    if (format == nullptr) return {Kind::unsigned_int, 1};  // a plain byte buffer
    const char* f = format;
    if (*f == '@' || *f == '=' || *f == '<' || *f == '|') ++f;
    if (f[0] == 0 || f[1] != 0) return {Kind::other, itemsize};
    switch (f[0]) {
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': return {Kind::signed_int, itemsize};
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': return {Kind::unsigned_int, itemsize};
        case 'e': case 'f': case 'd': return {Kind::floating, itemsize};
        case '?': return {Kind::boolean, itemsize};
        default: return {Kind::other, itemsize};
    }
}

}  // namespace tamul::py
