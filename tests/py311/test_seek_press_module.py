"""The module corvane.pc.seek_press: its documentation, namespace, class,
member table, logger and constructor, and importing it with some of the
agent's modules absent (in child interpreters, since the body runs once per
process)."""

import asyncio
import inspect
import json
import logging
import os
import subprocess
import sys
import textwrap
import typing
import unittest

import corvane.pc.seek_press as seek_press
from corvane.pc.mouse import MouseController
from corvane.pc.screen import ScreenReader, ScreenRegion
from corvane.pc.seek_press import SeekPress

import seek_press_twin
from recording import FILE, Log, PyAutoGUI, Scene, drive, entries, faked, installed, keyboard_module, raised
from patience import scaled

EM = "\u2014"

CLASS_DOC = "\n".join([
    "Find-and-click: locate UI elements by text or image, then click them.",
    "",
    " " * 4 + "Usage:",
    " " * 8 + "sp = SeekPress(mouse, screen)",
    " " * 8 + 'await sp.click_text("OK")' + " " * 14 + '# find "OK" on screen and click it',
    " " * 8 + 'await sp.click_text("Submit", double=True)' + " " * 2 + "# double-click",
    " " * 8 + 'await sp.click_near_text("Username", offset_y=30)' + " " * 2 + '# click below "Username" label',
    " " * 8 + 'await sp.click_color("#00ff00")' + " " * 8 + "# click a green element",
    " " * 4,
])

E8, E12 = " " * 8, " " * 12

# name: (parameters as (name, annotation, default), return annotation, doc, line)
NO = object()  # no default
REGION = "ScreenRegion | None"
DICT = "dict[str, Any]"
MEMBERS = {
    "__init__": (
        [("self", None, NO), ("mouse", "MouseController", NO), ("screen", "ScreenReader", NO)],
        None, None, 33),
    "click_text": (
        [("self", None, NO), ("target", "str", NO), ("button", "str", "left"), ("double", "bool", False),
         ("region", REGION, None), ("timeout", "float", 5.0), ("retry_interval", "float", 1.0)],
        DICT,
        "\n".join([
            "Find text on screen via OCR and click its center.",
            "",
            E8 + "Args:",
            E12 + "target: Text to find (case-insensitive)",
            E12 + "button: Mouse button",
            E12 + "double: Double-click if True",
            E12 + "region: Limit search to screen region",
            E12 + "timeout: How long to keep looking",
            E12 + "retry_interval: Time between OCR attempts",
            E8,
        ]), 37),
    "click_near_text": (
        [("self", None, NO), ("target", "str", NO), ("offset_x", "int", 0), ("offset_y", "int", 0),
         ("button", "str", "left"), ("region", REGION, None)],
        DICT,
        "\n".join([
            "Find text on screen and click at an offset from it.",
            "",
            E8 + "Useful for clicking input fields near their labels:",
            E8 + f'- click_near_text("Username", offset_y=30) {EM} click below the label',
            E8 + f'- click_near_text("Email", offset_x=200) {EM} click to the right',
            E8,
        ]), 93),
    "click_color": (
        [("self", None, NO), ("hex_color", "str", NO), ("tolerance", "int", 20), ("button", "str", "left"),
         ("region", REGION, None)],
        DICT, "Find a colored element on screen and click it.", 131),
    "click_image": (
        [("self", None, NO), ("image_path", "str", NO), ("button", "str", "left"), ("confidence", "float", 0.8)],
        DICT,
        "\n".join([
            "Find an image on screen and click its center.",
            "",
            E8 + "Uses PyAutoGUI's locateOnScreen for template matching.",
            E8,
        ]), 160),
    "type_into": (
        [("self", None, NO), ("label_text", "str", NO), ("value", "str", NO), ("offset_x", "int", 200),
         ("offset_y", "int", 0), ("clear_first", "bool", True), ("region", REGION, None)],
        DICT,
        "\n".join([
            "Find a label on screen, click the input field next to it, and type text.",
            "",
            E8 + "This is the highest-level form-filling operation:",
            E8 + 'type_into("Username", "user@example.com")',
            E8,
        ]), 196),
}


