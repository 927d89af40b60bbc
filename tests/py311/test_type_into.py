"""SeekPress.type_into: the keyboard imported at each call, the click
through click_near_text looked up on the instance, the pause, the keyboard
made and typed with, the results (a failed click handed back as it is),
failures and the call checks (cancellation: test_cancel_at_each_await.py)."""

import asyncio
import contextlib
import sys
import types
import unittest

import corvane.pc.seek_press as seek_press
from corvane.pc.seek_press import SeekPress

from recording import (
    ABSENT, FILE, Keyboard, Raise, Scene, Token, assert_call_checks, drive, entries, faked,
    installed, keyboard_module, last_entry, raised,
)

QUAL = "corvane.pc.seek_press.SeekPress.type_into"
LABEL = {"found": True, "matches": [{"x": 10, "y": 40, "width": 60, "height": 16}]}


def scene_with(answer=LABEL, cls=SeekPress, kb_fails=None):
    scene = Scene(cls, clock=False)
    scene.screen.answer("find_text", answer)
    scene.keyboard = Keyboard(scene.log)
    scene.kb_module = keyboard_module(scene.log, scene.keyboard, fails=kb_fails)
    return scene


def run(scene, *args, **kwargs):
    with faked(scene, seek_press), installed("corvane.pc.keyboard", scene.kb_module):
        return drive(scene.sp.type_into(*args, **kwargs))


