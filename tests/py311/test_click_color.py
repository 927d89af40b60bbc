"""SeekPress.click_color: one colour search, a click at the point the
service reports, its results, failures and call checks (cancellation:
test_cancel_at_each_await.py)."""

import unittest

from corvane.pc.seek_press import SeekPress

from recording import (
    FILE, Probe, Raise, Raw, Scene, Token, assert_call_checks, drive, entries, last_entry,
    raised,
)

QUAL = "corvane.pc.seek_press.SeekPress.click_color"


class Point:
    """A match answering each subscript with a new token, so a test can
    tell which read an object came from; reads are logged."""

    def __init__(self, log):
        self.log = log
        self.reads = 0

    def __getitem__(self, key):
        self.log.add("match[]", (key,))
        self.reads += 1
        return Token(f"{key}#{self.reads}")


class StepsTest(unittest.TestCase):
    def test_steps_in_order(self):
        scene = Scene(SeekPress, watch=True)
        log = scene.log
        point = Point(log)
        scene.screen.answer("find_color", Probe(log, "result", {"found": True, "matches": [point]}))
        color, region = "#00" + "ff00", object()
        r = drive(scene.sp.click_color(color, tolerance=7, button="right", region=region))
        self.assertEqual(log, [
            ("self._screen", (), ()),
            ("screen.find_color", (color,), (("tolerance", 7), ("region", region), ("max_results", 1))),
            ("result.get", ("found",), ()),
            ("result.get", ("matches",), ()),
            ("result[]", ("matches",), ()),
            ("self._mouse", (), ()),
            ("match[]", ("x",), ()),
            ("match[]", ("y",), ()),
            ("mouse.click", (Token("x#1"), Token("y#2")), (("button", "right"),)),
            ("match[]", ("x",), ()),
            ("match[]", ("y",), ()),
        ])
        self.assertIs(log[1].args[0], color)
        self.assertIs(log[1].kwargs[1][1], region)
        self.assertIs(type(log[1].kwargs[2][1]), int)
        self.assertEqual(list(r), ["success", "color", "clicked_at", "click"])
        self.assertIs(r["success"], True)
        self.assertIs(r["color"], color)
        self.assertEqual(r["clicked_at"], (Token("x#3"), Token("y#4")))
        self.assertIs(r["click"], scene.mouse.handed[0])

    def test_service_call_and_click_point(self):
        big = 10 ** 20
        cases = [
            # keyword arguments, the match, find_color keywords, clicked at
            ({}, {"x": 40, "y": 7, "width": 90, "rgb": "#00ff00"}, (("tolerance", 20), ("region", None), ("max_results", 1)),
             (40, 7)),
            ({"tolerance": 12.9}, {"x": 1.5, "y": -2}, (("tolerance", 12), ("region", None), ("max_results", 1)),
             (1.5, -2)),
            ({"tolerance": big, "region": (0, 0, 5, 5)}, {"x": "a", "y": None},
             (("tolerance", big), ("region", (0, 0, 5, 5)), ("max_results", 1)), ("a", None)),
            ({"tolerance": False}, {"x": 0, "y": 0}, (("tolerance", 0), ("region", None), ("max_results", 1)), (0, 0)),
        ]
        for kwargs, match, keywords, point in cases:
            with self.subTest(kwargs=kwargs):
                scene = Scene(SeekPress)
                scene.screen.answer("find_color", {"found": True, "matches": [match, {"x": 9, "y": 9}]})
                r = drive(scene.sp.click_color("#00ff00", **kwargs))
                self.assertEqual(scene.log, [
                    ("screen.find_color", ("#00ff00",), keywords),
                    ("mouse.click", point, (("button", "left"),)),
                ])
                self.assertIs(type(scene.log[0].kwargs[0][1]), int)
                if kwargs.get("tolerance") is big:
                    self.assertIs(scene.log[0].kwargs[0][1], big)
                self.assertIs(scene.log[1].args[0], match["x"])
                self.assertEqual(r, {"success": True, "color": "#00ff00", "clicked_at": point,
                                     "click": scene.mouse.handed[0]})

    def test_not_found(self):
        cases = [
            {"found": True, "matches": []},
            {"found": False, "matches": [{"x": 1, "y": 1}]},
            {"matches": [{"x": 1, "y": 1}]},
            {},
        ]
        for answer in cases:
            with self.subTest(answer=answer):
                scene = Scene(SeekPress)
                scene.screen.answer("find_color", answer)
                r = drive(scene.sp.click_color("#00ff00"))
                self.assertEqual(r, {"success": False, "color": "#00ff00",
                                     "error": "Color #00ff00 not found on screen"})
                self.assertEqual(list(r), ["success", "color", "error"])
                self.assertIs(r["success"], False)
                self.assertEqual(scene.log.names(), ["screen.find_color"])


