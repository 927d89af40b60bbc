#include "frame/call.hpp"

#include "frame/traceback.hpp"

#include <cstring>
#include <vector>

namespace frame {
namespace {

constexpr const char* kSubclassNote = "Subclasses of built-in types are rejected.";

int positional_count_error(const MemberDef& def, Py_ssize_t given) noexcept
{
    Py_ssize_t max = static_cast<Py_ssize_t>(def.params.size());
    Py_ssize_t min = def.required;
    const char* which;
    Py_ssize_t expected;
    if (min == max) {
        which = "exactly";
        expected = min;
    } else if (given < min) {
        which = "at least";
        expected = min;
    } else {
        which = "at most";
        expected = max;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 def.name, which, expected, expected == 1 ? "" : "s", given);
    return -1;
}

bool same_name(PyObject* key, const char* name) noexcept
{
    return PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// The index of the parameter named `key`, or -1.
int param_index(const MemberDef& def, PyObject* key) noexcept
{
    for (size_t i = 0; i < def.params.size(); ++i)
        if (same_name(key, def.params[i].name))
            return static_cast<int>(i);
    return -1;
}

int bind(Function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames, Args& out) noexcept
{
    const MemberDef& def = *f->def;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(def.params.size());
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* const* kwvalues = args + nargs;

    if (nargs > nparams)
        return positional_count_error(def, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out.value[i] = borrow(args[i]);

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, k))) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
            return -1;
        }
    }

    // Parameters not given positionally, in order: by keyword, else the
    // default; a required one missing ends the binding.
    bool on_stack[32] = {};
    std::vector<bool> on_heap;
    if (nkw > 32)
        on_heap.assign(static_cast<size_t>(nkw), false);
    auto used = [&](Py_ssize_t k) -> bool {
        return nkw > 32 ? bool(on_heap[static_cast<size_t>(k)]) : on_stack[k];
    };
    auto mark = [&](Py_ssize_t k) {
        if (nkw > 32)
            on_heap[static_cast<size_t>(k)] = true;
        else
            on_stack[k] = true;
    };
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        const char* name = def.params[i].name;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!used(k) && same_name(PyTuple_GET_ITEM(kwnames, k), name)) {
                out.value[i] = borrow(kwvalues[k]);
                mark(k);
                break;
            }
        }
        if (out.value[i])
            continue;
        if (i < def.required)
            return positional_count_error(def, i);
        out.value[i] = borrow(PyTuple_GET_ITEM(f->defaults, i - def.required));
    }

    if (def.varkw) {
        out.kwargs = steal(PyDict_New());
        if (!out.kwargs)
            return -1;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (used(k))
            continue;
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int index = param_index(def, key);
        if (index >= 0) {  // a parameter already given positionally
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         def.name, key);
            return -1;
        }
        if (!def.varkw) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name,
                         key);
            return -1;
        }
        if (PyDict_SetItem(out.kwargs.get(), key, kwvalues[k]) < 0)
            return -1;
    }
    return 0;
}

bool has_number_protocol(PyObject* o) noexcept
{
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    return nb && (nb->nb_int || nb->nb_index || nb->nb_float);
}

int incorrect_type(const char* param, const char* expected, PyObject* o) noexcept
{
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, expected, Py_TYPE(o)->tp_name);
    return -1;
}

int convert(const Param& p, Check check, Args& a, int i) noexcept
{
    PyObject* o = a.value[i].get();
    switch (check) {
    case Check::to_int:
        if (PyLong_CheckExact(o))
            return 0;
        if (!has_number_protocol(o))
            return incorrect_type(p.name, "int", o);
        a.value[i] = steal(PyNumber_Long(o));
        return a.value[i] ? 0 : -1;
    case Check::to_float:
        a.number[i] = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
        return (a.number[i] == -1.0 && PyErr_Occurred()) ? -1 : 0;
    case Check::to_bool: {
        int truth = o == Py_True ? 1 : (o == Py_False || o == Py_None) ? 0 : PyObject_IsTrue(o);
        a.flag[i] = truth > 0;
        return truth < 0 ? -1 : 0;
    }
    default:
        return 0;
    }
}

int test_str(const Param& p, PyObject* o) noexcept
{
    if (PyUnicode_CheckExact(o))
        return 0;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%s", p.name,
                 "str", Py_TYPE(o)->tp_name, PyUnicode_Check(o) ? ". " : "",
                 PyUnicode_Check(o) ? kSubclassNote : "");
    return -1;
}

}  // namespace

Check check_for(const char* annotation) noexcept
{
    if (!annotation)
        return Check::none;
    if (std::strcmp(annotation, "str") == 0)
        return Check::str;
    if (std::strcmp(annotation, "int") == 0)
        return Check::to_int;
    if (std::strcmp(annotation, "float") == 0)
        return Check::to_float;
    if (std::strcmp(annotation, "bool") == 0)
        return Check::to_bool;
    return Check::none;
}

int bind_arguments(Function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                   Args& out) noexcept
{
    const MemberDef& def = *f->def;
    if (bind(f, args, nargsf, kwnames, out) < 0) {
        add_member_traceback(def.qualname, def.line);
        return -1;
    }
    const int n = static_cast<int>(def.params.size());
    for (int i = 0; i < n; ++i) {
        if (convert(def.params[i], f->checks[i], out, i) < 0) {
            add_member_traceback(def.qualname, def.params[i].line);
            return -1;
        }
    }
    for (int i = 0; i < n; ++i)
        if (f->checks[i] == Check::str && test_str(def.params[i], out.value[i].get()) < 0)
            return -1;
    return 0;
}

int expect_dict_or_none(PyObject* value) noexcept
{
    if (PyDict_CheckExact(value) || value == Py_None)
        return 0;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(value)->tp_name);
    return -1;
}

}  // namespace frame
