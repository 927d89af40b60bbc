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

Directory walks (``walk``, ``remove_tree``, and the worker's own over a
``Trail``) never follow a link to a folder: links are entries like any other.
They are loops, not recursion, and hold a bounded number of descriptors, so a
tree of any depth can be walked; and at each folder they enter or come back
to, they confirm that it is still below the workspace by the folders they
came through, and stop (``Moved``) when another program moved it away.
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
        # The most characters of one answer (the worker sets it per task),
        # and the size of the file last opened, for an out-of-memory error.
        self.max_answer = 1_000_000
        self.file_size: int | None = None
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
        # Directories below the workspace: [name, descriptor or None, key].
        stack: list[list] = []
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
                        _pop(stack)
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
                        _drop(stack)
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
                _push(stack, c, fd)

            if depth is not None:
                raise self.outside(path, links > 0)
            cur = stack[-1][1] if stack else self.fd
            if missing:
                keep = cur
                return Entry(path, cur, missing[-1], None, missing[:-1],
                             self._parts(stack, missing), via_link)
            if not stack:
                return Entry(path, None, None, os.fstat(self.fd), [], (), via_link)
            name = _pop(stack)
            cur = stack[-1][1] if stack else self.fd
            keep = cur
            st = os.stat(name, dir_fd=cur, follow_symlinks=False)
            if not stat.S_ISDIR(st.st_mode):
                raise Changed
            return Entry(path, cur, name, st, [], self._parts(stack, [name]), via_link)
        finally:
            for _, fd, _ in stack:
                if fd == keep:
                    self.fds.append(fd)
                elif fd is not None:
                    os.close(fd)

    @staticmethod
    def _parts(stack, tail) -> tuple:
        return tuple(name for name, _, _ in stack) + tuple(tail)

    # ------------------------------------------------------------ using entries

    def make_parents(self, entry: Entry) -> None:
        """Create the missing directories before ``entry``; ``entry.parent``
        becomes the last of them."""
        made = None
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
            if made is not None:
                self.release(made)      # any depth, with one descriptor
            made = entry.parent = self.keep(fd)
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


def _push(stack: list, name: str, fd: int) -> None:
    """A resolution goes one folder deeper; only the last HELD_LEVELS stay
    open, so that a path of any depth can be resolved."""
    stack.append([name, fd, None])
    if len(stack) > HELD_LEVELS + 1:
        older = stack[-HELD_LEVELS - 2]
        if older[1] is not None:
            older[2] = _key(os.fstat(older[1]))
            os.close(older[1])
            older[1] = None


def _pop(stack: list) -> str:
    """A resolution goes one folder up (a ".."): the folder above is opened
    again through ".." when it was let go, and must be the one it was."""
    name, fd, _ = stack.pop()
    try:
        if stack and stack[-1][1] is None:
            up = os.open("..", O_STEP, dir_fd=fd)
            if _key(os.fstat(up)) != stack[-1][2]:
                os.close(up)
                raise Changed
            stack[-1][1] = up
    finally:
        os.close(fd)
    return name


def _drop(stack: list) -> None:
    while stack:
        fd = stack.pop()[1]
        if fd is not None:
            os.close(fd)


# ---------------------------------------------------------------- walking

# A walk holds descriptors of the folder it is in and of this many folders
# above it (and of its top): trees of any depth cost a bounded number.  A
# folder whose descriptor was let go is opened again through ".." of the one
# below it when the walk comes back, and must be the same folder.
HELD_LEVELS = 16
# ".." steps looked up at once when a walk confirms where it stands (a
# lookup may be at most PATH_MAX long).
UP_STEP = 1000
# A walk that only reads confirms where it stands again after this many
# entries of one folder; a delete, before every entry it removes.
CHECK_EVERY = 64


class Moved(Exception):
    """A folder of a walk is no longer where the walk entered it: it, or a
    folder above it, was moved (out of the workspace, perhaps).  ``parts``
    name it below the walk's top; ``done`` counts what the walk had changed."""

    def __init__(self, parts, done=0):
        super().__init__("/".join(parts))
        self.parts = tuple(parts)
        self.done = done


def _key(st: os.stat_result) -> tuple[int, int]:
    return st.st_dev, st.st_ino


def _ancestor(fd: int, levels: int) -> tuple[int, int]:
    """(device, inode) of the folder ``levels`` steps up from ``fd``, by the
    folders' real parents now."""
    cur = fd
    try:
        while levels:
            step = min(levels, UP_STEP)
            up = os.open("/".join([".."] * step), O_DIR, dir_fd=cur)
            if cur != fd:
                os.close(cur)
            cur = up
            levels -= step
        return _key(os.fstat(cur))
    finally:
        if cur != fd:
            os.close(cur)


