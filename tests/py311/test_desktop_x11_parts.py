"""The parts of the X11 desktop that run without a display: reading
tesseract's TSV, arranging words into lines, the tool command lines and the
keyboard focus (on a fake libX11), and the stand-in PyAutoGUI over the
in-memory desktop."""

import asyncio
import os
import sys
import tempfile
import unittest
from unittest import mock

from corvane.pc import desktop, fields, templates, x11, xlib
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

    def __init__(self, windows=(), focus=None, under_pointer=None, refuses=(), redirects=None, stolen_by=None,
                 facts=None, field=None, shows=None):
        self.windows = list(windows)  # (id, (x, y, width, height)), top of the stack last
        self.facts = facts or {}  # window -> (WM_CLASS, pid, Motif's protocol)
        self.field = field        # the box of the widget window at every point, or None
        self.shows = shows or (lambda: Image.filled(300, 200, (255, 255, 255)))  # the screen, at each look
        self.calls = []  # presses made in-process, beside the test's record of tool runs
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

    def press_at(self, x, y, button, times):
        self.calls.append(("press_at", x, y, button, times))

    repeat = True  # the server's key repeat

    def set_autorepeat(self, on):
        before, self.repeat = self.repeat, on
        return before

    def client_facts(self, window):
        return self.facts.get(window, ((), None, False))

    def window_at(self, x, y):
        return (0x700001, self.field) if self.field else (None, None)

    def screenshot(self, box=None):
        shot = self.shows()
        return shot if box is None else shot.crop(*box)


class FakeReader:
    """Reads every picture as the given words."""

    workers = 1

    def __init__(self, words=()):
        self.words = list(words)
        self.read = 0

    async def read_many(self, images, dpis, modes=None):
        self.read += len(images)
        return [list(self.words) for _ in images]


