"""Typing into real programs' fields, and clicking twice on one spot, on a
1920x1080 virtual display, without a window manager and under twm.

Each field starts with text of the program's own (or typed there first),
so that `type_into` with clear_first=True has to empty it with the
bindings of the toolkit that draws it: GTK (zenity, yad), Qt, wxWidgets
and Tk (forms of our own), Motif (nedit's Save As dialog) and bash's
readline in an xterm.  What the program received is read from the program:
its events, its output, the file it saved or the command's effect.
"""

import asyncio
import importlib
import json
import os
import re
import subprocess
import time
import unittest

from corvane.pc import desktop
from corvane.pc.keyboard import KeyboardController
from corvane.pc.mouse import MouseController
from corvane.pc.screen import ScreenReader
from corvane.pc.x11 import DOUBLE_CLICK_INTERVAL, X11Desktop, X11Error

import toolkit_apps as apps
from desktop_support.xvfb import missing_tools

MISSING = missing_tools() or apps.missing("twm")

# Long enough that a click 100 pixels right of the label lands inside it:
# the text left of the click has to go too.
PREFILLED = "prefilled by the program itself"

# Seconds to wait for a program's window, answer or file: on a machine
# busy with other work a program can take tens of seconds to start.
LONG = 180


def run(coro):
    return asyncio.run(coro)


def compiled_seek_press():
    try:
        return importlib.import_module("corvane.pc.seek_press").SeekPress
    except ImportError as exc:
        raise AssertionError(f"the compiled corvane.pc.seek_press is not importable (build it first): {exc}")


# A Tk label that reports each press on it, single or double, as Tk
# itself tells them apart.
CLICK_COUNTER = r'''
import json, sys
import tkinter as tk
root = tk.Tk()
root.title("Click counter")
root.geometry("+300+300")
label = tk.Label(root, text="Press here", font=("DejaVu Sans", 14), padx=40, pady=30)
label.pack()
label.bind("<Button-1>", lambda e: print("single", flush=True))
label.bind("<Double-Button-1>", lambda e: print("double", flush=True))
def ready():
    root.update_idletasks()
    print(json.dumps([label.winfo_rootx(), label.winfo_rooty(), label.winfo_width(), label.winfo_height()]),
          flush=True)
root.after(300, ready)
root.mainloop()
'''


# A Tk entry that shows text and cannot be edited; it reports every key
# that reaches it.
READ_ONLY = r'''
import json, sys
import tkinter as tk
root = tk.Tk()
root.title("Read only")
root.geometry("+320+240")
entry = tk.Entry(root, width=36)
entry.insert(0, sys.argv[1])
entry.configure(state="readonly")
entry.pack(padx=20, pady=20)
entry.bind("<KeyPress>", lambda e: print(e.keysym, flush=True))
def ready():
    root.update_idletasks()
    print(json.dumps([entry.winfo_rootx(), entry.winfo_rooty(), entry.winfo_width(), entry.winfo_height()]),
          flush=True)
root.after(300, ready)
root.mainloop()
'''


