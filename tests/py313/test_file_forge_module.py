"""corvane.tools.file_forge as the host sees it: the module's documentation
and namespace, the class FileForgeTool, its members' attributes, and the two
text properties."""

import asyncio
import importlib
import inspect
import sys
import types
import unittest

import corvane.core.subprocess_manager as subprocess_manager
import corvane.tools.base as base
import corvane.tools.file_forge as file_forge
from corvane.tools.file_forge import FileForgeTool
from file_forge_support import Manager, in_subprocess, load_twin

DESCRIPTION = (
    "Create, read, and edit code files. Supports surgical find/replace edits, file "
    "creation, directory listing, grep search, and more. Use this for all file "
    "operations \u2014 it runs in an isolated subprocess."
)

CLASS_DOC = "Create, read, and edit files with surgical precision."


class ModuleTest(unittest.TestCase):
    def test_documentation_is_the_twelve_lines(self):
        self.assertEqual(file_forge.__doc__, load_twin()["__doc__"])
        lines = file_forge.__doc__.split("\n")
        self.assertEqual(len(lines), 13)  # twelve lines, each ended by a line feed
        self.assertEqual(lines[-1], "")
        self.assertEqual(file_forge.__doc__.count("\u2014"), 1)

    def test_names_bound_by_the_body_in_order(self):
        names = list(vars(file_forge))
        body = ["json", "Any", "SubprocessManager", "SubprocessTask", "Tool",
                "FileForgeTool", "__test__"]
        self.assertEqual(names[-len(body):], body)
        self.assertLess(names.index("__builtins__"), names.index("json"))
        for name in ("__name__", "__doc__", "__loader__", "__file__", "__package__", "__spec__"):
            self.assertIn(name, names[: -len(body)])

    def test_values_bound_by_the_body(self):
        import builtins
        import json
        import typing

        self.assertIs(file_forge.__builtins__, builtins)
        self.assertIs(file_forge.json, json)
        self.assertIs(file_forge.Any, typing.Any)
        self.assertIs(file_forge.SubprocessManager, subprocess_manager.SubprocessManager)
        self.assertIs(file_forge.SubprocessTask, subprocess_manager.SubprocessTask)
        self.assertIs(file_forge.Tool, base.Tool)
        self.assertEqual(file_forge.__test__, {})
        self.assertIs(type(file_forge.__test__), dict)
        self.assertEqual(file_forge.__name__, "corvane.tools.file_forge")
        self.assertEqual(file_forge.__package__, "corvane.tools")
        self.assertFalse(hasattr(file_forge, "__path__"))
        self.assertIs(sys.modules["corvane.tools.file_forge"], file_forge)
        self.assertFalse(hasattr(file_forge, "logger"))

    def test_reimport_gives_the_same_module_without_running_the_body(self):
        marker = object()
        file_forge.__dict__["_left_by_test"] = marker
        try:
            del sys.modules["corvane.tools.file_forge"]
            again = importlib.import_module("corvane.tools.file_forge")
            self.assertIs(again, file_forge)
            self.assertIs(again.FileForgeTool, FileForgeTool)
            self.assertIs(again._left_by_test, marker)
            self.assertIs(importlib.reload(file_forge), file_forge)
            self.assertIs(file_forge.FileForgeTool, FileForgeTool)
        finally:
            sys.modules["corvane.tools.file_forge"] = file_forge
            del file_forge.__dict__["_left_by_test"]


