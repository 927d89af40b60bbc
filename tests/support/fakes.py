"""Fake desktop services whose awaitables the test controls, and the native
twin that awaits them the same way.

`Services` serves as both the mouse and the screen of a SeekPress: every
call is recorded in `calls` and answered with what the test put into
`answers` for that method name (a factory called with no argument), so a
test chooses, per call, an awaitable that completes at once, suspends,
raises or yields odd values.  `twin(services)` is the same operations
written in Python (`async def`), so a scenario can run against the compiled
method and against the host's own coroutine on the same interpreter.
"""

import sys
import types

from desktop_support.plain_seek_press import SeekPress as PlainSeekPress

MATCH = {"x": 10, "y": 20, "width": 4, "height": 6}


def found(match=None):
    """A screen answer with one match."""
    return {"found": True, "matches": [dict(MATCH) if match is None else match]}


NOT_FOUND = {"found": False, "matches": []}


class Ready:
    """Completes at once with `value`: the await does not suspend."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield  # a generator that never yields


class Raise:
    """Raises `exc` when awaited, before yielding anything."""

    def __init__(self, exc):
        self.exc = exc

    def __await__(self):
        raise self.exc
        yield


class Gate:
    """Yields each of `yields` in turn (the value the driver of the
    coroutine sees), records what comes back in `log` ("send", value) or
    ("throw", exception) or ("close",), and finally returns `result`.  A
    thrown exception is re-raised unless `swallow` holds; then the await
    finishes with `swallowed`."""

    def __init__(self, *yields, result="gate-result", swallow=False, swallowed="swallowed"):
        self.yields = yields or ("gate",)
        self.result = result
        self.swallow = swallow
        self.swallowed = swallowed
        self.log = []

    def __await__(self):
        for value in self.yields:
            try:
                sent = yield value
            except GeneratorExit:
                self.log.append(("close",))
                raise
            except BaseException as exc:
                self.log.append(("throw", exc))
                if not self.swallow:
                    raise
                return self.swallowed
            self.log.append(("send", sent))
        return self.result


class NativeGate(Gate):
    """The same as Gate, but what the service hands out is a native
    coroutine that awaits the gate: the awaiter drives an `async def`
    directly, not through `__await__`.  Services keeps the gate (for its
    log) and hands out `coroutine()`."""

    def coroutine(self):
        async def waiting():
            return await Awaiting(self)
        return waiting()


class Awaiting:
    """Forwards to another awaitable's __await__."""

    def __init__(self, inner):
        self.inner = inner

    def __await__(self):
        return self.inner.__await__()


class PlainIterator:
    """An iterator object (no generator) that `__await__` may return: it
    yields `yields`, then stops with `result`.  `send` is offered, `throw`
    and `close` only by the subclass below, so that an awaited object
    without them can be tested."""

    def __init__(self, *yields, result="iter-result"):
        self.pending = list(yields) or ["iter"]
        self.result = result
        self.log = []

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        if value is not None or self.log:
            self.log.append(("send", value))
        if self.pending:
            return self.pending.pop(0)
        raise StopIteration(self.result)


class ClosingIterator(PlainIterator):
    """PlainIterator with throw and close: throw stops the iteration with
    `thrown_result` when `swallow` holds, else re-raises; close raises
    `close_error` when set."""

    def __init__(self, *yields, result="iter-result", swallow=False, thrown_result="caught",
                 close_error=None):
        super().__init__(*yields, result=result)
        self.swallow = swallow
        self.thrown_result = thrown_result
        self.close_error = close_error

    def throw(self, typ, val=None, tb=None):
        exc = typ if isinstance(typ, BaseException) else (typ() if val is None else val)
        self.log.append(("throw", exc))
        if self.swallow:
            raise StopIteration(self.thrown_result)
        raise exc

    def close(self):
        self.log.append(("close",))
        if self.close_error is not None:
            raise self.close_error


class IteratorAwaitable:
    """Awaitable through the given iterator."""

    def __init__(self, iterator):
        self.iterator = iterator

    def __await__(self):
        return self.iterator


class Services:
    """Mouse and screen at once.  `answers[name]` is a factory of the
    awaitable that the call `name` returns (called after the call is
    recorded); missing names answer at once: find_text and find_color with
    one match, click and double_click with "clicked"."""

    defaults = {
        "find_text": lambda: Ready(found()),
        "find_color": lambda: Ready(found()),
        "click": lambda: Ready("clicked"),
        "double_click": lambda: Ready("double-clicked"),
    }

    def __init__(self, **answers):
        self.answers = answers
        self.calls = []
        self.returned = []  # the awaitables handed out, in order

    def _answer(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        awaitable = self.answers.get(name, self.defaults[name])()
        self.returned.append(awaitable)
        return awaitable.coroutine() if isinstance(awaitable, NativeGate) else awaitable

    def logs(self):
        """What each handed-out awaitable saw (see Gate and PlainIterator)."""
        return [getattr(getattr(a, "iterator", a), "log", None) for a in self.returned]

    def find_text(self, target, region=None):
        return self._answer("find_text", target, region=region)

    def find_color(self, hex_color, tolerance=20, region=None, max_results=1):
        return self._answer("find_color", hex_color, tolerance=tolerance, region=region,
                            max_results=max_results)

    def click(self, x, y, button="left"):
        return self._answer("click", x, y, button=button)

    def double_click(self, x, y):
        return self._answer("double_click", x, y)


def in_turn(*factories):
    """A factory that answers each call with the next of `factories`."""
    pending = list(factories)
    return lambda: pending.pop(0)()


def seek_press():
    """The compiled class (imported on first use)."""
    from corvane.pc.seek_press import SeekPress
    return SeekPress


def pair(**answers):
    """(ours, twin): an instance of the compiled class and one of the
    Python version, each over its own Services with the same answers."""
    ours, theirs = Services(**answers), Services(**answers)
    return seek_press()(ours, ours), PlainSeekPress(theirs, theirs)


def run_native(coro):
    """The native coroutine that awaits `coro` (for `await` through
    __await__)."""
    async def outer():
        return await coro
    return outer()


def outcome(call):
    """What calling `call()` gave: ("value", v) or (exception type, text)."""
    try:
        return ("value", call())
    except BaseException as exc:  # noqa: B902 - the comparison wants them all
        return (type(exc), str(exc))


def stop_value(call):
    """The value of the StopIteration that `call()` raised (fails the
    caller's assertion by returning a marker otherwise)."""
    try:
        call()
    except StopIteration as stop:
        return stop.value
    return "<no StopIteration>"


class Unraisable:
    """Collects what goes to sys.unraisablehook while it is entered."""

    def __enter__(self):
        self.seen = []
        self.previous = sys.unraisablehook
        sys.unraisablehook = self.seen.append
        return self

    def __exit__(self, *exc):
        sys.unraisablehook = self.previous
        return False


__all__ = [name for name, value in list(globals().items())
           if not name.startswith("_") and not isinstance(value, types.ModuleType)]
