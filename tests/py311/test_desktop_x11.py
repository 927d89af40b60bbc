"""SeekPress on a live X display: our form window under Xvfb, the X11
backends of the desktop services, and the stand-in PyAutoGUI.

Each action's result dictionary is checked against what the window itself
reports having received (which widget was pressed, where, what the fields
hold), so a click that lands beside its target fails here.
"""

import asyncio
import importlib
import os
import sys
import time
import unittest

from corvane.pc import desktop, templates
from corvane.pc.keyboard import KeyboardController
from corvane.pc.mouse import MouseController
from corvane.pc.pixels import Image
from corvane.pc.screen import ScreenReader, ScreenRegion

from desktop_support import plain_seek_press
from desktop_support import pyautogui as stand_in_pyautogui
from desktop_support.session import FormSession, inside
from desktop_support.xvfb import missing_tools

MISSING = missing_tools()


def run(coro):
    return asyncio.run(coro)


class LiveForm:
    """One form window on its own display per test class, current for all services."""

    @classmethod
    def setUpClass(cls):
        cls.form = FormSession().start()
        cls.addClassCleanup(cls.form.stop)
        desktop.use(cls.form.backend)
        cls.addClassCleanup(desktop.use, None)
        previous = sys.modules.get("pyautogui")
        sys.modules["pyautogui"] = stand_in_pyautogui
        cls.addClassCleanup(lambda: sys.modules.__setitem__("pyautogui", previous) if previous
                            else sys.modules.pop("pyautogui", None))

    def setUp(self):
        self.form.drain(0.1)  # what earlier tests left unread

    def box(self, name):
        return self.form.widgets[name]

    def click_event(self, widget):
        return self.form.wait_for(lambda e: e["event"] == "click" and e["widget"] == widget)

    def fields_event(self, **expected):
        return self.form.wait_for(
            lambda e: e["event"] == "fields" and all(e[k] == v for k, v in expected.items()))


