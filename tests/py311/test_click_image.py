"""SeekPress.click_image: PyAutoGUI imported at each call, the template
search and centre as plain calls, the click, the result dictionaries, and
the guarded block that turns import failures and ordinary exceptions into
failure results while letting everything else pass."""

import sys
import unittest

from corvane.pc.seek_press import SeekPress

from recording import (
    ABSENT, Gate, Probe, PyAutoGUI, Raise, Raw, Scene, assert_call_checks, drive, entries,
    installed, raised,
)

QUAL = "corvane.pc.seek_press.SeekPress.click_image"
BOX = {"left": 100, "top": 50, "width": 40, "height": 20}


class Halt(BaseException):
    pass


def scene_with(location=None, center=None, click=None):
    """A scene whose PyAutoGUI finds `location` (Probes from dicts) and
    whose centre is `center`."""
    scene = Scene(SeekPress, watch=True)
    scene.gui = PyAutoGUI(scene.log)
    if isinstance(location, dict):
        location = Probe(scene.log, "location", attrs=location)
    if isinstance(center, dict):
        center = Probe(scene.log, "center", attrs=center)
    scene.gui.answer("locateOnScreen", location).answer("center", center)
    if click is not None:
        scene.mouse.answer("click", click)
    return scene


def run(scene, *args, **kwargs):
    with installed("pyautogui", scene.gui):
        return drive(scene.sp.click_image(*args, **kwargs))


class StepsTest(unittest.TestCase):
    def test_found_and_clicked(self):
        scene = scene_with(BOX, {"x": 120, "y": 60})
        path = "ok" + ".png"
        r = run(scene, path, button="right")
        location = scene.log[1].args[0]
        self.assertEqual(scene.log, [
            ("pyautogui.locateOnScreen", (path,), (("confidence", 0.8),)),
            ("pyautogui.center", (location,), ()),
            ("self._mouse", (), ()),
            ("center.x", (), ()),
            ("center.y", (), ()),
            ("mouse.click", (120, 60), (("button", "right"),)),
            ("center.x", (), ()),
            ("center.y", (), ()),
            ("location.left", (), ()),
            ("location.top", (), ()),
            ("location.width", (), ()),
            ("location.height", (), ()),
        ])
        self.assertIs(scene.log[0].args[0], path)
        confidence = scene.log[0].kwargs[0][1]
        self.assertIs(type(confidence), float)
        self.assertIsNot(confidence, SeekPress.click_image.__defaults__[1])
        self.assertEqual(r, {"success": True, "image": "ok.png", "clicked_at": (120, 60),
                             "region": {"x": 100, "y": 50, "width": 40, "height": 20},
                             "click": scene.mouse.handed[0]})
        self.assertEqual(list(r), ["success", "image", "clicked_at", "region", "click"])
        self.assertEqual(list(r["region"]), ["x", "y", "width", "height"])
        self.assertIs(type(r["region"]), dict)
        self.assertIs(r["success"], True)
        self.assertIs(r["image"], path)
        self.assertIs(r["click"], scene.mouse.handed[0])

    def test_values_read_afresh_for_the_result(self):
        # Attributes that answer a new object at each read: the click gets
        # the first reads, the result the later ones.
        class Fresh:
            def __init__(self, *names):
                self.count = {n: 0 for n in names}

            def __getattr__(self, name):
                if name not in self.count:
                    raise AttributeError(name)
                self.count[name] += 1
                return f"{name}{self.count[name]}"

        scene = scene_with(Fresh("left", "top", "width", "height"), Fresh("x", "y"))
        r = run(scene, "a.png")
        self.assertEqual(scene.log[-1], ("mouse.click", ("x1", "y1"), (("button", "left"),)))
        self.assertEqual(r["clicked_at"], ("x2", "y2"))
        self.assertEqual(r["region"], {"x": "left1", "y": "top1", "width": "width1", "height": "height1"})

    def test_confidence_reaches_the_search_as_a_float(self):
        class Half:
            def __float__(self):
                return 0.5

        for given, sent in ((None, 0.8), (1, 1.0), (True, 1.0), (Half(), 0.5), (0.95, 0.95)):
            with self.subTest(given=given):
                scene = scene_with(None)
                kwargs = {} if given is None else {"confidence": given}
                run(scene, "a.png", **kwargs)
                self.assertEqual(scene.log, [("pyautogui.locateOnScreen", ("a.png",), (("confidence", sent),))])
                self.assertIs(type(scene.log[0].kwargs[0][1]), float)

    def test_not_found(self):
        class Falsy:
            def __bool__(self):
                return False

        for location in (None, False, 0, (), Falsy()):
            with self.subTest(location=location):
                scene = scene_with(location)
                path = "x" + ".png"
                r = run(scene, path)
                self.assertEqual(r, {"success": False, "image": "x.png", "error": "Image not found on screen"})
                self.assertEqual(list(r), ["success", "image", "error"])
                self.assertIs(r["success"], False)
                self.assertIs(r["image"], path)
                self.assertEqual(scene.log.names(), ["pyautogui.locateOnScreen"])

    def test_pyautogui_imported_at_each_call(self):
        first, second = scene_with(None), scene_with(None)
        second.sp = first.sp
        run(first, "a.png")
        run(second, "a.png")
        self.assertEqual(first.log.names(), ["pyautogui.locateOnScreen"])
        self.assertEqual(second.log.names(), ["pyautogui.locateOnScreen"])


