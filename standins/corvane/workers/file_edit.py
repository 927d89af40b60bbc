"""The "file_edit" worker: carries out one file operation per task.

``main()`` reads one JSON command from stdin (fd 0), ``{"action": ..., ...
arguments...}``, does exactly that one thing, writes one JSON answer
``{"error": null | text, "output": ...}`` to stdout (fd 1) and returns, so the
process exits 0.  Failures of the operation are answers, not exit codes: a
non-zero exit means the worker itself broke.  The subprocess manager may run it
as ``python -P -m corvane.workers.file_edit`` or call ``main()`` in a forked
child; everything a task depends on (workspace, timeout, test hook) is read
from the environment at each call.  ``run(command, workspace=None)`` does the
same in-process and returns the answer.

Arguments that belong to other actions are ignored, because the file tool sends
every argument the model gave whatever the action.

The workspace.  A task touches nothing outside its workspace folder: the
``workspace`` argument of ``run``, else the environment variable
CORVANE_WORKSPACE, else the working directory; "/" allows everything.  Relative
paths are taken from the workspace.  Every path argument is resolved, links
included, through held directory descriptors (``corvane.workers.fence``), and
one that leads outside is refused with "Path is outside the workspace ...".

Writes.  New content goes into an unnamed file in the target's folder
(O_TMPFILE; a marked, hidden temporary where the file system has none, see
``corvane.workers.locks``), is given the old file's owner, group, extended
attributes and mode, fsynced, then named and renamed over the target, so a
reader never sees a half-written file and a kill at any moment leaves the old
file or the new one, and no debris the next write cannot tell for the
worker's own.  A new file is linked under its name only while the name is
free.  Just before the rename the path is resolved again and must still lead
to the same folder; an edit also checks that the file is still the one it
read, and holds a read lease on it so that a program opening it for writing
is heard of (it starts again from the new content).  An append writes in
place, with O_APPEND, so other programs' appends are kept.  A file with
several hard links is not replaced (the other names would keep the old
content); neither is anything that is not a regular file, nor a file the
process may not write: the rename needs only the folder's permission, but the
file is refused as opening it for writing would refuse it.  A move onto a
file replaces the name, as mv does, and needs only the folder's permission.

Locking.  An operation that reads a file and then replaces it (edit, append,
write over a file, copy or move onto one, delete) holds the exclusive lock of
the folder that holds the file, from before its read to after its rename.  The
folder is the stable thing: the rename gives the file a new inode, so a lock
on the file itself would not be seen by a writer that opened the new one, and
a file that does not exist yet has no inode to lock.  The lock lives in a lock
folder of the user's own, named by the folder's device and inode, so it needs
no permission on the folder and works on any file system; one that cannot be
taken is an error.  Operations on one folder therefore run one at a time
across processes; a move locks both folders, in the order of their inode
numbers.  Readers take no lock.

Names.  Every answer encodes as UTF-8.  A file name that is not valid UTF-8 is
shown with each byte that does not decode as ``\\xNN``, so "caf\\xe9.txt" is
the Latin-1 name, and a path argument (or a list, find or grep pattern) takes
that form back; so that the showing stays one-to-one, a backslash of a real
name is shown doubled where it would otherwise start such an escape
(``shown_name``, ``given_name``).  A command may also name such a file with
the surrogate-escaped form ("caf\\udce9.txt" in JSON).  Other texts show such
bytes as ``\\xNN`` too, and any other lone surrogate a command carried as
``\\udXXX``.

Bounds.  An answer carries at most CORVANE_MAX_ANSWER characters (1,000,000 by
default) of the text the tool makes of it; what is cut says where and why.
Reads stream the file; grep and diff take files of bounded size; walks are
loops over a bounded number of descriptors (``corvane.workers.fence``).
"""

from __future__ import annotations

import codecs
import collections
import difflib
import errno
import fnmatch
import json
import math
import os
import re
import select
import stat
import time

from corvane.workers import locks
from corvane.workers.fence import (
    MAX_RETRIES, O_LISTING, Changed, CommandError, Moved, Trail, Workspace, describe,
    kind, names_dir, remove_tree, scan, walk,
)
from corvane.workers.locks import TEMP_SUFFIX, is_temporary

# Bounds on what one answer carries; each output says when it was cut.
MAX_READ_CHARS = 200_000
MAX_LIST_ENTRIES = 1000
MAX_FIND_MATCHES = 1000
MAX_GREP_MATCHES = 500
MAX_GREP_LINE_CHARS = 500
MAX_GREP_FILE_BYTES = 10 * 1024 * 1024
# diff holds both files, and more, in memory.
MAX_DIFF_FILE_BYTES = 10 * 1024 * 1024
MAX_DIFF_LINES = 5000

# Directories that grep skips and a recursive list does not descend into.
VCS_DIRS = frozenset({".git", ".hg", ".svn"})

WRITE_CHUNK_BYTES = 1 << 20
# How long an edit waits for a program that has the file open for writing to
# close it: before it reads the file, and after its rename, when a program
# was opening the old file meanwhile (what it writes there is carried over).
WRITER_WAIT_SECONDS = 2.0

WORKSPACE_ENV = "CORVANE_WORKSPACE"
TIMEOUT_ENV = "CORVANE_TASK_TIMEOUT"
DEFAULT_TIMEOUT = 30.0
# The most characters one answer may carry, as the tool shows it; the
# subprocess manager passes its max_answer here.
MAX_ANSWER_ENV = "CORVANE_MAX_ANSWER"
DEFAULT_MAX_ANSWER = 1_000_000
MIN_MAX_ANSWER = 1_000

# Test hooks, inert unless set.  At the stage of a write named by the first
# ("locked" once the folder lock is held, "chunk N" after the N-th chunk
# reached the new file, "replace" after the new content is complete and
# before the checks and the rename, or before an append's write, "replaced"
# just after the rename or the append), the worker says so on stderr and
# stops there: for good, so that a test can kill it; or, when the second names
# a folder, at its N-th time there, until a test has opened the FIFO named N
# in that folder for writing and closed it again (not at all when there is no
# such FIFO), so that a test can act at each of those moments in turn.  The
# third makes every write use a named temporary, as without O_TMPFILE.
TEST_PAUSE_ENV = "CORVANE_FILE_EDIT_TEST_PAUSE"
TEST_RESUME_ENV = "CORVANE_FILE_EDIT_TEST_RESUME"
TEST_NAMED_TEMPORARIES_ENV = "CORVANE_FILE_EDIT_TEST_NAMED_TEMPORARIES"

_O_READ = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
_O_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
_O_PATH = getattr(os, "O_PATH", None)
_O_APPEND = os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
_O_TMPFILE = getattr(os, "O_TMPFILE", None)
# An unnamed file is given its name through its /proc link.
_LINKABLE = _O_TMPFILE is not None and os.path.isdir("/proc/self/fd")


# ---------------------------------------------------------------- arguments

_REQUIRED = object()

_JSON_KINDS = {str: "a string", int: "an integer", bool: "a boolean",
               list: "an array", dict: "an object"}


def _json_kind(value) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    for json_kind, text in _JSON_KINDS.items():
        if isinstance(value, json_kind):
            return text
    if isinstance(value, float):
        return "a number"
    return type(value).__name__


def _arg(command: dict, key: str, expected: type, default=_REQUIRED):
    value = command.get(key)
    if value is None:
        if default is _REQUIRED:
            raise CommandError(
                f"Missing required argument '{key}' for '{command['action']}'"
            )
        return default
    # bool is an int to Python, never to the model.
    if not isinstance(value, expected) or (expected is int and isinstance(value, bool)):
        raise CommandError(
            f"Argument '{key}' must be {_JSON_KINDS[expected]}, not {_json_kind(value)}"
        )
    return value


def _path_arg(command: dict, key: str, default=_REQUIRED) -> str:
    path = _arg(command, key, str, default)
    path = given_name(path) if path is not None else None
    if path == "":
        raise CommandError(f"Argument '{key}' must not be empty")
    if "\0" in path:
        raise CommandError(f"Argument '{key}' must not contain a NUL character")
    try:
        os.fsencode(path)
    except UnicodeEncodeError:
        raise CommandError(f"Argument '{key}' cannot be encoded as a file name") from None
    return path


def _name_arg(command: dict, key: str) -> str | None:
    value = _arg(command, key, str, None)
    return None if value is None else given_name(value)


def _file_path_arg(command: dict, key: str) -> str:
    path = _path_arg(command, key)
    if names_dir(path):
        ending = os.sep if path.endswith(os.sep) else os.sep + "."
        raise CommandError(f"Argument '{key}' names a directory (it ends with '{ending}'): {path}")
    return path


def _line_arg(command: dict, key: str) -> int | None:
    value = _arg(command, key, int, None)
    if value is not None and value < 1:
        raise CommandError(f"Argument '{key}' must be 1 or more, not {value}")
    return value


# ---------------------------------------------------------------- text helpers

def _decode(data: bytes, path: str) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise CommandError(
            f"File is not valid UTF-8 text: {path} "
            f"(byte 0x{data[exc.start]:02x} at offset {exc.start})"
        ) from None


def _encode(text: str, key: str) -> bytes:
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        raise CommandError(f"Argument '{key}' cannot be encoded as UTF-8") from None


