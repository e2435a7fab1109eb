// A one-dimensional array parameter whose element type may be any type of a list, told apart at run
// time instead of selecting an instantiation: for kernels that read a small array's entries through a
// switch, where instantiating every combination of several such arrays would multiply code for no
// gain. An array of no listed type (or an object that is no array) is refused with "No matching
// signature found", as a selecting array is.
#pragma once
#include <cstdint>
#include <cstring>
#include <utility>

#include "tamul/py/convert.h"
#include "tamul/py/signature.h"

namespace tamul::py {

template <class List>
class AnyArray {
public:
    AnyArray() = default;
    AnyArray(const AnyArray&) = delete;
    AnyArray& operator=(const AnyArray&) = delete;
    AnyArray(AnyArray&& other) noexcept { take(other); }
    AnyArray& operator=(AnyArray&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~AnyArray() { release(); }

    const void* data() const { return data_; }
    uint64_t size() const { return size_; }
    // Position of the element type in List.
    std::size_t type_index() const { return type_index_; }

    bool acquire(PyObject* obj, const char* name) {
        if (obj == nullptr || obj == Py_None) return fail_none(name);
        if (!PyObject_CheckBuffer(obj)) return fail_no_signature();
        if (PyObject_GetBuffer(obj, &buffer_, PyBUF_RECORDS_RO) < 0) return false;
        owned_ = true;
        if (buffer_.ndim != 1) {
            PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1,
                         buffer_.ndim);
            return false;
        }
        type_index_ = detail::selected_index<List>(classify_format(buffer_.format, buffer_.itemsize));
        if (type_index_ == List::size) return fail_no_signature();
        if (buffer_.strides != nullptr && buffer_.shape[0] > 1 && buffer_.strides[0] != buffer_.itemsize) {
            PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
            return false;
        }
        data_ = buffer_.buf;
        size_ = static_cast<uint64_t>(buffer_.shape[0]);
        return true;
    }

private:
    void release() {
        if (owned_) PyBuffer_Release(&buffer_);
        owned_ = false;
    }
    void take(AnyArray& other) {
        std::memcpy(static_cast<void*>(&buffer_), &other.buffer_, sizeof(Py_buffer));
        owned_ = std::exchange(other.owned_, false);
        data_ = other.data_;
        size_ = other.size_;
        type_index_ = other.type_index_;
    }

    Py_buffer buffer_{};
    bool owned_ = false;
    const void* data_ = nullptr;
    uint64_t size_ = 0;
    std::size_t type_index_ = 0;
};

template <class List>
struct Converter<AnyArray<List>> {
    static bool convert(PyObject* obj, const char* name, AnyArray<List>& out) { return out.acquire(obj, name); }
};

}  // namespace tamul::py
