"""A stand-in for the two PyAutoGUI calls the agent uses, over corvane's desktops.

Real PyAutoGUI cannot be installed here.  This module offers locateOnScreen
by exact template search on a screenshot of the current desktop backend
(corvane.pc.desktop.current(), or the X11 display), and center.  Tests put it
into sys.modules["pyautogui"]; it is not part of the corvane package.
"""

import os
from collections import namedtuple

from corvane.pc import desktop
from corvane.pc.pixels import Image

Box = namedtuple("Box", "left top width height")
Point = namedtuple("Point", "x y")


def screenshot():
    """The current desktop's screen as a corvane.pc.pixels.Image."""
    return desktop.current().screenshot()


def _picture(image):
    if isinstance(image, Image):
        return image
    return Image.load_png(os.fspath(image))


def locateOnScreen(image, confidence=0.999, **_ignored):
    """The first exact occurrence of image (a PNG path or an Image), or None.

    The search is exact whatever confidence says: the pictures we look for
    are drawn pixel for pixel, and exactness keeps the answer unambiguous.
    """
    if not 0 <= float(confidence) <= 1:
        raise ValueError("confidence must be between 0 and 1")
    template = _picture(image)
    found = screenshot().find(template)
    if not found:
        return None
    left, top = found[0]
    return Box(left, top, template.width, template.height)


def center(coords):
    """The centre point of a box, as PyAutoGUI computes it."""
    return Point(int(coords[0] + coords[2] / 2), int(coords[1] + coords[3] / 2))
