"""SeekPress.click_near_text: one search, a click at an offset from the
first match's centre, its results, failures and call checks (cancellation:
test_cancel_at_each_await.py)."""

import unittest

from corvane.pc.seek_press import SeekPress

from recording import (
    FILE, Num, Probe, Raise, Raw, Scene, assert_call_checks, drive, entries, last_entry,
    raised,
)

QUAL = "corvane.pc.seek_press.SeekPress.click_near_text"


def found(*matches):
    return {"found": True, "matches": list(matches)}


class StepsTest(unittest.TestCase):
    def test_steps_in_order(self):
        scene = Scene(SeekPress, watch=True)
        log = scene.log
        match = Probe(log, "match", {k: Num(log, k, v) for k, v in {"x": 10, "y": 20, "width": 5, "height": 3}.items()})
        scene.screen.answer("find_text", Probe(log, "result", {"found": True, "matches": [match]}))
        region, target, dy = object(), "User" + "name", 10 ** 30
        r = drive(scene.sp.click_near_text(target, offset_x=-4, offset_y=dy, button="middle", region=region))
        self.assertEqual([(c.name, c.args, c.kwargs) for c in log if " " not in c.name], [
            ("self._screen", (), ()),
            ("screen.find_text", ("Username",), (("region", region),)),
            ("result.get", ("found",), ()),
            ("result.get", ("matches",), ()),
            ("result[]", ("matches",), ()),
            ("match.get", ("x", 0), ()),
            ("match.get", ("width", 0), ()),
            ("match.get", ("y", 0), ()),
            ("match.get", ("height", 0), ()),
            ("self._mouse", (), ()),
            ("mouse.click", log[-1].args, (("button", "middle"),)),
        ])
        self.assertIs(log[1].args[0], target)
        self.assertIs(log[1].kwargs[0][1], region)
        # left to right: the centre first, then the offset
        self.assertEqual([(c.name, c.args) for c in log if " " in c.name and "x" in c.name or "width" in c.name], [
            ("width //", (("int", 2),)), ("x +", ("(width // 2)",)), ("(x + (width // 2)) +", (("int", -4),)),
        ])
        cx, cy = log[-1].args
        self.assertEqual((cx.value, cy.value), (8, 21 + dy))
        self.assertEqual(list(r), ["success", "target", "offset", "clicked_at", "match", "click"])
        self.assertIs(r["success"], True)
        self.assertIs(r["target"], target)
        self.assertEqual(r["offset"], (-4, dy))
        self.assertIs(r["offset"][1], dy)
        self.assertIs(r["clicked_at"][0], cx)
        self.assertIs(r["clicked_at"][1], cy)
        self.assertIs(r["match"], match)
        self.assertIs(r["click"], scene.mouse.handed[0])

    def test_click_points(self):
        class Int(int):
            def __add__(self, other):
                raise AssertionError("an int subclass reached the arithmetic")

        class Index:
            def __index__(self):
                return 3

        cases = [
            # matches, keyword arguments, clicked at, offset reported
            ([{"x": 10, "y": 20, "width": 5, "height": 3}], {"offset_y": 30}, (12, 51), (0, 30)),
            ([{"x": 10, "y": 20}], {"offset_x": 7, "offset_y": 9}, (17, 29), (7, 9)),
            ([{"x": 10, "y": 20, "width": 4, "height": 4}], {"offset_x": -15, "offset_y": -30}, (-3, -8), (-15, -30)),
            ([{"x": 10, "y": 20, "width": 4, "height": 4}, {"x": 0, "y": 0}], {}, (12, 22), (0, 0)),
            ([{"x": 1.5, "y": 2, "width": 3.0}], {"offset_x": 12.7}, (14.5, 2), (12, 0)),
            ([{"x": 1, "y": 1}], {"offset_x": True, "offset_y": -0.9}, (2, 1), (1, 0)),
            ([{}], {"offset_x": 200}, (200, 0), (200, 0)),
            ([{}], {"offset_x": Int(5), "offset_y": Index()}, (5, 3), (5, 3)),
        ]
        for matches, kwargs, point, offset in cases:
            with self.subTest(matches=matches, kwargs=kwargs):
                scene = Scene(SeekPress)
                scene.screen.answer("find_text", found(*matches))
                r = drive(scene.sp.click_near_text("OK", **kwargs))
                self.assertEqual(scene.log[-1], ("mouse.click", point, (("button", "left"),)))
                self.assertEqual([type(v) for v in scene.log[-1].args], [type(v) for v in point])
                self.assertEqual(r["offset"], offset)
                self.assertEqual([type(v) for v in r["offset"]], [int, int])
                self.assertIs(r["match"], matches[0])

    def test_not_found(self):
        m = {"x": 1, "y": 1}
        cases = [
            ({"found": True, "matches": []}, [("found",), ("matches",)]),
            ({"matches": [m]}, [("found",)]),
            ({"found": False, "matches": [m]}, [("found",)]),
            ({"found": None, "matches": [m]}, [("found",)]),
            ({"found": [1], "matches": ()}, [("found",), ("matches",)]),
        ]
        for answer, reads in cases:
            with self.subTest(answer=answer):
                scene = Scene(SeekPress)
                scene.screen.answer("find_text", Probe(scene.log, "result", answer))
                target = "O" + "K"
                r = drive(scene.sp.click_near_text(target, offset_x=5))
                self.assertEqual(r, {"success": False, "target": "OK", "error": "Text 'OK' not found on screen"})
                self.assertEqual(list(r), ["success", "target", "error"])
                self.assertIs(r["success"], False)
                self.assertIs(r["target"], target)
                self.assertEqual([c.args for c in scene.log[1:]], reads)
                self.assertEqual(scene.log.names()[-1], "result.get")


