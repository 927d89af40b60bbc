"""The parts of the X11 desktop that run without a display: reading
tesseract's TSV, arranging words into lines, the tool command lines and the
keyboard focus (on a fake libX11), and the stand-in PyAutoGUI over the
in-memory desktop."""

import asyncio
import os
import tempfile
import unittest

from corvane.pc import desktop, templates, xlib
from corvane.pc.desktop import MemoryDesktop
from corvane.pc.keyboard import KeyboardController
from corvane.pc.mouse import MouseController
from corvane.pc.pixels import Image
from corvane.pc.ocr import parse_tsv
from corvane.pc.textmatch import Word, find_in_lines, group_lines
from corvane.pc.x11 import X11Desktop, X11Error

from desktop_support import pyautogui

HEADER = "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"


def tsv(*rows):
    return HEADER + "".join("\t".join(str(v) for v in row) + "\n" for row in rows)


class TsvTest(unittest.TestCase):
    def test_word_rows_only_confident_and_non_empty(self):
        text = tsv(
            (1, 1, 0, 0, 0, 0, 0, 0, 1280, 800, -1, ""),
            (4, 1, 1, 1, 1, 0, 73, 65, 71, 10, -1, ""),
            (5, 1, 1, 1, 1, 1, 73, 65, 71, 10, 96.5, "Username"),
            (5, 1, 2, 1, 1, 1, 99, 146, 19, 10, 85.8, "OK"),
            (5, 1, 3, 1, 1, 1, 10, 10, 3, 30, 12.0, "|"),
            (5, 1, 4, 1, 1, 1, 40, 40, 5, 5, 95.0, "   "),
            (5, 1, 5, 1, 1, 1, 50, 50, 9, 9, 91.0, 'say "hi'),
        )
        self.assertEqual(parse_tsv(text), [
            Word("Username", 73, 65, 71, 10), Word("OK", 99, 146, 19, 10), Word('say "hi', 50, 50, 9, 9)])


class GroupLinesTest(unittest.TestCase):
    def test_lines_from_loose_boxes(self):
        words = [
            Word("in", 60, 11, 14, 12), Word("Please", 10, 10, 44, 14), Word("sign", 80, 10, 30, 14),
            Word("Username", 10, 50, 70, 12), Word("alice", 200, 50, 40, 12),  # far apart: two columns
            Word("OK", 30, 100, 20, 12), Word("Cancel", 60, 101, 50, 12),
        ]
        lines = group_lines(words)
        self.assertEqual([[w.text for w in line] for line in lines],
                         [["Please", "in", "sign"], ["Username"], ["alice"], ["OK", "Cancel"]])
        self.assertEqual(find_in_lines(lines, "please IN sign"),
                         [{"x": 10, "y": 10, "width": 100, "height": 14, "text": "Please in sign"}])
        self.assertEqual(find_in_lines(lines, "Username alice"), [])

    def test_words_on_different_rows_stay_apart(self):
        # Boxes overlapping by less than half the smaller height are two rows.
        lines = group_lines([Word("top", 10, 10, 30, 12), Word("next", 45, 17, 30, 12)])
        self.assertEqual([[w.text for w in line] for line in lines], [["top"], ["next"]])


class FakeX:
    """The libX11 side of an X11Desktop: a few top-level windows, the focus, the pointer."""

    def __init__(self, windows=(), focus=None, under_pointer=None, refuses=(), redirects=None, stolen_by=None):
        self.windows = list(windows)  # (id, (x, y, width, height)), top of the stack last
        self.focused = focus
        self.under_pointer = under_pointer
        self.refuses = set(refuses)   # windows that are gone: XSetInputFocus fails
        self.redirects = redirects or {}  # frame -> client that takes the focus instead
        self.stolen_by = stolen_by  # a window that takes the focus away at once
        self.given = []

    def top_window_at(self, x, y):
        for window, (wx, wy, ww, wh) in reversed(self.windows):
            if wx <= x < wx + ww and wy <= y < wy + wh:
                return window
        return None

    def focus(self):
        return self.focused

    def top_window_under_pointer(self):
        return self.under_pointer

    def give_focus(self, window):
        self.given.append(window)
        if window in self.refuses:
            raise xlib.XlibError("X error 8 (request 42)")
        self.focused = self.stolen_by or self.redirects.get(window, window)
        return self.focused

    def is_within(self, window, top):
        return window == top or self.redirects.get(top) == window


