"""How long a full-screen find_text takes on a 1280x800 virtual display.

    python3 bench/desktop_find_text.py [--rounds N]

Runs on the test form under Xvfb (the screen the end-to-end test uses) and
times ScreenReader.find_text("OK") over the whole screen, and separately its
parts: the screenshot (xwd, then decoding), and tesseract's reading; for
comparison also a full-screen find_color and the stand-in PyAutoGUI's
template search.  Prints
median, minimum and maximum of each in seconds.
"""

import argparse
import asyncio
import os
import statistics
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(REPO, "standins"), os.path.join(REPO, "tests", "support")]

from corvane.pc import desktop  # noqa: E402
from corvane.pc.screen import ScreenReader  # noqa: E402
from desktop_support import pyautogui  # noqa: E402
from desktop_support.session import FormSession  # noqa: E402
from desktop_support.xvfb import missing_tools  # noqa: E402


def timed(rounds, call):
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    reason = missing_tools()
    if reason:
        sys.exit(reason)
    with FormSession(1280, 800) as form:
        backend = form.backend
        desktop.use(backend)
        screen = ScreenReader()
        shot = backend.screenshot()
        result = asyncio.run(screen.find_text("OK"))
        assert result["found"], result
        rows = [
            ("find_text('OK'), whole screen", lambda: asyncio.run(screen.find_text("OK"))),
            ("  screenshot (xwd + decode)", backend.screenshot),
            ("  tesseract --psm 11 on it", lambda: asyncio.run(backend.read_words(shot))),
            ("find_color('#00ff00'), whole screen", lambda: asyncio.run(screen.find_color("#00ff00"))),
            ("stand-in locateOnScreen(picture)", lambda: pyautogui.locateOnScreen(form.picture_path)),
        ]
        print(f"{shot.width}x{shot.height} screen, {args.rounds} rounds, {os.cpu_count()} CPUs, "
              f"OMP_THREAD_LIMIT={os.environ.get('OMP_THREAD_LIMIT', 'unset')}")
        for name, call in rows:
            times = timed(args.rounds, call)
            print(f"{name:34s} median {statistics.median(times):.3f}  min {min(times):.3f}  max {max(times):.3f}")
        desktop.use(None)


if __name__ == "__main__":
    main()
