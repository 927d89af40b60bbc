#include "frame/coroutine.hpp"

#include "frame/compat.hpp"
#include "frame/running.hpp"
#include "frame/names.hpp"
#include "frame/recursion.hpp"
#include "frame/setters.hpp"
#include "frame/traceback.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace frame {

namespace {

void* frame_of(Coroutine* c) { return reinterpret_cast<char*>(c) + kFrameAt; }
Task::Handle body_of(Coroutine* c) { return Task::Handle::from_address(frame_of(c)); }

extern PyTypeObject CoroutineType;
extern PyTypeObject WrapperType;

Coroutine* as_coro(PyObject* o) { return reinterpret_cast<Coroutine*>(o); }
const char* short_name(Coroutine* c) { return c->function->def->name; }
int first_line(Coroutine* c) { return c->function->def->line; }

// ---------------------------------------------------------------------------
// Awaiting

bool is_our_coroutine(PyObject* o) { return Py_IS_TYPE(o, &CoroutineType); }

// The iterator the body waits on, as the host reports it (cr_await, and
// "being awaited already"): while suspended there, and, on hosts that show
// it, while a throw() or close() goes on to it.  While the coroutine sends
// on into it, it counts as executing, not as awaiting.
PyObject* waiting_on(Coroutine* c)
{
    bool waiting = c->state == State::suspended ||
                   (compat::kAwaitedShownWhileHandingOn && c->state == State::delegating);
    return waiting ? c->run.awaiting : nullptr;
}

// While it lives, the coroutine stands in `state`; the state it stood in
// comes back at the end.  As the host's gen_close and _gen_throw save the
// frame state, mark it executing and restore it around what they hand on
// to the awaited object.
class StateGuard {
public:
    StateGuard(Coroutine* c, State state) noexcept : c_(c), saved_(c->state) { c->state = state; }
    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;
    ~StateGuard() { c_->state = saved_; }

private:
    Coroutine* c_;
    State saved_;
};

// The host generator and coroutine types' own getters (see
// ready_coroutine_types): an exact one has no instance dict and its type
// cannot be changed, so these are always its answers.
struct HostGetters {
    getter cr_await, cr_suspended, gi_yieldfrom, gi_suspended;
};
HostGetters g_host;

bool is_host_generator(PyObject* o) { return PyGen_CheckExact(o) || PyCoro_CheckExact(o); }

// An attribute of an exact host generator or coroutine by its getter.
Ref host_attr(PyObject* gen, getter coro_getter, getter gen_getter, const char* name) noexcept
{
    getter get = PyCoro_CheckExact(gen) ? coro_getter : gen_getter;
    return steal(get ? get(gen, nullptr) : PyObject_GetAttrString(gen, name));
}
Ref host_awaiting(PyObject* gen) noexcept
{
    return host_attr(gen, g_host.cr_await, g_host.gi_yieldfrom,
                     PyCoro_CheckExact(gen) ? "cr_await" : "gi_yieldfrom");
}

// The iterator that `await o` drives, with the host's checks and texts;
// `object` is taken (a coroutine is its own iterator: handed back).
Ref awaitable_iter(Ref object) noexcept
{
    PyObject* o = object.get();
    if (PyCoro_CheckExact(o)) {
        // The host coroutine type's own getter: an exact one has no
        // instance dict and its type cannot be changed.
        PyObject* awaited = g_host.cr_await ? g_host.cr_await(o, nullptr)
                                            : PyObject_GetAttrString(o, "cr_await");
        if (awaited == Py_None) {
            Py_DECREF(awaited);
            return object;
        }
        if (awaited) {
            Py_DECREF(awaited);
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        }
        return Ref();
    }
    if (is_our_coroutine(o)) {
        if (waiting_on(as_coro(o))) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return Ref();
        }
        return object;
    }
    if (compat::is_iterable_coroutine(o))
        return object;
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.200s can't be used in 'await' expression",
                     Py_TYPE(o)->tp_name);
        return Ref();
    }
    Ref it = steal(am->am_await(o));
    if (!it)
        return Ref();
    if (PyCoro_CheckExact(it.get()) || is_our_coroutine(it.get()) ||
        compat::is_iterable_coroutine(it.get())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return Ref();
    }
    if (!PyIter_Check(it.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.200s'",
                     Py_TYPE(it.get())->tp_name);
        return Ref();
    }
    return it;
}

PyObject* close(Coroutine* c) noexcept;

