// An owned reference to a Python object, released when it goes out of scope (with the interpreter lock
// held). Holding one keeps an object alive while other threads run Python code or while the lock is
// released.
#pragma once
#include <utility>

#include "tamul/py/python.h"

namespace tamul::py {

class Ref {
public:
    Ref() = default;
    // Takes ownership of a new reference (nullptr allowed: a failed call).
    explicit Ref(PyObject* owned) : object_(owned) {}
    // Adds a reference of its own to a borrowed object.
    static Ref borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller (a function's result).
    PyObject* release() { return std::exchange(object_, nullptr); }

private:
    PyObject* object_ = nullptr;
};

}  // namespace tamul::py
