// Calling a member: binding the arguments to the parameters, then the
// conversions and str tests that the annotations ask for, with the exact
// texts of a compiled module's argument errors.  Everything here runs
// before any step of the member: a failure raises at the call.
#pragma once

#include "frame/function.hpp"

namespace frame {

// The vectorcall of every member function: binds, converts and tests the
// arguments, then runs the member's entry.
PyObject* call_member(PyObject* self, PyObject* const* args, size_t nargsf,
                      PyObject* kwnames) noexcept;

// The check a parameter's annotation asks for.
Check check_for(const char* annotation) noexcept;

}  // namespace frame
