"""Seek press \u2014 find UI elements by text, image, or color and click them.

This is the highest-level interaction primitive: instead of specifying
exact coordinates, the AI says "click the OK button" and this module
finds it on screen and clicks it. Combines OCR, image matching, and
mouse control into a single seamless operation.
"""

# The docstring above is the compiled module's documentation, word for word.
#
# SeekPress written as plain `async def` methods, step for step: the one
# Python rendering of what each compiled method does once its arguments are
# bound and converted.
#
# Its users add what they need around it: the fuzzer's oracle
# (fuzz/seek_press_oracle.py) and the desktop twin
# (desktop_support/plain_seek_press.py) put the call-time checks in front, the
# benchmark (bench/plain_seek_press.py) times these methods as they stand, and
# test_click_text runs `click_text` on the same fakes as the compiled method.
#
# `asyncio` is a global of this module, read at each pause as the compiled
# module reads its own, so a user patches it here (or deletes it, for the
# NameError).  `corvane.pc.keyboard` and `pyautogui` are imported at each call,
# through sys.modules.

import asyncio
import sys


def tp_name(t):
    """A type's name as the C API's tp_name gives it."""
    # Read from the type object itself: a class statement's type has its
    # __name__ there, a static type or one made from a spec (3.13's
    # _decimal) its dotted name, which no attribute tells apart.
    import ctypes
    at = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)  # after PyObject_VAR_HEAD
    return ctypes.c_char_p.from_address(id(t) + at).value.decode()


def _from_import(modname, names):
    """A from-import as the frame makes it (module body statements): a loaded
    module that has the names is used without the import function."""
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


class SeekPress:
    def __init__(self, mouse, screen):
        self._mouse = mouse
        self._screen = screen

    async def click_text(self, target, button="left", double=False, region=None, timeout=5.0,
                         retry_interval=1.0):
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
                return {"success": True, "target": target, "clicked_at": (cx, cy),
                        "match": match, "attempts": attempts, "click": click_result}
            if time.time() - start + retry_interval < timeout:
                await asyncio.sleep(retry_interval)
        return {"success": False, "target": target,
                "error": f"Text '{target}' not found on screen after {attempts} attempts",
                "attempts": attempts}

    async def click_near_text(self, target, offset_x=0, offset_y=0, button="left",
                              region=None):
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

    async def click_color(self, hex_color, tolerance=20, button="left", region=None):
        result = await self._screen.find_color(hex_color, tolerance=tolerance, region=region,
                                               max_results=1)
        if not (result.get("found") and result.get("matches")):
            return {"success": False, "color": hex_color,
                    "error": f"Color {hex_color} not found on screen"}
        match = result["matches"][0]
        click_result = await self._mouse.click(match["x"], match["y"], button=button)
        return {"success": True, "color": hex_color, "clicked_at": (match["x"], match["y"]),
                "click": click_result}

    async def click_image(self, image_path, button="left", confidence=0.8):
        try:
            import pyautogui
            location = pyautogui.locateOnScreen(image_path, confidence=confidence)
            if not location:
                return {"success": False, "image": image_path,
                        "error": "Image not found on screen"}
            center = pyautogui.center(location)
            click_result = await self._mouse.click(center.x, center.y, button=button)
            return {"success": True, "image": image_path, "clicked_at": (center.x, center.y),
                    "region": {"x": location.left, "y": location.top,
                               "width": location.width, "height": location.height},
                    "click": click_result}
        except ImportError:
            return {"success": False, "error": "pyautogui not installed"}
        except Exception as e:
            return {"success": False, "error": str(e)}

    async def type_into(self, label_text, value, offset_x=200, offset_y=0, clear_first=True,
                        region=None):
        (KeyboardController,) = _from_import("corvane.pc.keyboard", ("KeyboardController",))
        click_result = await self.click_near_text(label_text, offset_x=offset_x,
                                                  offset_y=offset_y, region=region)
        if not click_result.get("success"):
            # The declared return type is checked on this one early return.
            if type(click_result) is not dict and click_result is not None:
                raise TypeError("Expected %s, got %.200s" % ("dict", tp_name(type(click_result))))
            return click_result
        await asyncio.sleep(0.2)
        kb = KeyboardController("fast")
        type_result = await kb.type_text(value, clear_first=clear_first)
        return {"success": True, "label": label_text, "value": value,
                "clicked_at": click_result.get("clicked_at"), "typed": type_result}


click_text = SeekPress.click_text