class SessionScenario(LiveForm):
    """The agent's session, run against the SeekPress class given by seek_press_class()."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sp = cls.seek_press_class()(MouseController(), ScreenReader())

    def test_click_text_presses_ok(self):
        result = run(self.sp.click_text("OK"))
        self.assertEqual(list(result), ["success", "target", "clicked_at", "match", "attempts", "click"])
        self.assertIs(result["success"], True)
        self.assertEqual(result["attempts"], 1)
        self.assertEqual(result["match"]["text"], "OK")
        self.assertTrue(inside(result["clicked_at"], self.box("ok")), (result, self.box("ok")))
        clicked = self.click_event("ok")
        self.assertEqual((clicked["x"], clicked["y"], clicked["button"]), (*result["clicked_at"], 1))
        self.form.wait_for(lambda e: e["event"] == "press" and e["widget"] == "ok")

    def test_type_into_fills_username(self):
        result = run(self.sp.type_into("Username", "alice"))
        self.assertEqual(list(result), ["success", "label", "value", "clicked_at", "typed"])
        self.assertIs(result["success"], True)
        clicked = self.click_event("username")
        self.assertEqual((clicked["x"], clicked["y"]), result["clicked_at"])
        self.fields_event(username="alice")
        # The default clear_first empties the field before typing.
        run(self.sp.type_into("Username", "bob"))
        self.fields_event(username="bob")
        run(self.sp.type_into("Username", "by", clear_first=False))
        self.fields_event(username="bobby")

    def test_click_near_text_reaches_password(self):
        result = run(self.sp.click_near_text("Password", offset_x=200))
        self.assertIs(result["success"], True)
        self.assertEqual(result["offset"], (200, 0))
        self.assertTrue(inside(result["clicked_at"], self.box("password")), (result, self.box("password")))
        clicked = self.click_event("password")
        self.assertEqual((clicked["x"], clicked["y"]), result["clicked_at"])
        # The click gave the entry the focus: typing now lands in it.
        run(KeyboardController("fast").type_text("s3cret pass", clear_first=True))
        self.fields_event(password="s3cret pass")

    def test_click_color_hits_square(self):
        result = run(self.sp.click_color("#00ff00"))
        self.assertEqual(list(result), ["success", "color", "clicked_at", "click"])
        self.assertIs(result["success"], True)
        self.assertTrue(inside(result["clicked_at"], self.box("square")), (result, self.box("square")))
        clicked = self.click_event("square")
        self.assertEqual((clicked["x"], clicked["y"]), result["clicked_at"])

    def test_click_image_hits_picture(self):
        result = run(self.sp.click_image(self.form.picture_path))
        self.assertIs(result["success"], True, result)
        x, y, w, h = self.box("picture")
        self.assertEqual(result["region"], {"x": x, "y": y, "width": w, "height": h})
        self.assertEqual(result["clicked_at"], (x + w // 2, y + h // 2))
        clicked = self.click_event("picture")
        self.assertEqual((clicked["x"], clicked["y"]), result["clicked_at"])

    @unittest.skipIf(templates.why_exact(), templates.why_exact())
    def test_click_image_near_match(self):
        # The picture as another renderer would give it: a shade lighter,
        # and one byte in five off by a little (anti-aliasing, dithering).
        original = Image.load_png(self.form.picture_path)
        near = Image(original.width, original.height, bytes(
            min(255, v + 6 + (9 if i % 5 == 0 else 0)) for i, v in enumerate(original.data)))
        path = os.path.join(os.path.dirname(self.form.picture_path), "near.png")
        near.save_png(path)
        self.assertEqual(stand_in_pyautogui.locateOnScreen(path, confidence=1.0), None)
        result = run(self.sp.click_image(path, confidence=0.9))
        self.assertIs(result["success"], True, result)
        x, y, w, h = self.box("picture")
        self.assertEqual(result["region"], {"x": x, "y": y, "width": w, "height": h})
        clicked = self.click_event("picture")
        self.assertEqual((clicked["x"], clicked["y"]), result["clicked_at"])

    def test_absent_text_times_out_without_clicking(self):
        started = time.monotonic()
        result = run(self.sp.click_text("Submit", timeout=1.2, retry_interval=0.4))
        elapsed = time.monotonic() - started
        self.assertEqual(list(result), ["success", "target", "error", "attempts"])
        self.assertIs(result["success"], False)
        # Each attempt is a full OCR pass: on a loaded machine one pass may
        # take the whole timeout, so only "at least one" is certain here (the
        # retry timing itself is tested on a fake clock).
        self.assertGreaterEqual(result["attempts"], 1)
        self.assertEqual(result["error"], f"Text 'Submit' not found on screen after {result['attempts']} attempts")
        self.assertGreaterEqual(elapsed, 1.2)
        self.assertEqual([e for e in self.form.drain(0.3) if e["event"] == "click"], [])


@unittest.skipIf(MISSING, MISSING)
class CompiledSeekPressOnX11Test(SessionScenario, unittest.TestCase):
    @staticmethod
    def seek_press_class():
        try:
            module = importlib.import_module("corvane.pc.seek_press")
        except ImportError as exc:
            raise AssertionError(f"the compiled corvane.pc.seek_press is not importable (build it first): {exc}")
        return module.SeekPress


@unittest.skipIf(MISSING, MISSING)
class PlainTwinOnX11Test(SessionScenario, unittest.TestCase):
    @staticmethod
    def seek_press_class():
        return plain_seek_press.SeekPress


@unittest.skipIf(MISSING, MISSING)
class ScreenServiceOnX11Test(LiveForm, unittest.TestCase):
    def test_find_text(self):
        screen = ScreenReader()
        heading = self.box("heading")
        hx, hy, hw, hh = heading
        cases = [
            # target, region, widget the single match must lie in (None: no match)
            ("username", None, "username_label"),
            ("PASSWORD", None, "password_label"),
            ("sign in", None, "heading"),
            ("Please sign in to continue", None, "heading"),
            ("Please in", None, None),
            ("continue Username", None, None),
            ("Password", ScreenRegion(hx - 5, hy - 5, hw + 10, hh + 10), None),
            ("sign in", ScreenRegion(hx - 5, hy - 5, hw + 10, hh + 10), "heading"),
        ]
        for target, region, widget in cases:
            with self.subTest(target=target, region=region):
                result = run(screen.find_text(target, region=region))
                if widget is None:
                    self.assertEqual(result, {"found": False, "matches": []})
                    continue
                (match,) = result["matches"]
                self.assertEqual(match["text"].casefold(), target.casefold())
                bx, by, bw, bh = self.box(widget)
                self.assertTrue(bx <= match["x"] and match["x"] + match["width"] <= bx + bw
                                and by <= match["y"] and match["y"] + match["height"] <= by + bh,
                                (match, widget, self.box(widget)))

    def test_find_color(self):
        screen = ScreenReader()
        sx, sy, sw, sh = self.box("square")
        cases = [
            ("#00ff00", 0, None, True),
            ("#10ef10", 20, None, True),
            ("#10ef10", 10, None, False),
            ("#00ff00", 20, ScreenRegion(sx + sw, 0, 1280, 800), False),
            ("#00ff00", 20, ScreenRegion(sx + sw // 2, sy, 1280, 800), True),
        ]
        for color, tolerance, region, found in cases:
            with self.subTest(color=color, tolerance=tolerance, region=region):
                result = run(screen.find_color(color, tolerance=tolerance, region=region))
                self.assertIs(result["found"], found)
                for match in result["matches"]:
                    point = (match["x"], match["y"])
                    self.assertTrue(inside(point, self.box("square")), point)
                    if region is not None:
                        self.assertTrue(inside(point, (region.x, region.y, region.width, region.height)))

    def test_stand_in_pyautogui(self):
        box = stand_in_pyautogui.locateOnScreen(self.form.picture_path, confidence=0.8)
        self.assertEqual(tuple(box), tuple(self.box("picture")))
        self.assertEqual(tuple(stand_in_pyautogui.center(box)), self.form.centre("picture"))
        absent = Image.filled(8, 8, (1, 2, 3))
        self.assertIsNone(stand_in_pyautogui.locateOnScreen(absent))
        with self.assertRaises(FileNotFoundError):
            stand_in_pyautogui.locateOnScreen("/nonexistent/picture.png")


if __name__ == "__main__":
    unittest.main()
