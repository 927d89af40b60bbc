"""An agent typed throughout, over the stand-ins' own services: mypy --strict
passes it (tests/install/test_stubs.py), so every stand-in call it makes
is typed, and it runs.

    CORVANE_DESKTOP=memory python typed_agent_strict.py WORKSPACE
"""

import asyncio
import sys
from typing import Any

from corvane.core.subprocess_manager import SubprocessManager, SubprocessResult, SubprocessTask
from corvane.pc import desktop
from corvane.pc.keyboard import KeyboardController
from corvane.pc.mouse import MouseController
from corvane.pc.screen import ScreenReader, ScreenRegion
from corvane.pc.seek_press import SeekPress
from corvane.tools.base import Tool
from corvane.tools.file_forge import FileForgeTool


async def on_screen(screen: desktop.MemoryDesktop) -> list[str]:
    box: dict[str, int] = screen.add_text("Name", 10, 10)
    screen.add_field("name", 100, 6, 120, 24)
    screen.add_rect(300, 300, 10, 10, (0, 0, 255))
    reader = ScreenReader()
    found: dict[str, Any] = await reader.find_text("name", region=ScreenRegion(0, 0, 200, 40))
    blue = await reader.find_color("#0000ff", tolerance=0, max_results=None)
    await MouseController().click(box["x"] + 120, box["y"] + 4, button="left")
    await KeyboardController("fast").type_text("Ada", clear_first=True)
    typed = await SeekPress(MouseController(), reader).type_into("Name", "Bob", offset_x=100)
    return [f"find_text {found['found']} find_color {blue['matches']}",
            f"typed {typed['success']} {screen.value('name')!r}", *screen.transcript()]


async def in_workspace(workspace: str) -> list[str]:
    manager = SubprocessManager(workspace=workspace, max_workers=2)
    result: SubprocessResult = await manager.spawn(
        SubprocessTask(worker_type="file_edit", command={"action": "list", "path": "."}))
    tool: Tool = FileForgeTool(manager)
    return [f"spawn {result.error} {manager.workspace == workspace}", f"tool {tool.to_schema()['name']}"]


def main() -> None:
    with desktop.using(desktop.MemoryDesktop(width=400, height=400)) as screen:
        lines = asyncio.run(on_screen(screen))
    lines += asyncio.run(in_workspace(sys.argv[1]))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
