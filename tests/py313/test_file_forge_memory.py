"""Running out of memory: each single allocation failing in turn (through
_testcapi.set_nomemory) while the tool builds its schema, makes a
coroutine, runs the steps of execute or constructs itself.  Every failure
is a MemoryError with the entry of the member that was running, and a run
with memory enough gives the usual result.  (The leak checks run the same
sweeps, see file_forge_paths.)"""

import unittest
from operator import setitem

from corvane.tools.file_forge import FileForgeTool
from file_forge_paths import (Answers, Payload, Result, drive, each_allocation_failing,
                              plain_default_manager)
from file_forge_support import load_twin

FILE = "corvane/tools/file_forge"
PREFIX = "corvane.tools.file_forge.FileForgeTool."
STEP_LINES = {140, 143, 147, 163, 164, 165, 167, 173, 175, 176, 179, 182, 183, 184, 185, 186}
READ = {"path": "a.py", "total_lines": 3, "content": "x"}


def ours(found):
    """The entries that this module added."""
    return [e for e in found if e[1] == FILE]


try:
    import _testcapi  # noqa: F401
except ImportError:
    _testcapi = None


@unittest.skipIf(_testcapi is None, "needs _testcapi.set_nomemory")
class OutOfMemoryTest(unittest.TestCase):
    def test_parameters(self):
        tool = FileForgeTool(Answers(Result()))
        got = []
        errors = each_allocation_failing(lambda: got.append(tool.parameters))
        self.assertTrue(errors)
        for found in errors:
            self.assertEqual(found[-1], (PREFIX + "parameters", FILE, 42))
        self.assertEqual(got, [load_twin()["FileForgeTool"](None).parameters])

    def test_making_the_coroutine(self):
        tool = FileForgeTool(Answers(Result(None, "done")))
        made = [None]  # storing into it allocates nothing
        errors = each_allocation_failing(lambda: setitem(made, 0, tool.execute(path="p")))
        self.assertTrue(errors)
        for found in errors:
            self.assertEqual(found[-1], (PREFIX + "execute", FILE, 139))
        self.assertEqual(drive(made[0]), "done")

    def test_the_steps_of_execute(self):
        for case, result, kwargs, text in [
            ("a read", Result(None, dict(READ)), {"path": Payload()},
             "File: a.py (3 lines total)\n\nx"),
            ("an error", Result("boom", None), {"operation": "list"}, "[ERROR] boom"),
            ("a text", Result(None, "plain"), {"operation": "find"}, "plain"),
        ]:
            with self.subTest(case):
                for pause in (False, True):
                    tool = FileForgeTool(Answers(result, pause=pause))
                    texts = []
                    errors = each_allocation_failing(
                        lambda: texts.append(drive(tool.execute(**kwargs))))
                    self.assertEqual(texts, [text])
                    lines = set()
                    for found in map(ours, errors):
                        # At most one entry: the call's, or one step's.
                        self.assertLessEqual(len(found), 1, found)
                        if found and found[0][0] == "execute":
                            lines.add(found[0][2])
                        elif found:
                            self.assertEqual(found[0], (PREFIX + "execute", FILE, 139))
                    self.assertTrue(lines)
                    self.assertLessEqual(lines, STEP_LINES)

    def test_the_constructor(self):
        made = []
        with plain_default_manager():
            errors = each_allocation_failing(lambda: made.append(FileForgeTool()))
        self.assertEqual(len(made), 1)
        named = [ours(found) for found in errors if ours(found)]
        self.assertTrue(named)
        for found in named:
            self.assertIn(found, ([(PREFIX + "__init__", FILE, 28)],
                                  [(PREFIX + "__init__", FILE, 27)]))


if __name__ == "__main__":
    unittest.main()
