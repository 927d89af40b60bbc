"""The frame's member function objects and coroutines against the same
members written in Python on this host: the attributes that host functions
and coroutines carry beyond those of 3.11 where this version has them."""

import functools
import itertools
import sys
import types
import warnings
import unittest

from corvane.tools.file_forge import FileForgeTool
from file_forge_support import load_twin
from host_compare import COROUTINE_ATTRIBUTES, assert_documented_alike, assert_writes_refused_alike

TWIN = load_twin()["FileForgeTool"]


async def native():
    pass
MEMBERS = ("__init__", "name", "description", "parameters", "execute")


def member(cls, name):
    f = cls.__dict__[name]
    return f.fget if isinstance(f, property) else f


class TypeParamsPresence(unittest.TestCase):
    def test_carried_where_host_functions_carry_it(self):
        for name in MEMBERS:
            ours, twin = member(FileForgeTool, name), member(TWIN, name)
            with self.subTest(name):
                self.assertEqual(hasattr(ours, "__type_params__"), hasattr(twin, "__type_params__"))
                self.assertEqual("__type_params__" in dir(ours), "__type_params__" in dir(twin))


@unittest.skipUnless(hasattr(TWIN.execute, "__type_params__"), "host functions carry it from 3.12")
class TypeParams(unittest.TestCase):
    def test_empty_tuple_as_for_host_functions(self):
        for name in MEMBERS:
            ours, twin = member(FileForgeTool, name), member(TWIN, name)
            with self.subTest(name):
                self.assertEqual(ours.__type_params__, twin.__type_params__)
                self.assertIs(type(ours.__type_params__), tuple)
                self.assertIn("__type_params__", dir(ours))

    def test_rebinding_as_for_host_functions(self):
        ours, twin = member(FileForgeTool, "description"), member(TWIN, "description")
        self.addCleanup(setattr, ours, "__type_params__", ())
        self.addCleanup(setattr, twin, "__type_params__", ())
        for value in ((1, 2), [1], None, "x"):
            with self.subTest(value=value):
                seen = []
                for f in (ours, twin):
                    try:
                        f.__type_params__ = value
                        seen.append(("set", f.__type_params__))
                    except TypeError as error:
                        seen.append((TypeError, str(error)))
                self.assertEqual(seen[0], seen[1])
        seen = []
        for f in (ours, twin):
            with self.assertRaises(TypeError) as caught:
                del f.__type_params__
            seen.append(str(caught.exception))
        self.assertEqual(seen[0], seen[1])

    def test_a_wrapper_copies_it(self):
        ours = member(FileForgeTool, "execute")
        wrapper = functools.wraps(ours)(lambda *a, **k: None)
        self.assertEqual(wrapper.__type_params__, ())
        self.assertIs(wrapper.__wrapped__, ours)


class CoroutineType(unittest.TestCase):
    def test_subscripted_as_the_host_type_is(self):
        coro = FileForgeTool(object()).execute()
        self.addCleanup(coro.close)
        ours, host = type(coro), types.CoroutineType
        self.assertEqual(sorted(set(dir(ours)) ^ set(dir(host))), [])
        if not hasattr(host, "__class_getitem__"):  # generic from 3.13
            refused = []
            for t in (ours, host):
                with self.assertRaises(TypeError) as caught:
                    t[int, str, bytes]
                refused.append(str(caught.exception))
            self.assertEqual(refused[0], refused[1])
            return
        alias = ours[int, str, bytes]
        self.assertIs(type(alias), types.GenericAlias)
        self.assertIs(alias.__origin__, ours)
        self.assertEqual(alias.__args__, (int, str, bytes))
        self.assertEqual(repr(alias), repr(host[int, str, bytes]))

    def test_documentation_as_the_host_documents_it(self):
        ours, host = FileForgeTool(object()).execute(), native()
        self.addCleanup(ours.close)
        self.addCleanup(host.close)
        assert_documented_alike(self, ours, host,
                                ("__await__", "__sizeof__", "__next__", "__class_getitem__"))

    def test_attributes_refuse_writes_as_the_host_does(self):
        ours, host = FileForgeTool(object()).execute(), native()
        self.addCleanup(ours.close)
        self.addCleanup(host.close)
        assert_writes_refused_alike(self, ours, host, COROUTINE_ATTRIBUTES)


