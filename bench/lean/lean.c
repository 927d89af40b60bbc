/* Lean reference versions of SeekPress.click_color, SeekPress.click_text
 * and FileForgeTool.parameters, for bench/callgrind_counts.py only: the cheapest
 * plain C on the public C API that makes every Python-visible call of the
 * modules' own versions, in the same order, with the same argument checks,
 * conversions and texts.  Not built by the project's build and not
 * installed; bench/common.py's helper_module compiles it for the
 * interpreter that runs the benchmark.
 *
 * What it is: one small coroutine-like type (am_send, tp_iternext, send,
 * throw, close, __await__ returning itself) whose body is a switch over
 * the awaits of the method, a binder without PyArg, and the schema copied
 * from a template tree made at module execution; the classes are made as
 * a class statement makes them.  What it leaves out,
 * none of it on the measured path: the attributes cr_await, cr_frame and
 * the like, a separate await iterator type, and close() while the awaited object refuses to close
 * ("ignored GeneratorExit").  A failure still gets its traceback entry.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <string.h>

#if PY_VERSION_HEX >= 0x030D0000
/* Among 3.13's internal headers, still exported. */
PyAPI_FUNC(int) _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);
#endif

/* ---- constants, made once at module execution ------------------------ */

static PyObject *s_screen, *s_mouse, *s_find_color, *s_find_text, *s_click, *s_double_click,
    *s_get, *s_found, *s_matches, *s_x, *s_y, *s_width, *s_height, *s_time, *s_asyncio,
    *s_sleep, *s_success, *s_color, *s_error, *s_clicked_at, *s_target, *s_match,
    *s_attempts, *s_empty, *s_color_open, *s_color_not_found, *s_text_open, *s_not_found_after,
    *s_attempts_close, *kw_find_color, *kw_region, *kw_button, *i0, *i1, *i2, *i20, *s_left,
    *f5, *f1, *s_import, *s_manager, *schema_template, *module_dict, *file_pc, *file_tools;

/* A traceback entry "name" at `line` in file `file`, the pending exception
 * kept. */
static void traceback_entry(PyObject *file, const char *name, int line)
{
    /* Set the pending exception aside first: PyCode_NewEmpty and PyFrame_New must not run with an
       error set, and a failure of theirs must not replace the one being reported. */
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject *code = PyCode_NewEmpty(PyUnicode_AsUTF8(file), name, line);
    /* The frame is never executed; it exists so that a traceback entry can point at it. A frame
       needs a globals dict, hence module_dict. */
    PyFrameObject *frame = code ? PyFrame_New(PyThreadState_Get(), code, module_dict, NULL) : NULL;
    /* Restoring comes before PyTraceBack_Here, which adds its entry to the exception then pending.
       It also discards an error raised while making the code or frame, so in that case the
       caller's exception just goes without the entry. */
    PyErr_Restore(type, value, tb);
    if (frame)
        PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

/* ---- binding ------------------------------------------------------------ */

typedef struct {
    const char *name;      /* the short name, for the texts */
    const char *dotted;    /* the traceback entry of a failure at the call */
    int line;              /* of a binding error */
    /* Both counts include self: click_color has nparams 5 and required 2, so hex_color is the one
       argument a caller must give. */
    int nparams, required; /* the instance included */
    const char *const *params;
    /* Filled by lean_exec; index_of relies on the interning to match a keyword by pointer. */
    PyObject **names;      /* interned */
    /* Indexed by i - required: in click_color, button is parameter 3 and so takes defaults[1].
       bind_args hands these out borrowed, so they must stay alive as long as the module is in use. */
    PyObject **defaults;   /* of params[required:] */
} Signature;

/* Sets the TypeError for a wrong number of arguments and returns -1. With nparams 5 and required
   2, given 1 reads "at least 2 positional arguments (1 given)" and given 6 reads "at most 5
   positional arguments (6 given)". */
static int count_error(const Signature *s, Py_ssize_t given)
{
    const char *which = s->required == s->nparams ? "exactly" : given < s->required ? "at least"
                                                                                     : "at most";
    Py_ssize_t expected = given < s->required ? s->required : s->nparams;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 s->name, which, expected, expected == 1 ? "" : "s", given);
    return -1;
}

/* Position of a keyword among the parameters, or -1 if there is none of that name. Pointers are
   compared first, since keywords written in source code are normally interned. */
static int index_of(const Signature *s, PyObject *key)
{
    for (int i = 0; i < s->nparams; i++)
        if (s->names[i] == key)
            return i;
    /* Equal interned strings are one object, so for such a key the pointer pass was already
       conclusive. Only keys built at run time, or of a str subclass, go on to the comparison by
       text. */
    if (PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key))
        return -1;
    for (int i = 0; i < s->nparams; i++)
        if (PyUnicode_CompareWithASCIIString(key, s->params[i]) == 0)
            return i;
    return -1;
}

/* out[0] is the instance; borrowed references. */
static int bind_args(const Signature *s, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames, PyObject **out)
{
    /* Counts the instance, which the caller passes apart from args: click_color(c, 5) has nargs 2
       and given 3. */
    Py_ssize_t given = nargs + 1;
    /* Must precede the copying below, because out has just nparams slots. */
    if (given > s->nparams)
        goto count;
    out[0] = self;
    for (Py_ssize_t i = 0; i < nargs; i++)
        out[i + 1] = args[i];
    /* The common call without keywords: positional arguments, then defaults, with no marking of
       empty slots. */
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) {
        if (given < s->required)
            goto count;
        /* For click_color(c), given is 2, so slots 2, 3 and 4 take defaults[0], [1] and [2]: 20,
           "left" and None. */
        for (Py_ssize_t i = given; i < s->nparams; i++)
            out[i] = s->defaults[i - s->required];
        return 0;
    }
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    /* NULL marks a slot as unfilled; the loops below use it to notice repeated keywords and
       missing arguments. */
    for (Py_ssize_t i = given; i < s->nparams; i++)
        out[i] = NULL;
    /* A pass of its own, so that a keyword that is not a string is reported before any complaint
       about names. */
    for (Py_ssize_t k = 0; k < nkw; k++)
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, k))) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s->name);
            goto fail;
        }
    /* The first unusable keyword is remembered, not raised at once: a missing required argument
       takes precedence over it. */
    Py_ssize_t wrong = -1;
    int repeat = 0;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        int i = index_of(s, PyTuple_GET_ITEM(kwnames, k));
        /* Keyword values follow the positional ones in args, so keyword k is at args[nargs + k].
           An index below given is either -1, an unknown name, or a parameter already filled by
           position, self included. */
        if (i >= given && !out[i])
            out[i] = args[nargs + k];
        else if (wrong < 0) {
            wrong = k;
            /* A known name that ends up here was already filled, which gives the "multiple values"
               text; an unknown one gives "unexpected keyword". */
            repeat = i >= 0;
        }
    }
    for (Py_ssize_t i = given; i < s->nparams; i++) {
        if (out[i])
            continue;
        if (i < s->required) {
            /* The count reported is that of the parameters before the gap:
               click_color(tolerance=5) leaves slot 1 empty, so the text says 1 given. */
            given = i;
            goto count;
        }
        out[i] = s->defaults[i - s->required];
    }
    if (wrong < 0)
        return 0;
    PyErr_Format(PyExc_TypeError,
                 repeat ? "%s() got multiple values for keyword argument '%U'"
                        : "%s() got an unexpected keyword argument '%U'",
                 s->name, PyTuple_GET_ITEM(kwnames, wrong));
    goto fail;
/* Falls through to fail, so a wrong count gets its traceback entry as the keyword errors do. */
count:
    count_error(s, given);
fail:
    traceback_entry(file_pc, s->dotted, s->line);
    return -1;
}

/* Accepts exact str only and returns 0, else -1 with a TypeError set. None and subclasses of str
   are refused, the latter with an extra sentence in the text. The bodies count on this when they
   pass these values to PyUnicode_Join, which takes nothing but strings. */
static int str_test(const char *param, PyObject *o)
{
    if (PyUnicode_CheckExact(o))
        return 0;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%s", param,
                 "str", Py_TYPE(o)->tp_name, PyUnicode_Check(o) ? ". " : "",
                 PyUnicode_Check(o) ? "Subclasses of built-in types are rejected." : "");
    return -1;
}

/* ---- the coroutine ------------------------------------------------------ */

enum { CLICK_COLOR, CLICK_TEXT };

