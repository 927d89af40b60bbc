"""How FileForgeTool is made, side by side with the host's own class
statement (the plain-Python twin of the module, run against the same base).

Each scenario puts a stand-in `corvane.tools.base` into sys.modules, imports
the compiled module and then runs the twin's body, recording what the base's
metaclass and hooks saw.  A successful import happens once per process, so
every scenario runs in a fresh interpreter.
"""

import textwrap
import unittest

from file_forge_support import in_subprocess

# Recording hooks shared by the stand-in bases: every namespace write, every
# metaclass call and every __init_subclass__ goes into EVENTS.
RECORDER = '''
EVENTS = []

def describe(value):
    if isinstance(value, str):
        return ["str", value]
    if isinstance(value, tuple):
        return ["tuple", [describe(v) for v in value]]
    if isinstance(value, type):
        return ["class", value.__qualname__]
    if isinstance(value, property):
        return ["property", describe(value.fget), value.fset is None, value.fdel is None]
    if hasattr(value, "__code__"):
        return ["function", value.__qualname__, value.__code__.co_flags & 0x80 != 0]
    return ["object", type(value).__name__]

class Namespace(dict):
    def __setitem__(self, key, value):
        EVENTS.append(["set", key, describe(value)])
        super().__setitem__(key, value)

class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kw):
        EVENTS.append(["prepare", mcls.__name__, name, describe(bases), sorted(kw)])
        return Namespace()

    def __new__(mcls, name, bases, ns, **kw):
        EVENTS.append(["new", mcls.__name__, name, describe(bases), type(ns).__name__, sorted(kw)])
        return super().__new__(mcls, name, bases, dict(ns), **kw)

    def __init__(cls, name, bases, ns, **kw):
        EVENTS.append(["init", type(cls).__name__, name, describe(bases), type(ns).__name__])
        super().__init__(name, bases, ns, **kw)

class Hooked:
    def __init_subclass__(cls, **kw):
        EVENTS.append(["init_subclass", cls.__qualname__, cls.__module__, describe(cls.__bases__),
                       sorted(kw)])
        super().__init_subclass__(**kw)
'''

# Runs in a fresh interpreter: installs the stand-in base, imports the
# compiled module, then runs the twin; prints both records.
DRIVER = '''
import json, sys, traceback, types
import corvane.tools
import corvane.core.subprocess_manager

stand_in = types.ModuleType("corvane.tools.base")
exec(compile(BASE_SOURCE, "stand_in_base", "exec"), stand_in.__dict__)
sys.modules["corvane.tools.base"] = stand_in
EVENTS = stand_in.EVENTS

def outcome(make):
    del EVENTS[:]
    try:
        cls = make()
    except Exception as exc:
        entries = [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]
        return {"error": [type(exc).__name__, str(exc)], "entries": entries, "events": list(EVENTS)}
    facts = {
        "events": list(EVENTS),
        "name": cls.__name__, "qualname": cls.__qualname__, "module": cls.__module__,
        "doc": cls.__doc__, "metaclass": type(cls).__name__,
        "bases": stand_in.describe(cls.__bases__),
        "orig_bases": stand_in.describe(cls.__dict__["__orig_bases__"])
                      if "__orig_bases__" in cls.__dict__ else None,
        "keys": [k for k in cls.__dict__ if k not in ("__dict__", "__weakref__")],
        "mro": [c.__qualname__ for c in cls.__mro__],
    }
    return facts

def ours():
    import corvane.tools.file_forge as m
    return m.FileForgeTool

def host():
    from file_forge_support import load_twin
    return load_twin()["FileForgeTool"]

print(json.dumps({"ours": outcome(ours), "host": outcome(host)}))
'''


def host_error(call):
    """The text of the TypeError that `call` raises on this host (a text
    that differs between versions)."""
    try:
        call()
    except TypeError as error:
        return str(error)
    raise AssertionError("no TypeError")


def run(base_source, driver=DRIVER):
    script = "BASE_SOURCE = " + repr(RECORDER + textwrap.dedent(base_source)) + "\n" + driver
    return in_subprocess(script)


# What the host's class statement writes and the namespace the module's
# class lists do not hold: 3.13's class bodies record their first line and
# the attributes their methods assign.
HOST_ONLY = {"__firstlineno__", "__static_attributes__"}

