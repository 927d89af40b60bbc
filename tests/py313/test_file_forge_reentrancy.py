"""Python code that runs while FileForgeTool.execute hands a value on.

A finaliser (of the awaited spawn, of its result, of the StopIteration that
carries the result, of an exception thrown in) runs another call, lets
another thread run one, or resumes the coroutine being driven.  Every
outcome, the call's own and what the finaliser saw, is compared with the
plain-Python twin's.  Then several threads drive calls whose spawns give
the lock away as they go, each text checked against the twin's.
"""

import threading
import time
import unittest
import weakref

from corvane.tools.file_forge import FileForgeTool
from file_forge_support import Result, load_twin
from reentrancy import ACTIONS, KINDS, Case, Interloper, drive, outcome, ready

TWIN = load_twin()["FileForgeTool"]


def answer_for(task):
    """The worker's answer to a read, made from the command it was sent."""
    path = task.command["path"]
    return Result(None, {"path": path, "total_lines": len(path), "content": "text of " + path})


class Manager:
    def __init__(self, make):
        self.make = make

    def spawn(self, task):
        return self.make(answer_for(task))


def expected(path):
    return "File: %s (%d lines total)\n\ntext of %s" % (path, len(path), path)


def scenario(cls, kind, action, interloper):
    case = Case(kind, action, interloper)
    tool = cls(Manager(case.answer))
    numbers = iter(range(100, 1000))
    case.other = lambda: tool.execute(operation="read", path="other/%d" % next(numbers))
    return case.run(lambda: tool.execute(operation="read", path="main.py"))


class WhileHandingOn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.interloper = Interloper()

    @classmethod
    def tearDownClass(cls):
        cls.interloper.stop()

    def test_finalisers_alike(self):
        for kind in KINDS:
            for action in ACTIONS:
                with self.subTest(kind=kind, action=action):
                    ours = scenario(FileForgeTool, kind, action, self.interloper)
                    twin = scenario(TWIN, kind, action, self.interloper)
                    self.assertEqual(ours, twin)
                    self.assertEqual(ours[0], ("value", expected("main.py")))
                    self.assertEqual(len(ours[1]), 1)  # the finaliser did run

    def test_threads_giving_the_lock_away_at_every_spawn(self):
        def sleepy(value):
            coro = ready(value)
            weakref.finalize(coro, time.sleep, 0.0002)
            return coro

        results = {}

        def worker(t):
            for cls in (FileForgeTool, TWIN):
                tool = cls(Manager(sleepy))
                for i in range(150):
                    path = "t%d/%d" % (t, i)
                    results[cls, path] = outcome(
                        lambda: drive(tool.execute(operation="read", path=path)))

        threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        paths = sorted({p for _, p in results})
        self.assertEqual(len(paths), 600)
        for path in paths:
            self.assertEqual(results[FileForgeTool, path], results[TWIN, path], path)
            self.assertEqual(results[FileForgeTool, path], ("value", expected(path)))


if __name__ == "__main__":
    unittest.main()