/* One call of click_color or click_text between its awaits. What would be local variables of the
   method lives here, because the body function returns at each await and is entered again later.
   The object pointers are owned references, released together by coro_clear. */
typedef struct {
    PyObject_HEAD
    int op;
    int state;       /* 0: not started; n > 0: at await n; -1: finished */
    /* Set while the body or the awaited object is being driven; a send, throw or close arriving
       from inside that gets a ValueError. */
    int running;
    /* Non-null exactly between a step that yielded and the next one; coro_am_send forwards the
       sent value to it, and throw and close go to it first. */
    PyObject *await; /* the iterator of the object awaited, while suspended */
    PyObject *self, *a, *b, *region;   /* click_color: hex_color, tolerance; click_text: target, button */
    PyObject *button;                  /* click_color */
    /* These three plain values are set by click_text alone; coro_new leaves them as they are and
       the click_color body does not read them. */
    int dbl;
    double timeout, retry;
    /* time is the module, start its reading when the body began, and attempts a Python int. match,
       cx and cy are kept because they are needed again after the click has been awaited. */
    PyObject *time, *start, *attempts, *result, *match, *cx, *cy;
} Coro;

/* Declared ahead because coro_new and await_iter need its address before the methods it lists are
   defined. */
static PyTypeObject Coro_Type;

/* Objects kept for the next calls, untracked and holding nothing: making
 * a coroutine then allocates nothing. */
#define SPARES 8
/* A stack: spares[0] to spares[nspares - 1] are in use. coro_dealloc pushes and coro_new pops. */
static Coro *spares[SPARES];
static int nspares;

/* Returns a tracked coroutine in state 0 with its object fields null, or NULL if allocation fails.
   The caller then stores its own references in it. */
static Coro *coro_new(int op)
{
    Coro *c;
    if (nspares > 0) {
        c = spares[--nspares];
        /* A spare went through deallocation with its count at zero; PyObject_Init gives it its
           type and a reference count of one again. */
        PyObject_Init((PyObject *)c, &Coro_Type);
    } else if (!(c = PyObject_GC_New(Coro, &Coro_Type))) {
        return NULL;
    }
    c->op = op;
    c->state = 0;
    c->running = 0;
    /* The memory is not zeroed by PyObject_GC_New, and coro_traverse follows these pointers, so
       they have to be null before the object is tracked below. */
    c->await = c->self = c->a = c->b = c->region = c->button = NULL;
    c->time = c->start = c->attempts = c->result = c->match = c->cx = c->cy = NULL;
    PyObject_GC_Track(c);
    return c;
}

/* A suspended call that its own instance keeps is a cycle: the collector
 * sees through it. */
static int coro_traverse(Coro *c, visitproc visit, void *arg)
{
    /* A new object field must be added here as well as in coro_new and coro_clear. The type itself
       is static and need not be visited. */
    Py_VISIT(c->await);
    Py_VISIT(c->self);
    Py_VISIT(c->a);
    Py_VISIT(c->b);
    Py_VISIT(c->region);
    Py_VISIT(c->button);
    Py_VISIT(c->time);
    Py_VISIT(c->start);
    Py_VISIT(c->attempts);
    Py_VISIT(c->result);
    Py_VISIT(c->match);
    Py_VISIT(c->cx);
    Py_VISIT(c->cy);
    return 0;
}

/* Drops the references but leaves op and state alone. Calling it twice is harmless, as happens
   when a finished coroutine, already cleared by run, is deallocated. Py_CLEAR nulls a field before
   the release, so code run by that release finds no stale pointer. */
static void coro_clear(Coro *c)
{
    Py_CLEAR(c->await);
    Py_CLEAR(c->self);
    Py_CLEAR(c->a);
    Py_CLEAR(c->b);
    Py_CLEAR(c->region);
    Py_CLEAR(c->button);
    Py_CLEAR(c->time);
    Py_CLEAR(c->start);
    Py_CLEAR(c->attempts);
    Py_CLEAR(c->result);
    Py_CLEAR(c->match);
    Py_CLEAR(c->cx);
    Py_CLEAR(c->cy);
}

static void coro_dealloc(Coro *c)
{
    /* Untracked before anything else, so that a collection started by the code below does not
       traverse a half-cleared object. */
    PyObject_GC_UnTrack(c);
    /* Never started. close() and throw() set the state to -1, so a coroutine ended that way before
       its first step gives no warning. */
    if (c->state == 0) {
        PyObject *type, *value, *tb;
        /* Deallocation can happen while an exception is on its way, and the warning machinery runs
           Python code, so the exception is put aside and restored after. */
        PyErr_Fetch(&type, &value, &tb);
        /* Returns negative when warnings are turned into errors. There is no caller to raise to,
           so the error is reported as unraisable. */
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50s' was never awaited",
                             c->op == CLICK_COLOR ? "SeekPress.click_color"
                                                  : "SeekPress.click_text") < 0)
            PyErr_WriteUnraisable((PyObject *)c);
        PyErr_Restore(type, value, tb);
    } else if (c->await) {
        /* Dropped while suspended: the awaited object is closed so that its cleanup runs now,
           before its reference is given up. */
        PyObject *r = PyObject_CallMethod(c->await, "close", NULL);
        if (!r)
            PyErr_WriteUnraisable((PyObject *)c);
        Py_XDECREF(r);
    }
    coro_clear(c);
    /* Cleared and untracked, up to eight objects wait here for coro_new; beyond that the memory is
       freed. */
    if (nspares < SPARES)
        spares[nspares++] = c;
    else
        PyObject_GC_Del(c);
}

/* Returns the object to await (new reference) with *next set, or null:
 * the body returned *result (new reference) or raised (*result null). */
#define AWAIT(n, expr)             \
    do {                           \
        c->state = n;              \
        return (expr);             \
    } while (0)

/* The bodies' way to raise: adds the traceback entry under the method's short name to the
   exception already set, and returns NULL with *result null, which run reads as an error. An
   exception must be pending on entry. */
static PyObject *fail(Coro *c, int line, PyObject **result)
{
    traceback_entry(file_pc, c->op == CLICK_COLOR ? "click_color" : "click_text", line);
    *result = NULL;
    return NULL;
}