class HandlerTest(unittest.TestCase):
    def test_failures_become_results(self):
        class Falsehood:
            def __bool__(self):
                raise ValueError("no truth in it")

        class Awaits:
            def __await__(self):
                raise ModuleNotFoundError("awaiting needs a module")

        not_installed = {"success": False, "error": "pyautogui not installed"}
        cases = [
            # name, scene, result
            ("locateOnScreen raises", scene_with(Raise(OSError("no screen"))), {"success": False, "error": "no screen"}),
            ("location without truth", scene_with(Falsehood()), {"success": False, "error": "no truth in it"}),
            ("center raises", scene_with(BOX, Raise(ZeroDivisionError("division by zero"))),
             {"success": False, "error": "division by zero"}),
            ("center without x", scene_with(BOX, {"y": 1}), {"success": False, "error": "x"}),
            ("center without y", scene_with(BOX, {"x": 1}), {"success": False, "error": "y"}),
            ("click raises", scene_with(BOX, {"x": 1, "y": 2}, Raise(RuntimeError("mouse gone"))),
             {"success": False, "error": "mouse gone"}),
            ("click raises KeyError", scene_with(BOX, {"x": 1, "y": 2}, Raise(KeyError("k"))),
             {"success": False, "error": "'k'"}),
            ("click not awaitable", scene_with(BOX, {"x": 1, "y": 2}, Raw(4)),
             {"success": False, "error": "object int can't be used in 'await' expression"}),
            ("region read fails after the click", scene_with({"left": 1, "top": 2, "width": 3}, {"x": 1, "y": 2}),
             {"success": False, "error": "height"}),
            ("search raises ImportError", scene_with(Raise(ImportError("cv2 missing"))), not_installed),
            ("center raises ModuleNotFoundError", scene_with(BOX, Raise(ModuleNotFoundError("PIL"))), not_installed),
            ("click's __await__ raises an ImportError", scene_with(BOX, {"x": 1, "y": 2}, Raw(Awaits())),
             not_installed),
        ]
        for name, scene, expected in cases:
            with self.subTest(name):
                r = run(scene, "a.png")
                self.assertEqual(r, expected)
                self.assertEqual(list(r), ["success", "error"])
                self.assertIs(r["success"], False)
                clicked = "mouse.click" in scene.log.names()
                self.assertEqual(clicked, "click" in name or "after the click" in name)

    def test_import_failures(self):
        class Missing(type(sys)):
            """Imports, but its functions need a module that is not there."""

            def __getattr__(self, name):
                if name.startswith("__"):
                    raise AttributeError(name)
                raise ImportError(f"{name} unavailable")

        for label, module in (("blocked", None), ("absent", ABSENT), ("half there", Missing("pyautogui"))):
            with self.subTest(label):
                scene = Scene(SeekPress)
                with installed("pyautogui", module):
                    r = drive(scene.sp.click_image("a.png"))
                self.assertEqual(r, {"success": False, "error": "pyautogui not installed"})
                self.assertEqual(list(r), ["success", "error"])
                self.assertEqual(scene.log, [])

    def test_handled_exception_state(self):
        # While a handler runs, the exception it caught is the one being
        # handled; once it is done, the caller's own is back.
        seen = []

        class Loud(Exception):
            def __str__(self):
                seen.append(sys.exc_info()[1])
                return "loud"

        loud = Loud()
        outer = LookupError("the caller's")
        scene = scene_with(Raise(loud))
        try:
            raise outer
        except LookupError:
            r = run(scene, "a.png")
            self.assertIs(sys.exc_info()[1], outer)
        self.assertEqual(r, {"success": False, "error": "loud"})
        self.assertEqual(seen, [loud])
        self.assertIsNone(sys.exc_info()[1])

    def test_text_of_the_exception_fails(self):
        class Mute(Exception):
            def __str__(self):
                raise UnicodeError("cannot say")

        mute = Mute()
        scene = scene_with(Raise(mute))
        exc = raised(run, scene, "a.png")
        self.assertIs(type(exc), UnicodeError)
        self.assertIs(exc.__context__, mute)
        self.assertEqual(entries(exc), [("click_image", 194)])

    def test_other_exceptions_pass(self):
        cases = [
            ("search", scene_with(Raise(Halt())), 172),
            ("truth", scene_with(_HaltingTruth()), 173),
            ("center", scene_with(BOX, Raise(Halt())), 174),
            ("click", scene_with(BOX, {"x": 1, "y": 2}, Raise(Halt())), 175),
            ("clicked_at", scene_with(BOX, _HaltingPoint()), 179),
            ("region", scene_with(_HaltingBox(), {"x": 1, "y": 2}), 182),
        ]
        for where, scene, line in cases:
            with self.subTest(where):
                exc = raised(run, scene, "a.png")
                self.assertIs(type(exc), Halt)
                self.assertEqual(entries(exc), [("click_image", line)])

    def test_import_halted(self):
        class Stop(type(sys)):
            def __getattr__(self, name):
                raise Halt()

        scene = Scene(SeekPress)
        with installed("pyautogui", Stop("pyautogui")):
            exc = raised(drive, scene.sp.click_image("a.png"))
        self.assertIs(type(exc), Halt)
        self.assertEqual(entries(exc), [("click_image", 172)])


