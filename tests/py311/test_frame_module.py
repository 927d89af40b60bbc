"""Module creation and execution: the stored module on re-import, the
failures of the body and the import that starts afresh after them, the
registration in sys.modules, a second interpreter, and the namespace.

Everything that needs a first import runs in a fresh interpreter: a
snippet that prints one JSON line."""

import builtins
import importlib
import json
import logging
import os
import subprocess
import sys
import textwrap
import typing
import unittest

import corvane.pc.seek_press as module
from patience import scaled

FILE = "corvane/pc/seek_press"
NAME = "corvane.pc.seek_press"

PRELUDE = textwrap.dedent("""\
    import importlib, importlib.util, json, sys, traceback
    NAME = "corvane.pc.seek_press"

    def failure(call):
        try:
            call()
        except BaseException as error:
            ours = [[f.name, f.lineno] for f in traceback.extract_tb(error.__traceback__)
                    if f.filename == "corvane/pc/seek_press"]
            return [type(error).__name__, str(error), ours]
        return None

    def fresh_import():
        return importlib.import_module(NAME)
    """)


def run(snippet):
    """What the snippet printed (JSON) in a fresh interpreter."""
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(snippet)],
                          capture_output=True, text=True, env=dict(os.environ), timeout=scaled(120))
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


class Reimport(unittest.TestCase):
    def test_same_object_and_the_body_does_not_run_again(self):
        got = run("""
            first = fresh_import()
            cls = first.SeekPress
            first.added = 1
            del first.logger
            import corvane.pc.mouse as mouse
            del mouse.MouseController  # the body would fail now
            del sys.modules[NAME]
            second = fresh_import()
            third = importlib.reload(second)
            spec = importlib.util.find_spec(NAME)
            fourth = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(fourth)
            print(json.dumps([second is first, third is first, fourth is first, sys.modules[NAME] is first,
                              second.SeekPress is cls, second.added, hasattr(second, "logger")]))
        """)
        self.assertEqual(got, [True, True, True, True, True, 1, False])

    def test_executing_another_module_object_is_refused(self):
        got = run("""
            spec = importlib.util.find_spec(NAME)
            one, other = importlib.util.module_from_spec(spec), importlib.util.module_from_spec(spec)
            spec.loader.exec_module(one)
            refused = failure(lambda: spec.loader.exec_module(other))
            print(json.dumps([one is not other, refused, sys.modules.get(NAME) is one,
                              hasattr(other, "SeekPress"), fresh_import() is one]))
        """)
        self.assertEqual(got, [True, ["RuntimeError", "Module 'seek_press' has already been imported. "
                                      "Re-initialisation is not supported.", []], True, False, True])

    def test_registration_in_sys_modules(self):
        for present in (False, True):
            with self.subTest(entry_present=present):
                got = run(f"""
                    import types
                    spec = importlib.util.find_spec(NAME)
                    made = importlib.util.module_from_spec(spec)
                    placeholder = types.ModuleType("placeholder")
                    if {present}:
                        sys.modules[NAME] = placeholder
                    spec.loader.exec_module(made)
                    entry = sys.modules.get(NAME)
                    print(json.dumps([entry is made, entry is placeholder]))
                """)
                self.assertEqual(got, [not present, present])


class Creation(unittest.TestCase):
    def test_what_is_copied_from_the_spec(self):
        # The create slot alone, with specs of our own; nothing is stored
        # until an execution succeeds, so each call makes a new module.
        got = run("""
            import _imp
            real = importlib.util.find_spec(NAME)
            class Failing:
                name, origin = NAME, real.origin
                @property
                def parent(self):
                    raise ValueError("no parent")
            class Bare:  # no loader, no parent
                name, origin, submodule_search_locations = NAME, real.origin, ["somewhere"]
            class Full:
                name, origin, submodule_search_locations, loader, parent = NAME, real.origin, None, "L", "P"
            failed = failure(lambda: _imp.create_dynamic(Failing()))
            bare, full = _imp.create_dynamic(Bare()), _imp.create_dynamic(Full())
            print(json.dumps([failed, bare is not full, bare.__name__, bare.__loader__, bare.__package__,
                              bare.__file__ == real.origin, bare.__path__, full.__loader__, full.__package__,
                              hasattr(full, "__path__")]))
        """)
        self.assertEqual(got, [["ValueError", "no parent", []], True, NAME, None, None, True, ["somewhere"],
                               "L", "P", False])


