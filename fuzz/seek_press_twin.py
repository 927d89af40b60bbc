"""SeekPress as plain Python: the oracle of the seek_press fuzzer.

Each public member binds, converts and tests its arguments as the compiled
frame does (same texts), then returns a native coroutine of an `async def`
body that is the method's steps line for line.  The module globals that the
compiled module reads at run time (`asyncio`) are globals here too, so the
fuzzer patches both the same way.
"""

import array
import asyncio
import sys

REQUIRED = object()
SUBCLASS_NOTE = ". Subclasses of built-in types are rejected."  # wording: the implementation's


def tp_name(t):
    if t.__flags__ & (1 << 9) or t.__module__ == "builtins":
        return t.__name__
    return t.__module__ + "." + t.__qualname__


def _exact(key):
    return str.__add__("", key)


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


def _count_text(name, nreq, n, given):
    if nreq == n:
        which, expected = "exactly", n
    elif given < nreq:
        which, expected = "at least", nreq
    else:
        which, expected = "at most", n
    return "%.200s() takes %.8s %d positional argument%.1s (%d given)" % (
        name, which, expected, "" if expected == 1 else "s", given)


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


def _coroutine_function(name, body):
    body.__name__ = name
    body.__qualname__ = "SeekPress." + name
    body.__code__ = body.__code__.replace(co_name=name, co_qualname="SeekPress." + name)
    return body


def _method(name, params, body):
    def member(*args, **kwargs):
        values = convert(params, bind(name, params, args, kwargs))
        return body(*values)

    member.__name__ = name
    member.__qualname__ = "SeekPress." + name
    return member


def _from_import(modname, names):
    """A from-import as the frame makes it (module body statements)."""
    m = sys.modules.get(modname)
    if m is None or not all(hasattr(m, n) for n in names):
        m = __import__(modname, globals(), {}, list(names), 0)
    out = []
    for n in names:
        try:
            out.append(getattr(m, n))
        except AttributeError:
            sub = sys.modules.get(modname + "." + n)
            if sub is None:
                raise ImportError("cannot import name %s" % (n,)) from None
            out.append(sub)
    return out


# ---------------------------------------------------------------- the bodies


async def _click_text(self, target, button, double, region, timeout, retry_interval):
    import time
    start = time.time()
    attempts = 0
    while time.time() - start < timeout:
        attempts += 1
        result = await self._screen.find_text(target, region=region)
        if result.get("found") and result.get("matches"):
            match = result["matches"][0]
            cx = match.get("x", 0) + match.get("width", 0) // 2
            cy = match.get("y", 0) + match.get("height", 0) // 2
            if double:
                click_result = await self._mouse.double_click(cx, cy)
            else:
                click_result = await self._mouse.click(cx, cy, button=button)
            return {"success": True, "target": target, "clicked_at": (cx, cy), "match": match,
                    "attempts": attempts, "click": click_result}
        if time.time() - start + retry_interval < timeout:
            await asyncio.sleep(retry_interval)
    return {"success": False, "target": target,
            "error": f"Text '{target}' not found on screen after {attempts} attempts",
            "attempts": attempts}


async def _click_near_text(self, target, offset_x, offset_y, button, region):
    result = await self._screen.find_text(target, region=region)
    if not (result.get("found") and result.get("matches")):
        return {"success": False, "target": target,
                "error": f"Text '{target}' not found on screen"}
    match = result["matches"][0]
    cx = match.get("x", 0) + match.get("width", 0) // 2 + offset_x
    cy = match.get("y", 0) + match.get("height", 0) // 2 + offset_y
    click_result = await self._mouse.click(cx, cy, button=button)
    return {"success": True, "target": target, "offset": (offset_x, offset_y),
            "clicked_at": (cx, cy), "match": match, "click": click_result}


async def _click_color(self, hex_color, tolerance, button, region):
    result = await self._screen.find_color(hex_color, tolerance=tolerance, region=region,
                                           max_results=1)
    if not (result.get("found") and result.get("matches")):
        return {"success": False, "color": hex_color,
                "error": f"Color {hex_color} not found on screen"}
    match = result["matches"][0]
    click_result = await self._mouse.click(match["x"], match["y"], button=button)
    return {"success": True, "color": hex_color, "clicked_at": (match["x"], match["y"]),
            "click": click_result}


async def _click_image(self, image_path, button, confidence):
    try:
        import pyautogui
        location = pyautogui.locateOnScreen(image_path, confidence=confidence)
        if not location:
            return {"success": False, "image": image_path, "error": "Image not found on screen"}
        center = pyautogui.center(location)
        click_result = await self._mouse.click(center.x, center.y, button=button)
        return {"success": True, "image": image_path, "clicked_at": (center.x, center.y),
                "region": {"x": location.left, "y": location.top, "width": location.width,
                           "height": location.height},
                "click": click_result}
    except ImportError:
        return {"success": False, "error": "pyautogui not installed"}
    except Exception as e:
        return {"success": False, "error": str(e)}


async def _type_into(self, label_text, value, offset_x, offset_y, clear_first, region):
    (KeyboardController,) = _from_import("corvane.pc.keyboard", ("KeyboardController",))
    click_result = await self.click_near_text(label_text, offset_x=offset_x, offset_y=offset_y,
                                              region=region)
    if not click_result.get("success"):
        if type(click_result) is not dict and click_result is not None:
            raise TypeError("Expected %s, got %.200s" % ("dict", tp_name(type(click_result))))
        return click_result
    await asyncio.sleep(0.2)
    kb = KeyboardController("fast")
    type_result = await kb.type_text(value, clear_first=clear_first)
    return {"success": True, "label": label_text, "value": value,
            "clicked_at": click_result.get("clicked_at"), "typed": type_result}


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
    click_text = _method("click_text", P_CLICK_TEXT,
                         _coroutine_function("click_text", _click_text))
    click_near_text = _method("click_near_text", P_CLICK_NEAR,
                              _coroutine_function("click_near_text", _click_near_text))
    click_color = _method("click_color", P_CLICK_COLOR,
                          _coroutine_function("click_color", _click_color))
    click_image = _method("click_image", P_CLICK_IMAGE,
                          _coroutine_function("click_image", _click_image))
    type_into = _method("type_into", P_TYPE_INTO, _coroutine_function("type_into", _type_into))
