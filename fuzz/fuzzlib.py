"""Shared machinery of the two fuzzers (standard library only, 3.11 and 3.13).

A case is a *recipe*: plain nested tuples, lists and literals drawn from a
seeded generator.  The recipe is built twice into live objects, once for the
compiled module and once for its plain `async def` twin, each time with a
fresh `Ctx` that logs every call the code under test makes on those objects
(service calls, dunder calls, clock reads, attribute probes of the
coroutine) in order.  The two logs, the outcomes, the warnings and the
unraisable reports are reduced to canonical values and compared.  Objects
built from a recipe carry a tag, so a value handed back "unchanged" compares
by tag (identity), never by value.

The runner splits the case range into batches, runs each batch in a child
interpreter and reads its progress line by line, so that a segfault or an
abort is reported with the seed and the case index and the remaining cases
still run.
"""

import asyncio
import gc
import random
import json
import os
import pickle
import re
import subprocess
import sys
import time as _real_time
import types
import warnings
import weakref

# --------------------------------------------------------------------------
# The context of one build: tags, the ordered log, budgets.


class FuzzError(Exception):
    """An ordinary exception raised on purpose by a fuzz object."""


class FuzzBase(BaseException):
    """An exception outside Exception, raised on purpose."""


class FuzzBudget(Exception):
    """A service, the clock or a dunder ran out of calls: ends endless loops."""


class ExcInfoStr(Exception):
    """Its str() logs the exception being handled at that moment."""

    def __str__(self):
        ctx = Ctx.current
        if ctx is not None:
            ctx.log.append(("exc_str", ctx.canon(self), exc_name(sys.exc_info()[1])))
        return "exc-info-str"


class BadStr(Exception):
    """Its str() raises."""

    def __str__(self):
        raise FuzzError("str of BadStr")


EXCEPTIONS = {
    "ValueError": ValueError,
    "KeyError": KeyError,
    "TypeError": TypeError,
    "AttributeError": AttributeError,
    "IndexError": IndexError,
    "ZeroDivisionError": ZeroDivisionError,
    "RuntimeError": RuntimeError,
    "StopIteration": StopIteration,
    "GeneratorExit": GeneratorExit,
    "CancelledError": asyncio.CancelledError,
    "ImportError": ImportError,
    "ModuleNotFoundError": ModuleNotFoundError,
    "OverflowError": OverflowError,
    "MemoryError": MemoryError,
    "FuzzError": FuzzError,
    "FuzzBase": FuzzBase,
    "ExcInfoStr": ExcInfoStr,
    "BadStr": BadStr,
    "KeyboardInterrupt": KeyboardInterrupt,
    "SystemExit": SystemExit,
}

_ADDR = re.compile(r"0x[0-9a-fA-F]+")
THROW_DEPRECATION = "the (type, exc, tb) signature of throw() is deprecated"


def exact_str(key):
    """A keyword name as an exact str, as the frame's texts show it."""
    return str.__add__("", key)


def count_text(name, nreq, n, given):
    """The frame's text for a wrong number of positional arguments."""
    if nreq == n:
        which, expected = "exactly", n
    elif given < nreq:
        which, expected = "at least", nreq
    else:
        which, expected = "at most", n
    return "%.200s() takes %.8s %d positional argument%.1s (%d given)" % (
        name, which, expected, "" if expected == 1 else "s", given)


def exc_name(e):
    return None if e is None else type(e).__name__


def tp_name(t):
    """The C-level tp_name of a type, as the host's messages print it."""
    # Read from the type object itself: a class statement's type has its
    # __name__ there, a static type or one made from a spec (3.13's
    # _decimal) its dotted name, which no attribute tells apart.
    import ctypes
    at = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)  # after PyObject_VAR_HEAD
    return ctypes.c_char_p.from_address(id(t) + at).value.decode()


class Ctx:
    """Everything one build of a case shares; `Ctx.current` while it runs."""

    current = None

    def __init__(self, impl, budget=400):
        self.impl = impl          # "ours" or "twin"
        self.log = []             # ordered observable events
        self.late = []            # events after the drive (finalisation): a multiset
        self.tags = {}            # id(obj) -> (obj, tag); keeps the objects alive
        self.counts = {}          # (tag, name) -> number of calls so far
        self.budget = budget      # calls left for services, clock and dunders
        self.coro = None          # the coroutine under test, for re-entry
        self.shared_nested = None
        self.keepalive = []
        self.extra = []           # wrappers made by "await again", closed at the end
        self.late_phase = False

    # -- tags
    def tag(self, obj, tag):
        self.tags[id(obj)] = (obj, tag)
        return obj

    def tag_of(self, obj):
        hit = self.tags.get(id(obj))
        if hit is not None and hit[0] is obj:
            return hit[1]
        return None

    def note(self, event):
        (self.late if self.late_phase else self.log).append(event)

    def spend(self):
        self.budget -= 1
        if self.budget < 0:
            raise FuzzBudget("budget")

    def count(self, tag, name):
        key = (tag, name)
        n = self.counts.get(key, 0)
        self.counts[key] = n + 1
        return n

    # -- canonical form: plain data, built without calling any dunder
    def canon(self, x, depth=0):
        t = type(x)
        tag = self.tag_of(x)
        if tag is not None:
            return ("@", tag)
        if x is None or t is bool:
            return x
        if t is int:
            return ("i", x)
        if t is float:
            return ("f", repr(x))
        if t is str:
            return ("s", x)
        if t is bytes:
            return ("b", x)
        if depth > 8:
            return ("deep",)
        if t is tuple or t is list:
            return (t.__name__,) + tuple(self.canon(i, depth + 1) for i in x)
        if t is dict:
            return ("d",) + tuple((self.canon(k, depth + 1), self.canon(v, depth + 1))
                                  for k, v in x.items())
        if issubclass(t, BaseException):
            return self.canon_exc(x, depth)
        return ("?", tp_name(t))

    def canon_exc(self, e, depth=0):
        tag = self.tag_of(e)
        if tag is not None:
            return ("@", tag)
        args = BaseException.__getattribute__(e, "args")
        out = []
        for a in args:
            if type(a) is str:
                a = _ADDR.sub("0x?", a)
                if a == "coroutine raised StopIteration":
                    a = "generator raised StopIteration"
                out.append(("s", a))
            else:
                out.append(self.canon(a, depth + 1))
        cause = BaseException.__getattribute__(e, "__cause__")
        return ("E", tp_name(type(e)), tuple(out), exc_name(cause))


def act(ctx, obj, name, behaviours, fallback, *args):
    """Runs the behaviour configured for dunder/method `name` of a fuzz object."""
    tag = ctx.tag_of(obj)
    b = behaviours.get(name) if behaviours else None
    if b is None:
        return fallback(*args)
    ctx.note(("dunder", tag, name))
    ctx.spend()
    if b[0] == "seq":
        n = ctx.count(tag, name)
        b = b[1][min(n, len(b[1]) - 1)]
    kind = b[0]
    if kind == "ret":
        return build(ctx, b[1])
    if kind == "raise":
        raise build(ctx, b[1])
    if kind == "super":
        return fallback(*args)
    if kind == "notimpl":
        return NotImplemented
    if kind == "derive":
        # a new object of the same class and behaviours, tagged after its origin
        n = ctx.count(tag, name + "#")
        return make_like(ctx, obj, "%s.%s%d" % (tag, name, n))
    raise AssertionError(b)


# --------------------------------------------------------------------------
# Fuzz object classes.  Behaviours live on the instance; dunders live on the
# class, so each combination of present dunders is its own class.


class Token:
    """A plain tagged object: no dunder beyond object's."""

    __slots__ = ("_t",)

    def __init__(self, t):
        self._t = t

    def __repr__(self):
        return "<%s>" % self._t


_BINARY = {"__add__", "__radd__", "__sub__", "__rsub__", "__floordiv__", "__rfloordiv__",
           "__lt__", "__gt__", "__eq__", "__ne__"}