class FreshImportTest(unittest.TestCase):
    """What only a first import in a fresh interpreter shows."""

    def test_no_version_warning_on_the_host_it_is_built_for(self):
        got = in_subprocess("""
            import json, warnings
            warnings.simplefilter("error")
            import corvane.tools.file_forge
            print(json.dumps("imported"))
        """)
        self.assertEqual(got, "imported")

    def test_property_is_the_builtin_looked_up_at_execution(self):
        got = in_subprocess("""
            import builtins, json
            calls = []
            real = builtins.property

            class Recording(real):
                def __init__(self, *args, **kwargs):
                    # Other modules imported meanwhile make properties too.
                    if getattr(args[0], "__module__", None) == "corvane.tools.file_forge":
                        calls.append([[a.__qualname__ for a in args], sorted(kwargs)])
                    super().__init__(*args, **kwargs)

            builtins.property = Recording
            import corvane.tools.file_forge as m
            builtins.property = real
            cls = m.FileForgeTool
            print(json.dumps([calls, [type(vars(cls)[n]).__name__
                                      for n in ("name", "description", "parameters")]]))
        """)
        self.assertEqual(got, [[[["FileForgeTool.name"], []], [["FileForgeTool.description"], []],
                                [["FileForgeTool.parameters"], []]],
                               ["Recording", "Recording", "Recording"]])

    # Records the calls of builtins.__import__ that the module body makes
    # (those with the module's namespace as globals) while importing it.
    IMPORT_RECORDER = """
        import builtins, sys
        loaded_before = sorted(sys.modules)
        original = builtins.__import__
        calls = []
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == "corvane.tools.file_forge":
                calls.append((name, globals, locals, fromlist, level))
            return original(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
        import corvane.tools.file_forge as m
        builtins.__import__ = original
        import json
        seen = [[name, g is vars(m), type(l).__name__, l, None if f is None else list(f), level]
                for name, g, l, f, level in calls]
        """

    def test_modules_not_yet_loaded_go_through_the_host_import_function(self):
        got, loaded_before = in_subprocess(self.IMPORT_RECORDER + """
        print(json.dumps([seen, loaded_before]))
        """)
        # Which of them the interpreter itself loads at start-up differs
        # between versions (3.11 has typing already).
        self.assertNotIn("json", loaded_before)
        self.assertEqual(got, [call for call in [
            ["json", True, "dict", {}, None, 0],
            ["typing", True, "dict", {}, ["Any"], 0],
            ["corvane.core.subprocess_manager", True, "dict", {},
             ["SubprocessManager", "SubprocessTask"], 0],
            ["corvane.tools.base", True, "dict", {}, ["Tool"], 0],
        ] if call[0] not in loaded_before])

    def test_loaded_modules_are_taken_from_sys_modules_and_asyncio_waits(self):
        # Stand-in siblings that load nothing themselves, so that whatever
        # else appears in sys.modules was loaded by the tool's module.
        got = in_subprocess("""
        import types, sys, json, typing
        for name, source in {
            "corvane.core.subprocess_manager":
                "class SubprocessManager: pass\\nclass SubprocessTask: pass\\n",
            "corvane.tools.base": "class Tool: pass\\n",
        }.items():
            mod = types.ModuleType(name)
            exec(source, mod.__dict__)
            sys.modules[name] = mod
        """ + self.IMPORT_RECORDER + """
        at_import = "asyncio" in sys.modules
        marker = m.FileForgeTool.execute._is_coroutine
        import asyncio.coroutines
        print(json.dumps([seen, at_import, marker is asyncio.coroutines._is_coroutine]))
        """)
        self.assertEqual(got, [[], False, True])

    def test_with_everything_loaded_the_import_function_is_not_called(self):
        # The loader's own `import _io` inside importlib happens for any
        # module found on a path, so it is left out; import_module itself
        # does not go through the hook.
        got = in_subprocess("""
        import builtins, importlib, json, sys, typing
        import corvane.core.subprocess_manager, corvane.tools.base
        original = builtins.__import__
        calls = []
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if name != "_io":
                calls.append([name, (globals or {}).get("__name__")])
            return original(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
        importlib.import_module("corvane.tools.file_forge")
        builtins.__import__ = original
        print(json.dumps(calls))
        """)
        self.assertEqual(got, [])

    def test_a_second_interpreter_is_refused(self):
        got = in_subprocess("""
            import json, os, tempfile, _testcapi
            import corvane.tools.file_forge
            out = os.path.join(tempfile.mkdtemp(), "answer")
            code = (
                "try:\\n"
                "    import corvane.tools.file_forge\\n"
                "    answer = 'imported'\\n"
                "except ImportError as exc:\\n"
                "    answer = str(exc)\\n"
                f"with open({out!r}, 'w') as f:\\n"
                "    f.write(answer)\\n"
            )
            _testcapi.run_in_subinterp(code)
            with open(out) as f:
                print(json.dumps(f.read()))
        """)
        self.assertEqual(got, "Interpreter change detected - this module can only be loaded "
                              "into one interpreter per process.")