// close() of the awaited object on the way out: 0, or -1 with its error.
// One of ours is closed directly, as the host closes its own generators.
int close_iter(PyObject* it) noexcept
{
    if (is_our_coroutine(it)) {
        Ref result = steal(close(as_coro(it)));
        return result ? 0 : -1;
    }
    Ref method;
    if (compat::optional_attr(it, names().close, method) < 0)
        PyErr_WriteUnraisable(it);
    if (!method)
        return 0;
    Ref result = steal(PyObject_CallNoArgs(method.get()));
    return result ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The one resume routine and its helpers

// The coroutine's Extra, made when missing (null: MemoryError).
Extra* extra_of(Coroutine* c) noexcept
{
    if (!c->run.extra) {
        c->run.extra = static_cast<Extra*>(PyMem_Calloc(1, sizeof(Extra)));
        if (!c->run.extra)
            PyErr_NoMemory();
    }
    return c->run.extra;
}

void drop_extra(Coroutine* c) noexcept
{
    if (Extra* e = std::exchange(c->run.extra, nullptr)) {
        Py_XDECREF(e->frame);
        Py_XDECREF(e->origin);
        PyMem_Free(e);
    }
}

void drop_body(Coroutine* c) noexcept
{
    c->state = State::finished;
    if (c->run.extra)
        Py_CLEAR(c->run.extra->frame);
    if (std::exchange(c->has_body, false)) {
        Task::Handle body = body_of(c);
        Py_CLEAR(body.promise().passed);
        body.destroy();
    }
}

// A StopIteration must not end the caller's iteration as if the body had
// returned: it becomes the cause (and the context) of a RuntimeError.
void replace_stop_iteration() noexcept
{
    if (!PyErr_ExceptionMatches(PyExc_StopIteration))
        return;
    Ref cause = compat::take_raised();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    Ref error = compat::take_raised();
    PyException_SetCause(error.get(), cause.new_ref());
    PyException_SetContext(error.get(), cause.release());
    compat::raise(std::move(error));
}

// Where the body stands after it ran: suspended at an await (it yields what
// the awaited object yielded), or finished.
PySendResult after_body(Coroutine* c, PyObject** out) noexcept
{
    Task::Handle body = body_of(c);
    Task::promise_type& p = body.promise();
    if (!body.done()) {
        c->state = State::suspended;
        *out = std::exchange(p.passed, nullptr);
        return PYGEN_NEXT;
    }
    Ref result = steal(std::exchange(p.passed, nullptr));
    drop_body(c);
    if (result) {
        *out = result.release();
        return PYGEN_RETURN;
    }
    replace_stop_iteration();
    *out = nullptr;
    return PYGEN_ERROR;
}

// The coroutine cannot go one level deeper: it ends with the
// RecursionError, as a host frame that cannot be entered unwinds (its
// awaited object let go with it).
PySendResult refuse_deeper(Coroutine* c, PyObject** out) noexcept
{
    drop_body(c);
    Py_CLEAR(c->run.awaiting);
    *out = nullptr;
    return PYGEN_ERROR;
}

// Runs the body from its start, or from the await where it waits; `value`
// is that await's result, taken (null: the pending exception is raised there).
PySendResult resume_body(Coroutine* c, PyObject* value, PyObject** out) noexcept
{
    // Running before the awaited object is let go: letting it go may run
    // code (a __del__, another thread) that resumes this coroutine, which
    // must then find it executing, as the host's own would be; and the
    // await's result (none at the start) is already where the body takes
    // it, out of that code's reach.
    c->state = State::running;
    Task::Handle body = body_of(c);
    body.promise().passed = value;
    Py_CLEAR(c->run.awaiting);
    Depth depth;
    if (depth.enter() < 0)
        return refuse_deeper(c, out);
    body.resume();
    return after_body(c, out);
}

// Resumes with `arg` sent in, or with the pending exception thrown in when
// `exc` is set.  Misuse is checked in the host's order.
PySendResult send_ex(Coroutine* c, PyObject* arg, bool exc, bool closing, PyObject** out) noexcept
{
    *out = nullptr;
    switch (c->state) {
    case State::created:
        if (!exc && arg && arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            add_traceback(short_name(c), first_line(c));
            return PYGEN_ERROR;
        }
        if (exc) {  // thrown in before the first step
            add_traceback(short_name(c), first_line(c));
            drop_body(c);
            if (!compat::kThrownStopIterationIsValue)
                replace_stop_iteration();
            return PYGEN_ERROR;
        }
        return resume_body(c, nullptr, out);
    case State::running:
    case State::delegating:
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    case State::finished:
        if (!closing)
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    case State::suspended:
        break;
    }
    // Thrown in (or resumed) at the await where the body waits: from here it
    // runs, even while the thrown exception is taken apart.
    c->state = State::running;
    // As if the awaited object had returned its value, where the host takes
    // it so.
    if (compat::kThrownStopIterationIsValue && exc && PyErr_ExceptionMatches(PyExc_StopIteration))
        return resume_body(c, compat::take_stop_iteration_value().release(), out);
    return resume_body(c, exc ? nullptr : Py_XNewRef(arg), out);
}

// send(): to the awaited object while the body waits on one, else to the
// body itself.
PySendResult send(Coroutine* c, PyObject* arg, PyObject** out) noexcept
{
    if (c->state == State::suspended && c->run.awaiting) {
        Depth depth;
        if (depth.enter() < 0)
            return refuse_deeper(c, out);
        PyObject* yielded = nullptr;
        PySendResult r;
        {
            StateGuard running(c, State::running);
            r = PyIter_Send(c->run.awaiting, arg ? arg : Py_None, &yielded);
        }
        if (r == PYGEN_NEXT) {
            *out = yielded;
            return PYGEN_NEXT;
        }
        return resume_body(c, r == PYGEN_RETURN ? yielded : nullptr, out);
    }
    if (c->state == State::created && (!arg || arg == Py_None)) {
        // The first resumption, as send_ex starts it.
        *out = nullptr;
        return resume_body(c, nullptr, out);
    }
    return send_ex(c, arg, false, false, out);
}

// The Python-level answer of send()/throw(): the yielded value, or null
// with StopIteration(value) or the error.
PyObject* as_result(PySendResult r, PyObject* value) noexcept
{
    if (r == PYGEN_NEXT)
        return value;
    if (r == PYGEN_RETURN) {
        // The value is wrapped only where the host would take it for
        // something else: a tuple for the exception's arguments, an
        // exception for the exception itself.  Otherwise the host makes
        // StopIteration(value) when it is needed, if at all.
        if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
            PyErr_SetObject(PyExc_StopIteration, value);
        } else if (PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value)) {
            PyErr_SetObject(PyExc_StopIteration, stop);
            Py_DECREF(stop);
        }
        Py_DECREF(value);
    }
    return nullptr;
}

