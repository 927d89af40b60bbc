"""Chains of awaits: a service that answers with another SeekPress call.

Each level counts against the recursion limit as a host coroutine does: the
deepest chain that still finishes, and what the next level raises, are the
plain-Python twin's, for the first run and for a chain resumed, thrown into
or closed while suspended at its bottom.  With the limit raised far beyond
what the stack holds, on the main thread and on a thread with a 1 MiB stack,
the chain ends in RecursionError, never in a crashed process.
"""

import sys
import threading
import unittest

from fakes import PlainSeekPress, seek_press
from reentrancy import drive, outcome, ready

SeekPress = seek_press()

# Far beyond what any thread's stack holds at a few hundred bytes a level.
HUGE_LIMIT = 10 ** 7
HUGE_DEPTH = 200_000


@__import__("types").coroutine
def _pause():
    yield "bottom"


async def _suspends(value):
    await _pause()
    return value


class Level:
    """Screen and mouse of level i of a chain: find_color answers with level
    i + 1's click_color, the last level with a match (`bottom` makes that
    answer: at once, or after suspending)."""

    def __init__(self, cls, i, depth, bottom):
        self.cls, self.i, self.depth, self.bottom = cls, i, depth, bottom

    def find_color(self, hex_color, tolerance=20, region=None, max_results=None):
        if self.i >= self.depth:
            return self.bottom({"found": True, "matches": [{"x": self.i, "y": 1}]})
        return chain(self.cls, self.depth, self.bottom, self.i + 1).click_color(hex_color)

    def click(self, x, y, button="left"):
        return ready(("clicked", x, y))


def chain(cls, depth, bottom=ready, i=0):
    services = Level(cls, i, depth, bottom)
    return cls(services, services)


def summary(result):
    """The outcome, a result dictionary cut to its success."""
    return ("value", result[1]["success"]) if result[0] == "value" else result


def run(cls, depth):
    return summary(outcome(lambda: drive(chain(cls, depth).click_color("#000001"))))


def suspended_then(cls, depth, lower, action):
    """A chain suspended at its bottom, resumed by `action` under the limit
    `lower`."""
    coro = chain(cls, depth, _suspends).click_color("#000001")
    first = outcome(lambda: coro.send(None))
    previous = sys.getrecursionlimit()
    sys.setrecursionlimit(lower)
    try:
        then = outcome(lambda: action(coro))
    finally:
        sys.setrecursionlimit(previous)
    return first, then


def stop_value(call):
    try:
        call()
    except StopIteration as stop:
        return stop.value["success"]
    return "<not finished>"


class RecursionLimit(unittest.TestCase):
    def setUp(self):
        self.addCleanup(sys.setrecursionlimit, sys.getrecursionlimit())

    def deepest(self, cls, limit):
        """The deepest chain that finishes under `limit`, and what one more
        level gives."""
        sys.setrecursionlimit(limit)
        lo, hi = 0, 2 * limit
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if run(cls, mid)[0] == "value":
                lo = mid
            else:
                hi = mid - 1
        return lo, run(cls, lo + 1)

    def test_the_deepest_chain_is_the_hosts(self):
        deepest = {}
        for limit in (60, 300, 1000):
            with self.subTest(limit=limit):
                ours, twin = self.deepest(SeekPress, limit), self.deepest(PlainSeekPress, limit)
                self.assertEqual(ours, twin)
                self.assertEqual(ours[1], (RecursionError, "maximum recursion depth exceeded"))
                deepest[limit] = ours[0]
        # one level of the limit per level of the chain
        self.assertEqual(deepest[1000] - deepest[300], 700)
        self.assertEqual(deepest[300] - deepest[60], 240)

    def test_resumed_thrown_into_and_closed_under_a_lower_limit(self):
        actions = {
            "send": lambda coro: stop_value(lambda: coro.send(None)),
            "throw": lambda coro: coro.throw(KeyError("thrown")),
            "close": lambda coro: coro.close(),
        }
        for name, action in actions.items():
            for lower in (100, 400):
                with self.subTest(name, lower=lower):
                    sys.setrecursionlimit(1000)
                    ours = suspended_then(SeekPress, 300, lower, action)
                    twin = suspended_then(PlainSeekPress, 300, lower, action)
                    self.assertEqual(ours, twin)


class StackNeverOverflows(unittest.TestCase):
    def assert_ends_in_recursion_error(self, result):
        self.assertEqual(result[0], RecursionError)
        self.assertIn("maximum recursion depth exceeded", result[1])

    def test_main_thread(self):
        self.addCleanup(sys.setrecursionlimit, sys.getrecursionlimit())
        sys.setrecursionlimit(HUGE_LIMIT)
        self.assert_ends_in_recursion_error(run(SeekPress, HUGE_DEPTH))

    def test_thread_with_a_one_mebibyte_stack(self):
        seen = []

        def deep():
            sys.setrecursionlimit(HUGE_LIMIT)
            seen.append(run(SeekPress, HUGE_DEPTH))

        previous = threading.stack_size(1 << 20)
        try:
            thread = threading.Thread(target=deep)
            thread.start()
        finally:
            threading.stack_size(previous)
        thread.join()
        sys.setrecursionlimit(1000)
        self.assertEqual(len(seen), 1)
        self.assert_ends_in_recursion_error(seen[0])


if __name__ == "__main__":
    unittest.main()
