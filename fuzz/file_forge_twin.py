"""FileForgeTool as plain Python: the oracle of the file_forge fuzzer.

The members bind their arguments as the compiled frame does (same texts);
`execute` then returns a native coroutine whose body is the steps of the
operation line for line.  `json`, `SubprocessTask` and `SubprocessManager`
are module globals, read at each use, as in the compiled module, so the
fuzzer patches both the same way.
"""

import json

from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask  # noqa: F401
from corvane.tools.base import Tool

REQUIRED = object()

NAME = "file_forge"
DESCRIPTION = ("Create, read, and edit code files. Supports surgical find/replace edits, file "
               "creation, directory listing, grep search, and more. Use this for all file "
               "operations \u2014 it runs in an isolated subprocess.")
OPERATIONS = ["read", "write", "append", "edit", "delete", "move", "copy", "mkdir", "list",
              "find", "grep", "diff"]
OPERATION_TEXT = "\n".join([
    "The file operation to perform:",
    "- read: Read file content (with optional line range)",
    "- write: Create or overwrite a file",
    "- append: Append content to a file",
    "- edit: Apply find/replace edits to a file",
    "- delete: Delete a file or directory",
    "- move: Move/rename a file",
    "- copy: Copy a file or directory",
    "- mkdir: Create directories",
    "- list: List directory contents",
    "- find: Find files by glob pattern",
    "- grep: Search file contents with regex",
    "- diff: Show diff between two files",
])
PROPERTIES = [
    ("path", "string", "File or directory path."),
    ("content", "string", "File content (for write/append operations)."),
    ("edits", "array", "List of find/replace edits (for 'edit' operation)."),
    ("start_line", "integer", "Start line number for read (1-indexed)."),
    ("end_line", "integer", "End line number for read."),
    ("src", "string", "Source path (for move/copy)."),
    ("dst", "string", "Destination path (for move/copy)."),
    ("pattern", "string", "Glob pattern (for find) or file filter (for list)."),
    ("regex", "string", "Regex pattern (for grep)."),
    ("recursive", "boolean", "Recursive listing (for list operation)."),
    ("file_pattern", "string", "File pattern filter for grep (e.g., '*.py')."),
    ("context_lines", "integer", "Context lines around grep matches."),
    ("file_a", "string", "First file path (for diff)."),
    ("file_b", "string", "Second file path (for diff)."),
]
PARAM_KEYS = [p[0] for p in PROPERTIES]


def _exact(key):
    return str.__add__("", key)


def _count_text(name, nreq, n, given):
    if nreq == n:
        which, expected = "exactly", n
    elif given < nreq:
        which, expected = "at least", nreq
    else:
        which, expected = "at most", n
    return "%.200s() takes %.8s %d positional argument%.1s (%d given)" % (
        name, which, expected, "" if expected == 1 else "s", given)


def bind(name, params, args, kwargs, varkw=False):
    """Binds as the frame does; returns (values, collected keywords)."""
    n = len(params)
    nreq = sum(1 for p in params if p[1] is REQUIRED)
    names = [p[0] for p in params]
    problems = []
    values = list(args[:n]) + [REQUIRED] * (n - min(len(args), n))
    rest = {} if varkw else None
    if len(args) > n:
        problems.append(_count_text(name, nreq, n, len(args)))
    for key, value in kwargs.items():
        k = _exact(key)
        if k in names:
            i = names.index(k)
            if i < len(args):
                problems.append("%s() got multiple values for keyword argument '%s'" % (name, k))
            else:
                values[i] = value
        elif varkw:
            rest[key] = value
        else:
            problems.append("%s() got an unexpected keyword argument '%s'" % (name, k))
    missing = [i for i in range(n) if values[i] is REQUIRED and params[i][1] is REQUIRED]
    if missing and len(args) <= n:
        problems.append(_count_text(name, nreq, n, len(args)))
        if missing[0] != len(args):
            problems.append(_count_text(name, nreq, n, missing[0]))
    if problems:
        e = TypeError(problems[0])
        e.ambiguous = len(problems) > 1
        raise e
    return [params[i][1] if values[i] is REQUIRED else values[i] for i in range(n)], rest


def _init(*args, **kwargs):
    (self, subprocess_manager), _ = bind(
        "__init__", [("self", REQUIRED), ("subprocess_manager", None)], args, kwargs)
    if subprocess_manager:
        chosen = subprocess_manager
    else:
        chosen = SubprocessManager()
    self._manager = chosen


def _getter(name, body):
    def getter(*args, **kwargs):
        (self,), _ = bind(name, [("self", REQUIRED)], args, kwargs)
        return body(self)

    getter.__name__ = name
    getter.__qualname__ = "FileForgeTool." + name
    return getter


def _parameters(self):
    properties = {"operation": {"type": "string", "enum": list(OPERATIONS),
                                "description": OPERATION_TEXT}}
    for key, kind, text in PROPERTIES:
        if key == "edits":
            properties[key] = {
                "type": "array",
                "items": {"type": "object",
                          "properties": {
                              "find": {"type": "string", "description": "Text to find"},
                              "replace": {"type": "string", "description": "Replacement text"},
                              "all": {"type": "boolean",
                                      "description": "Replace all occurrences"}},
                          "required": ["find", "replace"]},
                "description": text}
        else:
            properties[key] = {"type": kind, "description": text}
    return {"type": "object", "properties": properties, "required": ["operation"]}


async def _execute(self, kwargs):
    operation = kwargs.get("operation", "read")
    command = {"action": operation}
    param_map = {key: key for key in PARAM_KEYS}
    for param, cmd_key in param_map.items():
        if param in kwargs and kwargs[param] is not None:
            command[cmd_key] = kwargs[param]
    task = SubprocessTask(worker_type="file_edit", command=command, timeout=30.0)
    result = await self._manager.spawn(task)
    if result.error:
        return f"[ERROR] {result.error}"
    output = result.output
    if issubclass(type(output), dict):
        if operation == "read" and "content" in output:
            lines_info = f" ({output.get('total_lines', '?')} lines total)"
            return f"File: {output.get('path', '')}{lines_info}\n\n{output['content']}"
        return json.dumps(output, indent=2)
    return output if type(output) is str else str(output)


_execute.__name__ = "execute"
_execute.__qualname__ = "FileForgeTool.execute"
_execute.__code__ = _execute.__code__.replace(co_name="execute",
                                              co_qualname="FileForgeTool.execute")


def _execute_member(*args, **kwargs):
    (self,), rest = bind("execute", [("self", REQUIRED)], args, kwargs, varkw=True)
    return _execute(self, rest)


class FileForgeTool(Tool):
    """Create, read, and edit files with surgical precision."""

    __init__ = _init
    name = property(_getter("name", lambda self: NAME))
    description = property(_getter("description", lambda self: DESCRIPTION))
    parameters = property(_getter("parameters", _parameters))
    execute = _execute_member
