"""Forks one worker process per task from an interpreter that is already warm.

The subprocess manager starts this module once, as
``python -P -m corvane.core.fork_server CONTROL_FD [MODULE ...]``, with the
agent's environment and import path.  It imports the named worker modules up
front and then waits on CONTROL_FD, its end of a SOCK_SEQPACKET socket pair
with the agent.  Each message there asks for one worker: its data is the
worker module's name, and it carries four descriptors: the worker's stdin,
stdout and stderr, and a status socket for this one task.

The server keeps one child forked ahead (the spare), which has already shed
the server's descriptors and waits for its task.  For each message the
server tells the status socket ``P<pid>`` (taken: from here on a child may
see the command), hands the four descriptors to the spare (forking one when
there is none), and forks the next spare.  When it has reaped the child it
tells ``X<exit status>`` (negative: the signal that killed it) and closes
the socket.  Any byte from the agent on the status socket, or its closing,
means "kill": the child is SIGKILLed if it has not been reaped yet.  Kills
go through here because only the parent knows for certain that a pid still
names its child.

The child takes the pipes as fds 0, 1, 2, reads a header from stdin (the
working directory and the environment of this task, see ``read_header``),
takes them on (a folder it cannot enter leaves it in the server's "/"),
imports its module if the server had not, and calls the module's
``main()``, which reads the command from what is left of stdin.
Then it closes the pipes, tells the status socket ``D<exit status>`` (the
answer is complete: the agent need not wait for the exit itself, which takes
a while for a process this size) and ends with ``os._exit``, never returning
into the server's loop.  Children die with the server (PR_SET_PDEATHSIG), so
a killed server leaves no worker behind.

When the control socket closes (the agent exited, or started a new server) no
more work is taken; the server waits for its children and exits.
"""

import errno
import importlib
import io
import os
import select
import signal
import socket
import struct
import sys

STATUS = struct.Struct("=ci")
HEADER_LENGTH = struct.Struct("=Q")
REQUEST_MAX_BYTES = 4096
REQUEST_FDS = 4
PR_SET_PDEATHSIG = 1