def _split_lines(text: str) -> list[str]:
    """Lines with their "\\n" kept; only "\\n" ends a line, as editors count."""
    parts = text.split("\n")
    lines = [part + "\n" for part in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    return lines


def _shown_path(base: str, relative: str) -> str:
    """A path the caller can hand straight back in a later command."""
    if os.path.normpath(base) == ".":
        return relative
    return os.path.join(base, relative)


def _clip(line: str) -> str:
    if len(line) <= MAX_GREP_LINE_CHARS:
        return line
    return line[:MAX_GREP_LINE_CHARS] + " [...]"


class _Budget:
    """Room left in one answer: ``ws.max_answer`` characters of the text the
    tool shows (JSON with an indent of 2), near enough."""

    def __init__(self, ws: Workspace, *echoed: str):
        self.limit = ws.max_answer
        self.used = 400 + sum(self.cost(text) for text in echoed)
        self.why = f"the answer reached its limit of {self.limit:,} characters"

    @staticmethod
    def cost(text: str) -> int:
        return len(json.dumps(text)) + 12

    def room(self, cost: int) -> bool:
        return self.used + cost <= self.limit

    def take(self, cost: int) -> bool:
        if not self.room(cost):
            return False
        self.used += cost
        return True


def _escaped(text: str) -> str:
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        pass
    try:
        return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


_SURROGATES = range(0xD800, 0xE000)
_BAD_BYTES = range(0xDC80, 0xDD00)
_HIGH_HEX = frozenset("89abcdefABCDEF")
_HEX = frozenset("0123456789abcdefABCDEF")
_GIVEN_ESCAPE = re.compile(r"\\(\\|x[89a-fA-F][0-9a-fA-F])")


def shown_name(name: str) -> str:
    """A file name or path as an answer shows it: each byte that is not UTF-8
    as ``\\xNN``, and a backslash that would read as the start of such an
    escape (one before ``xNN`` with NN from 80 to ff, or before another
    backslash or escape) doubled.  ``given_name`` turns it back: one-to-one,
    so no two names are shown alike."""
    if name.isascii() and "\\" not in name:
        return name
    out = []
    for i, ch in enumerate(name):
        code = ord(ch)
        if code in _BAD_BYTES:
            out.append(f"\\x{code - 0xDC00:02x}")
        elif code in _SURROGATES:
            out.append(f"\\u{code:04x}")      # no file has such a name
        elif ch == "\\" and _escape_next(name, i + 1):
            out.append("\\\\")
        else:
            out.append(ch)
    return "".join(out)


def _escape_next(name: str, at: int) -> bool:
    """Whether what follows a backslash at ``at`` would make it an escape."""
    rest = name[at:at + 3]
    if not rest:
        return False
    return (rest[0] == "\\" or ord(rest[0]) in _SURROGATES
            or (len(rest) == 3 and rest[0] == "x" and rest[1] in _HIGH_HEX
                and rest[2] in _HEX))


def given_name(text: str) -> str:
    """A name or path as a command gives it: ``\\xNN`` (NN from 80 to ff) is
    that byte, ``\\\\`` one backslash, and any other backslash itself (see
    ``shown_name``)."""
    if "\\" not in text:
        return text
    raw = _GIVEN_ESCAPE.sub(
        lambda m: "\\" if m.group(1) == "\\" else chr(0xDC00 + int(m.group(1)[1:], 16)),
        text)
    try:
        return os.fsdecode(os.fsencode(raw))   # bytes that form UTF-8 are its text
    except UnicodeEncodeError:
        return raw      # refused as a name where one is needed


# Keys of an answer that hold a name, or a list of names, for each action.
_NAME_KEYS = ("path", "src", "dst")


def _show_names(action: str, output):
    """The answer ``output`` with its file names as ``shown_name`` shows them."""
    if not isinstance(output, dict):
        return output
    for key in _NAME_KEYS:
        if isinstance(output.get(key), str):
            output[key] = shown_name(output[key])
    if action == "list":
        for entry in output["entries"]:
            entry["name"] = shown_name(entry["name"])
    elif action == "find":
        output["matches"] = [shown_name(match) for match in output["matches"]]
    elif action == "grep":
        for match in output["matches"]:
            match["file"] = shown_name(match["file"])
    return output


def _printable(value):
    """``value`` with every text made encodable as UTF-8 (see the module text)."""
    if isinstance(value, str):
        return value if value.isascii() else _escaped(value)
    if isinstance(value, dict):
        return {_printable(k): _printable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_printable(v) for v in value]
    return value


# ---------------------------------------------------------------- environment

def _pause_for_tests(stage: str) -> None:
    if os.environ.get(TEST_PAUSE_ENV) != stage:
        return
    os.write(2, f"file_edit paused: {stage}\n".encode())
    folder = os.environ.get(TEST_RESUME_ENV)
    if not folder:
        time.sleep(600)
        return
    global _pauses
    _pauses += 1
    try:
        fifo = open(os.path.join(folder, str(_pauses)), "rb")   # until the test opens it
    except FileNotFoundError:
        return
    with fifo:
        fifo.read()                 # until the test closes it


_pauses = 0


def _task_timeout() -> float:
    try:
        value = float(os.environ.get(TIMEOUT_ENV, ""))
    except ValueError:
        return DEFAULT_TIMEOUT
    return value if value > 0 and math.isfinite(value) else DEFAULT_TIMEOUT


def _max_answer() -> int:
    try:
        value = int(os.environ.get(MAX_ANSWER_ENV, ""))
    except ValueError:
        return DEFAULT_MAX_ANSWER
    return max(value, MIN_MAX_ANSWER)


def _retrying(ws: Workspace, path: str, attempt):
    """Run ``attempt()`` again, from no lock, when it found its path changed
    under it (it changed nothing then)."""
    for _ in range(MAX_RETRIES):
        try:
            return attempt()
        except Changed:
            ws.unlock_all()
    raise CommandError(f"{path} kept changing while it was being worked on; "
                       "nothing was changed")


# ---------------------------------------------------------------- reading

def _read_all(fd: int) -> bytes:
    with open(fd, "rb", buffering=0, closefd=False) as f:
        return f.readall()


def _open_regular(ws: Workspace, name: str, parent: int, st: os.stat_result) -> int:
    """Open the regular file ``name`` that lstat showed as ``st``, for reading,
    without following a link or blocking on a pipe swapped in meanwhile."""
    try:
        fd = ws.keep(os.open(name, _O_READ, dir_fd=parent))
    except OSError as exc:
        if exc.errno in (errno.ELOOP, errno.ENOENT, errno.ENXIO):
            raise Changed from None
        raise
    now = os.fstat(fd)
    if not stat.S_ISREG(now.st_mode) or (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
        raise Changed
    ws.file_size = now.st_size
    return fd


def _require_file(entry, path: str, changing: bool = False) -> None:
    if not entry.exists:
        if entry.via_link:
            raise CommandError(f"Broken symbolic link: {path}")
        raise CommandError(f"File not found: {path}")
    if entry.is_dir:
        raise CommandError(f"Is a directory, not a file: {path}")
    if not entry.is_file:
        raise CommandError(f"Not a regular file: {path} ({describe(entry.stat.st_mode)})"
                           + ("; nothing was changed" if changing else ""))


def _open_file(ws: Workspace, path: str):
    """The resolved entry and a read descriptor of the regular file ``path``."""
    def attempt():
        entry = ws.resolve(path)
        _require_file(entry, path)
        return entry, _open_regular(ws, entry.name, entry.parent, entry.stat)
    return _retrying(ws, path, attempt)


def _read_text(ws: Workspace, path: str, limit: int, doing: str) -> str:
    """The text of the file ``path``, refused when it is over ``limit`` bytes."""
    ws.subject = path
    entry, fd = _open_file(ws, path)
    size = os.fstat(fd).st_size
    if size > limit:
        raise CommandError(f"File too big to {doing}: {path} ({size:,} bytes; "
                           f"the limit is {limit:,})")
    return _decode(_read_all(fd), path)


def _read_start(ws: Workspace, path: str, limit: int) -> tuple[str, int]:
    """The text of at most the first ``limit`` bytes of the file ``path``, cut
    after a whole line (or a whole character) when the file goes on; and the
    file's size."""
    ws.subject = path
    fd = _open_file(ws, path)[1]
    size = os.fstat(fd).st_size
    data = os.read(fd, limit + 1) if size <= limit else b""
    if len(data) <= limit and size <= limit:
        return _decode(data + _read_all(fd), path), size
    data = bytearray()
    while len(data) < limit and (chunk := os.read(fd, min(WRITE_CHUNK_BYTES, limit - len(data)))):
        data += chunk
    end = data.rfind(b"\n") + 1 or len(data)
    decoder = codecs.getincrementaldecoder("utf-8")()
    try:
        return decoder.decode(bytes(data[:end])), max(size, len(data))
    except UnicodeDecodeError as exc:
        raise CommandError(
            f"File is not valid UTF-8 text: {path} "
            f"(byte 0x{exc.object[exc.start]:02x} at offset {exc.start})") from None


class _Lines:
    """Streams a file and keeps only the lines ``first`` to ``last`` that fit
    in ``budget`` characters; counts every line and checks that the whole
    file is UTF-8, in memory that does not grow with the file."""

    def __init__(self, path: str, first: int, last: int | None, budget: int):
        self.path, self.first, self.last, self.budget = path, first, last, budget
        self.newlines = 0
        self.ends_open = False      # text after the last line feed
        self.shown: list[str] = []
        self.size = 0
        self.line = 1               # the line the next character belongs to
        self.current: list[str] = []
        self.current_size = 0
        self.collecting = True
        self.cut = None             # "lines": whole lines shown, "line": one in part

    def read(self, fd: int) -> None:
        decoder = codecs.getincrementaldecoder("utf-8")()
        offset = 0                  # bytes read before this chunk
        while True:
            chunk = os.read(fd, WRITE_CHUNK_BYTES)
            buffered = len(decoder.getstate()[0])
            try:
                text = decoder.decode(chunk, final=not chunk)
            except UnicodeDecodeError as exc:
                raise CommandError(
                    f"File is not valid UTF-8 text: {self.path} (byte "
                    f"0x{exc.object[exc.start]:02x} at offset "
                    f"{offset - buffered + exc.start})") from None
            offset += len(chunk)
            if text:
                self.newlines += text.count("\n")
                self.ends_open = not text.endswith("\n")
                if self.collecting:
                    self._collect(text)
            if not chunk:
                break
        if self.collecting and self.current:
            self.shown.append("".join(self.current))

    @property
    def total(self) -> int:
        return self.newlines + self.ends_open

    def _collect(self, text: str) -> None:
        pos, n = 0, len(text)
        while pos < n:
            if self.last is not None and self.line > self.last:
                self.collecting = False
                return
            nl = text.find("\n", pos)
            end = n if nl < 0 else nl + 1
            keep = self.line >= self.first
            if keep:
                self.current.append(text[pos:end])
                self.current_size += end - pos
                if self.size + self.current_size > self.budget:
                    if self.shown:
                        self.cut = "lines"
                    else:
                        self.cut = "line"
                        self.shown = ["".join(self.current)[:self.budget]]
                    self.collecting = False
                    return
            if nl < 0:
                return
            if keep:
                self.shown.append("".join(self.current))
                self.size += self.current_size
                self.current, self.current_size = [], 0
            self.line += 1
            pos = end


def _require_dir(ws: Workspace, path: str):
    entry = ws.resolve(path)
    if not entry.exists:
        raise CommandError(f"Directory not found: {path}")
    if not entry.is_dir:
        raise CommandError(f"Not a directory: {path}")
    return entry


def _open_dir(ws: Workspace, path: str):
    """The directory ``path`` and a listing descriptor of it."""
    entry = _require_dir(ws, path)
    return entry, ws.open_dir(entry)


def _moved(exc: Moved, top: str, doing: str, done: str, outcome: str) -> CommandError:
    """The answer to a walk that found a folder moved away under it."""
    folder = os.path.join(top, *exc.parts) if exc.parts else top
    return CommandError(
        f"Stopped {doing} {top}: the folder {folder} was moved away while it was "
        f"being {done}, and is no longer reached from the workspace by that path; "
        f"{outcome}")


# ---------------------------------------------------------------- locking

def _lock(ws: Workspace, *folders: int) -> None:
    """Hold the exclusive lock of each folder (held directory descriptors)
    until the task ends, waiting for it as long as it takes; several are taken
    in inode order, so two tasks that need the same two never wait on each
    other.  A lock that cannot be taken is an error: nothing goes on unlocked."""
    wanted = {}
    for folder in folders:
        st = os.fstat(folder)
        key = (st.st_dev, st.st_ino)
        if key not in ws.locks:
            wanted[key] = folder
    for key in sorted(wanted):
        lock = locks.FolderLock(key)
        lock.take(ws.subject)
        ws.locks[key] = lock
    _pause_for_tests("locked")


def _sync_folder(folder: int) -> None:
    """Make a rename in ``folder`` durable, where the folder can be opened."""
    try:
        fd = os.open(".", O_LISTING, dir_fd=folder)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


# ---------------------------------------------------------------- replacing

class _Target:
    """An existing regular file about to be replaced, opened as it was found
    under the folder lock (for reading when the caller needs its content)."""

    __slots__ = ("fd", "stat", "readable", "lease")

    def __init__(self, fd, st, readable):
        self.fd = fd
        self.stat = st
        self.readable = readable
        self.lease = None       # a locks.Lease, while the content read is being replaced


def _existing_target(ws: Workspace, entry, path: str, read: bool) -> _Target | None:
    """Under the folder lock: the regular file ``entry`` names now, or None when
    there is none.  Anything else there is refused."""
    try:
        st = os.stat(entry.name, dir_fd=entry.parent, follow_symlinks=False)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(st.st_mode) or stat.S_ISDIR(st.st_mode):
        raise Changed       # not what the path resolved to a moment ago
    if not stat.S_ISREG(st.st_mode):
        raise CommandError(f"Not a regular file: {path} ({describe(st.st_mode)}); "
                           "nothing was changed")
    try:
        return _Target(_open_regular(ws, entry.name, entry.parent, st), st, True)
    except PermissionError:
        if read:
            raise
    # Replacing needs no read permission on the file; its attributes are
    # still kept from a descriptor that carries none.
    for flags, readable in ((os.O_WRONLY, True), (_O_PATH, False)):
        if flags is None:
            continue
        try:
            fd = ws.keep(os.open(entry.name, flags | os.O_NOFOLLOW | os.O_NONBLOCK
                                 | os.O_CLOEXEC, dir_fd=entry.parent))
        except PermissionError:
            continue
        now = os.fstat(fd)
        if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
            raise Changed
        return _Target(fd, now, readable)
    raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))


