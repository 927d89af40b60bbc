// The host operations that member bodies are made of, over owning
// references.  Each answers null (or -1) with the exception set, so a step
// is one call and one check.
#pragma once

#include "frame/compat.hpp"
#include "frame/ref.hpp"

#include <initializer_list>

namespace frame {

inline Ref attr(PyObject* obj, PyObject* name) noexcept
{
    return steal(PyObject_GetAttr(obj, name));
}

// obj.name = value, `name` an interned constant: PyObject_SetAttr's own
// steps before the type's setter (the str check, interning the name) have
// nothing to do for it.
inline int set_attr(PyObject* obj, PyObject* name, PyObject* value) noexcept
{
    setattrofunc set = Py_TYPE(obj)->tp_setattro;
    return set ? set(obj, name, value) : PyObject_SetAttr(obj, name, value);
}

// module.name as the host reads it, an exact module's namespace asked
// first (frame/statements.cpp).
Ref module_attr(PyObject* module, PyObject* name) noexcept;

// obj.name looked up now and called later, as Python's `obj.name(args)`
// does when its arguments take steps of their own: a function of the type
// is kept unbound with `self` beside it, so no bound method is made.
struct Method {
    Ref callable;
    Ref self;  // null when `callable` is the attribute itself
    explicit operator bool() const noexcept { return bool(callable); }
};

inline Method method(PyObject* obj, PyObject* name) noexcept
{
    PyObject* found = nullptr;
    int unbound = compat::get_method(obj, name, &found);
    return {steal(found), unbound > 0 ? borrow(obj) : Ref()};
}

inline Ref call(const Method& m, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr) noexcept
{
    PyObject* stack[13];
    stack[0] = nullptr;
    stack[1] = m.self.get();
    size_t n = 2;
    for (PyObject* a : args)
        stack[n++] = a;
    size_t first = m.self ? 1 : 2;
    size_t npos = n - first - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    return steal(PyObject_Vectorcall(m.callable.get(), stack + first,
                                     npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// obj.name(args..., **kwnames) with the keyword values last in `args`.
// The stack keeps a free slot in front, which PY_VECTORCALL_ARGUMENTS_OFFSET
// lets the callee borrow.
inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* kwnames = nullptr) noexcept
{
    PyObject* stack[13];
    stack[0] = nullptr;
    stack[1] = obj;
    size_t n = 1;
    for (PyObject* a : args)
        stack[1 + n++] = a;
    size_t npos = n - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    return steal(PyObject_VectorcallMethod(name, stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwnames));
}

// The same with the positional arguments taken from a constant tuple.
inline Ref call_method_with(PyObject* obj, PyObject* name, PyObject* args_tuple) noexcept
{
    PyObject* stack[5];
    stack[0] = nullptr;
    stack[1] = obj;
    Py_ssize_t n = PyTuple_GET_SIZE(args_tuple);
    for (Py_ssize_t i = 0; i < n; ++i)
        stack[2 + i] = PyTuple_GET_ITEM(args_tuple, i);
    return steal(PyObject_VectorcallMethod(
        name, stack + 1, static_cast<size_t>(n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr) noexcept
{
    PyObject* stack[12];
    stack[0] = nullptr;
    size_t n = 1;
    for (PyObject* a : args)
        stack[n++] = a;
    size_t npos = n - 1 - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    return steal(PyObject_Vectorcall(callable, stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames));
}

// module.name(args..., **kwnames), the function read by module_attr: for
// a module the host's method call is this same read and call.
inline Ref call_module_attr(PyObject* module, PyObject* name, std::initializer_list<PyObject*> args,
                            PyObject* kwnames = nullptr) noexcept
{
    Ref function = module_attr(module, name);
    return function ? call(function.get(), args, kwnames) : function;
}

// obj[key].  An exact dict is answered by a plain lookup, raising KeyError
// with the key when it is absent, as its subscript does (only a subclass
// can have __missing__ or its own __getitem__); anything else by the
// host's subscript.
inline Ref item(PyObject* obj, PyObject* key) noexcept
{
    if (PyDict_CheckExact(obj)) {
        if (PyObject* value = PyDict_GetItemWithError(obj, key))
            return borrow(value);
        if (!PyErr_Occurred()) {
            // Wrapped, so that a tuple key is the one argument, not several.
            PyObject* args = PyTuple_Pack(1, key);
            if (args) {
                PyErr_SetObject(PyExc_KeyError, args);
                Py_DECREF(args);
            }
        }
        return Ref();
    }
    return steal(PyObject_GetItem(obj, key));
}

// obj.get(key) or obj.get(key, fallback) (fallback null: the one-argument
// call), `get_name` being the interned "get".  The `get` of an exact dict
// cannot be replaced (dict is not a mutable type), so a plain lookup gives
// its answer and its errors; any other object has its own `get` called.
inline Ref get(PyObject* obj, PyObject* get_name, PyObject* key, PyObject* fallback = nullptr) noexcept
{
    if (PyDict_CheckExact(obj)) {
        if (PyObject* value = PyDict_GetItemWithError(obj, key))
            return borrow(value);
        if (PyErr_Occurred())
            return Ref();
        return borrow(fallback ? fallback : Py_None);
    }
    if (fallback)
        return call_method(obj, get_name, {key, fallback});
    return call_method(obj, get_name, {key});
}

// The same with (key, fallback) taken from a constant tuple.
inline Ref get_with(PyObject* obj, PyObject* get_name, PyObject* key_and_fallback) noexcept
{
    if (PyDict_CheckExact(obj))
        return get(obj, get_name, PyTuple_GET_ITEM(key_and_fallback, 0),
                   PyTuple_GET_ITEM(key_and_fallback, 1));
    return call_method_with(obj, get_name, key_and_fallback);
}

// The truth value: 1, 0, or -1 with the exception set.
inline int truth(PyObject* obj) noexcept
{
    if (obj == Py_True)
        return 1;
    if (obj == Py_False || obj == Py_None)
        return 0;
    return PyObject_IsTrue(obj);
}

// A value handed on from elsewhere where the member promises a dict:
// exactly a dict or None passes; anything else raises
// TypeError "Expected dict, got <type>".  0 or -1.
inline int expect_dict_or_none(PyObject* value) noexcept
{
    if (PyDict_CheckExact(value) || value == Py_None)
        return 0;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(value)->tp_name);
    return -1;
}

inline Ref new_float(double value) noexcept { return steal(PyFloat_FromDouble(value)); }

// (a, b); the tuple made directly, without PyTuple_Pack's argument list.
inline Ref pair(PyObject* a, PyObject* b) noexcept
{
    PyObject* t = PyTuple_New(2);
    if (t) {
        PyTuple_SET_ITEM(t, 0, Py_NewRef(a));
        PyTuple_SET_ITEM(t, 1, Py_NewRef(b));
    }
    return steal(t);
}

// A tuple of the given objects; null when any of them is null (the call
// that should have made it failed, with the exception set) or the tuple
// cannot be made.
inline Ref tuple(std::initializer_list<PyObject*> items) noexcept
{
    for (PyObject* o : items)
        if (!o)
            return Ref();
    Ref t = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t)
        return t;
    Py_ssize_t i = 0;
    for (PyObject* o : items)
        PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
    return t;
}

struct KeyValue {
    PyObject* key;
    PyObject* value;
};

// A new dict with the entries in this insertion order.
inline Ref dict(std::initializer_list<KeyValue> entries) noexcept
{
    Ref d = steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(entries.size())));
    if (!d)
        return d;
    for (const KeyValue& e : entries)
        if (PyDict_SetItem(d.get(), e.key, e.value) < 0)
            return Ref();
    return d;
}

// The pieces joined into one text.
inline Ref join(PyObject* empty, std::initializer_list<PyObject*> pieces) noexcept
{
    Ref parts = tuple(pieces);
    return parts ? steal(PyUnicode_Join(empty, parts.get())) : parts;
}

}  // namespace frame