class ModuleTest(unittest.TestCase):
    def test_doc(self):
        self.assertEqual(seek_press.__doc__, seek_press_twin.__doc__)
        self.assertEqual(len(seek_press.__doc__.split("\n")), 7)  # six lines, each ended by a line feed
        self.assertEqual(seek_press.__doc__.count(EM), 1)

    def test_namespace_in_binding_order(self):
        names = list(vars(seek_press))
        body = ["__builtins__", "asyncio", "logging", "Any", "MouseController", "ScreenReader", "ScreenRegion",
                "logger", "SeekPress", "__test__"]
        host = names[:names.index("__builtins__")]
        self.assertEqual(set(host), {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"})
        self.assertEqual(names[len(host):], body)
        spec = seek_press.__spec__
        self.assertEqual(seek_press.__name__, "corvane.pc.seek_press")
        self.assertIs(seek_press.__loader__, spec.loader)
        self.assertEqual(seek_press.__file__, spec.origin)
        self.assertEqual(seek_press.__package__, "corvane.pc")
        self.assertIs(seek_press.__builtins__, sys.modules["builtins"])
        self.assertIs(seek_press.asyncio, asyncio)
        self.assertIs(seek_press.logging, logging)
        self.assertIs(seek_press.Any, typing.Any)
        self.assertIs(seek_press.MouseController, MouseController)
        self.assertIs(seek_press.ScreenReader, ScreenReader)
        self.assertIs(seek_press.ScreenRegion, ScreenRegion)
        self.assertIs(type(seek_press.__test__), dict)
        self.assertEqual(seek_press.__test__, {})
        self.assertIs(sys.modules["corvane.pc.seek_press"], seek_press)

    def test_logger_is_named_and_never_written(self):
        logger = logging.getLogger("corvane.pc.seek_press")
        self.assertIs(seek_press.logger, logger)
        records = []
        handler = logging.Handler(level=1)
        handler.emit = records.append
        level = logger.level
        logger.setLevel(1)
        logger.addHandler(handler)
        try:
            for found in (True, False):
                answer = {"found": found, "matches": [{"x": 1, "y": 2}]}
                scene = Scene(SeekPress, cost={"find_text": 1.0})
                scene.screen.answer("find_text", answer).answer("find_color", answer)
                gui = PyAutoGUI(scene.log).answer("locateOnScreen", None)
                with faked(scene, seek_press), installed("pyautogui", gui), \
                        installed("corvane.pc.keyboard", keyboard_module(scene.log)):
                    for coro in (scene.sp.click_text("a", timeout=2.0), scene.sp.click_near_text("a"),
                                 scene.sp.click_color("#fff"), scene.sp.click_image("a.png"),
                                 scene.sp.type_into("a", "b")):
                        drive(coro)
                raised(scene.sp.click_text, None)
        finally:
            logger.removeHandler(handler)
            logger.setLevel(level)
        self.assertEqual(records, [])


class ClassTest(unittest.TestCase):
    def test_class(self):
        self.assertIs(type(SeekPress), type)
        self.assertEqual(SeekPress.__bases__, (object,))
        self.assertEqual(SeekPress.__name__, "SeekPress")
        self.assertEqual(SeekPress.__qualname__, "SeekPress")
        self.assertEqual(SeekPress.__module__, "corvane.pc.seek_press")
        self.assertEqual(SeekPress.__doc__, CLASS_DOC)
        self.assertEqual(list(vars(SeekPress)), ["__module__", "__doc__", *MEMBERS, "__dict__", "__weakref__"])
        self.assertNotIn("__slots__", vars(SeekPress))

    def test_member_table(self):
        for name, (params, returns, doc, line) in MEMBERS.items():
            with self.subTest(name):
                f = vars(SeekPress)[name]
                self.assertIs(getattr(SeekPress, name), f)
                self.assertEqual(f.__name__, name)
                self.assertEqual(f.__qualname__, "SeekPress." + name)
                self.assertEqual(f.__module__, "corvane.pc.seek_press")
                self.assertIs(f.__globals__, vars(seek_press))
                self.assertEqual(f.__doc__, doc)
                defaults = tuple(d for _, _, d in params if d is not NO)
                if defaults:
                    self.assertIs(type(f.__defaults__), tuple)
                    self.assertEqual(f.__defaults__, defaults)
                    self.assertEqual([type(d) for d in f.__defaults__], [type(d) for d in defaults])
                else:
                    self.assertIsNone(f.__defaults__)
                annotations = [(p, a) for p, a, _ in params if a is not None]
                if returns:
                    annotations.append(("return", returns))
                self.assertEqual(list(f.__annotations__.items()), annotations)
                for value in f.__annotations__.values():
                    self.assertIs(type(value), str)
                coroutine = name != "__init__"
                bound = getattr(SeekPress(None, None), name)
                for probe in (f, bound):
                    self.assertIs(asyncio.iscoroutinefunction(probe), coroutine)
                    self.assertIs(inspect.iscoroutinefunction(probe), coroutine)
                shown = ", ".join(
                    p + (f": {a!r}" if a else "") + ("" if d is NO else (" = " if a else "=") + repr(d))
                    for p, a, d in params)
                self.assertEqual(str(inspect.signature(f)), f"({shown})" + (f" -> {returns!r}" if returns else ""))

    def test_annotations_resolve_against_the_namespace(self):
        hints = typing.get_type_hints(SeekPress.click_near_text)
        self.assertEqual(hints, {"target": str, "offset_x": int, "offset_y": int, "button": str,
                                 "region": ScreenRegion | None, "return": dict[str, typing.Any]})
        self.assertEqual(typing.get_type_hints(SeekPress.__init__),
                         {"mouse": MouseController, "screen": ScreenReader})


class Spy:
    """Records every attribute read made on it."""

    def __init__(self, log):
        object.__setattr__(self, "_log", log)

    def __getattribute__(self, name):
        object.__getattribute__(self, "_log").append(name)
        return object.__getattribute__(self, name)


class ConstructorTest(unittest.TestCase):
    def test_holds_the_services_and_touches_neither(self):
        log = []
        m, s = Spy(log), Spy(log)
        for sp in (SeekPress(m, s), SeekPress(mouse=m, screen=s), SeekPress(screen=s, mouse=m)):
            self.assertEqual(list(vars(sp)), ["_mouse", "_screen"])
            self.assertIs(sp._mouse, m)
            self.assertIs(sp._screen, s)
        self.assertEqual(log, [])
        self.assertIsNone(SeekPress.__init__(sp, 1, 2))
        self.assertEqual((sp._mouse, sp._screen), (1, 2))

    def test_argument_errors(self):
        m = object()
        cases = [
            ((), {}, "__init__() takes exactly 3 positional arguments (1 given)"),
            ((m,), {}, "__init__() takes exactly 3 positional arguments (2 given)"),
            ((m, m, m), {}, "__init__() takes exactly 3 positional arguments (4 given)"),
            ((m, m), {"mouse": m}, "__init__() got multiple values for keyword argument 'mouse'"),
            ((m, m), {"keyboard": m}, "__init__() got an unexpected keyword argument 'keyboard'"),
            ((), {"screen": m}, "__init__() takes exactly 3 positional arguments (1 given)"),
        ]
        for args, kwargs, text in cases:
            with self.subTest(text):
                exc = raised(SeekPress, *args, **kwargs)
                self.assertIs(type(exc), TypeError)
                self.assertEqual(str(exc), text)
                self.assertEqual(entries(exc), [("corvane.pc.seek_press.SeekPress.__init__", 33)])

    def test_failing_attribute_assignment(self):
        for failing, line, stored in (("_mouse", 34, []), ("_screen", 35, ["_mouse"])):
            with self.subTest(failing):
                tried = []

                class Guarded(SeekPress):
                    def __setattr__(self, name, value):
                        tried.append(name)
                        if name == failing:
                            raise AttributeError(f"{name} is read-only")
                        super().__setattr__(name, value)

                exc = raised(Guarded, 1, 2)
                self.assertIs(type(exc), AttributeError)
                self.assertEqual(str(exc), f"{failing} is read-only")
                self.assertEqual(entries(exc), [("corvane.pc.seek_press.SeekPress.__init__", line)])
                self.assertEqual(tried, stored + [failing])


CHILD = textwrap.dedent("""
    import json, sys, traceback, types
    import asyncio, logging  # before any of their own imports is blocked
    before = {}
    for name, value in json.loads(sys.argv[1]).items():
        before[name] = sys.modules.pop(name, None)
        if value is None:
            sys.modules[name] = None
        else:
            fake = types.ModuleType(name)
            for attr in value:
                setattr(fake, attr, type(attr, (), {}))
            sys.modules[name] = fake
    out = {}
    try:
        import corvane.pc.seek_press as m
        out["imported"] = True
        out["loaded"] = sorted(n for n in ("corvane.pc.keyboard", "pyautogui") if sys.modules.get(n))
    except BaseException as e:
        out["imported"] = False
        out["error"] = [type(e).__name__, str(e)]
        out["entries"] = [[f.name, f.lineno] for f in traceback.extract_tb(e.__traceback__)
                          if f.filename == "corvane/pc/seek_press"]
        out["stored"] = "corvane.pc.seek_press" in sys.modules
        for name, module in before.items():
            if module is None:
                del sys.modules[name]
            else:
                sys.modules[name] = module
        import corvane.pc.seek_press as m
        out["again"] = [n for n in vars(m) if not n.startswith("__")]
    print(json.dumps(out))
""")


def child(modules):
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(modules)], env=env, capture_output=True,
                          text=True, timeout=scaled(120))
    if proc.returncode != 0:
        raise AssertionError(proc.stderr)
    return json.loads(proc.stdout)