class Globals(unittest.TestCase):
    def test_a_missing_global_is_a_name_error_that_knows_the_name(self):
        namespace = sys.modules[FileForgeTool.__module__].__dict__
        saved = namespace.pop("SubprocessTask")
        self.addCleanup(namespace.__setitem__, "SubprocessTask", saved)
        coro = FileForgeTool(object()).execute(operation="read", path="p")
        with self.assertRaises(NameError) as caught:
            coro.send(None)
        self.assertEqual(str(caught.exception), "name 'SubprocessTask' is not defined")
        self.assertEqual(caught.exception.name, "SubprocessTask")


class ThreeArgumentThrow(unittest.TestCase):
    def test_the_arguments_reach_the_innermost_throw_unchanged(self):
        # throw(type, value, traceback) passes through a host coroutine to
        # the object it awaits as the same three arguments, not one
        # exception made of them: that object's throw() sees what was thrown.
        class Waiting:
            def __init__(self):
                self.thrown = []

            def __await__(self):
                return self

            def __next__(self):
                return "waiting"

            def throw(self, *args):
                self.thrown.append(args)
                raise StopIteration("answer")

        class Manager:
            def __init__(self, waiting):
                self.waiting = waiting

            async def spawn(self, task):
                return types.SimpleNamespace(error=None, output=await self.waiting)

        async def host(waiting):
            return (await Manager(waiting).spawn(None)).output

        try:
            raise ValueError("first")
        except ValueError as error:
            traceback = error.__traceback__
        value = ValueError("boom")
        for thrown in ((ValueError, value, traceback), (ValueError, "boom"), (ValueError, value, 7)):
            with self.subTest(thrown=thrown):
                seen = []
                for make in (lambda w: FileForgeTool(Manager(w)).execute(operation="read"), host):
                    waiting = Waiting()
                    coro = make(waiting)
                    self.assertEqual(coro.send(None), "waiting")
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", DeprecationWarning)
                        with self.assertRaises(StopIteration) as stop:
                            coro.throw(*thrown)
                    seen.append((waiting.thrown, stop.exception.value))
                self.assertEqual(seen[0], seen[1])
                self.assertEqual(seen[0][0], [thrown])

    def test_warned_once_and_refused_whole_as_the_host_does(self):
        # Ours awaiting a host coroutine that awaits a custom iterator, and
        # the same in Python; each also driven through the iterator that
        # __await__() hands out.  Under "always" each gives the warnings the
        # host gives (one from 3.12, none before); as errors, the throw fails
        # with the warning and leaves everything waiting as it was.
        class Waiting:
            def __init__(self):
                self.thrown = []

            def __await__(self):
                return self

            def __next__(self):
                return "waiting"

            def throw(self, *args):
                self.thrown.append(len(args))
                raise StopIteration("answer")

        class NoThrowToFind(Waiting):
            @property
            def throw(self):
                raise LookupError("no throw today")

        class Manager:
            def __init__(self, waiting):
                self.waiting = waiting

            async def spawn(self, task):
                return types.SimpleNamespace(error=None, output=await self.waiting)

        async def host(waiting):
            return (await Manager(waiting).spawn(None)).output

        def ours(waiting):
            return FileForgeTool(Manager(waiting)).execute(operation="read")

        def outcome(call):
            try:
                return ("value", call())
            except BaseException as error:
                return (type(error).__name__, str(error))

        thrown = (ValueError, ValueError("boom"), None)
        for door, action, awaited in itertools.product(("coroutine", "__await__()"),
                                                        ("always", "error"),
                                                        (Waiting, NoThrowToFind)):
            with self.subTest(door=door, action=action, awaited=awaited.__name__):
                seen = []
                for make in (ours, host):
                    waiting = awaited()
                    coro = make(waiting)
                    driven = coro if door == "coroutine" else coro.__await__()
                    self.assertEqual(driven.send(None), "waiting")
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter(action, DeprecationWarning)
                        first = outcome(lambda: driven.throw(*thrown))
                    then = outcome(lambda: driven.throw(KeyError("after")))
                    seen.append((first, [w.category.__name__ for w in caught],
                                 list(waiting.thrown), then))
                self.assertEqual(seen[0], seen[1])
                warns = sys.version_info >= (3, 12)
                self.assertEqual(seen[0][1], ["DeprecationWarning"] if warns and action == "always"
                                 else [])
                self.assertEqual(seen[0][0][0], "DeprecationWarning" if warns and action == "error"
                                 else "StopIteration" if awaited is Waiting else "LookupError")


if __name__ == "__main__":
    unittest.main()