// What throw(typ, val, tb) raises, made as the host's throw() makes it:
// the exception named, with the traceback that raising it would give it;
// null with the host's TypeError when the arguments name none.
Ref thrown_exception(PyObject* typ, PyObject* val, PyObject* tb) noexcept
{
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return Ref();
    }
    Ref exc;
    if (PyExceptionClass_Check(typ)) {
        PyObject* t = Py_NewRef(typ);
        PyObject* v = Py_XNewRef(val);
        PyObject* b = Py_XNewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        Py_XDECREF(t);
        exc = steal(v);
        if (exc)
            PyException_SetTraceback(exc.get(), b ? b : Py_None);
        Py_XDECREF(b);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return Ref();
        }
        exc = borrow(typ);
        if (tb)
            PyException_SetTraceback(exc.get(), tb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
    }
    return exc;
}

// Whether throw(typ, val, tb) names an exception (no TypeError), told
// without making it.
bool names_exception(PyObject* typ, PyObject* val, PyObject* tb) noexcept
{
    if (tb && tb != Py_None && !PyTraceBack_Check(tb))
        return false;
    if (PyExceptionClass_Check(typ))
        return true;
    return PyExceptionInstance_Check(typ) && (!val || val == Py_None);
}

// Resumes the body at its await with the pending exception raised there.
PyObject* throw_pending(Coroutine* c) noexcept
{
    PyObject* out = nullptr;
    PySendResult r = send_ex(c, Py_None, true, false, &out);
    return as_result(r, out);
}

PyObject* throw_here(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb) noexcept
{
    Ref exc = thrown_exception(typ, val, tb);
    if (!exc)
        return nullptr;
    compat::raise(std::move(exc));
    return throw_pending(c);
}

// Whether a throw() handed to `gen`, an exact host generator or
// coroutine, reaches an object of another type.  The host's own pass it
// down among themselves without calling throw() (so without its warning),
// and only such another object's throw() sees the arguments as given.
bool reaches_other_type(PyObject* gen) noexcept
{
    Ref at = borrow(gen);
    for (;;) {
        Ref next = host_awaiting(at.get());
        if (!next) {
            PyErr_Clear();
            return true;  // then as given, as the host hands it on
        }
        if (next.get() == Py_None)
            return false;
        if (!is_host_generator(next.get()))
            return true;
        at = std::move(next);
    }
}

// A three-argument throw() that goes on to `gen`, an exact host generator
// or coroutine, goes on as its one exception where that is the same
// throw: the host's generators below take it to a frame of theirs, and
// none of their throw() warns again.  It stays three arguments where an
// object of another type must see them, or where they name no exception
// and an awaited generator of the host's must be the one to say so.
bool as_one_exception(PyObject* gen, PyObject* typ, PyObject* val, PyObject* tb) noexcept
{
    if (names_exception(typ, val, tb))
        return !reaches_other_type(gen);
    Ref next = host_awaiting(gen);
    if (!next)
        PyErr_Clear();
    return next.get() == Py_None;
}

// Whether throw(typ, val, tb), with three arguments, goes on through
// coroutines of ours to a host generator or coroutine that takes the
// three arguments as given: that one's throw() then gives the warning of
// the form, the host's own outermost warning (the same text, from the
// same caller), and ours gives none.
bool warned_further_on(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb) noexcept
{
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit))
        return false;  // closes the awaited object instead
    while (c->state == State::suspended && c->run.awaiting) {
        PyObject* awaited = c->run.awaiting;
        if (!is_our_coroutine(awaited))
            return is_host_generator(awaited) && !as_one_exception(awaited, typ, val, tb);
        c = as_coro(awaited);
    }
    return false;
}

bool host_suspended(PyObject* gen) noexcept
{
    Ref flag = host_attr(gen, g_host.cr_suspended, g_host.gi_suspended,
                         PyCoro_CheckExact(gen) ? "cr_suspended" : "gi_suspended");
    if (!flag)
        PyErr_Clear();
    return flag.get() == Py_True;
}