class Scenarios:
    wm = False

    @classmethod
    def setUpClass(cls):
        cls.screen = apps.ToolkitScreen(wm=cls.wm).start()
        cls.addClassCleanup(cls.screen.stop)
        cls.addClassCleanup(desktop.use, None)
        cls.SeekPress = compiled_seek_press()

    def setUp(self):
        self.backend = desktop.use(X11Desktop(self.screen.display))
        self.addCleanup(self.backend.close)
        self.sp = self.SeekPress(MouseController(), ScreenReader())

    def launch(self, app, timeout=LONG):
        self.screen.launch(app)
        self.addCleanup(app.stop)
        return app.wait_shown(timeout=timeout)

    def drawn(self, client):
        """client (a window found by wait_client) once drawn where it is now:
        a window manager places and frames it after it appears."""
        def now():
            return next((c for c in self.screen.clients() if c.id == client.id), None)
        self.screen.wait_drawn(client.box, LONG, follow=lambda: getattr(now(), "box", None))
        return now() or client

    def type_into(self, label, value, **options):
        result = run(self.sp.type_into(label, value, **options))
        self.assertIs(result["success"], True, result)
        return result

    def type_at(self, box, value, clear_first=True):
        """Click a field 20 pixels into it (inside what it holds) and type."""
        x, y, w, h = box
        run(MouseController().click(x + 20, y + h // 2))
        run(KeyboardController("fast").type_text(value, clear_first=clear_first))

    def pointer_to(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True,
                       env=dict(os.environ, DISPLAY=self.screen.display))

    def key(self, *keys):
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True,
                       env=dict(os.environ, DISPLAY=self.screen.display))

    def test_forms_of_each_toolkit(self):
        forms = [
            ("Qt", apps.qt_form, apps.missing_python_module("PyQt5")),
            ("wx", apps.wx_form, apps.missing_python_module("wx")),
            ("Tk", apps.tk_form, apps.missing_python_module("tkinter")),
        ]
        for name, factory, missing in forms:
            with self.subTest(toolkit=name):
                if missing:
                    self.skipTest(missing)
                app = factory(title=f"{name} typing", fields=["name"], values={"name": PREFILLED},
                              buttons=["Done"], at=(300 + 40 * len(name), 200))
                self.launch(app)
                self.type_into("Name:", "alice", offset_x=100)
                self.assert_field(app, "alice")
                # Not cleared: the text goes on where the click put the
                # cursor, right of "alice".
                self.type_into("Name:", " & co. <a@b.c>", offset_x=100, clear_first=False)
                self.assert_field(app, "alice & co. <a@b.c>")
                app.stop()

    def assert_field(self, app, expected):
        app.wait_event(lambda e: e["event"] == "text" and e["value"] == expected, LONG)
        app.quiet(0.5)
        values = [e["value"] for e in app.events if e["event"] == "text"]
        self.assertEqual(values[-1], expected, values)  # and nothing after it
        self.assertFalse([v for v in values if any(ord(c) < 32 for c in v)], values)

    def test_gtk_entry_dialogs(self):
        dialogs = [
            ("zenity", apps.zenity("--entry", "--text=Name:", f"--entry-text={PREFILLED}")),
            ("yad", apps.yad("--entry", "--text=Name:", f"--entry-text={PREFILLED}")),
        ]
        for name, app in dialogs:
            with self.subTest(program=name):
                self.launch(app)
                self.type_into("Name:", "O'Brien & Co. #2", offset_x=0, offset_y=26)
                self.key("Return")
                self.assertEqual(app.exit_status(LONG), 0)
                self.assertEqual(app.output(LONG), "O'Brien & Co. #2")

    def test_motif_fields_of_nedit(self):
        app = apps.nedit()
        self.launch(app)
        # File, Save As...: its Directory field holds nedit's folder.
        self.assertIs(run(self.sp.click_text("File"))["success"], True)
        self.assertIs(run(self.sp.click_text("Save As..."))["success"], True)
        dialog = self.drawn(self.screen.wait_client(wm_class="FileSelect_popup", timeout=LONG))
        # Its two wide text fields, Directory above New File Name: Motif
        # widgets, each a window of its own.  (Typed into through the
        # keyboard service: what matters here is how the field is emptied.)
        dx, dy, dw, dh = dialog.box
        _, leaves = self.backend.x.window_tree()
        directory, name = sorted((box for box in leaves if dx <= box[0] and box[0] + box[2] <= dx + dw
                                  and dy <= box[1] and box[1] + box[3] <= dy + dh
                                  and box[2] > dw * 0.8 and 20 <= box[3] <= 40), key=lambda box: box[1])
        self.type_at(name, "wrong-name.txt", clear_first=False)
        self.type_at(name, "right.txt")
        self.key("Return")
        app.wait_file(app.path("right.txt"), lambda content: True, LONG)
        self.assertEqual([f for f in os.listdir(app.home) if f.endswith(".txt")], ["right.txt"])

    def test_fox_location_field_of_xfe(self):
        app = apps.xfe()
        self.screen.launch(app)
        self.addCleanup(app.stop)
        if os.geteuid() == 0:
            # Run as root, xfe warns first, before its window opens.
            warning = self.drawn(self.screen.wait_client(wm_class="Xfe", timeout=LONG))
            x, y, w, h = warning.inner
            run(MouseController().click(x + 8, y + 8))  # beside its text and button
            run(self.backend.focus_for_typing())
            self.key("Return")  # its OK
        self.drawn(self.screen.wait_client(title="^Xfe", wm_class="Xfe", timeout=LONG))
        folder = app.path("inner")
        os.mkdir(folder)
        # The field shows xfe's folder, the home one: replaced by the inner one.
        self.type_into("Location:", folder, offset_x=120)
        self.key("Return")
        self.screen.wait_client(title=re.escape(folder) + "$", wm_class="Xfe", timeout=LONG)

    def test_documents_of_a_gtk_and_a_qt_editor(self):
        # The whole document is the field: cleared, it holds exactly what was typed.
        editors = [
            ("mousepad", apps.mousepad, ""),
            ("featherpad", apps.featherpad, "\n"),  # it ends a saved file with a line feed of its own
        ]
        for name, factory, ending in editors:
            with self.subTest(editor=name):
                if apps.missing(name):
                    self.skipTest(apps.missing(name))
                app = factory("notes.txt")
                app.files = {"notes.txt": "Title: written by hand\nsecond line of it\n"}
                # (An editor's cursor blinks: its window counts as drawn once
                # half the timeout has passed, so a shorter one.)
                self.launch(app, timeout=60)
                self.type_into("Title:", "Replaced, all of it.", offset_x=60)
                self.key("ctrl+s")
                self.assertEqual(app.wait_file(app.path("notes.txt"), lambda c: "Replaced" in c, LONG),
                                 "Replaced, all of it." + ending)
                app.stop()

    def test_bash_line_in_xterm(self):
        app = apps.terminal()
        self.launch(app)

        def type_into(value, clear_first=True):
            # The pointer out of the terminal first: twm then takes the focus
            # away and xterm draws its cursor hollow, which the label's search
            # needs (a solid block beside "READY>" hides it).
            self.pointer_to(0, 0)
            self.type_into("READY>", value, offset_x=150, clear_first=clear_first)

        # The window is drawn before bash has started and shown its prompt.
        self.pointer_to(0, 0)
        deadline = time.monotonic() + LONG
        while not run(ScreenReader().find_text("READY>"))["found"]:
            self.assertLess(time.monotonic(), deadline, "no prompt in the terminal")
            time.sleep(0.2)
        type_into("echo left behind", clear_first=False)
        self.key("Home", "Right", "Right")  # the cursor inside the line, not at its end
        type_into("echo exact > out.txt\n")
        self.assertEqual(app.wait_file(app.path("out.txt"), timeout=LONG), "exact\n")
        type_into("echo one", clear_first=False)
        type_into(" two > both.txt\n", clear_first=False)
        self.assertEqual(app.wait_file(app.path("both.txt"), timeout=LONG), "one two\n")

    def test_a_field_that_cannot_be_emptied_gets_nothing_typed(self):
        app = apps.App([apps.SYSTEM_PYTHON, "-c", READ_ONLY, PREFILLED], title="Read only")
        self.launch(app)
        box = json.loads(app.read_line(LONG))
        with self.assertRaises(X11Error) as caught:
            self.type_at(box, "zzz")
        self.assertIn("still shows", str(caught.exception))
        self.assertIn("nothing was typed", str(caught.exception))
        keys = app.quiet(0.5)
        self.assertIn("BackSpace", keys)  # the clearing reached it ...
        self.assertNotIn("z", keys)       # ... the typing did not

    def test_two_clicks_on_one_spot_stay_single(self):
        app = apps.App([apps.SYSTEM_PYTHON, "-c", CLICK_COUNTER], title="Click counter")
        self.launch(app)
        x, y, w, h = json.loads(app.read_line(LONG))
        mouse = MouseController()
        centre = (x + w // 2, y + h // 2)
        started = time.monotonic()
        run(mouse.click(*centre))
        run(mouse.click(centre[0] + 3, centre[1]))
        self.assertGreaterEqual(time.monotonic() - started, DOUBLE_CLICK_INTERVAL)
        self.assertEqual([app.read_line(LONG), app.read_line(LONG)], ["single", "single"])
        run(mouse.double_click(*centre))
        self.assertEqual([app.read_line(LONG), app.read_line(LONG)], ["single", "double"])
        self.assertEqual(app.quiet(0.6), [])


@unittest.skipIf(MISSING, MISSING)
class WithoutWindowManagerTest(Scenarios, unittest.TestCase):
    wm = False


@unittest.skipIf(MISSING, MISSING)
class UnderTwmTest(Scenarios, unittest.TestCase):
    wm = True


if __name__ == "__main__":
    unittest.main()
