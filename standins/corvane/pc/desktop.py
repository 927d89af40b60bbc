"""Desktop backends behind the mouse, keyboard and screen services.

The agent builds its services without saying where they act (it constructs
KeyboardController("fast") itself), so they reach the desktop through a
module-level current backend:

- use(backend) sets it explicitly (use(None) goes back to the automatic choice);
- otherwise the environment variable CORVANE_DESKTOP, "memory" or "x11", decides;
- otherwise X11 when DISPLAY is set and its tools are present (xdotool and
  tesseract on PATH, libX11 loadable);
- otherwise there is no desktop: the first call of any service raises
  DesktopUnavailable, naming what is missing.

All three services take the same current backend, so the keyboard never
types into an in-memory desktop while the mouse clicks on a real one; the
in-memory desktop is used only when asked for.  It serves unit tests: it
holds texts with boxes, coloured rectangles, pictures and input fields, and
records every click and keystroke.
"""

import asyncio
import contextlib
import os
import shutil
import sys
from collections.abc import Iterator, Mapping
from typing import Any, TextIO, TypeVar

from corvane.pc.pixels import Image, color_places, parse_hex_color
from corvane.pc import xlib
from corvane.pc.geometry import region_box
from corvane.pc.textmatch import Word, find_in_lines, inside, reading_order

X11_TOOLS = ("xdotool", "tesseract")

Backend = TypeVar("Backend")


class DesktopUnavailable(RuntimeError):
    """No desktop backend can be chosen: the message names what is missing."""

_explicit = None
_chosen: dict[tuple[str, str], Any] = {}  # (kind, display) -> backend made by the automatic or environment choice


def use(backend: Backend) -> Backend:
    """Make backend the current desktop for every service without one of its own."""
    global _explicit
    _explicit = backend
    return backend


@contextlib.contextmanager
def using(backend: Backend) -> Iterator[Backend]:
    """use(backend) for the duration of a with-block, then the previous choice again."""
    global _explicit
    previous = _explicit
    _explicit = backend
    try:
        yield backend
    finally:
        _explicit = previous


def x11_missing(environ: Mapping[str, str] | None = None) -> list[str]:
    """What an X11 desktop lacks here, as a list of texts (empty: nothing)."""
    environ = os.environ if environ is None else environ
    path = environ.get("PATH")
    missing = [] if environ.get("DISPLAY") else ["DISPLAY is not set"]
    tools = [tool for tool in X11_TOOLS if not shutil.which(tool, path=path)]
    if tools:
        missing.append("not on PATH: " + ", ".join(tools) + " (Debian packages xdotool, tesseract-ocr)")
    reason = xlib.why_unavailable()
    if reason:
        missing.append(reason)
    return missing


def x11_available(environ: Mapping[str, str] | None = None) -> bool:
    return not x11_missing(environ)


def choose_kind(environ: Mapping[str, str] | None = None) -> str:
    """"memory" or "x11", by the rules above (use() aside); DesktopUnavailable when neither."""
    environ = os.environ if environ is None else environ
    setting = environ.get("CORVANE_DESKTOP", "").strip().lower()
    if setting == "memory":
        return "memory"
    if setting and setting != "x11":
        raise ValueError(f"CORVANE_DESKTOP must be 'memory' or 'x11', not {setting!r}")
    missing = x11_missing(environ)
    if not missing:
        return "x11"
    if setting == "x11":
        raise DesktopUnavailable("CORVANE_DESKTOP=x11, but the X11 desktop cannot be used: " + "; ".join(missing))
    raise DesktopUnavailable("no desktop to act on: the X11 desktop cannot be used (" + "; ".join(missing)
                             + "); set CORVANE_DESKTOP=memory for the in-memory desktop")


def current() -> Any:
    """The backend that services without an explicit one act on now."""
    if _explicit is not None:
        return _explicit
    kind = choose_kind()
    display = os.environ.get("DISPLAY", "") if kind == "x11" else ""
    backend = _chosen.get((kind, display))
    if backend is None:
        if kind == "x11":
            from corvane.pc.x11 import X11Desktop
            backend = X11Desktop(display or None)
        else:
            backend = MemoryDesktop()
        _chosen[(kind, display)] = backend
    return backend


def _rgb(color):
    return parse_hex_color(color) if isinstance(color, str) else tuple(color)


