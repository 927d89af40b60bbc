"""Every FileForgeTool path, run repeatedly under the debug 3.11 interpreter
with the test-only build of the same sources: sys.gettotalrefcount() and
sys.getallocatedblocks() flat after warm-up, in CPython's manner (a leak is
every recorded delta being 1 or more).

The module is built with this interpreter's own headers, so importing it
warns of no version difference.
"""

import gc
import sys
import unittest
import warnings

with warnings.catch_warnings(record=True) as IMPORT_WARNINGS:
    warnings.simplefilter("always")
    import corvane.tools.file_forge as file_forge

import file_forge_paths
from file_forge_paths import counts, paths

WARMUP = 3
RUNS = 6
CALLS_PER_RUN = 5


def deltas(run):
    refs, blocks = [], []
    for i in range(WARMUP + RUNS):
        gc.collect()
        r0, b0 = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(CALLS_PER_RUN):
            run()
        gc.collect()
        r1, b1 = sys.gettotalrefcount(), sys.getallocatedblocks()
        if i >= WARMUP:
            refs.append(r1 - r0)
            blocks.append(b1 - b0)
    return refs, blocks


class RefleakTest(unittest.TestCase):
    PATHS = paths(file_forge)

    def test_the_debug_interpreter_and_no_version_warning(self):
        self.assertTrue(hasattr(sys, "gettotalrefcount"))
        self.assertEqual(sys.version_info[:2], (3, 11))
        self.assertTrue(file_forge.__file__.endswith(".cpython-311d-x86_64-linux-gnu.so"))
        texts = [str(w.message) for w in IMPORT_WARNINGS if w.category is RuntimeWarning]
        self.assertEqual(texts, [])

    def test_no_reference_or_block_leaks(self):
        for name, path in self.PATHS.items():
            with self.subTest(name):
                refs, blocks = deltas(path.run)
                self.assertFalse(all(d >= 1 for d in refs), f"reference deltas {refs}")
                self.assertFalse(all(d >= 1 for d in blocks), f"block deltas {blocks}")

    def test_reference_counts_of_what_the_tool_is_given(self):
        for name, path in self.PATHS.items():
            with self.subTest(name):
                path.run()
                gc.collect()
                before = counts(path.watched)
                for _ in range(CALLS_PER_RUN):
                    path.run()
                gc.collect()
                self.assertEqual(counts(path.watched), before)

    def test_every_allocation_failing_in_turn_is_covered(self):
        # The debug interpreter always has _testcapi.
        self.assertIn("out of memory at each allocation", self.PATHS)

    def test_the_check_sees_a_leak(self):
        kept = []
        refs, _ = deltas(lambda: kept.append(()))
        self.assertTrue(all(d >= 1 for d in refs), refs)


def tearDownModule():
    file_forge_paths.close()


if __name__ == "__main__":
    unittest.main()
