"""The agent's mouse service: clicks on the current desktop backend."""

from typing import Any

BUTTONS = ("left", "middle", "right")


class MouseController:
    def __init__(self, backend: Any = None) -> None:
        self._backend = backend

    def _desktop(self) -> Any:
        if self._backend is not None:
            return self._backend
        from corvane.pc import desktop
        return desktop.current()

    async def click(self, x: int, y: int, button: str = "left") -> dict[str, Any]:
        """Move to (x, y) and click once; returns what was done."""
        if button not in BUTTONS:
            raise ValueError(f"unknown mouse button {button!r}; expected one of {', '.join(BUTTONS)}")
        await self._desktop().click(x, y, button)
        return {"action": "click", "x": x, "y": y, "button": button}

    async def double_click(self, x: int, y: int) -> dict[str, Any]:
        """Move to (x, y) and double-click with the left button."""
        await self._desktop().double_click(x, y)
        return {"action": "double_click", "x": x, "y": y, "button": "left"}
