"""SeekPress.click_text: its steps on the services, its retry timing on a
clock the test controls, its results, its failures and their traceback
entries, and the checks made at the call (cancellation at each await:
test_cancel_at_each_await.py).

Scenarios run both on the compiled method and on a plain `async def` twin
of the same steps over the same fakes; the two must agree on the result,
on the exception (type and text) and on every call they made.
"""

import asyncio
import sys
import unittest
import warnings
from unittest import mock

import corvane.pc.seek_press as seek_press
from corvane.pc.seek_press import SeekPress

import seek_press_twin
from recording import (
    FILE, Gate, Num, Probe, Raise, Raw, Scene, assert_call_checks, drive, entries, faked,
    installed, last_entry, raised,
)

M = {"x": 100, "y": 200, "width": 51, "height": 21}
FOUND = {"found": True, "matches": [M]}
NOT_FOUND = {"found": False, "matches": []}


def compiled(sp, *args, **kwargs):
    return sp.click_text(*args, **kwargs)


def twin(sp, target, button="left", double=False, region=None, timeout=5.0, retry_interval=1.0):
    # what the compiled method's call hands its steps
    return seek_press_twin.click_text(sp, target, button, bool(double), region, float(timeout),
                                      float(retry_interval))


def run(scene, method, *args, **kwargs):
    """("ok", result) or ("raised", exception) of awaiting the method on the scene."""
    with faked(scene, seek_press, seek_press_twin):
        try:
            return "ok", drive(method(scene.sp, *args, **kwargs))
        except Exception as e:
            return "raised", e


class Compare(unittest.TestCase):
    def both(self, script, *args, cost=None, **kwargs):
        """Runs a scenario on the compiled method and on the twin; checks
        they agree and gives the compiled one's (outcome, scene)."""
        runs = []
        for method in (compiled, twin):
            scene = Scene(SeekPress, cost=cost)
            script(scene)
            kind, value = run(scene, method, *args, **kwargs)
            runs.append((kind, value, scene))
        (kind, value, scene), (tkind, tvalue, tscene) = runs
        self.assertEqual(kind, tkind, (value, tvalue))
        if kind == "ok":
            self.assertEqual(value, tvalue)
            self.assertEqual(list(value), list(tvalue))
        else:
            self.assertIs(type(value), type(tvalue))
            self.assertEqual(str(value), str(tvalue))
        self.assertEqual(scene.log, tscene.log)
        self.assertEqual(scene.screen.at, tscene.screen.at)
        return kind, value, scene


