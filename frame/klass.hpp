// Class creation, as a class statement of the host makes a class: bases
// resolved through __mro_entries__, the most derived metaclass, its
// __prepare__, the namespace filled by item assignment, then the
// metaclass called with the name, the bases and the namespace.
#pragma once

#include "frame/ref.hpp"

#include <initializer_list>

namespace frame {

// One namespace entry; `value` is already made.
struct ClassItem {
    PyObject* name;
    PyObject* value;
};

// `class <name>(<bases>): <doc>; <items>` in the running module.  `bases`
// is a tuple.  Returns the class, or null with the host's error.
Ref make_class(PyObject* name, PyObject* bases, PyObject* doc,
               std::initializer_list<ClassItem> items) noexcept;

}  // namespace frame