// throw() into `c`.  `warned`: the warning of a three-argument throw() is
// out, or is not this call's to give; when it is not out, it is the throw()
// of the host generator further on (see warned_further_on) that gives it,
// and if that fails (warnings as errors), `refused` is set: as at the
// host's outermost throw(), nothing ran, and every coroutine of ours on
// the way gives the failure back unchanged.
PyObject* throw_in(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb, bool warned,
                   bool& refused) noexcept
{
    if (!(c->state == State::suspended && c->run.awaiting))
        return throw_here(c, typ, val, tb);
    if (check_stack() < 0)
        return throw_pending(c);
    Ref awaited = borrow(c->run.awaiting);
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
        int err;
        {
            StateGuard delegating(c, State::delegating);
            err = close_iter(awaited.get());
        }
        return err < 0 ? throw_pending(c) : throw_here(c, typ, val, tb);
    }
    PyObject* ret;
    if (is_our_coroutine(awaited.get())) {
        StateGuard delegating(c, State::delegating);
        ret = throw_in(as_coro(awaited.get()), typ, val, tb, warned, refused);
    } else {
        Ref exc;  // set: the throw goes on as this one exception
        if (compat::kThreeArgumentThrowWarns && val && is_host_generator(awaited.get()) &&
            as_one_exception(awaited.get(), typ, val, tb)) {
            exc = thrown_exception(typ, val, tb);
            if (!exc)  // the awaited generator would refuse it, untouched
                return throw_pending(c);
        }
        Ref method;
        if (compat::optional_attr(awaited.get(), names().throw_, method) < 0)
            return nullptr;
        if (!method)
            return throw_here(c, typ, val, tb);
        StateGuard delegating(c, State::delegating);
        ret = exc ? PyObject_CallOneArg(method.get(), exc.get())
                  : PyObject_CallFunctionObjArgs(method.get(), typ, val, tb, nullptr);
        // A host generator still suspended did not run: its throw() failed
        // on the warning that stands for ours (the host's own failing
        // lookup of a throw() further on leaves it suspended too, but
        // raises something else, and goes on into our body).
        refused = !ret && !warned && val && is_host_generator(awaited.get()) &&
                  PyErr_ExceptionMatches(PyExc_DeprecationWarning) &&
                  host_suspended(awaited.get());
    }
    if (ret)
        return ret;  // the awaited object goes on: its yield is ours
    if (refused)
        return nullptr;
    // The awaited object finished: its return value, or its exception,
    // continues the body at the await.
    Ref value;
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        value = compat::take_stop_iteration_value();
    // Two statements: `out` is read only after the body has filled it.
    PyObject* out = nullptr;
    PySendResult r = resume_body(c, value.release(), &out);
    return as_result(r, out);
}

PyObject* close(Coroutine* c) noexcept
{
    if (c->state == State::created || c->state == State::finished) {
        drop_body(c);
        Py_RETURN_NONE;
    }
    int err = 0;
    if (c->state == State::suspended && c->run.awaiting) {
        Ref awaited = borrow(c->run.awaiting);
        StateGuard delegating(c, State::delegating);
        err = check_stack() < 0 ? -1 : close_iter(awaited.get());
    }
    if (err == 0)
        PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* out = nullptr;
    PySendResult r = send_ex(c, Py_None, true, true, &out);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN)  // it returned while being closed
        return compat::close_result(out);
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        return compat::close_result(compat::take_stop_iteration_value().release());
    return nullptr;
}

// ---------------------------------------------------------------------------
// The coroutine type

PySendResult am_send(PyObject* self, PyObject* arg, PyObject** out) noexcept
{
    return send(as_coro(self), arg, out);
}

PyObject* method_send(PyObject* self, PyObject* arg) noexcept
{
    PyObject* out = nullptr;
    PySendResult r = send(as_coro(self), arg, &out);
    return as_result(r, out);
}

// throw(value) and throw(type[, value[, traceback]]), with the host's
// checks.  `may_warn`: whether this throw() gives the warning of the
// three-argument form.
PyObject* throw_from(Coroutine* c, PyObject* const* args, Py_ssize_t nargs, bool may_warn) noexcept
{
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected %s %d argument%s, got %zd",
                     nargs < 1 ? "at least" : "at most", nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s",
                     nargs);
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    bool warned = true;
    if (may_warn && val && compat::kThreeArgumentThrowWarns) {
        warned = !warned_further_on(c, typ, val, tb);
        if (warned && compat::warn_three_argument_throw() < 0)
            return nullptr;
    }
    bool refused = false;
    return throw_in(c, typ, val, tb, warned, refused);
}

PyObject* method_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept
{
    return throw_from(as_coro(self), args, nargs, true);
}

PyObject* method_close(PyObject* self, PyObject*) noexcept { return close(as_coro(self)); }