class StepsTest(Compare):
    def test_found_at_first_search(self):
        region = object()
        target = "".join(["O", "K"])  # a str object of its own
        kind, r, scene = self.both(lambda s: s.screen.answer("find_text", FOUND), target, region=region)
        self.assertEqual(kind, "ok")
        self.assertEqual(scene.log, [
            ("time.time", (), ()),
            ("time.time", (), ()),
            ("screen.find_text", ("OK",), (("region", region),)),
            ("mouse.click", (125, 210), (("button", "left"),)),
        ])
        find, click = scene.log[2], scene.log[3]
        self.assertIs(find.args[0], target)
        self.assertIs(find.kwargs[0][1], region)
        self.assertIs(type(r), dict)
        self.assertEqual(list(r), ["success", "target", "clicked_at", "match", "attempts", "click"])
        self.assertIs(r["success"], True)
        self.assertIs(r["target"], target)
        self.assertIs(r["match"], M)
        self.assertIs(r["click"], scene.mouse.handed[0])
        self.assertEqual(r["attempts"], 1)
        self.assertIs(type(r["attempts"]), int)
        self.assertIs(type(r["clicked_at"]), tuple)
        self.assertIs(r["clicked_at"][0], click.args[0])
        self.assertIs(r["clicked_at"][1], click.args[1])
        self.assertEqual(scene.sleeper.handed, [])

    def test_defaults_and_texts_pass_unchanged(self):
        scene = Scene(SeekPress, cost={"find_text": 1.0})
        scene.screen.answer("find_text", NOT_FOUND, FOUND)
        with faked(scene, seek_press):
            drive(scene.sp.click_text("OK"))
        self.assertIs(scene.log[-1].kwargs[0][1], SeekPress.click_text.__defaults__[0])
        for target in ("%s {0} %d", "\u00e9t\u00e9 \U0001f600", ""):
            with self.subTest(target=target):
                kind, r, scene = self.both(lambda s: s.screen.answer("find_text", NOT_FOUND), target,
                                           timeout=1.0, cost={"find_text": 0.5})
                self.assertEqual(r["error"], "Text '" + target + "' not found on screen after 2 attempts")
                self.assertIs(r["target"], target)

    def test_concurrent_calls_share_only_the_services(self):
        scene = Scene(SeekPress, clock=False)
        first, second = Gate(), Gate()
        scene.screen.answer("find_text", first, second, FOUND)

        async def main():
            a = asyncio.create_task(scene.sp.click_text("A", retry_interval=0))
            b = asyncio.create_task(scene.sp.click_text("B"))
            while not (first.entered and second.entered):
                await asyncio.sleep(0)
            second.open(FOUND)
            rb = await b
            first.open(NOT_FOUND)
            return await a, rb

        with mock.patch.object(seek_press, "asyncio", asyncio):
            ra, rb = asyncio.run(main())
        self.assertEqual((ra["target"], ra["attempts"]), ("A", 2))
        self.assertEqual((rb["target"], rb["attempts"]), ("B", 1))
        self.assertEqual([c.args[0] for c in scene.log if c.name == "screen.find_text"], ["A", "B", "A"])

    def test_services_read_at_the_moment_of_use(self):
        scene = Scene(SeekPress, watch=True)
        scene.screen.answer("find_text", NOT_FOUND, FOUND)
        with faked(scene, seek_press):
            r = drive(scene.sp.click_text("OK"))
        self.assertIs(r["success"], True)
        self.assertEqual([n for n in scene.log.names() if n != "time.time"], [
            "self._screen", "screen.find_text", "asyncio.sleep",
            "self._screen", "screen.find_text", "self._mouse", "mouse.click",
        ])

    def test_service_rebound_while_suspended_is_seen(self):
        scene = Scene(SeekPress)
        gate = Gate()
        scene.screen.answer("find_text", Raw(gate))
        other = type(scene.mouse)(scene.log)
        with faked(scene, seek_press):
            coro = scene.sp.click_text("OK")
            self.assertIs(coro.send(None), gate)
            scene.sp._mouse = other
            with self.assertRaises(StopIteration) as stop:
                coro.send(FOUND)
        self.assertIs(stop.exception.value["click"], other.handed[0])
        self.assertEqual(scene.mouse.handed, [])

    def test_click_point_and_kind(self):
        several = [{"x": 1, "y": 2}, {"x": 50, "y": 60}]
        cases = [
            # result, keyword arguments, expected mouse call
            (FOUND, {}, ("mouse.click", (125, 210), (("button", "left"),))),
            ({"found": True, "matches": [{"x": 100.0, "y": 200.0, "width": 51.0, "height": 21.0}]}, {},
             ("mouse.click", (125.0, 210.0), (("button", "left"),))),
            ({"found": True, "matches": [{"x": 10, "y": 20}]}, {},
             ("mouse.click", (10, 20), (("button", "left"),))),
            ({"found": True, "matches": [{"x": 10, "y": 20, "width": -3, "height": 0}]}, {},
             ("mouse.click", (8, 20), (("button", "left"),))),
            ({"found": True, "matches": [{}]}, {}, ("mouse.click", (0, 0), (("button", "left"),))),
            ({"found": 1, "matches": several}, {"button": "right"},
             ("mouse.click", (1, 2), (("button", "right"),))),
            (FOUND, {"double": True}, ("mouse.double_click", (125, 210), ())),
            (FOUND, {"double": True, "button": "right"}, ("mouse.double_click", (125, 210), ())),
            (FOUND, {"double": []}, ("mouse.click", (125, 210), (("button", "left"),))),
            (FOUND, {"double": "no"}, ("mouse.double_click", (125, 210), ())),
        ]
        for result, kwargs, expected in cases:
            with self.subTest(result=result, kwargs=kwargs):
                scene = Scene(SeekPress)
                scene.screen.answer("find_text", result)
                kind, r = run(scene, compiled, "OK", **kwargs)
                self.assertEqual(kind, "ok", r)
                self.assertEqual(scene.log[-1], expected)
                self.assertEqual([type(v) for v in scene.log[-1].args], [type(v) for v in expected[1]])
                self.assertIs(r["match"], result["matches"][0])
                self.assertIs(r["click"], scene.mouse.handed[0])

    def test_order_of_reads_and_arithmetic(self):
        def script(scene):
            log = scene.log
            match = Probe(log, "match", {k: Num(log, k, v) for k, v in M.items()})
            scene.screen.answer("find_text", Probe(log, "result", {"found": True, "matches": [match]}))

        kind, r, scene = self.both(script, "OK")
        self.assertEqual(kind, "ok")
        calls = [(c.name, c.args) for c in scene.log if c.name not in ("time.time",)]
        self.assertEqual(calls[:12], [
            ("screen.find_text", ("OK",)),
            ("result.get", ("found",)),
            ("result.get", ("matches",)),
            ("result[]", ("matches",)),
            ("match.get", ("x", 0)),
            ("match.get", ("width", 0)),
            ("width //", (("int", 2),)),
            ("x +", ("(width // 2)",)),
            ("match.get", ("y", 0)),
            ("match.get", ("height", 0)),
            ("height //", (("int", 2),)),
            ("y +", ("(height // 2)",)),
        ])
        click = scene.log[-1]
        self.assertEqual(click.name, "mouse.click")
        self.assertIs(r["clicked_at"][0], click.args[0])
        self.assertIs(r["clicked_at"][1], click.args[1])

    def test_not_found_answers(self):
        m = {"x": 1, "y": 1}
        cases = [
            # what find_text answers, the reads made of it
            ({"found": True, "matches": []}, [("found",), ("matches",)]),
            ({"matches": [m]}, [("found",)]),
            ({"found": False, "matches": [m]}, [("found",)]),
            ({"found": 0}, [("found",)]),
            ({"found": "yes"}, [("found",), ("matches",)]),
        ]
        for answer, reads in cases:
            with self.subTest(answer=answer):
                def script(scene, answer=answer):
                    scene.screen.answer("find_text", Probe(scene.log, "result", answer))

                kind, r, scene = self.both(script, "OK", timeout=1.0, retry_interval=1.0,
                                           cost={"find_text": 1.0})
                self.assertEqual(kind, "ok")
                self.assertEqual(r, {"success": False, "target": "OK",
                                     "error": "Text 'OK' not found on screen after 1 attempts",
                                     "attempts": 1})
                self.assertEqual([c.args for c in scene.log if c.name == "result.get"], reads)
                self.assertNotIn("result[]", scene.log.names())
                self.assertNotIn("mouse.click", scene.log.names())


