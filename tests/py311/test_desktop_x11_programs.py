"""SeekPress on a 1920x1080 virtual display with real X programs nobody
here wrote: xmessage (Athena widgets, the 6x13 core font), xcalc's keys
of one character, the stock Tk message box and string dialog, a Tk text
widget with its blinking insertion cursor, xlogo's picture; no window
manager, and then twm.  Each answer is what the program itself printed (or
showed) after the click or the typing.
Last, a display that goes away under the X11 desktop.
"""

import asyncio
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from corvane.pc import desktop, templates
from corvane.pc.cursor import find_cursors
from corvane.pc.mouse import MouseController
from corvane.pc.pixels import Image
from corvane.pc.screen import ScreenReader
from corvane.pc.x11 import X11Desktop

import toolkit_apps
from desktop_support import pyautogui as stand_in_pyautogui
from desktop_support.programs import Program
from desktop_support.xvfb import VirtualDisplay, missing_tools
from patience import scaled

MISSING = missing_tools() or (None if shutil.which("xmessage") else "xmessage not installed (Debian package x11-utils)") \
    or (None if shutil.which("xlogo") else "xlogo not installed (Debian package x11-apps)")


def run(coro):
    return asyncio.run(coro)


def compiled_seek_press():
    try:
        return importlib.import_module("corvane.pc.seek_press").SeekPress
    except ImportError as exc:
        raise AssertionError(f"the compiled corvane.pc.seek_press is not importable (build it first): {exc}")


