"""The agent's screen service: finding text and colours on the desktop.

The service holds no picture of its own; each call asks the desktop backend
(an explicit one, or corvane.pc.desktop.current() at the moment of the call)
so that a backend chosen after the service was made is still the one used.
"""

from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class ScreenRegion:
    """A rectangle of the screen in pixels: top-left corner and size."""

    x: int
    y: int
    width: int
    height: int


class ScreenReader:
    def __init__(self, backend: Any = None) -> None:
        self._backend = backend

    def _desktop(self) -> Any:
        if self._backend is not None:
            return self._backend
        from corvane.pc import desktop
        return desktop.current()

    async def find_text(self, target: str, region: ScreenRegion | None = None) -> dict[str, Any]:
        """{"found": bool, "matches": [{"x", "y", "width", "height", "text"}, ...]}.

        Several words match consecutive words of one line, case-insensitively;
        matches come in reading order, boxes in screen pixels.
        """
        if not isinstance(target, str):
            raise TypeError(f"target must be a str, not {type(target).__name__}")
        matches = await self._desktop().find_text(target, region)
        return {"found": bool(matches), "matches": matches}

    async def find_color(self, hex_color: str, tolerance: int = 20, region: ScreenRegion | None = None,
                         max_results: int | None = 1) -> dict[str, Any]:
        """{"found": bool, "matches": [{"x", "y"}, ...]}: one point inside each place.

        A pixel matches when every channel is within tolerance of the colour;
        at most max_results places are reported, in reading order of their
        first pixel.
        """
        from corvane.pc.pixels import parse_hex_color
        color = parse_hex_color(hex_color)
        if max_results is not None and max_results < 1:
            raise ValueError("max_results must be at least 1")
        points = await self._desktop().find_color(color, int(tolerance), region, max_results)
        matches = [{"x": x, "y": y} for x, y in points]
        return {"found": bool(matches), "matches": matches}