class TimingTest(Compare):
    """The clock moves only when the test says: each search costs `cost`
    seconds, each sleep its delay."""

    def test_retry_timing(self):
        q = 0.25
        cases = [
            # keyword arguments, search cost, answers, searches begin at, sleeps, attempts, success
            ({}, q, [NOT_FOUND], [0, 1.25, 2.5, 3.75, 4.0, 4.25, 4.5, 4.75], [1.0] * 3, 8, False),
            ({}, 0, [NOT_FOUND, NOT_FOUND, FOUND], [0, 1, 2], [1.0, 1.0], 3, True),
            ({"timeout": 0}, q, [FOUND], [], [], 0, False),
            ({"timeout": -1.5}, q, [FOUND], [], [], 0, False),
            ({"timeout": 1, "retry_interval": 0}, q, [NOT_FOUND], [0, 0.25, 0.5, 0.75], [0.0] * 3, 4, False),
            ({"timeout": 5, "retry_interval": 5}, 1, [NOT_FOUND], [0, 1, 2, 3, 4], [], 5, False),
            ({"timeout": 3, "retry_interval": 0.5}, 1, [NOT_FOUND], [0, 1.5, 2.5], [0.5], 3, False),
            ({"timeout": 2.5, "retry_interval": 1}, 0.5, [NOT_FOUND, FOUND], [0, 1.5], [1.0], 2, True),
        ]
        for kwargs, cost, answers, begins, sleeps, attempts, success in cases:
            with self.subTest(kwargs=kwargs, cost=cost):
                kind, r, scene = self.both(lambda s: s.screen.answer("find_text", *answers), "OK",
                                           cost={"find_text": cost}, **kwargs)
                self.assertEqual(kind, "ok", r)
                start = 1000.0
                self.assertEqual([t - start for t in scene.screen.at], begins)
                delays = [c.args for c in scene.log if c.name == "asyncio.sleep"]
                self.assertEqual(delays, [(d,) for d in sleeps])
                for (d,) in delays:
                    self.assertIs(type(d), float)
                self.assertIs(r["success"], success)
                self.assertEqual(r["attempts"], attempts)
                if not success:
                    self.assertEqual(list(r), ["success", "target", "error", "attempts"])
                    self.assertEqual(r["error"], f"Text 'OK' not found on screen after {attempts} attempts")

    def test_clock_reads_and_comparisons(self):
        # The clock answers Nums, so each subtraction, addition, comparison
        # and truth test shows, with its operands, in the log.
        def script(scene):
            stamps = iter([Num(scene.log, f"t{i}", 1000.0 + i / 2) for i in range(10)])

            def now():
                scene.log.add("time.time")
                return next(stamps)

            scene.clock.module.time = now
            scene.screen.answer("find_text", NOT_FOUND)

        kind, r, scene = self.both(script, "OK", timeout=3, retry_interval=True)
        self.assertEqual(kind, "ok", r)
        ops = [(c.name, c.args) for c in scene.log if c.name[0] in "t(b" and c.name != "time.time"]
        self.assertEqual(ops[:9], [
            ("t1 -", ("t0",)), ("(t1 - t0) <", (("float", 3.0),)), ("bool ((t1 - t0) < 3.0)", ()),
            ("t2 -", ("t0",)), ("(t2 - t0) +", (("float", 1.0),)),
            ("((t2 - t0) + 1.0) <", (("float", 3.0),)), ("bool (((t2 - t0) + 1.0) < 3.0)", ()),
            ("t3 -", ("t0",)), ("(t3 - t0) <", (("float", 3.0),)),
        ])
        self.assertEqual(r["attempts"], 3)


    def test_clock_module_of_any_shape(self):
        # `time.time` as the host reads it from whatever `time` is: the
        # namespace entry of a plain module, the module's own __getattr__
        # when the entry is missing, and a module subclass's descriptor or
        # __getattribute__ before the namespace.
        class Property(type(sys)):
            @property
            def time(self):
                return self.__dict__["clock"]

        class Intercepts(type(sys)):
            def __getattribute__(self, name):
                if name == "time":
                    return object.__getattribute__(self, "clock")
                return object.__getattribute__(self, name)

        def shaped(scene, how):
            tick = scene.clock.module.time
            module = scene.clock.module
            if how == "getattr":
                del module.time
                module.__getattr__ = lambda name: tick if name == "time" else None
            elif how in ("property", "getattribute"):
                module = (Property if how == "property" else Intercepts)("time")
                module.clock = tick
                module.__dict__["time"] = lambda: "shadowed"
            scene.clock.module = module

        for how in ("namespace", "getattr", "property", "getattribute"):
            with self.subTest(how):
                def script(scene, how=how):
                    shaped(scene, how)
                    scene.screen.answer("find_text", FOUND)

                kind, r, scene = self.both(script, "OK")
                self.assertEqual(kind, "ok", r)
                self.assertEqual(scene.log.names().count("time.time"), 2)

        def missing(scene):
            del scene.clock.module.time

        kind, exc, scene = self.both(missing, "OK")
        self.assertEqual(kind, "raised")
        self.assertIs(type(exc), AttributeError)
        self.assertEqual(str(exc), "module 'time' has no attribute 'time'")
        self.assertEqual(entries(exc), [("click_text", 57)])