class _HaltingTruth:
    def __bool__(self):
        raise Halt()


class _HaltingPoint:
    """x and y answer once, then halt."""

    def __init__(self):
        self.reads = 0

    def __getattr__(self, name):
        self.reads += 1
        if self.reads > 2:
            raise Halt()
        return 5


class _HaltingBox:
    left = top = width = 1

    @property
    def height(self):
        raise Halt()


class CloseTest(unittest.TestCase):
    def test_closed_during_the_click(self):
        scene, gate = scene_with(BOX, {"x": 1, "y": 2}), Gate()
        scene.mouse.answer("click", gate)
        with installed("pyautogui", scene.gui):
            coro = scene.sp.click_image("a.png")
            self.assertIs(coro.send(None), gate)
            self.assertIsNone(coro.close())
        self.assertIs(type(gate.thrown), GeneratorExit)
        self.assertEqual(scene.log.names()[-1], "mouse.click")


class CallTest(unittest.TestCase):
    def test_checks_at_the_call(self):
        class Boom(Exception):
            pass

        class NoFloat:
            def __float__(self):
                raise Boom("float")

        cases = [
            ((), {}, TypeError, "click_image() takes at least 2 positional arguments (1 given)", 160),
            (("a", "b", 0.5, 1), {}, TypeError, "click_image() takes at most 4 positional arguments (5 given)", 160),
            (("a",), {"region": None}, TypeError, "click_image() got an unexpected keyword argument 'region'", 160),
            ((None,), {"confidence": NoFloat()}, Boom, "float", 164),
            ((None,), {"confidence": "0.9"}, TypeError, "must be real number, not str", 164),
            ((None,), {}, TypeError, "Argument 'image_path' has incorrect type (expected str, got NoneType)", None),
            ((b"a.png",), {}, TypeError, "Argument 'image_path' has incorrect type (expected str, got bytes)", None),
            (("a.png", 1), {}, TypeError, "Argument 'button' has incorrect type (expected str, got int)", None),
        ]
        assert_call_checks(self, QUAL, cases, lambda: scene_with(None),
                           within=lambda scene: installed("pyautogui", scene.gui))


if __name__ == "__main__":
    unittest.main()