class FailureTest(unittest.TestCase):
    def test_failing_steps(self):
        class Once:
            """Answers x and y once each, then has nothing."""

            def __init__(self):
                self.left = {"x": 1, "y": 2}

            def __getitem__(self, key):
                return self.left.pop(key)

        class NoBool:
            def __bool__(self):
                raise ArithmeticError("truth")

        cases = [
            # name, find_color reply, click reply, exception type, line, clicked
            ("find_color raises", Raise(TimeoutError("screen")), None, TimeoutError, 139, False),
            ("find_color gives a non-awaitable", Raw([]), None, TypeError, 139, False),
            ("result without get", (1, 2), None, AttributeError, 143, False),
            ("get raises", "probe", None, OSError, 143, False),
            ("matches without truth", {"found": 1, "matches": NoBool()}, None, ArithmeticError, 143, False),
            ("matches missing from the subscript", "keyless", None, KeyError, 150, False),
            ("empty matches reported", "liar", None, IndexError, 150, False),
            ("match without y", {"found": True, "matches": [{"x": 4}]}, None, KeyError, 151, False),
            ("match not subscriptable", {"found": True, "matches": [3]}, None, TypeError, 151, False),
            ("click raises", {"found": True, "matches": [{"x": 4, "y": 5}]}, Raise(OSError("mouse")), OSError, 151,
             True),
            ("second read fails", {"found": True, "matches": [Once()]}, None, KeyError, 156, True),
        ]
        for name, answer, click, etype, line, clicked in cases:
            with self.subTest(name):
                scene = Scene(SeekPress)
                if answer == "probe":
                    answer = Probe(scene.log, "result", {"found": Raise(OSError("get"))})
                elif answer == "keyless":
                    answer = Probe(scene.log, "result", {"found": True})
                    answer.get = lambda key, default=None: True
                elif answer == "liar":
                    answer = Probe(scene.log, "result", {"found": True, "matches": ()})
                    answer.get = lambda key, default=None: True
                scene.screen.answer("find_color", answer)
                if click is not None:
                    scene.mouse.answer("click", click)
                exc = raised(drive, scene.sp.click_color("#123456"))
                self.assertIs(type(exc), etype, exc)
                self.assertEqual(entries(exc), [("click_color", line)])
                self.assertEqual("mouse.click" in scene.log.names(), clicked)

    def test_match_without_y_is_the_dicts_key_error(self):
        scene = Scene(SeekPress)
        scene.screen.answer("find_color", {"found": True, "matches": [{"x": 4, "width": 3}]})
        exc = raised(drive, scene.sp.click_color("#fff"))
        self.assertIs(type(exc), KeyError)
        self.assertEqual(exc.args, ("y",))
        self.assertEqual(last_entry(exc), ("click_color", FILE, 151))
        self.assertEqual(scene.log.names(), ["screen.find_color"])


class CallTest(unittest.TestCase):
    def test_checks_at_the_call(self):
        class Boom(Exception):
            pass

        class BadIndex:
            def __index__(self):
                raise Boom("index")

        cases = [
            ((), {}, TypeError, "click_color() takes at least 2 positional arguments (1 given)", 131),
            (("a", 1, "b", None, 5), {}, TypeError, "click_color() takes at most 5 positional arguments (6 given)", 131),
            (("a",), {"color": "b"}, TypeError, "click_color() got an unexpected keyword argument 'color'", 131),
            ((None,), {"tolerance": BadIndex()}, Boom, "index", 134),
            ((None,), {"tolerance": "20"}, TypeError,
             "Argument 'tolerance' has incorrect type (expected int, got str)", 134),
            ((None,), {"tolerance": 1e400}, OverflowError, "cannot convert float infinity to integer", 134),
            ((None,), {"button": 0}, TypeError,
             "Argument 'hex_color' has incorrect type (expected str, got NoneType)", None),
            ((0x00ff00,), {}, TypeError, "Argument 'hex_color' has incorrect type (expected str, got int)", None),
            (("#fff",), {"button": b"left"}, TypeError,
             "Argument 'button' has incorrect type (expected str, got bytes)", None),
        ]
        assert_call_checks(self, QUAL, cases, lambda: Scene(SeekPress))


if __name__ == "__main__":
    unittest.main()
