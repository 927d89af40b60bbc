"""The "file_edit" worker: carries out one file operation per process.

Started by the subprocess manager as ``python -P -m corvane.workers.file_edit``.
It reads one JSON command from stdin, ``{"action": ..., ...arguments...}``, does
exactly that one thing, writes one JSON answer ``{"error": null | text,
"output": ...}`` to stdout and exits 0.  Failures of the operation are answers,
not exit codes: a non-zero exit means the worker itself broke.

Arguments that belong to other actions are ignored, because the file tool sends
every argument the model gave whatever the action.  Relative paths are taken
from the working directory, which the manager inherits from the agent.

Every change to a file's content goes through a temporary file in the same
directory that is flushed, fsynced and then renamed over the target, so a crash
or a kill at any moment leaves either the old file or the new one.
"""

from __future__ import annotations

import contextlib
import difflib
import errno
import fnmatch
import glob
import json
import os
import re
import shutil
import stat
import sys
import tempfile
import time
from typing import Any, Callable, Iterable, Iterator

# Bounds on what one answer carries; each output says when it was cut.
MAX_READ_CHARS = 200_000
MAX_LIST_ENTRIES = 1000
MAX_FIND_MATCHES = 1000
MAX_GREP_MATCHES = 500
MAX_GREP_LINE_CHARS = 500
MAX_GREP_FILE_BYTES = 10 * 1024 * 1024
MAX_DIFF_LINES = 5000

# Directories that grep skips and a recursive list does not descend into.
VCS_DIRS = frozenset({".git", ".hg", ".svn"})

# Temporary files are hidden and carry this suffix, so that one left behind by
# a killed worker is never taken for the file it was meant to replace.
TEMP_SUFFIX = ".corvane-tmp"
WRITE_CHUNK_BYTES = 1 << 20

# Test hook: when set to a stage of a write ("chunk N" after the N-th chunk
# reached the temporary file, or "replace" just before the rename), the worker
# says so on stderr and stops there, so a test can kill it in mid-write.
TEST_PAUSE_ENV = "CORVANE_FILE_EDIT_TEST_PAUSE"


class CommandError(Exception):
    """A failure to report to the caller; its text is the answer's error."""


# ---------------------------------------------------------------- arguments

_REQUIRED = object()

_JSON_KINDS = {str: "a string", int: "an integer", bool: "a boolean",
               list: "an array", dict: "an object"}


