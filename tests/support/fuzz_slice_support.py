"""What the two fuzz-slice suites share: running a fuzzer script for its
JSON summary, and rebuilding its oracle with one planted fault.

A fuzzer is described by its script's stem ("fuzz_seek_press"), its oracle
module in fuzz/ ("seek_press_oracle") and the shared twin in tests/support
that holds the steps ("seek_press_twin").
"""

import gc
import json
import os
import subprocess
import sys
import tempfile
import types
from pathlib import Path

from patience import scaled

FUZZ = Path(__file__).resolve().parents[2] / "fuzz"
SUPPORT = Path(__file__).resolve().parent


def run_fuzzer(script, *args):
    """(the finished process, its JSON summary) of fuzz/<script>.py run with args."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "summary.json")
        proc = subprocess.run([sys.executable, str(FUZZ / f"{script}.py"), "--json", out,
                               *map(str, args)], capture_output=True, text=True, timeout=scaled(600))
        with open(out) as f:
            return proc, json.load(f)


class PlantedFaults:
    """Mixin for a TestCase: mismatches_with(old, new) counts the cases in
    which the fuzzer's oracle, rebuilt with `old` replaced by `new`,
    disagrees with the compiled module.  Set FUZZER, ORACLE, TWIN, SEED."""

    FUZZER = ORACLE = TWIN = None
    SEED = 0

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, str(FUZZ))
        cls.fuzz = __import__(cls.FUZZER)
        cls.oracle = (FUZZ / f"{cls.ORACLE}.py").read_text()
        cls.steps = (SUPPORT / f"{cls.TWIN}.py").read_text()
        cls.fuzz.run_case(cls.SEED, 0)
        gc.collect()
        gc.freeze()  # each case then collects only its own objects: fast

    @classmethod
    def tearDownClass(cls):
        gc.unfreeze()
        sys.path.remove(str(FUZZ))

    def mismatches_with(self, old, new, cases=600):
        # The fault may sit in the call-time checks (the oracle) or in the
        # steps (the shared twin): both are rebuilt, the oracle over the
        # rebuilt steps.
        self.assertIn(old, self.oracle + self.steps)
        steps = types.ModuleType(self.TWIN)
        exec(compile(self.steps.replace(old, new), "broken_steps", "exec"), steps.__dict__)
        broken = types.ModuleType("broken_oracle")
        broken.__file__ = str(FUZZ / f"{self.ORACLE}.py")
        real_steps = sys.modules[self.TWIN]
        sys.modules[self.TWIN] = steps
        try:
            exec(compile(self.oracle.replace(old, new), "broken_oracle", "exec"), broken.__dict__)
        finally:
            sys.modules[self.TWIN] = real_steps
        real = getattr(self.fuzz, self.ORACLE)
        setattr(self.fuzz, self.ORACLE, broken)
        try:
            return sum(self.fuzz.run_case(self.SEED, i)[0] == "mismatch" for i in range(cases))
        finally:
            setattr(self.fuzz, self.ORACLE, real)
