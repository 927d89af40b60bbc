// Every difference between the CPython versions the frame is built for
// (3.11, 3.12 and 3.13) lives here, so the rest of the frame reads the same for
// both.
#pragma once

#include "frame/ref.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cstring>

namespace frame::compat {

inline constexpr bool kHost312 = PY_VERSION_HEX >= 0x030C0000;

// 3.12 turned a StopIteration thrown in at an await into that await's
// value, and lets one thrown into an unstarted coroutine out unchanged;
// 3.11 makes both the RuntimeError of a StopIteration raised in the body.
inline constexpr bool kThrownStopIterationIsValue = PY_VERSION_HEX >= 0x030C0000;

// 3.12 deprecated throw(type, value, traceback): throw() warns of it.
inline constexpr bool kThreeArgumentThrowWarns = PY_VERSION_HEX >= 0x030C0000;

// While a coroutine hands a throw() or close() on to the object it
// awaits, 3.11 and 3.12 still report that object (cr_await, and "being
// awaited already" for a second await); 3.13 reports nothing, as while it
// runs.
inline constexpr bool kAwaitedShownWhileHandingOn = PY_VERSION_HEX < 0x030D0000;

// 3.12 functions carry __type_params__.
inline constexpr bool kFunctionsHaveTypeParams = PY_VERSION_HEX >= 0x030C0000;

// The version of the headers the module is built with: the one the
// import's version check names as compile time.
inline constexpr int kBuiltMajor = PY_MAJOR_VERSION;
inline constexpr int kBuiltMinor = PY_MINOR_VERSION;

#if PY_VERSION_HEX >= 0x030D0000
// 3.13 keeps the declaration among its internal headers; the function is
// still exported, as 3.11 exports it from cpython/object.h.
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif

// obj.name as a method call looks it up: 1 when `*found` is a function of
// the type that wants obj passed in front (no bound method made), 0 when it
// is the attribute itself; `*found` null with the exception set on failure.
inline int get_method(PyObject* obj, PyObject* name, PyObject** found) noexcept
{
    return _PyObject_GetMethod(obj, name, found);
}

// The exception being raised, taken out of the thread state and put back.
class PendingError {
public:
    PendingError() noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &tb_);
#endif
    }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError() { restore(); }

    void restore() noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        if (exc_)
            PyErr_SetRaisedException(std::exchange(exc_, nullptr));
#else
        if (type_)
            PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                          std::exchange(tb_, nullptr));
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
};

// The exception being raised as one object (its traceback attached),
// taken out of the thread state.
inline Ref take_raised() noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return steal(value);
#endif
}

// Raises an exception object taken by take_raised().
inline void raise(Ref exc) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

// While it lives, `exc` is the exception being handled (sys.exception()),
// as inside an except clause; the previous one comes back at the end.
class Handling {
public:
    explicit Handling(PyObject* exc) noexcept : previous_(PyErr_GetHandledException())
    {
        PyErr_SetHandledException(exc);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling()
    {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }

private:
    PyObject* previous_;
};

// The value carried by the StopIteration being raised (None when there is
// none); the exception is cleared.  Only call with StopIteration pending.
inline Ref take_stop_iteration_value() noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    Ref exc = steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    Ref exc = steal(value);
#endif
    auto* stop = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
    if (exc && PyObject_TypeCheck(exc.get(), stop))
        return borrow(reinterpret_cast<PyStopIterationObject*>(exc.get())->value);
    return borrow(Py_None);
}

// The warning of throw(type, value, traceback) where the host gives it.
inline int warn_three_argument_throw() noexcept
{
    if (!kThreeArgumentThrowWarns)
        return 0;
    return PyErr_WarnEx(PyExc_DeprecationWarning,
                        "the (type, exc, tb) signature of throw() is deprecated, "
                        "use the single-arg signature instead.",
                        1);
}