class FailureTest(unittest.TestCase):
    def test_failing_steps(self):
        class NoBool:
            def __bool__(self):
                raise ZeroDivisionError("no truth")

        class Awaits:
            def __await__(self):
                raise LookupError("cannot await")

        class Getter(dict):
            def __getitem__(self, key):
                raise KeyError(key)

        def probe(items):
            return lambda log: Probe(log, "result", items)

        def match(items):
            return lambda log: found(Probe(log, "match", items))

        cases = [
            # name, find_text reply (or a maker of it from the log), click reply, exception type, line
            ("find_text raises", Raise(ConnectionError("ocr")), None, ConnectionError, 107),
            ("find_text gives a non-awaitable", Raw(1.5), None, TypeError, 107),
            ("__await__ raises", Raw(Awaits()), None, LookupError, 107),
            ("result without get", "found", None, AttributeError, 109),
            ("get raises", probe({"found": Raise(OSError("get"))}), None, OSError, 109),
            ("found without truth", {"found": NoBool()}, None, ZeroDivisionError, 109),
            ("matches without truth", {"found": True, "matches": NoBool()}, None, ZeroDivisionError, 109),
            ("subscript raises", Getter(found=True, matches=[{}]), None, KeyError, 116),
            ("matches not indexable", {"found": True, "matches": {1}}, None, TypeError, 116),
            ("match without get", found(7), None, AttributeError, 117),
            ("x not a number", found({"x": "10"}), None, TypeError, 117),
            ("width raises", match({"width": Raise(ValueError("w"))}), None, ValueError, 117),
            ("y not a number", found({"y": object()}), None, TypeError, 118),
            ("height raises", match({"height": Raise(ValueError("h"))}), None, ValueError, 118),
            ("click raises", found({}), Raise(PermissionError("mouse")), PermissionError, 120),
            ("click gives a non-awaitable", found({}), Raw("done"), TypeError, 120),
        ]
        for name, answer, click, etype, line in cases:
            with self.subTest(name):
                scene = Scene(SeekPress)
                scene.screen.answer("find_text", answer(scene.log) if callable(answer) else answer)
                if click is not None:
                    scene.mouse.answer("click", click)
                exc = raised(drive, scene.sp.click_near_text("OK", offset_y=3))
                self.assertIs(type(exc), etype, exc)
                self.assertEqual(entries(exc), [("click_near_text", line)])
                self.assertEqual("mouse.click" in scene.log.names(), line == 120)

    def test_host_error_texts(self):
        cases = [
            (Raw(1.5), "object float can't be used in 'await' expression"),
            (found({"x": "10"}), 'can only concatenate str (not "int") to str'),
            ({"found": True, "matches": {1}}, "'set' object is not subscriptable"),
        ]
        for answer, text in cases:
            with self.subTest(text):
                scene = Scene(SeekPress)
                scene.screen.answer("find_text", answer)
                exc = raised(drive, scene.sp.click_near_text("OK"))
                self.assertEqual(str(exc), text)
                self.assertEqual(last_entry(exc)[1:], (FILE, entries(exc)[0][1]))


class CallTest(unittest.TestCase):
    def test_checks_at_the_call(self):
        class Boom(Exception):
            pass

        class BadIndex:
            def __index__(self):
                raise Boom("index")

        class OnlyFloat:
            def __float__(self):
                return 2.0

        class BadInt:
            def __int__(self):
                return "3"

        class StrIndex:
            def __index__(self):
                return "3"

        cases = [
            # arguments, keyword arguments, exception type, text, entry line (None: no entry)
            ((), {}, TypeError, "click_near_text() takes at least 2 positional arguments (1 given)", 93),
            (("a", 1, 2, "b", None, 3), {}, TypeError,
             "click_near_text() takes at most 6 positional arguments (7 given)", 93),
            (("a",), {"offset": 1}, TypeError, "click_near_text() got an unexpected keyword argument 'offset'", 93),
            ((None,), {"offset_x": BadIndex(), "offset_y": "1"}, Boom, "index", 96),
            ((None,), {"offset_y": "1"}, TypeError,
             "Argument 'offset_y' has incorrect type (expected int, got str)", 97),
            ((None,), {"offset_x": None}, TypeError,
             "Argument 'offset_x' has incorrect type (expected int, got NoneType)", 96),
            (("a",), {"offset_x": float("inf")}, OverflowError, "cannot convert float infinity to integer", 96),
            (("a",), {"offset_y": float("nan")}, ValueError, "cannot convert float NaN to integer", 97),
            (("a",), {"offset_x": OnlyFloat()}, TypeError,
             "int() argument must be a string, a bytes-like object or a real number, not 'OnlyFloat'", 96),
            (("a",), {"offset_y": BadInt()}, TypeError, "__int__ returned non-int (type str)", 97),
            (("a",), {"offset_x": StrIndex()}, TypeError, "__index__ returned non-int (type str)", 96),
            ((None,), {"button": 1}, TypeError,
             "Argument 'target' has incorrect type (expected str, got NoneType)", None),
            ((5,), {}, TypeError, "Argument 'target' has incorrect type (expected str, got int)", None),
            (("a",), {"button": None}, TypeError,
             "Argument 'button' has incorrect type (expected str, got NoneType)", None),
        ]
        assert_call_checks(self, QUAL, cases, lambda: Scene(SeekPress))


if __name__ == "__main__":
    unittest.main()
