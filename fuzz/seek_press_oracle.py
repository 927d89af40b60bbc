"""SeekPress as plain Python: the oracle of the seek_press fuzzer.

Each public member binds, converts and tests its arguments as the compiled
frame does (same texts), then returns the native coroutine of the method's
`async def` body from tests/support/seek_press_twin.py.  The bodies read
`asyncio` from that module (`steps`), so the fuzzer patches it there.
"""

import array
import os
import sys

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                             "support"))
import seek_press_twin as steps  # noqa: E402
from fuzzlib import count_text as _count_text, exact_str as _exact  # noqa: E402
from seek_press_twin import tp_name  # noqa: E402,F401

REQUIRED = object()
SUBCLASS_NOTE = ". Subclasses of built-in types are rejected."  # wording: the implementation's


def bind(name, params, args, kwargs):
    """Binds as the frame does; params: [(name, annotation, default)]."""
    n = len(params)
    nreq = sum(1 for p in params if p[2] is REQUIRED)
    problems = []
    values = list(args[:n]) + [REQUIRED] * (n - min(len(args), n))
    names = [p[0] for p in params]
    if len(args) > n:
        problems.append(_count_text(name, nreq, n, len(args)))
    for key, value in kwargs.items():
        k = _exact(key)
        if k not in names:
            problems.append("%s() got an unexpected keyword argument '%s'" % (name, k))
            continue
        i = names.index(k)
        if i < len(args):
            problems.append("%s() got multiple values for keyword argument '%s'" % (name, k))
            continue
        values[i] = value
    missing = [i for i in range(n) if values[i] is REQUIRED and params[i][2] is REQUIRED]
    if missing and len(args) <= n:
        problems.append(_count_text(name, nreq, n, len(args)))
        if missing[0] != len(args):
            # Some parameters before the missing one came by keyword: whether
            # "given" counts them (as Cython's text does) or only the
            # positional ones is not fixed, so this compares by type.
            problems.append(_count_text(name, nreq, n, missing[0]))
    if problems:
        # More than one rule broken: which text comes first is the
        # implementation's choice, so the fuzzer compares the type only.
        e = TypeError(problems[0])
        e.ambiguous = len(problems) > 1
        raise e
    return [params[i][2] if values[i] is REQUIRED else values[i] for i in range(n)]


def convert(params, values):
    """Conversions by annotation in parameter order, then the str tests."""
    out = list(values)
    for i, (pname, ann, _) in enumerate(params):
        v = out[i]
        if ann == "int":
            if type(v) is not int:
                t = type(v)
                if hasattr(t, "__index__") or hasattr(t, "__int__") or hasattr(t, "__float__"):
                    v = int(v)
                else:
                    raise TypeError("Argument '%.200s' has incorrect type (expected %.200s, got "
                                    "%.200s)" % (pname, "int", tp_name(t)))
        elif ann == "float":
            v = array.array("d", [v])[0]  # the host's PyFloat_AsDouble, errors included
        elif ann == "bool":
            v = True if v else False
        out[i] = v
    for i, (pname, ann, _) in enumerate(params):
        if ann == "str" and type(out[i]) is not str:
            t = type(out[i])
            raise TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s"
                            % (pname, "str", tp_name(t), SUBCLASS_NOTE if issubclass(t, str)
                               else ""))
    return out


def _method(name, params, body):
    def member(*args, **kwargs):
        values = convert(params, bind(name, params, args, kwargs))
        return body(*values)

    member.__name__ = name
    member.__qualname__ = "SeekPress." + name
    return member


P_INIT = [("self", None, REQUIRED), ("mouse", "MouseController", REQUIRED),
          ("screen", "ScreenReader", REQUIRED)]
P_CLICK_TEXT = [("self", None, REQUIRED), ("target", "str", REQUIRED), ("button", "str", "left"),
                ("double", "bool", False), ("region", "ScreenRegion | None", None),
                ("timeout", "float", 5.0), ("retry_interval", "float", 1.0)]
P_CLICK_NEAR = [("self", None, REQUIRED), ("target", "str", REQUIRED), ("offset_x", "int", 0),
                ("offset_y", "int", 0), ("button", "str", "left"),
                ("region", "ScreenRegion | None", None)]
P_CLICK_COLOR = [("self", None, REQUIRED), ("hex_color", "str", REQUIRED),
                 ("tolerance", "int", 20), ("button", "str", "left"),
                 ("region", "ScreenRegion | None", None)]
P_CLICK_IMAGE = [("self", None, REQUIRED), ("image_path", "str", REQUIRED),
                 ("button", "str", "left"), ("confidence", "float", 0.8)]
P_TYPE_INTO = [("self", None, REQUIRED), ("label_text", "str", REQUIRED),
               ("value", "str", REQUIRED), ("offset_x", "int", 200), ("offset_y", "int", 0),
               ("clear_first", "bool", True), ("region", "ScreenRegion | None", None)]

PARAMS = {"__init__": P_INIT, "click_text": P_CLICK_TEXT, "click_near_text": P_CLICK_NEAR,
          "click_color": P_CLICK_COLOR, "click_image": P_CLICK_IMAGE, "type_into": P_TYPE_INTO}


def _init(*args, **kwargs):
    self, mouse, screen = bind("__init__", P_INIT, args, kwargs)
    self._mouse = mouse
    self._screen = screen


class SeekPress:
    __init__ = _init
    click_text = _method("click_text", P_CLICK_TEXT, steps.SeekPress.click_text)
    click_near_text = _method("click_near_text", P_CLICK_NEAR, steps.SeekPress.click_near_text)
    click_color = _method("click_color", P_CLICK_COLOR, steps.SeekPress.click_color)
    click_image = _method("click_image", P_CLICK_IMAGE, steps.SeekPress.click_image)
    type_into = _method("type_into", P_TYPE_INTO, steps.SeekPress.type_into)
