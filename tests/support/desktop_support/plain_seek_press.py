"""SeekPress written in plain Python: the behaviour the compiled
corvane.pc.seek_press.SeekPress has, for comparing against it and for
running a desktop session before the extension is built.

As in the compiled class, a call checks and converts its arguments at once
(so a bad argument raises at the call, before a coroutine exists) and
returns a coroutine that does the work when awaited.
"""

import asyncio
import logging
from typing import Any  # noqa: F401  (named in the annotations)

logger = logging.getLogger("corvane.pc.seek_press")


def _need_str(name, value):
    if type(value) is not str:
        note = ". Subclasses of built-in types are rejected." if isinstance(value, str) else ""
        raise TypeError(f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__}){note}")


def _to_int(name, value):
    if type(value) is int:
        return value
    if isinstance(value, (int, float)) or hasattr(value, "__index__") or hasattr(value, "__int__") \
            or hasattr(value, "__float__"):
        return int(value)
    raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {type(value).__name__})")


class SeekPress:
    def __init__(self, mouse, screen):
        self._mouse = mouse
        self._screen = screen

    def click_text(self, target, button="left", double=False, region=None, timeout=5.0, retry_interval=1.0):
        double = bool(double)
        timeout = float(timeout)
        retry_interval = float(retry_interval)
        _need_str("target", target)
        _need_str("button", button)
        return self._click_text(target, button, double, region, timeout, retry_interval)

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

    def click_near_text(self, target, offset_x=0, offset_y=0, button="left", region=None):
        offset_x = _to_int("offset_x", offset_x)
        offset_y = _to_int("offset_y", offset_y)
        _need_str("target", target)
        _need_str("button", button)
        return self._click_near_text(target, offset_x, offset_y, button, region)

    async def _click_near_text(self, target, offset_x, offset_y, button, region):
        result = await self._screen.find_text(target, region=region)
        if not (result.get("found") and result.get("matches")):
            return {"success": False, "target": target, "error": f"Text '{target}' not found on screen"}
        match = result["matches"][0]
        cx = match.get("x", 0) + match.get("width", 0) // 2 + offset_x
        cy = match.get("y", 0) + match.get("height", 0) // 2 + offset_y
        click_result = await self._mouse.click(cx, cy, button=button)
        return {"success": True, "target": target, "offset": (offset_x, offset_y), "clicked_at": (cx, cy),
                "match": match, "click": click_result}

    def click_color(self, hex_color, tolerance=20, button="left", region=None):
        tolerance = _to_int("tolerance", tolerance)
        _need_str("hex_color", hex_color)
        _need_str("button", button)
        return self._click_color(hex_color, tolerance, button, region)

    async def _click_color(self, hex_color, tolerance, button, region):
        result = await self._screen.find_color(hex_color, tolerance=tolerance, region=region, max_results=1)
        if not (result.get("found") and result.get("matches")):
            return {"success": False, "color": hex_color, "error": f"Color {hex_color} not found on screen"}
        match = result["matches"][0]
        click_result = await self._mouse.click(match["x"], match["y"], button=button)
        return {"success": True, "color": hex_color, "clicked_at": (match["x"], match["y"]), "click": click_result}

    def click_image(self, image_path, button="left", confidence=0.8):
        confidence = float(confidence)
        _need_str("image_path", image_path)
        _need_str("button", button)
        return self._click_image(image_path, button, confidence)

    async def _click_image(self, image_path, button, confidence):
        try:
            import pyautogui
            location = pyautogui.locateOnScreen(image_path, confidence=confidence)
            if not location:
                return {"success": False, "image": image_path, "error": "Image not found on screen"}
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

    def type_into(self, label_text, value, offset_x=200, offset_y=0, clear_first=True, region=None):
        offset_x = _to_int("offset_x", offset_x)
        offset_y = _to_int("offset_y", offset_y)
        clear_first = bool(clear_first)
        _need_str("label_text", label_text)
        _need_str("value", value)
        return self._type_into(label_text, value, offset_x, offset_y, clear_first, region)

    async def _type_into(self, label_text, value, offset_x, offset_y, clear_first, region):
        from corvane.pc.keyboard import KeyboardController
        click_result = await self.click_near_text(label_text, offset_x=offset_x, offset_y=offset_y, region=region)
        if not click_result.get("success"):
            if click_result is not None and type(click_result) is not dict:
                raise TypeError(f"Expected dict, got {type(click_result).__name__}")
            return click_result
        await asyncio.sleep(0.2)
        kb = KeyboardController("fast")
        type_result = await kb.type_text(value, clear_first=clear_first)
        return {"success": True, "label": label_text, "value": value,
                "clicked_at": click_result.get("clicked_at"), "typed": type_result}
