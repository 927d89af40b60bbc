"""A small typed agent: its own mouse and screen services, both modules'
classes used as the stubs describe them. mypy passes it (tests/install/
test_stubs.py), and it runs: it prints one line per result.

    python typed_agent_ok.py
"""

import asyncio
from typing import Any

from corvane.pc.seek_press import SeekPress
from corvane.tools.base import Tool
from corvane.tools.file_forge import FileForgeTool


class Mouse:
    def __init__(self) -> None:
        self.clicks: list[tuple[int, int, str]] = []

    async def click(self, x: int, y: int, button: str = "left") -> dict[str, Any]:
        self.clicks.append((x, y, button))
        return {"clicked": (x, y), "button": button}

    async def double_click(self, x: int, y: int) -> dict[str, Any]:
        self.clicks.append((x, y, "double"))
        return {"clicked": (x, y), "double": True}


class Screen:
    async def find_text(self, text: str, region: Any = None) -> dict[str, Any]:
        found = text == "OK"
        return {"found": found, "matches": [{"x": 10, "y": 20, "width": 30, "height": 10}] if found else []}

    async def find_color(self, hex_color: str, tolerance: int = 0, region: Any = None,
                         max_results: int = 10) -> dict[str, Any]:
        return {"found": True, "matches": [{"x": 5, "y": 6}]}


class Task:
    def __init__(self, error: str | None, output: Any) -> None:
        self.error = error
        self.output = output


class Manager:
    async def spawn(self, task: Any) -> Task:
        return Task(None, {"path": "notes.txt", "content": "one\ntwo", "total_lines": 2})


async def main() -> None:
    mouse = Mouse()
    sp = SeekPress(mouse, Screen())
    found: dict[str, Any] = await sp.click_text("OK", timeout=0.5, retry_interval=0.1)
    missing = await sp.click_text("Cancel", double=True, timeout=0.0)
    colour = await sp.click_color("#00ff00", tolerance=10)
    near = await sp.click_near_text("OK", offset_y=30)
    tool: Tool = FileForgeTool(Manager())
    forge = FileForgeTool(Manager())
    text: str = await forge.execute(operation="read", path="notes.txt")
    schema: dict[str, Any] = forge.parameters
    name: str = forge.name
    print("click_text", found["success"], found["clicked_at"])
    print("click_text", missing["success"])
    print("click_color", colour["success"], colour["clicked_at"])
    print("click_near_text", near["success"], near["clicked_at"])
    print("clicks", mouse.clicks)
    print("tool", isinstance(tool, Tool), name, sorted(schema)[:2])
    print("execute", text.splitlines()[0])


if __name__ == "__main__":
    asyncio.run(main())