def _missing(name):
    """What a dunder without a configured behaviour does on an object-based class."""
    if name in _BINARY:
        return lambda *a: NotImplemented
    if name == "__bool__":
        return lambda: True
    if name == "__len__":
        return lambda: 1
    if name == "__contains__":
        return lambda key: False
    if name == "get":
        return lambda key, default=None: default
    if name in ("__index__", "__int__"):
        return lambda: 1
    if name == "__float__":
        return lambda: 1.0
    if name == "__getitem__":
        def getitem(key):
            raise KeyError(key)
        return getitem
    if name == "__missing__":
        def missing(key):
            raise KeyError(key)
        return missing

    def fallback(*args):
        raise AssertionError("no behaviour for " + name)

    return fallback


def _odd_class(cname, names, base=object):
    """A class with the given dunders, each driven by the instance's behaviours.

    For a builtin base, a dunder without a configured behaviour falls back
    to the base's own."""
    ns = {"__slots__": ("_t", "_b", "_c")} if base in (object,) else {}

    for n in names:
        def method(self, *args, _n=n):
            fb = getattr(base, _n, None) if _n not in _BINARY or base is not object else None
            if fb is None:
                fallback = _missing(_n)
            else:
                fallback = lambda *a, _fb=fb, _s=self: _fb(_s, *a)
            return act(self._c, self, _n, self._b, fallback, *args)

        method.__name__ = n
        ns[n] = method

    def __repr__(self):
        return "<%s>" % self._t

    ns["__repr__"] = __repr__
    if "__hash__" not in names:
        ns["__hash__"] = lambda self: hash(self._t)
    return type(cname, (base,), ns)


NUM_KINDS = {}
for _combo in ("index", "int", "float", "index int", "int float", "index float",
               "index int float"):
    _names = ["__%s__" % w for w in _combo.split()]
    NUM_KINDS[_combo] = _odd_class("Num_" + _combo.replace(" ", "_"), _names)

ARITH_NAMES = ["__add__", "__radd__", "__sub__", "__rsub__", "__floordiv__",
               "__rfloordiv__", "__lt__", "__gt__", "__eq__", "__bool__", "__format__",
               "__str__"]
Arith = _odd_class("Arith", ARITH_NAMES)
TruthBool = _odd_class("TruthBool", ["__bool__"])
TruthLen = _odd_class("TruthLen", ["__len__"])
TruthBoth = _odd_class("TruthBoth", ["__bool__", "__len__"])
EqObj = _odd_class("EqObj", ["__eq__", "__ne__", "__bool__", "__format__", "__str__"])
StrLike = _odd_class("StrLike", ["__str__", "__format__", "__bool__"])
MapGet = _odd_class("MapGet", ["get", "__getitem__", "__contains__", "__bool__"])
MapNoGet = _odd_class("MapNoGet", ["__getitem__", "__contains__"])
SeqObj = _odd_class("SeqObj", ["__getitem__", "__bool__", "__len__"])

SUBCLASS_NAMES = {
    int: ["__index__", "__int__", "__float__", "__add__", "__radd__", "__floordiv__",
          "__rfloordiv__", "__eq__", "__bool__", "__format__", "__str__", "__lt__",
          "__sub__", "__rsub__"],
    float: ["__float__", "__index__", "__int__", "__add__", "__radd__", "__floordiv__",
            "__rfloordiv__", "__eq__", "__bool__", "__format__", "__str__", "__lt__",
            "__sub__", "__rsub__"],
    str: ["__eq__", "__bool__", "__format__", "__str__", "__len__", "__add__",
          "__radd__"],
    dict: ["get", "__getitem__", "__contains__", "__missing__", "__bool__", "__eq__"],
    list: ["__getitem__", "__bool__", "__len__"],
    tuple: ["__getitem__", "__bool__", "__len__"],
}
SUBCLASSES = {}
for _base, _names in SUBCLASS_NAMES.items():
    SUBCLASSES[_base.__name__] = _odd_class(_base.__name__.capitalize() + "Sub", _names, _base)
    SUBCLASSES[_base.__name__ + "_plain"] = type(
        _base.__name__.capitalize() + "Plain", (_base,),
        {"__hash__": _base.__hash__} if _base not in (dict, list) else {})

ODD_CLASSES = dict(NUM_KINDS)
ODD_CLASSES.update(Arith=Arith, TruthBool=TruthBool, TruthLen=TruthLen, TruthBoth=TruthBoth,
                   EqObj=EqObj, StrLike=StrLike, MapGet=MapGet, MapNoGet=MapNoGet,
                   SeqObj=SeqObj)


def make_like(ctx, obj, tag):
    cls = type(obj)
    new = object.__new__(cls)
    new._t, new._b, new._c = tag, obj._b, ctx
    return ctx.tag(new, tag)


class Attrs:
    """An object with plain attributes (a spawn result, a pyautogui box)."""

    def __init__(self, t):
        self._t = t

    def __repr__(self):
        return "<%s>" % self._t


class Props:
    """An object whose attributes are answered (and logged) by behaviours."""

    def __init__(self, t, ctx, beh):
        object.__setattr__(self, "_t", t)
        object.__setattr__(self, "_c", ctx)
        object.__setattr__(self, "_b", beh)

    def __getattr__(self, name):
        beh = object.__getattribute__(self, "_b")
        if name not in beh:
            raise AttributeError(name)
        return act(object.__getattribute__(self, "_c"), self, name, beh, _missing(name))

    def __repr__(self):
        return "<%s>" % object.__getattribute__(self, "_t")


# --------------------------------------------------------------------------
# Awaitables.


def _yield_once(value):
    """An awaitable iterator that yields `value` once and returns what was sent."""
    got = yield value
    return got


@types.coroutine
def _types_coro(ctx, tag, steps, end):
    return (yield from _gen_body(ctx, tag, steps, end))


def _gen_body(ctx, tag, steps, end):
    """The body shared by generator-based awaitables: yields, logs what comes
    back, reacts to throws and closes as the step recipe says."""
    i = 0
    while i < len(steps):
        value_rec, on_throw, on_close = steps[i]
        i += 1
        value = build(ctx, value_rec)
        try:
            got = yield value
            ctx.note(("got", tag, ctx.canon(got)))
        except GeneratorExit:
            ctx.note(("gen_closed", tag))
            if on_close == "yield":
                yield build(ctx, ("lit", "ignored-exit"))
            elif on_close == "raise":
                raise FuzzError(tag + " on close")
            elif on_close == "return":
                return build(ctx, ("lit", "return-on-close"))
            raise
        except BaseException as e:
            ctx.note(("gen_caught", tag, ctx.canon(e)))
            if on_throw == "reraise":
                raise
            if on_throw == "return":
                return build(ctx, ("obj", tag + ".thrown-ret"))
            if on_throw == "raise":
                raise build(ctx, ("exc", "FuzzError", tag + ".thrown-raise"))
            # "continue": go on with the next step
    if end[0] == "ret":
        return build(ctx, end[1])
    raise build(ctx, end[1])


