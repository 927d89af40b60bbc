"""The typed agent's mistakes that mypy must reject, each line marked with
the error code mypy gives it (tests/install/test_stubs.py)."""

from typing import Any

from corvane.pc.seek_press import SeekPress
from corvane.tools.file_forge import FileForgeTool


class Mouse:
    async def click(self, x: int, y: int, button: str = "left") -> None: ...

    async def double_click(self, x: int, y: int) -> None: ...


class NotAScreen:
    async def find_texts(self, text: str) -> dict[str, Any]:
        return {}


async def main(sp: SeekPress, tool: FileForgeTool) -> None:
    await sp.click_text("OK", timeout="soon")  # error: arg-type
    await sp.clik_text("OK")  # error: attr-defined
    await sp.click_color(0x00FF00)  # error: arg-type
    await sp.type_into("Name", "Ada", clear=True)  # error: call-arg
    SeekPress(Mouse(), NotAScreen())  # error: arg-type
    count: int = await tool.execute(operation="list", path=".")  # error: assignment
    tool.name = "other"  # error: misc