class CommandLineTest(unittest.TestCase):
    """What the X11 backend asks xdotool and libX11 to do (captured, not run)."""

    def setUp(self):
        self.backend = X11Desktop(":99")
        self.backend._x = FakeX(windows=[(0x400001, (0, 0, 100, 100)), (0x600001, (50, 50, 100, 100))])
        self.calls = []

        async def fake_run(*argv, stdin=None):
            self.calls.append(argv)
            if argv[:2] == ("xdotool", "type"):
                self.repeat_while_typing.append(self.backend._x.repeat)
            return b""

        self.repeat_while_typing = []

        self.backend._run = fake_run
        self.backend._x.calls = self.calls

    def test_mouse(self):
        mouse = MouseController(self.backend)
        cases = [
            (lambda: mouse.click(10, 20), ("xdotool", "mousemove", "10", "20", "click", "1"), 0x400001),
            (lambda: mouse.click(10.6, 20.2, button="right"),
             ("xdotool", "mousemove", "11", "20", "click", "3"), 0x400001),
            (lambda: mouse.click(0, 0, button="middle"), ("xdotool", "mousemove", "0", "0", "click", "2"), 0x400001),
            # Both presses in one burst, in-process (a tool sleeping between them may wake too late).
            (lambda: mouse.double_click(60, 60), ("press_at", 60, 60, 1, 2), 0x600001),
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
        asyncio.run(keyboard.type_text("", clear_first=False))
        self.assertEqual(self.calls[1:], [
            ("xdotool", "type", "--delay", "2", "--", "-rf ä"),  # "--": a text is never an option
        ])
        # Each typing gave the clicked window the focus first.
        self.assertEqual(self.backend._x.given, [0x600001] * 2)
        # No key repeats while it types (a busy machine may hold a key down
        # past the repeat delay), and the repeat is back afterwards.
        self.assertEqual(self.repeat_while_typing, [False])
        self.assertIs(self.backend._x.repeat, True)

    def test_clearing_keys_by_the_window_clicked(self):
        key = ("xdotool", "key", "--clearmodifiers")
        triple = ("press_at", 60, 60, 1, 3)
        cases = [
            # WM_CLASS, Motif's protocol, what is sent before the typing
            (("xterm", "XTerm"), False, [key + ("ctrl+e", "ctrl+u")]),
            (("urxvt", "URxvt"), False, [key + ("ctrl+e", "ctrl+u")]),
            (("textShell", "NEdit"), True, [key + ("ctrl+slash", "BackSpace")]),
            # Nothing known of it: a triple click selects the line in most toolkits.
            (("prog", "Prog"), False, [triple, key + ("BackSpace",)]),
        ]
        for wm_class, motif, sent in cases:
            with self.subTest(wm_class=wm_class):
                self.backend._x.facts = {0x600001: (wm_class, None, motif)}
                asyncio.run(MouseController(self.backend).click(60, 60))
                self.calls.clear()
                asyncio.run(KeyboardController("fast", backend=self.backend).type_text("x", clear_first=True))
                self.assertEqual(self.calls, sent + [("xdotool", "type", "--delay", "2", "--", "x")])

    def test_a_field_that_still_shows_text_is_not_typed_into(self):
        field = (20, 20, 200, 30)
        blank = Image.filled(300, 200, (255, 255, 255))
        written = blank.copy()
        written.fill(30, 28, 60, 12, (0, 0, 0))  # text the keys never remove
        cases = [
            # what the field shows at each look, the words read there (in the
            # picture read, three times its size), typed?
            ("emptied by the first keys", [written] + [blank] * 50, [], True),
            ("still written after every way", [written] * 200, [Word("stays", 24, 18, 180, 36)], False),
        ]
        for name, looks, words, typed in cases:
            with self.subTest(name):
                looks = iter(looks)
                self.backend._x = FakeX(windows=[(0x600001, (0, 0, 300, 200))], field=field,
                                        facts={0x600001: (("t", "T"), None, True)},
                                        shows=lambda: next(looks))
                self.backend._x.calls = self.calls
                self.backend.reader = FakeReader(words)
                asyncio.run(MouseController(self.backend).click(60, 35))
                self.calls.clear()
                with mock.patch.object(x11, "REDRAW_WAIT", 0.05), mock.patch.object(x11, "REDRAW_WAIT_AGAIN", 0.05):
                    call = KeyboardController("fast", backend=self.backend).type_text("new", clear_first=True)
                    if typed:
                        asyncio.run(call)
                    else:
                        with self.assertRaises(X11Error) as caught:
                            asyncio.run(call)
                        self.assertEqual(str(caught.exception),
                                         "the field at (60, 35) still shows 'stays' after clearing it (motif); "
                                         "nothing was typed")
                self.assertEqual(("xdotool", "type", "--delay", "2", "--", "new") in self.calls, typed)
                self.assertEqual(self.calls[0], ("xdotool", "key", "--clearmodifiers", "ctrl+slash", "BackSpace"))
                if not typed:  # then the triple click, and nothing more
                    self.assertEqual(self.calls[1:], [("press_at", 60, 35, 1, 3),
                                                      ("xdotool", "key", "--clearmodifiers", "BackSpace")])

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


class FieldsTest(unittest.TestCase):
    """Telling the toolkit of a window, and reading a field's picture."""

    def test_toolkit_of_a_window(self):
        gtk = ["/usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32", "/usr/lib/x86_64-linux-gnu/libc.so.6"]
        qt_with_gtk_theme = ["/usr/lib/x86_64-linux-gnu/libQt5Widgets.so.5.15.8"] + gtk
        cases = [
            # WM_CLASS, libraries of its process (None: unknown), Motif's protocol, toolkit
            (("xterm", "XTerm"), ["/usr/lib/x86_64-linux-gnu/libXaw.so.7"], False, "terminal"),
            (("kitty", "kitty"), None, False, "terminal"),
            (("zenity", "Zenity"), gtk, False, "gtk"),
            (("featherpad", "FeatherPad"), qt_with_gtk_theme, False, "qt"),
            (("python3", "Python3"), ["/usr/lib/x86_64-linux-gnu/libwx_gtk3u_core-3.2.so.0"] + gtk, False, "gtk"),
            (("tk", "Tk"), ["/usr/lib/x86_64-linux-gnu/libtk8.6.so"], False, "tk"),
            (("python3", "Tk"), None, False, "tk"),  # Tk sets no _NET_WM_PID
            (("xcalc", "XCalc"), None, False, "athena"),
            (("xfe", "Xfe"), ["/usr/lib/x86_64-linux-gnu/libFOX-1.6.so.0"], False, "fox"),
            (("flsudoku", "Flsudoku"), ["/usr/lib/x86_64-linux-gnu/libfltk.so.1.3"], False, "fltk"),
            (("textShell", "NEdit"), None, True, "motif"),
            (("xedit", "Xedit"), ["/usr/lib/x86_64-linux-gnu/libXaw7.so.7"], False, "athena"),
            (("prog", "Prog"), None, False, None),
            ((), [], False, None),
        ]
        for wm_class, libraries, motif, kind in cases:
            with self.subTest(wm_class=wm_class):
                self.assertEqual(fields.toolkit_of(wm_class, libraries, motif), kind)
        self.assertIn(interpreter_path(), fields.process_libraries(os.getpid()))
        self.assertIsNone(fields.process_libraries(None))

    def entry(self, text_at=()):
        """A 300x80 window with an entry: a grey border round a white inside, a
        letter of two strokes at each x in text_at."""
        image = Image.filled(300, 80, (214, 214, 214))
        image.fill(40, 20, 200, 30, (128, 128, 128))
        image.fill(41, 21, 198, 28, (255, 255, 255))
        for x in text_at:
            image.fill(x, 28, 2, 12, (30, 30, 30))
            image.fill(x + 5, 28, 2, 12, (30, 30, 30))
        return image

    def test_the_border_round_a_point(self):
        self.assertEqual(fields.bordered_box(self.entry(), 100, 35), (41, 21, 198, 28))
        # On its text, as a click often is.
        self.assertEqual(fields.bordered_box(self.entry(text_at=(96,)), 100, 35), (41, 21, 198, 28))
        # Outside it, or in a picture with no border near: nothing.
        self.assertIsNone(fields.bordered_box(self.entry(), 100, 5))
        self.assertIsNone(fields.bordered_box(Image.filled(300, 80, (255, 255, 255)), 100, 35))

    def test_a_lone_cursor_is_no_text(self):
        inside = Image.filled(100, 20, (255, 255, 255))
        inside.fill(10, 3, 1, 14, (0, 0, 0))  # the insertion cursor
        self.assertEqual(fields.paint_out_bars(inside, (255, 255, 255)).data,
                         Image.filled(100, 20, (255, 255, 255)).data)
        word = inside.copy()
        word.fill(13, 5, 6, 10, (0, 0, 0))  # a letter beside it: text, kept whole
        self.assertEqual(fields.paint_out_bars(word, (255, 255, 255)).data, word.data)

    def test_a_faint_hint_is_no_text(self):
        image = Image.filled(100, 20, (255, 255, 255))
        image.fill(5, 5, 30, 10, (46, 52, 54))     # text
        image.fill(50, 5, 30, 10, (149, 154, 155))  # a placeholder's grey
        words = [Word("kept", 5, 5, 30, 10), Word("hint", 50, 5, 30, 10)]
        self.assertEqual(fields.plain_words(words, image, (255, 255, 255)), words[:1])

    def test_what_blinks_away_after_clearing_is_a_cursor(self):
        """Text stays in every look; a cursor read as "l" is gone in some."""
        def desktop(readings):
            d = X11Desktop.__new__(X11Desktop)
            seen = iter(readings)

            async def left_in_field(kind, view, before, wait):
                return next(seen)

            d._look = lambda view: None
            d._left_in_field = left_in_field
            return d

        cases = [
            ("a cursor, off in the third look", ["l", "l", ""], ""),
            ("a real letter, in every look", ["l"] * x11.BLINK_LOOKS, "l"),
        ]
        with mock.patch.object(x11, "BLINK_STEP", 0):
            for name, readings, left in cases:
                with self.subTest(name):
                    got = asyncio.run(desktop(readings)._left_after_blinks("fox", (0, 0, 9, 9), "l"))
                    self.assertEqual(got, left)

    def test_a_terminal_line_after_the_cursor(self):
        def terminal(cursor_x, after=None):
            image = Image.filled(200, 60, (255, 255, 255))
            image.fill(2, 20, 40, 11, (0, 0, 0))            # the prompt (one blob)
            image.fill(cursor_x, 18, 6, 13, (0, 0, 0))      # the block cursor
            if after is not None:
                image.fill(after, 20, 20, 11, (0, 0, 0))
            return image

        cases = [
            ("nothing after the cursor", terminal(48), True),
            ("a word after it", terminal(48, after=70), False),
        ]
        for name, image, empty in cases:
            with self.subTest(name):
                self.assertIs(fields.terminal_line_empty(image), empty)
        self.assertIsNone(fields.terminal_line_empty(Image.filled(200, 60, (255, 255, 255))))


def interpreter_path():
    """A file this process has surely mapped: its interpreter."""
    return os.path.realpath(sys.executable)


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