MEMBER_WRITES = [
    ["set", "__init__", ["function", "FileForgeTool.__init__", False]],
    ["set", "name", ["property", ["function", "FileForgeTool.name", False], True, True]],
    ["set", "description",
     ["property", ["function", "FileForgeTool.description", False], True, True]],
    ["set", "parameters",
     ["property", ["function", "FileForgeTool.parameters", False], True, True]],
    ["set", "execute", ["function", "FileForgeTool.execute", True]],
]
HEAD_WRITES = [
    ["set", "__module__", ["str", "corvane.tools.file_forge"]],
    ["set", "__qualname__", ["str", "FileForgeTool"]],
    ["set", "__doc__", ["str", "Create, read, and edit files with surgical precision."]],
]


def without_host_only(events):
    return [e for e in events if not (e[0] == "set" and e[1] in HOST_ONLY)]


class ClassStatementTest(unittest.TestCase):
    def test_metaclass_prepare_and_init_subclass_as_for_a_class_statement(self):
        got = run('''
            class Tool(Hooked, metaclass=Meta):
                pass
        ''')
        ours, host = got["ours"], got["host"]
        bases = ["tuple", [["class", "Tool"]]]
        expected = (
            [["prepare", "Meta", "FileForgeTool", bases, []]]
            + HEAD_WRITES + MEMBER_WRITES
            + [["new", "Meta", "FileForgeTool", bases, "Namespace", []],
               ["init_subclass", "FileForgeTool", "corvane.tools.file_forge", bases, []],
               ["init", "Meta", "FileForgeTool", bases, "Namespace"]]
        )
        self.assertEqual(ours["events"], expected)
        self.assertEqual(without_host_only(host["events"]), expected)
        for key in ("name", "qualname", "module", "doc", "metaclass", "bases", "orig_bases", "mro"):
            with self.subTest(key):
                self.assertEqual(ours[key], host[key])
        self.assertEqual(ours["keys"], [k for k in host["keys"] if k not in HOST_ONLY])
        self.assertIsNone(ours["orig_bases"])

    def test_bases_from_mro_entries_and_the_most_derived_metaclass(self):
        # The base named Tool is no class: it stands for two classes, whose
        # metaclasses are Meta and a subclass of it, which must win.
        got = run('''
            class SubMeta(Meta):
                pass

            class Real(Hooked, metaclass=Meta):
                pass

            class Other(metaclass=SubMeta):
                pass

            class Entry:
                def __mro_entries__(self, bases):
                    EVENTS.append(["mro_entries", describe(bases)])
                    return (Real, Other)

            Tool = Entry()
        ''')
        ours, host = got["ours"], got["host"]
        orig = ["tuple", [["object", "Entry"]]]
        bases = ["tuple", [["class", "Real"], ["class", "Other"]]]
        head = [["mro_entries", orig], ["prepare", "SubMeta", "FileForgeTool", bases, []]]
        tail = [["new", "SubMeta", "FileForgeTool", bases, "Namespace", []],
                ["init_subclass", "FileForgeTool", "corvane.tools.file_forge", bases, []],
                ["init", "SubMeta", "FileForgeTool", bases, "Namespace"]]
        orig_write = ["set", "__orig_bases__", orig]
        # Ours writes __orig_bases__ right after __doc__, as its namespace
        # order lists; the host's class statement writes it after the body.
        self.assertEqual(ours["events"], head + HEAD_WRITES + [orig_write] + MEMBER_WRITES + tail)
        self.assertEqual(without_host_only(host["events"]),
                         head + HEAD_WRITES + MEMBER_WRITES + [orig_write] + tail)
        self.assertEqual(ours["orig_bases"], orig)
        self.assertEqual(ours["bases"], bases)
        self.assertEqual(ours["metaclass"], "SubMeta")
        for key in ("bases", "orig_bases", "metaclass", "mro", "module", "qualname"):
            with self.subTest(key):
                self.assertEqual(ours[key], host[key])

    def test_members_are_made_after_prepare_each_just_before_its_write(self):
        # A class body makes each member once the namespace exists, right
        # before storing it; a `property` that records its calls (bound in
        # the built-ins before the import) shows when each was made.
        got = run('''
            import builtins

            class RecordingProperty(builtins.property):
                def __init__(self, *args, **kwargs):
                    if getattr(args[0], "__qualname__", "").startswith("FileForgeTool."):
                        EVENTS.append(["property", describe(args[0]), len(args), sorted(kwargs)])
                    super().__init__(*args, **kwargs)

            builtins.property = RecordingProperty

            class Real(Hooked, metaclass=Meta):
                pass

            class Entry:
                def __mro_entries__(self, bases):
                    EVENTS.append(["mro_entries", describe(bases)])
                    return (Real,)

            Tool = Entry()
        ''')
        ours, host = got["ours"], got["host"]
        orig = ["tuple", [["object", "Entry"]]]
        bases = ["tuple", [["class", "Real"]]]
        head = [["mro_entries", orig], ["prepare", "Meta", "FileForgeTool", bases, []]]

        def made(name):
            return ["property", ["function", "FileForgeTool." + name, False], 1, []]

        members = [MEMBER_WRITES[0], made("name"), MEMBER_WRITES[1], made("description"),
                   MEMBER_WRITES[2], made("parameters"), MEMBER_WRITES[3], MEMBER_WRITES[4]]
        tail = [["new", "Meta", "FileForgeTool", bases, "Namespace", []],
                ["init_subclass", "FileForgeTool", "corvane.tools.file_forge", bases, []],
                ["init", "Meta", "FileForgeTool", bases, "Namespace"]]
        orig_write = ["set", "__orig_bases__", orig]
        self.assertEqual(ours["events"], head + HEAD_WRITES + [orig_write] + members + tail)
        self.assertEqual(without_host_only(host["events"]),
                         head + HEAD_WRITES + members + [orig_write] + tail)

    def test_mro_entries_giving_no_base_at_all(self):
        got = run('''
            class Entry:
                def __mro_entries__(self, bases):
                    return ()

            Tool = Entry()
        ''')
        ours, host = got["ours"], got["host"]
        self.assertEqual(ours["bases"], ["tuple", [["class", "object"]]])
        self.assertEqual(ours["metaclass"], "type")
        self.assertEqual(ours["orig_bases"], ["tuple", [["object", "Entry"]]])
        for key in ("bases", "orig_bases", "metaclass", "mro"):
            self.assertEqual(ours[key], host[key])

    def test_prepare_may_return_any_mapping_that_takes_item_assignment(self):
        got = run('''
            import collections.abc

            class Mapping(collections.abc.MutableMapping):
                def __init__(self):
                    self.data = {}
                def __getitem__(self, key):
                    return self.data[key]
                def __setitem__(self, key, value):
                    EVENTS.append(["set", key, describe(value)])
                    self.data[key] = value
                def __delitem__(self, key):
                    del self.data[key]
                def __iter__(self):
                    return iter(self.data)
                def __len__(self):
                    return len(self.data)

            class MappingMeta(type):
                @classmethod
                def __prepare__(mcls, name, bases):
                    return Mapping()
                def __new__(mcls, name, bases, ns):
                    EVENTS.append(["new", type(ns).__name__, list(ns)])
                    return super().__new__(mcls, name, bases, dict(ns))

            class Tool(metaclass=MappingMeta):
                pass
        ''')
        ours, host = got["ours"], got["host"]
        self.assertEqual(ours["events"][: len(HEAD_WRITES + MEMBER_WRITES)],
                         HEAD_WRITES + MEMBER_WRITES)
        self.assertEqual(ours["events"][-1],
                         ["new", "Mapping", ["__module__", "__qualname__", "__doc__", "__init__",
                                             "name", "description", "parameters", "execute"]])
        self.assertEqual(without_host_only(ours["events"][:-1]),
                         without_host_only(host["events"][:-1]))


