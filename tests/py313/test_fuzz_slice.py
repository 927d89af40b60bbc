"""A fixed-seed slice of the file_forge fuzzer, a check that its oracle can
fail, and the faults the fuzzer found, each pinned against the host's own
coroutines on this interpreter."""

import sys
import unittest

import fuzz_slice_support

from corvane.tools.file_forge import FileForgeTool

SEED = 20240611
CASES = 3000


class FuzzSlice(unittest.TestCase):
    def test_fixed_seed_slice_has_no_crash_and_no_mismatch(self):
        proc, summary = fuzz_slice_support.run_fuzzer(
            "fuzz_file_forge", "--seed", SEED, "--cases", CASES, "--workers", 4)
        report = proc.stdout[-3000:] + proc.stderr[-2000:]
        self.assertEqual(summary["crashes"], [], report)
        self.assertEqual(summary["mismatches"], [], report)
        self.assertEqual(summary["cases"], CASES, report)
        self.assertEqual(proc.returncode, 0, report)
        for kind in ("error_text", "file_text", "json_text", "plain_text", "raised",
                     "call_error", "init_ok", "property_ok", "threaded"):
            with self.subTest(kind=kind):
                self.assertGreater(summary["stats"].get(kind, 0), CASES // 100, summary["stats"])


class OracleSeesFaults(fuzz_slice_support.PlantedFaults, unittest.TestCase):
    FUZZER, ORACLE, TWIN = "fuzz_file_forge", "file_forge_oracle", "file_forge_twin"
    SEED = SEED

    def test_unbroken_twin_agrees(self):
        self.assertEqual(self.mismatches_with("", ""), 0)

    def test_each_broken_twin_disagrees(self):
        faults = {
            "error read once": ('return f"[ERROR] {result.error}"',
                                'return "[ERROR] " + format(True, "")'),
            "None sent on": ("kwargs[param] is not None", "True"),
            "isinstance for dict": ("issubclass(type(output), dict)",
                                    "isinstance(output, (dict, list))"),
            "integer timeout": ("timeout=30.0)", "timeout=30)"),
            "no indent": ("json.dumps(output, indent=2)", "json.dumps(output)"),
            # one in the oracle's own call-time checks
            "keyword text": ("got an unexpected keyword", "got an unknown keyword"),
        }
        for name, (old, new) in faults.items():
            with self.subTest(name):
                self.assertGreater(self.mismatches_with(old, new), 0)


# ------------------------------------------------------------------ findings


class Result:
    def __init__(self, error, output):
        self.error, self.output = error, output


class NoThrow:
    """An await iterator with neither throw nor close: a thrown exception is
    raised at the await itself."""

    def __iter__(self):
        return self

    def __next__(self):
        return "pending"


class CloseStops(NoThrow):
    def __init__(self, value):
        self.value = value

    def close(self):
        raise StopIteration(self.value)


class Awaitable:
    def __init__(self, it):
        self.it = it

    def __await__(self):
        return self.it


class Manager:
    def __init__(self, it):
        self.it = it

    def spawn(self, task):
        return Awaitable(self.it)


async def native_execute(it):
    """What execute does around its one await, as a host coroutine."""
    result = await Awaitable(it)
    if result.error:
        return f"[ERROR] {result.error}"
    return result.output


def outcome(fn):
    try:
        return ("value", fn())
    except BaseException as e:
        return (type(e).__name__, str(e), getattr(e, "value", None))


def as_ours(outcome):
    """The host's outcome with the frame's text for a StopIteration that
    escaped (the one text in which the frame differs on purpose)."""
    if outcome == ("RuntimeError", "coroutine raised StopIteration", None):
        return ("RuntimeError", "generator raised StopIteration", None)
    return outcome


# What a 3.11 host makes of each of the StopIteration cases below.
ESCAPED = ("RuntimeError", "generator raised StopIteration", None)


class StopIterationThrownIn(unittest.TestCase):
    """Found by the fuzzer (seed 1, cases 39 and 12031 of fuzz_file_forge.py
    before the fix): on a 3.12+ host a StopIteration thrown in at an await is
    that await's value, and one thrown into an unstarted coroutine passes out
    unchanged; the frame turned both into RuntimeError.  3.11 makes both the
    RuntimeError, and only 3.13's close() hands back a value."""

    def pair(self, it_factory):
        ours = FileForgeTool(Manager(it_factory())).execute(operation="list")
        host = native_execute(it_factory())
        return ours, host

    def test_thrown_at_an_await_is_its_value(self):
        ours, host = self.pair(NoThrow)
        for c in (ours, host):
            self.assertEqual(c.send(None), "pending")
        got = [outcome(lambda c=c: c.throw(StopIteration(Result(None, "listed")))) for c in
               (ours, host)]
        self.assertEqual(got[0], as_ours(got[1]))
        self.assertEqual(got[0], ("StopIteration", "listed", "listed")
                         if sys.version_info >= (3, 12) else ESCAPED)

    def test_thrown_into_an_unstarted_coroutine_passes_out(self):
        ours, host = self.pair(NoThrow)
        got = [outcome(lambda c=c: c.throw(StopIteration("early"))) for c in (ours, host)]
        self.assertEqual(got[0], as_ours(got[1]))
        self.assertEqual(got[0], ("StopIteration", "early", "early")
                         if sys.version_info >= (3, 12) else ESCAPED)
        for c in (ours, host):  # and the coroutine is finished
            self.assertEqual(outcome(lambda c=c: c.send(None))[0], "RuntimeError")

    def test_stop_iteration_from_the_awaited_close_lets_the_body_finish(self):
        ours, host = self.pair(lambda: CloseStops(Result("disk full", None)))
        for c in (ours, host):
            c.send(None)
        got = [outcome(c.close) for c in (ours, host)]
        self.assertEqual(got[0], as_ours(got[1]))
        self.assertEqual(got[0], {(3, 11): ESCAPED, (3, 12): ("value", None)}.get(
            sys.version_info[:2], ("value", "[ERROR] disk full")))


if __name__ == "__main__":
    unittest.main()
