"""The desktop backend for a live X11 display.

Every action is a Debian tool run as a subprocess with an argument list (no
shell): xdotool moves, clicks and types, xwd dumps the screen, tesseract reads
text from it.  The display is fixed when the backend is made (DISPLAY by
default) and passed to each tool explicitly.
"""

import asyncio
import csv
import io
import os
import subprocess

from corvane.pc.pixels import Image, color_places
from corvane.pc.geometry import region_box
from corvane.pc.textmatch import Word, find_in_lines, group_lines

BUTTON_NUMBERS = {"left": "1", "middle": "2", "right": "3"}

# Sparse-text mode: a form is scattered labels, not a page of prose, and in
# the page modes tesseract skips short labels such as "OK" altogether.
TESSERACT_ARGS = ("--psm", "11", "-l", "eng")

# Words tesseract is less sure of than this are noise (edges of widgets read
# as "|" or "_"), not text anyone would ask to click.
MIN_CONFIDENCE = 30.0


class X11Error(RuntimeError):
    pass


class X11Desktop:
    def __init__(self, display=None):
        display = display or os.environ.get("DISPLAY")
        if not display:
            raise X11Error("no X display: set DISPLAY or pass display")
        self.display = display

    def __repr__(self):
        return f"X11Desktop({self.display!r})"

    def _env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        return env

    async def _run(self, *argv, stdin=None):
        proc = await asyncio.create_subprocess_exec(
            *argv, env=self._env(),
            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = await proc.communicate(stdin)
        if proc.returncode != 0:
            raise X11Error(f"{argv[0]} failed ({proc.returncode}): {err.decode(errors='replace').strip()}")
        return out

    def _run_sync(self, *argv, stdin=None):
        done = subprocess.run(argv, env=self._env(), input=stdin, capture_output=True)
        if done.returncode != 0:
            raise X11Error(f"{argv[0]} failed ({done.returncode}): {done.stderr.decode(errors='replace').strip()}")
        return done.stdout

    # -- pixels -------------------------------------------------------------

    def screenshot(self):
        """The whole screen as an Image (a plain call: PyAutoGUI's calls are plain too)."""
        return Image.from_xwd(self._run_sync("xwd", "-root", "-silent", "-display", self.display))

    async def _grab(self):
        return Image.from_xwd(await self._run("xwd", "-root", "-silent", "-display", self.display))

    # -- the services' calls ------------------------------------------------

    async def find_text(self, target, region):
        shot = await self._grab()
        x0, y0, x1, y1 = region_box(region, shot.width, shot.height)
        if x1 <= x0 or y1 <= y0:
            return []
        part = shot if (x0, y0, x1, y1) == (0, 0, shot.width, shot.height) else shot.crop(x0, y0, x1 - x0, y1 - y0)
        words = [Word(w.text, w.x + x0, w.y + y0, w.width, w.height) for w in await self.read_words(part)]
        return find_in_lines(group_lines(words), target)

    async def read_words(self, image):
        """The words tesseract reads in image, boxes in the image's pixels."""
        tsv = await self._run("tesseract", "stdin", "stdout", *TESSERACT_ARGS, "tsv", stdin=image.to_ppm())
        return parse_tsv(tsv.decode("utf-8", errors="replace"))

    async def find_color(self, color, tolerance, region, max_results):
        shot = await self._grab()
        x0, y0, x1, y1 = region_box(region, shot.width, shot.height)
        return color_places(shot, color, tolerance, (x0, y0, x1 - x0, y1 - y0), max_results)

    async def click(self, x, y, button):
        await self._run("xdotool", "mousemove", str(round(x)), str(round(y)),
                        "click", BUTTON_NUMBERS[button])

    async def double_click(self, x, y):
        await self._run("xdotool", "mousemove", str(round(x)), str(round(y)),
                        "click", "--repeat", "2", "--delay", "60", "1")

    async def type_text(self, text, clear_first, delay_ms):
        if clear_first:
            # Select all, then delete.  Ctrl+A selects all in most toolkits;
            # where it means "start of line" instead (Tk, Emacs bindings)
            # Shift+End then selects to the end, so the field empties either way.
            await self._run("xdotool", "key", "--clearmodifiers", "ctrl+a", "shift+End", "Delete")
        if text:
            await self._run("xdotool", "type", "--delay", str(delay_ms), "--", text)


def parse_tsv(text):
    """Word boxes (level 5 rows) of tesseract's TSV output."""
    words = []
    for row in csv.DictReader(io.StringIO(text), delimiter="\t", quoting=csv.QUOTE_NONE):
        if row.get("level") != "5":
            continue
        word = (row.get("text") or "").strip()
        if not word or float(row.get("conf") or -1) < MIN_CONFIDENCE:
            continue
        words.append(Word(word, int(row["left"]), int(row["top"]), int(row["width"]), int(row["height"])))
    return words