/* value.get(key) on the host's terms: an exact dict read by lookup. */
static PyObject *get1(PyObject *o, PyObject *key)
{
    /* get cannot be overridden on an exact dict, so the lookup has the same outcome without a
       method call. A missing key gives None; NULL means that hashing or comparing the key raised. */
    if (PyDict_CheckExact(o)) {
        PyObject *v = PyDict_GetItemWithError(o, key);
        if (v)
            return Py_NewRef(v);
        return PyErr_Occurred() ? NULL : Py_NewRef(Py_None);
    }
    PyObject *stack[2] = {o, key};
    /* For PyObject_VectorcallMethod the offset flag permits a temporary change to the receiver's
       slot, args[0], so no spare slot in front is needed here. */
    return PyObject_VectorcallMethod(s_get, stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

/* value.get(key, fallback), done as in get1 but with the fallback in place of None for a missing
   key. Returns a new reference in either case. */
static PyObject *get2(PyObject *o, PyObject *key, PyObject *fallback)
{
    if (PyDict_CheckExact(o)) {
        PyObject *v = PyDict_GetItemWithError(o, key);
        if (v)
            return Py_NewRef(v);
        return PyErr_Occurred() ? NULL : Py_NewRef(fallback);
    }
    PyObject *stack[3] = {o, key, fallback};
    return PyObject_VectorcallMethod(s_get, stack, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

/* o[key] as a new reference. Dict subclasses take the generic path, where __missing__ is honoured. */
static PyObject *subscript(PyObject *o, PyObject *key)
{
    if (PyDict_CheckExact(o)) {
        PyObject *v = PyDict_GetItemWithError(o, key);
        if (v)
            return Py_NewRef(v);
        if (!PyErr_Occurred()) {
            /* The key is wrapped in a tuple because a tuple given as the exception value is spread
               into the constructor's arguments; without the wrapping, a missing key (1, 2) would
               give KeyError(1, 2). */
            PyObject *args = PyTuple_Pack(1, key);
            if (args) {
                PyErr_SetObject(PyExc_KeyError, args);
                Py_DECREF(args);
            }
        }
        return NULL;
    }
    return PyObject_GetItem(o, key);
}

/* result.get("found") and result.get("matches"), as truth: 1, 0, -1 */
static int reports_matches(PyObject *result)
{
    PyObject *v = get1(result, s_found);
    if (!v)
        return -1;
    int yes = PyObject_IsTrue(v);
    Py_DECREF(v);
    /* Covers both "false" and "error". As with Python's and, "matches" is not asked for when
       "found" is false. */
    if (yes <= 0)
        return yes;
    v = get1(result, s_matches);
    if (!v)
        return -1;
    yes = PyObject_IsTrue(v);
    Py_DECREF(v);
    return yes;
}

/* result["matches"][0] */
static PyObject *first_match(PyObject *result)
{
    PyObject *matches = subscript(result, s_matches);
    if (!matches)
        return NULL;
    PyObject *m;
    /* Exact lists and tuples with an item are read directly. An empty one goes to
       PyObject_GetItem, which raises the usual IndexError, and other types run their own
       __getitem__. */
    if ((PyList_CheckExact(matches) || PyTuple_CheckExact(matches)) &&
        PySequence_Fast_GET_SIZE(matches) > 0)
        m = Py_NewRef(PySequence_Fast_GET_ITEM(matches, 0));
    else
        m = PyObject_GetItem(matches, i0);
    Py_DECREF(matches);
    return m;
}

/* Runs click_color from the await numbered in c->state up to the next await or the end. State 0
   asks the screen for the colour, 1 examines the result and clicks, 2 builds the answer. From
   state 1 on, value is the finished await's result, whose reference the body takes over, or NULL
   with the exception set. */
static PyObject *click_color_body(Coro *c, PyObject *value, PyObject **result)
{
    switch (c->state) {
    case 0: {
        PyObject *screen = PyObject_GetAttr(c->self, s_screen);
        if (!screen)
            return fail(c, 139, result);
        /* The receiver and hex_color are the two positional arguments; tolerance, region and 1
           follow in the order of the names in kw_find_color. Changing one order without the other
           would swap the arguments. */
        PyObject *stack[] = {NULL, screen, c->a, c->b, c->region, i1};
        PyObject *r = PyObject_VectorcallMethod(s_find_color, stack + 1,
                                                2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_find_color);
        Py_DECREF(screen);
        if (!r)
            return fail(c, 139, result);
        /* The call has returned the object to await. The state is set before returning, so run
           enters case 1 even when the object turns out not to be awaitable. */
        AWAIT(1, r);
    }
    case 1: {
        /* The await itself raised; it is reported at the same place as a failure of the call. */
        if (!value)
            return fail(c, 139, result);
        /* The coroutine owns the result from here, so the error exits below need not release it. */
        c->result = value;
        int found = reports_matches(value);
        if (found < 0)
            return fail(c, 143, result);
        /* A miss is an ordinary answer, not an exception: for "red" the dict holds success False,
           the colour and the text "Color red not found on screen". */
        if (!found) {
            PyObject *parts[] = {s_color_open, c->a, s_color_not_found};
            PyObject *t = PyTuple_New(3);
            if (!t)
                return fail(c, 147, result);
            /* PyTuple_SET_ITEM takes over a reference, and these parts belong to the module or the
               coroutine, so each is given a new one. */
            for (int i = 0; i < 3; i++)
                PyTuple_SET_ITEM(t, i, Py_NewRef(parts[i]));
            PyObject *text = PyUnicode_Join(s_empty, t);
            Py_DECREF(t);
            if (!text)
                return fail(c, 147, result);
            PyObject *d = _PyDict_NewPresized(3);
            if (!d || PyDict_SetItem(d, s_success, Py_False) < 0 ||
                PyDict_SetItem(d, s_color, c->a) < 0 || PyDict_SetItem(d, s_error, text) < 0) {
                Py_XDECREF(d);
                Py_DECREF(text);
                return fail(c, 145, result);
            }
            Py_DECREF(text);
            *result = d;
            return NULL;
        }
        /* Kept in the coroutine because state 2 reads the coordinates from it again. */
        c->match = first_match(value);
        if (!c->match)
            return fail(c, 150, result);
        PyObject *mouse = PyObject_GetAttr(c->self, s_mouse);
        if (!mouse)
            return fail(c, 151, result);
        PyObject *click = NULL;
        /* The method is looked up before x and y are read, the order in which Python evaluates
           mouse.click(x, y); a mouse without click therefore fails before the match is touched. A
           result of 1 means a plain function that still needs mouse as its first argument. */
        int unbound = _PyObject_GetMethod(mouse, s_click, &click);
        /* Each step runs only if the one before succeeded, so the first failure leaves the later
           pointers null and its exception pending. */
        PyObject *x = click ? subscript(c->match, s_x) : NULL;
        PyObject *y = x ? subscript(c->match, s_y) : NULL;
        PyObject *r = NULL;
        if (y) {
            /* Slot 0 is the scratch slot that the offset flag promises to the callee. An unbound
               function gets mouse, x and y from stack + 1; a bound one gets x and y from stack +
               2, and mouse's slot is then the scratch one. The button follows as the keyword
               value. */
            PyObject *stack[] = {NULL, mouse, x, y, c->button};
            r = unbound ? PyObject_Vectorcall(click, stack + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              kw_button)
                        : PyObject_Vectorcall(click, stack + 2, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              kw_button);
        }
        Py_XDECREF(y);
        Py_XDECREF(x);
        Py_XDECREF(click);
        Py_DECREF(mouse);
        if (!r)
            return fail(c, 151, result);
        AWAIT(2, r);
    }
    case 2: {
        if (!value)
            return fail(c, 151, result);
        /* Read from the match again, not remembered from the call: these are subscripts Python
           code can observe, and the match may have changed during the click. */
        PyObject *x = subscript(c->match, s_x);
        PyObject *y = x ? subscript(c->match, s_y) : NULL;
        PyObject *at = y ? PyTuple_New(2) : NULL;
        if (!at) {
            /* at is null here, so x and y still belong to this function. After the two SET_ITEM
               calls the tuple owns them. */
            Py_XDECREF(x);
            Py_XDECREF(y);
            Py_DECREF(value);
            return fail(c, 156, result);
        }
        PyTuple_SET_ITEM(at, 0, x);
        PyTuple_SET_ITEM(at, 1, y);
        PyObject *d = _PyDict_NewPresized(4);
        /* The order of insertion is the order a caller sees in the dict: success, color,
           clicked_at, click. */
        if (!d || PyDict_SetItem(d, s_success, Py_True) < 0 ||
            PyDict_SetItem(d, s_color, c->a) < 0 || PyDict_SetItem(d, s_clicked_at, at) < 0 ||
            PyDict_SetItem(d, s_click, value) < 0) {
            Py_XDECREF(d);
            d = NULL;
        }
        Py_DECREF(at);
        Py_DECREF(value);
        if (!d)
            return fail(c, 154, result);
        *result = d;
        return NULL;
    }
    }
    return NULL;
}

/* time.time(), the function read from the module's namespace first */
static PyObject *now(PyObject *time)
{
    PyObject *f = NULL;
    /* For an exact module its dict answers directly. A name missing there still goes to
       PyObject_GetAttr below, which handles a module-level __getattr__ and raises the
       AttributeError. */
    if (PyModule_CheckExact(time)) {
        f = PyDict_GetItemWithError(PyModule_GetDict(time), s_time);
        /* The dict's reference is borrowed, and the call could replace the entry, so the function
           is held while it runs. */
        if (f)
            Py_INCREF(f);
        else if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError))
            return NULL;
        else
            PyErr_Clear();
    }
    if (!f && !(f = PyObject_GetAttr(time, s_time)))
        return NULL;
    PyObject *r = PyObject_CallNoArgs(f);
    Py_DECREF(f);
    return r;
}

/* time.time() - start (+ extra) < limit: 1, 0, -1 */
static int elapsed_below(Coro *c, const double *extra)
{
    /* Worked out on Python objects, not C doubles, so a replaced time.time may return any type
       that supports the subtraction, addition and comparison. */
    PyObject *t = now(c->time);
    if (!t)
        return -1;
    PyObject *e = PyNumber_Subtract(t, c->start);
    Py_DECREF(t);
    if (!e)
        return -1;
    /* With timeout 5.0 and an extra of 1.0, an elapsed time of 3.5 gives 4.5 < 5.0, true; 4.2
       gives 5.2, false. */
    if (extra) {
        PyObject *f = PyFloat_FromDouble(*extra);
        if (!f) {
            Py_DECREF(e);
            return -1;
        }
        PyObject *s = PyNumber_Add(e, f);
        Py_DECREF(f);
        Py_DECREF(e);
        if (!(e = s))
            return -1;
    }
    PyObject *bound = PyFloat_FromDouble(c->timeout);
    if (!bound) {
        Py_DECREF(e);
        return -1;
    }
    /* Strictly less: having used exactly the timeout counts as being out of time. The comparison
       may return any object, hence the truth test after it. */
    PyObject *below = PyObject_RichCompare(e, bound, Py_LT);
    Py_DECREF(e);
    Py_DECREF(bound);
    if (!below)
        return -1;
    int yes = PyObject_IsTrue(below);
    Py_DECREF(below);
    return yes;
}

/* match.get(key, 0) + match.get(size, 0) // 2 */
static PyObject *centre(PyObject *match, PyObject *key, PyObject *size)
{
    /* A missing position or size counts as 0. With x 100 and width 41 the result is 100 + 41 // 2
       = 120. */
    PyObject *start = get2(match, key, i0);
    if (!start)
        return NULL;
    PyObject *extent = get2(match, size, i0);
    if (!extent) {
        Py_DECREF(start);
        return NULL;
    }
    PyObject *half = PyNumber_FloorDivide(extent, i2);
    Py_DECREF(extent);
    PyObject *r = half ? PyNumber_Add(start, half) : NULL;
    Py_XDECREF(half);
    Py_DECREF(start);
    return r;
}

/* Runs click_text from the await numbered in c->state. State 0 starts the clock, then loop_test
   issues a search and leaves with state 1; state 1 either clicks (2) or pauses (3) or goes
   straight back to loop_test, and 3 returns there too. State 2, or running out of time, ends the
   call with a dict. value is passed as in click_color_body. */
static PyObject *click_text_body(Coro *c, PyObject *value, PyObject **result)
{
    switch (c->state) {
    case 0: {
        /* What an import statement does for a module already loaded: it is taken from sys.modules
           with no call of __import__. */
        c->time = PyImport_GetModule(s_time);
        /* None in sys.modules blocks an import; treating it as absent lets __import__ below raise
           the proper error. */
        if (c->time == Py_None)
            Py_CLEAR(c->time);
        if (!c->time) {
            if (PyErr_Occurred())
                return fail(c, 56, result);
            /* Read from the builtins at each use, so a replaced __import__ is called. Its
               arguments are the name, globals, locals, fromlist None and level 0. */
            PyObject *import = PyDict_GetItemWithError(PyEval_GetBuiltins(), s_import);
            PyObject *locals = import ? PyDict_New() : NULL;
            if (!locals) {
                if (!import && !PyErr_Occurred())
                    PyErr_SetString(PyExc_ImportError, "__import__ not found");
                return fail(c, 56, result);
            }
            PyObject *stack[] = {s_time, module_dict, locals, Py_None, i0};
            c->time = PyObject_Vectorcall(import, stack, 5, NULL);
            Py_DECREF(locals);
            if (!c->time)
                return fail(c, 56, result);
        }
        if (!(c->start = now(c->time)))
            return fail(c, 57, result);
        /* A Python int, since it goes into the answer and the message as an object. */
        c->attempts = Py_NewRef(i0);
        /* The deadline is tested before the first search too: with a timeout of 0 no search is
           made and the answer reports 0 attempts. */
        goto loop_test;
    }
    case 1: /* back from find_text */
        if (!value)
            return fail(c, 62, result);
        /* On a second or later search this still holds the previous result, which is released
           here. */
        Py_XSETREF(c->result, value);
        {
            int found = reports_matches(value);
            if (found < 0)
                return fail(c, 64, result);
            if (found) {
                Py_XSETREF(c->match, first_match(value));
                if (!c->match)
                    return fail(c, 65, result);
                /* cx and cy are computed once and kept: the same objects go to the click and later
                   into clicked_at. */
                if (!(c->cx = centre(c->match, s_x, s_width)))
                    return fail(c, 66, result);
                if (!(c->cy = centre(c->match, s_y, s_height)))
                    return fail(c, 67, result);
                PyObject *stack[] = {NULL, NULL, c->cx, c->cy, c->b};
                /* Fetched after the centre has been worked out, so a bad match fails before the
                   mouse is looked at. */
                PyObject *mouse = PyObject_GetAttr(c->self, s_mouse);
                if (!mouse)
                    return fail(c, c->dbl ? 70 : 72, result);
                stack[1] = mouse;
                /* The last slot, the button, is passed only when kw_button names it; double_click
                   receives just the two coordinates. */
                PyObject *r = c->dbl ? PyObject_VectorcallMethod(s_double_click, stack + 1,
                                                                 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                                 NULL)
                                     : PyObject_VectorcallMethod(s_click, stack + 1,
                                                                 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                                 kw_button);
                Py_DECREF(mouse);
                if (!r)
                    return fail(c, c->dbl ? 70 : 72, result);
                AWAIT(2, r);
            }
        }
        {
            /* Pauses only if the pause would end before the deadline. Otherwise control goes
               straight back to loop_test, which searches again until the time is used up. */
            int pause = elapsed_below(c, &c->retry);
            if (pause < 0)
                return fail(c, 83, result);
            if (pause) {
                /* A global name resolved as Python does it, module namespace first and then
                   builtins, on each pause, so a replaced asyncio in the module takes effect. */
                PyObject *asyncio = PyDict_GetItemWithError(module_dict, s_asyncio);
                if (!asyncio && !PyErr_Occurred())
                    asyncio = PyDict_GetItemWithError(PyEval_GetBuiltins(), s_asyncio);
                if (!asyncio) {
                    if (!PyErr_Occurred())
                        PyErr_Format(PyExc_NameError, "name '%U' is not defined", s_asyncio);
                    return fail(c, 84, result);
                }
                /* Borrowed from a dict until here; held because the attribute lookup may run code
                   that rebinds the name. */
                Py_INCREF(asyncio);
                PyObject *sleep = PyObject_GetAttr(asyncio, s_sleep);
                Py_DECREF(asyncio);
                PyObject *delay = sleep ? PyFloat_FromDouble(c->retry) : NULL;
                PyObject *r = delay ? PyObject_CallOneArg(sleep, delay) : NULL;
                Py_XDECREF(delay);
                Py_XDECREF(sleep);
                if (!r)
                    return fail(c, 84, result);
                AWAIT(3, r);
            }
        }
        goto loop_test;
    case 2: { /* back from the click */
        if (!value)
            return fail(c, c->dbl ? 70 : 72, result);
        PyObject *at = PyTuple_New(2);
        if (!at) {
            Py_DECREF(value);
            return fail(c, 77, result);
        }
        /* New references, as the tuple takes them over and the coroutine keeps its own until
           coro_clear. */
        PyTuple_SET_ITEM(at, 0, Py_NewRef(c->cx));
        PyTuple_SET_ITEM(at, 1, Py_NewRef(c->cy));
        PyObject *d = _PyDict_NewPresized(6);
        /* Keys go in as success, target, clicked_at, match, attempts, click; that is the order
           callers see. Py_CLEAR leaves d null, so one test after the releases covers the whole
           chain. */
        if (!d || PyDict_SetItem(d, s_success, Py_True) < 0 ||
            PyDict_SetItem(d, s_target, c->a) < 0 || PyDict_SetItem(d, s_clicked_at, at) < 0 ||
            PyDict_SetItem(d, s_match, c->match) < 0 ||
            PyDict_SetItem(d, s_attempts, c->attempts) < 0 ||
            PyDict_SetItem(d, s_click, value) < 0)
            Py_CLEAR(d);
        Py_DECREF(at);
        Py_DECREF(value);
        if (!d)
            return fail(c, 75, result);
        *result = d;
        return NULL;
    }
    case 3: /* back from the pause */
        if (!value)
            return fail(c, 84, result);
        /* The pause's own result is of no interest, but its reference was handed over and must be
           released. */
        Py_DECREF(value);
        goto loop_test;
    }
    return NULL;

/* Entered from state 0, after a pause, and after a miss without a pause. The for loop never goes
   round by itself: each pass ends in a return or the break. */
loop_test:
    for (;;) {
        int searching = elapsed_below(c, NULL);
        if (searching < 0)
            return fail(c, 60, result);
        if (!searching)
            break;
        /* The sum is computed before Py_SETREF releases the old count. Counting comes before the
           search, so a search that succeeds at once reports 1 attempt. */
        Py_SETREF(c->attempts, PyNumber_InPlaceAdd(c->attempts, i1));
        if (!c->attempts)
            return fail(c, 61, result);
        PyObject *screen = PyObject_GetAttr(c->self, s_screen);
        if (!screen)
            return fail(c, 62, result);
        /* find_text(target, region=region): two positional arguments counting the receiver, then
           the one keyword value. */
        PyObject *stack[] = {NULL, screen, c->a, c->region};
        PyObject *r = PyObject_VectorcallMethod(s_find_text, stack + 1,
                                                2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_region);
        Py_DECREF(screen);
        if (!r)
            return fail(c, 62, result);
        AWAIT(1, r);
    }
    {
        /* Time is up. The count is formatted as an f-string would do it; after 3 searches for OK
           the text is "Text 'OK' not found on screen after 3 attempts". */
        PyObject *count = PyObject_Format(c->attempts, s_empty);
        PyObject *t = count ? PyTuple_New(5) : NULL;
        if (!t) {
            Py_XDECREF(count);
            return fail(c, 89, result);
        }
        PyObject *parts[] = {s_text_open, c->a, s_not_found_after, count, s_attempts_close};
        for (int i = 0; i < 5; i++)
            PyTuple_SET_ITEM(t, i, Py_NewRef(parts[i]));
        /* The tuple holds its own reference to the count now. */
        Py_DECREF(count);
        PyObject *text = PyUnicode_Join(s_empty, t);
        Py_DECREF(t);
        if (!text)
            return fail(c, 89, result);
        PyObject *d = _PyDict_NewPresized(4);
        if (!d || PyDict_SetItem(d, s_success, Py_False) < 0 ||
            PyDict_SetItem(d, s_target, c->a) < 0 || PyDict_SetItem(d, s_error, text) < 0 ||
            PyDict_SetItem(d, s_attempts, c->attempts) < 0)
            Py_CLEAR(d);
        Py_DECREF(text);
        if (!d)
            return fail(c, 87, result);
        *result = d;
        return NULL;
    }
}

/* The iterator to drive for an awaited object (new reference), as the
 * host's await does. */
static getter coro_awaiting; /* the host coroutine type's cr_await getter */

/* Consumes the reference to o in every case: it is returned as the iterator, or released. On NULL
   an exception is set. */
static PyObject *await_iter(PyObject *o)
{
    if (PyCoro_CheckExact(o)) {
        /* A host coroutine is its own iterator. One that is suspended in an await of its own is
           already being driven by someone else, and a second driver is refused. */
        PyObject *yf = coro_awaiting(o, NULL);
        if (yf != Py_None) {
            /* NULL here means that the getter itself failed; its exception is left as it is. */
            if (yf)
                PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            Py_XDECREF(yf);
            Py_DECREF(o);
            return NULL;
        }
        Py_DECREF(yf);
        return o;
    }
    if (Py_TYPE(o) == &Coro_Type) {
        /* The same test for this file's own type, whose await field is set while it is suspended. */
        if (((Coro *)o)->await) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            Py_DECREF(o);
            return NULL;
        }
        return o;
    }
    unaryfunc getter = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : NULL;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.200s can't be used in 'await' expression",
                     Py_TYPE(o)->tp_name);
        Py_DECREF(o);
        return NULL;
    }
    PyObject *it = getter(o);
    /* The iterator is expected to keep whatever it needs of the object, as with any __await__. */
    Py_DECREF(o);
    if (!it)
        return NULL;
    if (PyCoro_CheckExact(it) || Py_TYPE(it) == &Coro_Type) {
        /* as the host: an __await__ may not hand out a coroutine */
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        Py_DECREF(it);
        return NULL;
    }
    /* Checked here because PyIter_Send, used on the result by run, needs an iterator. */
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.200s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return NULL;
    }
    return it;
}

