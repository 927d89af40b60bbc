"""Recording fakes of the desktop services, for the seek_press suites.

Every fake of one scenario writes into one shared Log, so the order of the
calls across services (screen, mouse, keyboard, clock, sleep, PyAutoGUI)
shows in one list.  A call is recorded as Call(name, args, kwargs) with the
keyword arguments as a tuple of (name, value) pairs in the order they were
passed; it compares equal to a plain 3-tuple of the same.

A service answers each call with the next reply scripted for that method
(the last one repeats):

- a plain value: the call returns an awaitable that completes at once with
  that very object;
- Raise(exc): the call itself raises exc;
- Raw(obj): the call returns obj itself, awaitable or not;
- a Gate: the call returns the gate, which suspends its awaiter until the
  test opens it (or cancels the task).

Unscripted mouse and keyboard calls answer with a fresh Token, kept in
`handed`, so a test can check that a result holds the very object awaited.
"""

import asyncio
import contextlib
import sys
import traceback
import types
from collections import namedtuple

FILE = "corvane/pc/seek_press"

Call = namedtuple("Call", "name args kwargs")


class Log(list):
    def names(self):
        return [c.name for c in self]

    def add(self, name, args=(), kwargs=()):
        self.append(Call(name, tuple(args), tuple(kwargs)))


class Token:
    """A distinct object standing for what a service call yielded; tokens of
    the same label compare equal, so two runs of one scenario compare."""

    def __init__(self, label):
        self.label = label

    def __eq__(self, other):
        return isinstance(other, Token) and other.label == self.label

    def __hash__(self):
        return hash(self.label)

    def __repr__(self):
        return f"<Token {self.label}>"


class Raise:
    def __init__(self, exc):
        self.exc = exc


class Raw:
    def __init__(self, obj):
        self.obj = obj


