"""The agent's keyboard service: typing text on the current desktop backend."""

from typing import Any

# Pause between keystrokes, in milliseconds, by typing mode.  "fast" is what
# seek_press asks for; slower modes exist for programs that drop keys.
MODES = {"fast": 2, "normal": 12, "slow": 60}


class KeyboardController:
    def __init__(self, mode: str = "normal", backend: Any = None) -> None:
        if mode not in MODES:
            raise ValueError(f"unknown typing mode {mode!r}; expected one of {', '.join(MODES)}")
        self.mode = mode
        self._backend = backend

    def _desktop(self) -> Any:
        if self._backend is not None:
            return self._backend
        from corvane.pc import desktop
        return desktop.current()

    async def type_text(self, text: str, clear_first: bool = False) -> dict[str, Any]:
        """Type text into the field clicked last; clear_first empties the field first.

        On X11 the window clicked last is given the keyboard focus first
        (there may be no window manager to do it), and X11Error is raised,
        with nothing typed, when no window can take the keystrokes.
        """
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        clear_first = bool(clear_first)
        await self._desktop().type_text(text, clear_first, MODES[self.mode])
        return {"action": "type_text", "text": text, "clear_first": clear_first, "mode": self.mode}