class CommandLineTest(unittest.TestCase):
    """What the X11 backend asks xdotool and libX11 to do (captured, not run)."""

    def setUp(self):
        self.backend = X11Desktop(":99")
        self.backend._x = FakeX(windows=[(0x400001, (0, 0, 100, 100)), (0x600001, (50, 50, 100, 100))])
        self.calls = []

        async def fake_run(*argv, stdin=None):
            self.calls.append(argv)
            return b""

        self.backend._run = fake_run

    def test_mouse(self):
        mouse = MouseController(self.backend)
        cases = [
            (lambda: mouse.click(10, 20), ("xdotool", "mousemove", "10", "20", "click", "1"), 0x400001),
            (lambda: mouse.click(10.6, 20.2, button="right"),
             ("xdotool", "mousemove", "11", "20", "click", "3"), 0x400001),
            (lambda: mouse.click(0, 0, button="middle"), ("xdotool", "mousemove", "0", "0", "click", "2"), 0x400001),
            (lambda: mouse.double_click(60, 60),
             ("xdotool", "mousemove", "60", "60", "click", "--repeat", "2", "--delay", "60", "1"), 0x600001),
            (lambda: mouse.click(170, 20), ("xdotool", "mousemove", "170", "20", "click", "1"), None),
        ]
        for call, argv, window in cases:
            with self.subTest(argv=argv):
                self.calls.clear()
                asyncio.run(call())
                self.assertEqual(self.calls, [argv])
                self.assertEqual(self.backend._clicked, window)

    def test_keyboard(self):
        keyboard = KeyboardController("fast", backend=self.backend)
        asyncio.run(MouseController(self.backend).click(60, 60))
        asyncio.run(keyboard.type_text("-rf ä"))
        asyncio.run(keyboard.type_text("x", clear_first=True))
        asyncio.run(keyboard.type_text("", clear_first=True))
        clear = ("xdotool", "key", "--clearmodifiers", "ctrl+a", "shift+End", "Delete")
        self.assertEqual(self.calls[1:], [
            ("xdotool", "type", "--delay", "2", "--", "-rf ä"),  # "--": a text is never an option
            clear, ("xdotool", "type", "--delay", "2", "--", "x"),
            clear,
        ])
        # Each typing gave the clicked window the focus first.
        self.assertEqual(self.backend._x.given, [0x600001] * 3)

    def test_focus_before_typing(self):
        frame, client = 0x600001, 0x600005
        cases = [
            # what FakeX holds, the window clicked, the focus given to, the focus at the end
            ("clicked window takes it", {}, frame, [frame], frame),
            ("a window manager's frame hands it to its client", {"redirects": {frame: client}}, frame,
             [frame], client),
            ("no click: the focused window keeps it", {"focus": 0x400001}, None, [], 0x400001),
            ("no click, focus follows the pointer: the window under it", {"focus": xlib.POINTER_ROOT,
                                                                            "under_pointer": frame},
             None, [frame], frame),
            ("the clicked window closed since: the focused one keeps it",
             {"focus": 0x400001, "refuses": {frame}}, frame, [frame], 0x400001),
            ("the clicked window closed since: the one under the pointer",
             {"focus": None, "refuses": {frame}, "under_pointer": 0x400001}, frame, [frame, 0x400001], 0x400001),
        ]
        for name, fake, clicked, given, focused in cases:
            with self.subTest(name):
                self.backend._x = FakeX(**fake)
                self.backend._clicked = clicked
                self.calls.clear()
                asyncio.run(self.backend.type_text("hi", False, 2))
                self.assertEqual(self.backend._x.given, given)
                self.assertEqual(self.backend._x.focused, focused)
                self.assertEqual(self.calls, [("xdotool", "type", "--delay", "2", "--", "hi")])

    def test_typing_that_would_reach_nothing_raises(self):
        cases = [
            ("nothing focused, nothing under the pointer", {"focus": xlib.POINTER_ROOT}, None,
             "nothing to type into"),
            ("no focus at all", {"focus": None}, None, "nothing to type into"),
            ("the clicked window is gone, and nothing else", {"refuses": {0x600001}}, 0x600001,
             "nothing to type into"),
            ("the window under the pointer refuses", {"refuses": {0x600001}, "under_pointer": 0x600001}, None,
             "cannot give the keyboard focus"),
            ("the focus went elsewhere", {"stolen_by": 0x999}, 0x600001,
             "did not take the keyboard focus"),
        ]
        for name, fake, clicked, text in cases:
            with self.subTest(name):
                self.backend._x = FakeX(**fake)
                self.backend._clicked = clicked
                self.calls.clear()
                with self.assertRaises(X11Error) as caught:
                    asyncio.run(KeyboardController("fast", backend=self.backend).type_text("hi", clear_first=True))
                self.assertIn(text, str(caught.exception))
                self.assertIn("nothing was typed", str(caught.exception))
                self.assertEqual(self.calls, [])

    def test_display_is_required(self):
        saved = os.environ.pop("DISPLAY", None)
        try:
            with self.assertRaises(X11Error):
                X11Desktop()
        finally:
            if saved is not None:
                os.environ["DISPLAY"] = saved