class IterFull:
    """A hand-written await iterator; which methods exist is its class."""

    def __init__(self, ctx, tag, steps, end, beh):
        self.c, self.t, self.steps, self.end, self.b, self.i = ctx, tag, steps, end, beh, 0
        self.done = False

    def __iter__(self):
        return self

    def __repr__(self):
        return "<%s>" % self.t

    def _advance(self, got):
        c = self.c
        c.spend()
        if self.done:
            raise StopIteration
        if self.i > 0:
            c.note(("got", self.t, c.canon(got)))
        if self.i < len(self.steps):
            value_rec = self.steps[self.i][0]
            self.i += 1
            return build(c, value_rec)
        self.done = True
        if self.end[0] == "ret":
            raise StopIteration(build(c, self.end[1]))
        raise build(c, self.end[1])

    def __next__(self):
        return self._advance(None)

    def _send(self, value):
        self.c.note(("it_send", self.t))
        return self._advance(value)

    def _throw(self, *args):
        c = self.c
        c.note(("it_throw", self.t, tuple(c.canon(a) if not isinstance(a, types.TracebackType)
                                          else "tb" for a in args)))
        b = self.b.get("throw", "reraise")
        if b == "reenter":
            _reenter(c, self.t, "throw", self)
            b = "reraise"
        if b == "reraise":
            self.done = True
            if len(args) == 1:
                raise args[0]
            typ, val = args[0], args[1] if len(args) > 1 else None
            if isinstance(val, BaseException):
                raise val
            raise typ() if val is None else typ(val)
        if b == "yield":
            return build(c, ("obj", self.t + ".thrown-yield"))
        if b == "stop":
            self.done = True
            raise StopIteration(build(c, ("obj", self.t + ".thrown-ret")))
        raise build(c, ("exc", "FuzzError", self.t + ".throw-raises"))

    def _close(self):
        c = self.c
        c.note(("it_close", self.t))
        b = self.b.get("close", "ok")
        if b == "reenter":
            _reenter(c, self.t, "close", self)
        if b == "resurrect":  # keeps the coroutine being finalised alive again
            c.keepalive.append(getattr(self, "hold", None))
        if b == "raise":
            raise build(c, ("exc", "FuzzError", self.t + ".close-raises"))
        if b == "odd":
            return build(c, ("obj", self.t + ".close-ret"))
        self.done = True
        return None


IterFull.send = IterFull._send
IterFull.throw = IterFull._throw
IterFull.close = IterFull._close


def _strip(cls, *names):
    ns = {n: getattr(IterFull, n) for n in ("__init__", "__iter__", "__next__", "__repr__",
                                             "_advance", "_send", "_throw", "_close")}
    for n in ("send", "throw", "close"):
        if n not in names:
            ns[n] = getattr(IterFull, n)
    return type(cls, (object,), ns)


ITER_CLASSES = {
    "full": IterFull,
    "next_only": _strip("IterNextOnly", "send", "throw", "close"),
    "no_throw": _strip("IterNoThrow", "throw"),
    "no_close": _strip("IterNoClose", "close"),
    "no_send": _strip("IterNoSend", "send"),
}


def _reenter(ctx, tag, where, it=None):
    """From inside the awaited object's own throw() or close(): resume the
    coroutine that is delegating to it."""
    ref = getattr(it, "coro_ref", None)
    coro = ref() if ref is not None else ctx.coro
    try:
        r = coro.send(None)
        ctx.note(("reenter_from", tag, where, "yield", ctx.canon(r)))
    except BaseException as e:
        ctx.note(("reenter_from", tag, where, "raise", ctx.canon_exc(e)))


class IterDel(IterFull):
    """When destroyed, resumes the coroutine it held (which the collector may
    be taking apart at that moment)."""

    def __del__(self):
        hold = getattr(self, "hold", None)
        if hold is None:
            return
        try:
            r = hold.send(None)
            self.c.note(("del_send", "yield", self.c.canon(r)))
        except BaseException as e:
            self.c.note(("del_send", "raise", type(e).__name__))


class IterGetattr(IterFull):
    """send/throw/close looked up through __getattr__, which raises."""

    def __getattribute__(self, name):
        if name in ("send", "throw", "close"):
            ctx = object.__getattribute__(self, "c")
            ctx.note(("it_getattr", object.__getattribute__(self, "t"), name))
            raise build(ctx, ("exc", "FuzzError", "getattr " + name))
        return object.__getattribute__(self, name)


ITER_CLASSES["getattr_raises"] = IterGetattr


class Reenter:
    """An await iterator that, when first advanced, acts on the coroutine under
    test while that coroutine is running, then finishes."""

    def __init__(self, ctx, tag, op, end):
        self.c, self.t, self.op, self.end, self.n = ctx, tag, op, end, 0

    def __iter__(self):
        return self

    def __next__(self):
        c = self.c
        self.n += 1
        if self.n == 1:
            coro = c.coro
            try:
                if self.op == "send":
                    r = coro.send(None)
                elif self.op == "throw":
                    r = coro.throw(FuzzError("reenter"))
                elif self.op == "close":
                    r = coro.close()
                elif self.op == "await_iter":
                    r = next(coro.__await__())
                else:  # attrs
                    r = (coro.cr_running, c.canon(coro.cr_await) is not None)
                c.note(("reenter", self.t, self.op, "ok", c.canon(r)))
            except BaseException as e:
                c.note(("reenter", self.t, self.op, "raise", c.canon(e)))
            return None
        if self.end[0] == "ret":
            raise StopIteration(build(c, self.end[1]))
        raise build(c, self.end[1])


class AwaitableObj:
    """An object whose __await__ is a recipe."""

    def __init__(self, ctx, tag, rec):
        self.c, self.t, self.rec = ctx, tag, rec

    def __repr__(self):
        return "<%s>" % self.t

    def __await__(self):
        c, rec = self.c, self.rec
        c.note(("__await__", self.t))
        kind = rec[0]
        if kind == "gen":
            return c.tag(_gen_body(c, self.t, rec[1], rec[2]), self.t + ".it")
        if kind == "iter":
            cls = ITER_CLASSES[rec[1]]
            it = cls(c, self.t + ".it", rec[2], rec[3], rec[4])
            if c.coro is not None:
                it.coro_ref = weakref.ref(c.coro)
            return c.tag(it, self.t + ".it")
        if kind == "reenter":
            return c.tag(Reenter(c, self.t + ".it", rec[1], rec[2]), self.t + ".it")
        if kind == "raises":
            raise build(c, rec[1])
        if kind == "returns":
            return build(c, rec[1])
        if kind == "returns_coro":
            return _native_aw(c, self.t + ".inner", [], ("ret", ("lit", None)))
        if kind == "returns_types_coro":
            return _types_coro(c, self.t + ".inner", [], ("ret", ("lit", None)))
        if kind == "returns_wrapper":      # another frame coroutine's await iterator
            return c.nested(rec[1]).__await__()
        if kind == "returns_self_wrapper":
            return c.coro.__await__()
        if kind == "hold":                 # an iterator holding the coroutine awaiting it
            it = (IterDel if rec[3].get("del") else IterFull)(c, self.t + ".it", rec[1],
                                                               rec[2], rec[3])
            it.hold = c.coro
            return c.tag(it, self.t + ".it")
        raise AssertionError(rec)


async def _native_aw(ctx, tag, steps, end):
    for value_rec, on_throw, _ in steps:
        try:
            got = await _YieldOnce(build(ctx, value_rec))
            ctx.note(("got", tag, ctx.canon(got)))
        except BaseException as e:
            ctx.note(("native_caught", tag, ctx.canon(e)))
            if on_throw == "reraise" or isinstance(e, GeneratorExit):
                raise
            if on_throw == "return":
                return build(ctx, ("obj", tag + ".thrown-ret"))
    if end[0] == "ret":
        return build(ctx, end[1])
    raise build(ctx, end[1])


class _YieldOnce:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __await__(self):
        return _yield_once(self.v)


def make_awaitable(ctx, rec):
    """What a service call returns, from an awaitable recipe."""
    kind = rec[0]
    if kind == "call_raises":
        raise build(ctx, rec[1])
    if kind == "value":          # not awaitable, or awaitable only by accident
        return build(ctx, rec[1])
    tag = rec[1]
    if kind == "aw":
        return ctx.tag(AwaitableObj(ctx, tag, rec[2]), tag)
    if kind == "native":
        return _native_aw(ctx, tag, rec[2], rec[3])
    if kind == "types_coro":
        return ctx.tag(_types_coro(ctx, tag, rec[2], rec[3]), tag)
    if kind == "nested":
        return ctx.nested(rec[2])
    if kind == "nested_shared":  # the same frame coroutine for every call of the service
        if ctx.shared_nested is None:
            ctx.shared_nested = ctx.nested(rec[2])
        return ctx.shared_nested
    if kind == "self_coro":      # the coroutine under test awaiting itself
        return ctx.coro
    loop = ctx.loop
    if kind == "lp_sleep0":
        return _lp_sleep0(ctx, tag, rec[2], rec[3])
    if kind == "lp_future":
        fut = loop.create_future()
        ctx.tag(fut, tag)
        _resolve_later(ctx, fut, rec[2], rec[3])
        return fut
    if kind == "lp_never":
        return ctx.tag(loop.create_future(), tag)
    raise AssertionError(rec)


