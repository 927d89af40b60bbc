"""SeekPress on a 1920x1080 virtual display with real programs of each X
toolkit: GTK3 (zenity, yad, galculator, mousepad, and wxWidgets on it),
Qt5 (QMessageBox, our form, featherpad), Motif (nedit), FOX (xfe), Tk, Athena (xmessage, xcalc) and xterm; without a window
manager (test_desktop_toolkits_twm: under twm).  Every click is checked by the program's own
reaction: its exit status or output, the event our form printed, the
selection it copied, a title or a window that opens or closes.
"""

import asyncio
import subprocess
import threading
import time
import unittest
from unittest import mock

from corvane.pc import desktop, recognition
from corvane.pc.mouse import MouseController
from corvane.pc.screen import ScreenReader
from corvane.pc.x11 import X11Desktop

import toolkit_apps as apps
from desktop_support.xvfb import missing_tools
from patience import scaled
from test_desktop_x11_programs import compiled_seek_press, run

MISSING = missing_tools() or apps.missing("twm", "zenity", "yad", "xmessage", "galculator", "nedit",
                                          "xfe", "mousepad", "featherpad", "xterm") \
    or apps.missing_python_module("PyQt5") or apps.missing_python_module("wx")

# Long enough for a loaded machine; a search that finds the label ends the
# wait at once.
SEARCH = scaled(60.0)


def exits_with(status):
    return lambda test, app: test.assertEqual(app.exit_status(), status)


def prints(text):
    return lambda test, app: test.assertEqual(app.output().strip(), text)


def reports_click(label):
    return lambda test, app: test.assertEqual(
        app.wait_event(lambda e: e["event"] == "clicked")["label"], label)


QUESTION = "Proceed with install?"

# (program, factory, label clicked, the reaction that shows it was that label)
DIALOGS = [
    # A word of the message is the label too: the button is what a person clicks.
    ("zenity", lambda: apps.zenity("--question", f"--text={QUESTION}", "--ok-label=Install",
                                   "--cancel-label=Cancel"), "Install", exits_with(0)),
    ("zenity", lambda: apps.zenity("--question", f"--text={QUESTION}", "--ok-label=Install",
                                   "--cancel-label=Cancel"), "Cancel", exits_with(1)),
    ("yad", lambda: apps.yad(f"--text={QUESTION}", "--button=Install:10", "--button=Cancel:20"), "Install",
     exits_with(10)),
    ("yad", lambda: apps.yad(f"--text={QUESTION}", "--button=Install:10", "--button=Cancel:20"), "Cancel",
     exits_with(20)),
    # One-letter buttons inside Athena's rounded borders.
    ("xmessage", lambda: apps.xmessage("Save changes?", ["Y", "N"]), "Y", prints("Y")),
    ("xmessage", lambda: apps.xmessage("Save changes?", ["Y", "N"]), "N", prints("N")),
    # The default button: an icon beside its label, a focus frame around it.
    ("Qt message box", lambda: apps.qt_message_box("Save changes?"), "Yes", reports_click("Yes")),
    ("Qt message box", lambda: apps.qt_message_box("Save changes?"), "No", reports_click("No")),
    ("Qt message box", lambda: apps.qt_message_box("Save changes?"), "Cancel", reports_click("Cancel")),
    ("Qt form", lambda: apps.qt_form(fields=["name"], buttons=["Apply", "Close"]), "Apply", reports_click("Apply")),
    ("Qt form", lambda: apps.qt_form(fields=["name"], buttons=["Apply", "Close"]), "Close", reports_click("Close")),
    ("wx form", lambda: apps.wx_form(fields=["name"]), "OK", reports_click("OK")),
    ("wx form", lambda: apps.wx_form(fields=["name"]), "Cancel", reports_click("Cancel")),
    ("Tk form", lambda: apps.tk_form(fields=["name"]), "OK", reports_click("OK")),
    ("Tk form", lambda: apps.tk_form(fields=["name"]), "Cancel", reports_click("Cancel")),
]