@unittest.skipIf(MISSING, MISSING)
class RealProgramsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.screen = VirtualDisplay(1920, 1080).start()
        cls.addClassCleanup(cls.screen.stop)
        cls.display = cls.screen.display
        cls.addClassCleanup(desktop.use, None)
        cls.SeekPress = compiled_seek_press()
        previous = sys.modules.get("pyautogui")
        sys.modules["pyautogui"] = stand_in_pyautogui
        cls.addClassCleanup(lambda: sys.modules.__setitem__("pyautogui", previous) if previous
                            else sys.modules.pop("pyautogui", None))

    def setUp(self):
        # A backend of its own for each test: nothing kept from an earlier screen.
        self.backend = desktop.use(X11Desktop(self.display))
        self.addCleanup(self.backend.close)
        self.sp = self.SeekPress(MouseController(), ScreenReader())

    def program(self, program):
        self.addCleanup(program.stop)
        program.start()
        return program.wait_for_window()

    def pointer_to(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True,
                       env=dict(os.environ, DISPLAY=self.display))

    def assert_clicked(self, result, box):
        self.assertIs(result["success"], True, result)
        self.assertEqual(result["attempts"], 1, result)  # found at the first search
        cx, cy = result["clicked_at"]
        x, y, w, h = box
        self.assertTrue(x <= cx < x + w and y <= cy < y + h, (result, box))

    def test_xmessage_buttons(self):
        for button in ("OK", "Cancel"):
            with self.subTest(button=button):
                dialog = Program.xmessage(self.display, "Save changes?", ["Cancel", "OK"])
                box = self.program(dialog)
                result = run(self.sp.click_text(button))
                self.assert_clicked(result, box)
                self.assertEqual(dialog.result(), button)  # xmessage -print: the button pressed

    def test_message_box_buttons_without_region(self):
        for button, answer in (("Yes", "True"), ("No", "False"), ("Cancel", "None")):
            with self.subTest(button=button):
                dialog = Program.message_box(self.display, "Quit", "Save changes before closing?")
                box = self.program(dialog)
                result = run(self.sp.click_text(button))
                self.assert_clicked(result, box)
                self.assertEqual(dialog.result(), answer)

    @unittest.skipIf(not shutil.which("xcalc"), "xcalc not installed (Debian package x11-apps)")
    def test_calculator_keys_of_one_character(self):
        # xcalc's keys are Athena widgets labelled in a small bitmap font,
        # most of them with one character; what they do shows in its display.
        self.program(Program(self.display, ["xcalc", "-geometry", "+200+150"]))
        for key in ("7", "8", "+", "2", "="):
            with self.subTest(key=key):
                result = run(self.sp.click_text(key, timeout=3.0))
                self.assertIs(result["success"], True, result)
                self.assertEqual(result["attempts"], 1, result)
        shown = run(self.sp.click_text("80", timeout=3.0, retry_interval=0.2))  # 78 + 2
        self.assertIs(shown["success"], True, shown)

    def test_typing_into_a_dialog_that_opened_under_the_pointer(self):
        # No window manager, and the pointer rests where the dialog opens
        # (Tk centres it on the screen): nothing moves the focus to it but
        # the keyboard service.
        self.pointer_to(960, 540)
        dialog = Program.ask_string(self.display, "Login", "User name:")
        self.program(dialog)
        typed = run(self.sp.type_into("User name:", "alice", offset_x=0, offset_y=24))
        self.assertIs(typed["success"], True, typed)
        pressed = run(self.sp.click_text("OK"))
        self.assertIs(pressed["success"], True, pressed)
        self.assertEqual(dialog.result(), "'alice'")

    def test_word_with_a_blinking_cursor_inside(self):
        words = "Autosave every five minutes, and keep the last ten versions."
        # In this face and size, tesseract loses the word in every screenshot
        # that shows the cursor inside it.
        window = Program.text_window(self.display, words, font="DejaVu Serif", size=11)
        self.program(window)
        first = run(self.sp.click_text("Autosave"))
        self.assertIs(first["success"], True, first)
        line, column = window.read_line().split(".")
        self.assertTrue(line == "1" and 0 < int(column) < len("Autosave"), (line, column))
        # The insertion cursor now blinks inside the word: screenshots over
        # a second show it in some phases and not in others.
        m = first["match"]
        word = (m["x"] - 2, m["y"] - 6, m["width"] + 4, m["height"] + 12)
        shots = []
        for _ in range(12):
            shots.append(self.backend.screenshot())
            time.sleep(0.09)
        bars = [[b for b in find_cursors(shot.crop(*word))] for shot in shots]
        self.assertTrue(any(bars) and not all(bars), bars)
        # Whatever the phase, the word is found at the first search (nothing
        # kept from another phase).
        tops, leaves = self.backend.x.window_tree()
        for shot, bar in zip(shots, bars):
            with self.subTest(cursor_shown=bool(bar)):
                self.backend.recogniser.forget()
                found = run(self.backend.recogniser.find(shot, (0, 0, shot.width, shot.height), tops, leaves,
                                                         "Autosave"))
                self.assertEqual(len(found), 1, found)
                self.assertLessEqual(abs(found[0]["x"] - m["x"]), 2, (found, m))
        again = run(self.sp.click_text("Autosave"))
        self.assert_clicked(again, (m["x"], m["y"], m["width"], m["height"]))

    @unittest.skipIf(templates.why_exact(), templates.why_exact())
    def test_near_match_of_a_picture_drawn_by_another_program(self):
        box = self.program(Program(self.display, ["xlogo", "-geometry", "120x120+300+200"]))
        shot = self.backend.screenshot()
        x, y, w, h = box
        # A part of the logo as another rendering would give it: a shade
        # darker, and one byte in four off by a little.
        part = shot.crop(x + 30, y + 30, 50, 50)
        near = Image(part.width, part.height, bytes(
            max(0, v - 8 - (10 if i % 4 == 0 else 0)) for i, v in enumerate(part.data)))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "logo.png")
            near.save_png(path)
            exact = run(self.sp.click_image(path, confidence=1.0))
            self.assertIs(exact["success"], False, exact)
            result = run(self.sp.click_image(path, confidence=0.9))
        self.assertIs(result["success"], True, result)
        self.assertEqual(result["region"], {"x": x + 30, "y": y + 30, "width": 50, "height": 50})


