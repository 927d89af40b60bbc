"""The member function objects of the frame, against the same members
written in Python: every attribute a host function carries that the
agent's introspection reads, binding to an instance, and the marker of
asyncio."""

import asyncio
import asyncio.coroutines
import copy
import inspect
import os
import pickle
import subprocess
import sys
import types
import typing
import unittest
import weakref

import corvane.pc.seek_press as module
from fakes import Services
from patience import scaled

FILE = "corvane/pc/seek_press"
LINES = {"__init__": 33, "click_text": 37, "click_near_text": 93, "click_color": 131,
         "click_image": 160, "type_into": 196}
MEMBERS = list(LINES)


class SeekPress:
    """The twin: the six members as Python writes them (bodies aside),
    under the same class name so that qualified names compare."""

    def __init__(self, mouse: "MouseController", screen: "ScreenReader"):
        pass

    async def click_text(self, target: "str", button: "str" = "left", double: "bool" = False,
                         region: "ScreenRegion | None" = None, timeout: "float" = 5.0,
                         retry_interval: "float" = 1.0) -> "dict[str, Any]":
        pass

    async def click_near_text(self, target: "str", offset_x: "int" = 0, offset_y: "int" = 0,
                              button: "str" = "left",
                              region: "ScreenRegion | None" = None) -> "dict[str, Any]":
        pass

    async def click_color(self, hex_color: "str", tolerance: "int" = 20, button: "str" = "left",
                          region: "ScreenRegion | None" = None) -> "dict[str, Any]":
        pass

    async def click_image(self, image_path: "str", button: "str" = "left",
                          confidence: "float" = 0.8) -> "dict[str, Any]":
        pass

    async def type_into(self, label_text: "str", value: "str", offset_x: "int" = 200,
                        offset_y: "int" = 0, clear_first: "bool" = True,
                        region: "ScreenRegion | None" = None) -> "dict[str, Any]":
        pass


Twin = SeekPress
SeekPress = module.SeekPress

CODE_FIELDS = ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_flags", "co_name",
               "co_qualname")


class Attributes(unittest.TestCase):
    def test_against_the_python_members(self):
        for name in MEMBERS:
            ours, twin = SeekPress.__dict__[name], Twin.__dict__[name]
            with self.subTest(name):
                for attribute in ("__name__", "__qualname__", "__defaults__", "__kwdefaults__",
                                  "__closure__"):
                    self.assertEqual(getattr(ours, attribute), getattr(twin, attribute), attribute)
                self.assertEqual(list(ours.__annotations__.items()), list(twin.__annotations__.items()))
                for field in CODE_FIELDS:
                    self.assertEqual(getattr(ours.__code__, field), getattr(twin.__code__, field), field)
                count = twin.__code__.co_argcount
                self.assertEqual(ours.__code__.co_varnames[:count], twin.__code__.co_varnames[:count])
                self.assertEqual(str(inspect.signature(ours)), str(inspect.signature(twin)))
                self.assertEqual(inspect.signature(ours), inspect.signature(twin))
                self.assertEqual(typing.get_type_hints(ours, module.__dict__),
                                 typing.get_type_hints(twin, module.__dict__))

    def test_own_values(self):
        for name in MEMBERS:
            f = SeekPress.__dict__[name]
            with self.subTest(name):
                self.assertEqual(f.__module__, "corvane.pc.seek_press")
                self.assertIs(f.__globals__, module.__dict__)
                self.assertIs(f.__builtins__, module.__builtins__.__dict__)
                self.assertEqual((f.__code__.co_filename, f.__code__.co_firstlineno), (FILE, LINES[name]))
                self.assertEqual(f.__code__.co_flags & inspect.CO_COROUTINE,
                                 0 if name == "__init__" else inspect.CO_COROUTINE)
                if name == "__init__":
                    self.assertIsNone(f.__doc__)
                else:
                    self.assertIsInstance(f.__doc__, str)
                self.assertRegex(repr(f), rf"^<function SeekPress\.{name} at 0x[0-9a-f]+>$")
        self.assertEqual(SeekPress.click_text.__defaults__, ("left", False, None, 5.0, 1.0))
        self.assertIs(type(SeekPress.click_text.__defaults__[3]), float)
        self.assertIs(type(SeekPress.click_near_text.__defaults__[0]), int)

    def test_reads_give_the_same_objects(self):
        for name in MEMBERS:
            f = SeekPress.__dict__[name]
            with self.subTest(name):
                for attribute in ("__defaults__", "__annotations__", "__code__", "__globals__",
                                  "_is_coroutine", "__name__", "__qualname__", "__doc__"):
                    self.assertIs(getattr(f, attribute), getattr(f, attribute), attribute)
                # reading through an instance does not make new ones either
                sp = SeekPress(None, None)
                self.assertIs(getattr(sp, name).__func__, f)
                self.assertIs(getattr(sp, name).__defaults__, f.__defaults__)

    def test_writable_attributes_as_for_host_functions(self):
        def fresh():
            # each case on a member that the other cases do not change
            return {"ours": SeekPress.__dict__["click_color"], "twin": Twin.__dict__["click_color"]}

        saved = {key: (f.__name__, f.__qualname__, f.__doc__, f.__module__, dict(f.__annotations__))
                 for key, f in fresh().items()}

        def restore():
            for key, f in fresh().items():
                f.__name__, f.__qualname__, f.__doc__, f.__module__, f.__annotations__ = saved[key]
                f.__dict__.clear()

        self.addCleanup(restore)
        cases = [
            ("__name__", "renamed"), ("__name__", 5), ("__name__", None),
            ("__qualname__", "Other.renamed"), ("__qualname__", b"x"),
            ("__doc__", "a doc"), ("__doc__", 5), ("__module__", "elsewhere"),
            ("__annotations__", {"x": "int"}), ("__annotations__", None), ("__annotations__", [1]),
            ("__dict__", {"tag": 1}), ("__dict__", 5), ("tag", "any attribute"),
            ("__defaults__", None), ("__code__", None), ("__globals__", {}), ("_is_coroutine", True),
        ]
        for attribute, value in cases:
            with self.subTest(attribute, value=value):
                seen = {}
                for key, f in fresh().items():
                    try:
                        setattr(f, attribute, value)
                        seen[key] = ("set", getattr(f, attribute))
                    except (TypeError, AttributeError) as error:
                        seen[key] = (type(error), str(error).replace("function' objects", "function' object"))
                if attribute in ("__defaults__", "__code__", "__globals__", "_is_coroutine"):
                    # read-only here on purpose: the frame binds from its own defaults and code
                    self.assertEqual(seen["ours"][0], AttributeError)
                    continue
                self.assertEqual(seen["ours"], seen["twin"])
        for attribute in ("__doc__", "__annotations__", "tag"):
            with self.subTest("del", attribute=attribute):
                seen = {}
                for key, f in fresh().items():
                    setattr(f, attribute, {"t": "x"} if attribute == "__annotations__" else "x")
                    delattr(f, attribute)
                    seen[key] = getattr(f, attribute, "<absent>")
                self.assertEqual(seen["ours"], seen["twin"])
        for attribute in ("__name__", "__qualname__"):
            with self.subTest("del", attribute=attribute):
                for f in fresh().values():
                    with self.assertRaises(TypeError) as caught:
                        delattr(f, attribute)
                    self.assertEqual(str(caught.exception), f"{attribute} must be set to a string object")

    def test_weak_references_copies_and_pickles(self):
        for name in MEMBERS:
            f = SeekPress.__dict__[name]
            with self.subTest(name):
                self.assertIs(weakref.ref(f)(), f)
                self.assertIs(copy.copy(f), f)
                self.assertIs(copy.deepcopy({"member": f})["member"], f)
                for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                    self.assertIs(pickle.loads(pickle.dumps(f, protocol)), f)


