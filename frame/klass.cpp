#include "frame/klass.hpp"

#include "frame/compat.hpp"
#include "frame/running.hpp"
#include "frame/names.hpp"

namespace frame {
namespace {

// PEP 560: a base that is not a class stands for what its __mro_entries__
// gives.  Returns the bases unchanged (the same tuple) when none did.
Ref resolve_bases(PyObject* bases) noexcept
{
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    Ref resolved;  // made on the first base that changes
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        Ref entries;
        if (!PyType_Check(base)) {
            if (compat::optional_attr(base, names().mro_entries, entries) < 0)
                return Ref();
        }
        if (!entries) {
            if (resolved && PyList_Append(resolved.get(), base) < 0)
                return Ref();
            continue;
        }
        Ref got = steal(PyObject_CallOneArg(entries.get(), bases));
        if (!got)
            return Ref();
        if (!PyTuple_Check(got.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return Ref();
        }
        if (!resolved) {
            resolved = steal(PyList_New(0));
            if (!resolved)
                return Ref();
            for (Py_ssize_t j = 0; j < i; ++j)
                if (PyList_Append(resolved.get(), PyTuple_GET_ITEM(bases, j)) < 0)
                    return Ref();
        }
        Py_ssize_t m = PyTuple_GET_SIZE(got.get());
        for (Py_ssize_t j = 0; j < m; ++j)
            if (PyList_Append(resolved.get(), PyTuple_GET_ITEM(got.get(), j)) < 0)
                return Ref();
    }
    if (!resolved)
        return borrow(bases);
    return steal(PyList_AsTuple(resolved.get()));
}

// The most derived metaclass of the bases, with the host's conflict error.
Ref most_derived_metaclass(PyObject* bases) noexcept
{
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    PyTypeObject* winner = n ? Py_TYPE(PyTuple_GET_ITEM(bases, 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, t))
            continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return Ref();
    }
    return borrow(reinterpret_cast<PyObject*>(winner));
}

Ref prepare_namespace(PyObject* meta, PyObject* name, PyObject* bases) noexcept
{
    Ref prepare;
    if (compat::optional_attr(meta, names().prepare, prepare) < 0)
        return Ref();
    if (!prepare)
        return steal(PyDict_New());
    PyObject* args[] = {name, bases};
    Ref ns = steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
    if (!ns)
        return Ref();
    if (!PyMapping_Check(ns.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     PyType_Check(meta) ? reinterpret_cast<PyTypeObject*>(meta)->tp_name
                                        : "<metaclass>",
                     Py_TYPE(ns.get())->tp_name);
        return Ref();
    }
    return ns;
}

}  // namespace

int ClassBody::open(PyObject* name, PyObject* bases, PyObject* doc) noexcept
{
    name_ = name;
    resolved_ = resolve_bases(bases);
    if (!resolved_)
        return -1;
    meta_ = most_derived_metaclass(resolved_.get());
    if (!meta_)
        return -1;
    ns_ = prepare_namespace(meta_.get(), name, resolved_.get());
    if (!ns_)
        return -1;
    Ref module = steal(PyUnicode_InternFromString(module_spec().full_name));
    if (!module || put(names().module, module.get()) < 0 || put(names().qualname, name) < 0 ||
        put(names().doc, doc) < 0)
        return -1;
    if (resolved_.get() != bases && put(names().orig_bases, bases) < 0)
        return -1;
    return 0;
}

int ClassBody::put(PyObject* key, PyObject* value) noexcept
{
    return PyObject_SetItem(ns_.get(), key, value);
}

int ClassBody::def(PyObject* key, const MemberDef& member, PyObject* defaults) noexcept
{
    Ref function = make_function(member, defaults);
    return function ? put(key, function.get()) : -1;
}

int ClassBody::def_property(PyObject* key, const MemberDef& getter, PyObject* property) noexcept
{
    Ref function = make_function(getter, nullptr);
    PyObject* args[] = {function.get()};
    Ref made = function ? steal(PyObject_Vectorcall(property, args, 1, nullptr)) : Ref();
    return made ? put(key, made.get()) : -1;
}

Ref ClassBody::close() noexcept
{
    PyObject* args[] = {name_, resolved_.get(), ns_.get()};
    return steal(PyObject_Vectorcall(meta_.get(), args, 3, nullptr));
}

}  // namespace frame
