"""The parts of the X11 desktop that run without a display: reading
tesseract's TSV, arranging words into lines, the tool command lines, and the
stand-in PyAutoGUI over the in-memory desktop."""

import asyncio
import os
import tempfile
import unittest

from corvane.pc import desktop
from corvane.pc.desktop import MemoryDesktop
from corvane.pc.keyboard import KeyboardController
from corvane.pc.mouse import MouseController
from corvane.pc.pixels import Image
from corvane.pc.screen import ScreenReader, ScreenRegion
from corvane.pc.textmatch import Word, find_in_lines, group_lines
from corvane.pc.x11 import X11Desktop, X11Error, parse_tsv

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


class CommandLineTest(unittest.TestCase):
    """What the X11 backend asks xdotool to do (captured, not run)."""

    def setUp(self):
        self.backend = X11Desktop(":99")
        self.calls = []

        async def fake_run(*argv, stdin=None):
            self.calls.append(argv)
            return b""

        self.backend._run = fake_run

    def test_mouse(self):
        mouse = MouseController(self.backend)
        cases = [
            (lambda: mouse.click(10, 20), ("xdotool", "mousemove", "10", "20", "click", "1")),
            (lambda: mouse.click(10.6, 20.2, button="right"), ("xdotool", "mousemove", "11", "20", "click", "3")),
            (lambda: mouse.click(0, 0, button="middle"), ("xdotool", "mousemove", "0", "0", "click", "2")),
            (lambda: mouse.double_click(5, 6),
             ("xdotool", "mousemove", "5", "6", "click", "--repeat", "2", "--delay", "60", "1")),
        ]
        for call, argv in cases:
            with self.subTest(argv=argv):
                self.calls.clear()
                asyncio.run(call())
                self.assertEqual(self.calls, [argv])

    def test_keyboard(self):
        keyboard = KeyboardController("fast", backend=self.backend)
        asyncio.run(keyboard.type_text("-rf ä"))
        asyncio.run(keyboard.type_text("x", clear_first=True))
        asyncio.run(keyboard.type_text("", clear_first=True))
        clear = ("xdotool", "key", "--clearmodifiers", "ctrl+a", "shift+End", "Delete")
        self.assertEqual(self.calls, [
            ("xdotool", "type", "--delay", "2", "--", "-rf ä"),  # "--": a text is never an option
            clear, ("xdotool", "type", "--delay", "2", "--", "x"),
            clear,
        ])

    def test_display_is_required(self):
        saved = os.environ.pop("DISPLAY", None)
        try:
            with self.assertRaises(X11Error):
                X11Desktop()
        finally:
            if saved is not None:
                os.environ["DISPLAY"] = saved

    def test_find_text_reads_only_the_region_and_reports_screen_pixels(self):
        shot = Image.filled(100, 80, (255, 255, 255))
        backend, seen = self.backend, []

        async def grab():
            return shot

        async def read_words(image):
            seen.append((image.width, image.height))
            return [Word("OK", 5, 6, 20, 10)]

        backend._grab, backend.read_words = grab, read_words
        screen = ScreenReader(backend)
        result = asyncio.run(screen.find_text("ok", region=ScreenRegion(40, 30, 100, 100)))
        self.assertEqual(seen, [(60, 50)])
        self.assertEqual(result["matches"], [{"x": 45, "y": 36, "width": 20, "height": 10, "text": "OK"}])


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


if __name__ == "__main__":
    unittest.main()
