"""Chains of awaits through the manager: a spawn that runs another
FileForgeTool.execute (an `async def` of the host between two levels).

The deepest chain that still finishes under a recursion limit, and what one
more level raises, are the plain-Python twin's; with the limit raised far
beyond what the stack holds, on the main thread and on a thread with a
1 MiB stack, the chain ends in RecursionError, never in a crashed process.
"""

import sys
import threading
import unittest

from corvane.tools.file_forge import FileForgeTool
from file_forge_support import Result, load_twin
from reentrancy import drive, outcome

TWIN = load_twin()["FileForgeTool"]

HUGE_LIMIT = 10 ** 7
HUGE_DEPTH = 100_000


class Chained:
    """The manager of level i: its spawn awaits level i + 1's execute and
    answers with that text; the last level answers at once."""

    def __init__(self, cls, i, depth):
        self.cls, self.i, self.depth = cls, i, depth

    async def spawn(self, task):
        if self.i >= self.depth:
            return Result(None, "bottom")
        below = self.cls(Chained(self.cls, self.i + 1, self.depth))
        text = await below.execute(operation="grep", path="p", regex=str(self.i))
        return Result(None, text)


def run(cls, depth):
    return outcome(lambda: drive(cls(Chained(cls, 0, depth)).execute(operation="grep", path="p")))


class RecursionLimit(unittest.TestCase):
    def setUp(self):
        self.addCleanup(sys.setrecursionlimit, sys.getrecursionlimit())

    def deepest(self, cls, limit):
        sys.setrecursionlimit(limit)
        lo, hi = 0, limit
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if run(cls, mid)[0] == "value":
                lo = mid
            else:
                hi = mid - 1
        return lo, run(cls, lo + 1)

    def test_the_deepest_chain_is_the_hosts(self):
        deepest = {}
        for limit in (100, 400, 1000):
            with self.subTest(limit=limit):
                ours, twin = self.deepest(FileForgeTool, limit), self.deepest(TWIN, limit)
                self.assertEqual(ours, twin)
                self.assertEqual(ours[1], (RecursionError, "maximum recursion depth exceeded"))
                deepest[limit] = ours[0]
        # two levels of the limit per level: ours, and the spawn between
        self.assertEqual(deepest[1000] - deepest[400], 300)


class StackNeverOverflows(unittest.TestCase):
    def assert_ends_in_recursion_error(self, result):
        self.assertEqual(result[0], RecursionError)
        self.assertIn("maximum recursion depth exceeded", result[1])

    def test_main_thread(self):
        self.addCleanup(sys.setrecursionlimit, sys.getrecursionlimit())
        sys.setrecursionlimit(HUGE_LIMIT)
        self.assert_ends_in_recursion_error(run(FileForgeTool, HUGE_DEPTH))

    def test_thread_with_a_one_mebibyte_stack(self):
        seen = []

        def deep():
            sys.setrecursionlimit(HUGE_LIMIT)
            seen.append(run(FileForgeTool, HUGE_DEPTH))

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
