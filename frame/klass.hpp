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

// The same statement in its three stages, for a body whose members are
// seen being made (a property called through a replaced built-in): as in a
// class body, each member is made once the namespace exists, just before
// it is stored.  open() resolves the bases, picks the metaclass, calls its
// __prepare__ and writes the head; put() stores one member; close() calls
// the metaclass.  Each answers -1 or null with the host's error.
class ClassBody {
public:
    int open(PyObject* name, PyObject* bases, PyObject* doc) noexcept;
    int put(PyObject* key, PyObject* value) noexcept;
    Ref close() noexcept;

private:
    PyObject* name_ = nullptr;  // borrowed, as the caller's constants are
    Ref resolved_;
    Ref meta_;
    Ref ns_;
};

}  // namespace frame
