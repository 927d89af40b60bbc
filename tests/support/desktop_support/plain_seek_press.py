"""SeekPress written in plain Python: the behaviour the compiled
corvane.pc.seek_press.SeekPress has, for comparing against it and for
running a desktop session before the extension is built.

As in the compiled class, a call checks and converts its arguments at once
(so a bad argument raises at the call, before a coroutine exists) and
returns a coroutine that does the work when awaited: the steps of
seek_press_twin, which this class only puts its checks in front of.
"""

import logging
from typing import Any  # noqa: F401  (named in the annotations)

import seek_press_twin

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


class SeekPress(seek_press_twin.SeekPress):
    _steps = seek_press_twin.SeekPress

    def click_text(self, target, button="left", double=False, region=None, timeout=5.0, retry_interval=1.0):
        double = bool(double)
        timeout = float(timeout)
        retry_interval = float(retry_interval)
        _need_str("target", target)
        _need_str("button", button)
        return self._steps.click_text(self, target, button, double, region, timeout, retry_interval)

    def click_near_text(self, target, offset_x=0, offset_y=0, button="left", region=None):
        offset_x = _to_int("offset_x", offset_x)
        offset_y = _to_int("offset_y", offset_y)
        _need_str("target", target)
        _need_str("button", button)
        return self._steps.click_near_text(self, target, offset_x, offset_y, button, region)

    def click_color(self, hex_color, tolerance=20, button="left", region=None):
        tolerance = _to_int("tolerance", tolerance)
        _need_str("hex_color", hex_color)
        _need_str("button", button)
        return self._steps.click_color(self, hex_color, tolerance, button, region)

    def click_image(self, image_path, button="left", confidence=0.8):
        confidence = float(confidence)
        _need_str("image_path", image_path)
        _need_str("button", button)
        return self._steps.click_image(self, image_path, button, confidence)

    def type_into(self, label_text, value, offset_x=200, offset_y=0, clear_first=True, region=None):
        offset_x = _to_int("offset_x", offset_x)
        offset_y = _to_int("offset_y", offset_y)
        clear_first = bool(clear_first)
        _need_str("label_text", label_text)
        _need_str("value", value)
        return self._steps.type_into(self, label_text, value, offset_x, offset_y, clear_first, region)
