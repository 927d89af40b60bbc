// The statements a module body is made of, and the global-name and import
// expressions that member bodies use, in the running module.  The body is
// written as the module's statements, each with its source line:
//
//     if (import_module_as(k.asyncio) < 0) return body_failed(11);
#pragma once

#include "frame/running.hpp"

#include <initializer_list>

namespace frame {

// A body statement failed: adds the "init <full name>" entry at `line`
// and answers -1.
int body_failed(int line) noexcept;

// `import name`, binding the module under its own name.
int import_module_as(PyObject* name) noexcept;
// `from module import a, b`, binding each name.
int import_names_from(PyObject* module, std::initializer_list<PyObject*> names) noexcept;
// Binds `name` in the module namespace.
int set_global(PyObject* name, PyObject* value) noexcept;

// The module itself, as `import name` finds it: the sys.modules entry
// when there is one, else the host's import function.
Ref import_module(PyObject* name) noexcept;
// `from module import name` as an expression.
Ref import_from(PyObject* module, PyObject* name) noexcept;
// A global name at the moment of use: the namespace, then the built-ins.
Ref load_global(PyObject* name) noexcept;
// A built-in, whatever the namespace binds to its name.
Ref load_builtin(PyObject* name) noexcept;

}  // namespace frame