/* Runs the body from the await it stands at, `value` its result (null: the
 * exception), until it awaits something that does not finish at once or
 * ends. */
static PySendResult run(Coro *c, PyObject *value, PyObject **out)
{
    /* One turn per await. An await that finishes at once feeds its result into the next turn, so
       the caller sees no step for it. */
    for (;;) {
        PyObject *result = NULL;
        /* The body takes over the reference to value and answers with an object to await, or with
           null once it has ended. */
        PyObject *awaited = c->op == CLICK_COLOR ? click_color_body(c, value, &result)
                                                 : click_text_body(c, value, &result);
        if (!awaited) {
            /* Finished for good, whether by return or by exception; later sends are refused by
               misuse. The references are dropped now, not when the coroutine object itself goes. */
            c->state = -1;
            coro_clear(c);
            if (!result) {
                /* A StopIteration leaving a coroutine would look like a normal return to whoever
                   drives it, so it becomes a RuntimeError, as Python does for its own coroutines. */
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    PyObject *type, *val, *tb;
                    PyErr_Fetch(&type, &val, &tb);
                    PyErr_NormalizeException(&type, &val, &tb);
                    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
                    PyObject *t2, *v2, *tb2;
                    PyErr_Fetch(&t2, &v2, &tb2);
                    PyErr_NormalizeException(&t2, &v2, &tb2);
                    /* Both setters take over a reference: the cause uses the one fetched above,
                       the context gets a new one. */
                    PyException_SetCause(v2, val);
                    PyException_SetContext(v2, Py_NewRef(val));
                    Py_DECREF(type);
                    Py_XDECREF(tb);
                    PyErr_Restore(t2, v2, tb2);
                }
                return PYGEN_ERROR;
            }
            *out = result;
            return PYGEN_RETURN;
        }
        PyObject *it = await_iter(awaited);
        if (!it) {
            /* The error is raised at the await itself: the state was already advanced, so the body
               resumes there, sees no value and adds its traceback entry. */
            value = NULL;
            continue;
        }
        PyObject *v;
        /* Sending None starts the iterator. c->await is still null during this; the running flag
           set by the callers is what stops re-entry. */
        PySendResult r = PyIter_Send(it, Py_None, &v);
        if (r == PYGEN_NEXT) {
            /* It yielded, so the coroutine is suspended. The iterator's reference moves into
               c->await and the yielded object goes out unchanged. */
            c->await = it;
            *out = v;
            return PYGEN_NEXT;
        }
        Py_DECREF(it);
        /* PYGEN_ERROR leaves its exception pending, and a null value tells the body so. */
        value = r == PYGEN_RETURN ? v : NULL;
    }
}

