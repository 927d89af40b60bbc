"""A cancellation while a SeekPress method waits, at each await of each
method: the method ends at that await with the cancellation itself, which
reached the awaited object and carries the method's traceback entries at
that line; what was called stays called and nothing further is."""

import asyncio
import unittest

import corvane.pc.seek_press as seek_press
from corvane.pc.seek_press import SeekPress

from recording import (
    Gate, Keyboard, Probe, PyAutoGUI, Scene, cancel_by_hand, cancel_task, entries, faked, installed, keyboard_module,
)

FOUND = {"found": True, "matches": [{"x": 10, "y": 40, "width": 60, "height": 16}]}
NOT_FOUND = {"found": False, "matches": []}
COLOR = {"found": 1, "matches": [{"x": 1, "y": 2}]}
BOX = {"left": 100, "top": 50, "width": 40, "height": 20}
CALLS = {
    "click_text": lambda sp, **kw: sp.click_text("OK", **kw),
    "click_near_text": lambda sp: sp.click_near_text("OK"),
    "click_color": lambda sp: sp.click_color("#fff"),
    "click_image": lambda sp: sp.click_image("a.png"),
    "type_into": lambda sp: sp.type_into("Name", "v"),
}


def find_text(answer):
    return lambda s, g: s.screen.answer("find_text", answer)


def then(*steps):
    return lambda s, g: [step(s, g) for step in steps]


SEARCH = lambda s, g: s.screen.answer("find_text", g)  # noqa: E731
CLICK = lambda s, g: s.mouse.answer("click", g)  # noqa: E731
PAUSE = lambda s, g: s.sleeper.answer("sleep", g)  # noqa: E731


class CancelAtEachAwaitTest(unittest.TestCase):
    CASES = [
        # method (and its keyword arguments), how the scene waits there, traceback entries, calls made
        ("click_text", {}, SEARCH, [("click_text", 62)], ["screen.find_text"]),
        ("click_text", {}, then(find_text(FOUND), CLICK), [("click_text", 72)], ["screen.find_text", "mouse.click"]),
        ("click_text", {"double": True}, then(find_text(FOUND), lambda s, g: s.mouse.answer("double_click", g)),
         [("click_text", 70)], ["screen.find_text", "mouse.double_click"]),
        ("click_text", {}, then(find_text(NOT_FOUND), PAUSE), [("click_text", 84)],
         ["screen.find_text", "asyncio.sleep"]),
        ("click_near_text", {}, SEARCH, [("click_near_text", 107)], ["screen.find_text"]),
        ("click_near_text", {}, then(find_text({"found": True, "matches": [{}]}), CLICK), [("click_near_text", 120)],
         ["screen.find_text", "mouse.click"]),
        ("click_color", {}, lambda s, g: s.screen.answer("find_color", g), [("click_color", 139)],
         ["screen.find_color"]),
        ("click_color", {}, then(lambda s, g: s.screen.answer("find_color", COLOR), CLICK), [("click_color", 151)],
         ["screen.find_color", "mouse.click"]),
        ("click_image", {}, CLICK, [("click_image", 175)],
         ["pyautogui.locateOnScreen", "pyautogui.center", "center.x", "center.y", "mouse.click"]),
        ("type_into", {}, SEARCH, [("type_into", 213), ("click_near_text", 107)], ["screen.find_text"]),
        ("type_into", {}, then(find_text(FOUND), CLICK), [("type_into", 213), ("click_near_text", 120)],
         ["screen.find_text", "mouse.click"]),
        ("type_into", {}, then(find_text(FOUND), PAUSE), [("type_into", 220)],
         ["screen.find_text", "mouse.click", "asyncio.sleep"]),
        ("type_into", {}, then(find_text(FOUND), lambda s, g: s.keyboard.answer("type_text", g)), [("type_into", 224)],
         ["screen.find_text", "mouse.click", "asyncio.sleep", "KeyboardController", "kb.type_text"]),
    ]

    def scene(self, wait):
        """The services and the modules a method imports at its call, with
        `wait` making one of them answer the gate."""
        scene, gate = Scene(SeekPress), Gate()
        scene.gui = PyAutoGUI(scene.log)
        scene.gui.answer("locateOnScreen", BOX).answer("center", Probe(scene.log, "center", attrs={"x": 1, "y": 2}))
        scene.keyboard = Keyboard(scene.log)
        wait(scene, gate)
        return scene, gate

    def run_in(self, scene, fn):
        with faked(scene, seek_press), installed("pyautogui", scene.gui), \
                installed("corvane.pc.keyboard", keyboard_module(scene.log, scene.keyboard)):
            return fn()

    def calls(self, scene):
        return [name for name in scene.log.names() if name != "time.time"]

    def test_a_task_cancelled_at_each_await(self):
        for method, kwargs, wait, _, calls in self.CASES:
            with self.subTest(method, kwargs=kwargs, calls=calls):
                scene, gate = self.scene(wait)
                exc = self.run_in(scene, lambda: cancel_task(lambda: CALLS[method](scene.sp, **kwargs), gate))
                self.assertIs(type(exc), asyncio.CancelledError)
                self.assertTrue(gate.future.cancelled())
                self.assertEqual(self.calls(scene), calls)

    def test_a_cancellation_thrown_in_passes_out_unchanged(self):
        for method, kwargs, wait, where, calls in self.CASES:
            with self.subTest(method, kwargs=kwargs, calls=calls):
                scene, gate = self.scene(wait)
                cancel = asyncio.CancelledError("stop")

                coro = CALLS[method](scene.sp, **kwargs)
                exc = self.run_in(scene, lambda: cancel_by_hand(coro, gate, cancel))
                self.assertIs(exc, cancel)
                self.assertIs(gate.thrown, cancel)
                self.assertEqual(entries(cancel), where)
                self.assertEqual(self.calls(scene), calls)
                with self.assertRaises(RuntimeError):
                    coro.send(None)


if __name__ == "__main__":
    unittest.main()