PyObject* am_await(PyObject* self) noexcept;

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_coro(self)->run.name); }
PyObject* get_qualname(PyObject* self, void*) noexcept
{
    return Py_NewRef(as_coro(self)->run.qualname);
}
int set_name(PyObject* self, PyObject* value, void*) noexcept
{
    return set_str(&as_coro(self)->run.name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept
{
    return set_str(&as_coro(self)->run.qualname, value, "__qualname__ must be set to a string object");
}
PyObject* get_await(PyObject* self, void*) noexcept
{
    PyObject* a = waiting_on(as_coro(self));
    return Py_NewRef(a ? a : Py_None);
}
PyObject* get_running(PyObject* self, void*) noexcept
{
    State state = as_coro(self)->state;
    return PyBool_FromLong(state == State::running || state == State::delegating);
}
// 3.11 hosts have it too, and their inspect.getcoroutinestate reads it.
PyObject* get_suspended(PyObject* self, void*) noexcept
{
    return PyBool_FromLong(as_coro(self)->state == State::suspended);
}
PyObject* get_code(PyObject* self, void*) noexcept
{
    return Py_NewRef(as_coro(self)->function->code);
}
PyObject* get_frame(PyObject* self, void*) noexcept
{
    Coroutine* c = as_coro(self);
    if (c->state == State::finished)
        Py_RETURN_NONE;
    Extra* extra = extra_of(c);
    if (!extra)
        return nullptr;
    if (!extra->frame) {
        PyFrameObject* f = PyFrame_New(PyThreadState_Get(),
                                       reinterpret_cast<PyCodeObject*>(c->function->code),
                                       module_globals(), nullptr);
        if (!f)
            return nullptr;
        extra->frame = reinterpret_cast<PyObject*>(f);
    }
    return Py_NewRef(extra->frame);
}
PyObject* get_origin(PyObject* self, void*) noexcept
{
    Extra* extra = as_coro(self)->run.extra;
    return Py_NewRef(extra && extra->origin ? extra->origin : Py_None);
}

PyObject* method_sizeof(PyObject* self, PyObject*) noexcept
{
    Coroutine* c = as_coro(self);
    // The frame's memory stays with the object, as the host's does.
    return PyLong_FromSize_t(kFrameAt + c->capacity);
}

PyObject* repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(self)->run.qualname, self);
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    Coroutine* c = as_coro(self);
    Py_VISIT(reinterpret_cast<PyObject*>(c->function));
    Py_VISIT(c->run.name);
    Py_VISIT(c->run.qualname);
    Py_VISIT(c->run.awaiting);
    if (c->run.extra) {
        Py_VISIT(c->run.extra->frame);
        Py_VISIT(c->run.extra->origin);
    }
    if (c->has_body) {
        const BodyLayout& layout = c->function->body;
        auto* frame = static_cast<char*>(frame_of(c));
        for (int i = 0; i < layout.nheld; ++i)
            Py_VISIT(reinterpret_cast<Ref*>(frame + layout.held_at[i])->get());
    }
    return 0;
}

int clear(PyObject* self) noexcept
{
    Coroutine* c = as_coro(self);
    drop_body(c);  // finished first: what letting go of the awaited object runs cannot resume it
    Py_CLEAR(c->run.awaiting);
    return 0;
}

// warnings.warn(text, RuntimeWarning, 1, coro): the coroutine is the
// warning's source, as the host gives it, so that a recorded warning and
// tracemalloc's report can name it.  Without the warnings module (late in
// shutdown) the warning goes out without its source.
// The text of the never-awaited warning: with origin tracking, followed by
// where the coroutine was made, as the host's warnings module writes it.
Ref never_awaited_text(Coroutine* c) noexcept
{
    Ref text = steal(PyUnicode_FromFormat("coroutine '%.50S' was never awaited", c->run.qualname));
    PyObject* origin = c->run.extra ? c->run.extra->origin : nullptr;
    if (!text || !origin)
        return text;
    // "".join(traceback.format_list([(file, line, name, linecache.getline(file, line))
    //                                for file, line, name in reversed(origin)]))
    Ref linecache = steal(PyImport_Import(names().linecache));
    Ref traceback = linecache ? steal(PyImport_Import(names().traceback)) : Ref();
    const Py_ssize_t n = PyTuple_GET_SIZE(origin);
    Ref entries = traceback ? steal(PyList_New(n)) : Ref();
    if (!entries)
        return Ref();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* info = PyTuple_GET_ITEM(origin, n - 1 - i);
        Ref line = steal(PyObject_CallMethodObjArgs(linecache.get(), names().getline,
                                                    PyTuple_GET_ITEM(info, 0),
                                                    PyTuple_GET_ITEM(info, 1), nullptr));
        PyObject* entry = line ? PyTuple_Pack(4, PyTuple_GET_ITEM(info, 0), PyTuple_GET_ITEM(info, 1),
                                              PyTuple_GET_ITEM(info, 2), line.get())
                               : nullptr;
        if (!entry)
            return Ref();
        PyList_SET_ITEM(entries.get(), i, entry);
    }
    Ref lines = steal(PyObject_CallMethodObjArgs(traceback.get(), names().format_list,
                                                 entries.get(), nullptr));
    Ref empty = lines ? steal(PyUnicode_FromString("")) : Ref();
    Ref joined = empty ? steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
    Ref whole = joined ? steal(PyUnicode_FromFormat(
                             "%U\nCoroutine created at (most recent call last)\n%U",
                             text.get(), joined.get()))
                       : Ref();
    Ref feed = whole ? steal(PyUnicode_FromString("\n")) : Ref();
    return feed ? steal(PyObject_CallMethodObjArgs(whole.get(), names().rstrip, feed.get(),
                                                   nullptr))
                : Ref();
}

