// Calling a member: the binder, the conversions and the str tests
// (declared with the function object, in frame/function.hpp).
#include "frame/function.hpp"

#include "frame/traceback.hpp"

#include <bit>
#include <cstring>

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

// The index of the parameter named `key`, or -1.  The names are interned
// and so are the keywords of compiled calls, so identity answers almost
// every case; an interned key that is none of them names none, since
// equal interned strings are one object.  Any other key (made at run time,
// or a str subclass) is compared by value.
int param_index(Function* f, PyObject* key) noexcept
{
    const MemberDef& def = *f->def;
    const int n = static_cast<int>(def.params.size());
    for (int i = 0; i < n; ++i)
        if (f->param_names[i] == key)
            return i;
    if (PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key))
        return -1;
    for (int i = 0; i < n; ++i)
        if (PyUnicode_CompareWithASCIIString(key, def.params[i].name) == 0)
            return i;
    return -1;
}

// A call with keywords.  The checks keep their order: keyword names that
// are not strings; then each parameter not given positionally, by
// keyword or its default, a missing required one ending the binding; then
// the keywords left over, in their order, go into the collected keywords
// until one is wrong (it names a parameter already bound, or names none
// where nothing collects them).
int bind_keywords(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Args& out) noexcept
{
    const MemberDef& def = *f->def;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(def.params.size());
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    PyObject* const* kwvalues = args + nargs;
    for (Py_ssize_t i = nargs; i < nparams; ++i)
        out.value[i] = nullptr;  // not bound yet

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, k))) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
            return -1;
        }
    }

    // Each keyword to the parameter it names, the first one for each; the
    // first left-over keyword that is an error is raised only after the
    // defaults.
    Py_ssize_t bound_from[kMaxParams];  // the keywords that were bound, in order
    int nbound = 0;
    Py_ssize_t wrong = -1;
    bool wrong_is_repeat = false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        int index = param_index(f, PyTuple_GET_ITEM(kwnames, k));
        if (index >= nargs && !out.value[index]) {
            out.value[index] = kwvalues[k];
            bound_from[nbound++] = k;
        } else if (wrong < 0 && (index >= 0 || !def.varkw)) {
            wrong = k;
            wrong_is_repeat = index >= 0;
        }
    }

    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        if (out.value[i])
            continue;
        if (i < def.required)
            return positional_count_error(def, i);
        out.value[i] = PyTuple_GET_ITEM(f->defaults, i - def.required);
    }

    if (def.varkw) {
        out.kwargs = steal(PyDict_New());
        if (!out.kwargs)
            return -1;
        // Those before the wrong one (all when none is), in their order;
        // every keyword not bound there names no parameter.
        const Py_ssize_t end = wrong >= 0 ? wrong : nkw;
        for (Py_ssize_t k = 0; k < end; ++k) {
            bool bound = false;
            for (int b = 0; b < nbound && !bound; ++b)
                bound = bound_from[b] == k;
            if (!bound &&
                PyDict_SetItem(out.kwargs.get(), PyTuple_GET_ITEM(kwnames, k), kwvalues[k]) < 0)
                return -1;
        }
    }
    if (wrong < 0)
        return 0;
    PyObject* key = PyTuple_GET_ITEM(kwnames, wrong);
    if (wrong_is_repeat)
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     def.name, key);
    else
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name,
                     key);
    return -1;
}

int bind(Function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames, Args& out) noexcept
{
    const MemberDef& def = *f->def;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(def.params.size());
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);

    if (nargs > nparams)
        return positional_count_error(def, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out.value[i] = args[i];
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0)
        return bind_keywords(f, args, nargs, kwnames, out);

    // No keywords, the usual call: the rest are defaults.
    if (nargs < def.required)
        return positional_count_error(def, nargs);
    for (Py_ssize_t i = nargs; i < nparams; ++i)
        out.value[i] = PyTuple_GET_ITEM(f->defaults, i - def.required);
    if (def.varkw) {
        out.kwargs = steal(PyDict_New());
        if (!out.kwargs)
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
    PyObject* o = a.value[i];
    switch (check) {
    case Check::to_int: {
        if (PyLong_CheckExact(o))
            return 0;
        if (!has_number_protocol(o))
            return incorrect_type(p.name, "int", o);
        PyObject* made = PyNumber_Long(o);
        if (!made)
            return -1;
        a.value[i] = made;
        a.owned |= 1u << i;
        return 0;
    }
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

namespace {

// Fills `out`; 0, or -1 with the TypeError (or the conversion's own
// exception) set and its traceback entry added.
int bind_arguments(Function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                   Args& out) noexcept
{
    const MemberDef& def = *f->def;
    if (bind(f, args, nargsf, kwnames, out) < 0) {
        add_member_traceback(def.qualname, def.line);
        return -1;
    }
    // In parameter order, only those the annotations name: the
    // conversions first, then the str tests.  What needs no conversion
    // (an exact int, an exact float, True, False or None for a truth
    // value) is taken here.
    for (unsigned left = f->converted; left; left &= left - 1) {
        const int i = std::countr_zero(left);
        PyObject* o = out.value[i];
        const Check check = f->checks[i];
        if (check == Check::to_int && PyLong_CheckExact(o))
            continue;
        if (check == Check::to_float && PyFloat_CheckExact(o)) {
            out.number[i] = PyFloat_AS_DOUBLE(o);
            continue;
        }
        if (check == Check::to_bool && (o == Py_True || o == Py_False || o == Py_None)) {
            out.flag[i] = o == Py_True;
            continue;
        }
        if (convert(def.params[i], check, out, i) < 0) {
            add_member_traceback(def.qualname, def.params[i].line);
            return -1;
        }
    }
    for (unsigned left = f->tested; left; left &= left - 1) {
        const int i = std::countr_zero(left);
        if (!PyUnicode_CheckExact(out.value[i]) && test_str(def.params[i], out.value[i]) < 0)
            return -1;
    }
    return 0;
}

}  // namespace

PyObject* call_member(PyObject* self, PyObject* const* args, size_t nargsf,
                      PyObject* kwnames) noexcept
{
    Function* f = reinterpret_cast<Function*>(self);
    Args bound;
    if (bind_arguments(f, args, nargsf, kwnames, bound) < 0)
        return nullptr;
    return f->def->entry(f, bound);
}

}  // namespace frame