def _refuse_replacing(entry, target: _Target | None, path: str) -> None:
    """Under the folder lock: refuse to replace the existing file ``target``
    (the one ``entry`` names) when it has other hard links, or when this
    process may not write it, as opening it for writing would decide
    (effective ids, ACLs, capabilities); the answer names the path the caller
    gave, as for a folder it may not write."""
    if target is None:
        return
    if target.stat.st_nlink > 1:
        raise CommandError(
            f"Cannot replace {path}: it has {target.stat.st_nlink} hard links, and "
            "replacing it would leave the other names with the old content; "
            "nothing was changed"
        )
    if not os.access(entry.name, os.W_OK, dir_fd=entry.parent, follow_symlinks=False,
                     effective_ids=os.access in os.supports_effective_ids):
        _refuse_read_only(entry.parent)
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))


def _refuse_read_only(folder: int) -> None:
    """Name a read-only file system as such, as opening the file would."""
    try:
        read_only = os.statvfs(folder).f_flag & os.ST_RDONLY
    except OSError:
        return
    if read_only:
        raise OSError(errno.EROFS, os.strerror(errno.EROFS))


def _chunks(data) -> list:
    view = memoryview(data)
    return [view[i:i + WRITE_CHUNK_BYTES] for i in range(0, len(view), WRITE_CHUNK_BYTES)]


def _file_chunks(fd: int):
    while chunk := os.read(fd, WRITE_CHUNK_BYTES):
        yield chunk


def _write_all(fd: int, data) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _keep_attributes(ws: Workspace, fd: int, target: _Target, path: str) -> None:
    """Give the new file ``fd`` the owner, group, extended attributes and mode
    of the file it replaces; say what could not be kept."""
    old = target.stat
    mine = os.fstat(fd)
    if (old.st_uid, old.st_gid) != (mine.st_uid, mine.st_gid):
        try:
            os.fchown(fd, old.st_uid, old.st_gid)
        except OSError as exc:
            if old.st_gid != mine.st_gid:
                try:
                    os.fchown(fd, -1, old.st_gid)
                except OSError:
                    pass
            now = os.fstat(fd)
            ws.warnings.append(
                f"The owner of {path} could not be kept ({exc.strerror}): it was "
                f"{old.st_uid}:{old.st_gid} and is now {now.st_uid}:{now.st_gid}")
    names: list[str] = []
    if target.readable:
        try:
            names = os.listxattr(target.fd)
        except OSError as exc:
            if exc.errno not in (errno.ENOTSUP, errno.EOPNOTSUPP):
                ws.warnings.append(f"The extended attributes of {path} could not be "
                                   f"read ({exc.strerror}) and were not kept")
    else:
        ws.warnings.append(f"The extended attributes of {path} could not be read "
                           "(Permission denied) and were not kept")
    for name in names:
        if name == "security.capability":
            # Writing to a file drops its capabilities; new content never
            # inherits them.
            ws.warnings.append(f"The file capabilities of {path} were not kept")
            continue
        try:
            os.setxattr(fd, name, os.getxattr(target.fd, name))
        except OSError as exc:
            ws.warnings.append(f"The extended attribute {name} of {path} could not "
                               f"be kept ({exc.strerror})")
    try:
        # Attributes the new file took from its folder (a default ACL) but
        # the old one did not have.
        for name in set(os.listxattr(fd)) - set(names) - {locks.TOKEN_XATTR}:
            os.removexattr(fd, name)
    except OSError:
        pass
    # Last: changing the owner clears the set-user-ID and set-group-ID bits.
    os.fchmod(fd, stat.S_IMODE(old.st_mode))


def _copy_attributes(src: int, dst: int) -> None:
    """Mode, times and extended attributes of ``src`` onto ``dst``, as a copy
    keeps them; attributes the system refuses are left behind."""
    st = os.fstat(src)
    try:
        names = os.listxattr(src)
    except OSError:
        names = []
    for name in names:
        try:
            os.setxattr(dst, name, os.getxattr(src, name))
        except OSError:
            pass
    os.fchmod(dst, stat.S_IMODE(st.st_mode))
    os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))