class ClassTest(unittest.TestCase):
    def test_identity_of_the_class(self):
        self.assertEqual(FileForgeTool.__name__, "FileForgeTool")
        self.assertEqual(FileForgeTool.__qualname__, "FileForgeTool")
        self.assertEqual(FileForgeTool.__module__, "corvane.tools.file_forge")
        self.assertEqual(FileForgeTool.__doc__, CLASS_DOC)
        self.assertEqual(FileForgeTool.__bases__, (base.Tool,))
        self.assertIs(type(FileForgeTool), type(base.Tool))
        self.assertNotIn("__orig_bases__", vars(FileForgeTool))
        self.assertNotIn("__slots__", vars(FileForgeTool))
        self.assertNotEqual(FileForgeTool.__doc__, FileForgeTool(Manager()).description)

    def test_namespace_holds_the_members_in_order(self):
        own = [n for n in vars(FileForgeTool)
               if n not in ("__dict__", "__weakref__", "__abstractmethods__", "_abc_impl")]
        # type() takes __qualname__ out of the class dict.
        self.assertEqual(own, ["__module__", "__doc__", "__init__", "name",
                               "description", "parameters", "execute"])

    def test_the_abstract_base_is_satisfied(self):
        self.assertEqual(FileForgeTool.__abstractmethods__, frozenset())
        self.assertTrue(issubclass(FileForgeTool, base.Tool))
        tool = FileForgeTool(Manager())
        self.assertIsInstance(tool, base.Tool)
        self.assertEqual(tool.to_schema()["name"], "file_forge")