async def _lp_sleep0(ctx, tag, k, end):
    for _ in range(k):
        await asyncio.sleep(0)
    ctx.note(("lp_done", tag))
    if end[0] == "ret":
        return build(ctx, end[1])
    raise build(ctx, end[1])


def _resolve_later(ctx, fut, hops, end):
    def hop(n):
        if fut.done():
            return
        if n > 0:
            ctx.loop.call_soon(hop, n - 1)
        elif end[0] == "ret":
            fut.set_result(build(ctx, end[1]))
        else:
            e = build(ctx, end[1])
            if isinstance(e, StopIteration):  # a future refuses it
                e = build(ctx, ("exc", "FuzzError", "was-stop-iteration"))
            fut.set_exception(e)

    ctx.loop.call_soon(hop, hops)


class Service:
    """A service object: each method logs its call and answers from its list."""

    def __init__(self, ctx, tag, answers):
        self._ctx, self._tag, self._answers, self._n = ctx, tag, answers, {}

    def _call(self, name, args, kwargs):
        ctx = self._ctx
        ctx.note(("call", self._tag, name, ctx.canon(args), ctx.canon(kwargs),
                  exc_name(sys.exc_info()[1])))
        ctx.spend()
        answers = self._answers[name]
        n = self._n.get(name, 0)
        self._n[name] = n + 1
        return make_awaitable(ctx, answers[min(n, len(answers) - 1)])

    def __repr__(self):
        return "<%s>" % self._tag



_LOOP = None


def shared_loop():
    global _LOOP
    if _LOOP is None:
        import atexit
        _LOOP = asyncio.new_event_loop()
        atexit.register(_LOOP.close)
    return _LOOP



# --------------------------------------------------------------------------
# Building a recipe.


def build(ctx, rec):
    kind = rec[0]
    if kind == "lit":
        return rec[1]
    if kind == "obj":
        return ctx.tag(Token(rec[1]), rec[1])
    if kind == "tuple":
        return tuple(build(ctx, r) for r in rec[1])
    if kind == "list":
        return [build(ctx, r) for r in rec[1]]
    if kind == "dict":
        d = {}
        for k, v in rec[1]:
            d[build(ctx, k)] = build(ctx, v)
        return d
    if kind == "exc":
        cls = EXCEPTIONS[rec[1]]
        e = cls(*[build(ctx, a) for a in rec[2:]]) if len(rec) > 2 and \
            not isinstance(rec[2], str) else cls(*rec[2:])
        return ctx.tag(e, "exc:" + rec[1] + ":" + "/".join(map(str, rec[2:])))
    if kind == "odd":            # ("odd", class name, tag, behaviours)
        obj = object.__new__(ODD_CLASSES[rec[1]])
        obj._t, obj._b, obj._c = rec[2], rec[3], ctx
        return ctx.tag(obj, rec[2])
    if kind == "sub":            # ("sub", base name, tag, value recipe, behaviours)
        cls = SUBCLASSES[rec[1]]
        obj = cls(build(ctx, rec[3]))
        if not rec[1].endswith("_plain"):
            obj._t, obj._b, obj._c = rec[2], rec[4], ctx
        return ctx.tag(obj, rec[2])
    if kind == "attrs":          # ("attrs", tag, [(name, rec)])
        obj = Attrs(rec[1])
        for n, r in rec[2]:
            setattr(obj, n, build(ctx, r))
        return ctx.tag(obj, rec[1])
    if kind == "props":          # ("props", tag, {name: behaviour})
        return ctx.tag(Props(rec[1], ctx, rec[2]), rec[1])
    if kind == "decimal":
        import decimal
        return decimal.Decimal(rec[1])
    if kind == "fraction":
        import fractions
        return fractions.Fraction(rec[1], rec[2])
    if kind == "complex":
        return complex(rec[1], rec[2])
    if kind == "odict":
        import collections
        return collections.OrderedDict((build(ctx, k), build(ctx, v)) for k, v in rec[1])
    if kind == "ctx_special":
        return ctx.special(rec[1])
    raise AssertionError(rec)


# --------------------------------------------------------------------------
# Driving a coroutine.


def _outcome_of(ctx, fn):
    try:
        r = fn()
    except StopIteration as e:
        return ("return", ctx.canon(e.value))
    except BaseException as e:
        return ("raise", ctx.canon_exc(e))
    return ("yield", ctx.canon(r))


async def _outer(c):
    return await c


def _throw_args(ctx, form):
    """The arguments of a throw() from its recipe."""
    kind = form[0]
    if kind == "type":
        return (EXCEPTIONS[form[1]],)
    if kind == "inst":
        return (build(ctx, form[1]),)
    if kind == "type_val":
        return (EXCEPTIONS[form[1]], build(ctx, form[2]))
    if kind == "type_val_tb":   # ("type_val_tb", name, value recipe, real traceback?)
        try:
            raise FuzzError("for a traceback")
        except FuzzError as e:
            tb = e.__traceback__
        return (EXCEPTIONS[form[1]], build(ctx, form[2]), tb if form[3] else "not-a-traceback")
    if kind == "odd":
        return tuple(build(ctx, r) for r in form[1])
    raise AssertionError(form)


def call_styled(mode, cls, name, instance, args, kwargs):
    """A call of member `name` on `instance` through another door than
    the plain call: __call__, functools.partial, __get__, types.MethodType."""
    import functools
    f = getattr(cls, name)
    if mode == "dunder_call":
        return f.__call__(instance, *args, **kwargs)
    if mode == "partial":
        return functools.partial(f, instance)(*args, **kwargs)
    if mode == "get_bound":
        return f.__get__(instance, cls)(*args, **kwargs)
    if mode == "method_type":
        return types.MethodType(f, instance)(*args, **kwargs)
    return f.__get__(None, cls)(instance, *args, **kwargs)  # get_none


def coro_attrs(ctx, c):
    import inspect
    try:
        return ("attrs", c.cr_running, ctx.canon(c.cr_await), c.__name__, c.__qualname__,
                c.cr_suspended, c.cr_frame is None, inspect.getcoroutinestate(c),
                c.cr_code.co_name)
    except BaseException as e:
        return ("attrs-raise", ctx.canon_exc(e))


def drive_manual(ctx, c, mode, actions, post, keep_going=60):
    """Drives `c` by send/throw/close as the actions say, logging each outcome."""
    if mode == "direct":
        target = c
    elif mode == "await_iter":
        target = c.__await__()
    else:
        target = _outer(c)
    log = ctx.note

    def step(a):
        kind = a[0]
        if kind == "send":
            v = None if a[1] is None else build(ctx, a[1])
            return _outcome_of(ctx, lambda: target.send(v))
        if kind == "next":
            return _outcome_of(ctx, lambda: next(target))
        if kind == "send_in_except":
            def f():
                try:
                    raise build(ctx, ("exc", "FuzzError", "handled-by-driver"))
                except FuzzError:
                    return target.send(None)
            return _outcome_of(ctx, f)
        if kind == "throw":
            args = _throw_args(ctx, a[1])
            return _outcome_of(ctx, lambda: target.throw(*args))
        if kind == "close":
            r = _outcome_of(ctx, target.close)
            return ("closed",) + r[1:] if r[0] == "yield" else r
        if kind == "attrs":
            return coro_attrs(ctx, c)
        if kind == "await_again":
            w = _outer(c)
            ctx.extra.append(w)
            return ("again",) + _outcome_of(ctx, lambda: w.send(None))
        if kind == "pickle":
            return ("pickle",) + _outcome_of(ctx, lambda: pickle.dumps(c))
        if kind == "rename":
            v = build(ctx, a[2])
            try:
                setattr(c, a[1], v)
                return ("renamed", getattr(c, a[1]) == v)
            except BaseException as e:
                return ("rename-raise", ctx.canon_exc(e))
        raise AssertionError(a)

    last = None
    for a in actions:
        if a[0] == "drop":
            log(("drop",))
            return
        last = step(a)
        log(("step", a[0], last))
    n = 0
    while (last is None or last[0] == "yield") and n < keep_going:
        last = step(("send", None))
        log(("step", "send", last))
        n += 1
    for a in post:
        log(("post", a[0], step(a)))
    log(("final", coro_attrs(ctx, c)[:3]))


