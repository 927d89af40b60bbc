"""Leak checks of every FileForgeTool path on the release 3.13: memory
blocks flat after warm-up, in CPython's manner (a leak is every recorded
delta being 1 or more), and exact reference counts of the objects a path
hands to the tool (the instance, the manager, the arguments)."""

import gc
import sys
import unittest

import corvane.tools.file_forge as file_forge
import file_forge_paths
from file_forge_paths import counts, paths

WARMUP = 3
RUNS = 6
CALLS_PER_RUN = 10
# Under PYTHONMALLOC=malloc (the sanitizer and memcheck runs) the interpreter
# counts no blocks, so the block checks have nothing to measure there.
BLOCKS_COUNTED = sys.getallocatedblocks() > 0


def block_deltas(run):
    deltas = []
    for i in range(WARMUP + RUNS):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(CALLS_PER_RUN):
            run()
        gc.collect()
        after = sys.getallocatedblocks()
        if i >= WARMUP:
            deltas.append(after - before)
    return deltas


class LeakTest(unittest.TestCase):
    PATHS = paths(file_forge)

    def test_there_are_paths_of_every_kind(self):
        # A guard on the table itself: success, step failures, coroutine
        # handling, binding errors, the constructor and the properties.
        for name in ("read", "json", "error text", "str raises", "spawn raises",
                     "thrown in while waiting", "execute positional", "truth test raises",
                     "properties", "getter argument errors"):
            self.assertIn(name, self.PATHS)

    @unittest.skipUnless(BLOCKS_COUNTED, "no block counts without pymalloc")
    def test_allocated_blocks_are_flat(self):
        for name, path in self.PATHS.items():
            with self.subTest(name):
                deltas = block_deltas(path.run)
                self.assertFalse(all(d >= 1 for d in deltas), f"block deltas {deltas}")

    def test_reference_counts_of_what_the_tool_is_given(self):
        for name, path in self.PATHS.items():
            with self.subTest(name):
                path.run()  # warm-up: caches, traceback code objects
                gc.collect()
                before = counts(path.watched)
                for _ in range(CALLS_PER_RUN):
                    path.run()
                gc.collect()
                self.assertEqual(counts(path.watched), before)

    def test_the_check_sees_a_leak(self):
        # The same measurement on a path that keeps one object per call.
        kept = []
        if BLOCKS_COUNTED:
            deltas = block_deltas(lambda: kept.append(object()))
            self.assertTrue(all(d >= 1 for d in deltas), deltas)
        tool = file_forge.FileForgeTool(object())
        before = counts([tool])
        kept.append(tool)
        self.assertNotEqual(counts([tool]), before)


def tearDownModule():
    file_forge_paths.close()


if __name__ == "__main__":
    unittest.main()
