#include "frame/coroutine.hpp"

#include "frame/compat.hpp"
#include "frame/running.hpp"
#include "frame/names.hpp"
#include "frame/traceback.hpp"

#include <cstddef>

namespace frame {

// `delegating`: running on into the awaited object by throw() or close().
// As in the host, the coroutine then runs (cr_running, "already executing")
// and still waits on that object (cr_await, "being awaited already"); while
// it sends on into it, it only runs.
enum class State : unsigned char { created, suspended, running, delegating, finished };

// The body's frame follows the object in the same block (ob_size is its
// size), from the moment the body is called; the object is handed out
// only when start_coroutine adopts it.  The frame lives until the body is
// done (state finished), its memory until the object goes.
struct Coroutine {
    PyObject_VAR_HEAD
    Function* function;   // strong; null until adopted
    PyObject* name;       // strong
    PyObject* qualname;   // strong
    PyObject* awaiting;   // strong: the iterator of the awaited object, while suspended
    PyObject* frame;      // cr_frame, made on first read
    PyObject* weakrefs;
    State state;
};

namespace {

constexpr std::size_t kFrameAt = (sizeof(Coroutine) + 15) & ~std::size_t{15};

void* frame_of(Coroutine* c) { return reinterpret_cast<char*>(c) + kFrameAt; }
Coroutine* owner_of(void* frame)
{
    return reinterpret_cast<Coroutine*>(static_cast<char*>(frame) - kFrameAt);
}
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
// "being awaited already"): only while suspended there.  While the
// coroutine runs on into it, it counts as executing, not as awaiting.
PyObject* waiting_on(Coroutine* c)
{
    return c->state == State::suspended || c->state == State::delegating ? c->awaiting : nullptr;
}

// The host coroutine's own cr_await getter (see ready_coroutine_types).
getter g_host_cr_await = nullptr;

// The iterator that `await o` drives, with the host's checks and texts.
Ref awaitable_iter(PyObject* o) noexcept
{
    if (is_our_coroutine(o)) {
        if (waiting_on(as_coro(o))) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return Ref();
        }
        return borrow(o);
    }
    if (PyCoro_CheckExact(o)) {
        Ref awaited = steal(g_host_cr_await ? g_host_cr_await(o, nullptr)
                                            : PyObject_GetAttr(o, names().cr_await));
        if (!awaited)
            return Ref();
        if (awaited.get() != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return Ref();
        }
        return borrow(o);
    }
    if (compat::is_iterable_coroutine(o))
        return borrow(o);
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

// close() of the awaited object on the way out: 0, or -1 with its error.
int close_iter(PyObject* it) noexcept
{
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

void drop_body(Coroutine* c) noexcept
{
    const bool alive = c->state != State::finished;
    c->state = State::finished;
    Py_CLEAR(c->frame);
    if (alive) {
        Task::Handle body = body_of(c);
        Py_CLEAR(body.promise().out);
        body.destroy();
    }
}

// A StopIteration must not end the caller's iteration as if the body had
// returned.
void replace_stop_iteration() noexcept
{
    if (!PyErr_ExceptionMatches(PyExc_StopIteration))
        return;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* cause = PyErr_GetRaisedException();
#else
    PyObject *type, *cause, *tb;
    PyErr_Fetch(&type, &cause, &tb);
    PyErr_NormalizeException(&type, &cause, &tb);
    if (tb)
        PyException_SetTraceback(cause, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* error = PyErr_GetRaisedException();
#else
    PyObject *etype, *error, *etb;
    PyErr_Fetch(&etype, &error, &etb);
    PyErr_NormalizeException(&etype, &error, &etb);
    Py_XDECREF(etype);
    Py_XDECREF(etb);
#endif
    PyException_SetCause(error, Py_NewRef(cause));
    PyException_SetContext(error, cause);
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), error, nullptr);
#endif
}

// Where the body stands after it ran: suspended at an await (it yields what
// the awaited object yielded), or finished.
PySendResult after_body(Coroutine* c, PyObject** out) noexcept
{
    Task::Handle body = body_of(c);
    Task::promise_type& p = body.promise();
    if (!body.done()) {
        c->state = State::suspended;
        *out = std::exchange(p.out, nullptr);
        return PYGEN_NEXT;
    }
    Ref result = steal(std::exchange(p.out, nullptr));
    drop_body(c);
    if (result) {
        *out = result.release();
        return PYGEN_RETURN;
    }
    replace_stop_iteration();
    *out = nullptr;
    return PYGEN_ERROR;
}

// Runs the body from its start, or from the await where it waits; `value`
// is that await's result (null: the pending exception is raised there).
PySendResult resume_body(Coroutine* c, Ref value, PyObject** out) noexcept
{
    // Running before the awaited object is let go: letting it go may run
    // code (a __del__) that resumes this coroutine, which must then find it
    // executing, as the host's own would be.
    c->state = State::running;
    Py_CLEAR(c->awaiting);
    g_handoff = value.release();  // the await's result; none at the start
    body_of(c).resume();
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
            // A 3.12+ host lets a StopIteration thrown in here out unchanged.
            if (!compat::kHost312)
                replace_stop_iteration();
            return PYGEN_ERROR;
        }
        return resume_body(c, Ref(), out);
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
    // On a 3.12+ host a StopIteration thrown in at an await is that await's
    // value, as if the awaited object had returned it.
    if (compat::kHost312 && exc && PyErr_ExceptionMatches(PyExc_StopIteration))
        return resume_body(c, compat::take_stop_iteration_value(), out);
    return resume_body(c, exc ? Ref() : borrow(arg), out);
}

// send(): to the awaited object while the body waits on one, else to the
// body itself.
PySendResult send(Coroutine* c, PyObject* arg, PyObject** out) noexcept
{
    if (c->state == State::suspended && c->awaiting) {
        c->state = State::running;
        PyObject* yielded = nullptr;
        PySendResult r = PyIter_Send(c->awaiting, arg ? arg : Py_None, &yielded);
        if (r == PYGEN_NEXT) {
            c->state = State::suspended;
            *out = yielded;
            return PYGEN_NEXT;
        }
        return resume_body(c, r == PYGEN_RETURN ? steal(yielded) : Ref(), out);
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
        if (value == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            // Wrapped, so a tuple is not taken apart as the exception's arguments.
            PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
            if (stop) {
                PyErr_SetObject(PyExc_StopIteration, stop);
                Py_DECREF(stop);
            }
        }
        Py_DECREF(value);
    }
    return nullptr;
}

PyObject* throw_here(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb) noexcept
{
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Ref type = borrow(typ);
    Ref value = borrow(val);
    Ref traceback = borrow(tb);
    if (PyExceptionClass_Check(typ)) {
        PyObject* t = type.release();
        PyObject* v = value.release();
        PyObject* b = traceback.release();
        PyErr_NormalizeException(&t, &v, &b);
        type = steal(t);
        value = steal(v);
        traceback = steal(b);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        value = borrow(typ);
        type = borrow(reinterpret_cast<PyObject*>(Py_TYPE(typ)));
        if (!traceback)
            traceback = steal(PyException_GetTraceback(value.get()));
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    PyErr_Restore(type.release(), value.release(), traceback.release());
    PyObject* out = nullptr;
    PySendResult r = send_ex(c, Py_None, true, false, &out);
    return as_result(r, out);
}

PyObject* throw_in(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb) noexcept
{
    if (!(c->state == State::suspended && c->awaiting))
        return throw_here(c, typ, val, tb);
    Ref awaited = borrow(c->awaiting);
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
        c->state = State::delegating;
        int err = close_iter(awaited.get());
        c->state = State::suspended;
        if (err < 0) {
            PyObject* out = nullptr;
            PySendResult r = send_ex(c, Py_None, true, false, &out);
            return as_result(r, out);
        }
        return throw_here(c, typ, val, tb);
    }
    PyObject* ret;
    c->state = State::delegating;
    if (is_our_coroutine(awaited.get())) {
        ret = throw_in(as_coro(awaited.get()), typ, val, tb);
    } else {
        Ref method;
        if (compat::optional_attr(awaited.get(), names().throw_, method) < 0) {
            c->state = State::suspended;
            return nullptr;
        }
        if (!method) {
            c->state = State::suspended;
            return throw_here(c, typ, val, tb);
        }
        ret = PyObject_CallFunctionObjArgs(method.get(), typ, val, tb, nullptr);
    }
    if (ret) {
        c->state = State::suspended;
        return ret;  // the awaited object goes on: its yield is ours
    }
    // The awaited object finished: its return value, or its exception,
    // continues the body at the await (still executing until then).
    Ref value;
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        value = compat::take_stop_iteration_value();
    // Two statements: `out` is read only after the body has filled it.
    PyObject* out = nullptr;
    PySendResult r = resume_body(c, std::move(value), &out);
    return as_result(r, out);
}

PyObject* close(Coroutine* c) noexcept
{
    if (c->state == State::created || c->state == State::finished) {
        drop_body(c);
        Py_RETURN_NONE;
    }
    int err = 0;
    if (c->state == State::suspended && c->awaiting) {
        c->state = State::delegating;
        err = close_iter(c->awaiting);
        c->state = State::suspended;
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
    if (r == PYGEN_RETURN) {
        PyErr_SetObject(PyExc_StopIteration, out);
        Py_DECREF(out);
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        return compat::close_result_from_stop_iteration();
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

PyObject* method_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept
{
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected %s %d argument%s, got %zd",
                     nargs < 1 ? "at least" : "at most", nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s",
                     nargs);
        return nullptr;
    }
    if (compat::warn_three_argument_throw(nargs) < 0)
        return nullptr;
    return throw_in(as_coro(self), args[0], nargs > 1 ? args[1] : nullptr,
                    nargs > 2 ? args[2] : nullptr);
}

PyObject* method_close(PyObject* self, PyObject*) noexcept { return close(as_coro(self)); }

PyObject* am_await(PyObject* self) noexcept;

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_coro(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept
{
    return Py_NewRef(as_coro(self)->qualname);
}
int set_name(PyObject* self, PyObject* value, void*) noexcept
{
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_SETREF(as_coro(self)->name, Py_NewRef(value));
    return 0;
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept
{
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_SETREF(as_coro(self)->qualname, Py_NewRef(value));
    return 0;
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
    if (!c->frame) {
        PyFrameObject* f = PyFrame_New(PyThreadState_Get(),
                                       reinterpret_cast<PyCodeObject*>(c->function->code),
                                       module_globals(), nullptr);
        if (!f)
            return nullptr;
        c->frame = reinterpret_cast<PyObject*>(f);
    }
    return Py_NewRef(c->frame);
}
PyObject* get_origin(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* method_sizeof(PyObject* self, PyObject*) noexcept
{
    Coroutine* c = as_coro(self);
    // The frame's memory stays with the object, as the host's does.
    return PyLong_FromSize_t(kFrameAt + static_cast<std::size_t>(Py_SIZE(c)));
}

PyObject* repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(self)->qualname, self);
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    Coroutine* c = as_coro(self);
    Py_VISIT(reinterpret_cast<PyObject*>(c->function));
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    Py_VISIT(c->awaiting);
    Py_VISIT(c->frame);
    if (c->state != State::finished) {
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
    Py_CLEAR(c->awaiting);
    return 0;
}

// warnings.warn(text, RuntimeWarning, 1, coro): the coroutine is the
// warning's source, as the host gives it, so that a recorded warning and
// tracemalloc's report can name it.  Without the warnings module (late in
// shutdown) the warning goes out without its source.
int warn_never_awaited(PyObject* self, PyObject* qualname) noexcept
{
    Ref text = steal(PyUnicode_FromFormat("coroutine '%.50S' was never awaited", qualname));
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
    if (c->state == State::finished)
        return;
    compat::PendingError saved;
    if (c->state == State::created) {
        if (warn_never_awaited(self, c->qualname) < 0)
            PyErr_WriteUnraisable(self);
        return;
    }
    PyObject* result = close(c);
    if (result)
        Py_DECREF(result);
    else
        PyErr_WriteUnraisable(self);
}

void dealloc(PyObject* self) noexcept
{
    Coroutine* c = as_coro(self);
    if (!c->function) {  // never adopted, freed with its frame: never seen by anyone
        PyObject_GC_Del(self);
        return;
    }
    PyObject_GC_UnTrack(self);
    if (c->weakrefs)
        PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected
    PyObject_GC_UnTrack(self);
    drop_body(c);
    Py_CLEAR(c->awaiting);
    Py_CLEAR(c->function);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    PyObject_GC_Del(self);
}

// The host coroutine's own documentation, which help() and IDEs show.
constexpr const char* kSendDoc =
    "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.";
constexpr const char* kThrowDoc =
    "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next "
    "iterated value or raise\nStopIteration."
#if PY_VERSION_HEX >= 0x030C0000
    "\nthe (type, val, tb) signature is deprecated, \nand may be removed in a future version of "
    "Python."
#endif
    ;
constexpr const char* kCloseDoc = "close() -> raise GeneratorExit inside coroutine.";

PyMethodDef coroutine_methods[] = {
    {"send", method_send, METH_O, kSendDoc},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_throw)),
     METH_FASTCALL, kThrowDoc},
    {"close", method_close, METH_NOARGS, kCloseDoc},
    {"__sizeof__", method_sizeof, METH_NOARGS, "gen.__sizeof__() -> size of gen in memory, in bytes"},
#if PY_VERSION_HEX >= 0x030D0000
    // As on the host's type: coroutine[YieldT, SendT, ReturnT].
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585"},
#endif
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
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept
{
    return method_throw(reinterpret_cast<PyObject*>(wrapped(self)), args, nargs);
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
// holding nothing while kept.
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
     METH_FASTCALL, kThrowDoc},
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

PyObject* am_await(PyObject* self) noexcept
{
    if (waiting_on(as_coro(self))) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    Wrapper* w = std::exchange(g_spare_wrapper, nullptr);
    if (w)
        PyObject_Init(reinterpret_cast<PyObject*>(w), &WrapperType);
    else if (!(w = PyObject_GC_New(Wrapper, &WrapperType)))
        return nullptr;
    w->coroutine = reinterpret_cast<Coroutine*>(Py_NewRef(self));
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

}  // namespace

BodyLayout g_body_made_last;
PyObject* g_handoff = nullptr;

void* Task::promise_type::operator new(std::size_t size) noexcept
{
    g_body_made_last.size = size;
    Coroutine* c = PyObject_GC_NewVar(Coroutine, &CoroutineType, static_cast<Py_ssize_t>(size));
    if (!c)
        return nullptr;
    c->function = nullptr;
    c->name = nullptr;
    c->qualname = nullptr;
    c->awaiting = nullptr;
    c->frame = nullptr;
    c->weakrefs = nullptr;
    c->state = State::created;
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
    Ref awaited = steal(std::exchange(g_handoff, nullptr));
    Ref it = awaitable_iter(awaited.get());
    awaited.reset();
    if (!it)
        return false;  // resumes at once with the error
    PyObject* yielded = nullptr;
    PySendResult r = PyIter_Send(it.get(), Py_None, &yielded);
    if (r == PYGEN_NEXT) {
        body.promise().out = yielded;
        owner_of(body.address())->awaiting = it.release();
        return true;
    }
    // Finished at once: no suspension.
    g_handoff = r == PYGEN_RETURN ? yielded : nullptr;
    return false;
}

int ready_coroutine_types() noexcept
{
    // An exact host coroutine has no instance dict and its type cannot be
    // changed, so its cr_await is always this getter's answer.
    if (!g_host_cr_await)
        g_host_cr_await = compat::host_getter(&PyCoro_Type, "cr_await");
    if (!(CoroutineType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&CoroutineType) < 0)
        return -1;
    if (!(WrapperType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&WrapperType) < 0)
        return -1;
    return 0;
}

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
    if (!f->body.size)
        f->body = g_body_made_last;  // the member's one body: the same every call
    Coroutine* c = owner_of(h.address());
    c->function = reinterpret_cast<Function*>(Py_NewRef(reinterpret_cast<PyObject*>(f)));
    c->name = Py_NewRef(f->name);
    c->qualname = Py_NewRef(f->qualname);
    PyObject_GC_Track(c);
    return reinterpret_cast<PyObject*>(c);
}

}  // namespace frame
