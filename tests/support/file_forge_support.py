"""Fakes and helpers for the file tool's suites (corvane.tools.file_forge).

`Manager` stands in for the subprocess manager: it records every task it is
asked to spawn and answers with the `Result` the test chose, through an
awaitable that finishes at once (or whatever `reply` makes of the task).
`RecordingTask` stands in for SubprocessTask and keeps its arguments in the
order they were passed.  `drive()` runs a coroutine to its end without an
event loop; `in_subprocess()` runs a script in a fresh interpreter, for the
cases that need a first import of the module.
"""

import contextlib
import json
import os
import subprocess
import sys
import textwrap

from patience import scaled


class Result:
    """A spawn result: the attributes the tool reads, nothing else."""

    def __init__(self, error=None, output=None):
        self.error = error
        self.output = output

    def __repr__(self):
        return f"Result(error={self.error!r}, output={self.output!r})"


class Ready:
    """Awaitable that finishes at once with `value`, never suspending."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield  # a generator, so that __await__ returns an iterator


class Suspends:
    """Awaitable that suspends once (yielding `signal`), then finishes with
    `value`; what was sent in or thrown in is kept in `received`."""

    def __init__(self, value, signal="waiting"):
        self.value = value
        self.signal = signal
        self.received = []

    def __await__(self):
        try:
            sent = yield self.signal
        except BaseException as exc:
            self.received.append(("thrown", type(exc)))
            raise
        self.received.append(("sent", sent))
        return self.value


class Manager:
    """Records the tasks spawned; answers each with `reply(task)`, by default
    an awaitable that finishes at once with `result`."""

    def __init__(self, result=None, reply=None):
        self.result = Result(None, "done") if result is None else result
        self.reply = reply
        self.tasks = []

    def spawn(self, *args, **kwargs):
        self.tasks.append((args, kwargs))
        if self.reply is not None:
            return self.reply(*args, **kwargs)
        return Ready(self.result)


class RecordingTask:
    """Stands in for SubprocessTask: keeps the positional arguments and the
    keyword arguments as (name, value) pairs in the order passed."""

    made = []

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = list(kwargs.items())
        RecordingTask.made.append(self)

    @property
    def command(self):
        return dict(self.kwargs)["command"]


def load_twin():
    """A fresh run of the plain-Python twin's body (file_forge_twin.py) as
    the module "corvane.tools.file_forge": its namespace."""
    import importlib.util

    origin = importlib.util.find_spec("file_forge_twin").origin
    with open(origin, encoding="utf-8") as f:
        source = f.read()
    namespace = {"__name__": "corvane.tools.file_forge"}
    exec(compile(source, "file_forge_twin", "exec"), namespace)
    return namespace


def drive(coro, sent=None):
    """Runs a coroutine to its end, sending None (or `sent` after the first
    suspension); returns its value."""
    value = None
    try:
        while True:
            coro.send(value)
            value = sent
    except StopIteration as stop:
        return stop.value


@contextlib.contextmanager
def patched(namespace_owner, name, value, *, delete=False):
    """Rebinds (or, with delete=True, removes) a module global for the
    duration; the old binding, or its absence, comes back afterwards.
    `namespace_owner` is a module or a namespace dict."""
    ns = namespace_owner if isinstance(namespace_owner, dict) else vars(namespace_owner)
    missing = object()
    old = ns.get(name, missing)
    if delete:
        ns.pop(name, None)
    else:
        ns[name] = value
    try:
        yield
    finally:
        if old is missing:
            ns.pop(name, None)
        else:
            ns[name] = old


def raised(fn, *args, **kwargs):
    """The exception that fn(*args, **kwargs) raises, traceback intact
    (assertRaises drops it); AssertionError when nothing is raised."""
    try:
        fn(*args, **kwargs)
    except BaseException as exc:  # noqa: B902 - any exception is the answer
        return exc
    raise AssertionError(f"{fn!r} raised nothing")


def entries(exc):
    """(name, file, line) of every traceback entry of exc, outermost first."""
    import traceback

    return [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]


def last_entry(exc):
    """(name, file, line) of the innermost traceback entry of exc."""
    import traceback

    frame = traceback.extract_tb(exc.__traceback__)[-1]
    return frame.name, frame.filename, frame.lineno


def in_subprocess(script, *, timeout=120):
    """Runs `script` (dedented) in a fresh interpreter like this one, with
    this process's import path; the script prints one JSON document as its
    last line of output, which is returned."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        capture_output=True, text=True, env=env, timeout=scaled(timeout),
    )
    if proc.returncode != 0:
        raise AssertionError(f"script failed ({proc.returncode}):\n{proc.stderr}")
    lines = proc.stdout.strip().splitlines()
    if not lines:
        raise AssertionError(f"script printed nothing; stderr:\n{proc.stderr}")
    return json.loads(lines[-1])
