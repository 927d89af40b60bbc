"""Calling a member: binding, the conversions and str tests chosen by the
annotations, the order of the checks, and the traceback entry of each
failure.  The host's own conversions (int(), the float conversion, the
truth test) are the reference for what a converted argument becomes."""

import collections
import decimal
import fractions
import math
import sys
import traceback
import types
import unittest
import warnings

from corvane.pc.seek_press import SeekPress
from fakes import Ready, Services

FILE = "corvane/pc/seek_press"


def finish(coro):
    """Runs a coroutine whose awaits all finish at once; its value."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


def failure(call):
    """(type, text, our traceback entries) of the exception `call()` raises,
    with nothing left behind: no coroutine warning, no service called."""
    services = Services()
    sp = SeekPress(services, services)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call(sp)
        except BaseException as error:  # noqa: B902 - conversions raise what they raise
            raised = error
        else:
            raise AssertionError("no exception")
    assert caught == [] and services.calls == [], (caught, services.calls)
    ours = [(f.name, f.lineno) for f in traceback.extract_tb(raised.__traceback__) if f.filename == FILE]
    return type(raised), str(raised), ours


def host_failure(convert, value):
    try:
        convert(value)
    except BaseException as error:  # noqa: B902
        return type(error), str(error)
    raise AssertionError("the host converted it")


def member(name):
    return "corvane.pc.seek_press.SeekPress." + name


# -- objects for the conversions ---------------------------------------------

class IntSub(int):
    pass


class IntSubOwnInt(int):
    def __int__(self):
        return 9


class Index:
    def __index__(self):
        return 3


class IntOnly:
    def __int__(self):
        return 4


class FloatOnly:
    def __float__(self):
        return 2.5


class FloatSub(float):
    def __float__(self):
        return 99.0  # not consulted: the stored value is the float


class Raises:
    """Every conversion hook raises LookupError."""

    def __index__(self):
        raise LookupError("index")

    def __float__(self):
        raise LookupError("float")

    def __bool__(self):
        raise LookupError("bool")


class LenOnly:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


class LenRaises:
    def __len__(self):
        raise LookupError("len")


class BoolGivesInt:
    def __bool__(self):
        return 1


class FloatGivesInt:
    def __float__(self):
        return 1


class StrSub(str):
    pass


LONG_NAME = type("T" * 300, (), {})


class Binding(unittest.TestCase):
    def test_binding_errors(self):
        m, s = object(), object()
        cases = [
            (lambda sp: SeekPress(m), "__init__", "__init__() takes exactly 3 positional arguments (2 given)"),
            (lambda sp: SeekPress(m, s, m), "__init__", "__init__() takes exactly 3 positional arguments (4 given)"),
            (lambda sp: SeekPress(), "__init__", "__init__() takes exactly 3 positional arguments (1 given)"),
            (lambda sp: SeekPress.__init__(), "__init__", "__init__() takes exactly 3 positional arguments (0 given)"),
            (lambda sp: sp.click_text(), "click_text", "click_text() takes at least 2 positional arguments (1 given)"),
            (lambda sp: SeekPress.click_text(), "click_text",
             "click_text() takes at least 2 positional arguments (0 given)"),
            (lambda sp: sp.click_text(*"abcdefg"), "click_text",
             "click_text() takes at most 7 positional arguments (8 given)"),
            (lambda sp: sp.type_into("label"), "type_into", "type_into() takes at least 3 positional arguments (2 given)"),
            (lambda sp: sp.type_into(*range(7)), "type_into", "type_into() takes at most 7 positional arguments (8 given)"),
            (lambda sp: sp.click_image(1, 2, 3, 4), "click_image",
             "click_image() takes at most 4 positional arguments (5 given)"),
            (lambda sp: sp.click_color(button="left"), "click_color",
             "click_color() takes at least 2 positional arguments (1 given)"),
            (lambda sp: sp.click_text("OK", colour=1), "click_text",
             "click_text() got an unexpected keyword argument 'colour'"),
            (lambda sp: sp.click_text("OK", **{"é": 1}), "click_text",
             "click_text() got an unexpected keyword argument 'é'"),
            (lambda sp: SeekPress(m, s, extra=1), "__init__", "__init__() got an unexpected keyword argument 'extra'"),
            (lambda sp: sp.click_text("OK", target="x"), "click_text",
             "click_text() got multiple values for keyword argument 'target'"),
            (lambda sp: SeekPress.click_text(sp, "OK", self=sp), "click_text",
             "click_text() got multiple values for keyword argument 'self'"),
            (lambda sp: SeekPress(m, s, mouse=m), "__init__",
             "__init__() got multiple values for keyword argument 'mouse'"),
            (lambda sp: sp.click_text("OK", **{f"k{i}": i for i in range(100)}), "click_text",
             "click_text() got an unexpected keyword argument 'k0'"),
        ]
        try:
            import _testcapi
        except ImportError:
            _testcapi = None
        if _testcapi is not None and hasattr(_testcapi, "pyobject_vectorcall"):
            # Only a C caller can pass keyword names that are not strings.
            cases.append((lambda sp: _testcapi.pyobject_vectorcall(SeekPress.click_text, (sp, "OK", 1), (1,)),
                          "click_text", "click_text() keywords must be strings"))
        lines = {"__init__": 33, "click_text": 37, "type_into": 196, "click_image": 160, "click_color": 131}
        for call, name, text in cases:
            with self.subTest(text):
                self.assertEqual(failure(call), (TypeError, text, [(member(name), lines[name])]))

    def test_keywords_bind_as_positionals_do(self):
        services = Services()
        sp = SeekPress(services, services)
        forms = [
            lambda: sp.click_near_text("L", 1, 2, "right", "R"),
            lambda: sp.click_near_text(target="L", offset_x=1, offset_y=2, button="right", region="R"),
            lambda: sp.click_near_text(region="R", button="right", offset_y=2, offset_x=1, target="L"),
            lambda: SeekPress.click_near_text(sp, "L", 1, region="R", offset_y=2, button="right"),
        ]
        results = []
        for form in forms:
            services.calls.clear()
            results.append((finish(form()), list(services.calls)))
        for result in results[1:]:
            self.assertEqual(result, results[0])
        self.assertEqual(results[0][1][0], ("find_text", ("L",), {"region": "R"}))
        self.assertEqual(results[0][0]["offset"], (1, 2))


class Conversions(unittest.TestCase):
    def setUp(self):
        self.confidences = []
        fake = types.ModuleType("pyautogui")
        fake.locateOnScreen = lambda path, confidence: self.confidences.append(confidence)
        previous = sys.modules.get("pyautogui")
        sys.modules["pyautogui"] = fake
        self.addCleanup(lambda: sys.modules.__setitem__("pyautogui", previous) if previous
                        else sys.modules.pop("pyautogui", None))

    def test_int(self):
        big = 2 ** 100
        converted = [7, big, True, False, 12.7, -2.5, IntSub(5), IntSubOwnInt(5), Index(), IntOnly(),
                     decimal.Decimal("3.9"), fractions.Fraction(7, 2)]
        for value in converted:
            with self.subTest(value=value):
                services = Services()
                finish(SeekPress(services, services).click_color("#fff", tolerance=value))
                held = services.calls[0][2]["tolerance"]
                self.assertIs(type(held), int)
                self.assertEqual(held, int(value))
                if type(value) is int:
                    self.assertIs(held, value)
        for value in (math.nan, math.inf, -math.inf, FloatOnly(), Raises()):
            with self.subTest(value=value):
                self.assertEqual(failure(lambda sp: sp.click_color("#fff", tolerance=value)),
                                 host_failure(int, value) + ([(member("click_color"), 134)],))
        for value, shown in [("5", "str"), (None, "NoneType"), ([], "list"), (3j, "complex"),
                             (LONG_NAME(), "T" * 200)]:
            with self.subTest(value=value):
                self.assertEqual(failure(lambda sp: sp.click_color("#fff", tolerance=value)),
                                 (TypeError, f"Argument 'tolerance' has incorrect type (expected int, got {shown})",
                                  [(member("click_color"), 134)]))

    def test_float(self):
        # the host's float conversion (PyFloat_AsDouble), as math.fsum makes it
        for value in (0.5, 3, True, FloatSub(0.25), Index(), FloatOnly(), 2 ** 60, math.inf):
            with self.subTest(value=value):
                services = Services()
                finish(SeekPress(services, services).click_image("a.png", confidence=value))
                held, = self.confidences[-1:]
                self.assertIs(type(held), float)
                self.assertEqual(held, math.fsum([value]))
        for value in ("0.5", None, [], 2 ** 1100, Raises(), FloatGivesInt(), IntOnly()):
            with self.subTest(value=value):
                self.assertEqual(failure(lambda sp: sp.click_image("a.png", confidence=value)),
                                 host_failure(lambda v: math.fsum([v]), value) + ([(member("click_image"), 164)],))

    def test_bool(self):
        for value in (True, False, None, 0, 1, 0.0, [], [0], "", "no", LenOnly(0), LenOnly(2)):
            with self.subTest(value=value):
                services = Services()
                result = finish(SeekPress(services, services).click_text("OK", double=value))
                self.assertEqual(services.calls[-1][0], "double_click" if bool(value) else "click")
                self.assertEqual(result["click"], "double-clicked" if bool(value) else "clicked")
        for value in (Raises(), LenRaises(), BoolGivesInt()):
            with self.subTest(value=value):
                self.assertEqual(failure(lambda sp: sp.click_text("OK", double=value)),
                                 host_failure(bool, value) + ([(member("click_text"), 41)],))

    def test_str(self):
        for value, shown, note in [(5, "int", ""), (None, "NoneType", ""), (b"OK", "bytes", ""),
                                   (LONG_NAME(), "T" * 200, "")]:
            with self.subTest(value=value):
                self.assertEqual(failure(lambda sp: sp.click_text(value)),
                                 (TypeError, f"Argument 'target' has incorrect type (expected str, got {shown})", []))
        kind, text, entries = failure(lambda sp: sp.click_text(StrSub("OK")))
        self.assertEqual((kind, entries), (TypeError, []))
        head = "Argument 'target' has incorrect type (expected str, got StrSub). "
        self.assertTrue(text.startswith(head), text)
        note = text[len(head):]
        self.assertRegex(note, r"^[A-Z][^.]+\.$")  # one sentence
        self.assertIn("subclass", note.lower())
        self.assertIn("reject", note)
        services = Services()
        self.assertIs(finish(SeekPress(services, services).click_text("OK"))["target"], services.calls[0][1][0])

    def test_order_of_checks(self):
        bad = Raises()
        cases = [
            ("binding before conversion", lambda sp: sp.click_text(5, timeout="x", bogus=1),
             TypeError, "click_text() got an unexpected keyword argument 'bogus'", 37),
            ("too many positional before keywords", lambda sp: sp.click_text(*"abcdefg", bogus=1),
             TypeError, "click_text() takes at most 7 positional arguments (8 given)", 37),
            ("a missing one before an unexpected keyword", lambda sp: sp.click_near_text(bogus=1),
             TypeError, "click_near_text() takes at least 2 positional arguments (1 given)", 93),
            ("keywords in their order: unexpected first", lambda sp: sp.click_text("OK", bogus=1, target="x"),
             TypeError, "click_text() got an unexpected keyword argument 'bogus'", 37),
            ("keywords in their order: repeated first", lambda sp: sp.click_text("OK", target="x", bogus=1),
             TypeError, "click_text() got multiple values for keyword argument 'target'", 37),
            ("double before timeout", lambda sp: sp.click_text(5, button=6, double=bad, timeout=[]),
             LookupError, "bool", 41),
            ("timeout before retry_interval", lambda sp: sp.click_text(5, button=6, timeout=[], retry_interval="y"),
             TypeError, "must be real number, not list", 43),
            ("retry_interval before the str tests", lambda sp: sp.click_text(5, button=6, retry_interval="y"),
             TypeError, "must be real number, not str", 44),
            ("target before button", lambda sp: sp.click_text(5, button=6),
             TypeError, "Argument 'target' has incorrect type (expected str, got int)", None),
            ("button last", lambda sp: sp.click_text("OK", button=6),
             TypeError, "Argument 'button' has incorrect type (expected str, got int)", None),
            ("offset_x before offset_y", lambda sp: sp.click_near_text(5, "x", bad, button=6),
             TypeError, "Argument 'offset_x' has incorrect type (expected int, got str)", 96),
            ("offset_y before the str tests", lambda sp: sp.click_near_text(5, 1, bad, button=6),
             LookupError, "index", 97),
            ("tolerance before hex_color", lambda sp: sp.click_color(5, tolerance=None),
             TypeError, "Argument 'tolerance' has incorrect type (expected int, got NoneType)", 134),
            ("confidence before image_path", lambda sp: sp.click_image(5, confidence=None),
             TypeError, "must be real number, not NoneType", 164),
            ("type_into: offsets, then clear_first", lambda sp: sp.type_into(5, 6, 1, bad, clear_first=bad),
             LookupError, "index", 201),
            ("type_into: clear_first before label_text", lambda sp: sp.type_into(5, 6, clear_first=bad),
             LookupError, "bool", 202),
            ("type_into: offset_x first", lambda sp: sp.type_into(5, 6, bad, bad, clear_first=bad),
             LookupError, "index", 200),
            ("type_into: label_text before value", lambda sp: sp.type_into(5, 6),
             TypeError, "Argument 'label_text' has incorrect type (expected str, got int)", None),
            ("type_into: value", lambda sp: sp.type_into("L", None),
             TypeError, "Argument 'value' has incorrect type (expected str, got NoneType)", None),
        ]
        for name, call, kind, text, line in cases:
            with self.subTest(name):
                method, = call.__code__.co_names  # the one member the case calls
                expected = [] if line is None else [(member(method), line)]
                self.assertEqual(failure(call), (kind, text, expected))


class Returning(unittest.TestCase):
    def test_a_handed_on_result_must_be_exactly_a_dict(self):
        # type_into hands on what click_near_text gave when it failed.
        class Failing(collections.UserDict):
            pass

        class DictSub(dict):
            pass

        for value, error in [({"success": False}, None), (DictSub(success=False), "DictSub"),
                             (Failing(success=False), "Failing")]:
            with self.subTest(type(value).__name__):
                class Sub(SeekPress):
                    def click_near_text(self, *args, **kwargs):
                        return Ready(value)

                services = Services()
                coro = Sub(services, services).type_into("Name", "Ada")
                if error is None:
                    self.assertIs(finish(coro), value)
                    continue
                with self.assertRaises(TypeError) as caught:
                    finish(coro)
                self.assertEqual(str(caught.exception), f"Expected dict, got {error}")


if __name__ == "__main__":
    unittest.main()