int warn_never_awaited(PyObject* self) noexcept
{
    Ref text = never_awaited_text(as_coro(self));
    if (!text)
        return -1;
    Ref warnings = steal(PyImport_GetModule(names().warnings));
    Ref warn;
    if (warnings && compat::optional_attr(warnings.get(), names().warn, warn) < 0)
        return -1;
    if (!warn)
        return PyErr_Occurred() ? -1 : PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", text.get());
    Ref level = steal(PyLong_FromLong(1));
    if (!level)
        return -1;
    PyObject* args[] = {text.get(), PyExc_RuntimeWarning, level.get(), self};
    Ref done = steal(PyObject_Vectorcall(warn.get(), args, 4, nullptr));
    return done ? 0 : -1;
}

// The host's finaliser: warns about a coroutine that never started, closes
// one that waits, and reports a failure of that closing as unraisable.
void finalize(PyObject* self) noexcept
{
    Coroutine* c = as_coro(self);
    // The host calls this once per object, marking it finalised as it
    // does; kept here too, where dealloc reads it without a call.
    c->finalized = true;
    if (c->state == State::finished)
        return;
    compat::PendingError saved;
    if (c->state == State::created) {
        if (warn_never_awaited(self) < 0)
            PyErr_WriteUnraisable(self);
        return;
    }
    PyObject* result = close(c);
    if (result)
        Py_DECREF(result);
    else
        PyErr_WriteUnraisable(self);
}

// Coroutine objects kept for the next calls, as the host keeps its
// frames: making a coroutine then allocates nothing.  Each is untracked,
// holds nothing and was never finalised (the host finalises an object
// once, and would not finalise a reused one again).  An object goes in
// only after everything it held is released, and comes out in one step,
// so no code that a release runs (a finaliser, another thread) can meet
// one half kept.
struct Spares {
    static constexpr int kMax = 8;
    Coroutine* kept[kMax];
    int count;
};
Spares g_spares;

Coroutine* take_spare(std::size_t size) noexcept
{
    for (int i = g_spares.count - 1; i >= 0; --i) {
        Coroutine* c = g_spares.kept[i];
        if (c->capacity >= size) {
            g_spares.kept[i] = g_spares.kept[--g_spares.count];
            PyObject_InitVar(reinterpret_cast<PyVarObject*>(c), &CoroutineType,
                             static_cast<Py_ssize_t>(size));
            return c;
        }
    }
    return nullptr;
}

void dealloc(PyObject* self) noexcept
{
    Coroutine* c = as_coro(self);
    PyObject_GC_UnTrack(self);
    if (c->function) {  // else never adopted, freed with its frame: never seen by anyone
        if (c->weakrefs)
            PyObject_ClearWeakRefs(self);
        // The finaliser has work only while the body is alive (not started,
        // or waiting); a finished coroutine just goes.
        if (c->state != State::finished) {
            PyObject_GC_Track(self);
            if (PyObject_CallFinalizerFromDealloc(self) < 0)
                return;  // resurrected
            PyObject_GC_UnTrack(self);
        }
        if (c->has_body)
            drop_body(c);
        Py_CLEAR(c->run.awaiting);
        Py_CLEAR(c->function);
        Py_CLEAR(c->run.name);
        Py_CLEAR(c->run.qualname);
        drop_extra(c);
    }
    if (g_spares.count < Spares::kMax && !c->finalized)
        g_spares.kept[g_spares.count++] = c;
    else
        PyObject_GC_Del(self);
}

// The host coroutine's own documentation, which help() and IDEs show.
constexpr const char* kSendDoc =
    "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.";
constexpr const char* kCloseDoc = "close() -> raise GeneratorExit inside coroutine.";

PyMethodDef coroutine_methods[] = {
    {"send", method_send, METH_O, kSendDoc},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_throw)),
     METH_FASTCALL, compat::kThrowDoc},
    {"close", method_close, METH_NOARGS, kCloseDoc},
    {"__sizeof__", method_sizeof, METH_NOARGS, "gen.__sizeof__() -> size of gen in memory, in bytes"},
    compat::kCoroutineClassGetItem,
    {nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, set_name},
    {"__qualname__", get_qualname, set_qualname},
    {"cr_await", get_await, nullptr, "object being awaited on, or None"},
    {"cr_running", get_running, nullptr},
    {"cr_frame", get_frame, nullptr},
    // cr_code is read-only before 3.12, cr_origin always, as on the host
    {"cr_code", get_code, compat::kHost312 ? nullptr : readonly_member},
    {"cr_origin", get_origin, readonly_member},
    {"cr_suspended", get_suspended, nullptr},
    {nullptr},
};

