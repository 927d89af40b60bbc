"""Folder locks and the marks of temporary files, kept in a lock folder of our own.

A replace in a folder is serialised by an flock on a lock file named by the
folder's device and inode, in a lock folder that belongs to this user alone
(``/tmp/corvane-locks-UID``, mode 0700).  The lock therefore needs no
permission on the folder itself (one we may write but not read, 0733, is
locked like any other) and works whatever file system the folder is on
(NFS refuses flock on a folder).  A lock file is removed by its holder as it
lets go; whoever opened it meanwhile finds it unlinked once the lock is
theirs and opens the new one, so the lock folder does not fill up.

New content is written into an unnamed file (O_TMPFILE) and named only for
the rename, so a kill while it is written leaves nothing.  A temporary that
has a name for a moment (the rename, or every write on a file system without
O_TMPFILE) is marked first: a record in the lock folder, named by the
folder's device and inode and by the temporary's random part, holding the
temporary's name and inode, and flocked by its writer until the temporary is
gone; the temporary carries the record's random token in an extended
attribute, so that a file put in its place later (which may get the same
inode) is not taken for it.  Only such a temporary is ours: the sweep removes
a regular file only when its record is held by nobody (its writer died), its
name, inode and token are the recorded ones and it has no other link; never a
folder, never a file that merely has the name.  (On a file system without
user extended attributes the token is left out and the inode has to do.)  ``list``, ``find`` and ``grep`` hide what
``is_temporary`` says is ours.

Processes of another user take other locks: two users writing one folder at
the same moment are not serialised with each other.
"""

from __future__ import annotations

import errno
import fcntl
import os
import signal
import stat
import time

from corvane.workers.fence import CommandError

# Temporary files are hidden and carry this suffix, so that one left behind
# is never taken for the file it was meant to replace by name either.
TEMP_SUFFIX = ".corvane-tmp"
_RANDOM_HEX = 8
TOKEN_XATTR = "user.corvane.temporary"

_O_LOCK = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC
_O_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC

_room: tuple[int, int, int] | None = None     # (pid, euid, descriptor)


def lock_folder_path() -> str:
    return f"/tmp/corvane-locks-{os.geteuid()}"


def _lock_folder() -> int:
    """The descriptor of this user's lock folder, made at first use; kept by
    the process (a forked child opens its own)."""
    global _room
    pid, euid = os.getpid(), os.geteuid()
    if _room is not None and _room[:2] == (pid, euid):
        return _room[2]
    path = lock_folder_path()
    try:
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
        fd = os.open(path, _O_FOLDER)
    except OSError as exc:
        raise CommandError(f"The lock folder {path} cannot be used ({exc.strerror}); "
                           "nothing was changed") from None
    st = os.fstat(fd)
    if st.st_uid != euid or stat.S_IMODE(st.st_mode) & 0o077:
        os.close(fd)
        raise CommandError(f"The lock folder {path} cannot be used: it must belong to "
                           f"user {euid} and be open to nobody else; nothing was changed")
    _room = (pid, euid, fd)
    return fd


def _key(folder: int) -> str:
    st = os.fstat(folder)
    return f"{st.st_dev:x}.{st.st_ino:x}"


class FolderLock:
    """The exclusive lock of one folder, held from ``take`` to ``release``."""

    __slots__ = ("name", "fd")

    def __init__(self, key: tuple[int, int]):
        self.name = f"d.{key[0]:x}.{key[1]:x}"
        self.fd = None

    def take(self, shown: str) -> None:
        room = _lock_folder()
        try:
            while True:
                fd = os.open(self.name, _O_LOCK, 0o600, dir_fd=room)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX)
                    now = os.stat(self.name, dir_fd=room, follow_symlinks=False)
                except FileNotFoundError:
                    os.close(fd)
                    continue            # its last holder removed it: open the new one
                except BaseException:
                    os.close(fd)
                    raise
                if _same_file(now, os.fstat(fd)):
                    self.fd = fd
                    return
                os.close(fd)
        except OSError as exc:
            raise CommandError(f"The folder of {shown} could not be locked ({exc.strerror}); "
                               "nothing was changed") from None

    def release(self) -> None:
        fd, self.fd = self.fd, None
        if fd is None:
            return
        try:
            os.unlink(self.name, dir_fd=_lock_folder())
        except (OSError, CommandError):
            pass
        os.close(fd)


def _same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


# ---------------------------------------------------------------- temporaries

def temp_name(name: str) -> str:
    # Stay well inside the file system's name length limit, in bytes.
    stem = os.fsdecode(os.fsencode(name)[:100])
    return f".{stem}.{os.urandom(_RANDOM_HEX // 2).hex()}{TEMP_SUFFIX}"


def _random_part(name: str) -> str | None:
    """The random part of a name made by ``temp_name``, or None."""
    if not (name.startswith(".") and name.endswith(TEMP_SUFFIX)):
        return None
    head = name[:-len(TEMP_SUFFIX)]
    dot = head.rfind(".")
    part = head[dot + 1:]
    if dot < 1 or len(part) != _RANDOM_HEX or part.strip("0123456789abcdef"):
        return None
    return part