def _json_kind(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    for kind, text in _JSON_KINDS.items():
        if isinstance(value, kind):
            return text
    if isinstance(value, float):
        return "a number"
    return type(value).__name__


def _arg(command: dict, key: str, kind: type, default: Any = _REQUIRED) -> Any:
    value = command.get(key)
    if value is None:
        if default is _REQUIRED:
            raise CommandError(
                f"Missing required argument '{key}' for '{command['action']}'"
            )
        return default
    # bool is an int to Python, never to the model.
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise CommandError(
            f"Argument '{key}' must be {_JSON_KINDS[kind]}, not {_json_kind(value)}"
        )
    return value


def _path_arg(command: dict, key: str, default: Any = _REQUIRED) -> str:
    path = _arg(command, key, str, default)
    if path == "":
        raise CommandError(f"Argument '{key}' must not be empty")
    if "\0" in path:
        raise CommandError(f"Argument '{key}' must not contain a NUL character")
    return path


def _file_path_arg(command: dict, key: str) -> str:
    path = _path_arg(command, key)
    if path.endswith(os.sep):
        raise CommandError(f"Argument '{key}' names a directory (it ends with '{os.sep}'): {path}")
    return path


def _line_arg(command: dict, key: str) -> int | None:
    value = _arg(command, key, int, None)
    if value is not None and value < 1:
        raise CommandError(f"Argument '{key}' must be 1 or more, not {value}")
    return value


# ---------------------------------------------------------------- file helpers

def _require_file(path: str) -> None:
    if not os.path.exists(path):
        if os.path.islink(path):
            raise CommandError(f"Broken symbolic link: {path}")
        raise CommandError(f"File not found: {path}")
    if os.path.isdir(path):
        raise CommandError(f"Is a directory, not a file: {path}")
    if not os.path.isfile(path):
        raise CommandError(f"Not a regular file: {path}")


def _require_dir(path: str) -> None:
    if not os.path.exists(path):
        raise CommandError(f"Directory not found: {path}")
    if not os.path.isdir(path):
        raise CommandError(f"Not a directory: {path}")


def _read_bytes(path: str) -> bytes:
    _require_file(path)
    with open(path, "rb") as f:
        return f.read()


def _decode(data: bytes, path: str) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise CommandError(
            f"File is not valid UTF-8 text: {path} "
            f"(byte 0x{data[exc.start]:02x} at offset {exc.start})"
        ) from None


def _read_text(path: str) -> str:
    return _decode(_read_bytes(path), path)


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


def _make_parent(path: str) -> None:
    parent = os.path.dirname(path)
    if not parent:
        return
    # Name the part that is in the way, rather than the first one makedirs
    # happened to fail on.
    blocker = parent
    while blocker and not os.path.lexists(blocker):
        blocker = os.path.dirname(blocker)
    if blocker and not os.path.isdir(blocker):
        raise CommandError(f"Not a directory: {blocker} (needed as a parent of {path})")
    os.makedirs(parent, exist_ok=True)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _pause_for_tests(stage: str) -> None:
    if os.environ.get(TEST_PAUSE_ENV) != stage:
        return
    sys.stderr.write(f"file_edit paused: {stage}\n")
    sys.stderr.flush()
    time.sleep(600)


def _temp_prefix(name: str) -> str:
    # Stay well inside the file system's name length limit.
    return "." + name[:100] + "."


def _fsync_dir(directory: str) -> None:
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _replace_atomically(
    path: str,
    chunks: Iterable[bytes],
    finish: Callable[[str], None],
) -> None:
    """Write ``chunks`` to a temporary file beside ``path``, then rename it over.

    ``finish`` gives the temporary file its mode (and times) before the rename.
    Writing goes through a symbolic link to the file it names, so the link is
    kept rather than replaced by a regular file.
    """
    target = os.path.realpath(path)
    directory, name = os.path.split(target)
    fd, temp = tempfile.mkstemp(prefix=_temp_prefix(name), suffix=TEMP_SUFFIX,
                                dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            for number, chunk in enumerate(chunks, 1):
                f.write(chunk)
                f.flush()
                _pause_for_tests(f"chunk {number}")
            os.fsync(f.fileno())
        finish(temp)
        _pause_for_tests("replace")
        os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
    _fsync_dir(directory)


def _write_bytes(path: str, data: bytes) -> None:
    """Replace the content of ``path`` by ``data``, keeping an existing file's mode."""
    try:
        mode = stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        mode = 0o666 & ~_umask()
    chunks = (data[i:i + WRITE_CHUNK_BYTES]
              for i in range(0, len(data), WRITE_CHUNK_BYTES))
    _replace_atomically(path, chunks, lambda temp: os.chmod(temp, mode))


def _copy_file(src: str, dst: str) -> None:
    def chunks() -> Iterator[bytes]:
        with open(src, "rb") as f:
            while chunk := f.read(WRITE_CHUNK_BYTES):
                yield chunk
    _replace_atomically(dst, chunks(), lambda temp: shutil.copystat(src, temp))


def _copy_tree(src: str, dst: str) -> None:
    """Copy a directory so that ``dst`` appears whole or not at all."""
    parent, name = os.path.split(os.path.abspath(dst))
    temp = tempfile.mkdtemp(prefix=_temp_prefix(name), suffix=TEMP_SUFFIX, dir=parent)
    try:
        shutil.copytree(src, temp, symlinks=True, dirs_exist_ok=True)
        os.rename(temp, dst)
    except BaseException:
        shutil.rmtree(temp, ignore_errors=True)
        raise


def _is_within(inner: str, outer: str) -> bool:
    inner = os.path.realpath(inner)
    outer = os.path.realpath(outer)
    return inner == outer or inner.startswith(outer.rstrip(os.sep) + os.sep)


def _destination(src: str, dst: str) -> str:
    """Where ``src`` lands: inside ``dst`` when that is an existing directory."""
    if os.path.isdir(dst):
        name = os.path.basename(os.path.normpath(os.path.abspath(src)))
        inside = os.path.join(dst, name)
        if os.path.lexists(inside):
            raise CommandError(f"Destination already exists: {inside}")
        return inside
    if dst.endswith(os.sep):
        raise CommandError(f"Destination directory not found: {dst}")
    return dst


def _entry_type(path: str) -> str:
    if os.path.islink(path):
        return "symlink"
    if os.path.isdir(path):
        return "directory"
    if os.path.isfile(path):
        return "file"
    return "other"


def _shown_path(base: str, relative: str) -> str:
    """A path the caller can hand straight back in a later command."""
    if os.path.normpath(base) == ".":
        return relative
    return os.path.join(base, relative)


def _clip(line: str) -> str:
    if len(line) <= MAX_GREP_LINE_CHARS:
        return line
    return line[:MAX_GREP_LINE_CHARS] + " [...]"


# ---------------------------------------------------------------- operations

def op_read(command: dict) -> dict:
    path = _path_arg(command, "path")
    start = _line_arg(command, "start_line")
    end = _line_arg(command, "end_line")
    if start is not None and end is not None and end < start:
        raise CommandError(f"end_line ({end}) is before start_line ({start})")
    lines = _split_lines(_read_text(path))
    total = len(lines)
    if start is not None and start > total:
        raise CommandError(
            f"start_line {start} is past the end of {path} ({total} lines)"
        )
    first = start or 1
    last = total if end is None else min(end, total)

    shown: list[str] = []
    size = 0
    truncated = False
    for line in lines[first - 1:last]:
        if size + len(line) > MAX_READ_CHARS:
            truncated = True
            break
        shown.append(line)
        size += len(line)
    if truncated and not shown:
        content = lines[first - 1][:MAX_READ_CHARS]
        shown_last = first
        note = (f"[truncated: line {first} is longer than {MAX_READ_CHARS} "
                "characters; only its start is shown]")
    else:
        content = "".join(shown)
        shown_last = first + len(shown) - 1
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


def op_write(command: dict) -> dict:
    path = _file_path_arg(command, "path")
    data = _encode(_arg(command, "content", str), "content")
    if os.path.isdir(path):
        raise CommandError(f"Is a directory, not a file: {path}")
    created = not os.path.lexists(path)
    _make_parent(path)
    _write_bytes(path, data)
    return {"path": path, "bytes_written": len(data), "created": created}


def op_append(command: dict) -> dict:
    path = _file_path_arg(command, "path")
    data = _encode(_arg(command, "content", str), "content")
    created = not os.path.lexists(path)
    if created:
        old = b""
        _make_parent(path)
    else:
        old = _read_bytes(path)
    # Appending in place could leave half an addition behind; the whole new
    # content replaces the file instead.
    _write_bytes(path, old + data)
    return {"path": path, "bytes_appended": len(data), "size": len(old) + len(data),
            "created": created}


def op_edit(command: dict) -> dict:
    path = _path_arg(command, "path")
    edits = _arg(command, "edits", list)
    if not edits:
        raise CommandError("Argument 'edits' must hold at least one edit")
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
        for key, kind in (("find", str), ("replace", str), ("all", bool)):
            value = edit.get(key)
            if value is None and key != "all":
                raise CommandError(f"{where} is missing '{key}'")
            if value is not None and not isinstance(value, kind):
                raise CommandError(
                    f"{where}: '{key}' must be {_JSON_KINDS[kind]}, "
                    f"not {_json_kind(value)}"
                )
        if edit["find"] == "":
            raise CommandError(f"{where}: 'find' must not be empty")

    original = _read_text(path)
    text = original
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

    changed = text != original
    if changed:
        _write_bytes(path, _encode(text, "edits"))
    return {"path": path, "edits_applied": count, "replacements": replacements,
            "changed": changed}


def _snippet(text: str) -> str:
    return json.dumps(text if len(text) <= 80 else text[:80] + "...")


def op_delete(command: dict) -> dict:
    path = _path_arg(command, "path")
    if not os.path.lexists(path):
        raise CommandError(f"Path not found: {path}")
    kind = _entry_type(path)
    if kind == "directory":
        if os.path.realpath(path) == os.path.realpath(os.sep):
            raise CommandError("Refusing to delete the root directory")
        if _is_within(os.getcwd(), path):
            raise CommandError(
                f"Refusing to delete {path}: it holds the working directory"
            )
        shutil.rmtree(path)
    else:
        os.unlink(path)
    return {"path": path, "deleted": kind}


def op_move(command: dict) -> dict:
    src = _path_arg(command, "src")
    dst = _path_arg(command, "dst")
    if not os.path.lexists(src):
        raise CommandError(f"Source not found: {src}")
    dest = _destination(src, dst)
    src_is_dir = os.path.isdir(src) and not os.path.islink(src)
    if src_is_dir and os.path.lexists(dest):
        raise CommandError(f"Destination already exists: {dest}")
    if src_is_dir and _is_within(dest, src):
        raise CommandError(f"Cannot move the directory {src} into itself")
    _make_parent(dest)
    try:
        os.replace(src, dest)
    except OSError as exc:
        if exc.errno != errno.EXDEV:
            raise
        # Another file system: copy whole, then remove the original.
        if src_is_dir:
            _copy_tree(src, dest)
            shutil.rmtree(src)
        elif os.path.islink(src):
            os.symlink(os.readlink(src), dest)
            os.unlink(src)
        else:
            _copy_file(src, dest)
            os.unlink(src)
    return {"src": src, "dst": dest}


def op_copy(command: dict) -> dict:
    src = _path_arg(command, "src")
    dst = _path_arg(command, "dst")
    if not os.path.exists(src):
        raise CommandError(f"Source not found: {src}")
    dest = _destination(src, dst)
    if os.path.isdir(src):
        if os.path.lexists(dest):
            raise CommandError(f"Destination already exists: {dest}")
        if _is_within(dest, src):
            raise CommandError(f"Cannot copy the directory {src} into itself")
        _make_parent(dest)
        _copy_tree(src, dest)
        kind = "directory"
    else:
        _require_file(src)
        if os.path.exists(dest) and os.path.samefile(src, dest):
            raise CommandError(f"Source and destination are the same file: {src}")
        _make_parent(dest)
        _copy_file(src, dest)
        kind = "file"
    return {"src": src, "dst": dest, "type": kind}


def op_mkdir(command: dict) -> dict:
    path = _path_arg(command, "path")
    if os.path.isdir(path):
        return {"path": path, "created": False}
    if os.path.lexists(path):
        raise CommandError(f"Exists and is not a directory: {path}")
    os.makedirs(path)
    return {"path": path, "created": True}


def op_list(command: dict) -> dict:
    path = _path_arg(command, "path", ".")
    recursive = _arg(command, "recursive", bool, False)
    pattern = _arg(command, "pattern", str, None)
    _require_dir(path)

    def names() -> Iterator[str]:
        if not recursive:
            yield from sorted(os.listdir(path))
            return
        for top, dirs, files in os.walk(path):
            rel = os.path.relpath(top, path)
            here = sorted(dirs + files)
            dirs[:] = sorted(d for d in dirs if d not in VCS_DIRS)
            for name in here:
                yield name if rel == "." else os.path.join(rel, name)

    entries = []
    truncated = False
    for name in names():
        if pattern is not None and not fnmatch.fnmatchcase(os.path.basename(name), pattern):
            continue
        if len(entries) == MAX_LIST_ENTRIES:
            truncated = True
            break
        full = os.path.join(path, name)
        entry: dict[str, Any] = {"name": name, "type": _entry_type(full)}
        if entry["type"] == "file":
            entry["size"] = os.path.getsize(full)
        entries.append(entry)
    return {"path": path, "entries": entries, "count": len(entries),
            "truncated": truncated}


def op_find(command: dict) -> dict:
    pattern = _arg(command, "pattern", str)
    if pattern == "":
        raise CommandError("Argument 'pattern' must not be empty")
    path = _path_arg(command, "path", ".")
    _require_dir(path)
    matches = []
    truncated = False
    for found in glob.iglob(pattern, root_dir=path, recursive=True):
        if len(matches) == MAX_FIND_MATCHES:
            truncated = True
            break
        shown = _shown_path(path, found)
        if os.path.isdir(shown) and not shown.endswith(os.sep):
            shown += os.sep
        matches.append(shown)
    matches.sort()
    return {"path": path, "pattern": pattern, "matches": matches,
            "count": len(matches), "truncated": truncated}


def op_grep(command: dict) -> dict:
    source = _arg(command, "regex", str)
    try:
        regex = re.compile(source)
    except re.error as exc:
        raise CommandError(f"Invalid regex {json.dumps(source)}: {exc}") from None
    path = _path_arg(command, "path", ".")
    file_pattern = _arg(command, "file_pattern", str, None)
    context = _arg(command, "context_lines", int, 0)
    if context < 0:
        raise CommandError(f"Argument 'context_lines' must be 0 or more, not {context}")
    if not os.path.exists(path):
        raise CommandError(f"Path not found: {path}")

    if os.path.isdir(path):
        def candidates() -> Iterator[str]:
            for top, dirs, files in os.walk(path):
                dirs[:] = sorted(d for d in dirs if d not in VCS_DIRS)
                rel = os.path.relpath(top, path)
                for name in sorted(files):
                    if file_pattern is None or fnmatch.fnmatchcase(name, file_pattern):
                        yield _shown_path(path, name if rel == "." else os.path.join(rel, name))
        single = False
    else:
        # A file named outright is searched whatever the filter says, and a
        # file that cannot be searched is then an error, not a skip.
        _require_file(path)
        def candidates() -> Iterator[str]:
            yield path
        single = True

    matches = []
    searched = skipped = 0
    truncated = False
    for file in candidates():
        if single:
            text = _read_text(file)
        else:
            try:
                if not os.path.isfile(file) or os.path.getsize(file) > MAX_GREP_FILE_BYTES:
                    skipped += 1
                    continue
                with open(file, "rb") as f:
                    data = f.read()
                if b"\0" in data:
                    skipped += 1
                    continue
                text = data.decode("utf-8")
            except (OSError, UnicodeDecodeError):
                skipped += 1
                continue
        searched += 1
        lines = [line.removesuffix("\r") for line in text.split("\n")]
        if lines and lines[-1] == "":
            lines.pop()
        for index, line in enumerate(lines):
            if not regex.search(line):
                continue
            if len(matches) == MAX_GREP_MATCHES:
                truncated = True
                break
            match: dict[str, Any] = {"file": file, "line": index + 1, "text": _clip(line)}
            if context:
                match["before"] = [_clip(near) for near in lines[max(0, index - context):index]]
                match["after"] = [_clip(near) for near in lines[index + 1:index + 1 + context]]
            matches.append(match)
        if truncated:
            break
    return {"path": path, "regex": source, "matches": matches, "count": len(matches),
            "files_searched": searched, "files_skipped": skipped, "truncated": truncated}


def op_diff(command: dict) -> str:
    file_a = _path_arg(command, "file_a")
    file_b = _path_arg(command, "file_b")
    a = _split_lines(_read_text(file_a))
    b = _split_lines(_read_text(file_b))
    out: list[str] = []
    for line in difflib.unified_diff(a, b, fromfile=file_a, tofile=file_b):
        if line.endswith("\n"):
            out.append(line)
        else:
            out.append(line + "\n\\ No newline at end of file\n")
    if not out:
        return f"No differences: {file_a} and {file_b} have the same content."
    if len(out) > MAX_DIFF_LINES:
        hidden = len(out) - MAX_DIFF_LINES
        out = out[:MAX_DIFF_LINES] + [f"[truncated: {hidden} more diff lines]\n"]
    return "".join(out)


ACTIONS: dict[str, Callable[[dict], Any]] = {
    "read": op_read, "write": op_write, "append": op_append, "edit": op_edit,
    "delete": op_delete, "move": op_move, "copy": op_copy, "mkdir": op_mkdir,
    "list": op_list, "find": op_find, "grep": op_grep, "diff": op_diff,
}


# ---------------------------------------------------------------- entry

def _os_error_text(exc: OSError) -> str:
    text = exc.strerror or str(exc)
    if exc.filename is not None:
        text += f": {os.fsdecode(exc.filename)}"
        if exc.filename2 is not None:
            text += f" -> {os.fsdecode(exc.filename2)}"
    return text


def run(command: Any) -> dict:
    """Carry out one command and return the answer object."""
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
        output = handler(command)
    except CommandError as exc:
        return {"error": str(exc), "output": None}
    except OSError as exc:
        return {"error": _os_error_text(exc), "output": None}
    except Exception as exc:  # still an answer: the caller must hear about it
        return {"error": f"file_edit failed unexpectedly: {type(exc).__name__}: {exc}",
                "output": None}
    return {"error": None, "output": output}


def main() -> None:
    raw = sys.stdin.buffer.read()
    try:
        command = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as exc:
        answer = {"error": f"The command is not valid JSON: {exc}", "output": None}
    else:
        answer = run(command)
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