def drive_loop(ctx, c, wrap, cancel_after, cancel_msg, watchdog=300):
    """Runs `c` as a task on the shared event loop; optionally cancels it."""
    loop = ctx.loop
    loop.set_exception_handler(
        lambda lp, info: ctx.late.append(("loop_exception", info.get("message"),
                                          exc_name(info.get("exception")))))
    task = loop.create_task(_outer(c) if wrap else c)
    handles = []

    def cancel_in(n, msg):
        if task.done():
            return
        if n > 0:
            handles.append(loop.call_soon(cancel_in, n - 1, msg))
        else:
            ctx.note(("cancel", msg is not None))
            task.cancel(msg)

    if cancel_after is not None:
        handles.append(loop.call_soon(cancel_in, cancel_after, cancel_msg))
    handles.append(loop.call_soon(cancel_in, watchdog, "watchdog"))
    try:
        r = loop.run_until_complete(task)
        out = ("return", ctx.canon(r))
    except BaseException as e:
        out = ("raise", ctx.canon_exc(e))
    for h in handles:
        h.cancel()
    ctx.note(("loop", out))
    del task


# --------------------------------------------------------------------------
# Running one build with capture of warnings and unraisable reports.


class Capture:
    def __init__(self, ctx):
        self.ctx = ctx

    def __enter__(self):
        ctx = self.ctx
        # No automatic collection while a build runs: when a cycle dies must
        # not depend on how many objects each implementation allocates.  The
        # collections at the end finalise every cycle inside the capture.
        self.gc_was_enabled = gc.isenabled()
        gc.disable()
        self.cw = warnings.catch_warnings(record=True)
        self.records = self.cw.__enter__()
        warnings.simplefilter("always")
        self.old_hook = sys.unraisablehook

        def hook(u):
            ctx.late.append(("unraisable", exc_name(u.exc_value),
                             ctx.canon_exc(u.exc_value) if u.exc_value is not None else None,
                             tp_name(type(u.object)) if u.object is not None else None))

        sys.unraisablehook = hook
        return self

    def __exit__(self, *exc):
        # A recorded warning keeps its source (a coroutine) alive, and that
        # may hold another coroutine whose own warning comes only once the
        # record is gone: drain until nothing new arrives.
        late = self.ctx.late
        for _ in range(8):
            gc.collect()
            if not self.records:
                break
            recs = list(self.records)
            self.records.clear()
            for w in recs:
                text = _ADDR.sub("0x?", str(w.message))
                event = ("warning", w.category.__name__, text)
                if text.startswith(THROW_DEPRECATION) and event in late:
                    # Known: delegating a multi-argument throw() to a generator
                    # warns once more than a native chain does (fuzz_findings).
                    continue
                late.append(event)
            del recs, w
        sys.unraisablehook = self.old_hook
        self.cw.__exit__(*exc)
        if self.gc_was_enabled:
            gc.enable()
        return False


def compare(a, b):
    """The first difference of two builds' observations, or None."""
    for name in ("log",):
        la, lb = getattr(a, name), getattr(b, name)
        for i, (x, y) in enumerate(zip(la, lb)):
            if x != y:
                return "%s[%d]: ours %r | twin %r" % (name, i, x, y)
        if len(la) != len(lb):
            i = min(len(la), len(lb))
            return "%s[%d]: ours %r | twin %r" % (
                name, i, la[i] if i < len(la) else "<end>", lb[i] if i < len(lb) else "<end>")
    sa, sb = sorted(map(repr, a.late)), sorted(map(repr, b.late))
    if sa != sb:
        return "late: ours %r | twin %r" % ([x for x in sa if x not in sb],
                                            [x for x in sb if x not in sa])
    return None


# --------------------------------------------------------------------------
# Drawing recipes.

