"""FileForgeTool as plain Python: the oracle of the file_forge fuzzer.

The members bind their arguments as the compiled frame does (same texts),
then run the member's body from tests/support/file_forge_twin.py; `execute`
returns the native coroutine of that module's `async def`.  `json`,
`SubprocessTask` and `SubprocessManager` are globals of that module (`steps`),
read at each use as the compiled module reads its own, so the fuzzer patches
them there.
"""

import os
import sys

from corvane.tools.base import Tool

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                             "support"))
import file_forge_twin as steps  # noqa: E402
from fuzzlib import count_text as _count_text, exact_str as _exact  # noqa: E402

REQUIRED = object()

# What the generator picks from: the schema's own operation names and keys.
_SCHEMA = steps.FileForgeTool.parameters.fget(None)
OPERATIONS = list(_SCHEMA["properties"]["operation"]["enum"])
PARAM_KEYS = [key for key in _SCHEMA["properties"] if key != "operation"]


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
    steps.FileForgeTool.__init__(self, subprocess_manager)


def _getter(name):
    body = getattr(steps.FileForgeTool, name).fget

    def getter(*args, **kwargs):
        (self,), _ = bind(name, [("self", REQUIRED)], args, kwargs)
        return body(self)

    getter.__name__ = name
    getter.__qualname__ = "FileForgeTool." + name
    return getter


def _execute(*args, **kwargs):
    (self,), rest = bind("execute", [("self", REQUIRED)], args, kwargs, varkw=True)
    # "self" is one of the bound names, so it is never among the rest.
    return steps.FileForgeTool.execute(self, **rest)


class FileForgeTool(Tool):
    """Create, read, and edit files with surgical precision."""

    __init__ = _init
    name = property(_getter("name"))
    description = property(_getter("description"))
    parameters = property(_getter("parameters"))
    execute = _execute