def _new_file(parent: int, mode: int) -> int | None:
    """An unnamed file in the folder ``parent``, or None where its file system
    makes none (the caller then writes a named temporary)."""
    if not _LINKABLE or os.environ.get(TEST_NAMED_TEMPORARIES_ENV):
        return None
    try:
        return os.open(".", _O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, mode, dir_fd=parent)
    except OSError as exc:
        # Without O_TMPFILE the kernel sees a directory opened for writing.
        if exc.errno in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
            return None
        raise


def _named_temp(parent: int, name: str, mode: int):
    """A new, marked temporary beside ``name``: (its name, descriptor, mark)."""
    while True:
        temp = locks.temp_name(name)
        try:
            mark = locks.Mark(parent, temp)  # before the name exists: a kill then leaves it swept
        except FileExistsError:
            continue
        try:
            fd = os.open(temp, _O_CREATE, mode, dir_fd=parent)
            break
        except FileExistsError:
            mark.drop()
            continue
        except BaseException:
            mark.drop()
            raise
    try:
        mark.bind(fd)
        return temp, fd, mark
    except BaseException:
        os.unlink(temp, dir_fd=parent)
        os.close(fd)
        mark.drop()
        raise


def _still_reached(ws: Workspace, entry, reach) -> None:
    """Under the lock, before anything is changed: ``reach`` (the path the
    caller gave, and whether a link in its last place is followed) still
    leads from the workspace to the folder the work is done in.  A folder
    moved meanwhile, out of the workspace or anywhere else, stops the work."""
    path, follow = reach
    try:
        now = ws.resolve(path, follow=follow)
        same = (now.parent is not None and now.name == entry.name
                and _same(os.fstat(now.parent), os.fstat(entry.parent)))
    except CommandError:
        same = False
    if not same:
        raise CommandError(f"The folder of {path} was moved while {path} was being "
                           "changed; nothing was changed")


def _unchanged(entry, expect: os.stat_result, lease) -> None:
    """Under the lock, before the rename: the file there is still the one that
    was read (same inode, size, modification and change times), and no
    program is waiting to open it for writing (it is let go and the edit
    starts again after it)."""
    if lease is not None and lease.broken():
        lease.release()
        raise Changed
    try:
        now = os.stat(entry.name, dir_fd=entry.parent, follow_symlinks=False)
    except FileNotFoundError:
        raise Changed from None
    if (now.st_ino, now.st_size, now.st_mtime_ns, now.st_ctime_ns) != (
            expect.st_ino, expect.st_size, expect.st_mtime_ns, expect.st_ctime_ns):
        raise Changed


def _replace(ws: Workspace, entry, chunks, reach, keep: _Target | None = None,
             finish=None, over: bool = True, expect: os.stat_result | None = None) -> None:
    """Write ``chunks`` to a new file beside ``entry``, then rename it over.

    The caller holds the folder lock.  ``keep`` is the file being replaced,
    whose attributes the new one takes; ``finish(fd)`` gives them otherwise.
    A new file is created as any new file would be (umask, default ACL).
    ``reach`` is checked by ``_still_reached``; ``expect``, when given, is the
    file as it was read (``keep``), which must still be there, unchanged, at
    the last moment before the rename (else Changed); what another program
    still appends to it after that moment is carried over (``_carry_over``).
    Without ``over`` there was no file: the new one is given the name only
    while the name is free, never renamed over a file made meanwhile (Changed).
    """
    parent, name = entry.parent, entry.name
    locks.sweep(parent)
    mode = 0o600 if keep is not None or finish is not None else 0o666
    temp = mark = None
    fd = _new_file(parent, mode)
    if fd is None:
        temp, fd, mark = _named_temp(parent, name, mode)
    try:
        try:
            for number, chunk in enumerate(chunks, 1):
                _write_all(fd, chunk)
                _pause_for_tests(f"chunk {number}")
            if keep is not None:
                _keep_attributes(ws, fd, keep, path=reach[0])
                if expect is None:
                    # Not held across the rename: the last close of a file
                    # already replaced makes the system free it then, which
                    # is slow.
                    ws.release(keep.fd)
            if finish is not None:
                finish(fd)
            os.fsync(fd)
            _pause_for_tests("replace")
            _still_reached(ws, entry, reach)
            if temp is None and not over:
                _link(fd, name, parent)
            else:
                if temp is None:
                    # Named only for the rename, and marked first, so that a
                    # kill between the two leaves nothing the sweep cannot
                    # tell for ours.
                    named = locks.temp_name(name)
                    mark = locks.Mark(parent, named, fd)
                    _link(fd, named, parent)
                    temp = named
                if expect is not None:
                    _unchanged(entry, expect, keep.lease)
                if over:
                    os.rename(temp, name, src_dir_fd=parent, dst_dir_fd=parent)
                else:
                    _rename_if_free(temp, name, parent)
                temp = None
                if expect is not None:
                    _carry_over(ws, keep, expect, fd, entry, reach[0])
        except BaseException:
            if temp is not None:
                try:
                    os.unlink(temp, dir_fd=parent)
                except OSError:
                    pass
            raise
    finally:
        if mark is not None:
            mark.drop()
        os.close(fd)
    _sync_folder(parent)
    _pause_for_tests("replaced")


def _carry_over(ws: Workspace, old: _Target, expect: os.stat_result, new: int, entry,
                path: str) -> None:
    """Just after the rename: another program that opened the old file before
    it may have written to it after the last check, or be held back in its
    open by the lease (it then writes the old file once the lease goes).
    What it appended is appended to the new file as well; any other change
    cannot be merged and the answer says so."""
    lease = old.lease
    if lease is not None and lease.broken():
        if not lease.wait_for_writers(WRITER_WAIT_SECONDS):
            ws.warnings.append(f"Another program still has {path} open for writing; what "
                               f"it writes now goes to the replaced file, not to {path}")
    elif lease is not None:
        lease.release()
    now = os.fstat(old.fd)
    # Not the change time: the rename that took its name changed that.
    if (now.st_size, now.st_mtime_ns) == (expect.st_size, expect.st_mtime_ns):
        return
    if now.st_size > expect.st_size:
        try:
            fd = ws.keep(os.open(entry.name, _O_APPEND, dir_fd=entry.parent))
            if _same(os.fstat(fd), os.fstat(new)):
                tail = os.pread(old.fd, now.st_size - expect.st_size, expect.st_size)
                _append_all(fd, tail)
                os.fsync(fd)
                ws.warnings.append(
                    f"Another program appended {len(tail)} bytes to {path} while it was "
                    "being replaced; they were appended to the new content too")
                return
        except OSError:
            pass
    ws.warnings.append(f"Another program changed {path} at the moment it was replaced; "
                       "that change is not in the new content")


def _link(fd: int, name: str, parent: int) -> None:
    """Give the unnamed file ``fd`` the name ``name``, which must be free."""
    try:
        os.link(f"/proc/self/fd/{fd}", name, dst_dir_fd=parent, follow_symlinks=True)
    except FileExistsError:
        raise Changed from None


def _rename_if_free(temp: str, name: str, parent: int) -> None:
    """Give the named temporary the name ``name`` only if nothing has it."""
    try:
        os.link(temp, name, src_dir_fd=parent, dst_dir_fd=parent, follow_symlinks=False)
    except FileExistsError:
        raise Changed from None
    except OSError as exc:
        if exc.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EMLINK):
            raise
        # A file system without hard links: the rename, checked just before.
        try:
            os.stat(name, dir_fd=parent, follow_symlinks=False)
        except FileNotFoundError:
            os.rename(temp, name, src_dir_fd=parent, dst_dir_fd=parent)
            return
        raise Changed from None
    os.unlink(temp, dir_fd=parent)


# ---------------------------------------------------------------- operations

def op_read(command: dict, ws: Workspace) -> dict:
    path = _path_arg(command, "path")
    start = _line_arg(command, "start_line")
    end = _line_arg(command, "end_line")
    if start is not None and end is not None and end < start:
        raise CommandError(f"end_line ({end}) is before start_line ({start})")
    first = start or 1
    ws.subject = path
    fd = _open_file(ws, path)[1]
    budget = max(1, min(MAX_READ_CHARS, ws.max_answer - len(path) - 400))
    lines = _Lines(path, first, end, budget)
    lines.read(fd)
    total = lines.total
    if start is not None and start > total:
        raise CommandError(
            f"start_line {start} is past the end of {path} ({total} lines)"
        )
    truncated = lines.cut is not None
    content = "".join(lines.shown)
    if lines.cut == "line":
        shown_last = first
        note = (f"[truncated: line {first} is longer than {budget} "
                "characters; only its start is shown]")
    else:
        shown_last = first + len(lines.shown) - 1
        note = (f"[truncated: lines {first}-{shown_last} of {total} shown; "
                f"read on with start_line={shown_last + 1}]")
    if truncated:
        # The tool shows the model only the content, so the note goes there.
        content += ("" if content.endswith("\n") else "\n") + note
    return {
        "path": path,
        "content": content,
        "total_lines": total,
        "start_line": first,
        "end_line": shown_last,
        "truncated": truncated,
    }


