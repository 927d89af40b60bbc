"""Every public path of SeekPress, run repeatedly: no reference or block leaks."""

import asyncio
import sys
import types
import unittest
import warnings

from leakcheck import LeakCheckMixin
from corvane.pc.seek_press import SeekPress

MATCH = {"x": 10, "y": 20, "width": 30, "height": 40}
BATCH = 20


class Yield:
    """An awaitable that suspends once, then returns its value."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield None
        return self.value


class Services:
    """Mouse, screen and keyboard answering at once, after one suspension, or by raising."""

    def __init__(self, found=True, suspend=False, fail=None):
        self.found, self.suspend, self.fail = found, suspend, fail

    def _answer(self, value):
        if self.fail is not None:
            raise self.fail("service failed")
        if self.suspend:
            return Yield(value)

        async def now():
            return value
        return now()

    def find_text(self, target, region=None):
        return self._answer({"found": self.found, "matches": [dict(MATCH)]})

    def find_color(self, color, tolerance=20, region=None, max_results=1):
        return self._answer({"found": self.found, "matches": [{"x": 1, "y": 2}]})

    def click(self, x, y, button="left"):
        return self._answer(("click", x, y))

    def double_click(self, x, y):
        return self._answer(("double", x, y))


def drive(coro):
    """Run a coroutine to its end by send(None); returns its value or the exception."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value
    except BaseException as exc:  # the path under test may end in any exception
        return exc


class FakeTime:
    def __init__(self):
        self.now = 0.0

    def time(self):
        self.now += 0.4
        return self.now


def install_fakes(services):
    keyboard = types.ModuleType("corvane.pc.keyboard")

    class KeyboardController:
        def __init__(self, mode):
            self.mode = mode

        def type_text(self, text, clear_first=False):
            return services._answer(("typed", text, clear_first))
    keyboard.KeyboardController = KeyboardController
    pyautogui = types.ModuleType("pyautogui")
    box = types.SimpleNamespace(left=1, top=2, width=3, height=4)
    pyautogui.locateOnScreen = lambda path, confidence=0.8: box if services.found else None
    pyautogui.center = lambda b: types.SimpleNamespace(x=5, y=6)
    sleeper = types.SimpleNamespace(sleep=lambda delay: services._answer(None))
    return {"corvane.pc.keyboard": keyboard, "pyautogui": pyautogui, "time": FakeTime()}, sleeper


class SeekPressLeaks(LeakCheckMixin, unittest.TestCase):
    def setUp(self):
        self.saved = {name: sys.modules.get(name) for name in ("corvane.pc.keyboard", "pyautogui", "time")}
        import corvane.pc.seek_press as module
        self.module = module
        self.saved_asyncio = module.asyncio

    def tearDown(self):
        for name, mod in self.saved.items():
            if mod is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = mod
        self.module.asyncio = self.saved_asyncio

    def use(self, services):
        modules, sleeper = install_fakes(services)
        sys.modules.update(modules)
        self.module.asyncio = sleeper
        return SeekPress(services, services)

    def calls(self, sp):
        return [
            lambda: sp.click_text("OK"),
            lambda: sp.click_text("OK", double=True, timeout=2.0, retry_interval=0.5),
            lambda: sp.click_near_text("OK", offset_x=3, offset_y=4.5),
            lambda: sp.click_color("#00ff00", tolerance=7),
            lambda: sp.click_image("a.png", confidence=1),
            lambda: sp.type_into("Name", "alice", clear_first=0),
        ]

    def test_every_method_on_every_kind_of_answer(self):
        cases = [
            ("found at once", Services()),
            ("found after a suspension", Services(suspend=True)),
            ("not found", Services(found=False)),
            ("service raises", Services(fail=RuntimeError)),
            ("service raises StopIteration", Services(fail=StopIteration)),
            ("service raises ImportError", Services(fail=ImportError)),
        ]
        for label, services in cases:
            sp = self.use(services)
            for i, make in enumerate(self.calls(sp)):
                with self.subTest(label, method=i):
                    self.assertNoLeak(lambda: [drive(make()) for _ in range(BATCH)])

    def test_argument_errors(self):
        sp = self.use(Services())

        class Bad:
            def __bool__(self):
                raise ValueError("no truth")

            def __index__(self):
                raise ValueError("no index")

            def __float__(self):
                raise ValueError("no float")

        bad_calls = [
            lambda: sp.click_text(),
            lambda: sp.click_text(5),
            lambda: sp.click_text("OK", double=Bad()),
            lambda: sp.click_text("OK", timeout="3"),
            lambda: sp.click_text("OK", nope=1),
            lambda: sp.click_text("OK", target="x"),
            lambda: sp.click_near_text("OK", offset_x=Bad()),
            lambda: sp.click_near_text("OK", offset_x=float("nan")),
            lambda: sp.click_color(None),
            lambda: sp.click_image("a", confidence=Bad()),
            lambda: sp.type_into("a", None),
            lambda: SeekPress(1),
        ]
        for i, make in enumerate(bad_calls):
            with self.subTest(call=i):
                def run():
                    for _ in range(BATCH):
                        try:
                            make()
                        except (TypeError, ValueError):
                            pass
                self.assertNoLeak(run)

    def test_coroutine_protocol_paths(self):
        sp = self.use(Services(suspend=True))

        def never_awaited():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                for _ in range(BATCH):
                    sp.click_text("OK")

        def close_while_waiting():
            for _ in range(BATCH):
                c = sp.click_near_text("OK")
                c.send(None)
                c.close()

        def throw_while_waiting():
            for _ in range(BATCH):
                c = sp.click_color("#fff")
                c.send(None)
                drive_throw(c, KeyError("k"))

        def destroyed_while_waiting():
            for _ in range(BATCH):
                c = sp.type_into("a", "b")
                c.send(None)
                del c

        def await_iterator():
            for _ in range(BATCH):
                it = sp.click_text("OK").__await__()
                drive(it)

        def reuse_after_finish():
            for _ in range(BATCH):
                c = sp.click_color("#fff")
                drive(c)
                drive(c)

        # One loop for every run: a new event loop itself leaves a block behind.
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)

        def on_loop(make):
            async def main():
                tasks = [asyncio.ensure_future(make()) for _ in range(BATCH)]
                tasks[0].cancel()
                await asyncio.gather(*tasks, return_exceptions=True)
            loop.run_until_complete(main())

        async def native_twin():
            await Yield(None)

        def via_event_loop():
            on_loop(lambda: sp.click_text("OK"))

        for fn in (never_awaited, close_while_waiting, throw_while_waiting, destroyed_while_waiting,
                   await_iterator, reuse_after_finish):
            with self.subTest(fn.__name__):
                self.assertNoLeak(fn)
        with self.subTest("tasks on an event loop, one cancelled"):
            self.assertNoLeak(via_event_loop, baseline=lambda: on_loop(native_twin))


def drive_throw(coro, exc):
    try:
        coro.throw(exc)
    except BaseException:
        pass


if __name__ == "__main__":
    unittest.main()
