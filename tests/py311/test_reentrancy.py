"""Python code that runs while SeekPress.click_color hands a value on.

A finaliser (of the awaited object, of its result, of the StopIteration
that carries the result, of an exception thrown in) runs another call, lets
another thread run one, or resumes the coroutine being driven, at either of
the method's two awaits.  Every outcome, the call's own and what the
finaliser saw, is compared with the plain-Python twin's.  Then several
threads drive calls whose awaited objects give the lock away as they go,
each result checked against the twin's for the same arguments.
"""

import threading
import time
import unittest
import weakref

from fakes import PlainSeekPress, seek_press
from reentrancy import ACTIONS, KINDS, Case, Interloper, drive, outcome, ready

SeekPress = seek_press()


class Answer(dict):
    """A screen answer that weak references can reach."""


class Services:
    """Screen and mouse; every answer depends on the call's own arguments,
    so a value handed to the wrong call shows.  `case.answer` makes the
    awaitable of the await named `at`."""

    def __init__(self, case, at):
        self.case, self.at = case, at

    def _answer(self, name, value):
        return self.case.answer(value) if name == self.at else ready(value)

    def find_color(self, hex_color, tolerance=20, region=None, max_results=None):
        n = int(hex_color[1:], 16)
        return self._answer("find_color", Answer(found=True, matches=[{"x": n, "y": 2 * n}]))

    def click(self, x, y, button="left"):
        return self._answer("click", ("clicked", x, y, button))


def scenario(cls, kind, action, at, interloper):
    case = Case(kind, action, interloper)
    services = Services(case, at)
    sp = cls(services, services)
    numbers = iter(range(100, 1000))
    case.other = lambda: sp.click_color("#%06x" % next(numbers), button="other")
    return case.run(lambda: sp.click_color("#000007", button="main"))


class WhileHandingOn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.interloper = Interloper()

    @classmethod
    def tearDownClass(cls):
        cls.interloper.stop()

    def test_finalisers_at_each_await_alike(self):
        for at in ("find_color", "click"):
            for kind in KINDS:
                if kind == "its result" and at == "click":
                    continue  # the click's result stays in the returned dict
                for action in ACTIONS:
                    with self.subTest(at=at, kind=kind, action=action):
                        ours = scenario(SeekPress, kind, action, at, self.interloper)
                        twin = scenario(PlainSeekPress, kind, action, at, self.interloper)
                        self.assertEqual(ours, twin)
                        result, seen = ours
                        self.assertEqual(result[1]["clicked_at"], (7, 14))
                        self.assertEqual(len(seen), 1)  # the finaliser did run

    def test_threads_giving_the_lock_away_at_every_await(self):
        """Four threads, each driving its own calls; every awaited object
        sleeps as it goes, so the other threads run at each handing-on."""
        def sleepy(value):
            coro = ready(value)
            weakref.finalize(coro, time.sleep, 0.0002)
            return coro

        class Sleepy:
            def find_color(self, hex_color, tolerance=20, region=None, max_results=None):
                n = int(hex_color[1:], 16)
                return sleepy(Answer(found=True, matches=[{"x": n, "y": 2 * n}]))

            def click(self, x, y, button="left"):
                return sleepy(("clicked", x, y, button))

        results = {}

        def worker(t):
            for cls in (SeekPress, PlainSeekPress):
                sp = cls(Sleepy(), Sleepy())
                for i in range(150):
                    n = t * 1000 + i
                    got = outcome(lambda: drive(sp.click_color("#%06x" % n, button=str(t))))
                    results[cls, n] = got

        threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        numbers = sorted({n for _, n in results})
        self.assertEqual(len(numbers), 600)
        for n in numbers:
            self.assertEqual(results[SeekPress, n], results[PlainSeekPress, n], n)
            self.assertEqual(results[SeekPress, n][1]["clicked_at"], (n, 2 * n))


if __name__ == "__main__":
    unittest.main()