class Trail:
    """Where a walk stands: the folders from its top down to the current one.

    The top is a listing descriptor that the caller owns (kept open by the
    caller), ``depth`` levels below the workspace ``ws`` (None: a walk of a
    folder that only the worker made and names, checked only against its
    top).  Each folder is entered by name from the one above it, with
    O_NOFOLLOW, and on entering it and on coming back to it the walk confirms
    that it is still reached from the workspace by the same folders: that
    going up from it by ".." meets the top at the right depth, and the
    workspace above that.  When not, ``Moved``: the caller stops and changes
    nothing more.
    """

    def __init__(self, top_fd: int, ws: "Workspace | None" = None, depth: int = 0,
                 every: int = CHECK_EVERY):
        self.every = every
        self.names: list[str] = []
        self.keys = [_key(os.fstat(top_fd))]
        self.fds: list[int | None] = [top_fd]
        self.depth = depth
        self.home = None if ws is None else _key(os.fstat(ws.fd))
        self.done = 0
        self._count = 0

    @property
    def fd(self) -> int:
        return self.fds[-1]

    @property
    def parts(self) -> tuple:
        return tuple(self.names)

    def moved(self) -> Moved:
        return Moved(self.names, self.done)

    def check(self) -> None:
        """Confirm that the current folder is where the walk entered it."""
        self._count = 0
        try:
            if _ancestor(self.fd, len(self.names)) != self.keys[0] or (
                    self.home is not None
                    and _ancestor(self.fds[0], self.depth) != self.home):
                raise self.moved()
        except FileNotFoundError:
            raise self.moved() from None

    def tick(self) -> None:
        """Before dealing with one more entry of the current folder."""
        if self._count >= self.every:
            self.check()
        self._count += 1

    def enter(self, name: str) -> bool:
        """Go into the subfolder ``name``; False when it is no folder (any
        more): a link to one is never entered."""
        sub = open_subdir(self.fd, name)
        if sub is None:
            return False
        self.names.append(name)
        self.fds.append(sub)
        self.keys.append(_key(os.fstat(sub)))
        drop = len(self.fds) - 2 - HELD_LEVELS
        if drop > 0 and self.fds[drop] is not None:
            os.close(self.fds[drop])
            self.fds[drop] = None
        self.check()
        return True

    def leave(self) -> tuple[str, tuple[int, int]]:
        """Back up to the folder above; returns the name and (device, inode)
        of the folder left."""
        fd = self.fds.pop()
        name = self.names.pop()
        key = self.keys.pop()
        try:
            if self.fds[-1] is None:
                up = os.open("..", O_LISTING, dir_fd=fd)
                self.fds[-1] = up
                if _key(os.fstat(up)) != self.keys[-1]:
                    raise self.moved()
        finally:
            os.close(fd)
        self.check()
        return name, key

    def close(self) -> None:
        """Let go of every descriptor the walk opened (not its top's)."""
        for fd in self.fds[1:]:
            if fd is not None:
                os.close(fd)
        self.fds[1:] = []
        del self.names[:], self.keys[1:]


def scan(dir_fd: int) -> list[os.DirEntry]:
    """The entries of a directory, sorted by name.  Their ``stat()`` is taken
    through ``dir_fd``: call it while that descriptor is the folder's."""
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


def _subdirs(entries, skip=frozenset()) -> list[str]:
    """Names of the folders among ``entries``, last first (to pop in order)."""
    return [e.name for e in reversed(entries)
            if e.name not in skip and e.is_dir(follow_symlinks=False)]


def walk(trail: Trail, skip=frozenset()):
    """Top-down walk from the trail's top: yields (relative parts, descriptor,
    entries) for each directory, never entering a link, nor a directory named
    in ``skip``.  The descriptor and the entries' ``stat()`` serve until the
    walk goes on."""
    entries = scan(trail.fd)
    yield (), trail.fd, entries
    pending = [_subdirs(entries, skip)]
    while pending:
        if not pending[-1]:
            pending.pop()
            if pending:
                trail.leave()
            continue
        if not trail.enter(pending[-1].pop()):
            continue
        entries = scan(trail.fd)
        yield trail.parts, trail.fd, entries
        pending.append(_subdirs(entries, skip))


def remove_tree(parent_fd: int, name: str, ws: "Workspace | None" = None,
                depth: int = 0, expect: os.stat_result | None = None) -> int:
    """Delete the directory ``name`` of ``parent_fd`` and all it holds; links
    inside are removed, never followed.  With ``ws``, each folder is
    confirmed to be inside it, ``depth`` levels below it (see Trail).  Returns
    how many entries went; ``Changed`` when the folder is not ``expect``."""
    top = open_subdir(parent_fd, name)
    if top is None:
        if expect is not None:
            raise Changed
        os.unlink(name, dir_fd=parent_fd)      # a link or file swapped in: only it goes
        return 1
    try:
        if expect is not None and _key(os.fstat(top)) != _key(expect):
            raise Changed
        trail = Trail(top, ws, depth, every=1)
        try:
            pending = [_clear(trail)]
            while pending:
                if pending[-1]:
                    sub = pending[-1].pop()
                    if trail.enter(sub):
                        pending.append(_clear(trail))
                        continue
                    trail.tick()
                    try:
                        os.unlink(sub, dir_fd=trail.fd)
                        trail.done += 1
                    except FileNotFoundError:
                        pass
                    continue
                pending.pop()
                if not pending:
                    break
                sub, key = trail.leave()
                # The emptied folder, and no other that took its name.
                if _key(os.stat(sub, dir_fd=trail.fd, follow_symlinks=False)) != key:
                    raise trail.moved()
                os.rmdir(sub, dir_fd=trail.fd)
                trail.done += 1
            done = trail.done
        finally:
            trail.close()
    finally:
        os.close(top)
    os.rmdir(name, dir_fd=parent_fd)
    return done + 1


def _clear(trail: Trail) -> list[str]:
    """Remove every entry of the current folder but its folders, which are
    returned (last first)."""
    folders = []
    for entry in scan(trail.fd):
        if entry.is_dir(follow_symlinks=False):
            folders.append(entry.name)
            continue
        trail.tick()
        try:
            os.unlink(entry.name, dir_fd=trail.fd)
            trail.done += 1
        except IsADirectoryError:
            folders.append(entry.name)
        except FileNotFoundError:
            pass
    return folders[::-1]