class ClassCreationFailureTest(unittest.TestCase):
    # Each case: the stand-in base, and whether the failure comes from a
    # Python-level hook (whose frame then stands inside ours).
    CASES = {
        "metaclass conflict": ('''
            class MetaA(type):
                pass
            class MetaB(type):
                pass
            class A(metaclass=MetaA):
                pass
            class B(metaclass=MetaB):
                pass
            class Entry:
                def __mro_entries__(self, bases):
                    return (A, B)
            Tool = Entry()
        ''', "TypeError",
            "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
            "subclass of the metaclasses of all its bases"),
        "__mro_entries__ gives a list": ('''
            class Entry:
                def __mro_entries__(self, bases):
                    return [object]
            Tool = Entry()
        ''', "TypeError", "__mro_entries__ must return a tuple"),
        "__mro_entries__ raises": ('''
            class Entry:
                def __mro_entries__(self, bases):
                    raise LookupError("no entries today")
            Tool = Entry()
        ''', "LookupError", "no entries today"),
        "__prepare__ gives no mapping": ('''
            class BadMeta(type):
                @classmethod
                def __prepare__(mcls, name, bases):
                    return 5 if name == "FileForgeTool" else {}
            class Tool(metaclass=BadMeta):
                pass
        ''', "TypeError", "BadMeta.__prepare__() must return a mapping, not int"),
        "the metaclass refuses": ('''
            class Refusing(type):
                def __new__(mcls, name, bases, ns, **kw):
                    if name == "FileForgeTool":
                        raise ValueError("not this one")
                    return super().__new__(mcls, name, bases, ns, **kw)
            class Tool(metaclass=Refusing):
                pass
        ''', "ValueError", "not this one"),
        "a base that is no class, without __mro_entries__": ('''
            Tool = 5
        ''', "TypeError", host_error(lambda: int("FileForgeTool", (5,), {}))),
        "__init_subclass__ refuses": ('''
            class Tool:
                def __init_subclass__(cls):
                    raise RuntimeError("no subclasses")
        ''', "RuntimeError", "no subclasses"),
    }

    def test_failures_are_the_hosts_and_name_line_24(self):
        for case, (source, kind, text) in self.CASES.items():
            with self.subTest(case):
                got = run(source)
                ours, host = got["ours"], got["host"]
                self.assertEqual(ours["error"], [kind, text])
                self.assertEqual(host["error"], [kind, text])
                names = [e[0] for e in ours["entries"]]
                at = names.index("init corvane.tools.file_forge")
                self.assertEqual(ours["entries"][at][1:], ["corvane/tools/file_forge", 24])
                # Whatever Python code raised stands inside our entry.
                self.assertEqual(ours["entries"][at + 1:],
                                 [e for e in host["entries"] if e[1] == "stand_in_base"])

    def test_a_failed_import_leaves_nothing_and_a_later_one_starts_afresh(self):
        driver = '''
import json, sys, types
import corvane.tools

def install(source):
    mod = types.ModuleType("corvane.tools.base")
    exec(source, mod.__dict__)
    sys.modules["corvane.tools.base"] = mod

install("class Entry:\\n    def __mro_entries__(self, bases):\\n        return [object]\\nTool = Entry()\\n")
first = None
try:
    import corvane.tools.file_forge
except TypeError as exc:
    first = str(exc)
left = "corvane.tools.file_forge" in sys.modules
install("class Tool:\\n    pass\\n")
import corvane.tools.file_forge as m
print(json.dumps({"first": first, "left": left, "bases": [c.__name__ for c in m.FileForgeTool.__bases__],
                  "tool": m.FileForgeTool(object()).name,
                  "same": sys.modules["corvane.tools.file_forge"] is m}))
'''
        got = in_subprocess(driver)
        self.assertEqual(got, {"first": "__mro_entries__ must return a tuple", "left": False,
                               "bases": ["Tool"], "tool": "file_forge", "same": True})