/* The checks before a step: finished, already running, or a first send of something other than
   None. Returns -1 with the exception set, leaving the coroutine unchanged. */
static int misuse(Coro *c, PyObject *arg)
{
    if (c->state < 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return -1;
    }
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return -1;
    }
    if (c->state == 0 && arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return -1;
    }
    return 0;
}

/* The single way forward: send and tp_iternext go through it, and an await by the host can call it
   directly as am_send. It first resumes the awaited iterator, if any, and enters the body once
   that has finished. *out is a new reference, or null on error. */
static PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out)
{
    Coro *c = (Coro *)self;
    if (misuse(c, arg) < 0) {
        *out = NULL;
        return PYGEN_ERROR;
    }
    c->running = 1;
    PyObject *value = NULL;
    if (c->await) {
        /* While suspended, the sent value is meant for the innermost awaited object, not for the
           body. */
        PySendResult r = PyIter_Send(c->await, arg, &value);
        if (r == PYGEN_NEXT) {
            c->running = 0;
            *out = value;
            return PYGEN_NEXT;
        }
        /* Dropped before the body runs, since the body may await something new and run would then
           overwrite the field. */
        Py_CLEAR(c->await);
        if (r == PYGEN_ERROR)
            value = NULL;
    }
    /* Without an await pending this is the first step, and value is null; state 0 does not look at
       it. */
    PySendResult r = run(c, value, out);
    c->running = 0;
    if (r == PYGEN_ERROR)
        *out = NULL;
    return r;
}

/* Turns a step's outcome into the convention of send and throw: a yielded object is returned, a
   return value travels in a StopIteration, an error stays pending. Takes over the reference to
   value. */
static PyObject *as_result(PySendResult r, PyObject *value)
{
    if (r == PYGEN_NEXT)
        return value;
    if (r == PYGEN_RETURN) {
        /* For an ordinary value the interpreter builds StopIteration(value) itself. A tuple would
           be spread into several arguments and an exception instance could be taken for the
           exception itself, so for those the StopIteration is made explicitly. */
        if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
            PyErr_SetObject(PyExc_StopIteration, value);
        } else {
            PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
            if (stop) {
                PyErr_SetObject(PyExc_StopIteration, stop);
                Py_DECREF(stop);
            }
        }
        Py_DECREF(value);
    }
    return NULL;
}

