"""A stand-in for the two PyAutoGUI calls the agent uses, over corvane's desktops.

Real PyAutoGUI cannot be installed here.  This module offers locateOnScreen,
on a screenshot of the current desktop backend (corvane.pc.desktop.current(),
or the X11 display), and center.  Tests put it into sys.modules["pyautogui"];
it is not part of the corvane package.
"""

import os
from collections import namedtuple

from corvane.pc import desktop, templates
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
    """The first place where image (a PNG path or an Image) is on the screen, or None.

    As in PyAutoGUI with OpenCV, a place matches when its normalised
    correlation with the image (1.0: exact) is at least confidence; the
    first such place in reading order is reported at its best alignment.
    Without OpenCV the match is exact, with a RuntimeWarning saying so
    (corvane.pc.templates).
    """
    confidence = float(confidence)
    if not 0 <= confidence <= 1:
        raise ValueError("confidence must be between 0 and 1")
    template = _picture(image)
    found = templates.locate(screenshot(), template, confidence)
    if found is None:
        return None
    left, top, _score = found
    return Box(left, top, template.width, template.height)


def center(coords):
    """The centre point of a box, as PyAutoGUI computes it."""
    return Point(int(coords[0] + coords[2] / 2), int(coords[1] + coords[3] / 2))
