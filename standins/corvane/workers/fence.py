"""The workspace fence of the file worker: every path is resolved inside one folder.

A task is given a workspace folder and touches nothing outside it.  A path is
resolved here one component at a time, the way the kernel resolves it, but by
hand: each directory on the way is opened with O_NOFOLLOW relative to the
descriptor of the one before, starting from a descriptor of the workspace, and
each symbolic link met is read and its target spliced into the rest of the
path.  The result is a held descriptor of the directory that really holds the
entry, and the entry's name in it; operations then act through that
descriptor (``dir_fd=``, ``src_dir_fd=``/``dst_dir_fd=``, O_NOFOLLOW), so a
link swapped in for a directory once the path is resolved can no longer send
them anywhere else.

A path is outside the workspace when its resolution ever stands outside it.
It may go up through the workspace's own ancestors and come back down into it
("../ws/x" from inside "/home/u/ws"), since those are the workspace's real
path; any other step out is refused.  A workspace given by a name that goes
through links is also reached by that name: an absolute path that starts with
it leads into the workspace.  A workspace of "/" has no outside.

Directory walks (``scan``, ``remove_tree``) never follow a link to a folder:
links are entries like any other.
"""

from __future__ import annotations

import errno
import os
import stat

# Directories are held as O_PATH descriptors where the system has them: they
# need no read permission, and every *at call takes them.  Listing and locking
# need a real one (``open_listing``).
O_DIR = getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_CLOEXEC
O_STEP = O_DIR | os.O_NOFOLLOW
O_LISTING = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC

MAX_LINKS = 40          # as the kernel's ELOOP limit
MAX_RETRIES = 10        # resolutions raced by a concurrent change


class CommandError(Exception):
    """A failure to report to the caller; its text is the answer's error."""


class Changed(Exception):
    """What a resolution found changed under it; the caller resolves again."""


def describe(mode: int) -> str:
    """What a non-regular, non-directory entry is, for error texts."""
    if stat.S_ISFIFO(mode):
        return "a named pipe (FIFO)"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISLNK(mode):
        return "a symbolic link"
    return "not a regular file"


def kind(mode: int) -> str:
    """The entry type shown by list and delete."""
    if stat.S_ISLNK(mode):
        return "symlink"
    if stat.S_ISDIR(mode):
        return "directory"
    if stat.S_ISREG(mode):
        return "file"
    return "other"


def names_dir(path: str) -> bool:
    """Whether ``path`` can only name a folder: it ends with a separator or
    with "/." ("f.txt/." is no name of the file f.txt)."""
    return path.endswith("/") or path.endswith("/.")


class Entry:
    """A resolved path: the directory that holds it and its name there.

    ``parent`` is a held descriptor of that directory, or None when the entry
    is the workspace itself (then ``name`` is None too).  ``stat`` is the
    entry's own lstat, or None when it does not exist; ``missing`` lists the
    directories between ``parent`` and ``name`` that do not exist either.
    ``parts`` are the entry's components below the workspace.
    """

    __slots__ = ("path", "parent", "name", "stat", "missing", "parts", "via_link")

    def __init__(self, path, parent, name, st, missing, parts, via_link):
        self.path = path
        self.parent = parent
        self.name = name
        self.stat = st
        self.missing = missing
        self.parts = parts
        self.via_link = via_link

    @property
    def exists(self) -> bool:
        return self.stat is not None

    @property
    def is_dir(self) -> bool:
        return self.stat is not None and stat.S_ISDIR(self.stat.st_mode)

    @property
    def is_link(self) -> bool:
        return self.stat is not None and stat.S_ISLNK(self.stat.st_mode)

    @property
    def is_file(self) -> bool:
        return self.stat is not None and stat.S_ISREG(self.stat.st_mode)


