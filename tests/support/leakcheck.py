"""Reference-leak checks in CPython's own manner.

Each check runs a path repeatedly; after warm-up, the deltas of
sys.gettotalrefcount() (debug interpreters only) and sys.getallocatedblocks()
are recorded per run. As in CPython's refleak hunter, a leak is every
recorded delta being 1 or more: an object or reference kept per run.
"""

import gc
import sys

WARMUP = 4
RUNS = 8


def deltas(fn, warmup=WARMUP, runs=RUNS):
    """Per-run deltas (refs, blocks) of calling fn(), after warm-up."""
    has_refs = hasattr(sys, "gettotalrefcount")
    refs, blocks = [], []
    for i in range(warmup + runs):
        gc.collect()
        r0 = sys.gettotalrefcount() if has_refs else 0
        b0 = sys.getallocatedblocks()
        fn()
        gc.collect()
        r1 = sys.gettotalrefcount() if has_refs else 0
        b1 = sys.getallocatedblocks()
        if i >= warmup:
            refs.append(r1 - r0)
            blocks.append(b1 - b0)
    return refs, blocks


def leaked(values):
    return all(v >= 1 for v in values)


class LeakCheckMixin:
    """assertNoLeak(fn): fails when fn leaks references or memory blocks.

    With a baseline (the same scenario over host objects, such as a native
    coroutine twin), only what fn keeps beyond the baseline counts: the
    host's own machinery (an event loop, say) may keep a block per run.
    """

    def assertNoLeak(self, fn, msg=None, baseline=None):
        refs, blocks = deltas(fn)
        if baseline is not None:
            base_refs, base_blocks = deltas(baseline)
            refs = [a - b for a, b in zip(refs, base_refs)]
            blocks = [a - b for a, b in zip(blocks, base_blocks)]
        if hasattr(sys, "gettotalrefcount"):
            self.assertFalse(leaked(refs), f"{msg or fn}: reference deltas {refs}")
        self.assertFalse(leaked(blocks), f"{msg or fn}: block deltas {blocks}")