class Gen:
    """Draws recipes: the generic parts (values, odd objects, awaitables, drives)."""

    nested_methods = ()
    def __init__(self, rng, loop_mode):
        self.r = rng
        self.n = 0
        self.loop_mode = loop_mode
        # A calm case has plausible services and a plain drive, so that the
        # deep steps (clicks, success dictionaries, typing) are reached often.
        self.calm = rng.random() < 0.3

    def t(self, prefix):
        self.n += 1
        return "%s%d" % (prefix, self.n)

    def p(self, x):
        return self.r.random() < x

    def pick(self, *options):
        return self.r.choice(options)

    # ------------------------------------------------------------ exceptions
    def exc(self, ordinary=False):
        names = ["ValueError", "KeyError", "TypeError", "AttributeError", "IndexError",
                 "ZeroDivisionError", "RuntimeError", "FuzzError", "ImportError",
                 "OverflowError", "ExcInfoStr", "BadStr", "StopIteration",
                 "ModuleNotFoundError"]
        if not ordinary:
            names += ["FuzzBase", "CancelledError", "GeneratorExit", "MemoryError"]
            if not self.loop_mode:
                names += ["KeyboardInterrupt", "SystemExit"]
        return ("exc", self.r.choice(names), self.t("e"))

    def action(self, ret):
        """A behaviour of a dunder: return something of `ret()`, raise, or a sequence."""
        x = self.r.random()
        if x < 0.6:
            return ("ret", ret())
        if x < 0.75:
            return ("raise", self.exc())
        if x < 0.85:
            return ("super",)
        return ("seq", [self.action(ret) for _ in range(self.r.randrange(1, 4))])

    # ------------------------------------------------------------ plain values
    def anything(self, depth=0):
        x = self.r.random()
        if x < 0.25:
            return ("lit", None)
        if x < 0.5:
            return ("obj", self.t("o"))
        if x < 0.6:
            return ("lit", self.pick(0, 1, -7, 2 ** 70, 1.5, float("nan"), "s", b"b", True))
        if x < 0.7 and depth < 2:
            return (self.pick("tuple", "list"), [self.anything(depth + 1)
                                                  for _ in range(self.r.randrange(3))])
        if x < 0.78 and depth < 2:
            return ("dict", [(("lit", "k%d" % i), self.anything(depth + 1))
                             for i in range(self.r.randrange(3))])
        if x < 0.85:
            return self.truthy()
        if x < 0.92:
            return self.number()
        return self.str_value()

    def number(self):
        """Something used as a coordinate or a clock value."""
        x = self.r.random()
        if x < 0.45:
            return ("lit", self.pick(0, 1, 5, 51, 100, -3, 2 ** 64, -(2 ** 70), 10 ** 30))
        if x < 0.6:
            return ("lit", self.pick(0.0, 51.0, -0.0, 2.5, float("nan"), float("inf"),
                                     -float("inf"), 1e308))
        if x < 0.65:
            return ("lit", self.pick(True, False))
        if x < 0.75:
            return ("odd", "Arith", self.t("n"), self.arith_beh())
        if x < 0.82:
            base = self.pick("int", "float")
            return ("sub", base, self.t("n"), ("lit", self.pick(3, 7, -2) if base == "int"
                                                 else self.pick(2.5, -1.0)),
                    self.sub_num_beh())
        if x < 0.86:
            return ("sub", self.pick("int_plain", "float_plain"), self.t("n"),
                    ("lit", self.pick(4, 9)), None)
        if x < 0.9:
            return self.pick(("decimal", "3.5"), ("fraction", 7, 2), ("complex", 1, 1))
        if x < 0.95:
            return ("lit", self.pick("5", None, b"x", (1,)))
        return ("obj", self.t("o"))

    def arith_beh(self):
        beh = {}
        for name in ARITH_NAMES:
            if self.p(0.5):
                continue
            if name in ("__lt__", "__gt__", "__eq__"):
                beh[name] = self.action(lambda: self.pick(("lit", True), ("lit", False),
                                                          self.truthy(), ("obj", self.t("o"))))
            elif name == "__bool__":
                beh[name] = self.action(lambda: ("lit", self.pick(True, False, 1)))
            elif name in ("__format__", "__str__"):
                beh[name] = self.action(lambda: ("lit", self.pick("fmt", 5, None)))
            else:
                beh[name] = self.pick(("derive",), ("notimpl",), self.action(self.number),
                                      ("derive",))
        return beh

    def sub_num_beh(self):
        beh = {}
        for name in self.r.sample(SUBCLASS_NAMES[int], self.r.randrange(0, 4)):
            if name in ("__index__", "__int__"):
                beh[name] = self.action(lambda: self.pick(
                    ("lit", 3), ("lit", 2 ** 80), ("sub", "int_plain", self.t("n"),
                                                   ("lit", 6), None),
                    ("lit", 2.5), ("lit", "7")))
            elif name == "__float__":
                beh[name] = self.action(lambda: self.pick(
                    ("lit", 1.5), ("lit", 3), ("sub", "float_plain", self.t("n"),
                                                ("lit", 0.5), None)))
            elif name == "__bool__":
                beh[name] = self.action(lambda: ("lit", self.pick(True, False, 2)))
            elif name in ("__format__", "__str__"):
                beh[name] = self.action(lambda: ("lit", self.pick("fmt", 5)))
            elif name in ("__eq__", "__lt__"):
                beh[name] = self.action(lambda: self.pick(("lit", True), ("lit", False),
                                                          self.truthy()))
            else:
                beh[name] = self.pick(("notimpl",), self.action(self.number), ("super",))
        return beh

    def truthy(self):
        x = self.r.random()
        if x < 0.5:
            return ("lit", self.pick(True, False, 1, 0, "", "y", None, 0.0, [], [0]))
        cls = self.pick("TruthBool", "TruthLen", "TruthBoth")
        beh = {}
        if cls in ("TruthBool", "TruthBoth"):
            beh["__bool__"] = self.action(lambda: ("lit", self.pick(True, False, 1, None)))
        if cls in ("TruthLen", "TruthBoth"):
            beh["__len__"] = self.action(lambda: ("lit", self.pick(0, 3, -1, 2 ** 70, "x",
                                                                   1.0)))
        return ("odd", cls, self.t("b"), beh)

    def str_value(self):
        return ("lit", self.pick("OK", "", "Submit", "\u00fcn\u00efcode \u2713", "x" * 300,
                                 "{0}%s%U\x00", "\ud800", "#00ff00", "a.png"))

    # ------------------------------------------------------------ arguments
    def steps(self, value):
        out = []
        for _ in range(self.r.choice((0, 0, 1, 1, 2, 3))):
            out.append((value(), self.pick("reraise", "reraise", "continue", "return", "raise"),
                        self.pick("propagate", "propagate", "propagate", "yield", "raise",
                                  "return")))
        return out

    def yielded(self):
        if self.loop_mode:
            return ("lit", None)
        return self.pick(("lit", None), ("obj", self.t("y")), ("lit", 7))

    def end(self, value):
        return ("ret", value()) if self.calm or self.p(0.85) else ("raise", self.exc())

    def awaitable(self, value):
        """What a service call returns; its awaited value comes from `value()`."""
        x = self.r.random()
        tag = self.t("a")
        if self.calm:
            steps = [(("lit", None), "reraise", "propagate")] * self.r.randrange(3)
            if self.loop_mode:
                return self.pick(("lp_sleep0", tag, self.r.randrange(3), self.end(value)),
                                 ("lp_future", tag, self.r.randrange(3), self.end(value)),
                                 ("aw", tag, ("gen", steps, self.end(value))))
            return self.pick(("aw", tag, ("gen", steps, self.end(value))),
                             ("native", tag, steps, self.end(value)),
                             ("aw", tag, ("iter", "full", steps, self.end(value), {})))
        if self.loop_mode:
            if x < 0.25:
                return ("lp_sleep0", tag, self.r.randrange(3), self.end(value))
            if x < 0.5:
                return ("lp_future", tag, self.r.randrange(3), self.end(value))
            if x < 0.55:
                return ("lp_never", tag)
            if x < 0.65:
                return ("aw", tag, ("gen", self.steps(self.yielded), self.end(value)))
            if x < 0.72:
                return ("native", tag, self.steps(self.yielded), self.end(value))
            if x < 0.76:
                return ("aw", tag, ("gen", [(("obj", self.t("bad")), "continue",
                                             "propagate")], self.end(value)))
        else:
            if x < 0.3:
                return ("aw", tag, ("gen", self.steps(self.yielded), self.end(value)))
            if x < 0.45:
                return ("aw", tag, ("iter", self.pick(*ITER_CLASSES),
                                    self.steps(self.yielded), self.end(value),
                                    {"throw": self.pick("reraise", "yield", "stop", "raise",
                                                        "reenter"),
                                     "close": self.pick("ok", "ok", "raise", "odd",
                                                        "reenter")}))
            if x < 0.55:
                return ("native", tag, self.steps(self.yielded), self.end(value))
            if x < 0.6:
                return ("types_coro", tag, self.steps(self.yielded), self.end(value))
            if x < 0.64:
                return ("aw", tag, ("reenter", self.pick("send", "throw", "close", "attrs",
                                                         "await_iter"), self.end(value)))
            if x < 0.67 and self.nested_methods:
                y = self.r.random()
                if y < 0.4:
                    return ("nested", tag, self.r.choice(self.nested_methods))
                if y < 0.6:
                    return ("nested_shared", tag, self.r.choice(self.nested_methods))
                if y < 0.8:
                    return ("aw", tag, ("returns_wrapper", self.r.choice(self.nested_methods)))
                return self.pick(("self_coro", tag), ("aw", tag, ("returns_self_wrapper",)))
            if x < 0.7:
                return ("aw", tag, ("hold", self.steps(self.yielded), self.end(value),
                                    {"throw": self.pick("reraise", "yield", "stop"),
                                     "close": self.pick("ok", "raise", "resurrect"),
                                     "del": self.p(0.3)}))
        if x < 0.8:
            return ("aw", tag, ("gen", [], self.end(value)))   # completes at once
        if x < 0.84:
            return ("call_raises", self.exc())
        if x < 0.88:
            return ("value", self.pick(value(), ("lit", None), ("lit", 3)))
        if x < 0.91:
            return ("aw", tag, ("raises", self.exc()))
        if x < 0.95:
            return ("aw", tag, ("returns", self.pick(("lit", 5), ("list", []), ("lit", "it"))))
        return ("aw", tag, self.pick(("returns_coro",), ("returns_types_coro",)))

    def answers(self, value, k=None):
        k = k if k is not None else self.r.choice((1, 1, 2, 3))
        return [self.awaitable(value) for _ in range(k)]

    # ------------------------------------------------------------ service results
    def drive(self):
        if self.calm:
            if self.loop_mode:
                return ("loop", self.p(0.3), None, None)
            return ("manual", self.pick("direct", "await_iter", "wrapper"), [], [])
        if self.loop_mode:
            return ("loop", self.p(0.3), self.pick(None, None, 0, 1, 2, 3, 5),
                    self.pick(None, "stop"))
        mode = self.pick("direct", "direct", "await_iter", "wrapper")
        actions = [self.drive_action() for _ in range(self.r.choice((0, 1, 2, 3, 5)))]
        post = [self.pick(("send", None), ("throw", self.throw_form()), ("close",),
                          ("await_again",), ("attrs",))
                for _ in range(self.r.choice((0, 0, 1, 2)))]
        return ("manual", mode, actions, post)

    def drive_action(self):
        x = self.r.random()
        if x < 0.3:
            return ("send", None)
        if x < 0.38:
            return ("send", self.anything())
        if x < 0.6:
            return ("throw", self.throw_form())
        if x < 0.7:
            return ("close",)
        if x < 0.75:
            return ("attrs",)
        if x < 0.8:
            return ("await_again",)
        if x < 0.83:
            return ("send_in_except",)
        if x < 0.86:
            return ("pickle",)
        if x < 0.89:
            return ("rename", self.pick("__name__", "__qualname__"),
                    self.pick(("lit", "renamed"), ("lit", 5), ("lit", None),
                              ("sub", "str_plain", self.t("nm"), ("lit", "sub"), None)))
        if x < 0.92:
            return ("next",)
        return ("drop",)

    def throw_form(self):
        x = self.r.random()
        names = ["ValueError", "KeyError", "CancelledError", "GeneratorExit", "StopIteration",
                 "FuzzError", "FuzzBase", "KeyboardInterrupt", "RuntimeError"]
        if x < 0.3:
            return ("type", self.r.choice(names))
        if x < 0.65:
            return ("inst", self.exc())
        if x < 0.8:
            return ("type_val", self.r.choice(names), self.pick(("lit", "v"), ("lit", None),
                                                                self.exc(), ("tuple", [])))
        if x < 0.9:
            return ("type_val_tb", self.r.choice(names), ("lit", "v"), self.p(0.7))
        return ("odd", self.pick([("lit", 5)], [("obj", self.t("o"))],
                                 [self.exc(), ("lit", "v")],
                                 [("lit", ValueError), ("lit", 1), ("lit", 2), ("lit", 3)]))