// The host coroutine's documentation of throw(), which help() shows.
inline constexpr const char kThrowDoc[] =
    "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next "
    "iterated value or raise\nStopIteration."
#if PY_VERSION_HEX >= 0x030C0000
    "\nthe (type, val, tb) signature is deprecated, \nand may be removed in a future version of "
    "Python."
#endif
    ;

// 3.13's coroutine type is generic (coroutine[YieldT, SendT, ReturnT]);
// the table entry is empty before.
inline constexpr PyMethodDef kCoroutineClassGetItem =
#if PY_VERSION_HEX >= 0x030D0000
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585"};
#else
    {nullptr};
#endif

// What close() answers when the body returned `value` (a new reference)
// while being closed: 3.13 hands it back, 3.11 and 3.12 answer None.
inline PyObject* close_result(PyObject* value) noexcept
{
    if (PY_VERSION_HEX >= 0x030D0000)
        return value;
    Py_DECREF(value);
    Py_RETURN_NONE;
}

// 1 and the attribute, 0 when it is missing, -1 on another error.
inline int optional_attr(PyObject* obj, PyObject* name, Ref& out) noexcept
{
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj, name, &value);
#else
    int found = _PyObject_LookupAttr(obj, name, &value);
#endif
    out = steal(value);
    return found;
}

// The getter of a host type's attribute `name` from its getset table, or
// null when it has none there.
inline getter host_getter(PyTypeObject* type, const char* name) noexcept
{
    for (PyGetSetDef* def = type->tp_getset; def && def->name; ++def)
        if (std::strcmp(def->name, name) == 0)
            return def->get;
    return nullptr;
}

// The first character of a compact ASCII str (PyUnicode_IS_COMPACT_ASCII),
// read in place: its characters follow the object, so an empty one gives
// the terminating NUL.
inline char compact_ascii_first(PyObject* s) noexcept
{
    return *reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(s) + 1);
}

// The thread state of the calling thread, which holds the interpreter's
// lock.
inline PyThreadState* current_thread() noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// The counter that the host counts each frame it enters against (3.12 and
// later keep the C stack's count apart: a host frame of theirs takes no C
// stack), and the limit it counts down from.
inline int& recursion_remaining(PyThreadState* t) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return t->py_recursion_remaining;
#else
    return t->recursion_remaining;
#endif
}
inline int recursion_limit(PyThreadState* t) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return t->py_recursion_limit;
#else
    return t->recursion_limit;
#endif
}

// The depth of sys.set_coroutine_origin_tracking_depth on this thread
// (asyncio's debug mode sets it while its loop runs).
inline int origin_tracking_depth(PyThreadState* t) noexcept
{
    return t->coroutine_origin_tracking_depth;
}

// Counts one level with the host's own check and text: 0, or -1 with
// RecursionError set and nothing counted.  While that error is being
// handled, 50 more levels are allowed, as the host allows them; beyond,
// where the host would end the process, the error is raised again.
inline int count_level(PyThreadState* t) noexcept
{
    int& remaining = recursion_remaining(t);
    if (t->recursion_headroom && remaining <= -50) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return -1;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (remaining-- > 0 || t->recursion_headroom)
        return 0;
    ++remaining;
    ++t->recursion_headroom;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    --t->recursion_headroom;
    return -1;
#else
    return Py_EnterRecursiveCall("") ? -1 : 0;
#endif
}

// A generator made awaitable by types.coroutine.
inline bool is_iterable_coroutine(PyObject* o) noexcept
{
    if (!PyGen_CheckExact(o))
        return false;
#if PY_VERSION_HEX >= 0x030C0000
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    bool flagged = code && (code->co_flags & CO_ITERABLE_COROUTINE);
    Py_XDECREF(code);
    return flagged;
#else
    PyCodeObject* code = reinterpret_cast<PyGenObject*>(o)->gi_code;
    return code && (code->co_flags & CO_ITERABLE_COROUTINE);
#endif
}

}  // namespace frame::compat