class Ready:
    """Awaitable that completes at once, never suspending its awaiter."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield  # a generator: the first resumption returns the value


class Gate:
    """Awaitable that suspends its awaiter until opened.

    Under a running event loop it waits on a future of that loop, so a
    task's cancellation reaches it; driven by hand it yields itself, and
    the value sent in resumes it.  `thrown` is the exception that ended
    the wait from outside, if any.
    """

    def __init__(self):
        self.entered = False
        self.future = None
        self.thrown = None

    def __await__(self):
        self.entered = True
        try:
            try:
                loop = asyncio.get_running_loop()
            except RuntimeError:
                return (yield self)
            self.future = loop.create_future()
            return (yield from self.future)
        except BaseException as e:
            self.thrown = e
            raise

    def open(self, value=None):
        self.future.set_result(value)


class Service:
    """A fake service; its calls go to `_call(method, args, kwargs)`."""

    def __init__(self, log, prefix, clock=None, cost=None):
        self._log = log
        self._prefix = prefix
        self._script = {}
        self._clock = clock
        self._cost = cost or {}
        self.handed = []
        self.at = []  # the clock at each call, when there is a clock

    def answer(self, method, *replies):
        self._script.setdefault(method, []).extend(replies)
        return self

    def answer_only(self, method, *replies):
        """The replies scripted before for `method` are dropped."""
        self._script[method] = list(replies)
        return self

    def _reply(self, method):
        queue = self._script.get(method)
        if not queue:
            return self._unscripted(method)
        return queue.pop(0) if len(queue) > 1 else queue[0]

    def _unscripted(self, method):
        return Token(f"{self._prefix}.{method}#{len(self.handed)}")

    def _call(self, method, args, kwargs):
        self._log.add(f"{self._prefix}.{method}", args, kwargs.items())
        if self._clock is not None:
            self.at.append(self._clock.now)
            self._clock.now += self._cost.get(method, 0)
        reply = self._reply(method)
        if isinstance(reply, Raise):
            raise reply.exc
        if isinstance(reply, Raw):
            return reply.obj
        if isinstance(reply, Gate):
            return reply
        self.handed.append(reply)
        return Ready(reply)


class Mouse(Service):
    def __init__(self, log, **kw):
        super().__init__(log, "mouse", **kw)

    def click(self, *args, **kwargs):
        return self._call("click", args, kwargs)

    def double_click(self, *args, **kwargs):
        return self._call("double_click", args, kwargs)


class Screen(Service):
    def __init__(self, log, **kw):
        super().__init__(log, "screen", **kw)

    def find_text(self, *args, **kwargs):
        return self._call("find_text", args, kwargs)

    def find_color(self, *args, **kwargs):
        return self._call("find_color", args, kwargs)


class Keyboard(Service):
    def __init__(self, log, **kw):
        super().__init__(log, "kb", **kw)

    def type_text(self, *args, **kwargs):
        return self._call("type_text", args, kwargs)


def keyboard_module(log, keyboard=None, fails=None):
    """A stand-in for corvane.pc.keyboard whose KeyboardController records
    its construction and hands out `keyboard` (a new Keyboard if None)."""
    module = types.ModuleType("corvane.pc.keyboard")
    module.made = []

    def KeyboardController(*args, **kwargs):
        log.add("KeyboardController", args, kwargs.items())
        if fails is not None:
            raise fails
        kb = keyboard if keyboard is not None else Keyboard(log)
        module.made.append(kb)
        return kb

    module.KeyboardController = KeyboardController
    return module


class PyAutoGUI(types.ModuleType):
    """A stand-in for the two PyAutoGUI calls: plain calls, recorded, that
    return (or raise) what the test scripted."""

    def __init__(self, log):
        super().__init__("pyautogui")
        self._log = log
        self._script = {}

    def answer(self, method, reply):
        self._script[method] = reply
        return self

    def _call(self, method, args, kwargs):
        self._log.add(f"pyautogui.{method}", args, kwargs.items())
        reply = self._script.get(method)
        if isinstance(reply, Raise):
            raise reply.exc
        return reply

    def locateOnScreen(self, *args, **kwargs):
        return self._call("locateOnScreen", args, kwargs)

    def center(self, *args, **kwargs):
        return self._call("center", args, kwargs)


class Clock:
    """The wall clock as a `time` module whose time() the test controls."""

    def __init__(self, log, now=1000.0):
        self.log = log
        self.now = now
        self.module = types.ModuleType("time")
        self.module.time = self._time

    def _time(self, *args, **kwargs):
        self.log.add("time.time", args, kwargs.items())
        return self.now


class Sleeper(Service):
    """An `asyncio` stand-in for the module global of seek_press: sleep()
    records its delay and moves the clock on by it; it answers None at once
    unless scripted otherwise."""

    def __init__(self, log, clock=None):
        super().__init__(log, "asyncio")
        self.clock = clock

    def sleep(self, *args, **kwargs):
        if self.clock is not None and args:
            self.clock.now += args[0]
        return self._call("sleep", args, kwargs)

    def _unscripted(self, method):
        return None


class Probe:
    """A mapping-like or attribute-bearing object whose reads are recorded:
    get() as "<label>.get", subscripts as "<label>[]", attributes as
    "<label>.<name>".  Each value may be a Raise, raised at that read."""

    def __init__(self, log, label, items=None, attrs=None):
        object.__setattr__(self, "_p", (log, label, dict(items or {}), dict(attrs or {})))

    def __eq__(self, other):
        return isinstance(other, Probe) and other._p[1:] == self._p[1:]

    __hash__ = None

    def _value(self, value):
        if isinstance(value, Raise):
            raise value.exc
        return value

    def get(self, *args, **kwargs):
        log, label, items, _ = self._p
        log.add(f"{label}.get", args, kwargs.items())
        key, default = (args + (None,))[:2]
        return self._value(items[key]) if key in items else default

    def __getitem__(self, key):
        log, label, items, _ = self._p
        log.add(f"{label}[]", (key,))
        return self._value(items[key])

    def __getattr__(self, name):
        log, label, _, attrs = object.__getattribute__(self, "_p")
        if name not in attrs:
            raise AttributeError(name)
        log.add(f"{label}.{name}", ())
        return self._value(attrs[name])


def watched(cls, log):
    """A subclass of `cls` whose reads of _mouse and _screen are recorded,
    so the moment each service is fetched shows in the log."""

    def service(name):
        slot = "_w" + name

        def get(self):
            log.add(f"self.{name}")
            return getattr(self, slot)

        def put(self, value):
            setattr(self, slot, value)

        return property(get, put)

    return type("Watched" + cls.__name__, (cls,), {"_mouse": service("_mouse"), "_screen": service("_screen")})


class Scene:
    """One scenario: a log, a clock, the services and an instance over them."""

    def __init__(self, cls, clock=True, cost=None, watch=False):
        self.log = Log()
        self.clock = Clock(self.log) if clock else None
        self.mouse = Mouse(self.log)
        self.screen = Screen(self.log, clock=self.clock, cost=cost)
        self.sleeper = Sleeper(self.log, self.clock)
        self.sp = (watched(cls, self.log) if watch else cls)(self.mouse, self.screen)


class Num:
    """A number whose every operation is recorded in the log, as
    "<label> <op>" with the other operand (a Num by its label); results are
    Nums again, and truth is recorded too."""

    def __init__(self, log, label, value):
        self._log, self.label, self.value = log, label, value

    @staticmethod
    def _plain(other):
        return other.value if isinstance(other, Num) else other

    def _op(self, op, other, value):
        tag = other.label if isinstance(other, Num) else (type(other).__name__, other)
        self._log.add(f"{self.label} {op}", (tag,))
        return Num(self._log, f"({self.label} {op} {tag[1] if isinstance(tag, tuple) else tag})", value)

    def __add__(self, other):
        return self._op("+", other, self.value + self._plain(other))

    def __sub__(self, other):
        return self._op("-", other, self.value - self._plain(other))

    def __floordiv__(self, other):
        return self._op("//", other, self.value // self._plain(other))

    def __lt__(self, other):
        return self._op("<", other, self.value < self._plain(other))

    def __bool__(self):
        self._log.add(f"bool {self.label}")
        return bool(self.value)

    def __eq__(self, other):
        return isinstance(other, Num) and (other.label, other.value) == (self.label, self.value)

    def __hash__(self):
        return hash(self.label)

    def __repr__(self):
        return f"<Num {self.label}={self.value!r}>"


@contextlib.contextmanager
def faked(scene, *modules):
    """The scene's clock as the `time` module, and its sleeper as the
    `asyncio` global of each of `modules`."""
    from unittest import mock

    with contextlib.ExitStack() as stack:
        if scene.clock is not None:
            stack.enter_context(installed("time", scene.clock.module))
        for m in modules:
            stack.enter_context(mock.patch.object(m, "asyncio", scene.sleeper))
        yield scene


def drive(coro):
    """Runs `coro` as an event loop's task would, requiring that it never
    suspends: its answers all complete at once."""
    try:
        yielded = coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise AssertionError(f"suspended on {yielded!r}")


def raised(fn, *args, **kwargs):
    """The exception that fn(*args, **kwargs) raises, traceback kept (a
    unittest assertRaises context drops it)."""
    try:
        fn(*args, **kwargs)
    except BaseException as e:  # noqa: BLE001 - handed to the caller
        return e
    raise AssertionError(f"{fn!r} raised nothing")


def assert_call_checks(test, member, cases, scene, within=None):
    """Runs a table of the checks a member makes at the call.  Each case is
    (args, kwargs, exception type, text, line): calling the member of a
    fresh scene() with them raises that exception with that text, with one
    traceback entry of `member` (its qualified name) at `line`, or none when
    line is None, and no service is touched.  within(scene), when given, is
    the context each call runs in."""
    name = member.rsplit(".", 1)[1]
    for args, kwargs, etype, text, line in cases:
        with test.subTest(text, args=args, kwargs=kwargs):
            s = scene()
            with within(s) if within else contextlib.nullcontext():
                exc = raised(getattr(s.sp, name), *args, **kwargs)
            test.assertIs(type(exc), etype)
            test.assertEqual(str(exc), text)
            test.assertEqual(entries(exc), [] if line is None else [(member, line)])
            test.assertEqual(s.log, [])


def cancel_task(start, gate):
    """Runs the coroutine that start() makes as a task of a new event loop
    until it waits on `gate`, then cancels the task; gives what awaiting
    the task raised."""

    async def main():
        task = asyncio.create_task(start())
        while not gate.entered:
            if task.done():
                raise AssertionError(f"finished without waiting at the gate: {task.result()!r}")
            await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            return e
        raise AssertionError("the task finished although cancelled")

    return asyncio.run(main())


def cancel_by_hand(coro, gate, exc):
    """Resumes `coro` until it waits on `gate`, throws `exc` in as a task's
    cancellation does, and gives what came out."""
    if coro.send(None) is not gate:
        raise AssertionError("suspended elsewhere than at the gate")
    return raised(coro.throw, exc)


def outcome(fn, *args):
    """("ok", value) or ("raised", type, text) of fn(*args)."""
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001 - compared by the caller
        return ("raised", type(e), str(e))


def entries(exc, file=FILE):
    """The traceback entries of `exc` made in `file`, as (name, line)."""
    return [(fs.name, fs.lineno) for fs in traceback.extract_tb(exc.__traceback__) if fs.filename == file]


def last_entry(exc):
    fs = traceback.extract_tb(exc.__traceback__)[-1]
    return (fs.name, fs.filename, fs.lineno)


@contextlib.contextmanager
def installed(name, module):
    """sys.modules[name] is `module` inside (None blocks the import, ABSENT
    removes the entry); the entry is put back as it was afterwards, and no
    other entry is touched."""
    missing = object()
    before = sys.modules.get(name, missing)
    if module is ABSENT:
        sys.modules.pop(name, None)
    else:
        sys.modules[name] = module
    try:
        yield module
    finally:
        if before is missing:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = before


ABSENT = object()
