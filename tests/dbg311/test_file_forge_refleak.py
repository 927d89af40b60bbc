"""Every FileForgeTool path, run repeatedly under the debug 3.11 interpreter
with the test-only build of the same sources: sys.gettotalrefcount() and
sys.getallocatedblocks() flat after warm-up, in CPython's manner (a leak is
every recorded delta being 1 or more).

The module is built with this interpreter's own headers, so importing it
warns of no version difference.
"""

import gc
import os
import subprocess
import sys
import tempfile
import textwrap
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


# Imports `module` six times in a fresh interpreter while the built-in
# `property` is missing, which fails each import at module execution (a
# NameError, after most of file_forge's constants are made), and prints how
# far sys.gettotalrefcount() moved from one attempt to the next.
FAILED_IMPORTS = textwrap.dedent("""
    import builtins, sys
    import json, typing, corvane.core.subprocess_manager, corvane.tools.base
    module = sys.argv[1]
    del builtins.property
    counts = []
    for _ in range(6):
        try:
            __import__(module)
        except NameError:
            pass
        else:
            raise SystemExit(module + " imported without property")
        sys.modules.pop(module, None)
        counts.append(sys.gettotalrefcount())
    print(*[b - a for a, b in zip(counts, counts[1:])])
""")


class FailedImportTest(unittest.TestCase):
    def deltas(self, module, path):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([path, *sys.path]))
        done = subprocess.run([sys.executable, "-c", FAILED_IMPORTS, module], env=env,
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [int(d) for d in done.stdout.split()]

    def test_a_failed_import_keeps_none_of_the_constants_it_made(self):
        # As much as a Python module failing the same way: the host's own.
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "fails_without_property.py"), "w") as f:
                f.write("x = property\n")
            python_module = self.deltas("fails_without_property", tmp)
        ours = self.deltas("corvane.tools.file_forge", tmp)
        self.assertEqual(len(ours), 5)
        self.assertEqual(ours, python_module)


if __name__ == "__main__":
    unittest.main()