class Workspace:
    """The folder a task may touch, held open for the length of one task.

    Every descriptor opened for the task is kept in ``fds`` and closed by
    ``close``; ``locks`` maps (device, inode) of a locked folder to the lock
    held on it (an object with ``release()``), given up by ``close`` too.
    """

    def __init__(self, path: str, timeout: float):
        self.given = path
        self.timeout = timeout
        self.fds: list[int] = []
        self.locks: dict[tuple[int, int], object] = {}
        self.warnings: list[str] = []
        # The path named in an error that carries no text of its own.
        self.subject: str | None = None
        try:
            real = os.path.realpath(path)
            self.fd = os.open(real, O_DIR)
        except OSError as exc:
            raise CommandError(
                f"The workspace cannot be used: {path} ({exc.strerror})"
            ) from None
        self.fds.append(self.fd)
        self.path = real
        self.parts = tuple(part for part in real.split("/") if part)
        # The workspace's name as given, when links make it another than its
        # real path: absolute paths that start with it lead inside as well.
        # (Not when it holds "..", which the kernel takes after the link
        # before it, not as the lexical step back.)
        alias = tuple(part for part in os.path.abspath(path).split("/") if part)
        self.alias = None if alias == self.parts or ".." in path.split("/") else alias

    def close(self) -> None:
        self.unlock_all()
        fds, self.fds = self.fds, []
        for fd in fds:
            try:
                os.close(fd)
            except OSError:
                pass

    def keep(self, fd: int) -> int:
        self.fds.append(fd)
        return fd

    def release(self, fd: int) -> None:
        """Close a descriptor kept for the task before the task ends."""
        self.fds.remove(fd)
        os.close(fd)

    def unlock_all(self) -> None:
        """Give up every folder lock held, for a fresh attempt: one that took a
        second lock while holding the first could wait on a task doing the
        same in the other order."""
        locks, self.locks = self.locks, {}
        for lock in locks.values():
            lock.release()

    def absolute(self, parts) -> str:
        return "/" + "/".join(self.parts + tuple(parts))

    def outside(self, path: str, through_link: bool) -> CommandError:
        how = " (a symbolic link on the way leads out)" if through_link else ""
        return CommandError(f"Path is outside the workspace {self.path}: {path}{how}")

    # ------------------------------------------------------------ resolving

    def resolve(self, path: str, follow: bool = True) -> Entry:
        """Resolve ``path`` (relative ones from the workspace) to an Entry.

        With ``follow`` a link in the last place is followed too; without it
        the entry is the link itself.  Trailing separators never make the last
        component a link test of the folder behind it: "ln/" (and "ln/.") is
        the entry "ln".  A path that named a directory (a trailing separator,
        or a last "."), but ends at something else fails with "Not a
        directory".
        """
        for _ in range(MAX_RETRIES):
            try:
                entry = self._resolve(path, follow)
            except Changed:
                continue
            if names_dir(path) and entry.exists and not (
                    entry.is_dir or (entry.is_link and not follow)):
                raise CommandError(f"Not a directory: {path}")
            return entry
        raise CommandError(f"{path} kept changing while it was being looked up")

    def _resolve(self, path: str, follow: bool) -> Entry:
        comps = path.split("/")
        # (component, index of the user's component it comes from), last first.
        pending = [(c, i) for i, c in reversed(list(enumerate(comps))) if c not in ("", ".")]
        stack: list[tuple[str, int]] = []      # directories below the workspace
        depth = 0 if path.startswith("/") and self.parts else None
        if path.startswith("/") and self.alias is not None and \
                tuple(c for c, _ in pending[:-len(self.alias) - 1:-1]) == self.alias:
            # The workspace by the name it was given: the rest is inside.
            del pending[-len(self.alias):]
            depth = None
        missing: list[str] = []
        links = 0
        via_link = False
        keep = None
        try:
            while pending:
                c, origin = pending.pop()
                last = not pending
                if depth is not None:
                    # Standing on one of the workspace's ancestors: the only
                    # ways on are up, or down the workspace's own path.
                    if c == "..":
                        depth = max(depth - 1, 0)
                    elif c == self.parts[depth]:
                        depth += 1
                        if depth == len(self.parts):
                            depth = None
                    else:
                        raise self.outside(path, links > 0)
                    continue
                cur = stack[-1][1] if stack else self.fd
                if missing:
                    if c == "..":
                        missing.pop()
                    else:
                        missing.append(c)
                    continue
                if c == "..":
                    if stack:
                        os.close(stack.pop()[1])
                    elif self.parts:
                        depth = len(self.parts) - 1
                    continue
                try:
                    st = os.stat(c, dir_fd=cur, follow_symlinks=False)
                except FileNotFoundError:
                    missing.append(c)
                    continue
                if stat.S_ISLNK(st.st_mode) and (follow or not last):
                    links += 1
                    if links > MAX_LINKS:
                        raise CommandError(f"Too many levels of symbolic links: {path}")
                    target = os.readlink(c, dir_fd=cur)
                    if target.startswith("/"):
                        while stack:
                            os.close(stack.pop()[1])
                        depth = 0 if self.parts else None
                    pending.extend((t, origin) for t in reversed(target.split("/"))
                                   if t not in ("", "."))
                    # The entry is now named by a link's target, whatever
                    # links that target goes through.
                    via_link = via_link or last
                    continue
                if last:
                    keep = cur
                    return Entry(path, cur, c, st, [], self._parts(stack, [c]), via_link)
                if not stat.S_ISDIR(st.st_mode):
                    blocker = "/".join(comps[:origin + 1])
                    raise CommandError(
                        f"Not a directory: {blocker} (needed as a parent of {path})")
                try:
                    fd = os.open(c, O_STEP, dir_fd=cur)
                except OSError as exc:
                    if exc.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT):
                        raise Changed from None
                    raise
                stack.append((c, fd))

            if depth is not None:
                raise self.outside(path, links > 0)
            cur = stack[-1][1] if stack else self.fd
            if missing:
                keep = cur
                return Entry(path, cur, missing[-1], None, missing[:-1],
                             self._parts(stack, missing), via_link)
            if not stack:
                return Entry(path, None, None, os.fstat(self.fd), [], (), via_link)
            name, fd = stack.pop()
            os.close(fd)
            cur = stack[-1][1] if stack else self.fd
            keep = cur
            st = os.stat(name, dir_fd=cur, follow_symlinks=False)
            if not stat.S_ISDIR(st.st_mode):
                raise Changed
            return Entry(path, cur, name, st, [], self._parts(stack, [name]), via_link)
        finally:
            for _, fd in stack:
                if fd == keep:
                    self.fds.append(fd)
                else:
                    os.close(fd)

    @staticmethod
    def _parts(stack, tail) -> tuple:
        return tuple(name for name, _ in stack) + tuple(tail)

    # ------------------------------------------------------------ using entries

    def make_parents(self, entry: Entry) -> None:
        """Create the missing directories before ``entry``; ``entry.parent``
        becomes the last of them."""
        for name in entry.missing:
            try:
                os.mkdir(name, dir_fd=entry.parent)
            except FileExistsError:
                pass            # made meanwhile; opened below like any other
            try:
                fd = os.open(name, O_STEP, dir_fd=entry.parent)
            except OSError as exc:
                if exc.errno in (errno.ELOOP, errno.ENOTDIR):
                    raise Changed from None
                raise
            entry.parent = self.keep(fd)
        entry.missing = []

    def open_dir(self, entry: Entry) -> int:
        """A listing descriptor of the directory ``entry`` (kept for the task)."""
        if entry.parent is None:
            return self.keep(os.open(".", O_LISTING, dir_fd=self.fd))
        try:
            return self.keep(os.open(entry.name, O_LISTING, dir_fd=entry.parent))
        except OSError as exc:
            if exc.errno in (errno.ELOOP, errno.ENOTDIR):
                raise Changed from None
            raise

    def listing(self, dir_fd: int) -> int:
        """A listing descriptor of the directory held as ``dir_fd``."""
        return self.keep(os.open(".", O_LISTING, dir_fd=dir_fd))