class BodyImportFailureTest(unittest.TestCase):
    """A missing sibling or name fails the import at the body line that
    needs it, and names it with this frame's text."""

    DRIVER = '''
import json, sys, traceback, types
import corvane.tools
for name, source in STAND_INS.items():
    if source is None:
        sys.modules[name] = None
        continue
    mod = types.ModuleType(name)
    exec(source, mod.__dict__)
    sys.modules[name] = mod
try:
    import corvane.tools.file_forge
    print(json.dumps(None))
except Exception as exc:
    entries = [[f.name, f.lineno] for f in traceback.extract_tb(exc.__traceback__)]
    print(json.dumps([type(exc).__name__, str(exc),
                      [e for e in entries if e[0].startswith("init ")],
                      "corvane.tools.file_forge" in sys.modules]))
'''

    CASES = {
        "json unavailable": ({"json": None},
                             ["ModuleNotFoundError", "import of json halted; None in sys.modules", 17]),
        "Any missing": ({"typing": "pass\n"}, ["ImportError", "cannot import name Any", 18]),
        "SubprocessTask missing": ({"corvane.core.subprocess_manager": "class SubprocessManager: pass\n"},
                                   ["ImportError", "cannot import name SubprocessTask", 20]),
        "Tool missing": ({"corvane.tools.base": "class Other: pass\n"},
                         ["ImportError", "cannot import name Tool", 21]),
    }

    def test_missing_siblings_and_names(self):
        for case, (stand_ins, (kind, text, line)) in self.CASES.items():
            with self.subTest(case):
                got = in_subprocess("STAND_INS = " + repr(stand_ins) + "\n" + self.DRIVER)
                self.assertEqual(got, [kind, text, [["init corvane.tools.file_forge", line]], False])


if __name__ == "__main__":
    unittest.main()