# --------------------------------------------------------------------------
# One case, both builds: what each fuzzer's `run_case` and `show_case` do.


AMBIGUOUS = ("E", "TypeError", "ambiguous binding")


def canon_call_exc(ctx, e):
    """An exception raised at a call (binding, conversion, the str tests).
    A twin's binding error broken in several ways compares by type only:
    the order of those checks is the implementation's."""
    if getattr(e, "ambiguous", False):
        return AMBIGUOUS
    return ctx.canon_exc(e)


def soften_ambiguous(ours, twin):
    """Where the twin's call raised an ambiguous binding error, ours'
    TypeError at the same event compares by type."""
    for i, ev in enumerate(twin.log):
        if len(ev) == 3 and ev[1] == "raise" and ev[2] == AMBIGUOUS and i < len(ours.log):
            o = ours.log[i]
            if len(o) == 3 and o[0] == ev[0] and o[1] == "raise" and o[2][1] == "TypeError":
                ours.log[i] = ev


def outcome_kinds(failing, succeeding, returned):
    """A fuzzer's outcome classifier (for the coverage counts): the kind of a
    run is read from the last telling event of its log, walking back: a
    `failing` event that raised ("call_error"), a `succeeding` one
    ("<event>_ok"), the body's return (what returned(value) names it) or
    raise ("raised"), or the coroutine dropped ("dropped")."""

    def outcome_kind(ctx):
        for ev in reversed(ctx.log):
            if ev[0] in failing and ev[1] == "raise":
                return "call_error"
            if ev[0] in succeeding:
                return ev[0] + "_ok"
            if ev[0] in ("step", "loop"):
                out = ev[-1]
                if out[0] == "return":
                    return returned(out[1])
                if out[0] == "raise":
                    return "raised"
            if ev[0] == "drop":
                return "dropped"
        return "other"

    return outcome_kind


def case_runners(gen_case, run_build, outcome_kind, member_key, soften=soften_ambiguous):
    """The (run_case, show_case) pair of a fuzzer: each generates case
    `index` of `seed`, builds it for "ours" and for "twin", lets `soften`
    relax what the two may legitimately differ in, and compares.  run_case
    gives ("mismatch", text naming case[member_key]) or (outcome kind, None);
    show_case prints the case and both logs and gives 1 on a difference."""

    def run_case(seed, index):
        case = gen_case(seed, index)
        ours = run_build(case, "ours")
        _mark_phase("twin", index)
        twin = run_build(case, "twin")
        soften(ours, twin)
        diff = compare(ours, twin)
        if diff:
            return "mismatch", "%s: %s" % (case[member_key], diff)
        return outcome_kind(ours), None

    def show_case(seed, index):
        import pprint
        case = gen_case(seed, index)
        pprint.pprint(case, width=110)
        ours = run_build(case, "ours")
        twin = run_build(case, "twin")
        soften(ours, twin)
        for name, c in (("ours", ours), ("twin", twin)):
            print("----", name)
            for ev in c.log:
                print("  ", ev)
            for ev in sorted(map(repr, c.late)):
                print("   late", ev)
        diff = compare(ours, twin)
        print("---- outcome:", outcome_kind(ours), "| difference:", diff)
        return 1 if diff else 0

    return run_case, show_case


# --------------------------------------------------------------------------
# Threaded cases.  One case in THREADED_EVERY (chosen apart from the case
# generator, so every other case of a seed stays what it was) runs several
# threads instead, each driving calls of its own whose awaited objects give
# the interpreter lock away as they go, in one of the ways a value is handed
# on; every call's outcome must be the twin's for the same arguments.

THREADED_EVERY = 20


def is_threaded(seed, index):
    return random.Random("threads %d %d" % (seed, index)).randrange(THREADED_EVERY) == 0


async def _at_once(value):
    return value


async def _after_a_pause(value):
    await _YieldOnce(None)
    return value


def _sleeping_stop(value):
    stop = type("Stop", (StopIteration,), {"__del__": lambda self: _real_time.sleep(0)})

    class Finish:
        def __await__(self):
            return self

        def __next__(self):
            raise stop(value)
    return Finish()


def lock_giving(kind, value):
    """An awaitable of `value` whose object gives the lock away as it goes:
    the awaited coroutine finishing at once (0) or after one pause (1), the
    StopIteration that carries the value (2); (3) gives nothing away."""
    import weakref
    if kind == 2:
        return _sleeping_stop(value)
    coro = (_at_once, _after_a_pause, _at_once, _at_once)[kind](value)
    if kind < 2:
        weakref.finalize(coro, _real_time.sleep, 0)
    return coro


def run_threaded(seed, index, make_call):
    """The threaded case `index`: make_call(impl, n, answer) makes call
    number n of implementation impl ("ours" or "twin") over services whose
    every awaitable is answer(value)."""
    import threading
    rng = random.Random("threaded case %d %d" % (seed, index))
    plans = [[(rng.randrange(1, 1 << 20), [rng.randrange(4) for _ in range(4)])
              for _ in range(rng.randint(5, 30))] for _ in range(rng.randint(2, 5))]
    outcomes = {}

    def drive(coro):
        try:
            while True:
                coro.send(None)
        except StopIteration as stop:
            return stop.value

    def worker(t):
        for impl in ("ours", "twin"):
            for j, (n, kinds) in enumerate(plans[t]):
                ways = iter(kinds * 4)

                def answer(value):
                    return lock_giving(next(ways), value)
                try:
                    got = ("return", drive(make_call(impl, n, answer)))
                except BaseException as e:  # noqa: B902 - compared, not handled
                    got = ("raise", type(e).__name__, str(e))
                outcomes[impl, t, j] = got

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(len(plans))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for t, plan in enumerate(plans):
        for j, (n, _) in enumerate(plan):
            if outcomes[("ours", t, j)] != outcomes[("twin", t, j)]:
                return "mismatch", "threaded call %d: %r != %r" % (
                    n, outcomes[("ours", t, j)], outcomes[("twin", t, j)])
    return "threaded", None