class MemoryDesktop:
    """A screen that exists only in memory, and the record of what was done on it.

    Every call of a service pauses latency seconds before it acts (by
    default none: one turn of the event loop).  A real screen service
    always waits on its display or its recogniser, so the agent's loop
    turns at each search; an answer that never suspended would let the
    searches of click_text's last interval hold the loop until the
    deadline.
    """

    def __init__(self, width: int = 1280, height: int = 800, background: str = "#ffffff",
                 latency: float = 0.0) -> None:
        self.width, self.height = width, height
        self.latency = latency
        self.image = Image.filled(width, height, _rgb(background))
        self.lines: list[list[Word]] = []
        self.fields: dict[str, dict[str, Any]] = {}
        self.focus = None
        self.events: list[dict[str, Any]] = []

    # -- building the screen ------------------------------------------------

    def add_text(self, text: str, x: int, y: int, char_width: int = 8, height: int = 16) -> dict[str, int]:
        """Put a line of text at (x, y), each character char_width wide.

        Returns the line's box as a dict; the words are separated by one
        character's width, as a monospaced font would lay them out.
        """
        words, cursor = [], x
        for part in text.split():
            words.append(Word(part, cursor, y, len(part) * char_width, height))
            cursor += (len(part) + 1) * char_width
        if not words:
            raise ValueError("text without words")
        self.lines.append(words)
        right = words[-1].x + words[-1].width
        return {"x": x, "y": y, "width": right - x, "height": height}

    def add_rect(self, x: int, y: int, width: int, height: int, color: str | tuple[int, int, int]) -> None:
        self.image.fill(x, y, width, height, _rgb(color))

    def add_picture(self, x: int, y: int, picture: Image) -> None:
        self.image.paste(x, y, picture)

    def add_field(self, name: str, x: int, y: int, width: int, height: int, value: str = "") -> None:
        """An input field: a click inside gives it the focus, typing fills it."""
        self.fields[name] = {"box": (x, y, width, height), "value": value}

    def value(self, name: str) -> str:
        return self.fields[name]["value"]

    def screenshot(self) -> Image:
        return self.image.copy()

    # -- the services' calls ------------------------------------------------

    async def _turn(self):
        await asyncio.sleep(self.latency)

    async def find_text(self, target, region):
        await self._turn()
        box = region_box(region, self.width, self.height)
        lines = []
        for line in self.lines:
            kept = [w for w in line if inside(w, box)]
            if kept:
                lines.append(kept)
        return find_in_lines(reading_order(lines), target)

    async def find_color(self, color, tolerance, region, max_results):
        await self._turn()
        x0, y0, x1, y1 = region_box(region, self.width, self.height)
        return color_places(self.image, color, tolerance, (x0, y0, x1 - x0, y1 - y0), max_results)

    def _field_at(self, x, y):
        for name, field in self.fields.items():
            fx, fy, fw, fh = field["box"]
            if fx <= x < fx + fw and fy <= y < fy + fh:
                return name
        return None

    async def click(self, x, y, button):
        await self._turn()
        field = self._field_at(x, y)
        if button == "left":
            # Like a real form: clicking outside every field leaves none
            # focused, so a missed click shows up as text typed nowhere.
            self.focus = field
        self.events.append({"action": "click", "x": x, "y": y, "button": button, "field": field})

    async def double_click(self, x, y):
        await self._turn()
        field = self._field_at(x, y)
        self.focus = field
        self.events.append({"action": "double_click", "x": x, "y": y, "button": "left", "field": field})

    async def type_text(self, text, clear_first, delay_ms):
        await self._turn()
        field = self.focus
        if field is not None:
            old = "" if clear_first else self.fields[field]["value"]
            self.fields[field]["value"] = old + text
        self.events.append({"action": "type_text", "text": text, "clear_first": clear_first, "field": field})

    # -- the record ---------------------------------------------------------

    @property
    def clicks(self) -> list[dict[str, Any]]:
        return [e for e in self.events if e["action"] in ("click", "double_click")]

    @property
    def typed(self) -> list[dict[str, Any]]:
        return [e for e in self.events if e["action"] == "type_text"]

    def transcript(self) -> list[str]:
        """One line per event, in order: what was clicked and what was typed."""
        out = []
        for e in self.events:
            where = f" in field {e['field']!r}" if e["field"] is not None else ""
            if e["action"] == "type_text":
                clear = " (field cleared first)" if e["clear_first"] else ""
                into = where or " with no field focused"
                out.append(f"typed {e['text']!r}{into}{clear}")
            else:
                kind = "double-click" if e["action"] == "double_click" else f"{e['button']} click"
                out.append(f"{kind} at ({e['x']}, {e['y']}){where}")
        return out

    def print_transcript(self, file: TextIO | None = None) -> None:
        file = sys.stdout if file is None else file
        for line in self.transcript():
            print(line, file=file)