def _writable_entry(ws: Workspace, path: str, read: bool):
    """Resolve the file that write or append replaces; refuse what is not a
    regular file before anything (a parent folder) is made.  Returns the entry
    and, under its folder's lock, the file there now (None when there is none;
    opened for reading when ``read``)."""
    entry = ws.resolve(path)
    if entry.is_dir:
        raise CommandError(f"Is a directory, not a file: {path}")
    if entry.exists and not entry.is_file:
        raise CommandError(f"Not a regular file: {path} ({describe(entry.stat.st_mode)}); "
                           "nothing was changed")
    ws.make_parents(entry)
    _lock(ws, entry.parent)
    target = _existing_target(ws, entry, path, read)
    _refuse_replacing(entry, target, path)
    return entry, target


def op_write(command: dict, ws: Workspace) -> dict:
    path = _file_path_arg(command, "path")
    data = _encode(_arg(command, "content", str), "content")
    ws.subject = path

    def attempt():
        entry, target = _writable_entry(ws, path, read=False)
        _replace(ws, entry, _chunks(data), (path, True), target, over=target is not None)
        return {"path": path, "bytes_written": len(data), "created": target is None}
    return _retrying(ws, path, attempt)


def op_append(command: dict, ws: Workspace) -> dict:
    path = _file_path_arg(command, "path")
    data = _encode(_arg(command, "content", str), "content")
    ws.subject = path

    def attempt():
        entry, target = _writable_entry(ws, path, read=False)
        if target is None:
            _replace(ws, entry, _chunks(data), (path, True), over=False)
            return {"path": path, "bytes_appended": len(data), "size": len(data),
                    "created": True}
        # In place, at the end as it is at the moment of the write, so that
        # what another program appends meanwhile is kept, before or after.
        try:
            fd = ws.keep(os.open(entry.name, _O_APPEND, dir_fd=entry.parent))
        except OSError as exc:
            if exc.errno in (errno.ELOOP, errno.ENOENT, errno.ENXIO):
                raise Changed from None
            raise
        if not _same(os.fstat(fd), target.stat):
            raise Changed
        _pause_for_tests("replace")
        _still_reached(ws, entry, (path, True))
        size = _append_all(fd, data)
        os.fsync(fd)
        _pause_for_tests("replaced")
        return {"path": path, "bytes_appended": len(data), "size": size, "created": False}
    return _retrying(ws, path, attempt)


def _append_all(fd: int, data: bytes) -> int:
    """Append ``data`` through ``fd`` (opened O_APPEND); the file's size just
    after it.  A write that fails midway takes its part back when nothing was
    appended after it."""
    if not data:
        return os.fstat(fd).st_size
    view = memoryview(data)
    start = None
    try:
        while view:
            count = os.write(fd, view)
            if start is None:
                start = os.lseek(fd, 0, os.SEEK_CUR) - count
            view = view[count:]
    except OSError:
        if start is not None and os.fstat(fd).st_size == os.lseek(fd, 0, os.SEEK_CUR):
            try:
                os.ftruncate(fd, start)
            except OSError:
                pass
        raise
    return os.lseek(fd, 0, os.SEEK_CUR)


def _check_edits(edits: list) -> None:
    count = len(edits)
    for number, edit in enumerate(edits, 1):
        where = f"Edit {number} of {count}"
        if not isinstance(edit, dict):
            raise CommandError(f"{where} must be an object, not {_json_kind(edit)}")
        unknown = sorted(set(edit) - {"find", "replace", "all"})
        if unknown:
            raise CommandError(
                f"{where} has unknown keys: {', '.join(unknown)} "
                "(an edit has 'find', 'replace' and optionally 'all')"
            )
        for key, expected in (("find", str), ("replace", str), ("all", bool)):
            value = edit.get(key)
            if value is None and key != "all":
                raise CommandError(f"{where} is missing '{key}'")
            if value is not None and not isinstance(value, expected):
                raise CommandError(
                    f"{where}: '{key}' must be {_JSON_KINDS[expected]}, "
                    f"not {_json_kind(value)}"
                )
        if edit["find"] == "":
            raise CommandError(f"{where}: 'find' must not be empty")


def _apply_edits(text: str, edits: list, path: str) -> tuple[str, int]:
    count = len(edits)
    replacements = 0
    for number, edit in enumerate(edits, 1):
        where = f"Edit {number} of {count}"
        find = edit["find"]
        occurrences = text.count(find)
        later = " (after the edits before it)" if number > 1 else ""
        if occurrences == 0:
            raise CommandError(
                f"{where}: the find text {_snippet(find)} was not found in "
                f"{path}{later}; no edit was applied"
            )
        if occurrences > 1 and not edit.get("all"):
            raise CommandError(
                f"{where}: the find text {_snippet(find)} occurs {occurrences} "
                f"times in {path}{later}; add surrounding text to make it unique, "
                "or set \"all\": true to replace every occurrence; "
                "no edit was applied"
            )
        text = text.replace(find, edit["replace"], -1 if edit.get("all") else 1)
        replacements += occurrences if edit.get("all") else 1
    return text, replacements


def op_edit(command: dict, ws: Workspace) -> dict:
    path = _path_arg(command, "path")
    edits = _arg(command, "edits", list)
    if not edits:
        raise CommandError("Argument 'edits' must hold at least one edit")
    _check_edits(edits)
    ws.subject = path
    # The waits for other programs to close the file, before each read, share
    # one budget over all the attempts.
    waits_end = time.monotonic() + WRITER_WAIT_SECONDS

    def attempt():
        entry = ws.resolve(path)
        _require_file(entry, path, changing=True)
        _lock(ws, entry.parent)
        target = _existing_target(ws, entry, path, read=True)
        if target is None:
            raise Changed
        # Held from before the read to the rename: a program that opens the
        # file for writing meanwhile waits in its open, and is heard of.
        target.lease = locks.Lease(target.fd, max(0.0, waits_end - time.monotonic()))
        if target.lease.busy:
            # Another program has it open for writing: whatever it writes
            # after the rename would be lost.  Try again, within the bound.
            raise Changed
        try:
            original = _decode(_read_all(target.fd), path)
            text, replacements = _apply_edits(original, edits, path)
            changed = text != original
            if changed:
                _refuse_replacing(entry, target, path)
                _replace(ws, entry, _chunks(_encode(text, "edits")), (path, True), target,
                         expect=target.stat)
        finally:
            target.lease.release()
        return {"path": path, "edits_applied": len(edits), "replacements": replacements,
                "changed": changed}
    return _retrying(ws, path, attempt)


def _snippet(text: str) -> str:
    return json.dumps(text if len(text) <= 80 else text[:80] + "...")


def _cwd_parts() -> tuple | None:
    try:
        cwd = os.path.realpath(os.getcwd())
    except OSError:
        return None
    return tuple(part for part in cwd.split("/") if part)


def op_delete(command: dict, ws: Workspace) -> dict:
    path = _path_arg(command, "path")
    ws.subject = path

    def attempt():
        # The entry itself: a link goes, never what it leads to ("ln/" too).
        entry = ws.resolve(path, follow=False)
        if not entry.exists:
            raise CommandError(f"Path not found: {path}")
        if entry.is_dir:
            where = ws.parts + entry.parts
            if not where:
                raise CommandError("Refusing to delete the root directory")
            cwd = _cwd_parts()
            if cwd is not None and cwd[:len(where)] == where:
                raise CommandError(
                    f"Refusing to delete {path}: it holds the working directory"
                )
            if entry.parent is None:
                raise CommandError(f"Refusing to delete {path}: it is the workspace itself")
        _lock(ws, entry.parent)
        _still(entry)
        if entry.is_dir:
            try:
                remove_tree(entry.parent, entry.name, ws, len(entry.parts), entry.stat)
            except Moved as exc:
                raise _moved(exc, path, "deleting", "deleted",
                             f"nothing more was deleted ({exc.done:,} entries had been "
                             "deleted)") from None
        else:
            os.unlink(entry.name, dir_fd=entry.parent)
        return {"path": path, "deleted": kind(entry.stat.st_mode)}
    return _retrying(ws, path, attempt)


def _destination(ws: Workspace, src: str, dst: str, follow: bool):
    """Where ``src`` lands, as (entry, path shown): inside ``dst`` when that is
    an existing directory, else ``dst`` itself (through a link in the last place
    only when ``follow``)."""
    entry = ws.resolve(dst)
    if entry.is_dir:
        name = os.path.basename(os.path.normpath(os.path.join(ws.path, src)))
        inside = os.path.join(dst, name)
        into = ws.resolve(inside, follow=False)
        if into.exists:
            raise CommandError(f"Destination already exists: {inside}")
        return into, inside
    if names_dir(dst):
        raise CommandError(f"Destination directory not found: {dst}")
    if not follow:
        entry = ws.resolve(dst, follow=False)
    return entry, dst


