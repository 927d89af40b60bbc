#include "frame/statements.hpp"

#include "frame/compat.hpp"
#include "frame/names.hpp"
#include "frame/ops.hpp"
#include "frame/traceback.hpp"


namespace frame {
namespace {

// The sys.modules entry for `name`, or null without an exception when there
// is none (a None entry counts as none: the import machinery reports it).
Ref loaded_module(PyObject* name) noexcept
{
    Ref found = steal(PyImport_GetModule(name));
    if (found.get() == Py_None)
        return Ref();
    return found;
}

// The host's import function, __import__ of the built-ins as it stands
// now (an import hook that replaced it takes part, as for an import
// statement), called as an absolute import.
Ref import_level0(PyObject* name, PyObject* fromlist) noexcept
{
    PyObject* import = PyDict_GetItemWithError(module_builtins(), names().import);  // borrowed
    if (!import) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return Ref();
    }
    Ref locals = steal(PyDict_New());
    Ref level = steal(PyLong_FromLong(0));
    if (!locals || !level)
        return Ref();
    Ref keep = borrow(import);  // the call may rebind __import__
    PyObject* args[] = {name, module_globals(), locals.get(), fromlist ? fromlist : Py_None,
                        level.get()};
    return steal(PyObject_Vectorcall(keep.get(), args, 5, nullptr));
}

}  // namespace

int body_failed(int line) noexcept
{
    add_init_traceback(line);
    return -1;
}

int set_global(PyObject* name, PyObject* value) noexcept
{
    return PyDict_SetItem(module_globals(), name, value);
}

Ref import_module(PyObject* name) noexcept
{
    Ref found = loaded_module(name);
    if (found || PyErr_Occurred())
        return found;
    return import_level0(name, nullptr);
}

int import_module_as(PyObject* name) noexcept
{
    Ref module = import_module(name);
    return module ? set_global(name, module.get()) : -1;
}

namespace {

// module.name.  An exact module's type is immutable and it, like
// `object`, defines only dunder names, so for any other name no
// descriptor comes before the namespace: the host's answer is the
// namespace entry whenever there is one.  Without one (a missing name, the
// module's __getattr__), for a dunder name, a module subclass or any other
// object, the host's own lookup runs and gives its answer and its errors.
[[gnu::always_inline]] inline bool namespace_answers(PyObject* obj, PyObject* name) noexcept
{
    if (!PyModule_CheckExact(obj) || !PyUnicode_CheckExact(name))
        return false;
    if (PyUnicode_IS_COMPACT_ASCII(name)) {
        // The usual name, an ASCII constant: its first character read in
        // place (NUL when it is empty).
        const char first = compat::compact_ascii_first(name);
        return first != '\0' && first != '_';
    }
    return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) != '_';
}

}  // namespace

Ref module_attr(PyObject* module, PyObject* name) noexcept
{
    if (namespace_answers(module, name)) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
        if (value)
            return borrow(value);
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError))
            return Ref();
        PyErr_Clear();
    }
    return attr(module, name);
}

namespace {

// hasattr(module, name), the namespace asked first as module_attr does.
bool has_attr(PyObject* module, PyObject* name) noexcept
{
    if (namespace_answers(module, name)) {
        if (PyDict_GetItemWithError(PyModule_GetDict(module), name))
            return true;
        PyErr_Clear();  // hasattr() swallows every error of the lookup
    }
    return PyObject_HasAttr(module, name);
}

Ref import_for_names(PyObject* module_name, std::initializer_list<PyObject*> names) noexcept
{
    Ref found = loaded_module(module_name);
    if (!found && PyErr_Occurred())
        return Ref();
    if (found) {
        bool has_all = true;
        for (PyObject* n : names)
            has_all = has_all && has_attr(found.get(), n);
        if (has_all)
            return found;
    }
    Ref fromlist = steal(PyList_New(0));
    if (!fromlist)
        return Ref();
    for (PyObject* n : names)
        if (PyList_Append(fromlist.get(), n) < 0)
            return Ref();
    return import_level0(module_name, fromlist.get());
}

Ref name_from(PyObject* module, PyObject* module_name, PyObject* name) noexcept
{
    Ref value = module_attr(module, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return value;
    PyErr_Clear();
    Ref full = steal(PyUnicode_FromFormat("%U.%U", module_name, name));
    if (!full)
        return Ref();
    Ref sub = loaded_module(full.get());
    if (sub || PyErr_Occurred())
        return sub;
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return Ref();
}

}  // namespace

int import_names_from(PyObject* module_name, std::initializer_list<PyObject*> names) noexcept
{
    Ref module = import_for_names(module_name, names);
    if (!module)
        return -1;
    for (PyObject* n : names) {
        Ref value = name_from(module.get(), module_name, n);
        if (!value || set_global(n, value.get()) < 0)
            return -1;
    }
    return 0;
}

Ref import_from(PyObject* module_name, PyObject* name) noexcept
{
    Ref module = import_for_names(module_name, {name});
    if (!module)
        return Ref();
    return name_from(module.get(), module_name, name);
}

namespace {

// As the host's: the error knows the name, which its traceback printing
// reads to suggest a similar one.
void name_error(PyObject* name) noexcept
{
    Ref message = steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    Ref error = message ? steal(PyObject_CallOneArg(PyExc_NameError, message.get())) : Ref();
    if (error && PyObject_SetAttrString(error.get(), "name", name) == 0)
        PyErr_SetObject(PyExc_NameError, error.get());
}

}  // namespace

Ref load_global(PyObject* name) noexcept
{
    PyObject* value = PyDict_GetItemWithError(module_globals(), name);
    if (!value && !PyErr_Occurred())
        value = PyDict_GetItemWithError(module_builtins(), name);
    if (value)
        return borrow(value);
    if (!PyErr_Occurred())
        name_error(name);
    return Ref();
}

Ref load_builtin(PyObject* name) noexcept
{
    if (PyObject* value = PyDict_GetItemWithError(module_builtins(), name))
        return borrow(value);
    if (!PyErr_Occurred())
        name_error(name);
    return Ref();
}

}  // namespace frame
