"""Every path through FileForgeTool, each as one repeatable run, for the
leak checks (tests/py313 under the release 3.13, tests/dbg311 under the
debug 3.11 with the test-only build).

`paths(module)` gives {name: Path}; `Path.run()` goes the path once, ending
as the path is meant to end (a text, or the expected exception, caught), and
`Path.watched` lists objects the path hands to the tool (the instance, the
manager, the arguments) whose reference counts must be the same before and
after.  Nothing here keeps anything between runs but one event loop, which
`close()` closes.
"""

import asyncio
import contextlib
import gc
import sys
import warnings


class Result:
    def __init__(self, error=None, output=None):
        self.error = error
        self.output = output


class Ready:
    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield


class Pause:
    """Suspends once, then finishes with `value`."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield None
        return self.value


class Answers:
    """A manager that answers every spawn with `result`, at once or after one
    suspension, recording nothing."""

    def __init__(self, result, pause=False):
        self.result = result
        self.pause = pause

    def spawn(self, task):
        return Pause(self.result) if self.pause else Ready(self.result)


class Reply:
    """A manager whose spawn returns what `make()` gives."""

    def __init__(self, make):
        self.make = make

    def spawn(self, task):
        return self.make()


class Payload:
    """An argument object that is not immortal, to watch its count."""


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("truth")


class Unformattable:
    def __format__(self, spec):
        raise ValueError("format")

    def __bool__(self):
        return True


class Unprintable:
    def __str__(self):
        raise ValueError("str")


class Incomparable:
    def __eq__(self, other):
        raise ArithmeticError("eq")

    __hash__ = object.__hash__


class NoContains(dict):
    def __contains__(self, key):
        raise LookupError("contains")


class NoGet(dict):
    def get(self, key, default=None):
        raise LookupError("get")


class NoItem(dict):
    def __getitem__(self, key):
        raise LookupError("item")


class Empty:
    pass


class OnlyError:
    error = None


async def _raises():
    raise ConnectionError("lost")


def _spawn_fails():
    raise OSError("spawn")


def _spawn_stops():
    raise StopIteration


def drive(coro, sent=None):
    value = None
    try:
        while True:
            coro.send(value)
            value = sent
    except StopIteration as stop:
        return stop.value


def _immortal(value):
    # None, booleans, small ints and interned strings never change count
    # on 3.13; any other str or int of a path is a constant of its code.
    return type(value) in (str, int, bool, type(None))


# One event loop for every run: a new loop per run allocates for a long
# while before the host's own caches settle, which would hide a real leak
# in noise.
_LOOP = []


def _event_loop():
    if not _LOOP:
        _LOOP.append(asyncio.new_event_loop())
    return _LOOP[0]


def close():
    """Closes what the paths keep open (the event loop)."""
    while _LOOP:
        _LOOP.pop().close()


class Path:
    def __init__(self, run, watched):
        self.run = run
        self.watched = watched


def paths(module):
    """The paths; the one that fails each allocation in turn only where
    _testcapi is there."""
    FileForgeTool = module.FileForgeTool
    found = {}

    def add(name, watched=()):
        def register(fn):
            found[name] = Path(fn, list(watched))
            return fn
        return register

    def expect(kind, fn, *args, **kwargs):
        try:
            fn(*args, **kwargs)
        except kind:
            return
        raise AssertionError(f"{name_of(fn)} did not raise {kind.__name__}")

    def name_of(fn):
        return getattr(fn, "__qualname__", repr(fn))

    def execute_path(name, result, kwargs=None, kind=None, pause=False):
        manager = Answers(result, pause)
        tool = FileForgeTool(manager)
        given = dict(kwargs or {})
        handed = list(given.values()) + [getattr(result, "error", None),
                                         getattr(result, "output", None)]
        watched = [tool, manager, result] + [v for v in handed if not _immortal(v)]

        def run():
            coro = tool.execute(**given)
            if kind is None:
                drive(coro)
            else:
                expect(kind, drive, coro)
        found[name] = Path(run, watched)

    content = Payload()
    edits = [{"find": "a", "replace": "b"}]
    read = {"path": "a.py", "total_lines": 3, "content": "x"}

    # execute, each result text
    execute_path("read", Result(None, dict(read)), {"operation": "read", "path": "a.py"})
    execute_path("read without count or path", Result(None, {"content": "x"}))
    execute_path("json", Result(None, {"k": [1, 2], "n": "caf\u00e9"}),
                 {"operation": "edit", "edits": edits, "content": content})
    execute_path("str output", Result(None, "text"), {"operation": "find", "pattern": "*"})
    execute_path("other output", Result(None, [1, Payload()]), {"operation": "list"})
    execute_path("error text", Result("boom", None), {"operation": "delete", "path": "p"})
    execute_path("error of another type", Result(42, None))
    execute_path("every keyword", Result(None, "ok"),
                 {k: Payload() for k in ("path", "content", "edits", "start_line", "end_line",
                                         "src", "dst", "pattern", "regex", "recursive",
                                         "file_pattern", "context_lines", "file_a", "file_b")})
    execute_path("keywords outside the map and None", Result(None, "ok"),
                 {"paht": Payload(), "path": None, **{f"k{i}": i for i in range(40)}})
    execute_path("suspends once", Result(None, dict(read)), pause=True)

    # execute, each failing step
    execute_path("error truth raises", Result(Truthless(), None), kind=ZeroDivisionError)
    execute_path("error text raises", Result(Unformattable(), None), kind=ValueError)
    execute_path("no error attribute", Empty(), kind=AttributeError)
    execute_path("no output attribute", OnlyError(), kind=AttributeError)
    execute_path("comparison raises", Result(None, {"content": "c"}),
                 {"operation": Incomparable()}, kind=ArithmeticError)
    execute_path("membership raises", Result(None, NoContains()), kind=LookupError)
    execute_path("get raises", Result(None, NoGet(content="c")), kind=LookupError)
    execute_path("item raises", Result(None, NoItem(content="c")), kind=LookupError)
    execute_path("content text raises", Result(None, {"content": Unformattable()}),
                 kind=ValueError)
    execute_path("json refuses", Result(None, {"k": Payload()}), {"operation": "list"},
                 kind=TypeError)
    execute_path("str raises", Result(None, Unprintable()), kind=ValueError)

    manager_fails = Reply(_spawn_fails)
    tool_fails = FileForgeTool(manager_fails)

    @add("spawn raises", [tool_fails, manager_fails])
    def _():
        expect(OSError, drive, tool_fails.execute())

    not_awaitable = Reply(lambda: 5)
    tool_not_awaitable = FileForgeTool(not_awaitable)

    @add("not awaitable", [tool_not_awaitable, not_awaitable])
    def _():
        expect(TypeError, drive, tool_not_awaitable.execute())

    lost = Reply(_raises)
    tool_lost = FileForgeTool(lost)

    @add("the awaited object raises", [tool_lost, lost])
    def _():
        expect(ConnectionError, drive, tool_lost.execute())

    stops = Reply(_spawn_stops)
    tool_stops = FileForgeTool(stops)

    @add("StopIteration in the steps", [tool_stops, stops])
    def _():
        expect(RuntimeError, drive, tool_stops.execute())

    bare = object.__new__(FileForgeTool)

    @add("no manager", [bare])
    def _():
        expect(AttributeError, drive, bare.execute())

    plain = Answers(Result(None, "ok"))
    tool = FileForgeTool(plain)
    waits = Answers(Result(None, "late"), pause=True)
    tool_waits = FileForgeTool(waits)
    arg = Payload()

    @add("task class missing", [tool, plain])
    def _():
        saved = module.SubprocessTask
        del module.SubprocessTask
        try:
            expect(NameError, drive, tool.execute())
        finally:
            module.SubprocessTask = saved

    @add("json missing", [tool, plain])
    def _():
        saved = module.json
        del module.json
        try:
            expect(NameError, drive, FileForgeTool(Answers(Result(None, {}))).execute())
        finally:
            module.json = saved

    # the coroutine object, driven by hand
    @add("thrown in while waiting", [tool_waits, waits])
    def _():
        coro = tool_waits.execute(path=arg)
        coro.send(None)
        expect(asyncio.CancelledError, coro.throw, asyncio.CancelledError())

    @add("closed while waiting", [tool_waits, waits])
    def _():
        coro = tool_waits.execute()
        coro.send(None)
        coro.close()

    @add("destroyed while waiting", [tool_waits, waits])
    def _():
        coro = tool_waits.execute()
        coro.send(None)
        del coro

    @add("never awaited", [tool, plain, arg])
    def _():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            coro = tool.execute(content=arg)
            del coro
            gc.collect()

    @add("first send not None, then reuse", [tool, plain, arg])
    def _():
        coro = tool.execute(content=arg)
        expect(TypeError, coro.send, arg)
        drive(coro)
        expect(RuntimeError, drive, coro)

    @add("awaited by asyncio", [tool_waits, waits])
    def _():
        async def main():
            return await tool_waits.execute(operation="read")
        _event_loop().run_until_complete(main())

    # binding errors
    @add("execute positional", [tool, arg])
    def _():
        expect(TypeError, tool.execute, arg)

    @add("execute self twice", [tool, arg])
    def _():
        expect(TypeError, FileForgeTool.execute, tool, self=arg)

    @add("execute without instance", [arg])
    def _():
        expect(TypeError, FileForgeTool.execute, path=arg)

    # the constructor
    manager = Payload()

    @add("construct with a manager", [manager])
    def _():
        FileForgeTool(manager)
        FileForgeTool(subprocess_manager=manager)

    @add("construct the default manager")
    def _():
        FileForgeTool()
        FileForgeTool(None)
        FileForgeTool(0)

    truthless = Truthless()

    @add("truth test raises", [truthless])
    def _():
        expect(ZeroDivisionError, FileForgeTool, truthless)

    @add("manager class missing")
    def _():
        saved = module.SubprocessManager
        del module.SubprocessManager
        try:
            expect(NameError, FileForgeTool)
        finally:
            module.SubprocessManager = saved

    @add("constructor argument errors", [manager])
    def _():
        expect(TypeError, FileForgeTool, manager, manager)
        expect(TypeError, FileForgeTool, manager=manager)
        expect(TypeError, FileForgeTool, manager, subprocess_manager=manager)

    # the properties
    @add("properties", [tool])
    def _():
        tool.name
        tool.description
        tool.parameters

    @add("getter argument errors", [tool, arg])
    def _():
        expect(TypeError, FileForgeTool.parameters.fget, tool, arg)
        expect(TypeError, FileForgeTool.name.fget)
        expect(AttributeError, setattr, tool, "name", arg)

    # Out of memory at each allocation in turn.  Not through json.dumps:
    # the host's own JSON encoder crashes when an allocation fails in it.
    read_manager = Answers(Result(None, dict(read)), pause=True)
    tool_reads = FileForgeTool(read_manager)
    error_manager = Answers(Result("boom", None))
    tool_errors = FileForgeTool(error_manager)

    def fail_each_allocation():
        each_allocation_failing(lambda: drive(tool_reads.execute(path=arg)))
        each_allocation_failing(lambda: drive(tool_errors.execute(operation="list")))
        each_allocation_failing(lambda: tool_reads.parameters)
        with plain_default_manager():
            each_allocation_failing(lambda: FileForgeTool())

    if _has_testcapi():
        found["out of memory at each allocation"] = Path(
            fail_each_allocation, [tool_reads, read_manager, tool_errors, error_manager, arg])
    return found


def _has_testcapi():
    try:
        import _testcapi  # noqa: F401
    except ImportError:
        return False
    return True


class PlainManager:
    """A manager that does nothing when made."""


@contextlib.contextmanager
def plain_default_manager():
    """Makes the tool's default manager a class of no code of its own, for
    the sweeps over failing allocations: they are about the constructor's
    own steps, and the real manager's initialiser runs host library code
    (the environment's mapping) that, with an allocation failing inside it,
    returns an error without an exception."""
    module = sys.modules["corvane.tools.file_forge"]
    saved = module.SubprocessManager
    module.SubprocessManager = PlainManager
    try:
        yield
    finally:
        module.SubprocessManager = saved


def each_allocation_failing(fn, limit=500):
    """Runs fn() once with each single memory allocation failing in turn,
    from the first on, until a run needs no failing allocation; returns the
    traceback entries, (name, file, line) outermost first, of each
    MemoryError raised.  Any other exception passes out.

    The host may raise one and the same MemoryError object each time (its
    last-resort instance, when its free list is empty), and then prepends
    every new traceback to the old ones; so each is cleared once read."""
    import _testcapi
    import traceback

    raised = []
    for start in range(limit):
        _testcapi.set_nomemory(start, start + 1)
        try:
            fn()
        except MemoryError as exc:
            _testcapi.remove_mem_hooks()
            raised.append([(f.name, f.filename, f.lineno)
                           for f in traceback.extract_tb(exc.__traceback__)])
            exc.__traceback__ = None
            continue
        finally:
            _testcapi.remove_mem_hooks()
        return raised
    raise AssertionError(f"{fn!r} still failing after {limit} allocations")


def counts(objects):
    return [sys.getrefcount(o) for o in objects]