class BodyFailures(unittest.TestCase):
    # (what breaks the body, how to undo it, the failing line, the text or
    # None when it is the host's own: then the same statement in Python
    # must raise the same)
    CASES = {
        # a standard module made unimportable, the ones before it already loaded
        "asyncio unimportable": ("import asyncio; saved = sys.modules['asyncio']; sys.modules['asyncio'] = None",
                                 "sys.modules['asyncio'] = saved", 11, "import asyncio", None),
        "logging unimportable": ("import asyncio; saved = sys.modules['logging']; sys.modules['logging'] = None",
                                 "sys.modules['logging'] = saved", 13, "import logging", None),
        "typing unimportable": ("import asyncio; saved = sys.modules['typing']; sys.modules['typing'] = None",
                                "sys.modules['typing'] = saved", 14, "from typing import Any", None),
        "the mouse module missing": (
            "sys.meta_path.insert(0, Refuse('corvane.pc.mouse'))", "sys.meta_path.pop(0)",
            16, "from corvane.pc.mouse import MouseController", None),
        "the mouse module lacks its class": (
            "import corvane.pc.mouse as m; saved = m.MouseController; del m.MouseController",
            "m.MouseController = saved", 16, None, "cannot import name MouseController"),
        "the screen module missing": (
            "sys.meta_path.insert(0, Refuse('corvane.pc.screen'))", "sys.meta_path.pop(0)",
            17, "from corvane.pc.screen import ScreenReader, ScreenRegion", None),
        "the screen module lacks ScreenReader": (
            "import corvane.pc.screen as s; saved = s.ScreenReader; del s.ScreenReader",
            "s.ScreenReader = saved", 17, None, "cannot import name ScreenReader"),
        "the screen module lacks ScreenRegion": (
            "import corvane.pc.screen as s; saved = s.ScreenRegion; del s.ScreenRegion",
            "s.ScreenRegion = saved", 17, None, "cannot import name ScreenRegion"),
        "getLogger raises": (
            "import asyncio, logging; saved = logging.getLogger\n"
            "def broken(name): raise LookupError('no logger ' + name)\n"
            "logging.getLogger = broken",
            "logging.getLogger = saved", 19, "import logging; logging.getLogger('corvane.pc.seek_press')", None),
    }

    def test_failures_and_the_import_that_follows(self):
        for name, (breaks, undo, line, statement, text) in self.CASES.items():
            with self.subTest(name):
                got = run(f"""
                    class Refuse:
                        def __init__(self, name):
                            self.name = name
                        def find_spec(self, name, path=None, target=None):
                            if name == self.name:
                                raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
                    {breaks}
                    failed = failure(fresh_import)
                    host = failure(lambda: exec({statement!r}, {{}})) if {statement!r} else None
                    left = NAME in sys.modules
                    {undo}
                    module = fresh_import()
                    sp = module.SeekPress(1, 2)
                    print(json.dumps([failed, host, left, sp._mouse, module.__test__,
                                      module.ScreenRegion.__module__]))
                """.replace("\n                    ", "\n"))
                failed, host, left, mouse, test, region_module = got
                self.assertEqual(failed[2], [["init corvane.pc.seek_press", line]])
                if text is None:
                    self.assertEqual(failed[:2], host[:2])
                else:
                    self.assertEqual(failed[:2], ["ImportError", text])
                self.assertEqual([left, mouse, test, region_module], [False, 1, {}, "corvane.pc.screen"])

    def test_a_name_found_as_a_submodule(self):
        got = run("""
            import types
            import corvane.pc.screen as s
            del s.ScreenRegion
            stand_in = sys.modules["corvane.pc.screen.ScreenRegion"] = types.ModuleType("stand-in")
            print(json.dumps([fresh_import().ScreenRegion is stand_in]))
        """)
        self.assertEqual(got, [True])