@unittest.skipIf(MISSING, MISSING)
class ToolkitProgramsTest(unittest.TestCase):
    WM = False

    @classmethod
    def setUpClass(cls):
        cls.screen = apps.ToolkitScreen(wm=cls.WM).start()
        cls.addClassCleanup(cls.screen.stop)
        cls.addClassCleanup(desktop.use, None)
        cls.SeekPress = compiled_seek_press()

    def setUp(self):
        self.backend = desktop.use(X11Desktop(self.screen.display))
        self.addCleanup(self.backend.close)
        self.sp = self.SeekPress(MouseController(), ScreenReader())

    def launch(self, app):
        self.addCleanup(app.stop)
        self.screen.launch(app)
        return app, app.wait_shown()

    def click(self, label, inside=None):
        result = run(self.sp.click_text(label, timeout=SEARCH, retry_interval=0.2))
        self.assertIs(result["success"], True, result)
        if inside is not None:
            x, y, w, h = inside
            cx, cy = result["clicked_at"]
            self.assertTrue(x <= cx < x + w and y <= cy < y + h, (result, inside))
        return result

    def popups(self):
        return [c for c in self.screen.clients() if c.override_redirect]

    def wait_popup(self, before):
        """The menu that opened since `before` (the ids of the menus open then), once drawn:
        the biggest new window (FLTK also shows the menu's title in one of its own)."""
        opened = apps._wait("a menu opening", lambda: [c for c in self.popups() if c.id not in before], 60.0)
        popup = max(opened, key=lambda c: c.box[2] * c.box[3])
        self.screen.wait_drawn(popup.box)
        return popup

    def test_dialog_buttons(self):
        for program, factory, label, reaction in DIALOGS:
            with self.subTest(program=program, label=label):
                app = factory()
                try:
                    app, window = self.launch(app)
                    self.click(label, inside=window.box)
                    reaction(self, app)
                finally:
                    app.stop()  # gone before the next one, whatever happened

    def test_calculator_keys_of_one_character(self):
        # galculator (GTK3) draws its keys in its one window; what they did
        # is what it copies.
        app, window = self.launch(apps.galculator())
        for key in ("7", "+", "8", "="):
            with self.subTest(key=key):
                self.click(key, inside=window.box)
        subprocess.run(["xdotool", "key", "ctrl+c"], env=self.screen.environment(), check=True)
        copied = apps._wait("galculator copying its display", lambda: self.screen.selection("CLIPBOARD"), 60.0)
        self.assertEqual(copied, "15")

    def test_menus_of_editors(self):
        for program, factory in (("mousepad", apps.mousepad), ("featherpad", apps.featherpad),
                                 ("nedit", apps.nedit)):
            with self.subTest(program=program):
                app = factory()
                try:
                    app, window = self.launch(app)
                    before = {c.id for c in self.popups()}
                    self.click("File", inside=window.box)
                    self.wait_popup(before)
                finally:
                    app.stop()

    def test_a_warning_of_xfe(self):
        # FOX: the warning it shows first when run by root, then its window.
        app, window = self.launch(apps.xfe())
        if window.title == "Warning":
            self.click("OK", inside=window.box)
            self.screen.wait_gone("^Warning$", timeout=60.0)

    def test_the_event_loop_turns_while_the_screen_is_read(self):
        # Each step of a search (the screenshot, the window tree, the key
        # of the screen, the cutting, masking and enlarging, the mapping
        # back, the matching) waits, wherever it runs, until a ticker on the
        # loop has run twice more: run on the loop's thread, it would wait
        # for ever (here: until the deadline, and fail).
        self.launch(apps.galculator())
        ticks = [0]
        waited = []

        def after_two_ticks(name, call):
            def step(*args, **kwargs):
                start, deadline = ticks[0], time.monotonic() + SEARCH
                while ticks[0] < start + 2:
                    if time.monotonic() > deadline:
                        raise AssertionError(f"the loop did not turn while {name} ran")
                    time.sleep(0.001)
                waited.append((name, threading.current_thread() is not threading.main_thread()))
                return call(*args, **kwargs)
            return step

        recogniser = self.backend.recogniser
        patches = [mock.patch.object(self.backend, "screenshot", after_two_ticks("screenshot", self.backend.screenshot)),
                   mock.patch.object(self.backend, "_xcall", after_two_ticks("window tree", self.backend._xcall))]
        patches += [mock.patch.object(recogniser, name, after_two_ticks(name, getattr(recogniser, name)))
                    for name in ("pieces", "_prepare", "_finish")]
        patches += [mock.patch.object(recognition, name, after_two_ticks(name, getattr(recognition, name)))
                    for name in ("digest", "_groups", "_matches")]

        async def search():
            async def ticker():
                while True:
                    ticks[0] += 1
                    await asyncio.sleep(0.005)
            beat = asyncio.ensure_future(ticker())
            try:
                return await self.backend.find_text("7", None)
            finally:
                beat.cancel()

        for p in patches:
            p.start()
            self.addCleanup(p.stop)
        recogniser.forget()
        found = run(search())
        self.assertTrue(found)
        self.assertEqual({name for name, _ in waited}, {"screenshot", "window tree", "pieces", "_prepare", "_finish",
                                                         "digest", "_groups", "_matches"})
        self.assertTrue(all(off for _, off in waited), waited)

    def test_terminal_prompt_beside_a_solid_cursor(self):
        # The pointer inside a focused xterm: its cursor is a solid block
        # right of the prompt.
        app, window = self.launch(apps.terminal())
        x, y, w, h = window.inner
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2)], env=self.screen.environment(),
                       check=True)
        time.sleep(0.3)
        self.backend.recogniser.forget()
        found = run(self.backend.find_text("READY>", None))
        self.assertTrue(found, "READY> not found")
        m = found[0]
        self.assertTrue(x <= m["x"] < x + w and y <= m["y"] < y + 40, (m, window))



if __name__ == "__main__":
    unittest.main()