class Mark:
    """The record that makes a named temporary ours, held while it exists.

    Made before the temporary's name is taken, with that name alone, and
    completed (its inode and token) as soon as the file exists and before
    anything is written to it: a writer killed in between leaves a record
    that names an empty file made after the record, which the sweep may
    take for its own."""

    __slots__ = ("name", "fd", "file", "temp")

    def __init__(self, folder: int, temp: str, file: int | None = None):
        """Mark the temporary ``temp`` of ``folder``, open as ``file`` (or made next)."""
        room = _lock_folder()
        self.name = f"t.{_key(folder)}.{_random_part(temp)}"
        self.file = None
        self.temp = temp
        fd = os.open(self.name, _O_LOCK | os.O_EXCL, 0o600, dir_fd=room)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            os.write(fd, os.fsencode(temp))
            self.fd = fd
            if file is not None:
                self.bind(file)
        except BaseException:
            os.unlink(self.name, dir_fd=room)
            os.close(fd)
            raise

    def bind(self, file: int) -> None:
        """The temporary now exists, still empty, open as ``file``."""
        self.file = file
        token = os.urandom(16).hex().encode()
        try:
            os.setxattr(file, TOKEN_XATTR, token)
        except OSError:
            token = b""
        os.pwrite(self.fd, b"\0".join((os.fsencode(self.temp), str(os.fstat(file).st_ino).encode(),
                                        token)), 0)

    def drop(self) -> None:
        """Once the temporary is gone (renamed or removed): its token off the
        file, which may now be the one it replaced, and the record with it."""
        fd, self.fd = self.fd, None
        if fd is None:
            return
        if self.file is not None:
            try:
                os.removexattr(self.file, TOKEN_XATTR)
            except OSError:
                pass
        try:
            os.unlink(self.name, dir_fd=_lock_folder())
        except OSError:
            pass
        os.close(fd)


def is_temporary(folder: int, name: str) -> bool:
    """Whether ``name`` in the folder held as ``folder`` is one of the worker's
    temporaries (a live writer's, or one a killed writer left)."""
    part = _random_part(name)
    if part is None:
        return False
    try:
        os.stat(f"t.{_key(folder)}.{part}", dir_fd=_lock_folder(), follow_symlinks=False)
    except (OSError, CommandError):
        return False
    return True


# A record that names its temporary only (its writer died between taking the
# name and completing the record) covers an empty file made this soon after it.
_UNBOUND_SECONDS = 60.0


def _is_ours(folder: int, temp: str, ino: bytes, token: bytes, marked: float) -> bool:
    try:
        fd = os.open(temp, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                     dir_fd=folder)
    except OSError:
        return False
    try:
        st = os.fstat(fd)
        if not (stat.S_ISREG(st.st_mode) and st.st_nlink == 1):
            return False
        if not ino:
            return st.st_size == 0 and marked - 1.0 <= st.st_ctime <= marked + _UNBOUND_SECONDS
        if str(st.st_ino).encode() != ino:
            return False
        if token:
            try:
                return os.getxattr(fd, TOKEN_XATTR) == token
            except OSError:
                return False
        return True
    finally:
        os.close(fd)


def sweep(folder: int) -> None:
    """Remove the temporaries that killed writers left in ``folder``."""
    try:
        room = _lock_folder()
        prefix = f"t.{_key(folder)}."
        names = [n for n in os.listdir(room) if n.startswith(prefix)]
    except (OSError, CommandError):
        return
    for record in names:
        try:
            fd = os.open(record, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=room)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held = os.fstat(fd)
            if not _same_file(held, os.stat(record, dir_fd=room, follow_symlinks=False)):
                continue        # swept by another task meanwhile
            temp, ino, token = (os.read(fd, 4096).split(b"\0") + [b"", b""])[:3]
            temp = os.fsdecode(temp)
            if _random_part(temp) == record.rpartition(".")[2] and \
                    _is_ours(folder, temp, ino, token, held.st_mtime):
                os.unlink(temp, dir_fd=folder)
            os.unlink(record, dir_fd=room)
        except OSError:
            continue            # its writer is alive, or the entry is not ours to remove
        finally:
            os.close(fd)


# ---------------------------------------------------------------- other writers

# The signal of a broken lease: ignored unless caught, since the break is read
# back with F_GETLEASE instead (SIGIO, the default, would end the process).
_LEASE_SIGNAL = signal.SIGURG


class Lease:
    """A read lease on a file open for reading, where the system grants one
    (we own the file, or may lease any; no program has it open for writing).

    While it is held, a program that opens the file for writing is held back
    in its open until the lease is released, and the lease shows it.  Such a
    program opens the file it looked up: one replaced meanwhile is the old
    file, so what it writes there has to be carried over."""

    __slots__ = ("fd", "held", "busy")

    def __init__(self, fd: int, seconds: float):
        """Take the lease, waiting at most ``seconds`` for programs that have
        the file open for writing to close it; ``busy`` when one still had."""
        self.fd = fd
        self.busy = False
        self.held = self._wait(seconds)

    def _take(self) -> bool | None:
        """True when taken, False while a writer has the file open, None when
        the system grants no lease on it."""
        try:
            fcntl.fcntl(self.fd, fcntl.F_SETSIG, _LEASE_SIGNAL)
            fcntl.fcntl(self.fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
        except OSError as exc:
            return False if exc.errno == errno.EAGAIN else None
        return True

    def _wait(self, seconds: float) -> bool:
        deadline = time.monotonic() + seconds
        while (taken := self._take()) is False:
            if time.monotonic() > deadline:
                self.busy = True
                return False
            time.sleep(0.001)
        return bool(taken)

    def broken(self) -> bool:
        """Whether a program has asked to open the file for writing."""
        if not self.held:
            return False
        try:
            return fcntl.fcntl(self.fd, fcntl.F_GETLEASE) != fcntl.F_RDLCK
        except OSError:
            return True

    def release(self) -> None:
        if self.held:
            self.held = False
            try:
                fcntl.fcntl(self.fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
            except OSError:
                pass

    def wait_for_writers(self, seconds: float) -> bool:
        """Released: wait until no program has the file open for writing
        (a lease can be had again), at most ``seconds``."""
        self.release()
        done = self._wait(seconds)
        self.held = done
        self.release()
        return done