class ImportFunction(unittest.TestCase):
    """Modules not yet loaded are imported through builtins.__import__ as it
    stands, with the arguments an import statement of the module gives it."""

    def test_the_host_import_function_is_called(self):
        got = run("""
            import asyncio, builtins, logging, typing  # loaded: taken from sys.modules
            original = builtins.__import__
            calls = []
            def hook(name, globals=None, locals=None, fromlist=(), level=0):
                if globals is not None and globals.get("__name__") == NAME:
                    calls.append([name, globals.get("__name__"),
                                  locals, None if fromlist is None else list(fromlist), level])
                return original(name, globals, locals, fromlist, level)
            for name in ["corvane.pc.mouse", "corvane.pc.screen"]:
                sys.modules.pop(name, None)
            builtins.__import__ = hook
            fresh_import()
            builtins.__import__ = original
            print(json.dumps(calls))
        """)
        self.assertEqual(got, [
            ["corvane.pc.mouse", NAME, {}, ["MouseController"], 0],
            ["corvane.pc.screen", NAME, {}, ["ScreenReader", "ScreenRegion"], 0],
        ])

    def test_a_hook_that_refuses_fails_the_import(self):
        got = run("""
            import builtins
            original = builtins.__import__
            def hook(name, *args):
                if name == "corvane.pc.screen":
                    raise ImportError("refused by the hook")
                return original(name, *args)
            sys.modules.pop("corvane.pc.screen", None)
            builtins.__import__ = hook
            failed = failure(fresh_import)
            builtins.__import__ = original
            print(json.dumps(failed))
        """)
        self.assertEqual(got, ["ImportError", "refused by the hook", [["init corvane.pc.seek_press", 17]]])


class Interpreters(unittest.TestCase):
    # Imports the module in a legacy subinterpreter; `inside` is what it got.
    SUBINTERPRETER = "\n".join([
        "import _testcapi, os",
        "read, write = os.pipe()",
        "_testcapi.run_in_subinterp(f'''",
        "import os",
        "try:",
        "    import corvane.pc.seek_press",
        "    os.write({write}, b'imported')",
        "except BaseException as error:",
        "    os.write({write}, (type(error).__name__ + ': ' + str(error)).encode())",
        "''')",
        "os.close(write)",
        "inside = os.read(read, 1000).decode()",
        "",
    ])
    REFUSED = ("ImportError: Interpreter change detected - this module can only be loaded into one "
               "interpreter per process.")

    def setUp(self):
        try:
            import _testcapi
        except ImportError:
            self.skipTest("no _testcapi in this interpreter")
        if not hasattr(_testcapi, "run_in_subinterp"):
            self.skipTest("no run_in_subinterp")

    def test_a_second_interpreter_is_refused(self):
        got = run("fresh_import()\n" + self.SUBINTERPRETER +
                  "print(json.dumps([inside, fresh_import().SeekPress.__name__]))")
        self.assertEqual(got, [self.REFUSED, "SeekPress"])

    def test_the_first_interpreter_keeps_it(self):
        got = run(self.SUBINTERPRETER + "print(json.dumps([inside, failure(fresh_import)]))")
        self.assertEqual(got, ["imported", ["ImportError", self.REFUSED.split(": ", 1)[1], []]])


class Namespace(unittest.TestCase):
    def test_names_in_the_order_bound(self):
        names = list(module.__dict__)
        start = names.index("__builtins__")
        self.assertEqual(set(names[:start]), {"__name__", "__doc__", "__package__", "__loader__",
                                              "__spec__", "__file__"})
        self.assertEqual(names[start:], ["__builtins__", "asyncio", "logging", "Any", "MouseController",
                                         "ScreenReader", "ScreenRegion", "logger", "SeekPress", "__test__"])

    def test_values(self):
        import asyncio
        import corvane.pc.mouse
        import corvane.pc.screen
        spec = module.__spec__
        self.assertEqual((module.__name__, spec.name, module.__package__), (NAME, NAME, "corvane.pc"))
        self.assertIs(module.__loader__, spec.loader)
        self.assertEqual(module.__file__, spec.origin)
        self.assertIsNone(spec.submodule_search_locations)
        self.assertIs(module.__builtins__, builtins)
        self.assertIs(module.asyncio, asyncio)
        self.assertIs(module.logging, logging)
        self.assertIs(module.Any, typing.Any)
        self.assertIs(module.MouseController, corvane.pc.mouse.MouseController)
        self.assertIs(module.ScreenReader, corvane.pc.screen.ScreenReader)
        self.assertIs(module.ScreenRegion, corvane.pc.screen.ScreenRegion)
        self.assertIs(module.logger, logging.getLogger(NAME))
        self.assertEqual(module.__test__, {})
        self.assertIs(type(module.__test__), dict)
        self.assertTrue(module.__doc__.startswith("Seek press \u2014 find UI elements"))
        self.assertIs(importlib.import_module(NAME), module)


if __name__ == "__main__":
    unittest.main()