class StepsTest(unittest.TestCase):
    def test_steps_in_order(self):
        scene = scene_with()
        label, value, region = "User" + "name", "ann" + "@example.com", object()
        r = run(scene, label, value, region=region)
        self.assertEqual(scene.log, [
            ("screen.find_text", ("Username",), (("region", region),)),
            ("mouse.click", (240, 48), (("button", "left"),)),
            ("asyncio.sleep", (0.2,), ()),
            ("KeyboardController", ("fast",), ()),
            ("kb.type_text", ("ann@example.com",), (("clear_first", True),)),
        ])
        self.assertIs(scene.log[0].args[0], label)
        self.assertIs(scene.log[0].kwargs[0][1], region)
        self.assertIs(type(scene.log[2].args[0]), float)
        self.assertIs(scene.log[4].args[0], value)
        self.assertEqual(list(r), ["success", "label", "value", "clicked_at", "typed"])
        self.assertIs(r["success"], True)
        self.assertIs(r["label"], label)
        self.assertIs(r["value"], value)
        self.assertEqual(r["clicked_at"], (240, 48))
        self.assertIs(r["clicked_at"][0], scene.log[1].args[0])
        self.assertIs(r["typed"], scene.keyboard.handed[0])

    def test_pause_is_one_constant(self):
        delays = []
        for value in ("a", "b"):
            scene = scene_with()
            run(scene, "Name", value)
            delays.append(scene.log[2].args[0])
        self.assertIs(delays[0], delays[1])

    def test_click_near_text_looked_up_on_the_instance(self):
        calls = []
        clicked = {"success": True, "clicked_at": Token("point"), "target": "x"}

        class Custom(SeekPress):
            async def click_near_text(self, *args, **kwargs):
                calls.append((args, list(kwargs.items())))
                return clicked

        scene = scene_with(cls=Custom)
        region = object()
        r = run(scene, "Name", "Ann", offset_x=12.5, offset_y=True, clear_first=[], region=region)
        self.assertEqual(calls, [(("Name",), [("offset_x", 12), ("offset_y", 1), ("region", region)])])
        self.assertEqual([type(v) for _, v in calls[0][1][:2]], [int, int])
        self.assertIs(calls[0][1][2][1], region)
        self.assertIs(r["clicked_at"], clicked["clicked_at"])
        self.assertEqual(scene.log.names(), ["asyncio.sleep", "KeyboardController", "kb.type_text"])
        self.assertEqual(scene.log[-1].kwargs, (("clear_first", False),))

    def test_clear_first_and_value(self):
        for given, flag in ((None, True), (0, False), ("x", True), ("", False), ([0], True), (False, False)):
            with self.subTest(clear_first=given):
                scene = scene_with()
                kwargs = {} if given is None else {"clear_first": given}
                run(scene, "Name", "", **kwargs)
                self.assertEqual(scene.log[-1], ("kb.type_text", ("",), (("clear_first", flag),)))
                self.assertIs(scene.log[-1].kwargs[0][1], flag)
                self.assertEqual(scene.log.names()[:3], ["screen.find_text", "mouse.click", "asyncio.sleep"])

    def test_offsets(self):
        for kwargs, point in (({}, (240, 48)), ({"offset_x": 0, "offset_y": 30}, (40, 78)),
                              ({"offset_x": -40.9, "offset_y": -8}, (0, 40))):
            with self.subTest(kwargs=kwargs):
                scene = scene_with()
                r = run(scene, "Name", "v", **kwargs)
                self.assertEqual(scene.log[1], ("mouse.click", point, (("button", "left"),)))
                self.assertEqual(r["clicked_at"], point)

    def test_label_not_found(self):
        scene = scene_with({"found": False})
        r = run(scene, "Email", "a@b")
        self.assertEqual(r, {"success": False, "target": "Email", "error": "Text 'Email' not found on screen"})
        self.assertEqual(list(r), ["success", "target", "error"])
        self.assertIs(r["success"], False)
        self.assertEqual(scene.log.names(), ["screen.find_text"])
        self.assertEqual(scene.kb_module.made, [])

    def test_failed_click_handed_back(self):
        class Reply(dict):
            pass

        class Mapping:
            def get(self, key):
                return None

        same = {"success": 0, "anything": 1}
        cases = [
            # what click_near_text gives, result (or exception type and text)
            (same, same),
            ({"success": None}, {"success": None}),
            (Reply(success=False), (TypeError, "Expected dict, got Reply")),
            (Mapping(), (TypeError, "Expected dict, got Mapping")),
            (None, (AttributeError, "'NoneType' object has no attribute 'get'")),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                class Custom(SeekPress):
                    async def click_near_text(self, *args, **kwargs):
                        return given

                scene = scene_with(cls=Custom)
                if isinstance(expected, dict):
                    self.assertIs(run(scene, "Name", "v"), given)
                else:
                    exc = raised(run, scene, "Name", "v")
                    self.assertEqual((type(exc), str(exc)), expected)
                    self.assertEqual(last_entry(exc), ("type_into", FILE, 218 if given is not None else 217))
                self.assertEqual(scene.log, [])


class FailureTest(unittest.TestCase):
    def test_failing_steps(self):
        class Result(dict):
            """A click result whose get("clicked_at") raises."""

            def get(self, key, default=None):
                if key == "clicked_at":
                    raise LookupError("clicked_at")
                return dict.get(self, key, default)

        class Fails(dict):
            def get(self, key, default=None):
                raise OSError("get")

        def override(value):
            class Custom(SeekPress):
                async def click_near_text(self, *args, **kwargs):
                    return value
            return Custom

        cases = [
            # name, scene, exception type, entries
            ("search raises", scene_with(Raise(ConnectionError("ocr"))), ConnectionError,
             [("type_into", 213), ("click_near_text", 107)]),
            ("click raises", scene_with(), ConnectionError, [("type_into", 213), ("click_near_text", 120)]),
            ("get on the click result raises", scene_with(cls=override(Fails())), OSError, [("type_into", 217)]),
            ("pause raises", scene_with(), RuntimeError, [("type_into", 220)]),
            ("keyboard cannot be made", scene_with(kb_fails=ValueError("unknown typing mode")), ValueError,
             [("type_into", 223)]),
            ("type_text raises", scene_with(), PermissionError, [("type_into", 224)]),
            ("clicked_at cannot be read", scene_with(cls=override(Result(success=True))), LookupError,
             [("type_into", 230)]),
        ]
        cases[1][1].mouse.answer("click", Raise(ConnectionError("mouse")))
        cases[3][1].sleeper.answer("sleep", Raise(RuntimeError("loop")))
        cases[5][1].keyboard.answer("type_text", Raise(PermissionError("keys")))
        for name, scene, etype, where in cases:
            with self.subTest(name):
                exc = raised(run, scene, "Name", "v")
                self.assertIs(type(exc), etype, exc)
                self.assertEqual(entries(exc), where)

    def test_keyboard_import_fails_before_clicking(self):
        no_name = types.ModuleType("corvane.pc.keyboard")
        cases = [
            (None, ModuleNotFoundError, "import of corvane.pc.keyboard halted; None in sys.modules"),
            (no_name, ImportError, "cannot import name KeyboardController"),
        ]
        for module, etype, text in cases:
            with self.subTest(text):
                scene = scene_with()
                with faked(scene, seek_press), installed("corvane.pc.keyboard", module):
                    exc = raised(drive, scene.sp.type_into("Name", "v"))
                self.assertIs(type(exc), etype)
                self.assertEqual(str(exc), text)
                self.assertEqual(entries(exc), [("type_into", 210)])
                self.assertEqual(scene.log, [])

    def test_keyboard_class_read_as_the_host_reads_it(self):
        # From the namespace of a plain module, from its __getattr__ when
        # the entry is missing, and from a subclass's property before a
        # namespace entry of the same name.
        class Property(type(sys)):
            @property
            def KeyboardController(self):
                return self.__dict__["real"]

        def shaped(scene, how):
            module = scene.kb_module
            real = module.KeyboardController
            if how == "getattr":
                del module.KeyboardController
                module.__getattr__ = lambda name: real if name == "KeyboardController" else None
            elif how == "property":
                module = Property("corvane.pc.keyboard")
                module.made = scene.kb_module.made
                module.real = real
                module.__dict__["KeyboardController"] = lambda *a, **k: None
            return module

        for how in ("namespace", "getattr", "property"):
            with self.subTest(how):
                scene = scene_with()
                module = shaped(scene, how)
                with faked(scene, seek_press), installed("corvane.pc.keyboard", module):
                    r = drive(scene.sp.type_into("Name", "v"))
                self.assertIs(r["success"], True, r)
                self.assertEqual(scene.kb_module.made, [scene.keyboard])
                self.assertEqual(scene.log.names()[-2:], ["KeyboardController", "kb.type_text"])

    def test_keyboard_imported_at_each_call(self):
        scene = scene_with()
        other = keyboard_module(scene.log, Keyboard(scene.log))
        run(scene, "Name", "v")
        with faked(scene, seek_press), installed("corvane.pc.keyboard", other):
            drive(scene.sp.type_into("Name", "w"))
        self.assertEqual(len(scene.kb_module.made), 1)
        self.assertEqual(len(other.made), 1)
        self.assertIsNot(other.made[0], scene.keyboard)


class CallTest(unittest.TestCase):
    def test_checks_at_the_call(self):
        class Boom(Exception):
            pass

        class NoBool:
            def __bool__(self):
                raise Boom("bool")

        class BadIndex:
            def __index__(self):
                raise Boom("index")

        cases = [
            (("a",), {}, TypeError, "type_into() takes at least 3 positional arguments (2 given)", 196),
            (("a", "b", 1, 2, True, None, 0), {}, TypeError,
             "type_into() takes at most 7 positional arguments (8 given)", 196),
            (("a", "b"), {"button": "left"}, TypeError, "type_into() got an unexpected keyword argument 'button'", 196),
            ((None, None), {"offset_x": BadIndex(), "offset_y": "0", "clear_first": NoBool()}, Boom, "index", 200),
            ((None, None), {"offset_y": "0", "clear_first": NoBool()}, TypeError,
             "Argument 'offset_y' has incorrect type (expected int, got str)", 201),
            ((None, None), {"clear_first": NoBool()}, Boom, "bool", 202),
            ((None, "v"), {}, TypeError, "Argument 'label_text' has incorrect type (expected str, got NoneType)", None),
            (("Name", None), {}, TypeError, "Argument 'value' has incorrect type (expected str, got NoneType)", None),
            (("Name", 5), {}, TypeError, "Argument 'value' has incorrect type (expected str, got int)", None),
        ]
        @contextlib.contextmanager
        def keyboard_never_imported(scene):
            with faked(scene, seek_press), installed("corvane.pc.keyboard", ABSENT):
                yield
                self.assertNotIn("corvane.pc.keyboard", sys.modules)

        assert_call_checks(self, QUAL, cases, scene_with, within=keyboard_never_imported)


if __name__ == "__main__":
    unittest.main()