TWM_CONFIG = """\
TitleFont "fixed"
ResizeFont "fixed"
MenuFont "fixed"
IconFont "fixed"
IconManagerFont "fixed"
RandomPlacement
UsePPosition "on"
"""


@unittest.skipIf(MISSING or not shutil.which("twm"), MISSING or "twm not installed (Debian package twm)")
class UnderAWindowManagerTest(unittest.TestCase):
    """The same typing with twm running: it frames each window (the window
    clicked is then its frame, whose client takes the focus)."""

    @classmethod
    def setUpClass(cls):
        cls.screen = VirtualDisplay(1920, 1080).start()
        cls.addClassCleanup(cls.screen.stop)
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        config = os.path.join(tmp.name, "twmrc")
        with open(config, "w") as f:
            f.write(TWM_CONFIG)
        env = dict(os.environ, DISPLAY=cls.screen.display)
        cls.wm = subprocess.Popen(["twm", "-f", config], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(cls.wm.wait)
        cls.addClassCleanup(cls.wm.kill)
        # Until twm holds the root, a dialog would open unframed.
        windows = toolkit_apps._Windows(cls.screen.display)
        cls.addClassCleanup(windows.close)
        toolkit_apps._wait("twm holding the root window",
                           lambda: windows.managed() or cls.wm.poll() is not None, 30.0)
        if cls.wm.poll() is not None:
            raise AssertionError(f"twm exited at once ({cls.wm.returncode})")
        cls.addClassCleanup(desktop.use, None)
        cls.SeekPress = compiled_seek_press()
        subprocess.run(["xdotool", "mousemove", "960", "540"], check=True, env=env)

    def test_typing_into_a_framed_dialog_under_the_pointer(self):
        backend = desktop.use(X11Desktop(self.screen.display))
        self.addCleanup(backend.close)
        dialog = Program.ask_string(self.screen.display, "Login", "User name:")
        self.addCleanup(dialog.stop)
        dialog.start()
        x, y, w, h = dialog.wait_for_window(settle=1.0)
        self.assertGreater(h, 105)  # the dialog and twm's title bar above it
        sp = self.SeekPress(MouseController(), ScreenReader())
        typed = run(sp.type_into("User name:", "alice", offset_x=0, offset_y=24))
        self.assertIs(typed["success"], True, typed)
        self.assertNotEqual(backend.x.focus(), backend._clicked)  # the client inside the frame has it
        self.assertIs(run(sp.click_text("OK"))["success"], True)
        self.assertEqual(dialog.result(), "'alice'")


@unittest.skipIf(MISSING, MISSING)
class LostDisplayTest(unittest.TestCase):
    def test_a_display_that_goes_away_raises_instead_of_ending_the_process(self):
        # libX11 ends the process on a lost connection unless told otherwise;
        # run in a child so that a regression shows as a failure here.
        # The display is reached through a relay that holds its number: a
        # freed number could be taken at once by another test's Xvfb, and
        # the new connection would then succeed.
        script = textwrap.dedent("""
            import sys
            from corvane.pc.x11 import X11Desktop, X11Error
            from desktop_support.xvfb import RelayedDisplay, VirtualDisplay
            screen = VirtualDisplay(320, 200).start()
            relay = RelayedDisplay(screen.display)
            backend = X11Desktop(relay.display)
            print(relay.display, backend.screenshot().width, flush=True)
            relay.cut()
            screen.stop()
            for _ in range(2):  # the loss, then the new connection that fails
                try:
                    backend.screenshot()
                except X11Error as exc:
                    print("raised", exc, flush=True)
            relay.close()
            print("still running", flush=True)
        """)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=scaled(60), env=dict(os.environ))
        lines = done.stdout.splitlines()
        self.assertEqual(done.returncode, 0, (done.stdout, done.stderr))
        name, width = lines[0].split()
        self.assertEqual(width, "320")
        self.assertEqual(lines[1:], [f"raised screenshot: the connection to X display {name!r} was lost",
                                     f"raised cannot open X display {name!r}", "still running"])


if __name__ == "__main__":
    unittest.main()