static PyObject *coro_send(PyObject *self, PyObject *arg)
{
    PyObject *v = NULL;
    PySendResult r = coro_am_send(self, arg, &v);
    return as_result(r, v);
}

static PyObject *coro_iternext(PyObject *self)
{
    PyObject *v = NULL;
    PySendResult r = coro_am_send(self, Py_None, &v);
    if (r == PYGEN_RETURN) {
        /* A None result may end an iterator by plain NULL with no exception set; other results
           need the StopIteration to carry them. */
        if (v != Py_None)
            return as_result(r, v);
        Py_DECREF(v);
        return NULL;
    }
    return r == PYGEN_NEXT ? v : NULL;
}

/* throw(exc): into the awaited object when there is one, else into the
 * body, which catches nothing. */
static PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    Coro *c = (Coro *)self;
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return NULL;
    }
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return NULL;
    }
    PyObject *value = NULL;
    c->running = 1;
    if (c->await) {
        PyObject *r = PyObject_CallMethod(c->await, "throw", "O", args[0]);
        /* The awaited object handled the exception and yielded again, so the coroutine stays
           suspended on it. */
        if (r) {
            c->running = 0;
            return r;
        }
        Py_CLEAR(c->await);
        /* The awaited object handled the exception and returned: its return value is taken from
           the StopIteration, and the body goes on as after a normal await. With other exceptions
           value stays null and the body fails at that await. */
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyObject *type, *val, *tb;
            PyErr_Fetch(&type, &val, &tb);
            PyErr_NormalizeException(&type, &val, &tb);
            /* Takes its own reference before the exception holding the value is released. */
            value = Py_NewRef(((PyStopIterationObject *)val)->value);
            Py_DECREF(type);
            Py_DECREF(val);
            Py_XDECREF(tb);
        }
    } else {
        /* An instance is raised under its own type; otherwise the first argument is the type and
           the second, if given, its value. */
        if (PyExceptionInstance_Check(args[0]))
            PyErr_SetObject((PyObject *)Py_TYPE(args[0]), args[0]);
        else
            PyErr_SetObject(args[0], nargs > 1 ? args[1] : NULL);
        /* There is no await to raise at, so the body is not entered: the coroutine ends and the
           exception goes straight to the caller. The state of -1 also keeps coro_dealloc from
           warning. */
        if (c->state <= 0) {
            c->state = -1;
            coro_clear(c);
            c->running = 0;
            return NULL;
        }
    }
    PyObject *out;
    PySendResult r = run(c, value, &out);
    c->running = 0;
    return as_result(r, r == PYGEN_ERROR ? NULL : out);
}

static PyObject *coro_close(PyObject *self, PyObject *unused)
{
    Coro *c = (Coro *)self;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return NULL;
    }
    /* The awaited object is closed first, while this coroutine still holds its references.
       Afterwards the coroutine is finished whatever the outcome, and an exception from that close
       is passed on. */
    PyObject *r = c->await ? PyObject_CallMethod(c->await, "close", NULL) : Py_NewRef(Py_None);
    c->state = -1;
    coro_clear(c);
    if (!r)
        return NULL;
    Py_DECREF(r);
    Py_RETURN_NONE;
}

/* The object serves as its own iterator, so awaiting it allocates nothing further. */
static PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

static PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, NULL},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL, NULL},
    {"close", coro_close, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyAsyncMethods coro_async = {.am_await = coro_await, .am_send = coro_am_send};

/* Made ready by lean_exec. It has no tp_new, and a static type derived directly from object does
   not inherit one, so Python code cannot create instances; they come from click_color and
   click_text. */
static PyTypeObject Coro_Type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "lean.coroutine",
    .tp_basicsize = sizeof(Coro),
    .tp_dealloc = (destructor)coro_dealloc,
    .tp_as_async = &coro_async,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = (traverseproc)coro_traverse,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = coro_iternext,
    .tp_methods = coro_methods,
};

/* ---- the members -------------------------------------------------------- */

static const char *const color_params[] = {"self", "hex_color", "tolerance", "button", "region"};
/* Both arrays are filled by lean_exec, in the order of color_params: the names for all five, the
   defaults for tolerance, button and region. */
static PyObject *color_names[5], *color_defaults[3];
static const Signature color_sig = {"click_color", "corvane.pc.seek_press.SeekPress.click_color",
                                    131, 5, 2, color_params, color_names, color_defaults};

/* Binds and converts the arguments at the call, so those errors appear there and not at the first
   await; the body runs only once the returned coroutine is driven. */
static PyObject *click_color(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames)
{
    PyObject *v[5];
    if (bind_args(&color_sig, self, args, nargs, kwnames, v) < 0)
        return NULL;
    PyObject *tolerance = v[2];
    /* An exact int is used as it is. Others go through PyNumber_Long: 7.9 becomes 7 and True
       becomes 1. */
    if (PyLong_CheckExact(tolerance)) {
        Py_INCREF(tolerance);
    } else {
        PyNumberMethods *nb = Py_TYPE(tolerance)->tp_as_number;
        /* PyNumber_Long would also parse strings, so "5" is refused here for having none of the
           three number slots. */
        if (!nb || !(nb->nb_int || nb->nb_index || nb->nb_float)) {
            PyErr_Format(PyExc_TypeError,
                         "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         "tolerance", "int", Py_TYPE(tolerance)->tp_name);
            traceback_entry(file_pc, color_sig.dotted, 134);
            return NULL;
        }
        if (!(tolerance = PyNumber_Long(tolerance))) {
            traceback_entry(file_pc, color_sig.dotted, 134);
            return NULL;
        }
    }
    /* After the tolerance: when several arguments are wrong, the tolerance is the one reported. */
    if (str_test("hex_color", v[1]) < 0 || str_test("button", v[3]) < 0) {
        Py_DECREF(tolerance);
        return NULL;
    }
    Coro *c = coro_new(CLICK_COLOR);
    if (!c) {
        Py_DECREF(tolerance);
        return NULL;
    }
    c->self = Py_NewRef(self);
    c->a = Py_NewRef(v[1]);
    /* The converted tolerance's reference moves into the coroutine; the others are borrowed from
       the caller or the defaults and need a new one. */
    c->b = tolerance;
    c->button = Py_NewRef(v[3]);
    c->region = Py_NewRef(v[4]);
    return (PyObject *)c;
}

static const char *const text_params[] = {"self",   "target",  "button",        "double",
                                          "region", "timeout", "retry_interval"};
/* As for click_color: seven names and the five defaults after self and target. */
static PyObject *text_names[7], *text_defaults[5];
static const Signature text_sig = {"click_text", "corvane.pc.seek_press.SeekPress.click_text", 37,
                                   7, 2, text_params, text_names, text_defaults};

/* Returns 0, or -1 with an exception set. -1.0 is also a legitimate value, so it counts as a
   failure only if an error is pending. */
static int to_double(PyObject *o, double *out)
{
    *out = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    return *out == -1.0 && PyErr_Occurred() ? -1 : 0;
}

/* The click_text counterpart of click_color: arguments are checked and converted in the order
   double, timeout, retry_interval, and then the two strings. Nothing is owned until the coroutine
   exists, so the early exits have nothing to release. */
static PyObject *click_text(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames)
{
    PyObject *v[7];
    if (bind_args(&text_sig, self, args, nargs, kwnames, v) < 0)
        return NULL;
    /* True, False and None are settled by identity; anything else has its truth tested, which can
       raise and give -1. */
    int dbl = v[3] == Py_True ? 1 : (v[3] == Py_False || v[3] == Py_None) ? 0 : PyObject_IsTrue(v[3]);
    if (dbl < 0) {
        traceback_entry(file_pc, text_sig.dotted, 41);
        return NULL;
    }
    double timeout, retry;
    if (to_double(v[5], &timeout) < 0) {
        traceback_entry(file_pc, text_sig.dotted, 43);
        return NULL;
    }
    if (to_double(v[6], &retry) < 0) {
        traceback_entry(file_pc, text_sig.dotted, 44);
        return NULL;
    }
    if (str_test("target", v[1]) < 0 || str_test("button", v[2]) < 0)
        return NULL;
    Coro *c = coro_new(CLICK_TEXT);
    if (!c)
        return NULL;
    c->self = Py_NewRef(self);
    c->a = Py_NewRef(v[1]);
    /* In this method b holds the button; the button field stays null. */
    c->b = Py_NewRef(v[2]);
    c->dbl = dbl;
    c->region = Py_NewRef(v[4]);
    c->timeout = timeout;
    c->retry = retry;
    return (PyObject *)c;
}

/* ---- parameters ---------------------------------------------------------- */

/* The template's containers in preorder, with their parent and key. */
#define NODES 25
static struct {
    /* Borrowed, like key, from schema_template, which is kept in a static and so outlives the
       plan. */
    PyObject *tmpl;
    /* An index into plan, always lower than the entry's own because parents are entered first; -1
       for the root. */
    int parent;
    PyObject *key;
} plan[NODES];
static int nplan;

/* Enters tmpl and then the containers below it. The root is plan[0], "properties" plan[1] with
   parent 0, "operation" plan[2] with parent 1 and its "enum" list plan[3] with parent 2; the outer
   "required" list comes last, as plan[24]. */
static int make_plan(PyObject *tmpl, int parent, PyObject *key)
{
    if (nplan == NODES) {
        PyErr_SetString(PyExc_SystemError, "schema larger than planned");
        return -1;
    }
    int at = nplan++;
    plan[at].tmpl = tmpl;
    plan[at].parent = parent;
    plan[at].key = key;
    /* Lists are leaves of the plan: the table's lists hold strings, which copies can share. */
    if (!PyDict_CheckExact(tmpl))
        return 0;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(tmpl, &pos, &k, &v))
        if ((PyDict_CheckExact(v) || PyList_CheckExact(v)) && make_plan(v, at, k) < 0)
            return -1;
    return 0;
}