PyAsyncMethods coroutine_async = {
    .am_await = am_await,
    .am_send = am_send,
};

PyTypeObject CoroutineType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "coroutine",
    .tp_basicsize = kFrameAt,
    .tp_itemsize = 1,
    .tp_dealloc = dealloc,
    .tp_as_async = &coroutine_async,
    .tp_repr = repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = traverse,
    .tp_clear = clear,
    .tp_weaklistoffset = offsetof(Coroutine, weakrefs),
    .tp_methods = coroutine_methods,
    .tp_getset = coroutine_getset,
    .tp_finalize = finalize,
};

// ---------------------------------------------------------------------------
// The iterator of __await__: forwards to its coroutine.

struct Wrapper {
    PyObject_HEAD
    Coroutine* coroutine;  // strong
    bool warns;            // its throw() warns of the three-argument form (see wrapper_throw)
};

Coroutine* wrapped(PyObject* self) { return reinterpret_cast<Wrapper*>(self)->coroutine; }

// The send slot is the iterator's primitive: PyIter_Send (a 3.11 host's
// await, asyncio's Task) goes straight to the coroutine, and a return
// value needs no StopIteration made and caught again.
PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** out) noexcept
{
    return send(wrapped(self), arg, out);
}

// A 3.12+ host awaits through the iterator protocol instead.
PyObject* wrapper_next(PyObject* self) noexcept
{
    PyObject* out = nullptr;
    PySendResult r = send(wrapped(self), nullptr, &out);
    if (r == PYGEN_RETURN && out == Py_None) {  // an exhausted iterator, value None
        Py_DECREF(out);
        return nullptr;
    }
    return as_result(r, out);
}
PyObject* wrapper_send(PyObject* self, PyObject* arg) noexcept
{
    return method_send(reinterpret_cast<PyObject*>(wrapped(self)), arg);
}
// The iterator that __await__() hands out warns of the three-argument
// form, as the host's own does.  The one that a host coroutine's await
// makes does not: the host coroutine hands a throw() on to it after its
// own throw() gave the warning, and with a native coroutine in our place
// it would hand it on without calling throw() again, so that one warning
// is all.
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept
{
    return throw_from(wrapped(self), args, nargs, reinterpret_cast<Wrapper*>(self)->warns);
}
PyObject* wrapper_close(PyObject* self, PyObject*) noexcept { return close(wrapped(self)); }

PyObject* wrapper_new(PyTypeObject*, PyObject*, PyObject*) noexcept
{
    PyErr_SetString(PyExc_TypeError, "cannot instantiate type, use 'await coroutine' instead");
    return nullptr;
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    Py_VISIT(reinterpret_cast<PyObject*>(wrapped(self)));
    return 0;
}

// One iterator kept for the next await, as asyncio keeps its Future
// iterators: an await by host code then allocates nothing.  Untracked and
// holding nothing while kept; as with the coroutines, it goes in only
// after its coroutine is released.
Wrapper* g_spare_wrapper = nullptr;

void wrapper_dealloc(PyObject* self) noexcept
{
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<Wrapper*>(self)->coroutine);
    if (!g_spare_wrapper)
        g_spare_wrapper = reinterpret_cast<Wrapper*>(self);
    else
        PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, kSendDoc},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)),
     METH_FASTCALL, compat::kThrowDoc},
    {"close", wrapper_close, METH_NOARGS, kCloseDoc},
    {nullptr},
};

PyAsyncMethods wrapper_async = {
    .am_send = wrapper_am_send,
};

PyTypeObject WrapperType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "coroutine_wrapper",
    .tp_basicsize = sizeof(Wrapper),
    .tp_dealloc = wrapper_dealloc,
    .tp_as_async = &wrapper_async,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = wrapper_traverse,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = wrapper_next,
    .tp_methods = wrapper_methods,
    .tp_new = wrapper_new,
};

PyObject* make_wrapper(PyObject* self, bool warns) noexcept
{
    Wrapper* w = std::exchange(g_spare_wrapper, nullptr);
    if (w)
        PyObject_Init(reinterpret_cast<PyObject*>(w), &WrapperType);
    else if (!(w = PyObject_GC_New(Wrapper, &WrapperType)))
        return nullptr;
    w->coroutine = reinterpret_cast<Coroutine*>(Py_NewRef(self));
    w->warns = warns;
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

// __await__(): the slot that PyType_Ready finds, and so the one that the
// type's `__await__` wrapper calls for good.  As the host's, it hands out
// the iterator whatever the coroutine's state: resuming it through the
// iterator then meets the coroutine's own checks.
PyObject* am_await(PyObject* self) noexcept { return make_wrapper(self, true); }

// The slot once the type is ready, which the host's await reads at each
// await (see wrapper_throw).  An await refuses a coroutine that another
// already awaits, as the host's own await does.
PyObject* awaited_by_host(PyObject* self) noexcept
{
    if (waiting_on(as_coro(self))) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return make_wrapper(self, false);
}

}  // namespace


