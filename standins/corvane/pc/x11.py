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
import time

from corvane.pc import fields, xlib
from corvane.pc.geometry import region_box
from corvane.pc.ocr import SINGLE_LINE, shared_reader
from corvane.pc.pixels import color_places
from corvane.pc.recognition import Recogniser

BUTTON_NUMBERS = {"left": "1", "middle": "2", "right": "3"}

# Two presses on one spot within a toolkit's double-click interval are a
# double click to it.  Tk's 500 ms is the longest at the stock settings
# (GTK and Qt take 400 ms, Xt and Motif 200 ms), so a click near the last
# one waits until that much has passed since it (with a margin for the
# server's own time stamps).
DOUBLE_CLICK_INTERVAL = 0.5
DOUBLE_CLICK_MARGIN = 0.05
SAME_SPOT = 10  # pixels in either direction

# How long a field has to show what the clearing keys did (a program
# redraws within milliseconds; a busy machine may take longer, and a field
# that was empty already never changes), and the steps of looking.
REDRAW_WAIT = 0.5
REDRAW_WAIT_AGAIN = 2.0
REDRAW_STEP = 0.03
# A text cursor blinks (FOX every 0.5 s, GTK 0.6 s, Qt 0.5 s on, 0.5 s off);
# text does not.  What is still read after clearing is looked at again over
# more than one blink period: a field that reads empty in any look shows
# only its cursor.
BLINK_LOOKS = 5
BLINK_STEP = 0.3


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
        self._last_click = None  # (monotonic time, x, y) of the last click made here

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
        # Off the loop's thread: a screenshot of a big screen takes a few
        # milliseconds of copying, and the loop has other work.
        return await asyncio.get_running_loop().run_in_executor(None, self.screenshot)

    async def _windows(self):
        return await asyncio.get_running_loop().run_in_executor(None, self._xcall, "window_tree")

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
        await self._after_last_click(x, y)
        await self._run("xdotool", "mousemove", str(round(x)), str(round(y)),
                        "click", BUTTON_NUMBERS[button])
        self._clicked_at(x, y)

    async def double_click(self, x, y):
        await self._after_last_click(x, y)
        self._xcall("press_at", round(x), round(y), 1, 2)
        self._clicked_at(x, y)

    async def _triple_click(self, x, y):
        await self._after_last_click(x, y)
        self._xcall("press_at", round(x), round(y), 1, 3)
        self._clicked_at(x, y)

    async def _after_last_click(self, x, y):
        """Wait until a click at (x, y) can no longer join the last one into a double click."""
        if self._last_click is None:
            return
        at, lx, ly = self._last_click
        if abs(x - lx) <= SAME_SPOT and abs(y - ly) <= SAME_SPOT:
            wait = at + DOUBLE_CLICK_INTERVAL + DOUBLE_CLICK_MARGIN - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)

    def _clicked_at(self, x, y):
        self._last_click = (time.monotonic(), x, y)
        self._clicked = self._window_at(x, y)

    def _window_at(self, x, y):
        return self._xcall("top_window_at", round(x), round(y))

    async def type_text(self, text, clear_first, delay_ms):
        await self.focus_for_typing()
        if clear_first:
            await self.clear_field()
        if text:
            repeat = self._xcall("set_autorepeat", False)
            try:
                await self._run("xdotool", "type", "--delay", str(delay_ms), "--", text)
            finally:
                if repeat:
                    self._xcall("set_autorepeat", True)

    # -- emptying a field -----------------------------------------------------

    def toolkit(self, window):
        """What draws the top-level window: "terminal", a toolkit's name, or None."""
        names, pid, motif = self._xcall("client_facts", window)
        return fields.toolkit_of(names, fields.process_libraries(pid), motif)

    async def clear_field(self):
        """Empty the focused field with its toolkit's own keys, and confirm
        by reading it that it shows nothing; the next way is tried while it
        still does.  Raises X11Error, with nothing typed, when every way
        leaves text in it.

        The field is the one at the last click; without a click made here
        (or when the window clicked has gone) the focused window's toolkit
        decides and what it shows cannot be read.
        """
        window, point = self._clicked, None
        if window is not None and self._last_click is not None:
            point = self._last_click[1:]
        else:
            window = self._xcall("focus")
            if window in (None, xlib.POINTER_ROOT):
                window = None
        kind = self.toolkit(window) if window is not None else None
        view = self._field_view(kind, point)
        before = self._look(view)
        left = None
        for way in fields.ways_to_clear(kind):
            if way is fields.TRIPLE_CLICK:
                if point is None:
                    continue
                await self._triple_click(*point)
                await self._run("xdotool", "key", "--clearmodifiers", *way[1:])
            else:
                await self._run("xdotool", "key", "--clearmodifiers", *way)
            if view is None:
                return
            left = await self._left_in_field(kind, view, before, REDRAW_WAIT)
            if left:
                # Perhaps only slow to redraw: look once more, longer.
                left = await self._left_in_field(kind, view, before, REDRAW_WAIT_AGAIN)
            if left and kind != "terminal":
                left = await self._left_after_blinks(kind, view, left)
            if not left:
                return
            before = self._look(view)
        raise X11Error(f"the field at ({point[0]}, {point[1]}) still shows {left!r} after clearing it "
                       f"({kind or 'unknown toolkit'}); nothing was typed")

    def _field_view(self, kind, point):
        """Where the field at point shows on the screen, (x, y, width, height), or None."""
        if point is None:
            return None
        x, y = round(point[0]), round(point[1])
        _, box = self._xcall("window_at", x, y)
        if kind == "terminal":
            return box
        if fields.field_sized(box):
            return box
        shot = self.screenshot()
        inner = fields.bordered_box(shot, x, y)
        return inner

    def _look(self, view):
        return None if view is None else self._xcall("screenshot", view)

    async def _left_in_field(self, kind, view, before, wait):
        """What the field still shows (a text; empty when nothing), once it has
        redrawn since before (or wait seconds have passed) and stays still."""
        image = self._look(view)
        deadline = time.monotonic() + wait
        while image.data == before.data and time.monotonic() < deadline:
            await asyncio.sleep(REDRAW_STEP)
            image = self._look(view)
        while True:  # settled: two looks alike
            await asyncio.sleep(REDRAW_STEP)
            again = self._look(view)
            if again.data == image.data or time.monotonic() >= deadline + wait:
                break
            image = again
        if kind == "terminal":
            empty = await asyncio.to_thread(fields.terminal_line_empty, image)
            return "" if empty in (True, None) else "text after the cursor"
        inset = image.crop(2, 2, image.width - 4, image.height - 4)
        bg = fields.background_at(inset, inset.width // 2, inset.height // 2, reach=inset.height // 2)
        clean = await asyncio.to_thread(fields.paint_out_bars, inset, bg)
        if clean.data == type(clean).filled(clean.width, clean.height, bg).data:
            return ""
        (words,) = await self.reader.read_many([clean.scaled(3)], [288], [SINGLE_LINE])
        words = [w._replace(x=w.x // 3, y=w.y // 3, width=max(1, w.width // 3), height=max(1, w.height // 3))
                 for w in words]
        shown = fields.plain_words(words, clean, bg)
        return " ".join(w.text for w in shown)

    async def _left_after_blinks(self, kind, view, left):
        """What the field shows in every look over a blink period: empty as
        soon as one look reads nothing, since only a cursor comes and goes."""
        for _ in range(BLINK_LOOKS):
            await asyncio.sleep(BLINK_STEP)
            shown = await self._left_in_field(kind, view, self._look(view), 0)
            if not shown:
                return ""
        return left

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