/* Builds a fresh schema, so a caller may change the result without touching the template or
   another caller's copy. The instance arrives as the one argument of a METH_O function and is not
   used. */
static PyObject *parameters(PyObject *unused, PyObject *self)
{
    PyObject *made[NODES];
    /* A shallow copy: at first it shares the template's nested containers, and the loop replaces
       each of them with a copy. */
    PyObject *schema = PyDict_Copy(plan[0].tmpl);
    if (!schema)
        goto fail;
    made[0] = schema;
    /* Runs to NODES without consulting nplan, because lean_exec refuses to load unless the two are
       equal. */
    for (int n = 1; n < NODES; n++) {
        PyObject *t = plan[n].tmpl;
        PyObject *c = PyList_CheckExact(t) ? PyList_GetSlice(t, 0, PyList_GET_SIZE(t))
                                           : PyDict_Copy(t);
        if (!c)
            goto fail;
        /* Overwrites a key that the copy already has, so neither the order nor the size of the
           dict changes. The parent's copy exists by now because the plan is in preorder. */
        int stored = PyDict_SetItem(made[plan[n].parent], plan[n].key, c);
        /* From here the parent's dict keeps the copy alive, and made[n] is a borrowed pointer. */
        Py_DECREF(c);
        if (stored < 0)
            goto fail;
        made[n] = c;
    }
    return schema;
fail:
    /* Releasing the root also releases the copies already stored beneath it. */
    Py_XDECREF(schema);
    traceback_entry(file_tools, "corvane.tools.file_forge.FileForgeTool.parameters", 42);
    return NULL;
}

/* The template, from a compact table: a dict is "{" then key/value pairs
 * then "}", a list "[" items "]", anything else a string. */
static const char *const schema_text[] = {
    "{", "type", "object", "properties", "{",
    "operation", "{", "type", "string", "enum", "[", "read", "write", "append", "edit", "delete",
    "move", "copy", "mkdir", "list", "find", "grep", "diff", "]", "description",
    "The file operation to perform:\n"
    "- read: Read file content (with optional line range)\n"
    "- write: Create or overwrite a file\n"
    "- append: Append content to a file\n"
    "- edit: Apply find/replace edits to a file\n"
    "- delete: Delete a file or directory\n"
    "- move: Move/rename a file\n"
    "- copy: Copy a file or directory\n"
    "- mkdir: Create directories\n"
    "- list: List directory contents\n"
    "- find: Find files by glob pattern\n"
    "- grep: Search file contents with regex\n"
    "- diff: Show diff between two files", "}",
    "path", "{", "type", "string", "description", "File or directory path.", "}",
    "content", "{", "type", "string", "description", "File content (for write/append operations).", "}",
    "edits", "{", "type", "array", "items", "{", "type", "object", "properties", "{",
    "find", "{", "type", "string", "description", "Text to find", "}",
    "replace", "{", "type", "string", "description", "Replacement text", "}",
    "all", "{", "type", "boolean", "description", "Replace all occurrences", "}", "}",
    "required", "[", "find", "replace", "]", "}",
    "description", "List of find/replace edits (for 'edit' operation).", "}",
    "start_line", "{", "type", "integer", "description", "Start line number for read (1-indexed).", "}",
    "end_line", "{", "type", "integer", "description", "End line number for read.", "}",
    "src", "{", "type", "string", "description", "Source path (for move/copy).", "}",
    "dst", "{", "type", "string", "description", "Destination path (for move/copy).", "}",
    "pattern", "{", "type", "string", "description", "Glob pattern (for find) or file filter (for list).", "}",
    "regex", "{", "type", "string", "description", "Regex pattern (for grep).", "}",
    "recursive", "{", "type", "boolean", "description", "Recursive listing (for list operation).", "}",
    "file_pattern", "{", "type", "string", "description", "File pattern filter for grep (e.g., '*.py').", "}",
    "context_lines", "{", "type", "integer", "description", "Context lines around grep matches.", "}",
    "file_a", "{", "type", "string", "description", "First file path (for diff).", "}",
    "file_b", "{", "type", "string", "description", "Second file path (for diff).", "}",
    "}", "required", "[", "operation", "]", "}",
};

static PyObject *read_value(int *at);

static PyObject *read_string(int *at)
{
    /* Interned, so words that recur in the table, such as "type", are one object. Moves *at past
       the entry. */
    return PyUnicode_InternFromString(schema_text[(*at)++]);
}

/* Reads one value starting at *at and leaves *at just behind it; returns a new reference or NULL.
   The brackets are recognised by text, so the table cannot express a string that is itself a lone
   bracket. */
static PyObject *read_value(int *at)
{
    const char *t = schema_text[*at];
    if (strcmp(t, "{") == 0) {
        /* Made with room for its entries, as the copies keep it. */
        PyObject *keys[16], *values[16];
        /* The arrays hold 16 entries; the largest dict in the table, the outer "properties", has
           15. A longer one needs larger arrays. */
        int n = 0, ok = 1;
        ++*at;
        while (strcmp(schema_text[*at], "}") != 0) {
            keys[n] = read_string(at);
            values[n] = read_value(at);
            /* A failure is only noted and the pairs are still read, so the loop below has one
               place to release whatever was made. */
            ok = ok && keys[n] && values[n];
            n++;
        }
        ++*at;
        PyObject *d = ok ? _PyDict_NewPresized(n) : NULL;
        for (int i = 0; i < n; i++) {
            /* After a failed insertion d is null: nothing more is inserted, but the remaining keys
               and values are still released. */
            if (d && PyDict_SetItem(d, keys[i], values[i]) < 0)
                Py_CLEAR(d);
            Py_XDECREF(keys[i]);
            Py_XDECREF(values[i]);
        }
        return d;
    }
    if (strcmp(t, "[") == 0) {
        ++*at;
        PyObject *l = PyList_New(0);
        while (l && strcmp(schema_text[*at], "]") != 0) {
            /* Items are read as plain strings, so a list in the table cannot contain dicts or
               further lists. */
            PyObject *v = read_string(at);
            if (!v || PyList_Append(l, v) < 0)
                Py_CLEAR(l);
            Py_XDECREF(v);
        }
        ++*at;
        return l;
    }
    return read_string(at);
}

/* ---- the classes ---------------------------------------------------------- */

/* SeekPress(mouse, screen) and FileForgeTool(manager): the services kept as
 * instance attributes, where the members read them. */
static PyObject *seek_press_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    /* Positional arguments only. The services are stored as _mouse and _screen, which the bodies
       read with PyObject_GetAttr each time they need them. */
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "SeekPress(mouse, screen)");
        return NULL;
    }
    if (PyObject_SetAttr(self, s_mouse, args[0]) < 0 || PyObject_SetAttr(self, s_screen, args[1]) < 0)
        return NULL;
    Py_RETURN_NONE;
}

