"""How long the X11 screen service takes on a 1920x1080 virtual display.

    python3 bench/desktop_find_text.py [--rounds N]

Scenes, on an Xvfb without a window manager: a stock Tk message box alone
on the screen, xmessage, our test form, and a full-screen Tk text window
showing 1,000 words, once in 14-point type that fills the screen and once
in 10-point type that fills its top 40% (the harder case for reading in
bands across the screen: fewer rows to share out among the cores).  For each it times:

- find_text over the whole screen, read afresh (what was kept from the
  last search forgotten first, the engines already loaded);
- find_text again on the unchanged screen (a retry);
- the parts: the screenshot (libX11) and the window tree;
- for comparison, the single whole-screen pass the service made before
  (tesseract --psm 11 on the whole screenshot, one process), and whether
  every word that pass reads is also read now (a word counts as kept when
  a word now read overlaps its box and holds its text, punctuation aside:
  the same, or more of it, as "import" where that pass read "impo").

Then the stand-in PyAutoGUI's locateOnScreen with a 40x40 picture and
confidence 0.9.  Prints median, minimum and maximum in seconds; the goals
are a retry <= 0.05 s, one dialog <= 0.3 s, 1,000 words <= 1.0 s, no word
lost, locateOnScreen <= 0.3 s.
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(REPO, "standins"), os.path.join(REPO, "tests", "support")]

from corvane.pc import desktop, templates  # noqa: E402
from corvane.pc.ocr import TESSERACT_ARGS, parse_tsv  # noqa: E402
from corvane.pc.textmatch import _norm  # noqa: E402
from corvane.pc.x11 import X11Desktop  # noqa: E402
from desktop_support import pyautogui  # noqa: E402
from desktop_support.programs import Program  # noqa: E402
from desktop_support.session import FormSession  # noqa: E402
from desktop_support.xvfb import VirtualDisplay, missing_tools  # noqa: E402

VOCABULARY = ("the window file edit view help open save close cancel settings account password username "
              "message server network display keyboard pointer button label entry dialog select search "
              "replace document folder printer session profile history backup restore update install "
              "remove connect status report export import preview format column total number value").split()


def thousand_words():
    # Fixed, varied: each run of 40 a different walk through the vocabulary;
    # the window wraps them into lines.
    return " ".join(VOCABULARY[(run * 7 + i * 3 + i * i) % len(VOCABULARY)] for run in range(25) for i in range(40))


def timed(rounds, call, before=None):
    times = []
    for _ in range(rounds):
        if before:
            before()
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return times


def row(name, times):
    print(f"  {name:44s} median {statistics.median(times):6.3f}  min {min(times):6.3f}  max {max(times):6.3f}")


def old_pass(backend, shot):
    done = subprocess.run(["tesseract", "stdin", "stdout", *TESSERACT_ARGS, "tsv"], input=shot.to_ppm(),
                          capture_output=True, env=dict(os.environ, DISPLAY=backend.display))
    return parse_tsv(done.stdout.decode("utf-8", errors="replace"))


def lost_words(old, new):
    def overlaps(a, b):
        return (a.x < b.x + b.width and b.x < a.x + a.width and a.y < b.y + b.height and b.y < a.y + a.height)
    return [w for w in old if _norm(w.text) and not any(
        _norm(w.text) in _norm(n.text) and overlaps(n, w) for n in new)]


def scene(name, backend, target, rounds):
    forget = backend.recogniser.forget
    find = lambda: asyncio.run(backend.find_text(target, None))  # noqa: E731
    forget()
    matches = find()
    shot = backend.screenshot()
    tops, leaves = backend.x.window_tree()
    pieces = backend.recogniser.pieces(shot, (0, 0, shot.width, shot.height), tops, leaves)
    forget()
    new = [w for readings in asyncio.run(backend.recogniser.readings(pieces)) for reading in readings
           for w in reading]
    stats = dict(backend.recogniser.last_stats)
    old = old_pass(backend, shot)
    lost = lost_words(old, new)
    print(f"{name}: find_text({target!r}) -> {len(matches)} match(es); {len(tops)} window(s), "
          f"{stats['pieces']} pieces, {stats['pictures_read']} pictures read; "
          f"today's pass reads {len(old)} words, {len(lost)} of them not read now"
          + (f": {[w.text for w in lost][:10]}" if lost else ""))
    row("find_text, whole screen, read afresh", timed(rounds, find, forget))
    cpu = []
    for _ in range(rounds):
        forget()
        started = time.process_time()
        find()
        cpu.append(time.process_time() - started)
    row("  its processor time, all threads together", cpu)
    find()
    row("find_text again, screen unchanged (retry)", timed(rounds, find))
    row("  screenshot (XGetImage)", timed(rounds, backend.screenshot))
    row("  window tree", timed(rounds, backend.x.window_tree))
    row("the single whole-screen pass made before", timed(max(1, rounds // 4), lambda: old_pass(backend, shot)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    reason = missing_tools()
    if reason:
        sys.exit(reason)
    print(f"1920x1080 screens, {args.rounds} rounds, {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}")
    with VirtualDisplay(1920, 1080) as screen:
        backend = X11Desktop(screen.display)
        started = time.perf_counter()
        asyncio.run(backend.reader.read_many([backend.screenshot().crop(0, 0, 64, 64)] * backend.reader.workers,
                                             [96] * backend.reader.workers))
        print(f"loading {backend.reader.workers} recognition engines (once per process): "
              f"{time.perf_counter() - started:.3f} s")
        for name, program, target in [
            ("Tk message box", Program.message_box(screen.display, "Quit", "Save changes before closing?"), "Cancel"),
            ("xmessage", Program.xmessage(screen.display, "Save changes?", ["Cancel", "OK"]), "OK"),
            ("1,000 words filling the screen (14 point)",
             Program.text_window(screen.display, thousand_words(), "1920x1080+0+0", "DejaVu Sans", 14), "password"),
            ("1,000 words in 10 point (the top 40% of the screen)",
             Program.text_window(screen.display, thousand_words(), "1920x1080+0+0", "DejaVu Sans", 10), "password"),
        ]:
            with program:
                program.wait_for_window()
                scene(name, backend, target, args.rounds)
    with FormSession(1920, 1080) as form:
        backend = X11Desktop(form.display)
        asyncio.run(backend.find_text("OK", None))
        scene("the test form", backend, "Password", args.rounds)
        desktop.use(form.backend)
        picture = form.backend.screenshot().crop(form.widgets["picture"][0] - 4, form.widgets["picture"][1] - 4,
                                                 40, 40)
        print(f"locateOnScreen, 40x40 picture, confidence 0.9 ({templates.why_exact() or 'OpenCV'}): "
              f"{pyautogui.locateOnScreen(picture, confidence=0.9)}")
        row("locateOnScreen", timed(args.rounds, lambda: pyautogui.locateOnScreen(picture, confidence=0.9)))
        desktop.use(None)


if __name__ == "__main__":
    main()
