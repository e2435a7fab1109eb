// Array parameters: a buffer taken from the argument for the whole call, checked once against the
// parameter's declared element type, dimensions, contiguity and writability.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "tamul/py/dtype.h"
#include "tamul/py/errors.h"

namespace tamul::py {

// Flags of an array parameter.
inline constexpr unsigned optional = 1;         // None (or an omitted argument) means "not given"
inline constexpr unsigned any_byte = 2;         // a byte mask: bool, int8 or uint8, seen as uint8_t
inline constexpr unsigned contiguous_rows = 4;  // 2-D: rows contiguous, any row stride

template <class T, int Dims = 1, unsigned Flags = 0>
class Array {
    static_assert(Dims >= 1 && Dims <= 3);
    static_assert(!(Flags & any_byte) || sizeof(T) == 1);

public:
    using value_type = T;
    static constexpr int dims = Dims;
    static constexpr bool writable = !std::is_const_v<T>;
    static constexpr bool is_optional = (Flags & optional) != 0;

    Array() = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array(Array&& other) noexcept { take(other); }
    Array& operator=(Array&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~Array() { release(); }

    T* data() const { return data_; }
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint64_t shape(int axis) const { return shape_[axis]; }
    // Distance between rows, in elements (equal to shape(1) unless contiguous_rows allowed a gap).
    uint64_t row_stride() const { return row_stride_; }
    // False only for an optional array that was omitted or None.
    bool given() const { return given_; }
    T& operator[](uint64_t i) const { return data_[i]; }
    std::span<T> span() const { return {data_, static_cast<std::size_t>(size_)}; }
    T* begin() const { return data_; }
    T* end() const { return data_ + size_; }
    PyObject* object() const { return buffer_.obj; }

    // Takes and checks the buffer of `obj`; on failure sets the Python error and returns false.
    bool acquire(PyObject* obj, const char* name, bool none_allowed) {
        if (obj == nullptr || obj == Py_None) {
            if (none_allowed) return true;
            return fail_none(name);
        }
        if (!PyObject_CheckBuffer(obj)) return fail_type(name, "numpy.ndarray", obj);
        if (PyObject_GetBuffer(obj, &buffer_, PyBUF_RECORDS_RO) < 0) return false;
        owned_ = true;
        if (writable && buffer_.readonly) {
            PyErr_SetString(PyExc_ValueError, "buffer source array is read-only");
            return false;
        }
        if (buffer_.ndim != Dims) {
            PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", Dims,
                         buffer_.ndim);
            return false;
        }
        const ElementType got = classify_format(buffer_.format, buffer_.itemsize);
        if (!element_type_matches(got)) {
            fail_dtype(expected_type_name(), got, buffer_.format);
            return false;
        }
        if (!layout_ok()) {
            PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
            return false;
        }
        data_ = static_cast<T*>(buffer_.buf);
        size_ = 1;
        for (int d = 0; d < Dims; ++d) {
            shape_[d] = static_cast<uint64_t>(buffer_.shape[d]);
            size_ *= shape_[d];
        }
        row_stride_ = Dims >= 2 ? static_cast<uint64_t>(row_stride_bytes() / buffer_.itemsize) : 1;
        given_ = true;
        return true;
    }

    static bool element_type_matches(ElementType got) {
        if constexpr ((Flags & any_byte) != 0)
            return got.size == 1 && got.kind != Kind::floating && got.kind != Kind::other;
        else
            return got == element_type_of<T>();
    }

    static const char* expected_type_name() {
        if constexpr ((Flags & any_byte) != 0)
            return "bool, signed char or unsigned char";
        else
            return element_type_name(element_type_of<T>());
    }

private:
    Py_ssize_t row_stride_bytes() const {
        if (buffer_.ndim < 2) return buffer_.itemsize;
        return buffer_.strides ? buffer_.strides[0] : buffer_.shape[1] * buffer_.itemsize;
    }

    bool layout_ok() const {
        if (buffer_.strides == nullptr) return true;  // exporter promised C order
        // Extents of one or zero elements say nothing about their stride.
        bool any_empty = false;
        for (int d = 0; d < Dims; ++d) any_empty |= buffer_.shape[d] == 0;
        if (any_empty) return true;
        Py_ssize_t expected = buffer_.itemsize;
        for (int d = Dims - 1; d >= 0; --d) {
            const bool relaxed_row = (Flags & contiguous_rows) && d == 0 && Dims >= 2;
            if (buffer_.shape[d] > 1) {
                if (relaxed_row) {
                    const Py_ssize_t s = buffer_.strides[d];
                    if (s < expected || s % buffer_.itemsize != 0) return false;
                } else if (buffer_.strides[d] != expected) {
                    return false;
                }
            }
            expected *= buffer_.shape[d];
        }
        return true;
    }

    void release() {
        if (owned_) PyBuffer_Release(&buffer_);
        owned_ = false;
    }

    void take(Array& other) {
        std::memcpy(static_cast<void*>(&buffer_), &other.buffer_, sizeof(Py_buffer));
        owned_ = std::exchange(other.owned_, false);
        given_ = other.given_;
        data_ = other.data_;
        size_ = other.size_;
        shape_ = other.shape_;
        row_stride_ = other.row_stride_;
    }

    Py_buffer buffer_{};
    bool owned_ = false;
    bool given_ = false;
    T* data_ = nullptr;
    uint64_t size_ = 0;
    std::array<uint64_t, Dims> shape_{};
    uint64_t row_stride_ = 1;
};

// Common spellings.
template <class T, unsigned Flags = 0>
using Matrix = Array<T, 2, Flags>;
template <class T, int Dims = 1>
using Optional = Array<T, Dims, optional>;
using Mask = Array<const uint8_t, 1, any_byte>;
using OutMask = Array<uint8_t, 1, any_byte>;

}  // namespace tamul::py