class FailureTest(Compare):
    """A failing step raises its own exception, as the twin does, with one
    traceback entry "click_text" at the step's line."""

    def test_failing_steps(self):
        def clock_failing_at(n, exc=None, value=None):
            def script(scene):
                calls = []

                def now():
                    calls.append(1)
                    if len(calls) == n:
                        if exc is not None:
                            raise exc
                        return value
                    return 1000.0

                scene.clock.module.time = now
                scene.screen.answer("find_text", NOT_FOUND)
            return script

        def answer(reply, **more):
            def script(scene):
                scene.screen.answer("find_text", reply)
                for method, r in more.items():
                    scene.mouse.answer(method, r)
            return script

        class NoBool:
            def __bool__(self):
                raise ZeroDivisionError("found has no truth")

        class Awaits:
            def __init__(self, how):
                self.how = how

            def __await__(self):
                if self.how == "raise":
                    raise LookupError("cannot await")
                if self.how == "coroutine":
                    return asyncio.sleep(0)
                return self.how

        class Keys(dict):
            def __getitem__(self, key):
                raise KeyError(key)

        class Items:
            def __getitem__(self, i):
                raise IndexError("no first match")

            def __bool__(self):
                return True

        cases = [
            # name, script, keyword arguments, line
            ("time() raises", clock_failing_at(1, OSError("clock gone")), {}, 57),
            ("loop test cannot subtract", clock_failing_at(2, value="later"), {}, 60),
            ("pause test raises", clock_failing_at(3, ArithmeticError("clock")), {}, 83),
            ("find_text raises", answer(Raise(ConnectionError("ocr down"))), {}, 62),
            ("find_text answers a non-awaitable", answer(Raw(5)), {}, 62),
            ("__await__ raises", answer(Raw(Awaits("raise"))), {}, 62),
            ("__await__ gives a non-iterator", answer(Raw(Awaits(7))), {}, 62),
            ("__await__ gives a coroutine", answer(Raw(Awaits("coroutine"))), {}, 62),
            ("__await__ gives None", answer(Raw(Awaits(None))), {}, 62),
            ("result without get", answer([1, 2]), {}, 64),
            ("found without truth", answer({"found": NoBool()}), {}, 64),
            ("matches without truth", answer({"found": True, "matches": NoBool()}), {}, 64),
            ("get reports matches the subscript lacks", answer(Keys(found=True, matches=[M])), {}, 65),
            ("matches without items", answer({"found": True, "matches": Items()}), {}, 65),
            ("match without get", answer({"found": True, "matches": [(1, 2)]}), {}, 66),
            ("x not a number", answer({"found": True, "matches": [{"x": "1"}]}), {}, 66),
            ("height not a number", answer({"found": True, "matches": [{"height": None}]}), {}, 67),
            ("click raises", answer(FOUND, click=Raise(PermissionError("no mouse"))), {}, 72),
            ("double_click raises", answer(FOUND, double_click=Raise(PermissionError("no"))),
             {"double": True}, 70),
            ("click answers a non-awaitable", answer(FOUND, click=Raw(None)), {}, 72),
        ]
        for name, script, kwargs, line in cases:
            with self.subTest(name), warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # the coroutine refused by await
                kind, exc, scene = self.both(script, "OK", **kwargs)
                self.assertEqual(kind, "raised", exc)
                self.assertEqual(entries(exc), [("click_text", line)])

    def test_import_of_time_fails(self):
        scene = Scene(SeekPress)
        with installed("time", None):
            exc = raised(drive, scene.sp.click_text("OK"))
        self.assertIs(type(exc), ModuleNotFoundError)
        self.assertEqual(str(exc), "import of time halted; None in sys.modules")
        self.assertEqual(entries(exc), [("click_text", 56)])
        self.assertEqual(scene.log, [])

    def test_time_imported_anew_at_each_call(self):
        # A new `time` module between two calls is the one the second uses.
        first, second = Scene(SeekPress), Scene(SeekPress)
        second.sp = first.sp
        first.screen.answer("find_text", FOUND)
        with faked(first, seek_press):
            drive(first.sp.click_text("OK"))
        with faked(second, seek_press):
            drive(first.sp.click_text("OK"))
        self.assertEqual(first.log.names().count("time.time"), 2)
        self.assertEqual(second.log.names(), ["time.time", "time.time"])

    def test_sleep_failures(self):
        cases = [
            ("sleep raises", Raise(RuntimeError("loop closed")), RuntimeError, "loop closed"),
            ("sleep answers a non-awaitable", Raw(3), TypeError, "object int can't be used in 'await' expression"),
        ]
        for name, reply, etype, text in cases:
            with self.subTest(name):
                scene = Scene(SeekPress)
                scene.screen.answer("find_text", NOT_FOUND)
                scene.sleeper.answer("sleep", reply)
                kind, exc = run(scene, compiled, "OK")
                self.assertEqual(kind, "raised")
                self.assertIs(type(exc), etype)
                self.assertEqual(str(exc), text)
                self.assertEqual(entries(exc), [("click_text", 84)])
                self.assertEqual(scene.log.names()[-1], "asyncio.sleep")

    def test_asyncio_missing_from_the_namespace(self):
        scene = Scene(SeekPress)
        scene.screen.answer("find_text", NOT_FOUND)
        with installed("time", scene.clock.module), mock.patch.dict(vars(seek_press)):
            del vars(seek_press)["asyncio"]
            exc = raised(drive, scene.sp.click_text("OK"))
        self.assertIs(type(exc), NameError)
        self.assertEqual(str(exc), "name 'asyncio' is not defined")
        self.assertEqual(last_entry(exc), ("click_text", FILE, 84))
        self.assertEqual(scene.log.names(), ["time.time", "time.time", "screen.find_text", "time.time"])

    def test_asyncio_from_the_builtins(self):
        import builtins

        scene = Scene(SeekPress)
        scene.screen.answer("find_text", NOT_FOUND)
        scene.sleeper.answer("sleep", Raise(LookupError("slept")))
        with installed("time", scene.clock.module), mock.patch.dict(vars(seek_press)), \
                mock.patch.object(builtins, "asyncio", scene.sleeper, create=True):
            del vars(seek_press)["asyncio"]
            exc = raised(drive, scene.sp.click_text("OK"))
        self.assertEqual((type(exc), str(exc)), (LookupError, "slept"))
        self.assertEqual(scene.log.names()[-1], "asyncio.sleep")

    def test_stop_iteration_from_a_service(self):
        stop = StopIteration("inner")
        scene = Scene(SeekPress)
        scene.screen.answer("find_text", Raise(stop))
        kind, exc = run(scene, compiled, "OK")
        self.assertIs(type(exc), RuntimeError)
        self.assertEqual(str(exc), "generator raised StopIteration")
        self.assertIs(exc.__cause__, stop)
        self.assertEqual(entries(stop), [("click_text", 62)])

    def test_c_raised_failure_is_the_last_entry(self):
        # "matches" reported true by get, but the subscript gives an empty list
        scene = Scene(SeekPress)
        scene.screen.answer("find_text", _Liar())
        kind, exc = run(scene, compiled, "OK")
        self.assertIs(type(exc), IndexError)
        self.assertEqual(str(exc), "list index out of range")
        self.assertEqual(last_entry(exc), ("click_text", FILE, 65))


