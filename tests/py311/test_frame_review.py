"""What the frame's objects show to introspection, against the host's
own: the writable attributes of member functions that do not take part in
binding, and the documentation of the coroutine type and its await
iterator, as help() and IDEs read it."""

import sys
import unittest

from corvane.pc.seek_press import SeekPress
from fakes import NOT_FOUND, Ready, Services
from host_compare import COROUTINE_ATTRIBUTES, assert_documented_alike, assert_writes_refused_alike


async def native():
    pass


def pair():
    """(ours, the host's): a coroutine of each kind, closed on cleanup."""
    services = Services()
    return SeekPress(services, services).click_text("OK"), native()


class Twin:
    def __init__(self, mouse: "MouseController", screen: "ScreenReader"):
        pass


class FunctionAttributes(unittest.TestCase):
    def test_kwdefaults_rebound_as_for_host_functions(self):
        # no member has keyword-only parameters, so, as for a host function
        # without them, the value is only kept
        ours, twin = SeekPress.__init__, Twin.__init__
        self.addCleanup(setattr, ours, "__kwdefaults__", None)
        class Sub(dict):
            pass
        for value in ({"x": 1}, None, [1], Sub(y=2), {}, 5):
            with self.subTest(value=value):
                seen = []
                for f in (ours, twin):
                    try:
                        f.__kwdefaults__ = value
                        seen.append(("set", f.__kwdefaults__))
                    except (TypeError, AttributeError) as error:
                        seen.append((type(error), str(error)))
                self.assertEqual(seen[0], seen[1])
                if value is not None and seen[0][0] == "set":
                    self.assertIs(ours.__kwdefaults__, value)
        for f in (ours, twin):
            f.__kwdefaults__ = {"z": 3}
            del f.__kwdefaults__
            self.assertIsNone(f.__kwdefaults__)
        ours.__kwdefaults__ = {"mouse": 1}
        services = Services()
        with self.assertRaises(TypeError) as caught:
            SeekPress(services)
        self.assertEqual(str(caught.exception), "__init__() takes exactly 3 positional arguments (2 given)")

    def test_read_only_attributes_refuse_as_for_host_functions(self):
        ours, twin = SeekPress.__init__, Twin.__init__
        assert_writes_refused_alike(self, ours, twin, ("__closure__", "__globals__", "__builtins__"),
                                    value={})
        self.assertIs(ours.__globals__, sys.modules[SeekPress.__module__].__dict__)


class Documentation(unittest.TestCase):
    def test_methods_and_attributes_as_the_host_documents_them(self):
        ours, host = pair()
        self.addCleanup(ours.close)
        self.addCleanup(host.close)
        assert_documented_alike(self, ours, host, ("__await__", "__sizeof__", "__next__"))


class ReadOnly(unittest.TestCase):
    def test_coroutine_attributes_refuse_writes_as_the_host_does(self):
        ours, host = pair()
        self.addCleanup(ours.close)
        self.addCleanup(host.close)
        assert_writes_refused_alike(self, ours, host, COROUTINE_ATTRIBUTES)


class Globals(unittest.TestCase):
    def test_a_missing_global_is_a_name_error_that_knows_the_name(self):
        # as the host's, so that its traceback printing can suggest a name
        namespace = sys.modules[SeekPress.__module__].__dict__
        saved = namespace.pop("asyncio")
        self.addCleanup(namespace.__setitem__, "asyncio", saved)
        services = Services(find_text=lambda: Ready(NOT_FOUND))
        coro = SeekPress(services, services).click_text("OK", timeout=5, retry_interval=0.01)
        with self.assertRaises(NameError) as caught:
            coro.send(None)
        self.assertEqual(str(caught.exception), "name 'asyncio' is not defined")
        self.assertEqual(caught.exception.name, "asyncio")


if __name__ == "__main__":
    unittest.main()