# ---------------------------------------------------------------- walking

def scan(dir_fd: int) -> list[os.DirEntry]:
    """The entries of a directory, sorted by name."""
    with os.scandir(dir_fd) as it:
        return sorted(it, key=lambda e: e.name)


def open_subdir(dir_fd: int, name: str) -> int | None:
    """A listing descriptor of the subdirectory ``name``, or None when it is not
    one (any more): a link to a folder is never entered."""
    try:
        return os.open(name, O_LISTING, dir_fd=dir_fd)
    except OSError as exc:
        if exc.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT):
            return None
        raise


def walk(dir_fd: int, skip=frozenset(), rel: tuple = ()):
    """Top-down walk from a listing descriptor: yields (relative parts,
    descriptor, entries) for each directory, never entering a link, nor a
    directory named in ``skip``.  Each directory's descriptor is closed as the
    walk leaves it."""
    entries = scan(dir_fd)
    yield rel, dir_fd, entries
    for entry in entries:
        if entry.name in skip or not entry.is_dir(follow_symlinks=False):
            continue
        sub = open_subdir(dir_fd, entry.name)
        if sub is None:
            continue
        try:
            yield from walk(sub, skip, rel + (entry.name,))
        finally:
            os.close(sub)


def remove_tree(parent_fd: int, name: str) -> None:
    """Delete the directory ``name`` of ``parent_fd`` and all it holds; links
    inside are removed, never followed."""
    fd = open_subdir(parent_fd, name)
    if fd is None:
        os.unlink(name, dir_fd=parent_fd)      # a link or file swapped in: only it goes
        return
    try:
        for entry in scan(fd):
            if entry.is_dir(follow_symlinks=False):
                remove_tree(fd, entry.name)
            else:
                try:
                    os.unlink(entry.name, dir_fd=fd)
                except IsADirectoryError:
                    remove_tree(fd, entry.name)
    finally:
        os.close(fd)
    os.rmdir(name, dir_fd=parent_fd)