class _Liar(dict):
    """get() reports matches; the dict itself holds an empty list."""

    def __init__(self):
        super().__init__(found=True, matches=[])

    def get(self, key, default=None):
        return [1] if key == "matches" else dict.get(self, key, default)


class CallTest(unittest.TestCase):
    """What is checked at the call, before a coroutine exists or anything
    is touched."""

    def setUp(self):
        self.scene = Scene(SeekPress)
        self.sp = self.scene.sp

    def tearDown(self):
        self.assertEqual(self.scene.log, [])

    def test_binding_errors(self):
        cases = [
            ((), {}, "click_text() takes at least 2 positional arguments (1 given)"),
            (("a", "b", 0, None, 1.0, 1.0, 7), {}, "click_text() takes at most 7 positional arguments (8 given)"),
            ((), {"button": "left"}, "click_text() takes at least 2 positional arguments (1 given)"),
            (("OK",), {"target": "OK"}, "click_text() got multiple values for keyword argument 'target'"),
            (("OK",), {"buton": "left"}, "click_text() got an unexpected keyword argument 'buton'"),
            (("OK", "left"), {"button": "right"}, "click_text() got multiple values for keyword argument 'button'"),
            (("OK",), {"self": 1}, "click_text() got multiple values for keyword argument 'self'"),
        ]
        for args, kwargs, text in cases:
            with self.subTest(text):
                exc = raised(self.sp.click_text, *args, **kwargs)
                self.assertIs(type(exc), TypeError)
                self.assertEqual(str(exc), text)
                self.assertEqual(last_entry(exc), ("corvane.pc.seek_press.SeekPress.click_text", FILE, 37))

    def test_keyword_names_must_be_strings(self):
        # Python's own call syntax refuses such keywords before any callee
        # sees them; the C API passes them on.
        import _testcapi

        exc = raised(_testcapi.pyobject_vectorcall, SeekPress.click_text, (self.sp, "OK", 2), (3,))
        self.assertIs(type(exc), TypeError)
        self.assertEqual(str(exc), "click_text() keywords must be strings")
        self.assertEqual(last_entry(exc), ("corvane.pc.seek_press.SeekPress.click_text", FILE, 37))

    def test_conversions_and_str_tests_in_order(self):
        class Boom(Exception):
            pass

        class NoBool:
            def __bool__(self):
                raise Boom("bool")

        class NoLen:
            def __len__(self):
                raise Boom("len")

        class NoFloat:
            def __float__(self):
                raise Boom("float")

        class WrongBool:
            def __bool__(self):
                return 1

        class IntFloat:
            def __float__(self):
                return 1

        class BadIndex:
            def __index__(self):
                raise Boom("index")

        class Text(str):
            pass

        note = ". Subclasses of built-in types are rejected."
        cases = [
            # arguments, exception type, text, traceback entry line (None: no entry)
            ((5,), {"double": NoBool()}, Boom, "bool", 41),
            ((5,), {"double": NoLen(), "timeout": "3"}, Boom, "len", 41),
            ((5,), {"double": WrongBool()}, TypeError, "__bool__ should return bool, returned int", 41),
            ((5,), {"timeout": "3", "retry_interval": NoFloat()}, TypeError, "must be real number, not str", 43),
            ((5,), {"timeout": None}, TypeError, "must be real number, not NoneType", 43),
            ((5,), {"timeout": NoFloat()}, Boom, "float", 43),
            ((5,), {"timeout": IntFloat()}, TypeError, "IntFloat.__float__ returned non-float (type int)", 43),
            ((5,), {"retry_interval": BadIndex()}, Boom, "index", 44),
            ((5,), {"retry_interval": [1.0]}, TypeError, "must be real number, not list", 44),
            ((5,), {"button": 3}, TypeError, "Argument 'target' has incorrect type (expected str, got int)", None),
            ((None,), {}, TypeError, "Argument 'target' has incorrect type (expected str, got NoneType)", None),
            ((b"OK",), {}, TypeError, "Argument 'target' has incorrect type (expected str, got bytes)", None),
            ((Text("OK"),), {}, TypeError,
             "Argument 'target' has incorrect type (expected str, got Text)" + note, None),
            (("OK",), {"button": None}, TypeError,
             "Argument 'button' has incorrect type (expected str, got NoneType)", None),
        ]
        assert_call_checks(self, "corvane.pc.seek_press.SeekPress.click_text", cases,
                           lambda: Scene(SeekPress))

    def test_returns_a_coroutine_that_runs_nothing_yet(self):
        coro = self.sp.click_text("OK")
        self.assertTrue(asyncio.iscoroutine(coro))
        coro.close()


class Halt(BaseException):
    pass


class ConvertedTest(unittest.TestCase):
    def test_converted_values_reach_the_steps(self):
        class Index:
            def __index__(self):
                return 1

        scene = Scene(SeekPress)
        stamps = iter([Num(scene.log, f"t{i}", 0.0) for i in range(3)])
        scene.clock.module.time = lambda: next(stamps)
        scene.screen.answer("find_text", NOT_FOUND)
        scene.sleeper.answer("sleep", Raise(Halt()))
        with faked(scene, seek_press), self.assertRaises(Halt):
            drive(scene.sp.click_text("OK", timeout=3, retry_interval=Index()))
        compared = [c.args[0] for c in scene.log if c.name.endswith(("<", "+"))]
        self.assertEqual(compared, [("float", 3.0), ("float", 1.0), ("float", 3.0)])
        self.assertEqual(scene.log[-1], ("asyncio.sleep", (1.0,), ()))
        self.assertIs(type(scene.log[-1].args[0]), float)


if __name__ == "__main__":
    unittest.main()
