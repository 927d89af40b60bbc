// Owning reference to a Python object.
//
// Every object that C++ code holds is held through a Ref: it owns one strong
// reference or none, so no path can leak it or release it twice.  Ownership
// changes hands only through the named calls: steal() adopts a new
// reference, borrow() takes one more, release() hands the reference back to
// the C API.  Assignment stores the new value before the old one is
// released, so a destructor that runs Python code never sees a dangling
// field.
#pragma once

// On a declaration of a global that only this module defines: it is read
// directly, not through the global offset table.
#define CORVANE_HIDDEN __attribute__((visibility("hidden")))

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

namespace frame {

class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}

    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    static Ref borrow(PyObject* o) noexcept
    {
        Py_XINCREF(o);
        return Ref(o);
    }

    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept
    {
        std::swap(p_, other.p_);  // the old value goes with `other`
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // A new strong reference for the C API to keep.
    PyObject* new_ref() const noexcept
    {
        Py_XINCREF(p_);
        return p_;
    }
    void reset() noexcept { *this = Ref(); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

inline Ref steal(PyObject* o) noexcept { return Ref::steal(o); }
inline Ref borrow(PyObject* o) noexcept { return Ref::borrow(o); }

}  // namespace frame