void* Task::promise_type::operator new(std::size_t size) noexcept
{
    Coroutine* c = take_spare(size);
    if (!c) {
        c = PyObject_GC_NewVar(Coroutine, &CoroutineType, static_cast<Py_ssize_t>(size));
        if (!c)
            return nullptr;
        c->capacity = static_cast<std::uint32_t>(size);
    }
    c->function = nullptr;
    c->made.size = size;
    c->weakrefs = nullptr;
    c->state = State::created;
    c->finalized = false;
    c->has_body = true;
    return frame_of(c);
}

void Task::promise_type::operator delete(void* frame) noexcept
{
    // An adopted object keeps the memory until it goes itself; one never
    // adopted (its Task dropped unstarted) goes with its frame.
    Coroutine* c = owner_of(frame);
    if (!c->function)
        Py_DECREF(c);
}

bool Resume::await_suspend(Task::Handle body) noexcept
{
    Task::promise_type& p = body.promise();
    assert(&p == &promise());
    if (!p.passed)
        return false;  // the call that should have made it failed: resumes with its error
    Ref it = awaitable_iter(steal(std::exchange(p.passed, nullptr)));
    if (!it)
        return false;  // resumes at once with the error
    PyObject* yielded = nullptr;
    PySendResult r = PyIter_Send(it.get(), Py_None, &yielded);
    if (r == PYGEN_NEXT) {
        p.passed = yielded;
        owner_of(body.address())->run.awaiting = it.release();
        return true;
    }
    // Finished at once: no suspension.  The result is on this body's own
    // promise before the iterator goes, since letting it go can run
    // anything.
    p.passed = r == PYGEN_RETURN ? yielded : nullptr;
    return false;
}

int ready_coroutine_types() noexcept
{
    if (!g_host.cr_await)
        g_host = {compat::host_getter(&PyCoro_Type, "cr_await"),
                  compat::host_getter(&PyCoro_Type, "cr_suspended"),
                  compat::host_getter(&PyGen_Type, "gi_yieldfrom"),
                  compat::host_getter(&PyGen_Type, "gi_suspended")};
    if (!(CoroutineType.tp_flags & Py_TPFLAGS_READY)) {
        if (PyType_Ready(&CoroutineType) < 0)
            return -1;
        coroutine_async.am_await = awaited_by_host;
    }
    if (!(WrapperType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&WrapperType) < 0)
        return -1;
    return 0;
}

namespace {

// Where the call that made `c` came from, as the host records it for its
// own coroutines while origin tracking is on: up to `depth` frames from the
// caller outwards, each (file name, line, function name).
int record_origin(Coroutine* c, int depth) noexcept
{
    auto back = [](PyObject* frame) {
        return steal(reinterpret_cast<PyObject*>(
            PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame))));
    };
    Ref caller = borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    int count = 0;
    for (Ref at = caller; at && count < depth; ++count)
        at = back(at.get());
    Ref origin = steal(PyTuple_New(count));
    if (!origin)
        return -1;
    Ref at = caller;
    for (int i = 0; i < count; ++i) {
        auto* frame = reinterpret_cast<PyFrameObject*>(at.get());
        Ref code = steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        auto* co = reinterpret_cast<PyCodeObject*>(code.get());
        PyObject* info = Py_BuildValue("OiO", co->co_filename, PyFrame_GetLineNumber(frame),
                                       co->co_name);
        if (!info)
            return -1;
        PyTuple_SET_ITEM(origin.get(), i, info);
        at = back(at.get());
    }
    Extra* extra = extra_of(c);
    if (!extra)
        return -1;
    extra->origin = origin.release();
    return 0;
}

}  // namespace

PyObject* start_coroutine(Function* f, Task body) noexcept
{
    // Failing here is failing at the call, as a binding error does: the
    // entry names the member at its first line.
    Task::Handle h = body.release();
    if (!h) {
        PyErr_NoMemory();
        add_member_traceback(f->def->qualname, f->def->line);
        return nullptr;
    }
    Coroutine* c = owner_of(h.address());
    if (!f->body.size)
        f->body = c->made;  // the member's one body: the same every call
    c->function = reinterpret_cast<Function*>(Py_NewRef(reinterpret_cast<PyObject*>(f)));
    c->run.name = Py_NewRef(f->name);
    c->run.qualname = Py_NewRef(f->qualname);
    c->run.awaiting = nullptr;
    c->run.extra = nullptr;
    const int depth = compat::origin_tracking_depth(compat::current_thread());
    if (depth > 0 && record_origin(c, depth) < 0) {
        drop_body(c);  // finished: it goes without the never-awaited warning
        Py_DECREF(c);
        add_member_traceback(f->def->qualname, f->def->line);
        return nullptr;
    }
    PyObject_GC_Track(c);
    return reinterpret_cast<PyObject*>(c);
}

}  // namespace frame