def with_threaded_cases(run_case, make_call):
    """run_case, with the threaded cases run by run_threaded."""
    def run(seed, index):
        if is_threaded(seed, index):
            return run_threaded(seed, index, make_call)
        return run_case(seed, index)
    return run


# --------------------------------------------------------------------------
# The batch runner: children in subprocesses, crashes caught per case.

# In a child, where it tells the runner which build of the case is running,
# so that a crash of the plain twin (the interpreter's own fault: our build
# of the case has already finished) is not counted against ours.
_phase_out = None
_twin_crash_at = None  # the runner's self-test: a real segfault in the twin's run of this case


def _mark_phase(name, index):
    if _phase_out is not None:
        _phase_out.write("P %s\n" % name)
        _phase_out.flush()
        if index == _twin_crash_at:
            import ctypes
            ctypes.string_at(0)


def child_main(run_case, seed, start, count, crash_at=None, twin_crash_at=None):
    """In the child: run cases [start, start+count), print progress and findings."""
    global _phase_out, _twin_crash_at
    _twin_crash_at = twin_crash_at
    out = sys.stdout
    run_case(seed, start)  # warm up: every module imported, every type made
    _phase_out = out
    gc.collect()
    gc.freeze()  # so that each case's collections see only that case's objects
    for i in range(start, start + count):
        out.write("S %d\n" % i)
        out.flush()
        if i == crash_at:  # the runner's self-test: a real segfault
            import ctypes
            ctypes.string_at(0)
        try:
            kind, detail = run_case(seed, i)
        except BaseException as e:  # the harness itself failed: report, go on
            kind, detail = "harness", "%s: %s" % (type(e).__name__, e)
        if kind in ("mismatch", "harness"):
            out.write("M %d %s\n" % (i, json.dumps([kind, detail])))
        else:
            out.write("R %s\n" % kind)  # counted as it comes: a later crash loses nothing
    out.write("D\n")
    out.flush()


def run_parallel(script, seed, cases, workers, batch, first=0, stall=120, quiet=False,
                 extra=()):
    """Runs the cases in child processes; returns (stats, crashes, mismatches, seconds).
    A crash while the plain twin ran counts in stats as "twin_crash", not as a crash."""
    t0 = _real_time.monotonic()
    pending = [(s, min(batch, first + cases - s)) for s in range(first, first + cases, batch)]
    stats, crashes, mismatches = {}, [], []
    running = []  # (proc, start, count, last_started, stderr_file)
    import selectors
    import tempfile
    sel = selectors.DefaultSelector()

    def launch(start, count):
        err = tempfile.TemporaryFile()
        p = subprocess.Popen([sys.executable, script, "--child", "--seed", str(seed),
                              "--start", str(start), "--count", str(count), *extra],
                             stdout=subprocess.PIPE, stderr=err, bufsize=0)
        entry = {"p": p, "start": start, "end": start + count, "last": None, "buf": b"",
                 "err": err, "done": False, "seen": _real_time.monotonic(), "phase": "ours"}
        sel.register(p.stdout, selectors.EVENT_READ, entry)
        running.append(entry)

    def finish(entry):
        sel.unregister(entry["p"].stdout)
        entry["p"].stdout.close()
        rc = entry["p"].wait()
        running.remove(entry)
        if not entry["done"]:
            entry["err"].seek(0)
            tail = entry["err"].read().decode("utf-8", "replace")[-2000:]
            case = entry["last"] if entry["last"] is not None else entry["start"]
            if entry["phase"] == "twin":
                stats["twin_crash"] = stats.get("twin_crash", 0) + 1
                if not quiet:
                    print("TWIN CRASH seed %d case %d (rc %s): the plain version crashed the "
                          "interpreter; ours had run the case" % (seed, case, rc), flush=True)
            else:
                crashes.append({"seed": seed, "case": case, "returncode": rc, "stderr": tail})
                if not quiet:
                    print("CRASH seed %d case %d (rc %s)" % (seed, case, rc), flush=True)
            if case + 1 < entry["end"]:
                pending.insert(0, (case + 1, entry["end"] - case - 1))
        entry["err"].close()

    while pending or running:
        while pending and len(running) < workers:
            launch(*pending.pop(0))
        for key, _ in sel.select(timeout=1.0):
            entry = key.data
            chunk = os.read(key.fileobj.fileno(), 65536)
            if not chunk:
                finish(entry)
                continue
            entry["seen"] = _real_time.monotonic()
            buf = entry["buf"] + chunk
            *lines, entry["buf"] = buf.split(b"\n")
            for line in lines:
                if line.startswith(b"S "):
                    entry["last"] = int(line[2:])
                    entry["phase"] = "ours"
                elif line.startswith(b"P "):
                    entry["phase"] = line[2:].decode()
                elif line.startswith(b"M "):
                    i, rest = line[2:].split(b" ", 1)
                    kind, detail = json.loads(rest)
                    mismatches.append({"seed": seed, "case": int(i), "kind": kind,
                                       "detail": detail})
                    stats[kind] = stats.get(kind, 0) + 1
                    if not quiet:
                        print("MISMATCH seed %d case %d: %s" % (seed, int(i), detail[:300]),
                              flush=True)
                elif line.startswith(b"R "):
                    k = line[2:].decode()
                    stats[k] = stats.get(k, 0) + 1
                elif line == b"D":
                    entry["done"] = True
        now = _real_time.monotonic()
        for entry in list(running):
            if now - entry["seen"] > stall:
                entry["p"].kill()
                entry["seen"] = now
    return stats, crashes, mismatches, _real_time.monotonic() - t0


def main(argv, run_case, show_case, script, default_cases=10000):
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", type=int, default=default_cases)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--workers", type=int, default=max(1, min(12, (os.cpu_count() or 2) - 1)))
    ap.add_argument("--batch", type=int, default=0, help="cases per child (default: by size)")
    ap.add_argument("--case", type=int, help="run one case here and show it")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--count", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--json", help="also write the summary as JSON to this file")
    ap.add_argument("--selftest-crash-at", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--selftest-twin-crash-at", type=int, help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.child:
        child_main(run_case, a.seed, a.start, a.count, a.selftest_crash_at,
                   a.selftest_twin_crash_at)
        return 0
    if a.case is not None:
        return show_case(a.seed, a.case)
    batch = a.batch or max(200, min(5000, a.cases // (a.workers * 3) + 1))
    extra = ()
    if a.selftest_crash_at is not None:
        extra += ("--selftest-crash-at", str(a.selftest_crash_at))
    if a.selftest_twin_crash_at is not None:
        extra += ("--selftest-twin-crash-at", str(a.selftest_twin_crash_at))
    stats, crashes, mismatches, secs = run_parallel(script, a.seed, a.cases, a.workers, batch,
                                                    extra=extra)
    total = sum(stats.values()) + len(crashes)
    print("\n%s: seed %d, %d cases in %.1f s (%.0f cases/s, %d workers)" % (
        os.path.basename(script), a.seed, total, secs, total / secs if secs else 0, a.workers))
    for k in sorted(stats):
        print("  %-12s %d" % (k, stats[k]))
    print("  crashes      %d" % len(crashes))
    print("  mismatches   %d" % len(mismatches))
    for c in crashes[:10]:
        print("CRASH: reproduce with: %s %s --seed %d --case %d   (rc %s)\n%s" % (
            os.path.basename(sys.executable), script, c["seed"], c["case"], c["returncode"],
            c["stderr"][-600:]))
    for m in mismatches[:10]:
        print("MISMATCH: reproduce with: %s %s --seed %d --case %d\n   %s" % (
            os.path.basename(sys.executable), script, m["seed"], m["case"], m["detail"][:600]))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"seed": a.seed, "cases": total, "seconds": secs, "stats": stats,
                       "crashes": crashes, "mismatches": mismatches}, f, indent=1)
    return 1 if crashes or mismatches else 0