class Binding(unittest.TestCase):
    def test_through_the_class_and_through_an_instance(self):
        sp = SeekPress(None, None)
        for name in MEMBERS:
            f = SeekPress.__dict__[name]
            with self.subTest(name):
                self.assertIs(getattr(SeekPress, name), f)
                self.assertIs(f.__get__(None, SeekPress), f)
                bound = getattr(sp, name)
                self.assertIs(type(bound), types.MethodType)
                self.assertIs(bound.__self__, sp)
                self.assertIs(bound.__func__, f)
                self.assertEqual(bound, getattr(sp, name))
                self.assertNotEqual(bound, getattr(SeekPress(None, None), name))

    def test_calls_in_every_form_reach_the_same_binding(self):
        services = Services()
        sp = SeekPress(services, services)
        forms = {
            "bound method": lambda: sp.click_text("OK", timeout=1),
            "looked up then called": lambda: (lambda m: m("OK", timeout=1))(sp.click_text),
            "through the class": lambda: SeekPress.click_text(sp, "OK", timeout=1),
            "by keyword only": lambda: SeekPress.click_text(self=sp, target="OK", timeout=1),
            "through call()": lambda: SeekPress.click_text.__call__(sp, "OK", timeout=1),
            "with * and **": lambda: SeekPress.click_text(*(sp, "OK"), **{"timeout": 1}),
        }
        for name, call in forms.items():
            with self.subTest(name):
                self.assertEqual(asyncio.run(call())["target"], "OK")

    def test_coroutine_function_answers(self):
        sp = SeekPress(None, None)
        for name in MEMBERS:
            expected = name != "__init__"
            for where, obj in (("class", getattr(SeekPress, name)), ("instance", getattr(sp, name)),
                               ("twin class", getattr(Twin, name)), ("twin instance", getattr(Twin(1, 2), name))):
                with self.subTest(name, through=where):
                    self.assertIs(inspect.iscoroutinefunction(obj), expected)
                    self.assertIs(asyncio.iscoroutinefunction(obj), expected)
                    self.assertFalse(inspect.isgeneratorfunction(obj))
                    self.assertTrue(inspect.isroutine(obj))

    def test_asyncio_marker(self):
        for name in MEMBERS:
            f = SeekPress.__dict__[name]
            with self.subTest(name):
                if name == "__init__":
                    self.assertIs(f._is_coroutine, False)
                else:
                    self.assertIs(f._is_coroutine, asyncio.coroutines._is_coroutine)

    def test_marker_when_asyncio_coroutines_cannot_be_imported(self):
        # In a fresh interpreter, the first read happens with the module
        # made unimportable; the marker is True then, and stays so.
        code = "\n".join([
            "import sys",
            "from corvane.pc.seek_press import SeekPress",
            "saved = sys.modules['asyncio.coroutines']",
            "sys.modules['asyncio.coroutines'] = None",
            "first = SeekPress.click_text._is_coroutine",
            "sys.modules['asyncio.coroutines'] = saved",
            "print(first, SeekPress.click_text._is_coroutine, SeekPress.__init__._is_coroutine,",
            "      SeekPress.click_color._is_coroutine is saved._is_coroutine)",
        ])
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env=dict(os.environ), timeout=scaled(60))
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout.split(), ["True", "True", "False", "True"])


if __name__ == "__main__":
    unittest.main()
