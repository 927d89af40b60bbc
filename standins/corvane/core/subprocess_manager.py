"""Runs agent tasks in isolated, short-lived worker processes.

Each task gets a process of its own, used for that task only.  The processes
are forked by a fork server (``corvane.core.fork_server``): one interpreter,
started without a shell as ``python -P -m corvane.core.fork_server`` at the
first task, that has imported the "file_edit" worker once and keeps a child
forked ahead, so a task costs neither an interpreter start nor a fork.  The
child runs the worker module's ``main()`` with the task's own stdin, stdout
and stderr, in the manager's workspace, with the agent's environment as it
is when the task starts (plus ``CORVANE_WORKSPACE`` and
``CORVANE_TASK_TIMEOUT``).

The command goes to the worker as one JSON document on stdin; the worker
writes one JSON answer, ``{"error": null | text, "output": ...}``, on stdout
and exits 0.  Anything else (a crash, a non-zero exit, a stray answer, a
timeout) becomes an error result with a readable text, so that the caller
only ever has to look at ``result.error``.

The result is returned as soon as the worker has answered and closed its
pipes; its slot stays taken until the server has reaped it.  At most
``max_workers`` workers of one manager are alive at once; further tasks wait
in the order they came, and a task's timeout starts only when its turn
comes, and bounds the whole wait for its answer, whatever its fork server
does: a server that does not take a task, or does not kill or reap a worker,
within a few seconds is killed, and the task gets an error result.  A fork
server that dies is replaced at the next task.
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import dataclasses
import json
import math
import os
import signal
import socket
import sys
import threading
import weakref
from typing import Any

from . import fork_server

# Worker type -> module whose main() runs the worker.  Tests add their own.
WORKER_MODULES: dict[str, str] = {
    "file_edit": "corvane.workers.file_edit",
}

# How much of a failing worker's stderr goes into the error text.
STDERR_TAIL_CHARS = 2000

FORK_SERVER_MODULE = fork_server.__name__

# Worker types whose module the fork server imports when it starts; the
# others are imported by each of their workers.
PRELOADED_WORKER_TYPES = ("file_edit",)

# Environment variables that shape the interpreter itself at its start (its
# import path, encodings, hash seed...): a fork server started under other
# values is not reused.  The rest of the environment goes to each worker.
STARTUP_VARIABLE_PREFIXES = ("PYTHON", "LC_")
STARTUP_VARIABLES = frozenset({"LANG", "LANGUAGE"})

# What every worker is told, beside the agent's environment.
WORKSPACE_ENV = "CORVANE_WORKSPACE"
TASK_TIMEOUT_ENV = "CORVANE_TASK_TIMEOUT"
MAX_ANSWER_ENV = "CORVANE_MAX_ANSWER"

# The most characters of text one answer carries to the model by default
# (a file worker cuts what it shows to fit, and says where).
DEFAULT_MAX_ANSWER = 1_000_000
MIN_MAX_ANSWER = 1_000

# Descriptors the agent holds for one running worker at most (three pipes,
# a status socket, and the child's ends until they are handed over).
FDS_PER_WORKER = 8

# A fork server that does not take a request within this many seconds (the
# socket does not take it, or the server does not tell that it took it) is
# taken for stuck.  One that was sent the request is killed then, with its
# workers; one that could not be is replaced.
REQUEST_SEND_TIMEOUT = 10.0

# A fork server that has not reaped a worker within this many seconds of
# being told to kill it, or of the worker's answer, is taken for stuck and
# killed, with its workers.  The next task starts a new one.
KILL_TIMEOUT = 5.0


@dataclasses.dataclass
class SubprocessTask:
    """One unit of work: which worker, what to tell it, how long it may take.

    ``timeout`` is in seconds, counted from the moment the worker's turn
    comes; None means no limit.
    """

    worker_type: str
    command: Any
    timeout: float | None = 30.0


@dataclasses.dataclass
class SubprocessResult:
    """What a worker run came to: ``error`` is None on success, else a text."""

    error: str | None
    output: Any = None
    returncode: int | None = None


def default_max_workers() -> int:
    """Twice the CPUs this process may use, and no more than its open-file
    limit leaves room for."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    workers = 2 * max(cpus, 1)
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (ImportError, OSError, ValueError):
        return workers
    if soft != resource.RLIM_INFINITY:
        # Half of the limit is left to the agent's own files.
        workers = min(workers, max(1, soft // (2 * FDS_PER_WORKER)))
    return workers


class SubprocessManager:
    """Runs each task in a worker process of its own, a few at a time.

    ``workspace``: the folder the workers run in and are confined to (the
    worker reads it from ``CORVANE_WORKSPACE``); by default the environment
    variable ``CORVANE_WORKSPACE``, else the current directory, taken when
    the manager is made.  ``max_workers``: how many workers may run at once
    (default: ``default_max_workers()``).  ``max_answer``: the most characters
    of text one answer may carry (default ``DEFAULT_MAX_ANSWER``, at least
    ``MIN_MAX_ANSWER``; the worker reads it from ``CORVANE_MAX_ANSWER``).
    """

    def __init__(self, workspace: str | os.PathLike | None = None,
                 max_workers: int | None = None, max_answer: int | None = None) -> None:
        if workspace is None:
            workspace = _environ_value(WORKSPACE_ENV) or os.getcwd()
        workspace = os.fspath(workspace)
        if isinstance(workspace, bytes):
            workspace = os.fsdecode(workspace)
        if not workspace:
            raise ValueError("workspace must not be empty")
        if "\0" in workspace:
            raise ValueError("workspace must not contain a NUL character")
        if max_workers is None:
            max_workers = default_max_workers()
        elif isinstance(max_workers, bool) or not isinstance(max_workers, int):
            raise TypeError(f"max_workers must be an int, not {type(max_workers).__name__}")
        elif max_workers < 1:
            raise ValueError(f"max_workers must be 1 or more, not {max_workers}")
        if max_answer is None:
            max_answer = DEFAULT_MAX_ANSWER
        elif isinstance(max_answer, bool) or not isinstance(max_answer, int):
            raise TypeError(f"max_answer must be an int, not {type(max_answer).__name__}")
        elif max_answer < MIN_MAX_ANSWER:
            raise ValueError(f"max_answer must be {MIN_MAX_ANSWER} or more, not {max_answer}")
        self._workspace = os.path.abspath(workspace)
        self._max_workers = max_workers
        self._max_answer = max_answer
        self._slots = _Slots(max_workers)

    @property
    def workspace(self) -> str:
        return self._workspace

    @property
    def max_workers(self) -> int:
        return self._max_workers

    @property
    def max_answer(self) -> int:
        return self._max_answer

    async def spawn(self, task: SubprocessTask) -> SubprocessResult:
        worker_type = task.worker_type
        module = (
            WORKER_MODULES.get(worker_type) if isinstance(worker_type, str) else None
        )
        if module is None:
            known = ", ".join(sorted(WORKER_MODULES))
            return SubprocessResult(
                error=f"Unknown worker type {worker_type!r} (known: {known})"
            )
        label = f"Worker '{worker_type}'"

        timeout = task.timeout
        if timeout is not None and (
            isinstance(timeout, bool)
            or not isinstance(timeout, (int, float))
            or math.isnan(timeout)
            or timeout <= 0
        ):
            return SubprocessResult(
                error=f"{label}: timeout must be a positive number of seconds "
                f"or None, not {timeout!r}"
            )

        try:
            # NaN and infinities are not JSON; a worker in another language
            # would choke on them, so they are refused here.
            payload = json.dumps(task.command, allow_nan=False).encode("utf-8")
        except (TypeError, ValueError, RecursionError) as exc:
            return SubprocessResult(
                error=f"{label}: the command cannot be sent as JSON: {exc}"
            )

        if not sys.executable:
            return SubprocessResult(
                error=f"{label} cannot be started: the interpreter's path "
                "(sys.executable) is unknown"
            )

        await self._slots.acquire()
        try:
            result, exchange = await self._run(label, module, payload, timeout)
        except BaseException:
            self._slots.release()
            raise
        if exchange is None:
            self._slots.release()
        else:
            # The worker has answered and is exiting; its slot stays taken
            # until its server has reaped it.
            exchange.when_reaped(self._slots.release)
        return result

    async def _run(self, label: str, module: str, payload: bytes,
                   timeout: float | None) -> tuple[SubprocessResult, _Exchange | None]:
        """The result, and the exchange of a worker still exiting, if any."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        env = _child_environment()
        key = _startup_key(env)
        env[WORKSPACE_ENV] = self._workspace
        env[TASK_TIMEOUT_ENV] = "" if timeout is None else repr(float(timeout))
        env[MAX_ANSWER_ENV] = str(self._max_answer)
        # A request is sent again, once, only when its server died before
        # accepting it: then no child can have seen the command.
        for attempt in range(2):
            try:
                server = _fork_server(key, env)
            except OSError as exc:
                return SubprocessResult(error=f"{label} cannot be started: {exc}"), None
            header = _task_header(self._workspace, env, server.env)
            exchange = _Exchange(loop, server, deadline)
            result = await exchange.run(label, module, header, payload, timeout)
            if result is not _NOT_STARTED:
                return result, (None if exchange.reaped else exchange)
            _retire(server)
        return SubprocessResult(
            error=f"{label} cannot be started: its fork server stopped before taking it"), None


def _environ_value(name: str) -> str | None:
    # Not os.environ.get: when an allocation fails in the KeyError it
    # raises for a missing name, the host gives a SystemError instead of a
    # MemoryError; a plain walk raises only MemoryError.
    for key, value in os.environ.items():
        if key == name:
            return value
    return None


def _child_environment() -> dict[str, str]:
    """The agent's environment, with its import path handed down.

    The parent may have found ``corvane`` through a path it added itself, so
    its sys.path, not its PYTHONPATH, decides what the worker can import.  The
    empty entry (the current directory) is left out: the agent works in
    arbitrary folders, and a json.py lying there must not shadow the worker's
    own imports (the fork server runs with -P for the same reason).
    """
    env = dict(os.environ)
    entries = [os.path.abspath(p) for p in sys.path if isinstance(p, str) and p]
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(entries))
    return env


def _startup_key(env: dict[str, str]) -> tuple:
    return (sys.executable,) + tuple(sorted(
        (name, value) for name, value in env.items()
        if name.startswith(STARTUP_VARIABLE_PREFIXES) or name in STARTUP_VARIABLES))


def _task_header(cwd: str, env: dict[str, str], server_env: dict[str, str]) -> bytes:
    """What the forked child reads from stdin before the command (see
    fork_server.read_header): the working directory, and how ``env`` differs
    from the environment the fork server started with, which the child has."""
    fields = [os.fsencode(cwd)]
    fields.extend(os.fsencode(name) + b"=" + os.fsencode(value)
                  for name, value in env.items() if server_env.get(name) != value)
    fields.extend(os.fsencode(name) for name in server_env if name not in env)
    body = b"\0".join(fields)
    return fork_server.HEADER_LENGTH.pack(len(body)) + body


# ---------------------------------------------------------------- the cap

class _Slots:
    """A counting semaphore whose waiters are served in arrival order.

    Usable from any event loop, and from several threads' loops at once: a
    slot handed to a waiter of another loop travels by call_soon_threadsafe.
    All share one lock, made at import: making a manager then allocates
    nothing that fails otherwise than with MemoryError.
    """

    _lock = threading.Lock()

    def __init__(self, limit: int) -> None:
        self._free = limit
        self._waiters: collections.deque[asyncio.Future] = collections.deque()

    async def acquire(self) -> None:
        with self._lock:
            if self._free and not self._waiters:
                self._free -= 1
                return
            waiter = asyncio.get_running_loop().create_future()
            self._waiters.append(waiter)
        try:
            await waiter
        except BaseException:
            with self._lock:
                try:
                    self._waiters.remove(waiter)
                    waiting = True
                except ValueError:
                    waiting = False
            # Granted while this task was being cancelled: pass it on.  (One
            # still on its way is passed on by _grant.)
            if not waiting and waiter.done() and not waiter.cancelled():
                self.release()
            raise

    def release(self) -> None:
        while True:
            with self._lock:
                if not self._waiters:
                    self._free += 1
                    return
                waiter = self._waiters.popleft()
            try:
                waiter.get_loop().call_soon_threadsafe(self._grant, waiter)
                return
            except RuntimeError:
                pass  # its loop is closed: that waiter will never run

    def _grant(self, waiter: asyncio.Future) -> None:
        if waiter.done():  # cancelled meanwhile: the slot goes on
            self.release()
        else:
            waiter.set_result(None)


# ---------------------------------------------------------------- fork server

class _ForkServer:
    """The agent's side of one fork server: its process and control socket."""

    # The server's end of the control socket, as the server sees it.
    CONTROL_FD = 3

    def __init__(self, key: tuple, env: dict[str, str]) -> None:
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            preload = [WORKER_MODULES[t] for t in PRELOADED_WORKER_TYPES
                       if t in WORKER_MODULES]
            # Only the control socket goes across (the server closes any
            # other descriptor it inherits); no signal blocked.
            self.pid = os.posix_spawn(
                sys.executable,
                [sys.executable, "-P", "-m", FORK_SERVER_MODULE, str(self.CONTROL_FD),
                 *preload],
                env,
                file_actions=[
                    (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                    (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                    (os.POSIX_SPAWN_DUP2, theirs.fileno(), self.CONTROL_FD),
                ],
                setsigmask=(),
            )
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        ours.settimeout(REQUEST_SEND_TIMEOUT)
        self.control = ours
        self.key = key
        self.env = dict(env)
        self.owner = os.getpid()
        self.send_lock = threading.Lock()
        self.ended = False

    def running(self) -> bool:
        """False once the server has exited (and then it is reaped)."""
        if not self.ended and self.owner == os.getpid():
            try:
                self.ended = os.waitpid(self.pid, os.WNOHANG)[0] != 0
            except ChildProcessError:
                self.ended = True  # reaped by someone else
        return not self.ended

    def usable(self) -> bool:
        return self.control.fileno() != -1 and self.running()

    def request(self, module: str, fds: list[int], timeout: float) -> None:
        with self.send_lock:
            self.control.settimeout(timeout)
            socket.send_fds(self.control, [module.encode("utf-8")], fds,
                            socket.MSG_NOSIGNAL)

    def retire(self) -> None:
        """No more requests: the server finishes its workers and exits."""
        self.control.close()


_servers_lock = threading.Lock()
_server: _ForkServer | None = None
_retired: list[_ForkServer] = []


def _fork_server(key: tuple, env: dict[str, str]) -> _ForkServer:
    """The fork server for this interpreter setup, started when needed."""
    global _server
    with _servers_lock:
        server = _server
        if server is not None and server.key == key and server.usable():
            return server
        if server is not None:
            server.retire()
            _retired.append(server)
        _server = None
        # Reap the servers retired earlier that have exited since.
        _retired[:] = [s for s in _retired if s.owner == os.getpid() and s.running()]
        _server = _ForkServer(key, env)
        return _server


def _retire(server: _ForkServer) -> None:
    global _server
    with _servers_lock:
        if _server is server:
            _server = None
            server.retire()
            _retired.append(server)


def _kill_stuck(server: _ForkServer) -> None:
    """SIGKILLs a server that stopped answering (its workers die with it);
    the next task starts another."""
    with _servers_lock:
        # Under the lock, so that nobody reaps it in between: until then its
        # pid cannot name another process.
        if server.owner == os.getpid() and server.running():
            try:
                os.kill(server.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    _retire(server)


def _forget_servers_in_child() -> None:
    # A forked agent starts servers of its own; its copies of the parent's
    # control sockets are closed, so that they do not keep the parent's
    # servers alive after the parent.
    global _servers_lock, _server
    _servers_lock = threading.Lock()
    for server in ([_server] if _server is not None else []) + _retired:
        server.control.close()
    _server = None
    _retired.clear()


os.register_at_fork(after_in_child=_forget_servers_in_child)


@atexit.register
def _retire_all() -> None:
    # The servers would see their control sockets close at the exit anyway;
    # closing them here only keeps the interpreter from warning about them.
    global _server
    with _servers_lock:
        if _server is not None:
            _server.retire()
            _server = None


# ---------------------------------------------------------------- one run

_STATUS_SIZE = fork_server.STATUS.size
_NOT_STARTED = object()
_READ_CHUNK = 1 << 18


class _Descriptors:
    """The agent's descriptors of one run, and what to do once the worker is
    reaped; closed once, by the run or, when the event loop that served it
    is gone before the worker was reaped, when the run is collected."""

    def __init__(self) -> None:
        self.fds: list[int] = []
        self.after: list = []

    def close(self) -> None:
        while self.fds:
            os.close(self.fds.pop())
        while self.after:
            self.after.pop()()


class _Exchange:
    """One worker run, from the request to the reaped child.

    The agent's ends of the pipes are non-blocking and served by the event
    loop's readers and writers; each callback records what happened and
    wakes the coroutine in ``run``, which decides.  The status socket tells
    ``P`` (the server took the request), ``D`` (the worker has answered and
    closed its pipes; it exits with this status), ``X`` (the worker was
    reaped, with this status) or ``E`` (no worker: this errno).

    Every wait has a bound: the task's deadline, REQUEST_SEND_TIMEOUT for
    the server to take the request, KILL_TIMEOUT for it to reap a worker
    that was killed or has answered; a server that misses one of the last
    two is killed (``_kill_stuck``).
    """

    def __init__(self, loop: asyncio.AbstractEventLoop, server: _ForkServer,
                 deadline: float | None) -> None:
        self.loop = loop
        self.server = server
        self.deadline = deadline
        self.own = _Descriptors()
        self.finalizer = weakref.finalize(self, self.own.close)
        self.watched: list[tuple[int, bool]] = []  # (fd, is_writer)
        self.status_buffer = b""
        self.status_ended = False
        self.accepted = False
        self.fork_errno: int | None = None
        self.done_code: int | None = None
        self.exit_code: int | None = None
        self.open_outputs = 0
        self.stdout: list[bytes] = []
        self.stderr: list[bytes] = []
        self.to_write: collections.deque[memoryview] = collections.deque()
        self.stdin_fd = -1
        self.status_fd = -1
        self.timed_out = False
        self.not_taken = False  # the server did not take the request in time
        self.closed = False
        self.waiter: asyncio.Future | None = None
        self.reap_timer: asyncio.TimerHandle | None = None

    @property
    def reaped(self) -> bool:
        """The worker is reaped, or nothing more will be heard of it."""
        return self.closed or self.exit_code is not None or self.status_ended

    def when_reaped(self, callback) -> None:
        """Calls ``callback`` once the worker is reaped, or once this run is
        dropped with its loop."""
        self.own.after.append(callback)
        if self.reaped:
            self._close()
        else:
            # By a weak reference: a run dropped with its loop must still be
            # collected (and so close its descriptors) at once.
            self.reap_timer = self.loop.call_later(KILL_TIMEOUT, _reap_overdue,
                                                   weakref.ref(self))

    async def run(self, label: str, module: str, header: bytes, payload: bytes,
                  timeout: float | None) -> SubprocessResult | object:
        timers = []
        try:
            try:
                child_fds = self._open()
            except OSError as exc:
                self._close()
                return SubprocessResult(error=f"{label} cannot be started: {exc}")
            send_timeout = REQUEST_SEND_TIMEOUT
            if self.deadline is not None:
                send_timeout = min(send_timeout, self.deadline - self.loop.time())
            try:
                if send_timeout <= 0:
                    raise TimeoutError
                self.server.request(module, child_fds, send_timeout)
            except OSError as exc:
                self._close()
                if isinstance(exc, TimeoutError) and send_timeout < REQUEST_SEND_TIMEOUT:
                    return SubprocessResult(
                        error=f"{label} timed out after {timeout:g}s: its fork server "
                        "did not take the task")
                return _NOT_STARTED
            finally:
                for fd in child_fds:
                    os.close(fd)
            if self.deadline is not None:
                timers.append(self.loop.call_at(self.deadline, self._time_up))
            if self.deadline is None or (
                    self.deadline - self.loop.time() > REQUEST_SEND_TIMEOUT):
                timers.append(self.loop.call_later(REQUEST_SEND_TIMEOUT, self._check_taken))
            # The command may go at once: a server that dies before it takes
            # the request takes the pipes with it, unread.
            self.to_write.extend((memoryview(header), memoryview(payload)))
            self._write_stdin()

            while not (self.open_outputs == 0
                       and (self.done_code is not None or self.exit_code is not None)):
                if self.fork_errno is not None:
                    self._close()
                    error = OSError(self.fork_errno, os.strerror(self.fork_errno))
                    return SubprocessResult(error=f"{label} cannot be started: {error}")
                if self.status_ended and self.exit_code is None and self.done_code is None:
                    self._close()
                    if not self.accepted:
                        return _NOT_STARTED
                    return SubprocessResult(
                        error=f"{label} was lost: its fork server died while it ran"
                        f"{_stderr_tail(b''.join(self.stderr))}")
                await self._changed()
                if self.timed_out:
                    return await self._killed(label, timeout)
                if self.not_taken:
                    _kill_stuck(self.server)
                    self._close()
                    return SubprocessResult(
                        error=f"{label} was lost: its fork server did not take the task "
                        f"within {REQUEST_SEND_TIMEOUT:g}s and was killed")
        except BaseException:
            # Cancelled by the caller (or worse): leave no orphan behind.
            try:
                await self._kill_and_reap()
            finally:
                self._close()
            raise
        finally:
            for timer in timers:
                timer.cancel()
        code = self.exit_code if self.exit_code is not None else self.done_code
        if self.reaped:
            self._close()
        return _interpret(label, code, b"".join(self.stdout), b"".join(self.stderr))

    # -- setting up and tearing down

    def _open(self) -> list[int]:
        """Makes the pipes and the status socket; returns the child's ends,
        non-blocking like the agent's (the child makes its own blocking)."""
        theirs: list[int] = []
        try:
            stdin_r, stdin_w = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
            theirs.append(stdin_r)
            self.own.fds.append(stdin_w)
            self.stdin_fd = stdin_w
            for sink in (self.stdout, self.stderr):
                out_r, out_w = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
                self.own.fds.append(out_r)
                theirs.append(out_w)
                self._watch(out_r, False, self._on_output, out_r, sink)
                self.open_outputs += 1
            ours, status = socket.socketpair(socket.AF_UNIX,
                                             socket.SOCK_STREAM | socket.SOCK_NONBLOCK)
            self.status_fd = ours.detach()
            self.own.fds.append(self.status_fd)
            theirs.append(status.detach())
        except BaseException:
            for fd in theirs:
                os.close(fd)
            raise
        return theirs

    def _watch(self, fd: int, writer: bool, callback, *args) -> None:
        if writer:
            self.loop.add_writer(fd, callback, *args)
        else:
            self.loop.add_reader(fd, callback, *args)
        self.watched.append((fd, writer))

    def _unwatch(self, fd: int) -> None:
        for entry in [e for e in self.watched if e[0] == fd]:
            self.watched.remove(entry)
            if entry[1]:
                self.loop.remove_writer(fd)
            else:
                self.loop.remove_reader(fd)

    def _close_fd(self, fd: int) -> None:
        if fd in self.own.fds:
            self._unwatch(fd)
            self.own.fds.remove(fd)
            os.close(fd)

    def _close(self) -> None:
        self.closed = True
        if self.reap_timer is not None:
            self.reap_timer.cancel()
            self.reap_timer = None
        for fd, _ in list(self.watched):
            self._unwatch(fd)
        self.finalizer.detach()
        self.own.close()

    # -- waiting

    async def _changed(self) -> None:
        self.waiter = self.loop.create_future()
        try:
            await self.waiter
        finally:
            self.waiter = None

    def _wake(self) -> None:
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_result(None)

    def _time_up(self) -> None:
        self.timed_out = True
        self._wake()

    def _check_taken(self) -> None:
        # The status socket is not watched while the worker runs: what the
        # server told by now is read here.
        if self.status_fd in self.own.fds:
            self._on_status()
        if not (self.accepted or self.reaped or self.fork_errno is not None):
            self.not_taken = True
            self._wake()

    def _reap_overdue(self) -> None:
        # The worker answered, but its server has not reaped it: its slot
        # must not stay taken for ever.
        self.reap_timer = None
        if not self.reaped:
            _kill_stuck(self.server)
            self._close()

    # -- the loop's callbacks

    def _watch_status(self) -> None:
        # Nothing on the status socket matters while the worker's pipes are
        # open, unless it is to be killed: it is read once they are closed
        # (the worker has answered and exited, or it died, or no worker got
        # them), which saves a wake-up for "P".
        if self.status_fd in self.own.fds and (self.status_fd, False) not in self.watched:
            self._watch(self.status_fd, False, self._on_status)

    def _on_status(self) -> None:
        try:
            data = os.read(self.status_fd, 64)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.status_ended = True
            self._unwatch(self.status_fd)
        self.status_buffer += data
        while len(self.status_buffer) >= _STATUS_SIZE:
            kind, value = fork_server.STATUS.unpack_from(self.status_buffer)
            self.status_buffer = self.status_buffer[_STATUS_SIZE:]
            if kind == b"P":
                self.accepted = True
            elif kind == b"D":
                self.done_code = value
            elif kind == b"X":
                self.exit_code = value
            elif kind == b"E":
                self.fork_errno = value
        if self.reaped and self.own.after:
            self._close()  # the run has returned already
        self._wake()

    def _on_output(self, fd: int, sink: list[bytes]) -> None:
        while True:
            try:
                data = os.read(fd, _READ_CHUNK)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if not data:
                self._close_fd(fd)
                self.open_outputs -= 1
                if self.open_outputs == 0:
                    self._watch_status()
                self._wake()
                return
            sink.append(data)

    def _write_stdin(self) -> None:
        fd = self.stdin_fd
        try:
            while self.to_write:
                chunk = self.to_write[0]
                written = os.write(fd, chunk)
                if written < len(chunk):
                    self.to_write[0] = chunk[written:]
                    break
                self.to_write.popleft()
        except BlockingIOError:
            pass
        except OSError:
            # The worker is gone or does not read its input: what it did
            # instead shows in its exit and its answer.
            self.to_write.clear()
        if not self.to_write:
            self._close_fd(fd)
        elif (fd, True) not in self.watched:
            self._watch(fd, True, self._write_stdin)

    # -- killing

    def _ask_kill(self) -> None:
        try:
            os.write(self.status_fd, b"k")
        except OSError:
            pass

    async def _kill_and_reap(self) -> bool:
        """SIGKILL the child through its server and wait until it is reaped.

        False when the server did not see to it within KILL_TIMEOUT, and was
        killed itself (the child dies with it)."""
        if self.status_fd not in self.own.fds:
            return True
        self._ask_kill()
        self._watch_status()
        overdue = False

        def give_up() -> None:
            nonlocal overdue
            overdue = True
            self._wake()

        timer = self.loop.call_later(KILL_TIMEOUT, give_up)
        try:
            while not self.reaped:
                if overdue:
                    _kill_stuck(self.server)
                    return False
                await self._changed()
        finally:
            timer.cancel()
        return True

    async def _killed(self, label: str, timeout: float | None) -> SubprocessResult:
        try:
            reaped = await self._kill_and_reap()
        finally:
            self._close()
        if not reaped:
            return SubprocessResult(
                error=f"{label} timed out after {timeout:g}s; its fork server did not "
                f"carry out the kill within {KILL_TIMEOUT:g}s and was killed")
        if self.exit_code is None:
            return SubprocessResult(
                error=f"{label} timed out after {timeout:g}s; its fork server died "
                "before it carried out the kill")
        return SubprocessResult(
            error=f"{label} timed out after {timeout:g}s and was killed",
            returncode=self.exit_code,
        )


def _reap_overdue(run: weakref.ref) -> None:
    exchange = run()
    if exchange is not None:
        exchange._reap_overdue()


def _interpret(label: str, returncode: int, stdout: bytes, stderr: bytes) -> SubprocessResult:
    if returncode != 0:
        if returncode < 0:
            try:
                how = f"was killed by signal {signal.Signals(-returncode).name}"
            except ValueError:
                how = f"was killed by signal {-returncode}"
        else:
            how = f"exited with code {returncode}"
        return SubprocessResult(
            error=f"{label} {how}{_stderr_tail(stderr)}", returncode=returncode
        )

    text = stdout.decode("utf-8", errors="replace").strip()
    try:
        answer = json.loads(text)
    except ValueError:
        answer = None
    if (
        not isinstance(answer, dict)
        or "error" not in answer
        or "output" not in answer
        or not (answer["error"] is None or isinstance(answer["error"], str))
    ):
        shown = text if len(text) <= 200 else text[:200] + "..."
        return SubprocessResult(
            error=f"{label} did not answer with the expected JSON object "
            f"{{\"error\": ..., \"output\": ...}}; it wrote {shown!r}"
            f"{_stderr_tail(stderr)}",
            returncode=returncode,
        )
    # An empty error text would read as success to a caller that tests truth.
    error = answer["error"]
    if error == "":
        error = f"{label} reported an error without a text"
    return SubprocessResult(error=error, output=answer["output"], returncode=returncode)


def _stderr_tail(stderr: bytes) -> str:
    text = stderr.decode("utf-8", errors="replace").strip()
    if not text:
        return ""
    if len(text) > STDERR_TAIL_CHARS:
        text = "..." + text[-STDERR_TAIL_CHARS:]
    return f"; stderr: {text}"