class MemberAttributesTest(unittest.TestCase):
    MEMBERS = {
        # name: (qualified name, line, defaults, annotations, coroutine)
        "__init__": ("FileForgeTool.__init__", 27, (None,),
                     {"subprocess_manager": "SubprocessManager | None"}, False),
        "name": ("FileForgeTool.name", 30, None, {"return": "str"}, False),
        "description": ("FileForgeTool.description", 34, None, {"return": "str"}, False),
        "parameters": ("FileForgeTool.parameters", 42, None, {"return": "dict[str, Any]"}, False),
        "execute": ("FileForgeTool.execute", 139, None, {"kwargs": "Any", "return": "Any"}, True),
    }

    def function(self, name):
        member = vars(FileForgeTool)[name]
        return member.fget if isinstance(member, property) else member

    def test_attributes_of_every_member(self):
        for name, (qualname, line, defaults, annotations, is_coro) in self.MEMBERS.items():
            with self.subTest(name):
                f = self.function(name)
                self.assertEqual(f.__name__, name)
                self.assertEqual(f.__qualname__, qualname)
                self.assertEqual(f.__module__, "corvane.tools.file_forge")
                self.assertIs(f.__globals__, vars(file_forge))
                self.assertEqual(f.__defaults__, defaults)
                self.assertIsNone(f.__kwdefaults__)
                self.assertEqual(f.__annotations__, annotations)
                for text in f.__annotations__.values():
                    self.assertIs(type(text), str)
                self.assertIsNone(f.__doc__)
                self.assertEqual(f.__code__.co_name, name)
                self.assertEqual(f.__code__.co_firstlineno, line)
                self.assertEqual(f.__code__.co_filename, "corvane/tools/file_forge")
                self.assertEqual(bool(f.__code__.co_flags & inspect.CO_COROUTINE), is_coro)
                self.assertEqual(inspect.iscoroutinefunction(f), is_coro)
                self.assertEqual(asyncio.iscoroutinefunction(f), is_coro)

    def test_is_coroutine_marker(self):
        import asyncio.coroutines

        self.assertIs(FileForgeTool.execute._is_coroutine, asyncio.coroutines._is_coroutine)
        self.assertIs(FileForgeTool.__init__._is_coroutine, False)
        self.assertIs(FileForgeTool.name.fget._is_coroutine, False)

    def test_execute_through_an_instance_is_a_bound_method(self):
        tool = FileForgeTool(Manager())
        bound = tool.execute
        self.assertIs(type(bound), types.MethodType)
        self.assertIs(bound.__self__, tool)
        self.assertIs(bound.__func__, FileForgeTool.execute)
        self.assertTrue(inspect.iscoroutinefunction(bound))
        self.assertTrue(asyncio.iscoroutinefunction(bound))

    def test_signatures_as_inspect_reads_them(self):
        self.assertEqual(str(inspect.signature(FileForgeTool.execute)),
                         "(self, **kwargs: 'Any') -> 'Any'")
        self.assertEqual(str(inspect.signature(FileForgeTool.__init__)),
                         "(self, subprocess_manager: 'SubprocessManager | None' = None)")
        self.assertEqual(str(inspect.signature(FileForgeTool.parameters.fget)),
                         "(self) -> 'dict[str, Any]'")

    def test_code_of_execute(self):
        code = FileForgeTool.execute.__code__
        self.assertEqual(code.co_argcount, 1)
        self.assertEqual(code.co_kwonlyargcount, 0)
        self.assertTrue(code.co_flags & inspect.CO_VARKEYWORDS)
        self.assertFalse(code.co_flags & inspect.CO_VARARGS)
        self.assertEqual(code.co_varnames,
                         ("self", "kwargs", "operation", "command", "param_map", "param",
                          "cmd_key", "task", "result", "output", "lines_info"))
        self.assertEqual(code.co_qualname, "FileForgeTool.execute")

    def test_coroutine_names_and_code(self):
        coro = FileForgeTool(Manager()).execute()
        try:
            self.assertEqual(coro.__name__, "execute")
            self.assertEqual(coro.__qualname__, "FileForgeTool.execute")
            self.assertIs(coro.cr_code, FileForgeTool.execute.__code__)
            self.assertIsNone(coro.cr_await)
            self.assertFalse(coro.cr_running)
        finally:
            coro.close()


class PropertiesTest(unittest.TestCase):
    def setUp(self):
        self.tool = FileForgeTool(Manager())

    def test_three_read_only_properties(self):
        for name in ("name", "description", "parameters"):
            with self.subTest(name):
                prop = vars(FileForgeTool)[name]
                self.assertIs(type(prop), property)
                self.assertIsNone(prop.fset)
                self.assertIsNone(prop.fdel)
                self.assertIsNone(prop.__doc__)
                self.assertIs(type(prop.fget), type(FileForgeTool.execute))
                with self.assertRaises(AttributeError):
                    setattr(self.tool, name, "x")
                with self.assertRaises(AttributeError):
                    delattr(self.tool, name)
                self.assertNotIn(name, vars(self.tool))

    def test_name_is_one_constant_string(self):
        # The same object every time: an access makes no string.
        self.assertEqual(self.tool.name, "file_forge")
        self.assertIs(type(self.tool.name), str)
        self.assertIs(self.tool.name, FileForgeTool(Manager()).name)

    def test_description_is_one_constant_string(self):
        text = self.tool.description
        self.assertEqual(text, DESCRIPTION)
        self.assertEqual(len(text), 199)
        self.assertEqual(text.count("\u2014"), 1)
        self.assertNotIn("\n", text)
        self.assertIs(text, FileForgeTool(Manager()).description)

    def test_getters_read_nothing_of_the_instance(self):
        # A bare object of the class (no _manager, no __init__ run) serves.
        bare = object.__new__(FileForgeTool)
        self.assertEqual(bare.name, "file_forge")
        self.assertEqual(bare.description, DESCRIPTION)
        self.assertEqual(bare.parameters, self.tool.parameters)
        self.assertEqual(FileForgeTool.name.fget(None), "file_forge")


if __name__ == "__main__":
    unittest.main()
