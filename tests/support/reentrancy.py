"""Python code that runs while a coroutine hands a value on, for the
re-entrancy suites (tests/py311/test_reentrancy.py drives SeekPress,
tests/py313/test_file_forge_reentrancy.py drives FileForgeTool).

Each case gives an awaitable whose object of one `kind` runs a hook when it
goes: the awaited object itself (finishing at once, or after suspending
once), its result, the StopIteration that carries its result, or an
exception thrown in and swallowed by the awaited object.  The hook, run
from that finaliser, does one of the `ACTIONS`: a whole other call on the
same thread, a whole other call on another thread while this one waits
with the interpreter lock released, or a resumption of the coroutine being
driven.  A suite runs each case against the compiled method and against its
plain-Python twin and compares everything: the call's outcome and what each
hook saw.
"""

import queue
import threading
import types
import weakref

KINDS = ("awaited, finishes at once", "awaited, suspends", "its result",
         "the StopIteration of its result", "a thrown exception")
ACTIONS = ("another call", "another thread", "resume the driven coroutine")

# Long enough for any loaded machine: the interloper only runs one call.
WAIT = 300


def outcome(call):
    """What `call()` gave: ("value", v) or (exception type, text)."""
    try:
        return ("value", call())
    except BaseException as exc:  # noqa: B902 - the comparison wants them all
        return (type(exc), str(exc))


def drive(coro):
    """Runs `coro` to its end by send(None); its value."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


@types.coroutine
def _pause():
    yield "pause"


async def _ready(value):
    return value


async def _later(value):
    await _pause()
    return value


class _StopIterator:
    def __init__(self, value, stop):
        self.value, self.stop = value, stop

    def __iter__(self):
        return self

    def __next__(self):
        raise self.stop(self.value)


class _StopAwaitable:
    def __init__(self, value, stop):
        self.value, self.stop = value, stop

    def __await__(self):
        return _StopIterator(self.value, self.stop)


class _Swallows:
    """Suspends once; an exception thrown in there ends the await with
    `value`."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        try:
            yield "pause"
        except Exception:  # the thrown one, swallowed: it goes here
            return self.value
        return self.value


def ready(value):
    """An awaitable of `value` that runs nothing of its own."""
    return _ready(value)


def awaitable(kind, value, hook, thrown_into):
    """An awaitable of `value` whose object of `kind` runs `hook()` when
    it goes.  `value` must accept weak references for "its result".  For
    "a thrown exception", the exception class is handed to `thrown_into`,
    which the driver throws in."""
    if kind == "awaited, finishes at once":
        coro = _ready(value)
        weakref.finalize(coro, hook)
        return coro
    if kind == "awaited, suspends":
        coro = _later(value)
        weakref.finalize(coro, hook)
        return coro
    if kind == "its result":
        weakref.finalize(value, hook)
        return _ready(value)
    if kind == "the StopIteration of its result":
        stop = type("Stop", (StopIteration,), {"__del__": lambda self: hook()})
        return _StopAwaitable(value, stop)
    if kind == "a thrown exception":
        thrown_into(type("Thrown", (Exception,), {"__del__": lambda self: hook()}))
        return _Swallows(value)
    raise ValueError(kind)


class Interloper:
    """A thread that runs, on request, one function while the requesting
    thread waits for its answer with the interpreter lock released."""

    def __init__(self):
        self._requests = queue.Queue()
        self._answers = queue.Queue()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            fn = self._requests.get()
            if fn is None:
                return
            self._answers.put(outcome(fn))

    def run(self, fn):
        self._requests.put(fn)
        return self._answers.get(timeout=WAIT)

    def stop(self):
        self._requests.put(None)
        self._thread.join(WAIT)


class Case:
    """One scenario on one side.  `other()` makes another call of the same
    method (different arguments each time); `current` is the coroutine being
    driven.  The hook fires once: the other calls it makes are not hooked."""

    def __init__(self, kind, action, interloper):
        self.kind, self.action, self.interloper = kind, action, interloper
        self.seen = []
        self.armed = True
        self.current = None
        self.thrown = None
        self.other = None

    def answer(self, value):
        """The awaitable a service hands out: the first one hooked."""
        if not self.armed:
            return ready(value)
        self.armed = False
        return awaitable(self.kind, value, self.hook, self._set_thrown)

    def _set_thrown(self, cls):
        self.thrown = cls

    def hook(self):
        if self.action == "another call":
            self.seen.append(outcome(lambda: drive(self.other())))
        elif self.action == "another thread":
            self.seen.append(self.interloper.run(lambda: drive(self.other())))
        else:
            self.seen.append(outcome(lambda: self.current.send(None)))

    def run(self, call):
        """Drives `call()` to its end; (its outcome, what the hook saw)."""
        self.current = coro = call()

        def go():
            try:
                coro.send(None)
                while True:
                    if self.kind == "a thrown exception" and self.thrown is not None:
                        thrown, self.thrown = self.thrown, None
                        coro.throw(thrown)
                    else:
                        coro.send(None)
            except StopIteration as stop:
                return stop.value

        result = outcome(go)
        self.current = coro = None
        return result, self.seen


def cases():
    """Every (kind, action) pair."""
    return [(kind, action) for kind in KINDS for action in ACTIONS]
