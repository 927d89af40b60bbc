"""Origin tracking and __await__() of the frame's coroutines, beside the
host's own.

The host's coroutine of each comparison is SeekPress.click_color written as
a plain `async def` (tests/support/seek_press_twin.py), made by a call from
the same line as ours, so that the two origins are the same frames: with
`sys.set_coroutine_origin_tracking_depth`, in asyncio's debug mode and
under `-X dev`, cr_origin and the never-awaited warning's text must be the
host's.  __await__() of a suspended coroutine hands out a working iterator,
as the host's does, while an `await` of a coroutine that another awaits is
refused on both.
"""

import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import unittest
import warnings

import seek_press_twin
from fakes import Gate, Ready, outcome, seek_press

SeekPress = seek_press()
NOT_FOUND = {"found": False, "matches": []}


class Screen:
    """find_color answers with what `answer()` makes."""

    def __init__(self, answer=lambda: Ready(NOT_FOUND)):
        self.answer = answer

    def find_color(self, hex_color, tolerance=20, region=None, max_results=None):
        return self.answer()


def made_at(method):
    return method("#000000")


def both(answer=lambda: Ready(NOT_FOUND)):
    """(ours, host's) coroutines of click_color, made on one line."""
    ours = SeekPress(Screen(answer), Screen(answer))
    host = seek_press_twin.SeekPress(Screen(answer), Screen(answer))
    return made_at(ours.click_color), made_at(host.click_color)


def never_awaited_texts(coros):
    """The never-awaited warnings' texts of the coroutines in `coros`, the
    only references to them, in their order (each is dropped in turn)."""
    texts = []
    while coros:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del coros[0]
            gc.collect()
        texts.append("; ".join(str(w.message) for w in caught))
    return texts


class OriginTracking(unittest.TestCase):
    def setUp(self):
        self.addCleanup(sys.set_coroutine_origin_tracking_depth,
                        sys.get_coroutine_origin_tracking_depth())

    def test_cr_origin_at_each_depth(self):
        for depth in (0, 1, 2, 5, 100):
            with self.subTest(depth=depth):
                sys.set_coroutine_origin_tracking_depth(depth)
                ours, host = both()
                sys.set_coroutine_origin_tracking_depth(0)
                self.assertEqual(ours.cr_origin, host.cr_origin)
                if depth:
                    self.assertEqual(ours.cr_origin[0][2], "made_at")
                    self.assertLessEqual(len(ours.cr_origin), depth)
                else:
                    self.assertIsNone(ours.cr_origin)
                ours.close()
                host.close()

    def test_origin_outlives_the_run_and_a_later_depth(self):
        sys.set_coroutine_origin_tracking_depth(3)
        ours, host = both()
        sys.set_coroutine_origin_tracking_depth(0)
        for coro in (ours, host):
            with self.assertRaises(StopIteration):
                coro.send(None)
        self.assertEqual(ours.cr_origin, host.cr_origin)
        self.assertIsNotNone(ours.cr_origin)

    def test_never_awaited_warning_names_the_origin(self):
        for depth in (0, 1, 4):
            with self.subTest(depth=depth):
                sys.set_coroutine_origin_tracking_depth(depth)
                coros = list(both())
                sys.set_coroutine_origin_tracking_depth(0)
                ours_text, host_text = never_awaited_texts(coros)
                self.assertEqual(ours_text, host_text)
                self.assertEqual("Coroutine created at (most recent call last)" in ours_text,
                                 depth > 0)

    def test_asyncio_debug_mode(self):
        async def main():
            coros = list(both())
            origins = coros[0].cr_origin, coros[1].cr_origin
            return origins, never_awaited_texts(coros)

        (ours_origin, host_origin), (ours_text, host_text) = asyncio.run(main(), debug=True)
        self.assertIsNotNone(ours_origin)
        self.assertEqual(ours_origin, host_origin)
        self.assertEqual(ours_text, host_text)
        self.assertIn("Coroutine created at (most recent call last)", ours_text)

    def test_dev_mode(self):
        script = textwrap.dedent("""
            import asyncio, json
            import test_frame_origin as t

            async def main():
                coros = list(t.both())
                origins = [coros[0].cr_origin, coros[1].cr_origin]
                return origins + [t.never_awaited_texts(coros)]

            print(json.dumps(asyncio.run(main())))
        """)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        proc = subprocess.run([sys.executable, "-X", "dev", "-c", script], capture_output=True,
                              text=True, env=env, cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        ours_origin, host_origin, (ours_text, host_text) = json.loads(proc.stdout)
        self.assertTrue(ours_origin)
        self.assertEqual(ours_origin, host_origin)
        self.assertEqual(ours_text, host_text)
        self.assertIn("Coroutine created at (most recent call last)", ours_text)


class AwaitOfASuspendedCoroutine(unittest.TestCase):
    def test_the_iterator_resumes_it(self):
        reports = []
        for coro in both(lambda: Gate("waiting", result=NOT_FOUND)):
            report = [outcome(lambda: coro.send(None))]
            it = coro.__await__()
            report.append(type(it).__name__)
            report.append(outcome(lambda: next(it)))
            report.append(outcome(lambda: it.send(None)))
            reports.append(report)
        self.assertEqual(reports[0], reports[1])
        self.assertEqual(reports[0][1], "coroutine_wrapper")

    def test_an_await_of_one_already_awaited_is_refused(self):
        reports = []
        for coro in both(lambda: Gate("waiting", result=NOT_FOUND)):
            first = outcome(lambda: coro.send(None))

            async def second():
                return await coro
            again = second()
            reports.append((first, outcome(lambda: again.send(None))))
            again.close()
            coro.close()
        self.assertEqual(reports[0], reports[1])
        self.assertEqual(reports[0][1], (RuntimeError, "coroutine is being awaited already"))


if __name__ == "__main__":
    unittest.main()