# what a later import, with the agent's modules back, binds
AGAIN = ["asyncio", "logging", "Any", "MouseController", "ScreenReader", "ScreenRegion", "logger", "SeekPress"]


class ImportTest(unittest.TestCase):
    def test_import_without_keyboard_and_pyautogui(self):
        out = child({"corvane.pc.keyboard": None, "pyautogui": None})
        self.assertEqual(out, {"imported": True, "loaded": []})

    def test_body_failures(self):
        init = "init corvane.pc.seek_press"
        cases = [
            ({"corvane.pc.screen": None}, "ModuleNotFoundError",
             "import of corvane.pc.screen halted; None in sys.modules", 17),
            ({"corvane.pc.mouse": None}, "ModuleNotFoundError",
             "import of corvane.pc.mouse halted; None in sys.modules", 16),
            ({"corvane.pc.mouse": []}, "ImportError", "cannot import name MouseController", 16),
            ({"corvane.pc.screen": ["ScreenReader"]}, "ImportError", "cannot import name ScreenRegion", 17),
            ({"typing": None}, "ModuleNotFoundError", "import of typing halted; None in sys.modules", 14),
            ({"asyncio": None}, "ModuleNotFoundError", "import of asyncio halted; None in sys.modules", 11),
            ({"logging": None}, "ModuleNotFoundError", "import of logging halted; None in sys.modules", 13),
            ({"logging": []}, "AttributeError", "module 'logging' has no attribute 'getLogger'", 19),
        ]
        for modules, etype, text, line in cases:
            with self.subTest(modules):
                out = child(modules)
                self.assertEqual(out, {"imported": False, "error": [etype, text], "entries": [[init, line]],
                                       "stored": False, "again": AGAIN})

    def test_methods_without_keyboard_and_pyautogui(self):
        scene = Scene(SeekPress)
        scene.screen.answer("find_text", {"found": True, "matches": [{"x": 1, "y": 2}]})
        with faked(scene, seek_press), installed("pyautogui", None), installed("corvane.pc.keyboard", None):
            r = drive(scene.sp.click_image("ok.png"))
            self.assertEqual(r, {"success": False, "error": "pyautogui not installed"})
            self.assertEqual(list(r), ["success", "error"])
            self.assertIs(r["success"], False)
            exc = raised(drive, scene.sp.type_into("Name", "x"))
        self.assertIs(type(exc), ModuleNotFoundError)
        self.assertEqual(str(exc), "import of corvane.pc.keyboard halted; None in sys.modules")
        self.assertEqual(entries(exc), [("type_into", 210)])
        self.assertEqual(scene.log, [])


if __name__ == "__main__":
    unittest.main()
