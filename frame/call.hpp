// Calling a member: binding the arguments to the parameters, then the
// conversions and str tests that the annotations ask for, with the exact
// texts of a compiled module's argument errors.  Everything here runs
// before any step of the member: a failure raises at the call.
#pragma once

#include "frame/function.hpp"

namespace frame {

// Fills `out`; 0, or -1 with the TypeError (or the conversion's own
// exception) set and its traceback entry added.
int bind_arguments(Function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                   Args& out) noexcept;

// The check a parameter's annotation asks for.
Check check_for(const char* annotation) noexcept;

}  // namespace frame