static PyObject *file_forge_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "FileForgeTool(manager)");
        return NULL;
    }
    if (PyObject_SetAttr(self, s_manager, args[0]) < 0)
        return NULL;
    Py_RETURN_NONE;
}

static PyMethodDef seek_press_methods[] = {
    {"__init__", (PyCFunction)(void (*)(void))seek_press_init, METH_FASTCALL, NULL},
    {"click_color", (PyCFunction)(void (*)(void))click_color, METH_FASTCALL | METH_KEYWORDS,
     "Find a colored element on screen and click it."},
    {"click_text", (PyCFunction)(void (*)(void))click_text, METH_FASTCALL | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL},
};

/* parameters is missing here because it is a property, not a method; lean_exec adds it. */
static PyMethodDef file_forge_methods[] = {
    {"__init__", (PyCFunction)(void (*)(void))file_forge_init, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

/* A class as a class statement makes it (so its instances are laid out as
 * ours and the plain class's are), then the members as method descriptors
 * of it. */
static PyObject *make_class(PyObject *m, const char *name, PyMethodDef *methods)
{
    /* Calls type(name, (), {"__module__": "lean"}). The N in the format hands the dict's reference
       over to the call. */
    PyObject *cls = PyObject_CallFunction((PyObject *)&PyType_Type, "s()N", name,
                                          Py_BuildValue("{ss}", "__module__", "lean"));
    if (!cls)
        return NULL;
    for (PyMethodDef *d = methods; d->ml_name; d++) {
        /* The descriptor keeps a pointer to the PyMethodDef, so the tables have to be static.
           Setting __init__ as an attribute also makes the type use it when instances are created. */
        PyObject *descr = PyDescr_NewMethod((PyTypeObject *)cls, d);
        if (!descr || PyObject_SetAttrString(cls, d->ml_name, descr) < 0) {
            Py_XDECREF(descr);
            Py_DECREF(cls);
            return NULL;
        }
        Py_DECREF(descr);
    }
    /* The module takes a reference of its own, so the one returned still belongs to the caller. */
    if (PyModule_AddObjectRef(m, name, cls) < 0)
        Py_CLEAR(cls);
    return cls;
}

/* Static because the function object made from it in lean_exec keeps pointing at it. */
static PyMethodDef parameters_def = {"parameters", parameters, METH_O, NULL};

static PyObject *intern(const char *s) { return PyUnicode_InternFromString(s); }

/* A tuple of interned names in the form vectorcall wants for its keywords; n must equal the number
   of strings that follow. */
static PyObject *kwnames(int n, ...)
{
    va_list ap;
    va_start(ap, n);
    PyObject *t = PyTuple_New(n);
    for (int i = 0; t && i < n; i++)
        PyTuple_SET_ITEM(t, i, intern(va_arg(ap, const char *)));
    va_end(ap);
    return t;
}

/* Prepares the statics in the order they depend on each other: constants, signatures, the
   coroutine type, the schema and its plan, then the classes. Returns -1 with an exception set if a
   checked step fails. */
static int lean_exec(PyObject *m)
{
    /* Borrowed from the module. It serves as the globals of traceback frames and of __import__,
       and as the namespace in which asyncio is looked up. */
    module_dict = PyModule_GetDict(m);
    s_screen = intern("_screen");
    s_mouse = intern("_mouse");
    s_find_color = intern("find_color");
    s_find_text = intern("find_text");
    s_click = intern("click");
    s_double_click = intern("double_click");
    s_get = intern("get");
    s_found = intern("found");
    s_matches = intern("matches");
    s_x = intern("x");
    s_y = intern("y");
    s_width = intern("width");
    s_height = intern("height");
    s_time = intern("time");
    s_asyncio = intern("asyncio");
    s_sleep = intern("sleep");
    s_success = intern("success");
    s_color = intern("color");
    s_error = intern("error");
    s_clicked_at = intern("clicked_at");
    s_target = intern("target");
    s_match = intern("match");
    s_attempts = intern("attempts");
    s_empty = intern("");
    s_color_open = intern("Color ");
    s_color_not_found = intern(" not found on screen");
    s_text_open = intern("Text '");
    s_not_found_after = intern("' not found on screen after ");
    s_attempts_close = intern(" attempts");
    s_left = intern("left");
    s_import = intern("__import__");
    s_manager = intern("_manager");
    /* The order must match that of the keyword values laid out in click_color_body. */
    kw_find_color = kwnames(3, "tolerance", "region", "max_results");
    kw_region = kwnames(1, "region");
    kw_button = kwnames(1, "button");
    i0 = PyLong_FromLong(0);
    i1 = PyLong_FromLong(1);
    i2 = PyLong_FromLong(2);
    i20 = PyLong_FromLong(20);
    f5 = PyFloat_FromDouble(5.0);
    f1 = PyFloat_FromDouble(1.0);
    file_pc = intern("corvane/pc/seek_press");
    file_tools = intern("corvane/tools/file_forge");
    /* One test for the constants above: a call that failed has left its exception pending. */
    if (PyErr_Occurred())
        return -1;
    for (int i = 0; i < 5; i++)
        color_names[i] = intern(color_params[i]);
    for (int i = 0; i < 7; i++)
        text_names[i] = intern(text_params[i]);
    /* Entry 0 belongs to the first optional parameter: tolerance 20, button "left", region None. */
    color_defaults[0] = i20;
    color_defaults[1] = s_left;
    color_defaults[2] = Py_None;
    /* Likewise button "left", double False, region None, timeout 5.0 and retry_interval 1.0. */
    text_defaults[0] = s_left;
    text_defaults[1] = Py_False;
    text_defaults[2] = Py_None;
    text_defaults[3] = f5;
    text_defaults[4] = f1;
    if (PyType_Ready(&Coro_Type) < 0)
        return -1;
    /* The getter behind cr_await is taken from the type once, so that await_iter can call it
       without an attribute lookup. */
    for (PyGetSetDef *g = PyCoro_Type.tp_getset; g && g->name; g++)
        if (strcmp(g->name, "cr_await") == 0)
            coro_awaiting = g->get;
    if (!coro_awaiting) {
        PyErr_SetString(PyExc_SystemError, "no cr_await getter");
        return -1;
    }

    int at = 0;
    schema_template = read_value(&at);
    if (!schema_template || make_plan(schema_template, -1, NULL) < 0)
        return -1;
    /* make_plan already refuses more than NODES containers; this refuses fewer, since parameters
       would otherwise use entries that were never filled. */
    if (nplan != NODES) {
        PyErr_SetString(PyExc_SystemError, "schema smaller than planned");
        return -1;
    }

    /* Placed in the module's namespace, where click_text_body looks the name up before each pause.
       On success the module takes over the reference. */
    PyObject *asyncio = PyImport_ImportModule("asyncio");
    if (!asyncio || PyModule_AddObject(m, "asyncio", asyncio) < 0)
        return -1;
    PyObject *sp = make_class(m, "SeekPress", seek_press_methods);
    if (!sp)
        return -1;
    Py_DECREF(sp);
    PyObject *ff = make_class(m, "FileForgeTool", file_forge_methods);
    if (!ff)
        return -1;
    /* A builtin function does not bind to an instance by itself; wrapped in a property, it is
       called with the instance as its one argument. With no setter given, the attribute is
       read-only. */
    PyObject *getter = PyCFunction_NewEx(&parameters_def, NULL, m);
    PyObject *prop = getter ? PyObject_CallOneArg((PyObject *)&PyProperty_Type, getter) : NULL;
    Py_XDECREF(getter);
    /* The class keeps its own reference to the property, so the local ones are dropped whether or
       not this succeeded, and the outcome becomes the result of the module's execution. */
    int set = prop ? PyObject_SetAttrString(ff, "parameters", prop) : -1;
    Py_XDECREF(prop);
    Py_DECREF(ff);
    return set;
}

static PyModuleDef_Slot lean_slots[] = {
    {Py_mod_exec, lean_exec},
    {0, NULL},
};

static struct PyModuleDef lean_module = {
    PyModuleDef_HEAD_INIT, "lean", "Lean reference versions of three members, for bench/callgrind_counts.py.",
    0, NULL, lean_slots,
};

/* Hands over the definition only; the import system then creates the module and calls lean_exec
   through the exec slot. */
PyMODINIT_FUNC PyInit_lean(void) { return PyModuleDef_Init(&lean_module); }