def _pdeathsig():
    """A function that makes the calling process die with its parent, or None."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (ImportError, OSError, AttributeError):
        return None
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                      ctypes.c_ulong]
    return lambda: prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def read_exactly(fd, n):
    chunks = []
    while n:
        chunk = os.read(fd, n)
        if not chunk:
            raise EOFError("stdin ended inside the task header")
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def read_header(fd):
    """The task header: an 8-byte length, then NUL-separated fields: the
    working directory, then the changes to the server's environment, as
    NAME=VALUE for a variable to set and NAME alone for one to remove."""
    (length,) = HEADER_LENGTH.unpack(read_exactly(fd, HEADER_LENGTH.size))
    fields = read_exactly(fd, length).split(b"\0")
    changes = []
    for entry in fields[1:]:
        name, sep, value = entry.partition(b"=")
        changes.append((os.fsdecode(name), os.fsdecode(value) if sep else None))
    return os.fsdecode(fields[0]), changes


def _pipe_stdio():
    """Standard streams over fds 0, 1, 2 as a new interpreter makes them
    when they are pipes (buffered, stderr line-buffered), in the server's
    encodings.  Made once, over stand-in pipes, so that what the streams
    learn of their files at creation is true of the children's pipes; every
    child then uses them untouched."""
    made = []
    for fd, mode, like, line_buffering in ((0, "rb", sys.__stdin__, False),
                                           (1, "wb", sys.__stdout__, False),
                                           (2, "wb", sys.__stderr__, True)):
        saved = os.dup(fd)
        r, w = os.pipe()
        try:
            os.dup2(r if mode == "rb" else w, fd)
            buffer = io.open(fd, mode, closefd=False)
            made.append(io.TextIOWrapper(buffer, encoding=like.encoding, errors=like.errors,
                                         line_buffering=line_buffering))
        finally:
            os.dup2(saved, fd)
            for extra in (saved, r, w):
                os.close(extra)
    return made


def _exit_code(exc):
    """The status that ``python -m`` gives for a SystemExit."""
    code = exc.code
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    try:
        print(code, file=sys.stderr)
    except Exception:
        pass
    return 1


def _close_all_but(keep):
    """Closes every descriptor from 3 up except ``keep``."""
    top = os.sysconf("SC_OPEN_MAX")
    os.closerange(3, keep)
    os.closerange(keep + 1, max(top, keep + 1))


def spare(server_pid, die_with_parent, stdio, handoff):
    """Runs in a child forked ahead of its task; never returns.

    It sheds what it shares with the server, then waits on ``handoff`` for
    its task: the worker module's name with the three pipes and the status
    socket.  Until then it ignores SIGINT, as the server does: a Ctrl-C at
    the agent's terminal is for the workers at work.
    """
    code = 1
    try:
        if die_with_parent is not None:
            die_with_parent()
        if os.getppid() != server_pid:  # the server died before the line above
            os._exit(1)
        signal.set_wakeup_fd(-1)
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        _close_all_but(handoff)
        channel = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET, 0, handoff)
        data, fds, flags, _ = socket.recv_fds(channel, REQUEST_MAX_BYTES, 4)
        if len(fds) != 4 or flags & (socket.MSG_CTRUNC | socket.MSG_TRUNC):
            os._exit(0)  # not needed after all: the server is shutting down
        channel.close()
        signal.signal(signal.SIGINT, signal.default_int_handler)
        for target, fd in enumerate(fds[:3]):
            os.dup2(fd, target)
            os.close(fd)
            os.set_blocking(target, True)
        status = fds[3]
        os.set_inheritable(status, False)
        code = run_task(stdio, data.decode("utf-8"))
        for fd in (0, 1, 2):
            os.close(fd)
        _send(status, b"D", code)
    except BaseException as exc:
        # Anything before main(), such as a header cut short.
        try:
            os.write(2, f"worker start failed: {type(exc).__name__}: {exc}\n".encode(
                "utf-8", "backslashreplace"))
        except OSError:
            pass
    finally:
        os._exit(code)


def run_task(stdio, module_name):
    """The task itself, on fds 0, 1, 2: returns the exit status."""
    cwd, changes = read_header(0)
    sys.stdin, sys.stdout, sys.stderr = stdio
    sys.__stdin__, sys.__stdout__, sys.__stderr__ = stdio
    for name, value in changes:
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    try:
        os.chdir(cwd)
    except OSError:
        # The workspace is missing or no folder: the child stays in the
        # server's "/", and the worker, told the workspace in its
        # environment, answers that it cannot be used.
        pass
    code = 1
    try:
        module = sys.modules.get(module_name) or importlib.import_module(module_name)
        sys.argv = [getattr(module, "__file__", None) or module_name]
        module.main()
        code = 0
    except SystemExit as exc:
        code = _exit_code(exc)
    except KeyboardInterrupt:
        sys.stdout.flush()
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    except BaseException:
        sys.excepthook(*sys.exc_info())
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            code = 120
    return code


def _send(fd, kind, value):
    try:
        os.write(fd, STATUS.pack(kind, value))
    except OSError:
        pass  # the agent has gone; nothing to tell


def _hand_over(handoff, module_name, fds):
    channel = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET, 0, handoff)
    try:
        socket.send_fds(channel, [module_name], fds, socket.MSG_NOSIGNAL)
    finally:
        channel.detach()


class Server:
    """The server's loop and what it knows of its children.

    Descriptors are kept as plain numbers, not as socket objects (the
    control socket, which lives as long as the server, aside): a child
    inherits every object of the server, and an object that closed its
    descriptor when collected there could close one of the worker's own.
    """

    def __init__(self, control, stdio):
        self.control = control
        self.stdio = stdio
        self.pid = os.getpid()
        self.die_with_parent = _pdeathsig()
        self.children = {}  # pid -> status fd, or None once nobody listens
        self.status_fds = {}  # status fd -> pid
        self.spare = None  # (pid, handoff fd) of the child forked ahead
        self.accepting = True
        self.poller = select.poll()

    def fork_spare(self):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ours, theirs = ours.detach(), theirs.detach()
        try:
            pid = os.fork()
        except BaseException:
            os.close(ours)
            os.close(theirs)
            raise
        if pid == 0:
            spare(self.pid, self.die_with_parent, self.stdio, theirs)
        os.close(theirs)
        return pid, ours

    def take_request(self):
        try:
            data, fds, flags, _ = socket.recv_fds(self.control, REQUEST_MAX_BYTES, REQUEST_FDS)
        except InterruptedError:
            return
        except OSError:
            data, fds, flags = b"", [], 0
        if not data and not fds:
            self.accepting = False
            self.poller.unregister(self.control.fileno())
            if self.spare is not None:
                pid, handoff = self.spare
                os.close(handoff)  # the spare sees the end and exits
                self.spare = (pid, None)
            return
        if len(fds) != REQUEST_FDS or flags & (socket.MSG_CTRUNC | socket.MSG_TRUNC):
            for fd in fds:
                os.close(fd)
            return
        status = fds[3]
        # "P" before the hand-over: an agent that never hears it knows that
        # no child saw its command, and may send it again.
        pid = None
        try:
            # The spare may have died idle: then a fresh child is forked.
            for attempt in range(2):
                if self.spare is None:
                    self.spare = self.fork_spare()
                pid, handoff = self.spare
                self.spare = None
                _send(status, b"P", pid)
                try:
                    _hand_over(handoff, data, fds)
                    break
                except OSError:
                    if attempt:
                        raise
                finally:
                    os.close(handoff)
        except OSError as exc:
            _send(status, b"E", exc.errno or errno.EINVAL)
            for fd in fds:
                os.close(fd)
            return
        for fd in fds[:3]:
            os.close(fd)
        self.children[pid] = status
        self.status_fds[status] = pid
        self.poller.register(status, select.POLLIN)
        # The next task's child is forked now, while this one works.
        try:
            self.spare = self.fork_spare()
        except OSError:
            pass  # forked on demand then

    def kill_request(self, fd):
        try:
            data = os.read(fd, 64)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        pid = self.status_fds[fd]
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if not data:
            # The agent closed its end: nobody to report to.
            self.poller.unregister(fd)
            del self.status_fds[fd]
            self.children[pid] = None
            os.close(fd)

    def reap(self, wake_r):
        try:
            while os.read(wake_r, 4096):
                pass
        except BlockingIOError:
            pass
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if self.spare is not None and self.spare[0] == pid:
                if self.spare[1] is not None:
                    os.close(self.spare[1])
                self.spare = None
                continue
            fd = self.children.pop(pid, None)
            if fd is None:
                continue
            _send(fd, b"X", os.waitstatus_to_exitcode(status))
            self.poller.unregister(fd)
            del self.status_fds[fd]
            os.close(fd)

    def serve(self):
        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_r, False)
        os.set_blocking(wake_w, False)
        signal.signal(signal.SIGCHLD, lambda signum, frame: None)
        signal.set_wakeup_fd(wake_w)
        control_fd = self.control.fileno()
        self.poller.register(control_fd, select.POLLIN)
        self.poller.register(wake_r, select.POLLIN)
        try:
            self.spare = self.fork_spare()
        except OSError:
            pass
        while self.accepting or self.children or self.spare:
            try:
                events = dict(self.poller.poll())
            except InterruptedError:
                continue
            # Kills first, then reaping (which closes status fds), then the
            # new request (which may reuse their numbers): an event is never
            # applied to a descriptor that was replaced in the same round.
            for fd in [fd for fd in events if fd in self.status_fds]:
                self.kill_request(fd)
            if wake_r in events:
                self.reap(wake_r)
            if self.accepting and control_fd in events:
                self.take_request()


def serve(control, preload):
    stdio = _pipe_stdio()
    for name in preload:
        try:
            importlib.import_module(name)
        except BaseException:
            pass  # its children import it again, and report why it fails
    # The objects made so far are shared with every child; keep the
    # collector from touching (and so copying) their pages.
    import gc
    gc.freeze()
    Server(control, stdio).serve()


def main():
    control_fd = int(sys.argv[1])
    # Keep no folder busy; each worker enters its own workspace.
    os.chdir("/")
    # Nothing the agent left open reaches the workers.
    _close_all_but(control_fd)
    # Received descriptors must not land on 0, 1 or 2, which every child
    # replaces with its own pipes.
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)
    control = socket.socket(fileno=control_fd)
    control.setblocking(True)
    # Ctrl-C at the agent's terminal is the agent's to handle; the workers
    # themselves still get it, as they always did.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    serve(control, sys.argv[2:])


if __name__ == "__main__":
    main()
