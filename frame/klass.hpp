// Class creation, as a class statement of the host makes a class: bases
// resolved through __mro_entries__, the most derived metaclass, its
// __prepare__, the namespace filled by item assignment, then the
// metaclass called with the name, the bases and the namespace.
#pragma once

#include "frame/function.hpp"

namespace frame {

// `class <name>(<bases>): <doc>; <members>` in the running module, in its
// three stages, as a class body runs: open() resolves the bases (a tuple),
// picks the metaclass, calls its __prepare__ and writes the head; then
// each member is made just before it is stored, in source order (a
// property seen being made, through a replaced built-in, sees the
// namespace already there); close() calls the metaclass.  Each answers -1
// or null with the host's error.
class ClassBody {
public:
    int open(PyObject* name, PyObject* bases, PyObject* doc) noexcept;
    // `def key(...)`, with its defaults tuple (null for none).
    int def(PyObject* key, const MemberDef& member, PyObject* defaults) noexcept;
    // `@property` over `def key(self)`, `property` being the built-in.
    int def_property(PyObject* key, const MemberDef& getter, PyObject* property) noexcept;
    Ref close() noexcept;

private:
    int put(PyObject* key, PyObject* value) noexcept;

    PyObject* name_ = nullptr;  // borrowed, as the caller's constants are
    Ref resolved_;
    Ref meta_;
    Ref ns_;
};

}  // namespace frame
