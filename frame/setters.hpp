// Setters shared by the frame's types.
#pragma once

#include "frame/ref.hpp"

namespace frame {

// An attribute that, as on the host's functions and coroutines, can be
// rebound to a str only: stores `value` in `*slot`, or raises TypeError
// `message` (for a delete too).  0 or -1.
inline int set_str(PyObject** slot, PyObject* value, const char* message) noexcept
{
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

// The setter of a member that the host's function and coroutine types keep
// read-only: a write or delete fails with their AttributeError text.
inline int readonly_member(PyObject*, PyObject*, void*) noexcept
{
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

}  // namespace frame