def _same(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _still(entry) -> None:
    """Under the lock: ``entry`` is still what it was when resolved."""
    try:
        now = os.stat(entry.name, dir_fd=entry.parent, follow_symlinks=False)
    except FileNotFoundError:
        now = None
    if (now is None) != (entry.stat is None) or (now is not None and not _same(now, entry.stat)):
        raise Changed


def _inside(inner, outer) -> bool:
    return inner.parts[:len(outer.parts)] == outer.parts


def op_move(command: dict, ws: Workspace) -> dict:
    src = _path_arg(command, "src")
    dst = _path_arg(command, "dst")
    ws.subject = f"{src} -> {dst}"

    def attempt():
        source = ws.resolve(src, follow=False)
        if not source.exists:
            raise CommandError(f"Source not found: {src}")
        if source.parent is None:
            raise CommandError(f"Refusing to move {src}: it is the workspace itself")
        dest, shown = _destination(ws, src, dst, follow=False)
        replaced = dest.exists
        if replaced:
            if source.is_dir or dest.is_dir:
                raise CommandError(f"Destination already exists: {shown}")
            if not (dest.is_file or dest.is_link):
                raise CommandError(f"Not a regular file: {shown} "
                                   f"({describe(dest.stat.st_mode)}); nothing was changed")
            if _same(source.stat, dest.stat):
                raise CommandError(f"Source and destination are the same file: {src}")
        if source.is_dir and _inside(dest, source):
            raise CommandError(f"Cannot move the directory {src} into itself")
        ws.make_parents(dest)
        _lock(ws, source.parent, dest.parent)
        _still(source)
        _still(dest)
        try:
            os.rename(source.name, dest.name, src_dir_fd=source.parent,
                      dst_dir_fd=dest.parent)
        except OSError as exc:
            if exc.errno != errno.EXDEV:
                raise
            _move_across(ws, source, dest, src, shown)
        return {"src": src, "dst": shown, "replaced": replaced}
    return _retrying(ws, src, attempt)


def _move_across(ws: Workspace, source, dest, src: str, shown: str) -> None:
    """Another file system: copy whole, then remove the original."""
    if source.is_dir:
        try:
            _copy_tree(ws, source, dest, src, (shown, False))
        except Moved as exc:
            raise _moved(exc, src, "moving", "copied", "nothing was moved") from None
        try:
            remove_tree(source.parent, source.name, ws, len(source.parts), source.stat)
        except Moved as exc:
            raise _moved(exc, src, "removing", "removed",
                         f"it had been copied whole to {dest.path}, and {exc.done:,} "
                         f"entries of {src} had been removed") from None
    elif source.is_link:
        os.symlink(os.readlink(source.name, dir_fd=source.parent), dest.name,
                   dir_fd=dest.parent)
        os.unlink(source.name, dir_fd=source.parent)
    elif source.is_file:
        fd = _open_regular(ws, source.name, source.parent, source.stat)
        _replace(ws, dest, _file_chunks(fd), (shown, False),
                 finish=lambda new: _copy_attributes(fd, new), over=dest.exists)
        ws.release(fd)
        os.unlink(source.name, dir_fd=source.parent)
    else:
        raise CommandError(f"Not a regular file: {src} ({describe(source.stat.st_mode)}); "
                           "it cannot be moved to another file system")


def op_copy(command: dict, ws: Workspace) -> dict:
    src = _path_arg(command, "src")
    dst = _path_arg(command, "dst")
    ws.subject = f"{src} -> {dst}"

    def attempt():
        source = ws.resolve(src)
        if not source.exists:
            raise CommandError(f"Source not found: {src}")
        dest, shown = _destination(ws, src, dst, follow=True)
        if source.is_dir:
            if dest.exists:
                raise CommandError(f"Destination already exists: {shown}")
            if _inside(dest, source):
                raise CommandError(f"Cannot copy the directory {src} into itself")
            ws.make_parents(dest)
            _lock(ws, dest.parent)
            _still(dest)
            try:
                _copy_tree(ws, source, dest, src, (shown, shown == dst))
            except Moved as exc:
                raise _moved(exc, src, "copying", "copied", "nothing was copied") from None
            return {"src": src, "dst": shown, "type": "directory", "replaced": False}
        _require_file(source, src)
        if dest.exists:
            if not dest.is_file:
                raise CommandError(f"Not a regular file: {shown} "
                                   f"({describe(dest.stat.st_mode)}); nothing was changed")
            if _same(source.stat, dest.stat):
                raise CommandError(f"Source and destination are the same file: {src}")
        src_fd = _open_regular(ws, source.name, source.parent, source.stat)
        ws.make_parents(dest)
        _lock(ws, dest.parent)
        target = _existing_target(ws, dest, shown, read=False)
        if target is not None:
            if _same(target.stat, source.stat):
                raise Changed
            _refuse_replacing(dest, target, shown)
            ws.release(target.fd)      # see _replace: not held across the rename
        _replace(ws, dest, _file_chunks(src_fd), (shown, shown == dst),
                 finish=lambda new: _copy_attributes(src_fd, new), over=target is not None)
        return {"src": src, "dst": shown, "type": "file", "replaced": target is not None}
    return _retrying(ws, src, attempt)


def _copy_tree(ws: Workspace, source, dest, src: str, reach) -> None:
    """Copy the directory ``source`` so that ``dest`` appears whole or not at
    all.  Links inside are copied as links, never followed."""
    src_fd = ws.open_dir(source)
    parent = dest.parent
    locks.sweep(parent)
    while True:
        temp = locks.temp_name(dest.name)
        try:
            os.mkdir(temp, 0o700, dir_fd=parent)
            break
        except FileExistsError:
            continue
    try:
        fd = ws.keep(os.open(temp, O_LISTING, dir_fd=parent))
        _copy_contents(Trail(src_fd, ws, len(source.parts)),
                       Trail(fd, ws, len(dest.parts)), src)
        _copy_attributes(src_fd, fd)
        _pause_for_tests("replace")
        _still_reached(ws, dest, reach)
        _still(dest)
        os.rename(temp, dest.name, src_dir_fd=parent, dst_dir_fd=parent)
    except BaseException:
        try:
            remove_tree(parent, temp)
        except (OSError, Moved):
            pass
        raise


def _copy_contents(source: Trail, copy: Trail, shown: str) -> None:
    """Copy what the folder at the top of ``source`` holds into the top of
    ``copy``, one folder at a time, each given its attributes once full."""
    pending = [_copy_folder(source, copy, shown)]
    try:
        while pending:
            if pending[-1]:
                name = pending[-1].pop()
                if not source.enter(name):
                    continue
                os.mkdir(name, 0o700, dir_fd=copy.fd)
                if not copy.enter(name):
                    raise copy.moved()
                pending.append(_copy_folder(source, copy, shown))
                continue
            pending.pop()
            if pending:
                _copy_attributes(source.fd, copy.fd)
                source.leave()
                copy.leave()
    finally:
        source.close()
        copy.close()


def _copy_folder(source: Trail, copy: Trail, shown: str) -> list[str]:
    """Copy the files and links of the current folder; returns its folders,
    last first."""
    src_fd, dst_fd = source.fd, copy.fd
    folders = []
    for entry in scan(src_fd):
        name = entry.name
        mode = entry.stat(follow_symlinks=False).st_mode
        if stat.S_ISLNK(mode):
            os.symlink(os.readlink(name, dir_fd=src_fd), name, dir_fd=dst_fd)
        elif stat.S_ISDIR(mode):
            folders.append(name)
        elif stat.S_ISREG(mode):
            old = os.open(name, _O_READ, dir_fd=src_fd)
            try:
                new = os.open(name, _O_CREATE, 0o600, dir_fd=dst_fd)
                try:
                    for chunk in _file_chunks(old):
                        _write_all(new, chunk)
                    _copy_attributes(old, new)
                finally:
                    os.close(new)
            finally:
                os.close(old)
        else:
            raise CommandError(f"Not a regular file: {os.path.join(shown, *source.parts, name)} "
                               f"({describe(mode)}); nothing was copied")
        source.tick()
    return folders[::-1]


def op_mkdir(command: dict, ws: Workspace) -> dict:
    path = _path_arg(command, "path")
    ws.subject = path

    def attempt():
        entry = ws.resolve(path)
        if entry.is_dir:
            return {"path": path, "created": False}
        if entry.exists or entry.via_link:
            raise CommandError(f"Exists and is not a directory: {path}")
        ws.make_parents(entry)
        try:
            os.mkdir(entry.name, dir_fd=entry.parent)
        except FileExistsError:
            raise Changed from None
        return {"path": path, "created": True}
    return _retrying(ws, path, attempt)


def op_list(command: dict, ws: Workspace) -> dict:
    path = _path_arg(command, "path", ".")
    recursive = _arg(command, "recursive", bool, False)
    pattern = _name_arg(command, "pattern")
    ws.subject = path
    top, fd = _retrying(ws, path, lambda: _open_dir(ws, path))

    def names():
        if not recursive:
            for entry in scan(fd):
                if not is_temporary(fd, entry.name):
                    yield entry.name, entry
            return
        trail = Trail(fd, ws, len(top.parts))
        try:
            for rel, _, entries in walk(trail, VCS_DIRS):
                for entry in entries:
                    if not is_temporary(trail.fd, entry.name):
                        yield "/".join(rel + (entry.name,)), entry
        except Moved as exc:
            raise _moved(exc, path, "listing", "listed", "nothing is shown") from None
        finally:
            trail.close()

    budget = _Budget(ws, path)
    entries = []
    note = None
    total = 0       # in one folder, every entry that matches is counted
    found = names()
    try:
        for name, entry in found:
            if pattern is not None and not fnmatch.fnmatchcase(entry.name, pattern):
                continue
            total += 1
            if note is not None:
                continue
            if len(entries) == MAX_LIST_ENTRIES:
                note = f"at most {MAX_LIST_ENTRIES:,} entries are shown"
            elif not budget.take(budget.cost(name) + 60):
                note = budget.why
            else:
                st = entry.stat(follow_symlinks=False)
                shown = {"name": name, "type": kind(st.st_mode)}
                if stat.S_ISREG(st.st_mode):
                    shown["size"] = st.st_size
                entries.append(shown)
                continue
            if recursive:
                break
    finally:
        found.close()
    out = {"path": path, "entries": entries, "count": len(entries),
           "truncated": note is not None}
    if note is not None:
        of = f"{total:,}" if not recursive else "more"
        out["note"] = (f"Truncated after {len(entries):,} of {of} entries: {note}; "
                       "list a narrower path, or with a pattern")
    return out


_MAGIC = re.compile(r"[*?[]")


def _glob(trail: Trail, segments: list, dirs_only: bool):
    """(parts, is_dir) for each path below the trail's top that ``segments`` match,
    as glob matches them: "**" is any number of folders, wildcards skip hidden
    names unless the segment starts with "."; no link to a folder is entered.
    Each folder is visited once, with every place in the pattern reached there."""
    children = yield from _glob_here(trail, segments, dirs_only, {0})
    pending = [children]
    while pending:
        if not pending[-1]:
            pending.pop()
            if pending:
                trail.leave()
            continue
        name, states = pending[-1].pop()
        if trail.enter(name):
            pending.append((yield from _glob_here(trail, segments, dirs_only, states)))


def _glob_here(trail: Trail, segments: list, dirs_only: bool, states):
    """The matches in the trail's current folder of the pattern from each of
    the places ``states`` (indices of ``segments``; ``len(segments)``: all
    that lies below, after a last "**").  Returns the subfolders to go on in,
    as (name, places), last first."""
    parts = trail.parts
    every = len(segments)
    todo, seen = list(states), set(states)
    children: dict[str, set] = {}
    listing = None

    def entries():
        nonlocal listing
        if listing is None:
            listing = [(e.name, e.is_dir(follow_symlinks=False)) for e in scan(trail.fd)]
        return listing

    def later(state):
        if state not in seen:
            seen.add(state)
            todo.append(state)

    while todo:
        i = todo.pop()
        if i == every:
            for name, is_dir in entries():
                if name.startswith("."):
                    continue
                if is_dir or not dirs_only:
                    yield parts + (name,), is_dir
                if is_dir:
                    children.setdefault(name, set()).add(every)
            continue
        segment, last = segments[i], i == every - 1
        if segment == "**":
            if last:
                yield parts, True
                later(every)
            else:
                later(i + 1)
                for name, is_dir in entries():
                    if is_dir and not name.startswith("."):
                        children.setdefault(name, set()).add(i)
            continue
        if _MAGIC.search(segment):
            hidden = segment.startswith(".")
            found = [(name, is_dir) for name, is_dir in entries()
                     if fnmatch.fnmatchcase(name, segment)
                     and (hidden or not name.startswith("."))
                     and not is_temporary(trail.fd, name)]
        else:
            try:
                st = os.stat(segment, dir_fd=trail.fd, follow_symlinks=False)
            except (FileNotFoundError, NotADirectoryError):
                continue
            found = [(segment, stat.S_ISDIR(st.st_mode))]
        for name, is_dir in found:
            if last:
                if is_dir or not dirs_only:
                    yield parts + (name,), is_dir
            elif is_dir:
                children.setdefault(name, set()).add(i + 1)
    return sorted(children.items(), reverse=True)


def op_find(command: dict, ws: Workspace) -> dict:
    pattern = given_name(_arg(command, "pattern", str))
    if pattern == "":
        raise CommandError("Argument 'pattern' must not be empty")
    path = _path_arg(command, "path", ".")
    ws.subject = path
    _require_dir(ws, path)

    segments = [segment for segment in pattern.split("/") if segment]
    dirs_only = pattern.endswith("/")
    # The leading segments without wildcards name a folder, resolved like any
    # path argument (inside the workspace); the rest is matched by walking it.
    first = 0
    while first < len(segments) and not _MAGIC.search(segments[first]):
        first += 1
    lead = ("/" if pattern.startswith("/") else "") + "/".join(segments[:first])
    # The folder as the caller wrote it, for the errors that name it.
    folder = lead if lead and os.path.normpath(path) == "." else os.path.join(path, lead)
    rest = []
    for segment in segments[first:]:
        if segment in (".", ".."):
            raise CommandError("Argument 'pattern' may use '.' and '..' only before "
                               "its first wildcard")
        if not (segment == "**" and rest and rest[-1] == "**"):
            rest.append(segment)

    def found():
        if not rest:
            entry = ws.resolve(folder, follow=False)
            if entry.exists and (entry.is_dir or not dirs_only):
                yield lead, entry.is_dir
            return
        shown = folder if lead else path
        start = ws.resolve(shown)
        if not start.is_dir:
            return
        trail = Trail(ws.open_dir(start), ws, len(start.parts))
        try:
            for parts, is_dir in _glob(trail, rest, dirs_only):
                name = "/".join(parts)
                if lead:
                    name = os.path.join(lead, name) if name else lead
                if name:
                    yield name, is_dir
        except Moved as exc:
            raise _moved(exc, shown, "searching", "searched", "nothing is shown") from None
        finally:
            trail.close()

    budget = _Budget(ws, path, pattern)
    matches = set()
    note = None
    each = found()
    try:
        for name, is_dir in each:
            shown = _shown_path(path, name)
            if is_dir and not shown.endswith(os.sep):
                shown += os.sep
            if shown in matches:
                continue
            if len(matches) == MAX_FIND_MATCHES:
                note = f"at most {MAX_FIND_MATCHES:,} matches are shown"
                break
            if not budget.take(budget.cost(shown)):
                note = budget.why
                break
            matches.add(shown)
    finally:
        each.close()
    out = {"path": path, "pattern": pattern, "matches": sorted(matches),
           "count": len(matches), "truncated": note is not None}
    if note is not None:
        out["note"] = (f"Truncated after {len(matches):,} matches (of more): {note}; "
                       "search a narrower path, or with a narrower pattern")
    return out


def op_grep(command: dict, ws: Workspace) -> dict:
    source = _arg(command, "regex", str)
    try:
        regex = re.compile(source)
    except re.error as exc:
        raise CommandError(f"Invalid regex {json.dumps(source)}: {exc}") from None
    path = _path_arg(command, "path", ".")
    file_pattern = _name_arg(command, "file_pattern")
    context = _arg(command, "context_lines", int, 0)
    if context < 0:
        raise CommandError(f"Argument 'context_lines' must be 0 or more, not {context}")
    ws.subject = path
    top = _retrying(ws, path, lambda: ws.resolve(path))
    if not top.exists:
        raise CommandError(f"Path not found: {path}")

    skipped = 0

    def searchable(shown: str, folder: int, entry):
        """The text of a file met on the walk, or None when it is skipped."""
        nonlocal skipped
        held = None
        try:
            if entry.is_symlink():
                # Followed only to a regular file inside the workspace.
                target = ws.resolve(shown)
                if target.parent != ws.fd:
                    held = target.parent  # opened for this link alone
                if target.is_dir:
                    return None
                if not target.is_file:
                    skipped += 1
                    return None
                folder, name, st = target.parent, target.name, target.stat
            else:
                name, st = entry.name, entry.stat(follow_symlinks=False)
                if not stat.S_ISREG(st.st_mode):
                    skipped += 1
                    return None
            if st.st_size > MAX_GREP_FILE_BYTES:
                skipped += 1
                return None
            fd = _open_regular(ws, name, folder, st)
            try:
                data = _read_all(fd)
            finally:
                ws.release(fd)
            if b"\0" in data:
                skipped += 1
                return None
            return data.decode("utf-8")
        except (OSError, UnicodeDecodeError, CommandError, Changed):
            skipped += 1
            return None
        finally:
            if held is not None:
                ws.release(held)

    if top.is_dir:
        def candidates():
            trail = Trail(ws.open_dir(top), ws, len(top.parts))
            try:
                for rel, folder, entries in walk(trail, VCS_DIRS):
                    for entry in entries:
                        if entry.is_dir(follow_symlinks=False) or is_temporary(
                                folder, entry.name):
                            continue
                        if file_pattern is not None and not fnmatch.fnmatchcase(
                                entry.name, file_pattern):
                            continue
                        shown = _shown_path(path, "/".join(rel + (entry.name,)))
                        text = searchable(shown, folder, entry)
                        if text is not None:
                            yield shown, text
            except Moved as exc:
                raise _moved(exc, path, "searching", "searched",
                             "nothing is shown") from None
            finally:
                trail.close()
    else:
        # A file named outright is searched whatever the filter says, and a
        # file that cannot be searched is then an error, not a skip; one over
        # the limit is searched in its first part.
        def candidates():
            nonlocal note
            text, size = _read_start(ws, path, MAX_GREP_FILE_BYTES)
            if size > MAX_GREP_FILE_BYTES:
                note = (f"Only the first {len(text.encode('utf-8', 'surrogatepass')):,} "
                        f"bytes of {path} ({size:,} bytes) were searched: grep searches "
                        f"at most {MAX_GREP_FILE_BYTES:,} bytes of a file")
            yield path, text

    note = None
    budget = _Budget(ws, path, source)
    matches = []
    searched = 0
    each = candidates()
    try:
        for file, text in each:
            searched += 1
            cut = _grep_text(regex, file, text, context, matches, budget)
            if cut is not None:
                note = cut
                break
    finally:
        each.close()
    out = {"path": path, "regex": source, "matches": matches, "count": len(matches),
           "files_searched": searched, "files_skipped": skipped,
           "truncated": note is not None}
    if note is not None:
        out["note"] = note
    return out


def _grep_cut(budget: "_Budget", matches: list, more: str = "") -> str:
    return (f"Truncated after {len(matches):,} matches (of more){', and ' + more if more else ''}: "
            f"{budget.why}; search a narrower path, or with fewer context_lines")


def _text_lines(text: str):
    """The lines of ``text`` without their line ends ("\n", or "\r\n")."""
    pos, n = 0, len(text)
    while pos < n:
        nl = text.find("\n", pos)
        if nl < 0:
            yield text[pos:].removesuffix("\r")
            return
        yield text[pos:nl].removesuffix("\r")
        pos = nl + 1


def _grep_text(regex, file: str, text: str, context: int, matches: list,
               budget: "_Budget") -> str | None:
    """Add the matches of ``regex`` in ``text`` to ``matches``, with ``context``
    lines around each, while the answer has room; returns why it was cut, or
    None.  Only the last ``context`` lines are held, whatever the file."""
    before = collections.deque(maxlen=context)
    waiting: list[list] = []        # [match, after-lines still wanted]
    for index, line in enumerate(_text_lines(text)):
        clipped = _clip(line) if context else None
        if waiting:
            cost = budget.cost(clipped)
            for item in waiting:
                if not budget.take(cost):
                    return _grep_cut(budget, matches, f"the context after {file}, line "
                                     f"{item[0]['line']}, is cut short")
                item[0]["after"].append(clipped)
                item[1] -= 1
            waiting = [item for item in waiting if item[1]]
        if regex.search(line):
            if len(matches) == MAX_GREP_MATCHES:
                return (f"Truncated after {MAX_GREP_MATCHES:,} matches, the most one "
                        "answer holds; search a narrower path, or a narrower regex")
            match = {"file": file, "line": index + 1, "text": _clip(line)}
            if not budget.take(budget.cost(file) + budget.cost(match["text"]) + 40):
                return _grep_cut(budget, matches)
            if context:
                near = list(before)
                costs = [budget.cost(n) for n in near]
                keep = len(near)
                while keep and not budget.room(sum(costs[len(near) - keep:]) + 40):
                    keep -= 1
                budget.take(sum(costs[len(near) - keep:]) + 40)
                match["before"] = near[len(near) - keep:]
                match["after"] = []
                matches.append(match)
                if keep < len(near):
                    return _grep_cut(budget, matches, f"the context before {file}, line "
                                     f"{index + 1}, is cut short")
                waiting.append([match, context])
            else:
                matches.append(match)
        if context:
            before.append(clipped)
    return None


def op_diff(command: dict, ws: Workspace) -> str:
    file_a = _path_arg(command, "file_a")
    file_b = _path_arg(command, "file_b")
    a = _split_lines(_read_text(ws, file_a, MAX_DIFF_FILE_BYTES, "diff"))
    b = _split_lines(_read_text(ws, file_b, MAX_DIFF_FILE_BYTES, "diff"))
    out: list[str] = []
    for line in difflib.unified_diff(a, b, fromfile=shown_name(file_a),
                                     tofile=shown_name(file_b)):
        if line.endswith("\n"):
            out.append(line)
        else:
            out.append(line + "\n\\ No newline at end of file\n")
    if not out:
        return (f"No differences: {shown_name(file_a)} and {shown_name(file_b)} "
                "have the same content.")
    room = ws.max_answer - 400
    size = 0
    for count, line in enumerate(out):
        if count == MAX_DIFF_LINES:
            why = f"at most {MAX_DIFF_LINES:,} lines are shown"
            break
        if size + len(line) > room:
            why = f"the answer reached its limit of {ws.max_answer:,} characters"
            if len(line) > room:
                # A line too long for any answer: its start.
                part = room - size
                out[count] = line[:part]
                why = (f"line {count + 1} is {len(line):,} characters long and only "
                       f"its first {part:,} are shown; {why}")
                count += 1
            break
        size += len(line)
    else:
        return "".join(out)
    shown = "".join(out[:count])
    return (shown + ("" if shown.endswith("\n") else "\n")
            + f"[truncated after {count:,} of {len(out):,} diff lines: {why}]\n")


ACTIONS = {
    "read": op_read, "write": op_write, "append": op_append, "edit": op_edit,
    "delete": op_delete, "move": op_move, "copy": op_copy, "mkdir": op_mkdir,
    "list": op_list, "find": op_find, "grep": op_grep, "diff": op_diff,
}


# ---------------------------------------------------------------- entry

def _os_error_text(exc: OSError, subject: str | None) -> str:
    text = exc.strerror or str(exc)
    # The system's own file names may be a temporary file or a name relative
    # to a held folder; the path the caller gave is the one to name.
    if subject is not None:
        return f"{text}: {subject}"
    if exc.filename is not None:
        text += f": {os.fsdecode(exc.filename)}"
    return text


def run(command, workspace: str | None = None) -> dict:
    """Carry out one command and return the answer object.

    ``workspace`` is the folder the command may touch; by default the
    environment's CORVANE_WORKSPACE, else the working directory.
    """
    ws = None
    try:
        if not isinstance(command, dict):
            raise CommandError(
                f"The command must be a JSON object, not {_json_kind(command)}"
            )
        if "action" not in command:
            raise CommandError("The command has no 'action'")
        action = command["action"]
        handler = ACTIONS.get(action) if isinstance(action, str) else None
        if handler is None:
            raise CommandError(
                f"Unknown action {json.dumps(action, default=repr)}; expected one of: "
                + ", ".join(ACTIONS)
            )
        if workspace is None:
            workspace = os.environ.get(WORKSPACE_ENV) or os.getcwd()
        ws = Workspace(workspace, _task_timeout())
        ws.max_answer = _max_answer()
        output = handler(command, ws)
        if ws.warnings and isinstance(output, dict):
            output["warnings"] = list(dict.fromkeys(ws.warnings))
        answer = {"error": None, "output": output}
    except CommandError as exc:
        answer = {"error": str(exc), "output": None}
    except OSError as exc:
        answer = {"error": _os_error_text(exc, ws.subject if ws else None), "output": None}
    except MemoryError:
        answer = {"error": _memory_text(command, ws), "output": None}
    except Exception as exc:  # still an answer: the caller must hear about it
        answer = {"error": f"file_edit failed unexpectedly: {type(exc).__name__}: {exc}",
                  "output": None}
    finally:
        if ws is not None:
            ws.close()
    if answer["error"] is not None:
        answer["error"] = _shorten_paths(answer["error"], command)
    else:
        answer["output"] = _show_names(command["action"], answer["output"])
        _fit(answer, command["action"], ws.max_answer)
    return _printable(answer)


# Paths longer than this are shown by their start and end in error texts.
MAX_SHOWN_PATH = 300
_SHOWN_END = 120


def _shorten(text: str) -> str:
    if len(text) <= MAX_SHOWN_PATH:
        return text
    return f"{text[:_SHOWN_END]}…{text[-_SHOWN_END:]} ({len(text):,} characters)"


def _shorten_paths(text: str, command) -> str:
    """``text`` with each overlong path in it (an argument, or anything else
    that runs on without a space) shown by its start and its end."""
    if len(text) <= MAX_SHOWN_PATH:
        return text
    if isinstance(command, dict):
        for value in command.values():
            if isinstance(value, str) and len(value) > MAX_SHOWN_PATH:
                text = text.replace(value, _shorten(value))
    return re.sub(r"\S{%d,}" % (MAX_SHOWN_PATH + 1), lambda m: _shorten(m.group()), text)


def _fit(answer: dict, action: str, limit: int) -> None:
    """The last bound on an answer that its operation did not bound itself
    (a very long path echoed, say): every overlong text in it is shortened."""
    output = answer["output"]
    if isinstance(output, dict) and action == "read" and "content" in output:
        size = len(output["content"]) + len(str(output.get("path"))) + 60
    elif isinstance(output, str):
        size = len(output)
    else:
        size = len(json.dumps(output, indent=2))
    if size > limit:
        answer["output"] = _shortened(output)


def _shortened(value):
    if isinstance(value, str):
        return _shorten(value)
    if isinstance(value, dict):
        return {k: _shortened(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_shortened(v) for v in value]
    return value


def _memory_text(command: dict, ws: Workspace | None) -> str:
    """What was too big, for an operation that ran out of memory."""
    what = f"the {command['action']}"
    if ws is not None and ws.subject is not None:
        what += f" of {ws.subject}"
    size = None if ws is None else ws.file_size
    about = f" (the file is {size:,} bytes)" if size is not None else ""
    return (f"Out of memory: {what}{about} needs more memory than the worker may "
            "use; nothing was changed")


def _read_stdin() -> bytes:
    # fd 0 may have been handed over in non-blocking mode; wait, do not fail.
    chunks = []
    while True:
        try:
            chunk = os.read(0, WRITE_CHUNK_BYTES)
        except BlockingIOError:
            select.select([0], [], [])
            continue
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def _write_stdout(data: bytes) -> None:
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(1, view):]
        except BlockingIOError:
            select.select([], [1], [])


def main() -> None:
    raw = _read_stdin()
    try:
        command = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as exc:
        answer = {"error": f"The command is not valid JSON: {exc}", "output": None}
    except MemoryError:
        answer = {"error": f"Out of memory: the command ({len(raw):,} bytes of JSON) "
                  "needs more memory than the worker may use", "output": None}
    else:
        answer = run(command)
    _write_stdout((json.dumps(answer, ensure_ascii=False) + "\n").encode("utf-8"))


if __name__ == "__main__":
    main()
