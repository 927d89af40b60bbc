"""The desktop backend for a live X11 display.

The screen, the window tree, the pointer and the keyboard focus are read
in-process through libX11 (corvane.pc.xlib); text is read by tesseract
(corvane.pc.ocr, in-process when libtesseract loads), window by window
(corvane.pc.recognition); xdotool, run as a subprocess with an argument
list (no shell), moves, clicks and types.  The display is fixed when the
backend is made (DISPLAY by default) and passed to each tool explicitly.
"""

import asyncio
import os
import subprocess

from corvane.pc import xlib
from corvane.pc.geometry import region_box
from corvane.pc.ocr import shared_reader
from corvane.pc.pixels import color_places
from corvane.pc.recognition import Recogniser

BUTTON_NUMBERS = {"left": "1", "middle": "2", "right": "3"}


class X11Error(RuntimeError):
    pass


class X11Desktop:
    def __init__(self, display=None, reader=None):
        display = display or os.environ.get("DISPLAY")
        if not display:
            raise X11Error("no X display: set DISPLAY or pass display")
        self.display = display
        self._x = None
        self.reader = reader or shared_reader()
        self.recogniser = Recogniser(self.reader, self.reader.workers)
        self._clicked = None  # the top-level window of the last click, for the keyboard

    def __repr__(self):
        return f"X11Desktop({self.display!r})"

    @property
    def x(self):
        """The libX11 connection (opened at first use)."""
        if self._x is None:
            try:
                self._x = xlib.XDisplay(self.display)
            except xlib.XlibError as exc:
                raise X11Error(str(exc)) from None
        return self._x

    def close(self):
        """Close the connection to the display (a later call opens a new one)."""
        if self._x is not None:
            self._x.close()
            self._x = None

    def _xcall(self, method, *args):
        try:
            return getattr(self.x, method)(*args)
        except xlib.XlibError as exc:
            raise X11Error(str(exc)) from None

    def _env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        return env

    async def _run(self, *argv, stdin=None):
        proc = await asyncio.create_subprocess_exec(
            *argv, env=self._env(),
            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = await proc.communicate(stdin)
        if proc.returncode != 0:
            raise X11Error(f"{argv[0]} failed ({proc.returncode}): {err.decode(errors='replace').strip()}")
        return out

    # -- pixels -------------------------------------------------------------

    def screenshot(self):
        """The whole screen as an Image (a plain call: PyAutoGUI's calls are plain too)."""
        return self._xcall("screenshot")

    async def _grab(self):
        return self.screenshot()

    async def _windows(self):
        return self._xcall("window_tree")

    # -- the services' calls ------------------------------------------------

    async def find_text(self, target, region):
        shot = await self._grab()
        box = region_box(region, shot.width, shot.height)
        if box[2] <= box[0] or box[3] <= box[1]:
            return []
        tops, leaves = await self._windows()
        return await self.recogniser.find(shot, box, tops, leaves, target)

    async def read_words(self, image):
        """The words tesseract reads in image as it stands, boxes in the image's pixels."""
        (words,) = await self.reader.read_many([image], [96])
        return words

    async def find_color(self, color, tolerance, region, max_results):
        shot = await self._grab()
        x0, y0, x1, y1 = region_box(region, shot.width, shot.height)
        return color_places(shot, color, tolerance, (x0, y0, x1 - x0, y1 - y0), max_results)

    async def click(self, x, y, button):
        await self._run("xdotool", "mousemove", str(round(x)), str(round(y)),
                        "click", BUTTON_NUMBERS[button])
        self._clicked = self._window_at(x, y)

    async def double_click(self, x, y):
        await self._run("xdotool", "mousemove", str(round(x)), str(round(y)),
                        "click", "--repeat", "2", "--delay", "60", "1")
        self._clicked = self._window_at(x, y)

    def _window_at(self, x, y):
        return self._xcall("top_window_at", round(x), round(y))

    async def type_text(self, text, clear_first, delay_ms):
        await self.focus_for_typing()
        if clear_first:
            # Select all, then delete.  Ctrl+A selects all in most toolkits;
            # where it means "start of line" instead (Tk, Emacs bindings)
            # Shift+End then selects to the end, so the field empties either way.
            await self._run("xdotool", "key", "--clearmodifiers", "ctrl+a", "shift+End", "Delete")
        if text:
            await self._run("xdotool", "type", "--delay", str(delay_ms), "--", text)

    async def focus_for_typing(self):
        """Give the keyboard focus to the window clicked last, and check that it has it.

        Without a window manager nobody moves the focus on a click: X sends
        keystrokes to the window under the pointer only if that window has
        seen the pointer enter, and a dialog that opened under a resting
        pointer has not, so it would never see what is typed.  When no click
        was made through this backend, or the window clicked has closed
        since (a button that ends its dialog), the window that has the focus
        keeps it, else the one under the pointer gets it.  Raises X11Error
        when no window can take the keystrokes: typing then would reach
        nothing.
        """
        window = self._clicked
        if window is not None:
            try:
                focus = self.x.give_focus(window)
            except xlib.XlibError:
                self._clicked = window = None  # closed since the click
        if window is None:
            focus = self._xcall("focus")
            if focus not in (None, xlib.POINTER_ROOT):
                return focus
            window = self._xcall("top_window_under_pointer")
            if window is None:
                raise X11Error("nothing to type into: no window has the keyboard focus and none is "
                               "under the pointer; nothing was typed")
            try:
                focus = self.x.give_focus(window)
            except xlib.XlibError as exc:
                raise X11Error(f"cannot give the keyboard focus to window {window:#x}: {exc}; "
                               f"nothing was typed") from None
        if focus in (None, xlib.POINTER_ROOT) or not self._xcall("is_within", focus, window):
            raise X11Error(f"window {window:#x} did not take the keyboard focus (it went to "
                           f"{focus!r}); nothing was typed")
        return focus