class StandInPyAutoGUITest(unittest.TestCase):
    def setUp(self):
        self.screen = MemoryDesktop(200, 120)
        self.addCleanup(desktop.use, None)
        desktop.use(self.screen)
        self.picture = Image(5, 4, bytes((i * 7) % 256 for i in range(5 * 4 * 3)))

    def test_locate_and_center(self):
        self.screen.add_picture(150, 90, self.picture)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "p.png")
            self.picture.save_png(path)
            box = pyautogui.locateOnScreen(path, confidence=0.8)
        self.assertEqual((box.left, box.top, box.width, box.height), (150, 90, 5, 4))
        point = pyautogui.center(box)
        self.assertEqual((point.x, point.y), (152, 92))

    def test_absent_or_partly_covered_picture_is_not_found(self):
        self.assertIsNone(pyautogui.locateOnScreen(self.picture))
        self.screen.add_picture(10, 10, self.picture)
        self.screen.add_rect(14, 13, 1, 1, "#ffffff")  # one pixel differs
        self.assertIsNone(pyautogui.locateOnScreen(self.picture))

    def test_bad_confidence(self):
        with self.assertRaises(ValueError):
            pyautogui.locateOnScreen(self.picture, confidence=1.5)


def gradient(width, height, shift=0):
    """A picture with detail everywhere; shift adds to every channel (a small colour change)."""
    return Image(width, height, bytes(min(255, max(0, v + shift)) for y in range(height) for x in range(width)
                                      for v in ((x * 9 + y * 3) % 200, (y * 7) % 200, (x * 5 + y * 11) % 200)))


@unittest.skipIf(templates.why_exact(), templates.why_exact())
class ConfidenceTest(unittest.TestCase):
    """locateOnScreen scores places by OpenCV's normalised correlation."""

    def setUp(self):
        self.screen = MemoryDesktop(400, 300, background="#202020")
        self.addCleanup(desktop.use, None)
        desktop.use(self.screen)
        self.picture = gradient(40, 40)

    def test_near_matches_by_confidence(self):
        shifted = gradient(40, 40, shift=12)   # every channel 12 higher
        noisy = self.picture.copy()
        for i in range(0, len(noisy.data), 7):  # one byte in seven off by 30
            noisy.data[i] = (noisy.data[i] + 30) % 256
        self.screen.add_picture(300, 200, shifted)
        self.screen.add_picture(50, 40, noisy)
        other = Image(40, 40, bytes(reversed(self.picture.data)))
        cases = [
            # the correlation is of the differences from the mean: a uniform
            # change of colour keeps the score at 1
            (self.picture, 0.999, (300, 200)),
            (self.picture, 0.9, (50, 40)),     # the first in reading order that reaches it
            (shifted, 1.0, (300, 200)),        # exact
            (noisy, 0.999, (50, 40)),
            (other, 0.5, None),
        ]
        for template, confidence, place in cases:
            with self.subTest(confidence=confidence, place=place):
                box = pyautogui.locateOnScreen(template, confidence=confidence)
                if place is None:
                    self.assertIsNone(box)
                else:
                    self.assertEqual(tuple(box), (*place, 40, 40))

    def test_best_alignment_is_reported(self):
        # With a low confidence, places a pixel off already reach it; the
        # reported place is the exact one, not the first pixel of the peak.
        self.screen.add_picture(123, 77, self.picture)
        box = pyautogui.locateOnScreen(self.picture, confidence=0.5)
        self.assertEqual(tuple(box), (123, 77, 40, 40))

    def test_a_flat_picture_is_looked_for_exactly(self):
        # One colour has no correlation with anything (OpenCV scores it 1.0
        # everywhere): it is found only where that colour is.
        flat = Image.filled(10, 10, (250, 10, 10))
        self.assertIsNone(pyautogui.locateOnScreen(flat, confidence=0.5))
        self.screen.add_rect(70, 60, 12, 12, "#fa0a0a")
        self.assertEqual(tuple(pyautogui.locateOnScreen(flat, confidence=0.5)), (70, 60, 10, 10))

    def test_without_opencv_the_match_is_exact_and_says_so(self):
        self.addCleanup(templates._reset_for_tests)
        templates._reset_for_tests(why="OpenCV is not available (test)")
        self.screen.add_picture(10, 10, gradient(40, 40, shift=12))
        with self.assertWarnsRegex(RuntimeWarning, "OpenCV is not available .*matched exactly"):
            self.assertIsNone(pyautogui.locateOnScreen(self.picture, confidence=0.5))
        self.screen.add_picture(200, 100, self.picture)
        self.assertEqual(tuple(pyautogui.locateOnScreen(self.picture, confidence=0.5)), (200, 100, 40, 40))


if __name__ == "__main__":
    unittest.main()
