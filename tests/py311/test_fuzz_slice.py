"""A fixed-seed slice of the seek_press fuzzer, and checks of the fuzzer itself.

The slice runs a few thousand cases of fuzz/fuzz_seek_press.py in child
processes (each case compared with the plain-Python twin) and fails on any
crash or mismatch.  The other tests make sure the slice could fail: a broken
twin is caught, and a segfaulting child is reported with its case (as the
twin's when it is the plain version that crashed).
"""

import subprocess
import sys
import unittest

import fuzz_slice_support
from patience import scaled

SEED = 20240611
CASES = 3000


def run_fuzzer(*args):
    return fuzz_slice_support.run_fuzzer("fuzz_seek_press", *args)


class FuzzSlice(unittest.TestCase):
    def test_fixed_seed_slice_has_no_crash_and_no_mismatch(self):
        proc, summary = run_fuzzer("--seed", SEED, "--cases", CASES, "--workers", 4)
        report = proc.stdout[-3000:] + proc.stderr[-2000:]
        self.assertEqual(summary["crashes"], [], report)
        self.assertEqual(summary["mismatches"], [], report)
        self.assertEqual(summary["cases"], CASES, report)
        self.assertEqual(proc.returncode, 0, report)
        # The slice reaches every kind of outcome, not only argument errors.
        for kind in ("success", "failure", "raised", "call_error", "dropped", "init_ok",
                     "threaded"):
            with self.subTest(kind=kind):
                self.assertGreater(summary["stats"].get(kind, 0), CASES // 100, summary["stats"])

    def test_a_segfaulting_case_is_reported_and_the_rest_still_run(self):
        proc, summary = run_fuzzer("--seed", SEED, "--cases", 400, "--workers", 2,
                                   "--batch", 150, "--selftest-crash-at", 220)
        self.assertEqual([(c["seed"], c["case"]) for c in summary["crashes"]], [(SEED, 220)])
        self.assertLess(summary["crashes"][0]["returncode"], 0)  # killed by a signal
        self.assertEqual(summary["cases"], 400)
        self.assertIn("--seed %d --case 220" % SEED, proc.stdout)
        self.assertEqual(proc.returncode, 1)

    def test_a_crash_of_the_plain_twin_is_not_counted_as_ours(self):
        # The interpreter itself can crash on the plain version of a case
        # (3.11.7 does on a few re-entrant throws); ours has run it by then.
        proc, summary = run_fuzzer("--seed", SEED, "--cases", 400, "--workers", 2,
                                   "--batch", 150, "--selftest-twin-crash-at", 220)
        self.assertEqual(summary["crashes"], [])
        self.assertEqual(summary["stats"].get("twin_crash"), 1, summary["stats"])
        self.assertEqual(summary["cases"], 400)
        self.assertIn("TWIN CRASH seed %d case 220" % SEED, proc.stdout)
        self.assertEqual(proc.returncode, 0)


class OracleSeesFaults(fuzz_slice_support.PlantedFaults, unittest.TestCase):
    """The comparison is strict enough to notice small departures from the
    steps: each twin below is broken in one way and must disagree."""

    FUZZER, ORACLE, TWIN = "fuzz_seek_press", "seek_press_oracle", "seek_press_twin"
    SEED = SEED

    def test_unbroken_twin_agrees(self):
        self.assertEqual(self.mismatches_with("", ""), 0)

    def test_each_broken_twin_disagrees(self):
        faults = {
            "deadline inclusive": ("while time.time() - start < timeout:",
                                   "while time.time() - start <= timeout:"),
            "offsets crossed": ("// 2 + offset_y", "// 2 + offset_x"),
            "keywords reordered": ("tolerance=tolerance, region=region,",
                                   "region=region, tolerance=tolerance,"),
            "no pause before typing": ("    await asyncio.sleep(0.2)\n", ""),
            "repr for str": ('"error": str(e)}', '"error": repr(e)}'),
            "cancellation swallowed": ("    except Exception as e:",
                                       "    except BaseException as e:"),
            "int test loosened": ("if type(v) is not int:", "if not isinstance(v, int):"),
        }
        for name, (old, new) in faults.items():
            with self.subTest(name):
                self.assertGreater(self.mismatches_with(old, new), 0)


# ------------------------------------------------------------------ findings

REENTRY = r"""
import gc, sys
from corvane.pc.seek_press import SeekPress

log = []
holder = []


class It:
    # An await iterator that yields once, then finishes as `end` says, and
    # whose destruction resumes the coroutine that awaited it.
    def __init__(self, end):
        self.end, self.n = end, 0
        self.hold = holder[0] if HOLD else None

    def __iter__(self):
        return self

    def __next__(self):
        self.n += 1
        if self.n == 1:
            return "waiting"
        raise StopIteration({"found": False})

    def throw(self, *args):
        raise StopIteration({"found": False})

    def __del__(self):
        try:
            (self.hold or holder[0]).send(None)
            log.append("resumed")
        except BaseException as e:
            log.append("%s: %s" % (type(e).__name__, e))


class Aw:
    def __await__(self):
        return It(END)


class Screen:
    def find_color(self, *args, **kwargs):
        return Aw()


async def native(screen):
    result = await screen.find_color("#00ff00", tolerance=20, region=None, max_results=1)
    if not (result.get("found") and result.get("matches")):
        return {"success": False, "color": "#00ff00",
                "error": "Color #00ff00 not found on screen"}


screen = Screen()
c = SeekPress(None, screen).click_color("#00ff00") if OURS else native(screen)
holder.append(c)
log.append(c.send(None))
try:
    if HOW == "send":
        c.send(None)
    elif HOW == "throw":
        c.throw(ValueError("in"))
except StopIteration as e:
    log.append(("returned", e.value))
if HOW == "drop":  # only the iterator holds it: the collector finalises it
    c = None
    holder.clear()
    gc.collect()
holder.clear()
gc.collect()
print(log)
"""


class ReentryWhileTheAwaitedObjectIsLetGo(unittest.TestCase):
    """Found by the fuzzer (seed 1, cases 20354 and 29501 of fuzz_seek_press.py
    before the fix): letting go of the awaited object ran its __del__, which
    resumed the coroutine while it still counted as suspended; the body ran
    to its end inside that call and the outer resumption then used the
    destroyed body: a segfault.  The host's coroutine is executing at that
    moment, so the nested resumption gets ValueError."""

    def run_child(self, ours, how, hold):
        code = "OURS, HOW, HOLD, END = %r, %r, %r, None\n" % (ours, how, hold) + REENTRY
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=scaled(60))
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        return proc.stdout

    def test_as_the_host_does(self):
        for how, hold in (("send", False), ("drop", True), ("send", True)):
            with self.subTest(how=how, collected=hold):
                ours = self.run_child(True, how, hold)
                self.assertEqual(ours, self.run_child(False, how, hold))
                self.assertIn("ValueError: coroutine already executing", ours)

    def test_after_a_throw_the_nested_resumption_is_refused_too(self):
        # The host's own throw() lets go of the awaited iterator while its
        # coroutine still counts as suspended, so there the nested call gets
        # in and the outer one then fails.  Ours lets go of it only once the
        # body has run on, so the nested call finds it finished.
        for hold in (False, True):
            with self.subTest(collected=hold):
                self.assertEqual(self.run_child(True, "throw", hold), str([
                    "waiting", "RuntimeError: cannot reuse already awaited coroutine",
                    ("returned", {"success": False, "color": "#00ff00",
                                  "error": "Color #00ff00 not found on screen"})]) + "\n")


class CoroutineStateForInspect(unittest.TestCase):
    """Found by the fuzzer's attribute probe: on 3.11 the coroutine had no
    cr_suspended, which the host's own coroutines have and which
    inspect.getcoroutinestate reads, so it raised AttributeError."""

    def test_states_as_the_host_reports_them(self):
        import inspect
        from corvane.pc.seek_press import SeekPress

        class Pending:
            def __await__(self):
                yield "waiting"
                return {"found": False}

        class Screen:
            def find_color(self, *args, **kwargs):
                return Pending()

        async def native(screen):
            return await screen.find_color("#00ff00")

        def states(c):
            seen = [inspect.getcoroutinestate(c), c.cr_suspended]
            c.send(None)
            seen += [inspect.getcoroutinestate(c), c.cr_suspended]
            c.close()
            return seen + [inspect.getcoroutinestate(c), c.cr_suspended]

        ours = states(SeekPress(None, Screen()).click_color("#00ff00"))
        self.assertEqual(ours, states(native(Screen())))
        self.assertEqual(ours, [inspect.CORO_CREATED, False, inspect.CORO_SUSPENDED, True,
                                inspect.CORO_CLOSED, False])


if __name__ == "__main__":
    unittest.main()
